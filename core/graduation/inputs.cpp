/*
 * Copies the small dense tables of a model into plain vectors, with the raw id and kind of each
 * axis. Tables that fail the filter are skipped silently, while a chosen table with mismatched
 * shapes or an axis without provenance fails the whole call.
 */
#include "inputs.hpp"

namespace quorvel {

namespace {

// Support must be dense as well as values, since `payload` reads both out in full; the cell limit
// is inclusive.
bool offered(const EffectTable& t, std::uint64_t max_cells) {
    const std::size_t axes = t.values.shape.size();
    return t.values.is_dense() && t.support.is_dense() && (axes == 1 || axes == 2) && t.values.len() <= max_cells;
}

// True when the first provenance entry of `raw` is not a numeric axis.
Result<bool> is_categorical(const TableModel& model, std::size_t table, std::uint32_t raw) {
    for (const AxisProvenance& p : model.provenance)
        if (p.raw.value == raw) return p.kind.tag != AxisKindTag::Numeric;
    return err_internal("graduation table {} axis raw {} has no provenance", table, raw);
}

Result<GraduationInput> payload(const TableModel& model, std::size_t i, const EffectTable& t) {
    // Equal shapes let one flat index address the same cell in both arrays.
    if (t.support.shape != t.values.shape)
        return err_shape("graduation table {} support shape differs from values", i);
    GraduationInput g{i, {}, t.values.shape, {}, {}, {}};
    for (FeatureId id : t.u) {
        g.raw_ids.push_back(id.value);
        QM_TRY_ASSIGN(bool cat, is_categorical(model, i, id.value));
        g.categorical.push_back(cat);
    }
    QM_TRY_ASSIGN(g.values, t.values.dense_values());
    QM_TRY_ASSIGN(g.support, t.support.dense_values());
    return g;
}

}  // namespace

Result<std::vector<GraduationInput>> graduation_table_inputs(const TableModel& model, std::uint64_t max_cells) {
    std::vector<GraduationInput> out;
    const auto& tables = model.bank.tables;
    for (std::size_t i = 0; i < tables.size(); ++i) {
        // Skipping shifts positions: if table 0 is sparse, the first result may carry `table` 1.
        if (!offered(tables[i], max_cells)) continue;
        QM_TRY_ASSIGN(GraduationInput g, payload(model, i, tables[i]));
        out.push_back(std::move(g));
    }
    return out;
}

}  // namespace quorvel
