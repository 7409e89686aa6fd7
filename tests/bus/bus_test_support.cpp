/*
 * Runs one client operation with its stdout captured, and supplies the method names and masked
 * lines the tests compare the result with.
 */
#include "bus_test_support.h"

#include "capture.h"
#include "expected_log.h"
#include "quorvel.h"

std::vector<std::string> operation_methods(Operation op)
{
    if (op == Operation::get)
        return {"aquire_lock", "screen_on"};
    return {"release_lock", "screen_off"};
}

std::vector<std::string> operation_lines(Operation op, const std::map<std::string, std::string> &why)
{
    return op == Operation::get ? get_wake_lock_lines(why) : release_wake_lock_lines(why);
}

std::vector<std::string> run_operation(Operation op, std::chrono::milliseconds *elapsed)
{
    auto start = std::chrono::steady_clock::now();
    std::string out = capture_stdout(op == Operation::get ? get_wake_lock : release_wake_lock);
    // Read before masking and splitting, so elapsed covers just the captured run; the cast
    // truncates, so 49.9 ms becomes 49.
    if (elapsed != nullptr)
        *elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return split_lines(mask_time_stamps(out));
}
