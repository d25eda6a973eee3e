/*
 * Computes the weighted variance of a table's cells and adds one bank into another, refreshing the
 * variances this changes. table_variance gathers one weight list per axis, then picks a row-by-row
 * pass for complete dense tensors or a coordinate walk for the rest; both feed the same running
 * moments. add_bank_assign builds its weights from the target before altering it, merges or
 * appends each delta table, and recomputes variances in a second pass.
 */
#include "variance.hpp"

#include <set>
#include <vector>

#include "cell_walk.hpp"

namespace quorvel {

namespace {

// Variance is read off as second - mean * mean without dividing by the total weight, so the cell
// weights have to sum to 1. Weights 0.25 and 0.75 on values 4 and 0 give mean 1, second 4 and
// variance 3.
struct Moments {
    double mean = 0.0;
    double second = 0.0;
    void add(double weight, double v) {
        const double d = weight * v;
        mean += d;
        second += d * v;
    }
};

// The weight list of every axis of the tensor (the first members of u).
Result<std::vector<const std::vector<double>*>> variance_weight_lists(const FeatureSet& u, std::size_t rank,
                                                                      const WeightCache& cache) {
    if (rank > u.order()) return err_internal("variance axis escaped support");
    std::vector<const std::vector<double>*> lists;
    for (std::size_t k = 0; k < rank; ++k) {
        const std::uint32_t r = u[k].value;
        if (r >= cache.axis_weights.size()) return err_internal("weight cache missing raw feature {}", r);
        // Lists are looked up by raw feature id, while their order follows u, so axis k pairs with
        // u[k]. The pointers refer into the cache, which must outlive them.
        lists.push_back(&cache.axis_weights[r]);
    }
    return lists;
}

// Dense tensor over exactly u's axes: one leading-weight product per row of
// the last axis; the same products and sums, in the same order, as the cell walk.
Result<double> dense_rows_variance(const std::vector<double>& v, std::span<const std::uint32_t> shape,
                                   std::span<const std::vector<double>* const> w) {
    const std::size_t rank = shape.size();
    // Checking every axis up front lets the loops below index the weights without further tests.
    for (std::size_t k = 0; k < rank; ++k)
        if (w[k]->size() < shape[k]) return err_internal("variance cell escaped axis weights");
    Moments m;
    // A scalar is a single cell of weight 1, so its variance is v*v - v*v, for example 4 - 4 = 0
    // for the value 2. table_variance sends only non-empty lists here, so v[0] exists.
    if (rank == 0) {
        m.add(1.0, v[0]);
        return m.second - m.mean * m.mean;
    }
    const std::size_t last = shape[rank - 1];
    const std::vector<double>& wl = *w[rank - 1];
    std::vector<std::uint64_t> lead(rank - 1, 0);
    // base is the flat index where the current row starts and must advance with lead. For shape
    // {2, 3}, lead {0} covers v[0] to v[2] and lead {1} covers v[3] to v[5].
    std::size_t base = 0;
    do {
        double lw = 1.0;
        for (std::size_t k = 0; k + 1 < rank; ++k) lw = lw * (*w[k])[lead[k]];
        for (std::size_t c = 0; c < last; ++c) m.add(lw * wl[c], v[base + c]);
        base += last;
    } while (next_cell(lead, shape.first(rank - 1)));
    return m.second - m.mean * m.mean;
}

Result<double> walk_variance(const Tensor& values, std::span<const std::vector<double>* const> w) {
    const std::size_t rank = values.shape.size();
    std::vector<std::uint64_t> coord(rank, 0);
    // The loop below handles a cell before it asks for the next one, so a shape without cells has
    // to leave first.
    for (std::uint32_t e : values.shape)
        if (e == 0) return 0.0;
    Moments m;
    do {
        double weight = 1.0;
        for (std::size_t k = 0; k < rank; ++k) {
            if (coord[k] >= w[k]->size()) return err_internal("variance cell escaped axis weights");
            weight = weight * (*w[k])[coord[k]];
        }
        const std::optional<double> v = values.at(coord);
        if (!v) return err_internal("variance coord out of range");
        m.add(weight, *v);
    } while (next_cell(coord, values.shape));
    return m.second - m.mean * m.mean;
}

// Adds the delta table's flat row-major values into t, cell by cell.
Status add_table_values(EffectTable& t, const EffectTable& d) {
    const std::uint64_t t_len = t.values.len(), d_len = d.values.len();
    // Tables of one support are added cell for cell only when their axes
    // agree; equal cell counts over different axes would sum unrelated cells.
    if (t_len != d_len || t.axes != d.axes || t.values.shape != d.values.shape)
        return err_internal("add_bank_assign shape mismatch for {}: {} vs {}", d.u, t_len, d_len);
    const TensorValues dv = d.values.values();
    if (dv.size() < t_len || t_len == 0) return err_internal("add_bank_assign delta flat index escaped values");
    // This path writes straight into the list. Other storage goes through Tensor::add, which
    // leaves a sparse target sparse and drops entries whose sum is zero.
    if (auto* dense = std::get_if<DenseData>(&t.values.data); dense && dense->values.size() == t_len) {
        for (std::size_t i = 0; i < t_len; ++i) dense->values[i] = dv[i] + dense->values[i];
        return {};
    }
    std::vector<std::uint64_t> coord(t.values.shape.size(), 0);
    // k counts cells in step with coord, so dv[k] belongs to coord only while next_cell moves the
    // last axis fastest.
    std::size_t k = 0;
    do {
        QM_TRY(t.values.add(coord, dv[k++]));
    } while (next_cell(coord, t.values.shape));
    return {};
}

}  // namespace

Result<double> table_variance(const FeatureSet& u, const Tensor& values, const WeightCache& cache) {
    QM_TRY_ASSIGN(auto lists, variance_weight_lists(u, values.shape.size(), cache));
    const auto* dense = values.dense();
    // The row pass reads cells by plain offset, so it needs a complete, non-empty list with one
    // axis per feature of u. Anything else takes the walk, which checks each access and returns an
    // error.
    if (dense && values.shape.size() == u.order() && dense->size() == values.len() && !dense->empty())
        return dense_rows_variance(*dense, values.shape, lists);
    return walk_variance(values, lists);
}

// Removing one member keeps the order of the others: {1, 4, 7} without position 1 is {1, 7}. A k
// at or past the order returns the whole set.
FeatureSet support_without(const FeatureSet& u, std::size_t k) {
    FeatureSet out;
    for (std::size_t i = 0; i < u.order(); ++i)
        if (i != k) out.push_back(u[i]);
    return out;
}

Status add_bank_assign(TableBank& target, const TableBank& delta) {
    // Built first, so the weights reflect the target's support before any delta table is appended.
    // A failure here leaves the target as it was, while later failures do not undo what was
    // already added.
    QM_TRY_ASSIGN(WeightCache cache, build_weights_from_support_with(target, target.w, nullptr));
    target.f0 += delta.f0;
    std::set<FeatureSet> touched;
    for (const EffectTable& d : delta.tables) {
        EffectTable* t = nullptr;
        for (EffectTable& cand : target.tables)
            if (cand.u == d.u) {
                t = &cand;
                break;
            }
        if (!t) {
            // The appended copy keeps the variance it came with, since its support is not marked
            // as touched. A later delta table with the same support would find this copy and merge
            // into it.
            target.tables.push_back(d);
            continue;
        }
        QM_TRY(add_table_values(*t, d));
        // Supports are remembered instead of pointers, because push_back can move the tables in
        // memory.
        touched.insert(t->u);
    }
    if (touched.empty()) return {};
    // Waiting until all deltas are merged means a table hit several times is recomputed once, from
    // its final values.
    for (EffectTable& t : target.tables) {
        if (!touched.contains(t.u)) continue;
        QM_TRY_ASSIGN(t.variance, table_variance(t.u, t.values, cache));
    }
    return {};
}

}  // namespace quorvel
