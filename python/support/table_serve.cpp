/*
 * Returns the scoring cache of a table model, building it when the cell has none. Both functions
 * take the same path: look in the cell, build the cell maps, the categorical maps and the score
 * plans in turn, then publish them as one immutable value through fill. Nothing is stored before
 * that last step.
 */
#include "python/support/table_serve.hpp"

namespace qpy {

quorvel::Result<std::shared_ptr<const TableServe>> table_serve(const quorvel::TableModel& model,
                                                               TableServeCell& cell) {
    if (auto cached = cell.get()) return cached;
    QM_TRY_ASSIGN(quorvel::CellMaps cell_maps, model.cell_maps());
    QM_TRY_ASSIGN(quorvel::CatServeMaps cat_maps,
                  quorvel::CatServeMaps::build(model.provenance, model.schema.cat_encoders));
    QM_TRY_ASSIGN(quorvel::BankScorePlan plan, model.score_plan());
    auto fresh =
        std::make_shared<const TableServe>(TableServe{std::move(cell_maps), std::move(cat_maps), std::move(plan)});
    // Return what fill hands back, not fresh: if another thread stored its value first, callers
    // must share that one.
    return cell.fill(std::move(fresh));
}

quorvel::Result<std::shared_ptr<const MultiClassTableServe>> multiclass_table_serve(
    const quorvel::MultiClassTableModel& model, MultiClassTableServeCell& cell) {
    if (auto cached = cell.get()) return cached;
    // Must precede front() below, which is undefined on an empty vector.
    if (model.classes.empty()) return quorvel::err_internal("multiclass tables model has no classes");
    QM_TRY_ASSIGN(std::vector<quorvel::CellMaps> cell_maps, model.cell_maps());
    const quorvel::TableModel& first = model.classes.front();
    QM_TRY_ASSIGN(quorvel::CatServeMaps cat_maps,
                  quorvel::CatServeMaps::build(first.provenance, first.schema.cat_encoders));
    QM_TRY_ASSIGN(std::vector<quorvel::BankScorePlan> plans, model.score_plans());
    auto fresh = std::make_shared<const MultiClassTableServe>(
        MultiClassTableServe{std::move(cell_maps), std::move(cat_maps), std::move(plans)});
    return cell.fill(std::move(fresh));
}

}  // namespace qpy
