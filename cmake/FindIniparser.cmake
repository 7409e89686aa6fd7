# Finds Debian's iniparser (libiniparser-dev), which ships no pkg-config file,
# and provides the imported target Iniparser::Iniparser.
find_path(Iniparser_INCLUDE_DIR NAMES iniparser/iniparser.h)
find_library(Iniparser_LIBRARY NAMES iniparser)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Iniparser REQUIRED_VARS Iniparser_LIBRARY Iniparser_INCLUDE_DIR)

if(Iniparser_FOUND AND NOT TARGET Iniparser::Iniparser)
  add_library(Iniparser::Iniparser UNKNOWN IMPORTED)
  set_target_properties(Iniparser::Iniparser PROPERTIES
    IMPORTED_LOCATION "${Iniparser_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${Iniparser_INCLUDE_DIR}")
endif()
mark_as_advanced(Iniparser_INCLUDE_DIR Iniparser_LIBRARY)
