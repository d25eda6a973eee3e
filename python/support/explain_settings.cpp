/*
 * Turns the keyword arguments of an explanation into one settings record, then explains a tree
 * model into its table bank under those settings. explain_settings reports failures as pending
 * Python errors, whereas tables_bank returns engine errors for its caller to map.
 */
#include "python/support/explain_settings.hpp"

#include <utility>

#include "core/explain/driver.hpp"
#include "core/joint.hpp"
#include "python/support/export_bank.hpp"
#include "python/support/errors.hpp"
#include "python/support/parsers.hpp"

namespace qpy {

// A null pointer means the caller has no such argument; a non-null pointer to an empty optional
// means it was not given.
std::optional<ExplainSettings> explain_settings(const MeasureSettings& measure,
                                                const std::optional<std::string>& overflow,
                                                const std::optional<ReadArray<float, 1>>* weight,
                                                const std::optional<ReadArray<float, 1>>* exposure,
                                                const std::optional<std::string>* basis_json) {
    ExplainSettings s;
    auto parsed = parse_ref_measure(measure);
    // py_err sets the error; the comma operator discards its null result and returns nullopt.
    if (!parsed) return py_err(std::move(parsed).error()), std::nullopt;
    s.measure = *parsed;
    s.measure_floor = measure.measure_floor;
    if (basis_json) {
        auto basis = parse_rating_basis(*basis_json);
        if (!basis) return py_err(std::move(basis).error()), std::nullopt;
        s.basis = std::move(*basis);
    }
    auto budget = parse_table_budget(overflow);
    if (!budget) return py_err(std::move(budget).error()), std::nullopt;
    s.budget = *budget;
    if (weight) {
        // `exposure` is dereferenced whenever `weight` is non-null, so callers must pass both
        // pointers or neither.
        auto mass = combined_explain_weight(*weight, *exposure);
        if (!mass) return std::nullopt;
        s.mass = std::move(*mass);
    }
    return s;
}

quorvel::Result<quorvel::TableBank> tables_bank(const quorvel::Model& model, const ExplainSettings& s,
                                                const quorvel::BinnedMatrix& m) {
    const bool joint = s.measure.kind == quorvel::RefMeasureKind::Joint;
    const quorvel::RefMeasure first = joint ? quorvel::RefMeasure::exposure_marginals(s.measure_floor) : s.measure;
    QM_TRY_ASSIGN(quorvel::TableBank bank, quorvel::explain_bank_with_mass(model, m, first, s.budget, true, s.mass_span()));
    if (!joint) return bank;
    quorvel::JointOptions options;
    // Fixed values, independent of measure_floor, and the same as in joint_export of
    // export_bank.cpp; changing one place alone would make the two joint exports differ.
    options.floor = 0.001;
    options.ridge = 1e-6;
    QM_TRY_ASSIGN(quorvel::TableBank rejoined, quorvel::rejoint(bank, options));
    QM_TRY(rejoined.measure_joint_variance(model.schema.cat_encoders, m, s.mass_span()));
    return rejoined;
}

}  // namespace qpy
