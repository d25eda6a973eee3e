// The settings every explanation of a tree model into its table bank reads
// (reference measure, table budget, row mass, rating basis), parsed from the
// keyword arguments, and the bank that a rating-table export is written
// from. Shared by the single-output and the multiclass tree-model classes.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/data/bin.hpp"
#include "core/error.hpp"
#include "core/model/model.hpp"
#include "core/serialize/rating_basis.hpp"
#include "core/tables/bank.hpp"
#include "core/tables/table_budget.hpp"
#include "python/support/measure_settings.hpp"
#include "python/support/serve_bin.hpp"
#include "python/support/args.hpp"
#include "python/support/arrays.hpp"

namespace qpy {

struct ExplainSettings {
    quorvel::RefMeasure measure;
    float measure_floor = kDefaultMeasureFloor;  // the floor a joint export is first explained under
    quorvel::TableBudget budget;
    std::optional<std::vector<float>> mass;
    std::optional<quorvel::RatingBasis> basis;

    std::optional<std::span<const float>> mass_span() const {
        if (!mass) return std::nullopt;
        return std::span<const float>(*mass);
    }
};

// The arguments of the `tables` member of both tree-model classes.
struct TablesArgs {
    ReadArray<float, 2> x;
    MeasureSettings measure;
    std::optional<std::string> basis_json;
    std::optional<LabelColumns> cat_x;
    std::optional<std::string> overflow;
    std::optional<ReadArray<float, 1>> weight;
    std::optional<ReadArray<float, 1>> exposure;
};
constexpr auto tables_table(const char* doc) {
    using T = TablesArgs;
    return table<T>("tables", Kind::Method, doc, arg<&T::x>("x"), measure_params<&T::measure>(),
                    arg<&T::basis_json>("basis_json", "None"), arg<&T::cat_x>("cat_x", "None"),
                    arg<&T::overflow>("overflow", "None"), arg<&T::weight>("weight", "None"),
                    arg<&T::exposure>("exposure", "None"));
}

// Builds the measure, the rating basis (when `basis_json` is given), the
// table budget and the row mass (when `weight` is given; `exposure` with it),
// in that order. nullopt with the Python error set on the first failure.
std::optional<ExplainSettings> explain_settings(const MeasureSettings& measure,
                                                const std::optional<std::string>& overflow,
                                                const std::optional<ReadArray<float, 1>>* weight,
                                                const std::optional<ReadArray<float, 1>>* exposure,
                                                const std::optional<std::string>* basis_json);

// The model explained into its bank on the binned rows (invariant gates on),
// re-projected under the joint cell measure of the rows when that measure
// was asked for (explained under exposure marginals first).
quorvel::Result<quorvel::TableBank> tables_bank(const quorvel::Model& model, const ExplainSettings& s,
                                                const quorvel::BinnedMatrix& m);

}  // namespace qpy
