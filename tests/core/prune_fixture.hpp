// Held-out folds over the hand-built tables bank: rows binned on the model
// grids and targets made from a chosen part of the bank, so that the effects
// outside it only add noise to the held-out deviance.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include <tbb/task_arena.h>

#include "core/prune/path.hpp"
#include "core/engine/retention.hpp"
#include "core/tables/bank_scorer.hpp"
#include "tables_fixture.hpp"

namespace quorvel::testing {

struct FoldRows {
    BinnedMatrix m;
    std::vector<float> y, w, offset;
};

// Rows whose targets are the scores of `truth` (a keep-set of the bank).
inline FoldRows truth_rows(const TablesFixture& fx, std::span<const FeatureSet> truth, std::uint32_t n,
                           std::uint64_t seed, double noise = 0.0) {
    FoldRows r;
    r.m = random_matrix(fx, n, seed);
    const TableBank t = retain_tables(fx.bank, truth);
    std::vector<double> s(n);
    EXPECT_TRUE(score_bank_binned(t, CatEncoderStore{}, r.m, s));
    Draws d{seed + 1000};
    for (double v : s) r.y.push_back(static_cast<float>(v + noise * d.value()));
    r.w.assign(n, 1.0f);
    return r;
}

inline std::vector<PruneFold> views(const std::vector<FoldRows>& rows) {
    std::vector<PruneFold> out;
    for (const FoldRows& r : rows)
        out.push_back({&r.m, r.y, r.w, r.offset.empty() ? std::nullopt : std::optional<std::span<const float>>(r.offset)});
    return out;
}

template <class F>
auto in_arena(int threads, F&& f) {
    tbb::task_arena arena(threads);
    return arena.execute(std::forward<F>(f));
}

inline bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

}  // namespace quorvel::testing
