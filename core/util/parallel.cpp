/*
 * Runs block loops, isolated calls and an ordered pipeline on TBB. The pipeline passes tokens
 * through three stages: a serial one that numbers the indices and lends out slots, a parallel one
 * that produces, and a serial one that consumes in index order and takes the slot back. Only that
 * last stage picks the error to return and raises the stop flag.
 */
#include "parallel.hpp"

#include "pool_owner.hpp"

#include <mutex>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

namespace quorvel {

std::size_t current_threads() {
    // Checked before TBB is asked anything, since the query itself would touch pools inherited
    // through a fork.
    if (!pools_usable()) return 1;
    const int n = tbb::this_task_arena::max_concurrency();
    return n < 1 ? 1 : static_cast<std::size_t>(n);
}

namespace detail {

void parallel_blocks(std::size_t n, std::size_t grain, FnRef<void(std::size_t, std::size_t)> body) {
    // The simple partitioner halves the range until a block holds at most grain indices: 10
    // indices with grain 4 become blocks of 2, 3, 2 and 3. The grain must be at least 1.
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n, grain),
        [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); }, tbb::simple_partitioner());
}

void run_isolated(FnRef<void()> body) {
    tbb::this_task_arena::isolate([&] { body(); });
}

Status run_ordered_pipeline(std::size_t n, std::size_t window, FnRef<Status(std::size_t, std::size_t)> produce,
                            FnRef<Status(std::size_t, std::size_t)> consume) {
    struct Token {
        std::size_t index = 0;
        std::size_t slot = 0;
        std::optional<QmError> error;
    };
    std::vector<Token> tokens;
    std::vector<std::size_t> free_slots;
    QM_TRY(try_resize(tokens, window, "pipeline slots"));
    QM_TRY(try_reserve(free_slots, window, "pipeline slots"));
    for (std::size_t s = window; s-- > 0;) free_slots.push_back(s);
    std::mutex slot_mutex;
    std::atomic<bool> stop{false};
    std::optional<QmError> first_error;
    std::size_t next = 0;
    auto take = [&](tbb::flow_control& fc) -> Token* {
        if (next >= n || stop.load(std::memory_order_relaxed)) {
            fc.stop();
            return nullptr;
        }
        std::size_t slot;
        {
            std::lock_guard<std::mutex> lock(slot_mutex);
            // The list cannot be empty here: at most window tokens are live, and each returns its
            // slot before it retires.
            slot = free_slots.back();
            free_slots.pop_back();
        }
        Token* t = &tokens[slot];
        t->index = next++;
        t->slot = slot;
        t->error.reset();
        return t;
    };
    auto make = [&](Token* t) -> Token* {
        // Once stop is set, fold already holds an error and ignores this token, so its missing
        // result is never consumed.
        if (stop.load(std::memory_order_relaxed)) return t;
        Status s = produce(t->index, t->slot);
        if (!s) t->error = std::move(s).error();
        return t;
    };
    // Tokens arrive in index order, so the first error met belongs to the lowest failing index,
    // even when a later one failed sooner.
    auto fold = [&](Token* t) {
        if (!first_error) {
            if (t->error) {
                first_error = std::move(t->error);
            } else {
                Status s = consume(t->index, t->slot);
                if (!s) first_error = std::move(s).error();
            }
            if (first_error) stop.store(true, std::memory_order_relaxed);
        }
        std::lock_guard<std::mutex> lock(slot_mutex);
        free_slots.push_back(t->slot);
    };
    try {
        tbb::parallel_pipeline(window, tbb::make_filter<void, Token*>(tbb::filter_mode::serial_in_order, take) &
                                           tbb::make_filter<Token*, Token*>(tbb::filter_mode::parallel, make) &
                                           tbb::make_filter<Token*, void>(tbb::filter_mode::serial_in_order, fold));
    } catch (const std::bad_alloc&) {
        return fail(QmError::allocation_failed("pipeline task"));
    } catch (...) {
        return fail(QmError::internal_bug("pipeline task failed"));
    }
    if (first_error) return fail(std::move(*first_error));
    return {};
}

}  // namespace detail

}  // namespace quorvel
