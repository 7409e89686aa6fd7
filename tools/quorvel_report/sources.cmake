# The sources of quorvel-report, by layer from the floor up: each layer may
# include and link only the layers before it in this list (check_layers.cmake
# holds the build to that). The report's own build and the fuzzers'
# instrumented build take the same lists.
set(QUORVEL_REPORT_LAYERS console input model judgement live outputs fleet compare)
set(QUORVEL_REPORT_console_SOURCES
    console/grammar.cpp
    console/kernel_line.cpp
    console/kernel_event.cpp
    console/pm_messages.cpp)
set(QUORVEL_REPORT_input_SOURCES
    input/decompression.cpp
    input/capture_prefix.cpp
    input/lava_records.cpp
    input/capture_reader.cpp
    input/console_splicer.cpp
    input/stop_signals.cpp)
set(QUORVEL_REPORT_model_SOURCES
    model/failure_class.cpp
    model/run_model.cpp
    model/run_status.cpp
    model/timeline.cpp
    model/verdict_letters.cpp
    model/phase_length.cpp
    model/device_times.cpp
    model/kernel_fold.cpp
    model/console_excerpt.cpp
    model/kernel_lines.cpp
    model/time_bins.cpp
    model/residency.cpp)
set(QUORVEL_REPORT_judgement_SOURCES
    judgement/kernel_evidence.cpp
    judgement/verdict.cpp
    judgement/judge.cpp
    judgement/console_facts.cpp
    judgement/after_wake_check.cpp
    judgement/residency.cpp)
set(QUORVEL_REPORT_live_SOURCES
    live/platform_probe.cpp
    live/pm_times_switch.cpp
    live/sleep_watch.cpp
    live/board_check.cpp
    live/after_wake_command.cpp
    live/residency_probe.cpp)
set(QUORVEL_REPORT_outputs_SOURCES
    outputs/summary.cpp
    outputs/json_output.cpp
    outputs/junit_output.cpp
    outputs/svg_output.cpp
    outputs/html_output.cpp
    outputs/html_assets.cpp
    outputs/lava_output.cpp
    outputs/spool.cpp
    outputs/live_file.cpp
    outputs/xml_text.cpp)
set(QUORVEL_REPORT_fleet_SOURCES
    fleet/fleet.cpp
    fleet/fleet_output.cpp)
set(QUORVEL_REPORT_compare_SOURCES
    compare/statistics.cpp
    compare/comparison.cpp
    compare/power.cpp)
# The modes that join the layers: on top of all of them.
set(QUORVEL_REPORT_program_SOURCES
    parse_log.cpp
    file_mode.cpp
    live_mode.cpp
    fleet_mode.cpp
    compare_mode.cpp
    check_mode.cpp
    result_files.cpp
    kernel_files.cpp)

set(QUORVEL_REPORT_LIB_SOURCES)
foreach(layer IN LISTS QUORVEL_REPORT_LAYERS ITEMS program)
  foreach(source IN LISTS QUORVEL_REPORT_${layer}_SOURCES)
    list(APPEND QUORVEL_REPORT_LIB_SOURCES ${CMAKE_CURRENT_LIST_DIR}/${source})
  endforeach()
endforeach()

# The program's own sources that the report takes: the counter text's
# reader, and the bus call with the build's power manager name.
set(QUORVEL_REPORT_PROGRAM_SOURCES ${PROJECT_SOURCE_DIR}/quorvel/counter_text.cpp
                                   ${PROJECT_SOURCE_DIR}/quorvel/bus_call.cpp)
set(QUORVEL_REPORT_BUS_DEFINITIONS
    QUORVEL_PM_BUS_NAME="${QUORVEL_PM_BUS_NAME}"
    QUORVEL_PM_OBJECT_PATH="${QUORVEL_PM_OBJECT_PATH}"
    QUORVEL_BUS_TIMEOUT_MS=${QUORVEL_BUS_TIMEOUT_MS})
