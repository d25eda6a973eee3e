/*
 * Computes per-row contributions of a table model and packs them for Python. effect_values and
 * feature_values each pair a flat value vector with an intercept, and contributions_tuple then
 * gives that vector its two-dimensional shape.
 */
#include "python/table_model/contributions.hpp"

#include <utility>

#include "python/support/export_bank.hpp"
#include "python/support/arrays.hpp"
#include "python/support/ref.hpp"
#include "python/support/results.hpp"

namespace qpy {

using quorvel::Result;

Result<Contributions> effect_values(const quorvel::TableModel& model, const quorvel::BinnedMatrix& m) {
    QM_TRY_ASSIGN(auto values, model.effect_contributions(m));
    return Contributions{model.bank.f0, std::move(values)};
}

Result<Contributions> feature_values(const quorvel::TableModel& model, const quorvel::BinnedMatrix& m,
                                     const ExplainMeasure& em, float measure_floor) {
    QM_TRY_ASSIGN(ExportedBank bank, export_bank(model, &m, em.mass, em.measure, measure_floor));
    QM_TRY_ASSIGN(auto values, model.feature_contributions_in(bank.get(), m));
    // The intercept comes from the exported bank because the values were computed against it, not
    // against model.bank.
    return Contributions{bank.get().f0, std::move(values)};
}

PyObject* contributions_tuple(Contributions&& c, std::size_t n_rows, const quorvel::TableModel& model,
                              bool with_sets) {
    const auto sets = model.effect_feature_sets();
    // with_sets must match the source of the values: true for effect_values, false for
    // feature_values. Otherwise n_rows times width would not describe the vector.
    const std::size_t width = with_sets ? sets.size() : model.bank.merged_grids.size();
    Ref values =
        Ref::steal(owned_array(std::move(c.values), {static_cast<npy_intp>(n_rows), static_cast<npy_intp>(width)}));
    if (!values) return nullptr;
    if (!with_sets) return Py_BuildValue("(dO)", c.f0, values.get());
    Ref feature_sets = Ref::steal(sets_list(sets));
    if (!feature_sets) return nullptr;
    return Py_BuildValue("(dOO)", c.f0, values.get(), feature_sets.get());
}

}  // namespace qpy
