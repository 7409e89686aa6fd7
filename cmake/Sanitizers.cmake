# Sanitizer and fuzzing switches.
#
# QUORVEL_SANITIZE names the sanitizers (as -fsanitize= takes them, for example
# "address,undefined") for everything the project compiles and links: the
# program's objects, quorvel-sim, the reference service and the tests. Any
# report ends the process with a non-zero status (-fno-sanitize-recover=all).
#
# QUORVEL_FUZZ builds the libFuzzer targets in tests/fuzz; they need clang and
# bring their own instrumentation, whatever QUORVEL_SANITIZE says.

set(QUORVEL_SANITIZE "" CACHE STRING
    "Sanitizers for everything the project builds, as -fsanitize= takes them (empty: none)")
option(QUORVEL_FUZZ "Build the libFuzzer targets (clang only)" OFF)
set(QUORVEL_FUZZ_SECONDS 30 CACHE STRING "Seconds each fuzzing test runs its fuzzer")
if(NOT QUORVEL_FUZZ_SECONDS MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "QUORVEL_FUZZ_SECONDS must be a positive number of seconds")
endif()

set(QUORVEL_SANITIZER_FLAGS "")
if(QUORVEL_SANITIZE)
  if(NOT QUORVEL_SANITIZE MATCHES "^[a-z-]+(,[a-z-]+)*$")
    message(FATAL_ERROR "QUORVEL_SANITIZE '${QUORVEL_SANITIZE}' is not a comma-separated list of sanitizers")
  endif()
  set(QUORVEL_SANITIZER_FLAGS -fsanitize=${QUORVEL_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${QUORVEL_SANITIZER_FLAGS})
  add_link_options(${QUORVEL_SANITIZER_FLAGS})
  # The program links as C and still links: its objects are built without
  # RTTI, so the undefined-behaviour checks that need the runtime's C++ part
  # (vptr, function) are off, and gcc's libubsan brings libstdc++ itself.
endif()

if(QUORVEL_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(WARNING "QUORVEL_FUZZ needs clang (libFuzzer); the fuzz targets are not built with ${CMAKE_CXX_COMPILER_ID}")
endif()
