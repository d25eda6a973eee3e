/*
 * Turns raw per-support tables and an intercept into a bank in which every table of orders
 * kFactoredMaxOrder down to 1 has, up to rounding, a zero weighted mean along each axis. What is
 * subtracted along an axis is added to the table without that axis, or to the intercept for
 * order-1 tables. The tables, their axes and the intercept live in one state that is worked
 * through from the highest order down, in chunks: tables are taken out, centred in parallel, then
 * their means are added one table after another. Dense and sparse tensors take separate paths that
 * form each sum from the same terms in the same order, and a budget, when given, caps how many
 * entries a sparse tensor may store.
 */
#include "purify.hpp"

#include <cmath>
#include <map>
#include <vector>

#include "../tables/variance.hpp"
#include "../util/alloc.hpp"
#include "../util/parallel.hpp"
#include "centre.hpp"

namespace quorvel {

namespace {

using TensorMap = std::map<FeatureSet, Tensor>;
using AxesMap = std::map<FeatureSet, std::vector<AxisId>>;

// Stored-entry limit of a sparse tensor under a SparseFallback budget,
// compared in floating point as check_sparse_budget does.
struct DensityGuard {
    // May be null; it is dereferenced only once the guard is active, which requires a non-null
    // budget.
    const TableBudget* budget = nullptr;
    std::uint64_t cells = 0;
    double limit = 0.0;
    bool active = false;

    DensityGuard(const TableBudget* b, const Tensor& t) : budget(b), cells(t.len()) {
        // Dense tensors and other overflow modes are not limited here, so check() then passes for
        // any count.
        active = b && b->overflow.is_sparse_fallback() && t.is_sparse();
        // With 1000 cells and a threshold of 0.25 the limit is 250: 250 entries pass, 251 fail.
        if (active) limit = std::floor(static_cast<double>(cells) * b->overflow.density_threshold);
    }
    Status check(std::size_t entries) const {
        if (active && static_cast<double>(entries) > limit)
            return fail(QmError::table_budget_exceeded("sparse decomposition density", cells, budget->max_table_cells));
        return {};
    }
};

// Adds (flat, value) pairs, ascending by flat, into a sparse tensor, as
// successive Tensor::add calls would (a sum of zero stores nothing), with
// the density test after every addition.
Status merge_sparse_add(Tensor& t, std::span<const SparseEntry> adds, const TableBudget* budget) {
    // `adds` must be strictly ascending: a flat index given twice would be stored as two entries
    // instead of one sum.
    const DensityGuard guard(budget, t);
    auto& old = std::get<SparseData>(t.data).entries;
    std::vector<SparseEntry> out;
    QM_TRY(try_reserve(out, old.size() + adds.size(), "sparse table entries"));
    // Counts the merged entries plus the old ones not yet reached. Old entries {3: 2.0, 7: 1.0}
    // with adds {3: -2.0, 5: 4.0} go from 2 to 1 (cell 3 cancels) and back to 2, leaving {5: 4.0,
    // 7: 1.0}.
    std::size_t count = old.size(), i = 0;
    for (const SparseEntry& a : adds) {
        while (i < old.size() && old[i].index < a.index) out.push_back(old[i++]);
        const bool had = i < old.size() && old[i].index == a.index;
        const double cur = had ? old[i++].value : 0.0;
        const double v = a.value + cur;
        if (v != 0.0) out.push_back(SparseEntry{a.index, v});
        count = count - (had ? 1 : 0) + (v != 0.0 ? 1 : 0);
        // The running count is tested, so a merge that exceeds the limit midway fails even if
        // later cancellations would bring it back under.
        QM_TRY(guard.check(count));
    }
    while (i < old.size()) out.push_back(old[i++]);
    // The tensor is replaced only here, so a failed merge leaves its entries as they were.
    old = std::move(out);
    return {};
}

// The sizes before, at and after the centred axis. Shape {4, 3, 5} gives 4, 3, 5 for position 1,
// but 1, 4, 15 for position 0.
struct Block {
    std::size_t outer = 1, n = 1, inner = 1;
};

Result<Block> block_of(std::span<const std::uint32_t> shape, std::size_t b) {
    Block blk;
    blk.n = shape[b];
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (k == b) continue;
        std::size_t& part = k < b ? blk.outer : blk.inner;
        if (__builtin_mul_overflow(part, static_cast<std::size_t>(shape[k]), &part))
            return err_internal("centering coord out of range");
    }
    return blk;
}

// The mean keeps the representation of its table, dense or sparse, because centre_along picks one
// path for both. An order-1 table yields an empty shape, that is, a scalar.
Result<Tensor> empty_mean(const Tensor& t, std::size_t b) {
    std::vector<std::uint64_t> shape;
    for (std::size_t k = 0; k < t.shape.size(); ++k)
        if (k != b) shape.push_back(t.shape[k]);
    if (t.is_dense()) return Tensor::try_zeros(shape);
    return Tensor::try_sparse_zeros(shape);
}

Status centre_dense(std::vector<double>& t, std::vector<double>& m, const Block& blk, std::span<const double> w) {
    // centre_block works on raw pointers without bounds checks, so the sizes must be proven here;
    // centre_along has already checked the length of the weights.
    if (t.size() != blk.outer * blk.n * blk.inner || m.size() != blk.outer * blk.inner)
        return err_internal("centering buffers do not match their shape");
    centre_block(t.data(), m.data(), blk.outer, blk.n, blk.inner, w.data());
    return {};
}

// Sparse centring. Absent cells add exact zeros in both passes, so only the
// stored cells of T (first pass) and of the mean (second pass) are visited,
// in row-major order; every sum sees its terms in the order the full walk would.
Status centre_sparse(Tensor& t, Tensor& m, const Block& blk, std::span<const double> w, const TableBudget* budget) {
    const DensityGuard mean_guard(budget, m);
    std::map<std::uint64_t, double> sums;
    for (const SparseEntry& e : *t.sparse()) {
        // Splits the row-major index. In a 2 x 3 x 4 block, index 17 gives o = 1, j = 1, i = 1,
        // and the mean cell is 1 * 4 + 1 = 5.
        const std::uint64_t o = e.index / (blk.n * blk.inner), j = (e.index / blk.inner) % blk.n, i = e.index % blk.inner;
        const std::uint64_t mf = o * blk.inner + i;
        auto it = sums.find(mf);
        const double v = w[j] * e.value + (it == sums.end() ? 0.0 : it->second);
        if (v != 0.0) {
            sums[mf] = v;
        } else if (it != sums.end()) {
            // A sum that cancels is dropped so that `sums` holds non-zero values only and its size
            // is the entry count the guard tests. A later term restarts from 0.0, which is the
            // same value.
            sums.erase(it);
        }
        QM_TRY(mean_guard.check(sums.size()));
    }
    auto& me = std::get<SparseData>(m.data).entries;
    QM_TRY(try_reserve(me, sums.size(), "sparse mean entries"));
    // The map iterates by ascending key, which gives the mean the ascending entries that the
    // grouping below and later merges rely on.
    for (const auto& [f, v] : sums) me.push_back(SparseEntry{f, v});
    std::vector<SparseEntry> adds;
    QM_TRY(try_reserve(adds, me.size() * blk.n, "sparse centring terms"));
    for (std::size_t a = 0; a < me.size();) {
        const std::uint64_t o = me[a].index / blk.inner;
        std::size_t end = a;
        while (end < me.size() && me[end].index / blk.inner == o) ++end;
        // Looping over j outside the mean cells of one outer index keeps `adds` ascending, as
        // merge_sparse_add needs. In the 2 x 3 x 4 block, mean cell 5 expands to indices 13, 17
        // and 21.
        for (std::uint64_t j = 0; j < blk.n; ++j)
            for (std::size_t e = a; e < end; ++e)
                adds.push_back(SparseEntry{(o * blk.n + j) * blk.inner + me[e].index % blk.inner, -me[e].value});
        a = end;
    }
    // Subtracting a mean can fill cells that were absent, so the table may grow here and exceed
    // its density limit.
    return merge_sparse_add(t, adds, budget);
}

// Centres T along axis position b; returns the axis mean.
Result<Tensor> centre_along(Tensor& t, const FeatureSet& u, std::size_t b, const WeightCache& cache,
                            const TableBudget* budget) {
    // T is changed in place, so a call for the next position sees the table as already centred
    // along the earlier ones.
    if (b >= u.order() || b >= t.shape.size()) return err_internal("purify axis position escaped support");
    const std::uint32_t r = u[b].value;
    if (r >= cache.axis_weights.size()) return err_internal("weight cache missing raw feature {}", r);
    const std::vector<double>& w = cache.axis_weights[r];
    QM_TRY_ASSIGN(Tensor m, empty_mean(t, b));
    QM_TRY_ASSIGN(Block blk, block_of(t.shape, b));
    if (w.size() < blk.n) return err_internal("centering cell escaped axis weights");
    if (t.is_dense()) {
        QM_TRY(centre_dense(std::get<DenseData>(t.data).values, std::get<DenseData>(m.data).values, blk, w));
    } else {
        QM_TRY(centre_sparse(t, m, blk, w, budget));
    }
    return m;
}

// Adds an axis mean into its cascade target.
Status add_mean(Tensor& target, const Tensor& mean, const TableBudget* budget) {
    const auto* td = target.dense();
    const auto* md = mean.dense();
    const std::uint64_t cells = target.len();
    // Equal dense shapes need no coordinate mapping. All other combinations, such as a sparse mean
    // into a dense target, go through the coordinates below.
    if (target.shape == mean.shape && td && md && td->size() == cells && md->size() == cells) {
        auto& tv = std::get<DenseData>(target.data).values;
        for (std::size_t i = 0; i < tv.size(); ++i) tv[i] = (*md)[i] + tv[i];
        return {};
    }
    // The target may be shorter than the mean along an axis but not longer; mean cells that get no
    // flat index in the target are skipped.
    if (target.shape.size() != mean.shape.size()) return err_internal("cascade mean coord out of range");
    for (std::size_t k = 0; k < target.shape.size(); ++k)
        if (target.shape[k] > mean.shape[k]) return err_internal("cascade mean coord out of range");
    // Absent mean cells add exact zeros; only stored ones are applied, in
    // row-major order of the target.
    std::vector<SparseEntry> adds;
    std::vector<std::uint64_t> coord(mean.shape.size());
    // Decodes the flat index with the last axis running fastest. In a mean of shape {3, 4}, flat 6
    // is coordinate {1, 2}, which in a target of shape {2, 3} is flat 5. Ascending mean cells
    // therefore stay ascending in the target, as the sparse merge requires.
    auto push = [&](std::uint64_t mflat, double v) {
        std::uint64_t rest = mflat;
        for (std::size_t k = coord.size(); k-- > 0;) {
            coord[k] = rest % mean.shape[k];
            rest /= mean.shape[k];
        }
        if (auto f = tensor_flat_index(target.shape, coord)) adds.push_back(SparseEntry{*f, v});
    };
    if (md) {
        for (std::size_t i = 0; i < md->size(); ++i) push(i, (*md)[i]);
    } else {
        for (const SparseEntry& e : *mean.sparse()) push(e.index, e.value);
    }
    if (target.is_sparse()) return merge_sparse_add(target, adds, budget);
    for (const SparseEntry& a : adds) {
        std::uint64_t rest = a.index;
        for (std::size_t k = coord.size(); k-- > 0;) {
            coord[k] = rest % target.shape[k];
            rest /= target.shape[k];
        }
        QM_TRY(target.add(coord, a.value));
    }
    return {};
}

// The mean of an order-1 table has no axes left, so its single cell, at flat index 0, is the
// amount due to the intercept.
Result<double> scalar_mean(const Tensor& m) {
    if (!m.shape.empty()) return err_internal("order-1 mean is not a scalar");
    if (const auto* d = m.dense()) {
        if (d->empty()) return err_internal("order-1 mean is not a scalar");
        return (*d)[0];
    }
    return sparse_lookup(*m.sparse(), 0);
}

// `axes` keeps its entry while a table is taken out of `tensors` for centring, so the two maps
// match again once the chunk is put back.
struct PurifyState {
    TensorMap tensors;
    AxesMap axes;
    double f0 = 0.0;
};

// Finds the table of a sub-support, creating it as dense zeros on the merged axes if no raw table
// had that support. Map nodes do not move on insertion, so the pointer holds until that entry is
// extracted.
Result<Tensor*> cascade_target(PurifyState& st, const FeatureSet& v, const MergedGrids& grids) {
    if (!st.tensors.contains(v)) {
        std::vector<AxisId> axes;
        std::vector<std::uint64_t> shape;
        for (FeatureId r : v) {
            if (r.value >= grids.axes.size()) return err_internal("merged grid missing raw feature {}", r.value);
            QM_TRY_ASSIGN(AxisId a, grids.axis_id(r.value));
            shape.push_back(a.cells);
            axes.push_back(std::move(a));
        }
        QM_TRY_ASSIGN(Tensor t, Tensor::try_zeros(shape));
        st.axes.insert_or_assign(v, std::move(axes));
        st.tensors.emplace(v, std::move(t));
    }
    auto it = st.tensors.find(v);
    if (it == st.tensors.end()) return err_internal("cascade target vanished");
    return &it->second;
}

// means[b] is what was removed along position b, taken after positions 0 to b - 1 had been
// centred.
struct ChunkTable {
    FeatureSet u;
    Tensor t;
    std::vector<Tensor> means;
};

// Position b selects both the mean and its target: for u = {1, 4, 7}, means[1] goes to {1, 7}. An
// order-1 table adds its mean to f0 instead.
Status cascade(PurifyState& st, const ChunkTable& c, const MergedGrids& grids, const TableBudget* budget) {
    for (std::size_t b = 0; b < c.means.size(); ++b) {
        if (c.u.order() == 1) {
            QM_TRY_ASSIGN(double v, scalar_mean(c.means[b]));
            st.f0 += v;
            continue;
        }
        QM_TRY_ASSIGN(Tensor * target, cascade_target(st, support_without(c.u, b), grids));
        QM_TRY(add_mean(*target, c.means[b], budget));
    }
    return {};
}

// The supports must share one order: targets are one order lower, so a cascade cannot mistake an
// extracted table for a missing one and create it anew.
Status purify_chunk(PurifyState& st, std::span<const FeatureSet> supports, const WeightCache& cache,
                    const MergedGrids& grids, const TableBudget* budget) {
    std::vector<ChunkTable> chunk;
    for (const FeatureSet& u : supports) {
        auto node = st.tensors.extract(u);
        if (node.empty()) return err_internal("purify support vanished");
        chunk.push_back(ChunkTable{u, std::move(node.mapped()), {}});
    }
    // Each task touches only its own chunk element and leaves the shared state alone, so no
    // locking is needed.
    QM_TRY(parallel_chunks(chunk.size(), [&](std::size_t i) -> Status {
        ChunkTable& c = chunk[i];
        // Centring along a later axis keeps the earlier ones centred, because the mean it
        // subtracts already averages to zero along them.
        for (std::size_t b = 0; b < c.u.order(); ++b) {
            QM_TRY_ASSIGN(Tensor m, centre_along(c.t, c.u, b, cache, budget));
            c.means.push_back(std::move(m));
        }
        return {};
    }));
    // Runs serially in support order, since several tables may share a target and the rounding of
    // its sums would otherwise depend on thread timing. It must precede the next loop, which moves
    // the supports and tensors away.
    for (const ChunkTable& c : chunk) QM_TRY(cascade(st, c, grids, budget));
    for (ChunkTable& c : chunk) st.tensors.emplace(std::move(c.u), std::move(c.t));
    return {};
}

// The support is left as zeros in the shape and representation of the values; re-purification puts
// stored supports in afterwards where it has them.
Result<EffectTable> assemble_table(const FeatureSet& u, Tensor values, const AxesMap& axes, const WeightCache& cache) {
    auto it = axes.find(u);
    if (it == axes.end()) return err_internal("table lost its axes");
    EffectTable e;
    e.u = u;
    e.axes = it->second;
    QM_TRY_ASSIGN(e.variance, table_variance(u, values, cache));
    const std::vector<std::uint64_t> shape = values.shape_u64();
    if (values.is_sparse()) {
        QM_TRY_ASSIGN(e.support, Tensor::try_sparse_zeros(shape));
    } else {
        QM_TRY_ASSIGN(e.support, Tensor::try_zeros(shape));
    }
    e.values = std::move(values);
    return e;
}

Result<std::vector<BorderGrid>> bank_grids(const MergedGrids& grids) {
    std::vector<BorderGrid> out;
    for (const MergedAxis& a : grids.axes) {
        const std::uint64_t n = a.cell_count();
        // The count is narrowed to 16 bits below, where 70000 would silently wrap to 4464.
        if (n > 65535) return err_internal("merged grid n_bins exceeded u16");
        // Joint axes get an empty border list in place of the merged grid's borders.
        out.push_back(BorderGrid{a.joint ? std::vector<float>{} : a.borders, static_cast<std::uint16_t>(n), 0});
    }
    return out;
}

}  // namespace

Result<TableBank> purify_with_budget(RawBank raw, const WeightCache& cache, const MergedGrids& grids,
                                     const TableBudget* budget) {
    return catch_allocation("purification", [&]() -> Result<TableBank> {
        PurifyState st;
        st.f0 = raw.f0;
        for (auto& [u, t] : raw.tables) {
            // The raw map is already in support order, so hinting at the end makes each insertion
            // an append.
            st.axes.emplace_hint(st.axes.end(), u, std::move(t.axes));
            st.tensors.emplace_hint(st.tensors.end(), u, std::move(t.values));
        }
        raw.tables.clear();
        // Descending order is essential: a table is centred only after the higher orders have
        // added their means to it. Stopping at 1 also keeps the unsigned counter from wrapping.
        for (std::size_t k = kFactoredMaxOrder; k >= 1; --k) {
            std::vector<FeatureSet> level;
            // The level is collected afresh for each order, so tables that the previous order's
            // cascades created are included.
            for (const auto& [u, t] : st.tensors)
                if (u.order() == k) level.push_back(u);
            for (std::size_t s = 0; s < level.size(); s += kPurifyChunk) {
                // Chunking bounds how many tables hold their means at once: 600 supports run as
                // 256, 256 and 88.
                const std::size_t n = std::min(kPurifyChunk, level.size() - s);
                QM_TRY(purify_chunk(st, std::span<const FeatureSet>(level).subspan(s, n), cache, grids, budget));
            }
        }
        // A vector gives the parallel loop access by index and keeps the map's order, so the
        // bank's tables come out sorted by support.
        std::vector<std::pair<FeatureSet, Tensor>> entries;
        entries.reserve(st.tensors.size());
        for (auto& [u, t] : st.tensors) entries.emplace_back(u, std::move(t));
        TableBank bank;
        bank.f0 = st.f0;
        // Sized before the loop so that each task assigns its own slot and nothing reallocates
        // meanwhile.
        QM_TRY(try_resize(bank.tables, entries.size(), "bank tables"));
        QM_TRY(parallel_chunks(entries.size(), [&](std::size_t i) -> Status {
            QM_TRY_ASSIGN(bank.tables[i], assemble_table(entries[i].first, std::move(entries[i].second), st.axes, cache));
            return {};
        }));
        QM_TRY_ASSIGN(bank.merged_grids, bank_grids(grids));
        bank.w = cache.measure;
        return bank;
    });
}

}  // namespace quorvel
