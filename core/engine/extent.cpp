/*
 * Computes how much to shrink a split candidate's ranking when its tree would need a table larger
 * than the cell budget. record_tree collects the thresholds used per raw feature, and
 * multiplier_pair multiplies the resulting cell counts into a projected table size. Axes are
 * mapped to raw features through provenance first, so axes that share a feature count once.
 */
#include "extent.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "../util/alloc.hpp"

namespace quorvel {

namespace {

// Overflow is an error because a wrapped product could come out small and slip under the budget.
Result<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) return err_oob("budget-prior projected cell count overflowed u64");
    return out;
}

// Budget 1000, projected 4000 and beta 0.5 give 0.25^0.5 = 0.5. Past the first test projected
// exceeds budget, so it cannot be zero in the division.
double budget_multiplier(std::uint64_t budget, std::uint64_t projected, double beta) {
    if (projected <= budget) return 1.0;
    return std::pow(static_cast<double>(budget) / static_cast<double>(projected), beta);
}

}  // namespace

Result<RealizedExtent> RealizedExtent::try_new(std::size_t n) {
    RealizedExtent out;
    QM_TRY_ASSIGN(out.sets, try_alloc<ThresholdSet>(n, "realized extent"));
    return out;
}

Status RealizedExtent::record_tree(std::span<const Split> splits, std::span<const AxisProvenance> provenance) {
    for (const Split& s : splits) {
        if (s.axis >= provenance.size()) return err_oob("realized-extent split axis provenance");
        const std::size_t raw = provenance[s.axis].raw.value;
        if (raw >= sets.size()) return err_oob("realized-extent raw feature index");
        // If a later split fails, the thresholds inserted before it stay recorded.
        sets[raw].insert(s.bin_le);
    }
    return {};
}

// Say the extent holds 3 and 4 thresholds for two raw features and the candidate is on the second.
// The counts are 5 and 6, so p_all is 30 and p_new is 5·7 = 35; a budget of 30 leaves the existing
// factor at 1 and makes the fresh one (30/35)^beta.
Result<MultiplierPair> TableBudgetPenalty::multiplier_pair(std::uint32_t x, std::span<const std::uint32_t> split_axes,
                                                           std::span<const AxisProvenance> provenance,
                                                           std::span<const BorderGrid> grids,
                                                           const RealizedExtent* extent,
                                                           std::uint8_t max_depth) const {
    std::array<std::uint32_t, 9> seen{};
    std::size_t n_seen = 0;
    std::uint64_t p_all = 1;
    std::uint64_t p_other = 1;
    bool has_candidate = false;
    std::uint64_t candidate_cells = 0;
    if (x >= provenance.size()) return err_oob("budget-prior candidate axis provenance");
    const std::uint32_t rx = provenance[x].raw.value;

    auto visit = [&](std::uint32_t y, bool is_candidate) -> Status {
        if (y >= provenance.size()) {
            return err_oob(is_candidate ? "budget-prior candidate axis provenance" : "budget-prior axis provenance");
        }
        const std::uint32_t ry = provenance[y].raw.value;
        // Without an extent, the first axis visited for a raw feature decides its bin count.
        for (std::size_t i = 0; i < n_seen; ++i) {
            if (seen[i] == ry) return {};
        }
        if (n_seen == seen.size()) return err_oob("budget-prior raw set");
        seen[n_seen++] = ry;
        std::uint64_t c = 0;
        if (extent != nullptr) {
            c = ry < extent->sets.size() ? extent->sets[ry].size() + 2 : 2;
        } else {
            if (y >= grids.size()) return err_oob("budget-prior axis grid");
            c = grids[y].n_bins;
        }
        // The candidate's feature may already turn up among the split axes. Its count stays out of
        // p_other so that it can be multiplied in later with one more cell.
        if (ry == rx && !has_candidate) {
            has_candidate = true;
            candidate_cells = c;
        } else {
            QM_TRY_ASSIGN(p_other, checked_mul(p_other, c));
        }
        QM_TRY_ASSIGN(p_all, checked_mul(p_all, c));
        return {};
    };
    for (const std::uint32_t y : split_axes) QM_TRY(visit(y, false));
    QM_TRY(visit(x, true));

    const std::size_t n = n_seen;
    std::uint64_t budget = cells;
    // Each raw feature past the third divides the budget by shrink once: 10000 cells, shrink 2 and
    // five features give 10000 / 4 = 2500.
    if (n > 3 && shrink > 1.0) {
        const double b = static_cast<double>(cells) / std::pow(shrink, static_cast<double>(n - 3));
        constexpr double kTop = 18446744073709551616.0;  // 2^64
        if (!(b > 0.0)) {
            // Tested before the cast because a double of 2^64 or more does not fit the integer,
            // and cells near the maximum round up to exactly that.
            budget = 0;
        } else if (b >= kTop) {
            budget = std::numeric_limits<std::uint64_t>::max();
        } else {
            budget = static_cast<std::uint64_t>(b);
        }
        // A budget of 0 would make the factor 0 for any positive beta and erase the ranking score.
        if (budget < 1) budget = 1;
    }
    MultiplierPair out;
    out.existing = budget_multiplier(budget, p_all, beta);
    if (max_depth > 3) {
        if (!has_candidate) return err_oob("budget-prior candidate raw");
        QM_TRY_ASSIGN(const std::uint64_t p_new, checked_mul(p_other, candidate_cells + 1));
        out.fresh = budget_multiplier(budget, p_new, beta);
    } else {
        out.fresh = out.existing;
    }
    return out;
}

}  // namespace quorvel
