// The held-out deviance prune path: scores every effect of a bank on folds of
// held-out rows, walks a hierarchical backward path removing one effect at a
// time (never an effect before every active effect containing it), and picks
// the smallest model within the standard-error rule of the best penalised
// held-out deviance.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "../cat/encoder.hpp"
#include "../data/bin.hpp"
#include "../error.hpp"
#include "../loss/loss.hpp"
#include "../tables/bank.hpp"
#include "../tables/feature_set.hpp"
#include "records.hpp"

namespace quorvel {

// The held-out rows of one fold; everything is borrowed.
struct PruneFold {
    const BinnedMatrix* matrix = nullptr;
    std::span<const float> y;
    std::span<const float> w;
    std::optional<std::span<const float>> offset;
};

// Banks of this many effects or more walk lazily in blocks of candidates.
inline constexpr std::size_t kLazyWalkEffects = 1000;
inline constexpr std::size_t kLazyWalkBlock = 16;

struct SupersetFrontier {
    std::vector<std::uint32_t> n_supersets;          // per support: strict supersets in the list
    std::vector<std::vector<std::uint32_t>> subsets;  // per support: its strict subsets, ascending
};

// Whether `a` strictly contains `b` (both ascending).
bool strictly_contains(const FeatureSet& a, const FeatureSet& b);

SupersetFrontier superset_frontier(std::span<const FeatureSet> supports);

// Total order on floats, then the support: the winner rule of the walk.
bool deviance_before(double a, const FeatureSet& ua, double b, const FeatureSet& ub);

// One lazy walk step: the candidates sorted by their stale key (total order,
// then support) and evaluated in blocks of kLazyWalkBlock; each evaluation
// refreshes its candidate's key and is offered to `consider`. The scan stops
// once the next unevaluated key is above the best mean so far (a NaN key
// does not stop it).
template <class Eval, class EvalBlock, class Consider, class BestMean>
Status lazy_block_scan(std::span<double> key, std::span<const FeatureSet> supports, std::vector<std::uint32_t> cands,
                       EvalBlock&& eval_block, Consider&& consider, BestMean&& best_mean) {
    std::stable_sort(cands.begin(), cands.end(), [&](std::uint32_t a, std::uint32_t b) {
        return deviance_before(key[a], supports[a], key[b], supports[b]);
    });
    for (std::size_t start = 0; start < cands.size(); start += kLazyWalkBlock) {
        const std::size_t end = std::min(cands.size(), start + kLazyWalkBlock);
        const std::span<const std::uint32_t> block(cands.data() + start, end - start);
        QM_TRY_ASSIGN(const std::vector<Eval> evals, eval_block(block));
        for (std::size_t i = 0; i < block.size(); ++i) {
            key[block[i]] = evals[i].mean;
            consider(block[i], evals[i]);
        }
        if (end >= cands.size() || key[cands[end]] > best_mean()) break;
    }
    return {};
}

// One more (or one fewer, floored at 0) table of this arity; arities
// outside 1..8 are not counted.
void count_arity(ArityCounts& h, std::size_t order, bool add);

// Plain mean of the per-fold values and its standard error (0 for one fold).
std::pair<double, double> fold_mean_se(std::span<const double> v);

PrunePoint make_prune_point(std::optional<FeatureSet> dropped, std::uint32_t n_tables, std::uint32_t boxes,
                            const ArityCounts& arity, double mean, double se);

// The full-model score of removing support u, from the per-fold deviances
// with it removed and of the full model.
PruneTableScore drop_table_score(const FeatureSet& u, double variance, std::span<const double> drop_fold,
                                 double drop_mean, std::span<const double> full_fold, double full_mean,
                                 const PruneConfig& config);

// The earliest point with the lowest objective sets a threshold (plus
// se_rule standard errors); the point with the fewest tables within it wins,
// the full model (point 0) when none is. `path` must not be empty.
std::size_t choose_prune_point(std::span<const PrunePoint> path, const PruneConfig& config);

// The report of a walk over `supports` chosen at point `chosen`: the first
// removals dropped, the rest kept in support order.
PruneReport finish_prune_report(std::span<const FeatureSet> supports, std::span<const FeatureSet> removal,
                                std::vector<PrunePoint> path, std::vector<PruneTableScore> scores,
                                std::size_t chosen);

Result<std::pair<TableBank, PruneReport>> prune_bank(const TableBank& bank, const CatEncoderStore& encoders,
                                                     std::span<const PruneFold> folds, const Loss& loss,
                                                     const PruneConfig& config);

}  // namespace quorvel
