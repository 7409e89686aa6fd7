# Build settings of quorvel.

set(QUORVEL_PM_BUS_PREFIX "com.quorvel" CACHE STRING
    "Reverse-domain prefix (two labels) of the power manager service's bus name")
if(NOT QUORVEL_PM_BUS_PREFIX MATCHES "^[A-Za-z_][A-Za-z0-9_]*\\.[A-Za-z_][A-Za-z0-9_]*$")
  message(FATAL_ERROR "QUORVEL_PM_BUS_PREFIX '${QUORVEL_PM_BUS_PREFIX}' is not two bus-name labels "
                      "(letters, digits and '_', not starting with a digit, joined by one '.')")
endif()
# The bus name, the object path and the interface all follow from the prefix.
set(QUORVEL_PM_BUS_NAME "${QUORVEL_PM_BUS_PREFIX}.powermanagerservice")
string(REPLACE "." "/" QUORVEL_PM_OBJECT_PATH "/${QUORVEL_PM_BUS_NAME}")

set(QUORVEL_BUS_TIMEOUT_MS 1000 CACHE STRING
    "Milliseconds one call to the power manager service may take before it counts as failed")
if(NOT QUORVEL_BUS_TIMEOUT_MS MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "QUORVEL_BUS_TIMEOUT_MS must be a positive number of milliseconds")
endif()

option(QUORVEL_FORCE_SUSPEND "Start the forced-suspend worker that writes mem to /sys/power/state" OFF)

# Warnings for everything the project compiles. Fatal in the presets and CI,
# where the compiler is the one the code is checked with; a distribution's
# newer compiler may warn about new things and must still build it.
option(QUORVEL_WERROR "Make compiler warnings fatal (-Werror)" OFF)
set(QUORVEL_WARNINGS -Wall -Wextra -Wformat=2 -Wshadow)
if(QUORVEL_WERROR)
  list(APPEND QUORVEL_WARNINGS -Werror)
endif()
