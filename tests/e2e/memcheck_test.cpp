// A complete run under valgrind's memcheck: no memory error, and nothing
// definitely or indirectly lost. What libdbus keeps for the life of the
// process is still reachable at the end and needs no suppression.
#include "expected_log.h"
#include "sim_run.h"

#include <gtest/gtest.h>

namespace {

TEST(Memcheck, CompleteRunIsClean)
{
    SimRun run;
    run.start_service();
    const std::string report = run.root.at("/memcheck.log");
    run.start({"-s", "1", "-w", "1", "-n", "3"},
              {"valgrind", "--error-exitcode=99", "--leak-check=full", "--show-leak-kinds=definite,indirect",
               "--errors-for-leak-kinds=definite,indirect", "--log-file=" + report});

    auto status = run.wait(run_bound(1, 1, 3) * 3);
    ASSERT_TRUE(status.has_value()) << run.output();
    EXPECT_EQ(*status, 0) << run.root.read("/memcheck.log");
    EXPECT_EQ(run.lines(), complete_run_lines({1, 1, 3}));
    EXPECT_EQ(run.bus.lock_count("QuorvelTest"), 0);
}

} // namespace
