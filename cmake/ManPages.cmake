# Manual pages, compressed as Debian wants them (gzip -9, no name or time
# stamp inside) and installed into their section.
find_program(QUORVEL_GZIP gzip REQUIRED)

# quorvel_man_page(PAGE COMPONENT): installs packaging/PAGE (for example
# quorvel.1) into share/man/man<section> with the install component COMPONENT.
function(quorvel_man_page page component)
  string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section ${page})
  set(source ${PROJECT_SOURCE_DIR}/packaging/${page})
  set(compressed ${PROJECT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(
    OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${QUORVEL_GZIP} -9nc ${source} > ${compressed}
    DEPENDS ${source}
    COMMENT "Compressing the manual page ${page}"
    VERBATIM)
  add_custom_target(man-${page} ALL DEPENDS ${compressed})
  install(FILES ${compressed} DESTINATION share/man/man${section} COMPONENT ${component})
endfunction()
