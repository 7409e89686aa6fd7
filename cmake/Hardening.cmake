# The hardening Debian expects of a program that runs as root: the C
# library's checked string and I/O functions (_FORTIFY_SOURCE, which needs
# an optimised build), and a relocation table that is read-only once every
# symbol is bound at start-up (full RELRO: -z relro with -z now, BIND_NOW).
# On for every build that can ship; a sanitized or fuzzing build brings its
# own checks and ships nothing.
option(QUORVEL_HARDENING "Build with _FORTIFY_SOURCE=2, full RELRO and BIND_NOW" ON)
if(QUORVEL_HARDENING AND NOT QUORVEL_SANITIZE AND NOT QUORVEL_FUZZ)
  # Undefined first: a toolchain that defines it by default would otherwise
  # see it redefined.
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
