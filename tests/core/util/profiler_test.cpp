/*
 * Exercises the phase profiler: the flag that enables it, the list of named durations, the wrapper
 * that times a callable, and the text it renders. The flag and the list belong to the current
 * thread, and the tests run one after another on the same one, so each test that changes them
 * restores the flag and empties the list at its end. Rendering is checked against hand-made phase
 * lists and status text, which keeps the expected strings independent of real timings and memory
 * use.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "core/error.hpp"
#include "core/util/profiler.hpp"

namespace util_profiler_test {

using namespace quorvel;
using namespace std::chrono_literals;

namespace {

// The flag is read once per thread, so each probe runs on a fresh thread.
bool enabled_on_new_thread() {
    // The thread writes to this local by reference, so the join must come before the return; it
    // also makes the write visible to the reader.
    bool seen = false;
    std::thread t([&] { seen = prof::ENABLED; });
    t.join();
    return seen;
}

// Restores the variable when a test leaves its scope, even through a failed assertion. The
// optional keeps "was not set" apart from "was set to an empty string", a difference the flag
// depends on.
struct ProfileEnv {
    std::optional<std::string> saved;
    ProfileEnv() {
        // The text is copied because the pointer from getenv may not survive the setenv and
        // unsetenv calls that follow.
        if (const char* v = std::getenv("QUORVEL_PROFILE")) saved = v;
    }
    ~ProfileEnv() {
        if (saved)
            setenv("QUORVEL_PROFILE", saved->c_str(), 1);
        else
            unsetenv("QUORVEL_PROFILE");
    }
};

}  // namespace

// The guard is built before the first unsetenv so that it captures the value the process started
// with.
TEST(Profiler, FlagFollowsPresenceOfTheVariableEvenWhenEmpty) {
    ProfileEnv env;
    unsetenv("QUORVEL_PROFILE");
    EXPECT_FALSE(enabled_on_new_thread());
    setenv("QUORVEL_PROFILE", "", 1);
    EXPECT_TRUE(enabled_on_new_thread());
    // The value is not interpreted: "0" enables the profiler just as an empty string does.
    setenv("QUORVEL_PROFILE", "0", 1);
    EXPECT_TRUE(enabled_on_new_thread());
}

TEST(Profiler, AddAccumulatesByNameInFirstUseOrderPerThread) {
    prof::reset();
    prof::add("grow_tree", 1s);
    prof::add("grad_hess", 250ms);
    prof::add("grow_tree", 500ms);
    prof::add("grad_hess", -5s);  // a clock that went back adds nothing
    auto list = prof::phases();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "grow_tree");
    // 1s + 500ms under one name; the second add extends the existing entry, so grow_tree keeps the
    // first place.
    EXPECT_EQ(list[0].duration, 1500ms);
    EXPECT_EQ(list[1].name, "grad_hess");
    EXPECT_EQ(list[1].duration, 250ms);

    // Another thread keeps its own list.
    std::size_t other = 99;
    // The new thread starts with an empty list, so its single add gives a size of 1, while the two
    // entries of the calling thread stay as they were.
    std::thread t([&] {
        prof::add("update_raw", 1ms);
        other = prof::phases().size();
    });
    t.join();
    EXPECT_EQ(other, 1u);
    EXPECT_EQ(prof::phases().size(), 2u);
    prof::reset();
    EXPECT_TRUE(prof::phases().empty());
}

TEST(Profiler, TimedRecordsOnlyWhenEnabledAndAlsoOnFailure) {
    prof::reset();
    // The flag may already be on if the variable was set for the test run, so the old value is
    // kept and put back rather than assumed to be false.
    const bool saved = prof::ENABLED;
    prof::ENABLED = false;
    int calls = 0;
    // With the flag off the callable still runs and its result is passed through; only the
    // recording is skipped.
    int r = prof::timed("grad_hess", [&] { return ++calls; });
    EXPECT_EQ(r, 1);
    EXPECT_TRUE(prof::phases().empty());

    prof::ENABLED = true;
    // A failure here is an ordinary returned value, so the phase is recorded and the error still
    // reaches the caller.
    Status s = prof::timed("grow_tree", [&]() -> Status { return err_internal("boom"); });
    EXPECT_FALSE(s.has_value());
    prof::timed("leaf_refine", [&] { ++calls; });
    ASSERT_EQ(prof::phases().size(), 2u);
    EXPECT_EQ(prof::phases()[0].name, "grow_tree");
    EXPECT_EQ(prof::phases()[1].name, "leaf_refine");
    // One call with the flag off and one with it on; the failing callable does not count.
    EXPECT_EQ(calls, 2);
    prof::ENABLED = saved;
    prof::reset();
}

TEST(Profiler, ReportSortsByDurationAndSharesTopLevelTotal) {
    const prof::Phase list[] = {
        {"grad_hess", 1s},
        {"grow_tree", 2s},
        {"grow.split_find", 1500ms},
    };
    // A name with a dot is left out of the total, so it is 1s + 2s = 3s and grow_tree gets 2 / 3 =
    // 66.7%. The dotted phase is still sorted by duration among the others, but its share column
    // stays blank.
    EXPECT_EQ(prof::render_report(list),
              "[quorvel fit profile] top-level phases 3.00s (nested '.' spans are subsets):\n"
              "  grow_tree                   2.000s   66.7%\n"
              "  grow.split_find             1.500s  \n"
              "  grad_hess                   1.000s   33.3%\n");

    // Only nested spans: a zero total and no shares. Equal durations keep
    // their recording order; long names are not cut.
    const prof::Phase nested[] = {
        {"refine.members", 20ms},
        {"refine.a_rather_long_phase_name", 20ms},
    };
    EXPECT_EQ(prof::render_report(nested),
              "[quorvel fit profile] top-level phases 0.00s (nested '.' spans are subsets):\n"
              "  refine.members              0.020s  \n"
              "  refine.a_rather_long_phase_name    0.020s  \n");

    EXPECT_EQ(prof::render_report({}),
              "[quorvel fit profile] top-level phases 0.00s (nested '.' spans are subsets):\n");
}

TEST(Profiler, MemoryLineNeedsBothSizes) {
    const std::string status =
        "Name:\tcore_tests\nVmPeak:\t  900000 kB\nVmHWM:\t  204800 kB\nVmRSS:\t  102912 kB\nThreads:\t8\n";
    // The sizes are kB divided by 1024: 204800 gives 200, and 102912 gives 100.5, printed as 100.
    // The peak comes from VmHWM, not from VmPeak.
    EXPECT_EQ(prof::render_mem("outer bag 0", status),
              "[mem] outer bag 0            rss    100 MB   peak    200 MB\n");
    // A later line overrides an earlier one, also back to missing.
    EXPECT_EQ(prof::render_mem("x", "VmRSS: 1024 kB\nVmHWM: 2048 kB\nVmRSS: 3072 kB\n"),
              "[mem] x                      rss      3 MB   peak      2 MB\n");
    // The unreadable last VmRSS wipes out the valid one before it, so no line is rendered.
    EXPECT_EQ(prof::render_mem("x", "VmRSS: 1024 kB\nVmHWM: 2048 kB\nVmRSS: many kB\n"), std::nullopt);
    EXPECT_EQ(prof::render_mem("x", "VmRSS: 1024 kB\nVmHWM:\n"), std::nullopt);
    EXPECT_EQ(prof::render_mem("x", "VmRSS: 1024 kB\n"), std::nullopt);
    EXPECT_EQ(prof::render_mem("x", ""), std::nullopt);
}

TEST(Profiler, PrintingIsSilentWhenDisabled) {
    const bool saved = prof::ENABLED;
    prof::ENABLED = false;
    ::testing::internal::CaptureStderr();
    // Adding does not look at the flag: this second is stored silently and appears in the report
    // printed once the flag is on.
    prof::add("grow_tree", 1s);
    prof::report();
    prof::mem("label");
    prof::line("[affine] text\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    prof::ENABLED = true;
    ::testing::internal::CaptureStderr();
    prof::report();
    prof::line("[affine] text\n");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // report is the first thing printed.
    EXPECT_EQ(err.rfind("[quorvel fit profile] top-level phases 1.00s", 0), 0u) << err;
    EXPECT_NE(err.find("[affine] text\n"), std::string::npos);
    prof::ENABLED = saved;
    prof::reset();
}

}  // namespace util_profiler_test
