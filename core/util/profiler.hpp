// Per-thread fit profiler, switched on by the presence of QUORVEL_PROFILE.
//
// Every thread keeps its own list of (phase name, total duration) in order of
// first recording. Names containing a '.' are nested spans inside a top-level
// phase and are left out of the top-level total. When profiling is off a
// timed phase costs one read of the thread-local flag: no clock, no
// allocation, no output.
#pragma once

#include <chrono>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvel::prof {

using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

namespace detail {
inline bool env_present() noexcept { return std::getenv("QUORVEL_PROFILE") != nullptr; }
}  // namespace detail

// True when QUORVEL_PROFILE is present in the environment (any value, the
// empty text included). Evaluated once per thread, on that thread's first use.
inline thread_local bool ENABLED = detail::env_present();

struct Phase {
    std::string name;
    Duration duration{0};
};

// Adds `d` to this thread's entry `name`, appending a new entry the first
// time the name is seen. A negative duration counts as zero; the total
// saturates instead of wrapping.
void add(std::string_view name, Duration d);

// Empties this thread's list, whether or not profiling is on.
void reset();

// This thread's entries, in order of first recording.
std::span<const Phase> phases();

// Writes this thread's phase totals to standard error when profiling is on.
// The list is kept.
void report();

// Writes one resident/peak memory line to standard error when profiling is
// on and /proc/self/status can be read; otherwise nothing.
void mem(std::string_view label);

// Writes `text` unchanged to standard error when profiling is on.
void line(std::string_view text);

// Whether QUORVEL_PROFILE is present at this moment, read afresh: for
// operations that decide once per call instead of once per thread.
inline bool present_now() noexcept { return detail::env_present(); }
// Writes `text` unchanged to standard error; the caller has checked its own
// switch (present_now).
void emit(std::string_view text);

// The report text for a list of phases (header and one line per entry).
std::string render_report(std::span<const Phase> phases);

// The memory line for the contents of a process status file; nothing when
// the resident or the peak size is missing.
std::optional<std::string> render_mem(std::string_view label, std::string_view status_text);

// Elapsed time between two clock readings, zero when the clock went back.
inline Duration elapsed(Clock::time_point t0, Clock::time_point t1) noexcept {
    return t1 < t0 ? Duration{0} : std::chrono::duration_cast<Duration>(t1 - t0);
}

// Runs `work` and, when profiling is on, adds its wall time under `name`
// (also when the work reports failure). Returns the work's result.
template <class F>
decltype(auto) timed(std::string_view name, F&& work) {
    if (!ENABLED) return std::forward<F>(work)();
    struct Guard {
        std::string_view name;
        Clock::time_point t0 = Clock::now();
        ~Guard() { add(name, elapsed(t0, Clock::now())); }
    } guard{name};
    return std::forward<F>(work)();
}

}  // namespace quorvel::prof
