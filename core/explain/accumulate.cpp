/*
 * Turns an ensemble into raw tables, one per distinct support, and fills the row mass of finished
 * tables. Accumulation first creates the planned tables, then takes the trees in model order and
 * sends each one to the intercept, to the set of factored supports or into its table. Dense tables
 * and cell-by-cell writes share one leaf rule: bit k of the leaf index is set when split k sends
 * the cell left. Filling the support is a separate call that maps rows to merged cells once per
 * feature and shares those columns between all tables.
 */
#include "accumulate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "../util/alloc.hpp"
#include "../util/cancel.hpp"
#include "../util/parallel.hpp"
#include "../tables/cell_walk.hpp"
#include "../tables/weights.hpp"

namespace quorvel {

Result<std::vector<std::uint64_t>> support_shape(const MergedGrids& grids, const FeatureSet& u) {
    std::vector<std::uint64_t> shape;
    for (FeatureId r : u) {
        // Raw ids index grids.axes directly, so an id past the end is refused before it is used.
        if (r.value >= grids.axes.size()) return err_internal("merged grid missing raw feature {}", r.value);
        shape.push_back(grids.axes[r.value].cell_count());
    }
    return shape;
}

namespace {

// Position of raw feature r in u, or u.order() when absent.
std::size_t position_in(const FeatureSet& u, FeatureId r) {
    for (std::size_t i = 0; i < u.order(); ++i)
        if (u[i] == r) return i;
    return u.order();
}

// The support position a split acts on, validated against the support.
Result<std::size_t> split_position(std::span<const AxisProvenance> provenance, const Split& s, const FeatureSet& u,
                                   std::size_t n_positions, const MergedGrids& grids) {
    // Resolves split axis to raw feature to position in the support. With provenance[5].raw equal
    // to 7 and support {2, 7}, a split on axis 5 acts on position 1.
    if (s.axis >= provenance.size()) return err_internal("split axis absent from provenance");
    const FeatureId r = provenance[s.axis].raw;
    const std::size_t i = position_in(u, r);
    if (i == u.order()) return err_internal("split raw feature absent from tree support");
    // n_positions is the table rank or the length of the cell tuple; callers index with the
    // result, so it has to lie below both this and u.order().
    if (i >= n_positions) return err_internal("tuple shorter than support");
    if (r.value >= grids.axes.size()) return err_internal("merged grid missing raw feature {}", r.value);
    return i;
}

// Axes and shape are both built in the order of u, so dimension k of the tensor belongs to u[k].
// The write paths and the support fill depend on that.
Result<RawTable> new_raw_table(const MergedGrids& grids, const FeatureSet& u, bool sparse) {
    RawTable t;
    t.u = u;
    for (FeatureId r : u) {
        QM_TRY_ASSIGN(AxisId a, grids.axis_id(r.value));
        t.axes.push_back(std::move(a));
    }
    QM_TRY_ASSIGN(auto shape, support_shape(grids, u));
    if (sparse) {
        QM_TRY_ASSIGN(t.values, Tensor::try_sparse_zeros(shape));
    } else {
        QM_TRY_ASSIGN(t.values, Tensor::try_zeros(shape));
    }
    return t;
}

// Stored-entry limit of a sparse table: floor(cells * threshold), saturated.
std::uint64_t occupancy_limit(std::uint64_t cells, double threshold) {
    const double f = std::floor(static_cast<double>(cells) * threshold);
    // Written as a negated comparison so that NaN also gives 0. For example, 1000 cells at 0.25
    // give a limit of 250, and 3 cells at 0.25 give 0.
    if (!(f > 0.0)) return 0;
    // The literal is 2^64. Converting a double that large to a 64-bit integer is undefined, so it
    // saturates first.
    if (f >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(f);
}

// Refers to the model's tree and provenance without owning them, so it must not outlive the model.
struct TreeWrite {
    const ObliviousTree& tree;
    double w;  // alpha widened
    std::span<const AxisProvenance> provenance;
};

// The float leaf is widened before the multiplication, so the product is formed in double. A tree
// without splits asks for leaf 0, and one with no leaves fails here.
Result<double> leaf_product(const TreeWrite& tw, std::size_t leaf) {
    if (leaf >= tw.tree.leaves.size())
        return err_internal("oblivious leaf index {} escaped 0..{}", leaf, tw.tree.leaves.size());
    return static_cast<double>(tw.tree.leaves[leaf]) * tw.w;
}

// Dense path: per axis, one word of level bits per merged cell; a cell's
// leaf is the OR of its coordinates' words.
Status write_dense(const TreeWrite& tw, RawTable& t, const MergedGrids& grids) {
    // Needs dense storage, since std::get throws on the other alternative; write_tree tests for it
    // before calling.
    auto& vals = std::get<DenseData>(t.values.data).values;
    const auto& shape = t.values.shape;
    const std::size_t rank = shape.size();
    std::vector<std::vector<std::uint64_t>> bits(rank);
    for (std::size_t j = 0; j < rank; ++j) bits[j].assign(shape[j], 0);
    for (std::size_t k = 0; k < tw.tree.splits.size(); ++k) {
        const Split& s = tw.tree.splits[k];
        QM_TRY_ASSIGN(std::size_t i, split_position(tw.provenance, s, t.u, rank, grids));
        const MergedAxis& axis = grids.axes[t.u[i].value];
        for (std::uint32_t c = 0; c < shape[i]; ++c) {
            QM_TRY_ASSIGN(std::uint8_t b, axis.rep_model_bin_for_axis(c, s.axis));
            // Splits on the same feature collect in one word. If splits 0 and 2 send cell c left,
            // its word is 5; if split 1 on another feature also goes left there, that word is 2,
            // and the OR gives leaf 7.
            if (split_goes_left(s, b)) bits[i][c] |= std::uint64_t{1} << k;
        }
    }
    for (std::size_t j = 0; j < rank; ++j)
        if (bits[j].size() < shape[j]) return err_internal("dense accumulation shape mismatch");
    // The loop below runs its body before testing for an end and sizes lead as rank - 1, so a
    // table without axes must be stopped here.
    if (rank == 0 || shape[rank - 1] == 0) return err_internal("dense accumulation shape mismatch");
    // Leaf values times alpha, formed once per leaf (the same product the
    // tuple path forms per cell).
    const std::size_t n_leaves = tw.tree.leaves.size();
    std::vector<double> v(n_leaves);
    for (std::size_t l = 0; l < n_leaves; ++l) v[l] = static_cast<double>(tw.tree.leaves[l]) * tw.w;
    const std::size_t last = shape[rank - 1];
    const std::vector<std::uint64_t>& last_bits = bits[rank - 1];
    // lead walks every axis but the last, which varies fastest, so base moves on by one full run
    // of the last axis. With shape {2, 3}, lead 0 covers values 0 to 2 and lead 1 covers 3 to 5.
    std::vector<std::uint64_t> lead(rank - 1, 0);
    std::size_t base = 0;
    do {
        std::uint64_t lead_bits = 0;
        for (std::size_t j = 0; j + 1 < rank; ++j) lead_bits |= bits[j][lead[j]];
        for (std::size_t c = 0; c < last; ++c) {
            const std::uint64_t leaf = lead_bits | last_bits[c];
            // Checked before v is indexed. Cells already written keep their sums, but the error
            // travels up and the whole accumulation is dropped with it.
            if (leaf >= n_leaves) return err_internal("oblivious leaf index {} escaped 0..{}", leaf, n_leaves);
            vals[base + c] = v[leaf] + vals[base + c];
        }
        base += last;
    } while (next_cell(lead, std::span<const std::uint32_t>(shape).first(rank - 1)));
    return {};
}

// Tuple path: the leaf rule per cell tuple, added through the tensor.
Status write_tuples(const TreeWrite& tw, RawTable& t, const MergedGrids& grids, const TableBudget& budget) {
    // The limit applies only to a sparse table under the sparse fallback; a dense table that comes
    // this way is walked without one.
    const bool limited = budget.overflow.is_sparse_fallback() && t.values.is_sparse();
    const std::uint64_t cells = t.values.len();
    const std::uint64_t limit = limited ? occupancy_limit(cells, budget.overflow.density_threshold) : 0;
    const auto& shape = t.values.shape;
    // An axis without cells means there is nothing to write, while the do-while below would still
    // visit one cell.
    for (std::uint32_t e : shape)
        if (e == 0) return {};
    // The same position is held twice, in 64 bits for the tensor and in 32 bits for the leaf rule.
    // The narrowing loses nothing because the shape itself is 32-bit.
    std::vector<std::uint64_t> coord(shape.size(), 0);
    std::vector<std::uint32_t> tuple(shape.size(), 0);
    // A sparse table may span billions of cells: its walk looks for a stop
    // request every so many of them.
    constexpr std::uint64_t kCancelEvery = std::uint64_t{1} << 16;
    std::uint64_t walked = 0;
    do {
        // The first look comes at cell 65536, so smaller tables finish without one.
        if (++walked % kCancelEvery == 0) QM_TRY(check_cancel());
        for (std::size_t k = 0; k < coord.size(); ++k) tuple[k] = static_cast<std::uint32_t>(coord[k]);
        QM_TRY_ASSIGN(std::size_t leaf, leaf_index_for_tuple(tw.provenance, tw.tree.splits, grids, t.u, tuple));
        QM_TRY_ASSIGN(double v, leaf_product(tw, leaf));
        QM_TRY(t.values.add(coord, v));
        // Tested after every add, so the walk stops at the first entry past the limit: with a
        // limit of 250, the 251st stored entry fails. The error reports the full cell count of the
        // table, not the number of stored entries.
        if (limited && t.values.sparse()->size() > limit)
            return fail(QmError::table_budget_exceeded(
                format("table {}: SparseFallback occupancy exceeded density_threshold before accumulation finished "
                       "(fail-before-allocate)",
                       t.u),
                cells, budget.max_table_cells));
    } while (next_cell(coord, shape));
    return {};
}

// The fast path needs dense values, at least one axis and exactly as many values as the shape
// implies. Anything else goes through the tensor's own add, cell by cell.
Status write_tree(const TreeWrite& tw, RawTable& t, const MergedGrids& grids, const TableBudget& budget) {
    const auto* d = t.values.dense();
    if (d && !t.values.shape.empty() && d->size() == t.values.len()) return write_dense(tw, t, grids);
    return write_tuples(tw, t, grids, budget);
}

struct TreeState {
    std::uint64_t running_cells = 0;  // dense tables created for unplanned supports
};

// A support without a planned table: a table on the spot, a refusal, or a
// factored support. Returns whether the tree is to be written.
Result<bool> decide_unplanned(const FeatureSet& u, const MergedGrids& grids, const TableBudget& budget,
                              Accumulation& acc, TreeState& st) {
    QM_TRY_ASSIGN(auto shape, support_shape(grids, u));
    QM_TRY_ASSIGN(std::uint64_t cells, product_u64(shape));
    const bool factorable = u.order() >= kFactoredMinOrder && u.order() <= kFactoredMaxOrder;
    // Under the factored policy the order decides before the size does: a support of factorable
    // order gets no table here even if it would fit the budget.
    if (budget.overflow.is_factored() && factorable) {
        acc.factored.insert(u);
        return false;
    }
    bool sparse = false;
    if (cells <= budget.max_table_cells) {
        std::uint64_t total = 0;
        // Adds up over one accumulation and is stored only once the check has passed. With 800
        // cells running and a bank limit of 1000, a table of 300 is refused at 1100. Planned
        // tables are not part of this sum.
        if (__builtin_add_overflow(st.running_cells, cells, &total)) return err_internal("bank cell count overflowed u64");
        if (total > budget.max_bank_cells)
            return fail(QmError::table_budget_exceeded("bank", total, budget.max_bank_cells));
        st.running_cells = total;
    } else if (budget.overflow.is_sparse_fallback()) {
        // Too large for a dense table, so it starts as an empty sparse one. It does not count
        // toward the bank total; the occupancy limit in write_tuples bounds it instead.
        sparse = true;
    } else if (budget.overflow.is_factored()) {
        // Only orders outside the factorable range get this far, since the others returned above.
        if (u.order() < kFactoredMinOrder)
            return fail(QmError::table_budget_exceeded(
                format("an order-{} effect cannot be factored (only order >= {} can); raise max_table_cells; {}",
                       u.order(), kFactoredMinOrder, u),
                cells, budget.max_table_cells));
        acc.factored.insert(u);
        return false;
    } else {
        return fail(QmError::table_budget_exceeded(format("table {}", u), cells, budget.max_table_cells));
    }
    QM_TRY_ASSIGN(RawTable t, new_raw_table(grids, u, sparse));
    // Later trees with the same support find this entry and skip the decision, so each support is
    // counted toward the bank once.
    acc.bank.tables.emplace(u, std::move(t));
    return true;
}

// Support mass of one table from the shared row-to-cell columns.
Status fill_one_support(EffectTable& t, std::span<const std::vector<std::uint32_t>> cols, std::size_t n_rows,
                        std::optional<std::span<const float>> mass) {
    // The support copies the shape and the storage kind of the values, so both tensors address
    // cells alike.
    const std::vector<std::uint64_t> shape = t.values.shape_u64();
    const bool sparse = t.values.is_sparse();
    if (sparse) {
        QM_TRY_ASSIGN(t.support, Tensor::try_sparse_zeros(shape));
    } else {
        QM_TRY_ASSIGN(t.support, Tensor::try_zeros(shape));
    }
    std::vector<const std::uint32_t*> tc;
    for (FeatureId r : t.u) {
        // Raw pointers are taken next and read for n_rows rows, so each column's length is settled
        // here.
        if (r.value >= cols.size() || cols[r.value].size() < n_rows)
            return err_internal("support row-cells missing raw feature");
        tc.push_back(cols[r.value].data());
    }
    const std::size_t rank = shape.size();
    if (tc.size() < rank) return err_internal("support coord position escaped");
    // Row-major strides with the last axis at 1. Shape {4, 3, 5} gives strides {15, 5, 1}, and
    // cell (2, 1, 4) lands at 30 + 5 + 4 = 39.
    std::vector<std::uint64_t> stride(rank, 1);
    for (std::size_t k = rank; k-- > 1;)
        if (__builtin_mul_overflow(stride[k], shape[k], &stride[k - 1])) return err_internal("support tensor size overflowed");
    const std::uint64_t len = t.support.len();
    auto flat_of = [&](std::size_t row) -> Result<std::uint64_t> {
        std::uint64_t f = 0;
        for (std::size_t k = 0; k < rank; ++k) {
            const std::uint64_t c = tc[k][row];
            // Each axis is checked by itself because an oversized coordinate can still give a
            // valid flat index: in shape {4, 5}, (0, 7) would fall on 7, which is cell (1, 2).
            if (c >= shape[k]) return err_shape("tensor add coord out of range");
            f += c * stride[k];
        }
        if (f >= len) return err_shape("tensor add coord out of range");
        return f;
    };
    // Without a mass each row weighs 1, so the support becomes a row count.
    auto mass_of = [&](std::size_t row) { return mass ? static_cast<double>((*mass)[row]) : 1.0; };
    if (!sparse) {
        auto& d = std::get<DenseData>(t.support.data).values;
        // Every coordinate inside its axis: the rows add without a check each.
        bool inside = true;
        // One pass for the largest coordinate per axis replaces a check per row. With no rows the
        // test passes and the table stays zero.
        for (std::size_t k = 0; k < rank && inside; ++k) {
            std::uint32_t most = 0;
            for (std::size_t row = 0; row < n_rows; ++row) most = std::max(most, tc[k][row]);
            inside = n_rows == 0 || most < shape[k];
        }
        if (inside && rank <= 2) {
            const std::uint32_t* c0 = rank > 0 ? tc[0] : nullptr;
            const std::uint32_t* c1 = rank > 1 ? tc[1] : nullptr;
            const std::uint64_t s0 = rank > 0 ? stride[0] : 0;
            for (std::size_t row = 0; row < n_rows; ++row) {
                // The second axis is the last one and has stride 1, so it needs no multiplication.
                // With rank 0 both terms drop out and all rows add to value 0.
                const std::uint64_t f = (c0 ? c0[row] * s0 : 0) + (c1 ? c1[row] : 0);
                d[f] = mass_of(row) + d[f];
            }
            return {};
        }
        // Higher ranks, and columns with a coordinate out of range, come here, where flat_of
        // checks each row and returns the error of the first bad one.
        for (std::size_t row = 0; row < n_rows; ++row) {
            QM_TRY_ASSIGN(std::uint64_t f, flat_of(row));
            d[f] = mass_of(row) + d[f];
        }
        return {};
    }
    // Sparse: (cell, row) pairs sorted by cell keep each cell's rows in
    // ascending order, so every sum matches adding the rows one by one.
    using CellRow = std::pair<std::uint64_t, std::uint32_t>;
    QM_TRY_ASSIGN(auto pairs, try_alloc<CellRow>(n_rows, "sparse support rows"));
    for (std::size_t row = 0; row < n_rows; ++row) {
        QM_TRY_ASSIGN(std::uint64_t f, flat_of(row));
        pairs[row] = {f, static_cast<std::uint32_t>(row)};
    }
    std::sort(pairs.begin(), pairs.end());
    auto& entries = std::get<SparseData>(t.support.data).entries;
    // Each pass consumes one run of equal cells. Without a mass, the pairs (4, 0), (4, 3), (9, 1)
    // become the entries 4 with 2.0 and 9 with 1.0.
    for (std::size_t i = 0; i < pairs.size();) {
        double sum = 0.0;
        std::size_t j = i;
        for (; j < pairs.size() && pairs[j].first == pairs[i].first; ++j) sum = mass_of(pairs[j].second) + sum;
        // A cell whose mass sums to zero is left out, so the entries hold only nonzero sums, in
        // ascending cell order. push_back may throw, hence the wrapper that turns this into an
        // error.
        if (sum != 0.0) QM_TRY(catch_allocation("sparse support", [&]() -> Status {
                entries.push_back(SparseEntry{pairs[i].first, sum});
                return {};
            }));
        i = j;
    }
    return {};
}

}  // namespace

// For each split, the cell on its feature is translated to a bin of the split's own axis, and
// going left sets bit k: splits 0 and 2 going left give leaf 5, no splits give leaf 0. A tuple too
// short for a split's position is an error; surplus entries are not read.
Result<std::size_t> leaf_index_for_tuple(std::span<const AxisProvenance> provenance, std::span<const Split> splits,
                                         const MergedGrids& grids, const FeatureSet& support,
                                         std::span<const std::uint32_t> cells) {
    std::size_t leaf = 0;
    for (std::size_t k = 0; k < splits.size(); ++k) {
        const Split& s = splits[k];
        QM_TRY_ASSIGN(std::size_t i, split_position(provenance, s, support, cells.size(), grids));
        QM_TRY_ASSIGN(std::uint8_t b, grids.axes[support[i].value].rep_model_bin_for_axis(cells[i], s.axis));
        if (split_goes_left(s, b)) leaf |= std::size_t{1} << k;
    }
    return leaf;
}

Result<Accumulation> accumulate_with_plan(const Model& model, const MergedGrids& grids, const TableBudget& budget,
                                          std::span<const FeatureSet> tree_supports, const AllocationPlan& plan) {
    return catch_allocation("raw bank", [&]() -> Result<Accumulation> {
        // tree_supports[i] describes trees[i], so the lengths must agree before the loop indexes
        // both.
        if (tree_supports.size() != model.trees.size())
            return err_internal("tree support list does not match the ensemble");
        if (budget.overflow.is_sparse_fallback()) {
            const double th = budget.overflow.density_threshold;
            // The isfinite test also refuses NaN. Under other overflow policies the threshold is
            // not looked at.
            if (!(std::isfinite(th) && th >= 0.0 && th <= 1.0))
                return err_config("SparseFallback density_threshold must be finite and in [0, 1]");
        }
        Accumulation acc;
        acc.bank.f0 = static_cast<double>(model.f0);
        // Planned tables exist, filled with zeros, before any tree is written, so a planned
        // support never reaches decide_unplanned. The end hint only speeds up insertion when the
        // plan is in ascending order.
        for (const auto& [u, sparse] : plan) {
            QM_TRY_ASSIGN(RawTable t, new_raw_table(grids, u, sparse));
            acc.bank.tables.emplace_hint(acc.bank.tables.end(), u, std::move(t));
        }
        TreeState st;
        for (std::size_t i = 0; i < model.trees.size(); ++i) {
            const FeatureSet& u = tree_supports[i];
            const TreeWrite tw{model.trees[i].tree, static_cast<double>(model.trees[i].alpha), model.provenance};
            // A tree without splits is a constant: it belongs in the
            // intercept, where the mass check counts it, and adds no table.
            if (u.empty()) {
                QM_TRY_ASSIGN(const double v, leaf_product(tw, 0));
                acc.bank.f0 = acc.bank.f0 + v;
                continue;
            }
            // Trees on a factored support are not written at all; the returned set tells the
            // caller which supports the bank lacks.
            if (acc.factored.contains(u)) continue;
            if (!acc.bank.tables.contains(u)) {
                QM_TRY_ASSIGN(bool write, decide_unplanned(u, grids, budget, acc, st));
                if (!write) continue;
            }
            auto it = acc.bank.tables.find(u);
            if (it == acc.bank.tables.end()) return err_internal("raw table vanished after insert");
            QM_TRY(write_tree(tw, it->second, grids, budget));
        }
        return acc;
    });
}

Status fill_support(std::span<EffectTable> tables, const MergedGrids& grids, const BinnedMatrix& matrix,
                    std::optional<std::span<const float>> mass) {
    const std::size_t n_rows = matrix.n_rows;
    QM_TRY(check_row_mass("support", mass, n_rows));
    std::vector<std::vector<std::uint32_t>> cols;
    // Sized before the tasks start, so each can assign its own slot without a lock and without
    // moving the others.
    QM_TRY(try_resize(cols, grids.axes.size(), "support row cells"));
    if (grids.axes.size() > 0x100000000ull) return err_internal("raw feature id exceeded u32 building support maps");
    // Each feature's column is its own task; the lowest failing feature's error wins.
    QM_TRY(parallel_chunks(grids.axes.size(), [&](std::size_t j) -> Status {
        QM_TRY_ASSIGN(cols[j], grids.axes[j].cell_for_every_row(matrix));
        return {};
    }));
    // Starts only after every column is complete. Each task writes the support of its own table
    // and just reads the shared columns.
    return parallel_chunks(tables.size(),
                           [&](std::size_t i) { return fill_one_support(tables[i], cols, n_rows, mass); });
}

}  // namespace quorvel
