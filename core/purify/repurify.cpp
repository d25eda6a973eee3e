#include "repurify.hpp"

#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "../tables/weights.hpp"
#include "../tables/merged_grids.hpp"
#include "../util/alloc.hpp"
#include "banded.hpp"
#include "purify.hpp"
#include "raw_bank.hpp"
#include "shed.hpp"

namespace quorvel {

namespace {

using namespace banding;

// The working records of one table of the input bank.
struct Loaded {
    TableMap values;
    TableMap mass;
    std::map<FeatureSet, std::vector<AxisId>> axes;
    std::map<std::uint32_t, AxisId> raw_axes;
};

Result<Banded> banded_of(const EffectTable& t, const Measure& measure) {
    Banded b;
    b.u = t.u;
    for (const AxisId& a : t.axes) {
        b.raw.push_back(a.raw.value);
        if (a.band_of) {
            b.band_of.push_back(*a.band_of);
        } else {
            QM_TRY_ASSIGN(const auto* w, ix_ref(measure, a.raw.value, "cell count"));
            b.band_of.push_back(identity_cells(w->size()));
        }
        b.bands.push_back(a.cells);
    }
    QM_TRY_ASSIGN(b.values, t.values.dense_values());
    return b;
}

Result<Loaded> load_tables(const TableBank& bank, const Measure& measure) {
    Loaded l;
    for (const EffectTable& t : bank.tables) {
        for (const AxisId& a : t.axes) l.raw_axes.insert_or_assign(a.raw.value, a);
        QM_TRY_ASSIGN(Banded b, banded_of(t, measure));
        Banded m = b;
        QM_TRY_ASSIGN(m.values, t.support.dense_values());
        l.mass.insert_or_assign(t.u, std::move(m));
        l.axes.insert_or_assign(t.u, t.axes);
        l.values.insert_or_assign(t.u, std::move(b));
    }
    return l;
}

Result<std::vector<AxisId>> template_axes(const Loaded& l, const FeatureSet& u) {
    if (auto it = l.axes.find(u); it != l.axes.end()) return it->second;
    std::vector<AxisId> out;
    for (FeatureId r : u) {
        auto it = l.raw_axes.find(r.value);
        if (it == l.raw_axes.end()) return err_index("recreated effect axis");
        out.push_back(it->second);
    }
    return out;
}

// The stored support of a table on its (possibly new) band grid.
Result<std::vector<double>> support_on(const Loaded& l, const Banded& b, const Measure& measure) {
    auto it = l.mass.find(b.u);
    if (it == l.mass.end()) return std::vector<double>(b.values.size(), 0.0);
    const Banded& m = it->second;
    if (m.bands == b.bands && m.band_of == b.band_of) return m.values;
    QM_TRY_ASSIGN(Banded r, regrid_mass(m, b.band_of, b.bands, measure));
    return std::move(r.values);
}

Result<EffectTable> emit_one(const TableBank& bank, const Loaded& l, const Banded& b, std::span<const std::size_t> cells,
                             const Measure& measure, bool have_marginals) {
    QM_TRY_ASSIGN(auto templates, template_axes(l, b.u));
    QM_TRY_ASSIGN(auto support, support_on(l, b, measure));
    QM_TRY_ASSIGN(EffectTable t, emit_table(b, templates, cells, measure, std::move(support)));
    if (l.mass.contains(b.u)) return t;
    // A table that re-purification created: its support is the input's
    // stored support projected on its axes, when some table covers them.
    QM_TRY_ASSIGN(auto projected, support_for_axes(bank.tables, t.axes));
    if (projected) {
        t.support = std::move(*projected);
    } else if (!have_marginals) {
        return err_invalid_input("recreated band support requires aligned rows and mass");
    }
    return t;
}

// The axis record each raw feature's tables carry (borders, joint
// channels), so re-purified tables keep them instead of plain merged axes.
using AxisRecords = std::map<std::uint32_t, AxisId>;

// Tables first, then factored effects; for a raw id met twice the last wins.
AxisRecords axis_records(const TableBank& bank) {
    AxisRecords out;
    for (const EffectTable& t : bank.tables)
        for (const AxisId& a : t.axes) out.insert_or_assign(a.raw.value, a);
    for (const FactoredEffect& f : bank.factored)
        for (const AxisId& a : f.axes) out.insert_or_assign(a.raw.value, a);
    return out;
}

// The bank's intercept and table values as a raw bank.
RawBank raw_of(const TableBank& bank, StoredParts parts) {
    RawBank raw;
    raw.f0 = bank.f0;
    for (const EffectTable& t : bank.tables) {
        RawTable r{t.u, t.axes, t.values};
        if (parts == StoredParts::Recompute)
            raw.tables.insert_or_assign(t.u, std::move(r));
        else
            raw.tables.emplace(t.u, std::move(r));
    }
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

// A table keeps the stored support of the input table with its support
// when the shapes agree; the first table of a support stored twice wins.
void carry_supports(TableBank& out, const TableBank& in) {
    std::map<FeatureSet, const EffectTable*> before;
    for (const EffectTable& t : in.tables) before.emplace(t.u, &t);
    for (EffectTable& t : out.tables) {
        auto it = before.find(t.u);
        if (it != before.end() && it->second->support.shape == t.values.shape) t.support = it->second->support;
    }
}

// The merged-cell re-purification: weights rebuilt, the factored effects
// shed under them or carried over, the tables purified, and the stored parts
// put back as `parts` says.
Result<TableBank> repurify_merged(const TableBank& bank, const RefMeasure& measure, const CellMarginals* marginals,
                                  StoredParts parts) {
    const AxisRecords records = axis_records(bank);
    const MergedGrids merged = MergedGrids::from_border_grids(bank.merged_grids);
    QM_TRY_ASSIGN(const WeightCache cache, build_weights_from_support_with(bank, measure, marginals));
    RawBank raw = raw_of(bank, parts);
    std::vector<FactoredEffect> factored;
    if (parts == StoredParts::Recompute) {
        QM_TRY_ASSIGN(factored, reshed_factored(bank, cache, records, merged, raw));
    } else {
        factored = bank.factored;
    }
    QM_TRY_ASSIGN(TableBank out, purify_with_budget(std::move(raw), cache, merged, nullptr));
    out.factored = std::move(factored);
    // The grids come back as stored: the ones rebuilt from them give a joint
    // categorical feature synthetic borders in place of its placeholder.
    out.merged_grids = bank.merged_grids;
    if (parts == StoredParts::CarryOver) {
        carry_supports(out, bank);
        return out;
    }
    QM_TRY(restore_axes_and_supports(out, bank, records));
    return out;
}

}  // namespace

bool has_band_map(const TableBank& bank) {
    for (const EffectTable& t : bank.tables)
        for (const AxisId& a : t.axes)
            if (a.band_of) return true;
    return false;
}

Result<TableBank> repurify_bank_under_with(const TableBank& bank, const RefMeasure& w,
                                           const CellMarginals* row_marginals) {
    if (!bank.factored.empty()) return err_invalid_input("repurify_bank needs an all-dense bank");
    QM_TRY_ASSIGN(Measure measure, banding::normalized_measure_under(bank, w, row_marginals));
    std::vector<std::size_t> cells;
    for (const auto& list : measure) cells.push_back(list.size());
    QM_TRY_ASSIGN(Loaded l, load_tables(bank, measure));
    double f0 = bank.f0;
    QM_TRY(repurify(l.values, f0, measure));
    TableBank out;
    out.f0 = f0;
    out.merged_grids = bank.merged_grids;
    out.w = w;
    out.joint_variance = bank.joint_variance;
    for (const auto& [u, b] : l.values) {
        QM_TRY_ASSIGN(EffectTable t, emit_one(bank, l, b, cells, measure, row_marginals != nullptr));
        out.tables.push_back(std::move(t));
    }
    return out;
}

Result<TableBank> repurify_bank(const TableBank& bank, const RefMeasure& measure, const CellMarginals* marginals,
                                StoredParts parts) {
    if (has_band_map(bank)) return repurify_bank_under_with(bank, measure, marginals);
    if (parts == StoredParts::CarryOver) return repurify_merged(bank, measure, marginals, parts);
    // A recomputation reports an allocation failure under its own name.
    return catch_allocation("recompute", [&] { return repurify_merged(bank, measure, marginals, parts); });
}

}  // namespace quorvel
