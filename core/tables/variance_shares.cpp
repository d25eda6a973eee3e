// Variance shares of a bank's effects and the Shapley split of a row.
#include <algorithm>
#include <cmath>
#include <compare>

#include "../scoring/cell_maps.hpp"
#include "../util/alloc.hpp"
#include "../util/parallel.hpp"
#include "bank.hpp"
#include "weights.hpp"

namespace quorvel {

namespace {

// Rows whose effect values one pipeline task computes.
constexpr std::size_t kMomentRows = 1024;

// Effect values of a block of rows: row i's values (every table, every
// factored effect, then their sum) at values[i * slots ..]; skip[i] marks a
// row of zero mass, which is never evaluated.
struct MomentBlock {
    std::vector<double> values;
    std::vector<std::uint8_t> skip;
    // Scratch list with one cell per map, cleared and refilled for each evaluated row.
    std::vector<std::uint32_t> cells;
};

// Running weighted mean and sum of squared deviations, one per slot.
struct Moments {
    std::vector<double> mean;
    std::vector<double> q;
    // Mass added so far. add_row divides by it, so the first row added must have a weight above
    // zero.
    double total = 0.0;

    // The weighted Welford update of every slot with a row of weight k.
    void add_row(std::span<const double> x, double k) {
        // Adding 2 with weight 1 and then 6 with weight 3 gives f = 0.75, mean 5 and q = (6 - 5) *
        // ((6 - 2) * 3) = 12. Over a mass of 4 that is a variance of 3.
        total = total + k;
        const double f = k / total;
        for (std::size_t s = 0; s < x.size(); ++s) {
            const double m_old = mean[s];
            mean[s] = f * (x[s] - m_old) + m_old;
            q[s] = q[s] + (x[s] - mean[s]) * ((x[s] - m_old) * k);
        }
    }
};

// Runs once per block, and blk's buffers are reused by later blocks. The resizes also shrink, so
// skip.size() is the block's row count, while values of a skipped row may be left over from an
// earlier block.
Status eval_block(const TableBank& bank, std::span<const RawCellMap> maps, const BinnedMatrix& m,
                  std::optional<std::span<const float>> mass, std::size_t begin, std::size_t end, MomentBlock& blk) {
    const std::size_t slots = bank.tables.size() + bank.factored.size() + 1;
    QM_TRY(try_resize(blk.values, (end - begin) * slots, "joint variance values"));
    QM_TRY(try_resize(blk.skip, end - begin, "joint variance rows"));
    QM_TRY(try_resize(blk.cells, maps.size(), "joint variance cells"));
    for (std::size_t row = begin; row < end; ++row) {
        const std::size_t i = row - begin;
        blk.skip[i] = mass && (*mass)[row] == 0.0f;
        if (blk.skip[i]) continue;
        std::fill(blk.cells.begin(), blk.cells.end(), 0u);
        QM_TRY(fill_row_cells(m.data, maps, row, blk.cells));
        double* x = blk.values.data() + i * slots;
        double sum = 0.0;
        std::size_t s = 0;
        for (const EffectTable& t : bank.tables) {
            QM_TRY_ASSIGN(x[s], t.eval(blk.cells));
            sum += x[s++];
        }
        for (const FactoredEffect& f : bank.factored) {
            QM_TRY_ASSIGN(x[s], f.eval(blk.cells));
            sum += x[s++];
        }
        // The sum of the row's effects takes the last slot; measure_joint_variance reads the slots
        // back in this same order.
        x[s] = sum;
    }
    return {};
}

// The population variance q / W, or 0.0 when that is not above zero.
double variance_or_zero(double q, double w) {
    // The comparison is false for NaN as well, so a NaN quotient also becomes 0.0.
    const double v = q / w;
    return v > 0.0 ? v : 0.0;
}

}  // namespace

// Writes the variances only after the whole pipeline has succeeded, so an error leaves the bank's
// earlier values in place. The intercept is left out of the row sums, since a constant does not
// change a variance.
Status TableBank::measure_joint_variance(const CatEncoderStore& encoders, const BinnedMatrix& m,
                                         std::optional<std::span<const float>> mass) {
    QM_TRY(check_row_mass("joint variance", mass, m.n_rows));
    double total_mass = 0.0;
    if (mass)
        for (float v : *mass) total_mass += static_cast<double>(v);
    else
        total_mass = static_cast<double>(m.n_rows);
    // Written as a negation so that NaN is refused too. A matrix without rows and a mass column of
    // zeros both give 0 and stop here, before any division by the total.
    if (!(std::isfinite(total_mass) && total_mass > 0.0))
        return err_invalid_input("joint variance needs positive finite row mass");
    QM_TRY(check_cell_map_matrix(m));
    QM_TRY_ASSIGN(auto maps, build_cell_maps_for(merged_grids, encoders, m.grids, m.provenance));

    // Effect values are computed for blocks of rows in parallel; the moments
    // are updated strictly in row order, which fixes every bit of the result.
    const std::size_t slots = tables.size() + factored.size() + 1;
    Moments mom;
    QM_TRY_ASSIGN(mom.mean, try_alloc<double>(slots, "joint variance moments", 0.0));
    QM_TRY_ASSIGN(mom.q, try_alloc<double>(slots, "joint variance moments", 0.0));
    const std::size_t n = m.n_rows;
    // Number of blocks that can be held at once: two per thread, and at least one.
    const std::size_t window = std::max<std::size_t>(1, 2 * current_threads());
    std::vector<MomentBlock> blocks(window);
    QM_TRY(ordered_pipeline(
        chunk_count(n, kMomentRows), window,
        [&](std::size_t c, std::size_t slot) {
            // With 2500 rows, chunk 2 starts at 2048 and is cut off at 2500 by the min, giving 452
            // rows.
            const std::size_t begin = c * kMomentRows;
            return eval_block(*this, maps, m, mass, begin, std::min(n, begin + kMomentRows), blocks[slot]);
        },
        [&](std::size_t c, std::size_t slot) -> Status {
            const MomentBlock& blk = blocks[slot];
            const std::size_t begin = c * kMomentRows;
            for (std::size_t i = 0; i < blk.skip.size(); ++i) {
                if (blk.skip[i]) continue;
                const double k = mass ? static_cast<double>((*mass)[begin + i]) : 1.0;
                mom.add_row(std::span<const double>(blk.values).subspan(i * slots, slots), k);
            }
            return {};
        }));

    std::size_t s = 0;
    // The tables come first, then the factored effects, then the sum; changing this order would
    // assign variances to the wrong effects.
    for (EffectTable& t : tables) t.variance = variance_or_zero(mom.q[s++], total_mass);
    for (FactoredEffect& f : factored) f.variance = variance_or_zero(mom.q[s++], total_mass);
    joint_variance = variance_or_zero(mom.q[s], total_mass);
    return {};
}

// For a Joint measure the divisor is the measured variance of the summed effects, and the list is
// empty until that has been measured. Shares then need not add to 1: two identical effects of
// variance 1 sum to variance 4 and get 0.25 each. For other measures the divisor is the sum of the
// effects' own variances.
std::vector<std::pair<FeatureSet, double>> TableBank::sobol() const {
    std::vector<std::pair<FeatureSet, double>> out;
    double total = 0.0;
    if (w.kind == RefMeasureKind::Joint) {
        if (!joint_variance) return out;
        total = *joint_variance;
    } else {
        double dense = 0.0, boxed = 0.0;
        for (const EffectTable& t : tables) dense += t.variance;
        for (const FactoredEffect& f : factored) boxed += f.variance;
        total = dense + boxed;
    }
    auto share = [&](double v) { return total > 0.0 ? v / total : 0.0; };
    out.reserve(tables.size() + factored.size());
    for (const EffectTable& t : tables) out.emplace_back(t.u, share(t.variance));
    for (const FactoredEffect& f : factored) out.emplace_back(f.u, share(f.variance));
    // Largest share first, ties by feature set. strong_order ranks NaN too, so the comparator
    // stays a valid ordering for the sort.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        const std::strong_ordering c = std::strong_order(b.second, a.second);
        if (c != 0) return c < 0;
        return a.first < b.first;
    });
    return out;
}

// Splits v evenly over the members of u: 0.6 over three features adds 0.2 to each. An empty set
// adds nothing. On an index error, shares already added for earlier members stay in phi.
Status add_shap_shares(const FeatureSet& u, double v, std::span<double> phi) {
    const double k = u.empty() ? 1.0 : static_cast<double>(u.order());
    for (FeatureId r : u) {
        if (r.value >= phi.size()) return err_internal("shap raw index escaped phi");
        phi[r.value] += v / k;
    }
    return {};
}

// Evaluates each effect once at the given cells and spreads its value over its features. Up to
// rounding, the result adds up to the sum of the effects with a non-empty feature set; the
// intercept is not part of it.
Result<std::vector<double>> TableBank::shap(std::span<const std::uint32_t> x_cells) const {
    QM_TRY_ASSIGN(auto phi, try_alloc<double>(merged_grids.size(), "shap values", 0.0));
    for (const EffectTable& t : tables) {
        QM_TRY_ASSIGN(double v, t.eval(x_cells));
        QM_TRY(add_shap_shares(t.u, v, phi));
    }
    for (const FactoredEffect& f : factored) {
        QM_TRY_ASSIGN(double v, f.eval(x_cells));
        QM_TRY(add_shap_shares(f.u, v, phi));
    }
    return phi;
}

}  // namespace quorvel
