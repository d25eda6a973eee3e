#include "recentre.hpp"

#include <map>
#include <set>

#include "../banding/bank_repurify.hpp"
#include "../purify/purify.hpp"
#include "../tables/merged_grids.hpp"
#include "../util/alloc.hpp"
#include "accumulate.hpp"
#include "shed.hpp"
#include "weights.hpp"

namespace quorvel {

namespace {

// The axis record each raw feature's tables carry (borders, joint
// channels), so re-purified tables keep them instead of plain merged axes.
using AxisRecords = std::map<std::uint32_t, AxisId>;

bool has_band_map(const TableBank& bank) {
    for (const EffectTable& t : bank.tables)
        for (const AxisId& a : t.axes)
            if (a.band_of) return true;
    return false;
}

// Banded tables live on band grids, which the purification over merged
// cells cannot centre; they are re-purified by the band re-purification,
// the one place a banded bank is handed to.
Result<TableBank> repurify_banded(const TableBank& bank, const RefMeasure& measure, const CellMarginals* marginals) {
    return repurify_bank_under_with(bank, measure, marginals);
}

// Tables first, then factored effects; for a raw id met twice the last wins.
AxisRecords axis_records(const TableBank& bank) {
    AxisRecords out;
    for (const EffectTable& t : bank.tables)
        for (const AxisId& a : t.axes) out.insert_or_assign(a.raw.value, a);
    for (const FactoredEffect& f : bank.factored)
        for (const AxisId& a : f.axes) out.insert_or_assign(a.raw.value, a);
    return out;
}

RawBank raw_of(const TableBank& bank) {
    RawBank raw;
    raw.f0 = bank.f0;
    for (const EffectTable& t : bank.tables) raw.tables.insert_or_assign(t.u, RawTable{t.u, t.axes, t.values});
    return raw;
}

const FactoredEffect* factored_of(const TableBank& bank, const FeatureSet& u) {
    for (const FactoredEffect& f : bank.factored)
        if (f.u == u) return &f;
    return nullptr;
}

Result<std::vector<AxisId>> axes_for(const FeatureSet& u, const FactoredEffect* own, const AxisRecords& records,
                                     const MergedGrids& merged) {
    if (own) return own->axes;
    std::vector<AxisId> axes;
    for (FeatureId r : u) {
        if (auto it = records.find(r.value); it != records.end()) {
            axes.push_back(it->second);
            continue;
        }
        QM_TRY_ASSIGN(AxisId a, merged.axis_id(r.value));
        axes.push_back(std::move(a));
    }
    return axes;
}

// Re-centres one support's boxes (deposits waiting for it, then its stored
// boxes) under the new weights and sheds what centring removes.
Result<FactoredEffect> reshed_support(const FeatureSet& u, const TableBank& bank, const WeightCache& cache,
                                      const AxisRecords& records, const MergedGrids& merged, RawBank& raw,
                                      DepositMap& deposits) {
    std::vector<FactoredBox> boxes;
    if (auto node = deposits.extract(u)) boxes = std::move(node.mapped());
    const bool merge = !boxes.empty();
    const FactoredEffect* own = factored_of(bank, u);
    if (own) boxes.insert(boxes.end(), own->boxes.begin(), own->boxes.end());
    std::vector<std::vector<double>> weights;
    for (FeatureId r : u) {
        if (r.value >= cache.axis_weights.size()) return err_internal("weight cache missing raw feature {}", r.value);
        weights.push_back(cache.axis_weights[r.value]);
    }
    QM_TRY_ASSIGN(auto axes, axes_for(u, own, records, merged));
    return shed_boxes_into_raw(u, std::move(weights), std::move(axes), std::move(boxes), merge, merged, raw.tables,
                               deposits);
}

// Orders 8 down to 3: the stored factored supports of the order and the
// deposits waiting at it, in set order.
Result<std::vector<FactoredEffect>> reshed_factored(const TableBank& bank, const WeightCache& cache,
                                                    const AxisRecords& records, const MergedGrids& merged,
                                                    RawBank& raw) {
    std::vector<FactoredEffect> out;
    DepositMap deposits;
    for (std::size_t k = kFactoredMaxOrder; k >= kFactoredMinOrder; --k) {
        std::set<FeatureSet> pass;
        for (const FactoredEffect& f : bank.factored)
            if (f.u.order() == k) pass.insert(f.u);
        for (const auto& entry : deposits)
            if (entry.first.order() == k) pass.insert(entry.first);
        for (const FeatureSet& u : pass) {
            QM_TRY_ASSIGN(FactoredEffect e, reshed_support(u, bank, cache, records, merged, raw, deposits));
            e.variance = e.compute_variance();
            out.push_back(std::move(e));
        }
    }
    if (!deposits.empty())
        return err_internal("recompute_under left an undelivered deposit for {}", deposits.begin()->first);
    return out;
}

// Gives every re-purified table the input bank's axis records and the
// stored support over its axes (zeros when none covers them).
Status restore_axes_and_supports(TableBank& out, const TableBank& in, const AxisRecords& records) {
    for (EffectTable& t : out.tables) {
        for (AxisId& a : t.axes)
            if (auto it = records.find(a.raw.value); it != records.end()) a = it->second;
        Result<std::optional<Tensor>> support = support_for_axes(in.tables, t.axes);
        if (!support) return fail(std::move(support).error());
        if (support->has_value()) t.support = std::move(support->value());
    }
    return {};
}

// Per raw feature, the mass of the rows in each merged cell.
Result<CellMarginals> row_marginals(const TableBank& bank, std::span<const std::vector<std::uint32_t>> columns,
                                    std::optional<std::span<const float>> mass, std::size_t n_rows) {
    CellMarginals out;
    QM_TRY(try_reserve(out, columns.size(), "recentre marginals"));
    for (std::size_t r = 0; r < columns.size(); ++r) {
        const auto& col = columns[r];
        if (col.size() != n_rows) return err_shape("recentre cell columns have different row counts");
        const std::size_t n = bank.merged_grids[r].n_bins;
        QM_TRY_ASSIGN(auto m, try_alloc<double>(n, "recentre marginal", 0.0));
        for (std::size_t l = 0; l < n_rows; ++l) {
            if (col[l] >= n) return err_shape("recentre cell outside its merged grid");
            m[col[l]] += mass ? static_cast<double>((*mass)[l]) : 1.0;
        }
        out.push_back(std::move(m));
    }
    return out;
}

// One table's support: the rows' mass at their (banded) cells.
Result<Tensor> row_support(const EffectTable& t, std::span<const std::vector<std::uint32_t>> columns,
                           std::optional<std::span<const float>> mass, std::size_t n_rows) {
    QM_TRY_ASSIGN(Tensor support, Tensor::try_zeros(t.values.shape_u64()));
    std::vector<std::uint64_t> coord(t.axes.size(), 0);
    for (std::size_t k = 0; k < n_rows; ++k) {
        for (std::size_t i = 0; i < t.axes.size(); ++i) {
            const AxisId& a = t.axes[i];
            if (a.raw.value >= columns.size() || k >= columns[a.raw.value].size())
                return err_internal("recentre support lost a raw feature");
            std::uint32_t c = columns[a.raw.value][k];
            if (a.band_of) {
                if (c >= a.band_of->size()) return err_internal("recentre cell outside its band map");
                c = (*a.band_of)[c];
            }
            coord[i] = c;
        }
        QM_TRY(support.add(coord, mass ? static_cast<double>((*mass)[k]) : 1.0));
    }
    return support;
}

}  // namespace

Result<TableBank> recompute_under_with(const TableBank& bank, const RefMeasure& measure,
                                       const CellMarginals* marginals) {
    if (has_band_map(bank)) return repurify_banded(bank, measure, marginals);
    return catch_allocation("recompute", [&]() -> Result<TableBank> {
        const AxisRecords records = axis_records(bank);
        const MergedGrids merged = MergedGrids::from_border_grids(bank.merged_grids);
        QM_TRY_ASSIGN(const WeightCache cache, build_weights_from_support_with(bank, measure, marginals));
        RawBank raw = raw_of(bank);
        QM_TRY_ASSIGN(auto factored, reshed_factored(bank, cache, records, merged, raw));
        QM_TRY_ASSIGN(TableBank out, purify_with_budget(std::move(raw), cache, merged, nullptr));
        out.factored = std::move(factored);
        QM_TRY(restore_axes_and_supports(out, bank, records));
        out.merged_grids = bank.merged_grids;
        return out;
    });
}

Result<TableBank> recentre_on(const TableBank& bank, std::span<const std::vector<std::uint32_t>> columns,
                              std::optional<std::span<const float>> mass, const RefMeasure& measure) {
    if (columns.size() != bank.merged_grids.size())
        return err_shape("{} cell columns for a bank of {} raw feature(s)", columns.size(), bank.merged_grids.size());
    const std::size_t n_rows = columns.empty() ? 0 : columns[0].size();
    QM_TRY(check_row_mass("recentre", mass, n_rows));
    QM_TRY_ASSIGN(const CellMarginals marginals, row_marginals(bank, columns, mass, n_rows));
    QM_TRY_ASSIGN(TableBank out, recompute_under_with(bank, measure, &marginals));
    for (EffectTable& t : out.tables) {
        QM_TRY_ASSIGN(t.support, row_support(t, columns, mass, n_rows));
    }
    return out;
}

Result<TableBank> recentred_bank(const TableModel& model, const BinnedMatrix& rows,
                                 std::optional<std::span<const float>> mass, const RefMeasure& measure) {
    QM_TRY(model.validate_binned_matrix(rows));
    QM_TRY_ASSIGN(const auto columns, model.column_cells(rows));
    return recentre_on(model.bank, columns, mass, measure);
}

}  // namespace quorvel
