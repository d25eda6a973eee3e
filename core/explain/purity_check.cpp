// Purity: every slice of every table sums to zero under its axis weights,
// and centring a factored box captures nothing.
#include <cmath>
#include <map>

#include "../purify/centre.hpp"
#include "../util/alloc.hpp"
#include "../util/parallel.hpp"
#include "../tables/cell_walk.hpp"
#include "check_points.hpp"
#include "measure_checks.hpp"
#include "../purify/shed.hpp"

namespace quorvel {

namespace {

// Strided sweep of a dense table along axis j: per outer index, one buffer of
// inner slice sums, formed as centring forms its axis mean.
Status dense_slices(const std::vector<double>& v, std::span<const std::uint32_t> shape, std::size_t j,
                    std::span<const double> w, double tol) {
    // Row-major layout: cell c of axis j lies at o * n * inner + c * inner + i. For shape {2, 3,
    // 4} and j = 1, outer is 2, n is 3 and inner is 4, so the block of o = 1 starts at 12.
    std::size_t outer = 1, inner = 1;
    for (std::size_t k = 0; k < j; ++k) outer *= shape[k];
    for (std::size_t k = j + 1; k < shape.size(); ++k) inner *= shape[k];
    const std::size_t n = shape[j];
    QM_TRY_ASSIGN(auto sums, try_alloc<double>(inner, "purity slice sums", 0.0));
    for (std::size_t o = 0; o < outer; ++o) {
        // The buffer is shared by all outer blocks, so it must be cleared or one block's sums
        // would leak into the next.
        std::fill(sums.begin(), sums.end(), 0.0);
        add_axis_mean(v.data() + o * n * inner, n, inner, w.data(), sums.data());
        for (double s : sums)
            if (std::abs(s) > tol) return err_invariant(Invariant::Decomposability);
    }
    return {};
}

// Every cell of the full shape, slice sums keyed by the coordinate without j.
Status generic_slices(const Tensor& t, std::size_t j, std::span<const double> w, double tol) {
    // The walk visits the full shape even for a sparse tensor, so its cost follows the cell count
    // and not the number of stored entries. Each index is checked as it is used, which lets this
    // path take tensors that dense_slices can't.
    std::map<std::vector<std::uint64_t>, double> sums;
    std::vector<std::uint64_t> coord(t.shape.size(), 0);
    do {
        const auto flat = tensor_flat_index(t.shape, coord);
        if (!flat) return err_internal("purity coord out of range");
        double value = 0.0;
        if (const auto* d = t.dense()) {
            if (*flat >= d->size()) return err_internal("purity coord out of range");
            value = (*d)[static_cast<std::size_t>(*flat)];
        } else {
            value = sparse_lookup(*t.sparse(), *flat);
        }
        if (j >= coord.size()) return err_internal("purity position escaped coord");
        if (coord[j] >= w.size()) return err_internal("purity cell escaped axis weights");
        // Cells that differ only in coordinate j share a key: for j = 1, {1, 0, 4} and {1, 2, 4}
        // both add to {1, 4}.
        sums[drop_index(coord, j)] += w[coord[j]] * value;
    } while (next_cell(coord, t.shape));
    // A slice's cells are spread over the walk, so no sum can be judged before the walk has ended.
    for (const auto& [key, s] : sums)
        if (std::abs(s) > tol) return err_invariant(Invariant::Decomposability);
    return {};
}

// Guards dense_slices, which computes offsets from the shape without bounds checks. A size
// mismatch, an overflowing product or an axis of length zero sends the table to generic_slices
// instead.
bool dense_and_consistent(const Tensor& t) {
    const auto* d = t.dense();
    if (!d) return false;
    std::uint64_t cells = 1;
    for (std::uint32_t e : t.shape)
        if (__builtin_mul_overflow(cells, std::uint64_t{e}, &cells)) return false;
    return cells != 0 && d->size() == cells;
}

Status table_purity(const EffectTable& t, const WeightCache& cache, double tol) {
    // Each axis is tested on its own with the weights of its raw feature; a table without axes has
    // no slices and passes.
    for (std::size_t j = 0; j < t.values.shape.size(); ++j) {
        if (j >= t.u.order()) return err_internal("purity axis escaped support");
        const std::uint32_t r = t.u[j].value;
        if (r >= cache.axis_weights.size()) return err_internal("weight cache missing raw feature {}", r);
        const std::vector<double>& w = cache.axis_weights[r];
        // Both sweeps read one weight per cell of axis j, so a list shorter than the axis must be
        // refused before either starts.
        if (t.values.shape[j] > w.size()) return err_internal("purity cell escaped axis weights");
        if (dense_and_consistent(t.values)) {
            QM_TRY(dense_slices(*t.values.dense(), t.values.shape, j, w, tol));
        } else {
            QM_TRY(generic_slices(t.values, j, w, tol));
        }
    }
    return {};
}

Status factored_purity(const FactoredEffect& f, double tol) {
    for (const FactoredBox& box : f.boxes) {
        QM_TRY_ASSIGN(auto sides, side_weights(box.low, f.per_axis_w));
        // Centring works on a copy, so the box in the bank keeps its values. What it captures is
        // the part it would move out, which for a pure box is zero within the tolerance.
        std::vector<double> p = box.p;
        QM_TRY_ASSIGN(auto captured, center_box_capturing(p, sides.first, sides.second));
        for (const auto& m : captured)
            for (double v : m)
                if (std::abs(v) > tol) return err_invariant(Invariant::Decomposability);
    }
    return {};
}

}  // namespace

Status check_purity(const Model& model, const TableBank& bank, const WeightCache& cache) {
    const double tol = check_tolerance(model);
    // Tables are checked as independent tasks that only read the bank and the weights; the
    // factored effects follow one by one.
    QM_TRY(parallel_chunks(bank.tables.size(), [&](std::size_t i) { return table_purity(bank.tables[i], cache, tol); }));
    return catch_allocation("purity check", [&]() -> Status {
        for (const FactoredEffect& f : bank.factored) QM_TRY(factored_purity(f, tol));
        return {};
    });
}

}  // namespace quorvel
