# Runs one libFuzzer binary for a CTest test; any crash, sanitizer report,
# leak or time-out inside the fuzzer makes it exit non-zero, which fails the test.
#
#   MODE=fuzz         fuzz for SECONDS seconds, starting from a fresh copy of
#                     the seed corpus SEEDS in WORK (the source tree is never
#                     written to); crashing inputs are saved in WORK/artifacts.
#   MODE=regressions  run each file of SEEDS once (none: nothing to do).

foreach(var MODE FUZZER SEEDS WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_fuzzer.cmake needs -D${var}=...")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/artifacts)
set(common -detect_leaks=1 -timeout=10 -rss_limit_mb=2048 -artifact_prefix=${WORK}/artifacts/)

if(MODE STREQUAL "fuzz")
  file(COPY ${SEEDS}/ DESTINATION ${WORK}/corpus)
  set(args ${common} -max_total_time=${SECONDS} -print_final_stats=1 ${WORK}/corpus)
elseif(MODE STREQUAL "regressions")
  file(GLOB inputs LIST_DIRECTORIES false ${SEEDS}/*)
  list(FILTER inputs EXCLUDE REGEX "/README[^/]*$")
  if(NOT inputs)
    message(STATUS "No regression inputs in ${SEEDS}")
    return()
  endif()
  list(SORT inputs)
  set(args ${common} ${inputs})
else()
  message(FATAL_ERROR "unknown MODE '${MODE}'")
endif()

# The fuzzers keep their simulated platform root under TMPDIR and rewrite its
# files for every input: on tmpfs that is several times faster than on a
# disk. A crashing fuzzer leaves its root behind, so the directory is this
# test's own and removed here afterwards.
string(MD5 work_id "${WORK}")
if(IS_DIRECTORY /dev/shm)
  set(tmp /dev/shm/quorvel-fuzz-${work_id})
else()
  set(tmp ${WORK}/tmp)
endif()
file(REMOVE_RECURSE ${tmp})
file(MAKE_DIRECTORY ${tmp})

execute_process(COMMAND ${CMAKE_COMMAND} -E env TMPDIR=${tmp} ${FUZZER} ${args}
                WORKING_DIRECTORY ${WORK} RESULT_VARIABLE result)
file(REMOVE_RECURSE ${tmp})
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${result}); crashing inputs are in ${WORK}/artifacts")
endif()
