/*
 * Turns raw training rows into the form the engine's multiclass banding takes and forwards the
 * caller's settings, leaving other engine options at their defaults.
 */
#include "python/multiclass/table_band.hpp"

#include "python/table_model/band.hpp"

namespace qpy {

quorvel::Result<std::pair<quorvel::MultiClassTableModel, std::vector<quorvel::BandingReport>>>
band_multiclass_table_model(const quorvel::MultiClassTableModel& tables, std::span<const quorvel::Model> tree_models,
                            const MulticlassBandingRows& rows, const MulticlassBandingSettings& settings) {
    // Class 0 is indexed just below for its grids, so an empty model has to stop here.
    if (tables.classes.empty()) return quorvel::err_internal("multiclass tables model has no classes");
    std::vector<std::vector<float>> columns(rows.columns.begin(), rows.columns.end());
    // The pointer rows.cat_x is dereferenced unconditionally: callers without categorical labels
    // pass the address of an empty optional, not nullptr.
    QM_TRY_ASSIGN(const quorvel::BinnedMatrix table_rows,
                  serve_binned_for_tables(tables.classes[0], std::move(columns), *rows.cat_x));
    const quorvel::MulticlassBandingRows binned{rows.tree_rows, &table_rows, rows.weight, rows.y};
    quorvel::BandingOptions options;  // the engine's, but for the tolerance
    options.tolerance = settings.tolerance;
    const quorvel::MulticlassBandingSettings engine{settings.measure, settings.deviance_cap, settings.keep, options};
    return quorvel::band_multiclass_table_model(tables, tree_models, binned, engine);
}

}  // namespace qpy
