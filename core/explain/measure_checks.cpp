// Mass conservation and the variance sum.
#include "measure_checks.hpp"

#include <algorithm>
#include <cmath>

#include "../util/alloc.hpp"
#include "../util/parallel.hpp"
#include "../tables/cell_walk.hpp"
#include "check_points.hpp"
#include "supports.hpp"

namespace quorvel {

namespace {

// One axis of a tree's support seen by the mass check: the distinct level
// words of its cells (bit k = the split bit of level k), each with the summed
// weight of its cells, in order of first appearance.
struct WordWeights {
    // Index i means the same group in both lists, so an entry is added to words and weight
    // together.
    std::vector<std::uint64_t> words;
    std::vector<double> weight;
};

// Each split tests one raw feature, so its bit can be set in the words of that axis only. The
// words of different axes therefore never overlap, and OR-ing one word per axis gives a leaf
// index. With level 0 on feature A and level 1 on feature B, A has words from {0, 1} and B from
// {0, 2}, which combine to leaves 0 to 3.
Result<std::vector<WordWeights>> support_word_weights(const Model& model, const ObliviousTree& tree,
                                                      const FeatureSet& s, const MergedGrids& grids,
                                                      std::span<const std::vector<double>> axis_weights) {
    std::vector<std::vector<std::uint64_t>> bits(s.order());
    for (std::size_t j = 0; j < s.order(); ++j) {
        const std::uint32_t r = s[j].value;
        if (r >= grids.size()) return err_internal("merged grid missing raw feature {}", r);
        if (r >= axis_weights.size()) return err_internal("weight cache missing raw feature {}", r);
        // A weight list may be longer than the merged axis, and the extra entries are then
        // ignored. A shorter one is refused here because the grouping loop below reads w[c]
        // without a check.
        if (grids.axes[r].cell_count() > axis_weights[r].size()) return err_internal("mass cell escaped axis weights");
        bits[j].assign(grids.axes[r].cell_count(), 0);
    }
    for (std::size_t k = 0; k < tree.splits.size(); ++k) {
        const Split& sp = tree.splits[k];
        if (sp.axis >= model.provenance.size()) return err_internal("split axis absent from provenance");
        // Finds the position in the support of the raw feature behind this split. Several model
        // axes can share one raw feature, so the match goes through provenance and not through the
        // axis number.
        std::size_t j = 0;
        while (j < s.order() && s[j] != model.provenance[sp.axis].raw) ++j;
        if (j == s.order()) return err_internal("split raw feature absent from tree support");
        const MergedAxis& axis = grids.axes[s[j].value];
        for (std::uint32_t c = 0; c < bits[j].size(); ++c) {
            QM_TRY_ASSIGN(std::uint8_t b, axis.rep_model_bin_for_axis(c, sp.axis));
            // A cell that goes right keeps a zero bit, as do the cells of all axes this split does
            // not test. The 64-bit word holds levels 0 to 63.
            if (split_goes_left(sp, b)) bits[j][c] |= std::uint64_t{1} << k;
        }
    }
    std::vector<WordWeights> out(s.order());
    for (std::size_t j = 0; j < s.order(); ++j) {
        const std::vector<double>& w = axis_weights[s[j].value];
        for (std::size_t c = 0; c < bits[j].size(); ++c) {
            auto& ww = out[j];
            // A linear search is enough because an axis tested by m splits has at most 2^m
            // distinct words. First-appearance order also keeps the summation order, and so the
            // rounding, the same on every run.
            const auto at = std::find(ww.words.begin(), ww.words.end(), bits[j][c]);
            if (at == ww.words.end()) {
                ww.words.push_back(bits[j][c]);
                ww.weight.push_back(w[c]);
            } else {
                ww.weight[static_cast<std::size_t>(at - ww.words.begin())] += w[c];
            }
        }
    }
    return out;
}

// alpha times the weighted mean of one tree's leaves. The cells of each axis
// are grouped by the levels' bits (cells of one group reach the same leaves),
// so the weighted sum runs over at most 2^depth group tuples however many
// cells the support has.
Result<double> tree_mass(const Model& model, const WeightedTree& wt, const MergedGrids& grids,
                         std::span<const std::vector<double>> axis_weights) {
    const auto& [alpha, tree] = wt;
    QM_TRY_ASSIGN(const FeatureSet s, tree_support(model.provenance, tree.splits));
    const std::size_t n_leaves = tree.leaves.size();
    // A tree without splits has one constant leaf and needs no weights. Adding 0.0 turns a leaf of
    // -0.0 into 0.0, as the accumulation from 0.0 does for the other trees.
    if (s.empty()) {
        if (n_leaves == 0) return err_internal("mass: oblivious leaf index {} escaped 0..{}", 0, 0);
        return static_cast<double>(alpha) * (static_cast<double>(tree.leaves[0]) + 0.0);
    }
    QM_TRY_ASSIGN(const auto groups, support_word_weights(model, tree, s, grids, axis_weights));
    std::vector<std::uint32_t> shape;
    for (const auto& g : groups) shape.push_back(static_cast<std::uint32_t>(g.words.size()));
    std::vector<std::uint64_t> t(shape.size(), 0);
    double acc = 0.0;
    do {
        double u = 1.0;
        std::uint64_t leaf = 0;
        for (std::size_t j = 0; j < shape.size(); ++j) {
            // The weight of a tuple is the product of its group weights, which equals the sum over
            // all cell tuples in those groups. Groups of weight 0.3 on one axis and 0.4 on another
            // give their leaf 0.12. Nothing divides by a total, so the result is a mean only when
            // the weights of each axis sum to one.
            u = u * groups[j].weight[t[j]];
            leaf |= groups[j].words[t[j]];
        }
        if (leaf >= n_leaves) return err_internal("mass: oblivious leaf index {} escaped 0..{}", leaf, n_leaves);
        acc = acc + u * static_cast<double>(tree.leaves[leaf]);
    } while (next_cell(t, shape));
    return acc * static_cast<double>(alpha);
}

// Adds the weighted cells of one correction table into the running mass.
Status add_correction_mass(const Model& model, const CorrectionTable& c,
                           std::span<const std::vector<double>> axis_weights, double& mass) {
    // Holds pointers into the caller's weight lists, in the order of the table's axes, so no list
    // is copied.
    std::vector<const std::vector<double>*> w;
    for (std::uint32_t a : c.axes) {
        if (a >= model.provenance.size()) return err_internal("correction mass axis {} absent from provenance", a);
        const std::uint32_t r = model.provenance[a].raw.value;
        if (r >= axis_weights.size()) return err_internal("weight cache missing raw feature {}", r);
        w.push_back(&axis_weights[r]);
    }
    if (c.shape.size() < w.size()) return err_internal("correction mass tuple shorter than support");
    // Only the leading entries of the shape, one per axis, are walked. Any further entries are
    // ignored.
    const std::span<const std::uint32_t> shape = std::span(c.shape).first(w.size());
    std::vector<std::uint64_t> coord(shape.size(), 0);
    std::size_t k = 0;
    do {
        double u = 1.0;
        for (std::size_t j = 0; j < coord.size(); ++j) {
            if (coord[j] >= w[j]->size()) return err_internal("correction mass cell escaped axis weights");
            u = u * (*w[j])[coord[j]];
        }
        if (k >= c.values.size()) return err_internal("correction mass flat index escaped values");
        // The values are read one after another while next_cell advances the coordinates, so the
        // walk must visit cells in the order in which the table stores them. Changing either order
        // alone would pair values with the wrong weights.
        mass = mass + u * c.values[k++];
    } while (next_cell(coord, shape));
    return {};
}

// Points per pipeline task of the variance check.
constexpr std::size_t kVarianceBlock = 4096;

Result<std::vector<CellSampler>> cell_samplers(std::span<const FeatureId> feats, const WeightCache& cache) {
    std::vector<CellSampler> out;
    for (FeatureId f : feats) {
        if (f.value >= cache.axis_weights.size()) return err_internal("weight cache missing raw feature {}", f.value);
        CellSampler cs;
        double run = 0.0;
        for (double w : cache.axis_weights[f.value]) {
            // A zero, negative or NaN weight adds nothing, so the running sum never falls. Weights
            // 0.5, 0, 0.5 give 0.5, 0.5, 1.0, which leaves the middle cell no width.
            run += w > 0.0 ? w : 0.0;
            cs.cdf.push_back(run);
        }
        cs.total = run;
        // An empty list or one without a positive weight leaves a total of zero and fails here, as
        // does a sum that has become infinite.
        if (!(std::isfinite(cs.total) && cs.total > 0.0))
            return err_internal("variance sampler: axis has non-positive total weight");
        cs.build_guide();
        out.push_back(std::move(cs));
    }
    return out;
}

// The product, in check-feature order, of each feature's weight at the point.
Result<double> point_weight(std::span<const FeatureId> feats, std::span<const std::uint32_t> x,
                            const WeightCache& cache) {
    double w = 1.0;
    for (FeatureId f : feats) {
        // Both x and the weight lists are indexed by the raw feature number, not by the position
        // in feats.
        if (f.value >= x.size()) return err_internal("joint-weight raw index escaped x_cells");
        if (f.value >= cache.axis_weights.size()) return err_internal("weight cache missing raw feature {}", f.value);
        const std::vector<double>& list = cache.axis_weights[f.value];
        if (x[f.value] >= list.size()) return err_internal("joint-weight cell escaped axis weights");
        w = w * list[x[f.value]];
    }
    return w;
}

// Population variance of the ensemble (without f0) over the check points:
// weighted by the points' weights over every tuple, or unweighted over
// weight-drawn samples. Values come from blocks computed in parallel; the
// running moments are updated strictly in point order.
Result<double> ensemble_variance(const Model& model, const MergedGrids& grids, std::span<const FeatureId> feats,
                                 const CheckPoints& points, const WeightCache& cache) {
    // f0 can be left out because a constant shift does not change a variance.
    QM_TRY_ASSIGN(const ScoringBank scorer, ScoringBank::build(model.trees, model.correction));
    const bool exact = points.exhaustive();
    std::vector<CellSampler> samplers;
    if (!exact) {
        QM_TRY_ASSIGN(samplers, cell_samplers(feats, cache));
    }
    // Both sources are asked by the index of the first point and the position j of the feature in
    // feats, so samplers must keep the order of feats.
    auto cells = [&](std::size_t j, std::uint64_t from, std::span<std::uint32_t> out) {
        if (exact)
            points.feature_cells(from, j, out);
        else
            samplers[j].draw_run(from, j, out);
    };
    const std::uint64_t n = points.size();
    // Drawn cells stay below the weight lists' lengths.
    std::vector<std::uint32_t> drawable(points.counts);
    // In the exhaustive case samplers is empty, this loop does nothing and drawable stays equal to
    // the cell counts.
    for (std::size_t j = 0; j < samplers.size(); ++j)
        drawable[j] = static_cast<std::uint32_t>(std::min<std::size_t>(drawable[j], samplers[j].cdf.size()));
    const PointWriter writer = PointWriter::build(grids, feats, drawable);
    const CellLeafTables leaves = writer.leaf_tables(scorer);
    // Each slot owns a block and a weight list that later chunks reuse, so memory grows with the
    // window and not with the number of points.
    const std::size_t window = std::max<std::size_t>(1, 2 * current_threads());
    std::vector<PointBlock> blocks(window);
    std::vector<std::vector<double>> weights(window);
    double total = 0.0, mean = 0.0, m2 = 0.0;
    QM_TRY(ordered_pipeline(
        chunk_count(n, kVarianceBlock), window,
        [&](std::size_t c, std::size_t slot) -> Status {
            const std::uint64_t first = std::uint64_t{c} * kVarianceBlock;
            // The last block may be short: with 10000 points, chunk 2 starts at 8192 and holds
            // 1808.
            const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kVarianceBlock, n - first));
            PointBlock& blk = blocks[slot];
            QM_TRY(fill_point_block_columns(grids, feats, first, len, cells, blk, writer));
            QM_TRY(ensemble_values(model, scorer, EnsembleStart::AtCorrection, blk, &leaves));
            // In the sampled case the list stays empty and the loop below is skipped. The draws
            // already follow the weights, so weighting them again would count the weights twice.
            weights[slot].assign(exact ? len : 0, 0.0);
            for (std::size_t i = 0; i < weights[slot].size(); ++i) {
                QM_TRY_ASSIGN(weights[slot][i], point_weight(feats, blk.x_of(i), cache));
            }
            return {};
        },
        [&](std::size_t c, std::size_t slot) -> Status {
            const PointBlock& blk = blocks[slot];
            for (std::size_t i = 0; i < blk.n; ++i) {
                const double v = blk.value[i];
                if (exact) {
                    const double weight = weights[slot][i];
                    // Skipping points without positive weight also keeps the division by next from
                    // being 0 / 0 while the total is still zero.
                    if (!(weight > 0.0)) continue;
                    const double next = total + weight;
                    // Incremental weighted update: d uses the old mean and m2 the new one, so mean
                    // is overwritten last. Value 1 with weight 1, then value 4 with weight 2,
                    // gives d = 6, mean 3 and m2 = 6, hence a variance of 6 / 3 = 2.
                    const double d = (v - mean) * weight;
                    const double next_mean = mean + d / next;
                    m2 = m2 + (v - next_mean) * d;
                    total = next;
                    mean = next_mean;
                } else {
                    // The count is the one-based position of the point over all blocks, for
                    // example 4097 for the first point of chunk 1. It is the right divisor only
                    // because blocks are consumed in order.
                    const double count = static_cast<double>(std::uint64_t{c} * kVarianceBlock + i + 1);
                    const double d = v - mean;
                    mean = mean + d / count;
                    m2 = m2 + (v - mean) * d;
                }
            }
            return {};
        }));
    // The factor is 1 / 1048576, so this is the population variance only for a sample of exactly
    // 2^20 points. The factor and the sample size must change together.
    if (!exact) return m2 * 0x1.0p-20;
    if (!(std::isfinite(total) && total > 0.0))
        return err_internal("variance check accumulated non-positive total weight");
    return m2 / total;
}

}  // namespace

// Rebuilds the weighted mean of the whole ensemble from its parts, f0, trees and correction
// tables, and compares it with target. Means add up, so each part can be integrated over its own
// few axes instead of the full joint grid.
Status check_mass_conservation(const Model& model, std::span<const std::vector<double>> axis_weights, double target) {
    const double tol = check_tolerance(model);
    QM_TRY_ASSIGN(const MergedGrids grids, MergedGrids::from_model(model));
    QM_TRY_ASSIGN(auto per_tree, try_alloc<double>(model.trees.size(), "tree masses", 0.0));
    // Trees in parallel, each into its own slot; summed in model order below.
    QM_TRY(parallel_chunks(model.trees.size(), [&](std::size_t t) -> Status {
        QM_TRY_ASSIGN(per_tree[t], tree_mass(model, model.trees[t], grids, axis_weights));
        return {};
    }));
    // The parts are added in a fixed order, f0, trees, then corrections, so rounding does not
    // depend on which thread finished first.
    double mass = static_cast<double>(model.f0);
    for (double m : per_tree) mass = mass + m;
    if (model.correction)
        for (const CorrectionTable& c : model.correction->tables) QM_TRY(add_correction_mass(model, c, axis_weights, mass));
    if (std::abs(mass - target) > tol) return err_invariant(Invariant::MassConservation);
    return {};
}

}  // namespace quorvel

namespace quorvel {

// Compares the variance measured by scoring the model with the sum of the variances stored in the
// bank. The two agree when the effects are uncorrelated under the weights, since the cross terms
// then vanish.
Status check_variance_sum(const Model& model, const TableBank& bank, const WeightCache& cache) {
    const double tol = check_tolerance(model);
    QM_TRY_ASSIGN(const MergedGrids grids, MergedGrids::from_model(model));
    QM_TRY_ASSIGN(const auto feats, gate_features(model, bank.tables));
    QM_TRY_ASSIGN(auto counts, check_cell_counts(grids, feats));
    const CheckPoints points(std::move(counts));
    QM_TRY_ASSIGN(const double sigma2, ensemble_variance(model, grids, feats, points, cache));
    // Starting from -0.0 leaves the first added value unchanged, even when that value is itself
    // -0.0.
    double dense = -0.0, boxed = -0.0;
    for (const EffectTable& t : bank.tables) dense += t.variance;
    for (const FactoredEffect& f : bank.factored) boxed += f.variance;
    const double parts = dense + boxed;
    double allowed = 16.0 * tol;
    // Sampling adds random error, so the limit widens by 5 percent of the two magnitudes. For 2.0
    // against 1.9 that adds 0.195, and the difference of 0.1 passes.
    if (!points.exhaustive()) allowed = allowed + 0.05 * (std::abs(sigma2) + std::abs(parts));
    if (std::abs(sigma2 - parts) > allowed) return err_invariant(Invariant::VarianceSum);
    return {};
}

}  // namespace quorvel
