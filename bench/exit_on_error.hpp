// What the engine benchmarks do with a failed step: print the error and end
// the process, since a figure from a broken run means nothing.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/error.hpp"

namespace quorvel::bench {

[[noreturn]] inline void die(const QmError& e) {
    std::fprintf(stderr, "error: %s\n", e.render().c_str());
    std::exit(1);
}

// The value of a step that must succeed.
template <class T>
T take(Result<T> r) {
    if (!r) die(r.error());
    return std::move(*r);
}

inline double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace quorvel::bench
