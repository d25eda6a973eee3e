/*
 * Applies one tree to running scores: each row's leaf value is added to its raw score and, when
 * means are kept, the mean is moved to stay in step. The leaf index comes from a precomputed map
 * or from a TreeWalker, and both routes end in the same LeafAdder once the index has been tested.
 * Rows are handled in chunks, and a row list that might contain repeats runs serially. Separately,
 * the deviance functions gather listed rows into contiguous buffers and hand them to the loss for
 * a total.
 */
#include "update.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "../../util/alloc.hpp"
#include "../../util/parallel.hpp"
#include "walk.hpp"

namespace quorvel {

namespace {

using ExpCache = std::array<double, 256>;

// Computes each exponential once per tree instead of once per row. Slots past the leaf count stay
// 0, which would wipe out a mean, so a leaf index must be tested against the leaf count before its
// slot is used.
ExpCache exp_cache(const ObliviousTree& tree) {
    ExpCache e{};
    const std::size_t n = std::min<std::size_t>(tree.leaves.size(), 256);
    for (std::size_t k = 0; k < n; ++k) e[k] = std::exp(static_cast<double>(tree.leaves[k]));
    return e;
}

// The mean follows the score: one multiplication by the cached exp(leaf),
// unless the old or new score is at the ±30 clamp, where it is recomputed.
inline void move_mu(double& mu, float old_raw, float new_raw, std::size_t leaf, float leaf_value, const ExpCache& e) {
    // The old score matters as much as the new one. Going from 29.5 to 30.5 stores exp(30); a
    // following leaf of −1 returns the score to 29.5, where multiplying would give exp(29).
    // Recomputing gives exp(29.5) and puts the mean back in step.
    if (std::fabs(old_raw) >= 30.0f || std::fabs(new_raw) >= 30.0f) {
        const float c = new_raw < -30.0f ? -30.0f : (new_raw > 30.0f ? 30.0f : new_raw);
        mu = static_cast<double>(std::exp(c));
    } else {
        // Since exp(a + b) = exp(a)·exp(b), a mean that matched the old score matches the new one
        // up to rounding. Leaves past the 256 cached ones are computed directly.
        mu *= leaf < e.size() ? e[leaf] : std::exp(static_cast<double>(leaf_value));
    }
}

// Adds a tree's leaf values to the scores and, with kept means, moves each
// mean with its score; `mu_escape` is the text of the caller's mean-row
// check.
struct LeafAdder {
    std::span<float> raw;
    std::optional<std::span<double>> mu;
    // Views the tree's storage, so the adder must not outlive the tree it was built from.
    std::span<const float> leaves;
    ExpCache e;

    // The table is filled only when means are kept; nothing reads it otherwise.
    LeafAdder(std::span<float> r, std::optional<std::span<double>> m, const ObliviousTree& tree)
        : raw(r), mu(m), leaves(tree.leaves), e(m ? exp_cache(tree) : ExpCache{}) {}

    // The caller must have tested row against raw and leaf against leaves. The mean's row is
    // tested here, but after the score is written, so on that error raw already holds the new
    // value.
    Status add(std::size_t row, std::size_t leaf, const char* mu_escape) const {
        // Saved because move_mu needs the score from before the addition to tell whether it sat at
        // the clamp.
        const float old = raw[row];
        raw[row] = old + leaves[leaf];
        if (mu) {
            if (row >= mu->size()) return err_internal(mu_escape);
            move_mu((*mu)[row], old, raw[row], leaf, leaves[leaf], e);
        }
        return {};
    }
};

// One pass that proves the rows distinct: {1, 4, 9} passes and {1, 4, 4} fails. {4, 1} fails too
// although it has no repeat, which costs only the parallel run. Empty and single-entry lists pass.
template <class Row>
bool strictly_ascending(std::span<const Row> rows) {
    for (std::size_t i = 1; i < rows.size(); ++i)
        if (!(rows[i - 1] < rows[i])) return false;
    return true;
}

// Runs body(i) for i in [0, n) in fixed row chunks; in list order on the
// calling thread when `serial`.
template <class F>
Status for_rows(std::size_t n, bool serial, F&& body) {
    return for_row_chunks(n, kRowChunk, [&](std::size_t, std::size_t lo, std::size_t hi) -> Status {
                               // The first error ends the chunk; rows already handled keep their
                               // changes.
                               for (std::size_t i = lo; i < hi; ++i) QM_TRY(body(i));
                               return {};
                           },
                           serial);
}

template <class Row>
Result<double> deviance_rows_impl(const Loss& loss, std::span<const float> y, std::span<const float> raw,
                                  std::span<const float> weight, std::span<const Row> rows, DevianceScratch& s) {
    // Clearing a vector keeps its capacity, so a scratch reused across rounds need not allocate
    // again for lists no longer than before.
    s.y.clear();
    s.raw.clear();
    s.weight.clear();
    QM_TRY(try_resize(s.y, rows.size(), "early-stop y eval"));
    QM_TRY(try_resize(s.raw, rows.size(), "early-stop raw eval"));
    QM_TRY(try_resize(s.weight, rows.size(), "early-stop weight eval"));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::size_t r = static_cast<std::size_t>(rows[i]);
        // The three arrays may differ in length, so each is tested on its own before the row is
        // read from it.
        if (r >= y.size()) return err_internal("early-stop y eval row escaped");
        if (r >= raw.size()) return err_internal("early-stop raw eval row escaped");
        if (r >= weight.size()) return err_internal("early-stop weight eval row escaped");
        s.y[i] = y[r];
        s.raw[i] = raw[r];
        s.weight[i] = weight[r];
    }
    // The loss returns a float, so widening it adds no precision. A row listed twice counts twice.
    QM_TRY_ASSIGN(const float total, loss.deviance(s.y, s.raw, s.weight));
    return static_cast<double>(total);
}

}  // namespace

Status update_raw(std::span<float> raw, std::optional<std::span<double>> mu, ByteColumns columns,
                  const ObliviousTree& tree, std::optional<std::span<const std::uint8_t>> leaf_map) {
    const LeafAdder adder(raw, mu, tree);
    const std::span<const float> leaves = tree.leaves;
    if (leaf_map) {
        const auto map = *leaf_map;
        // Each index is visited once, so parallel chunks touch separate rows. A map longer than
        // raw is accepted and its extra entries are ignored.
        return for_rows(raw.size(), false, [&](std::size_t i) -> Status {
            if (i >= map.size()) return err_internal("update_raw precomputed membership row escaped");
            const std::size_t leaf = map[i];
            if (leaf >= leaves.size()) return err_internal("update_raw precomputed leaf escaped");
            return adder.add(i, leaf, "update_raw mu row escaped");
        });
    }
    QM_TRY_ASSIGN(const TreeWalker walker, TreeWalker::make(tree, columns));
    const std::size_t n = raw.size();
    auto add = [&](std::size_t i, std::size_t leaf) -> Status {
        // Needed on the block path too, because leaf_block tests nothing: a tree with 3 splits but
        // only 6 stored leaves can still yield index 7.
        if (leaf >= leaves.size()) return err_internal("tree scorer: leaf index {} escaped 0..{}", leaf, leaves.size());
        return adder.add(i, leaf, "update_raw mu walk row escaped");
    };
    return for_row_chunks(n, kRowChunk, [&](std::size_t, std::size_t lo, std::size_t hi) -> Status {
        // The whole chunk must be covered. If the columns end at row 1000, a chunk of rows 900 to
        // 1099 goes row by row through walker.leaf, which still walks inline below 1000 and passes
        // later rows to the checked walker.
        if (hi <= walker.covered_rows) {
            // Every row of the chunk is inside the split columns: walk the
            // chunk level by level, then add in row order.
            std::uint8_t idx[kRowChunk];
            walker.leaf_block(lo, hi - lo, idx);
            for (std::size_t i = lo; i < hi; ++i) QM_TRY(add(i, idx[i - lo]));
            return {};
        }
        for (std::size_t i = lo; i < hi; ++i) {
            QM_TRY_ASSIGN(const std::size_t leaf, walker.leaf(i));
            QM_TRY(add(i, leaf));
        }
        return {};
    });
}

Status update_raw_split(std::span<float> raw, std::optional<std::span<double>> mu, ByteColumns columns,
                        const ObliviousTree& tree, std::span<const std::uint8_t> leaf_map,
                        std::span<const std::uint32_t> covered, std::span<const std::size_t> walked) {
    const LeafAdder adder(raw, mu, tree);
    const std::span<const float> leaves = tree.leaves;
    // Distinct rows can be updated in parallel; a list with repeats is
    // applied in list order.
    QM_TRY(for_rows(covered.size(), !strictly_ascending(covered), [&](std::size_t i) -> Status {
        const std::size_t row = covered[i];
        if (row >= leaf_map.size()) return err_internal("update_raw_split covered row escaped membership map");
        if (row >= raw.size()) return err_internal("update_raw_split covered row escaped raw");
        // The map is indexed by row number, not by position in the covered list.
        const std::size_t leaf = leaf_map[row];
        if (leaf >= leaves.size()) return err_internal("update_raw_split leaf escaped");
        return adder.add(row, leaf, "update_raw_split covered mu row escaped");
    }));
    // With nothing to walk, no walker is built and the columns are not looked at.
    if (walked.empty()) return {};
    QM_TRY_ASSIGN(const TreeWalker walker, TreeWalker::make(tree, columns));
    // This is a second pass over the scores, so a row in both lists receives its leaf value twice.
    // Callers must keep the lists disjoint if each row is to move once.
    return for_rows(walked.size(), !strictly_ascending(walked), [&](std::size_t i) -> Status {
        const std::size_t row = walked[i];
        QM_TRY_ASSIGN(const std::size_t leaf, walker.leaf(row));
        if (leaf >= leaves.size()) return err_internal("tree scorer: leaf index {} escaped 0..{}", leaf, leaves.size());
        if (row >= raw.size()) return err_internal("update_raw_split walk row escaped raw");
        return adder.add(row, leaf, "update_raw_split walk mu row escaped");
    });
}

Result<double> deviance_for_rows_scratch(const Loss& loss, std::span<const float> y, std::span<const float> raw,
                                         std::span<const float> weight, std::span<const std::size_t> rows,
                                         DevianceScratch& scratch) {
    return deviance_rows_impl(loss, y, raw, weight, rows, scratch);
}
Result<double> deviance_for_rows_scratch(const Loss& loss, std::span<const float> y, std::span<const float> raw,
                                         std::span<const float> weight, std::span<const std::uint32_t> rows,
                                         DevianceScratch& scratch) {
    return deviance_rows_impl(loss, y, raw, weight, rows, scratch);
}
Result<double> deviance_for_rows(const Loss& loss, std::span<const float> y, std::span<const float> raw,
                                 std::span<const float> weight, std::span<const std::size_t> rows) {
    // Buffers last for this call only; a caller that evaluates every round can keep its own and
    // use the scratch overloads.
    DevianceScratch s;
    return deviance_rows_impl(loss, y, raw, weight, rows, s);
}
Result<double> deviance_for_rows(const Loss& loss, std::span<const float> y, std::span<const float> raw,
                                 std::span<const float> weight, std::span<const std::uint32_t> rows) {
    DevianceScratch s;
    return deviance_rows_impl(loss, y, raw, weight, rows, s);
}

}  // namespace quorvel
