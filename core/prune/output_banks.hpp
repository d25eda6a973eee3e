// The steps of applying a keep-set that do not depend on how many outputs a
// model has. A model has one bank per output: one for a single-output model,
// one per class for a softmax model. The keep-set is cut by the box and
// table budgets over all banks together, retained in each and scored on a
// design; a rebalance fits a correction bank per output and adds it back.
// What the outputs' rules change (the re-anchoring, the working steps, how
// much of a correction is adopted) stays with the callers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "../data/bin.hpp"
#include "../error.hpp"
#include "../model/model.hpp"
#include "../tables/bank.hpp"
#include "../tables/feature_set.hpp"
#include "budgets.hpp"
#include "cell_fit.hpp"
#include "rebalance.hpp"
#include "variances.hpp"

namespace quorvel {

// The row mass in the form the explain and purify steps borrow it.
inline std::optional<std::span<const float>> mass_span(const std::optional<std::vector<float>>& mass) {
    if (!mass) return std::nullopt;
    return std::span<const float>(*mass);
}

struct KeepsetBudgets {
    std::uint64_t max_boxes = 0;   // 0: no box budget
    std::uint64_t max_tables = 0;  // 0: no table budget
    std::uint8_t min_arity = 3;
};

// The keep-set after both budgets, with their reports.
struct KeepsetCut {
    std::vector<FeatureSet> keep;
    BoxBudgetReport box_report;
    TableBudgetReport table_report;
};

// The box budget, then the table budget, each costing and ranking a support
// by what it holds summed over every output's bank.
KeepsetCut cut_keepset(std::span<const TableBank> banks, std::span<const FeatureSet> keep,
                       const KeepsetBudgets& budgets, const SupportValues& ranking);

// Output k's bank scored on every row of `design` with model k's encoders;
// `what` names the buffers in an allocation failure. Several outputs are
// scored in parallel (the lowest failing output's error wins), one on the
// calling thread.
Result<std::vector<double>> score_output(const Model& model, const TableBank& bank, const BinnedMatrix& design,
                                         std::string_view what);
Result<std::vector<std::vector<double>>> score_outputs(std::span<const Model> models, std::span<const TableBank> banks,
                                                       const BinnedMatrix& design, std::string_view what);

// The full banks cut to the keep-set, each retained and scored on `design`.
struct RetainedOutputs {
    KeepsetCut cut;
    std::vector<TableBank> banks;
    std::vector<std::vector<double>> scores;
};
Result<RetainedOutputs> retain_keepset(std::span<const Model> models, std::span<const TableBank> full,
                                       std::span<const FeatureSet> keep, const KeepsetBudgets& budgets,
                                       const SupportValues& ranking, const BinnedMatrix& design,
                                       std::string_view what);

// Adds shifts[k] to output k's intercept and to each of its scores.
void shift_outputs(RetainedOutputs& outputs, std::span<const double> shifts);

// What a rebalance fits and judges its corrections on: the design of the fit
// rows (absent when the serving design already is it), every output's
// retained scores on it, and the hashed holdout slice of the rows.
struct RebalanceDesign {
    std::optional<BinnedMatrix> fit_matrix;
    std::vector<std::vector<double>> base;
    HoldoutSlice slice;

    const BinnedMatrix& fit(const BinnedMatrix& serve) const { return fit_matrix ? *fit_matrix : serve; }
};
Result<RebalanceDesign> rebalance_design(std::span<const Model> models, std::span<const TableBank> banks,
                                         const BinnedMatrix& serve,
                                         std::span<const std::vector<double>> serve_scores, std::string_view what);

// One output's rebalance correction: the cells of the supports fitted on the
// fit design to its working steps, purified on the serving design, and the
// correction's score on every fit-design row.
struct OutputCorrection {
    TableBank bank;
    std::vector<double> score;
};
struct CorrectionInputs {
    const BinnedMatrix& fit;
    const BinnedMatrix& serve;
    const RefMeasure& measure;
    std::optional<std::span<const float>> mass;
};
Result<OutputCorrection> fit_output_correction(const Model& model, const CorrectionInputs& in,
                                               const WorkingSteps& steps,
                                               std::span<const std::vector<std::uint32_t>> supports,
                                               std::string_view what);

// Adds an adopted correction bank and its intercept shift into an output's bank.
Status add_correction(TableBank& bank, const TableBank& correction, double shift);

}  // namespace quorvel
