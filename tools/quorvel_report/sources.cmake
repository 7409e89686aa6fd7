# The sources of quorvel-report's library, by folder: the report's own
# build and the fuzzers' instrumented build take the same list.
set(QUORVEL_REPORT_LIB_SOURCES)
foreach(source
    input/capture_reader.cpp
    input/console_splicer.cpp
    input/stop_signals.cpp
    model/grammar.cpp
    model/run_model.cpp
    judgement/kernel_line.cpp
    judgement/pm_messages.cpp
    judgement/kernel_evidence.cpp
    judgement/device_times.cpp
    judgement/verdict.cpp
    judgement/judge.cpp
    judgement/console_facts.cpp
    live/platform_probe.cpp
    live/pm_times_switch.cpp
    live/sleep_watch.cpp
    outputs/summary.cpp
    outputs/json_output.cpp
    outputs/junit_output.cpp
    outputs/svg_output.cpp
    outputs/lava_output.cpp
    outputs/spool.cpp
    outputs/live_file.cpp
    outputs/xml_text.cpp
    outputs/result_files.cpp
    fleet/fleet.cpp
    fleet/fleet_output.cpp
    compare/statistics.cpp
    compare/time_bins.cpp
    compare/comparison.cpp)
  list(APPEND QUORVEL_REPORT_LIB_SOURCES ${CMAKE_CURRENT_LIST_DIR}/${source})
endforeach()
