/*
 * Turns what the boosting loop leaves behind into a finished model. The tree list is first cut
 * back to the best validation round, then optionally refitted, rescaled and shifted, and finally
 * packed with the matrix's grids and the fit report. These steps share out.trees and out.raw, so
 * their order matters: each works on the scores and trees left by the one before.
 */
#include "complete.hpp"

#include <limits>

#include "../../format.hpp"
#include "../../util/profiler.hpp"
#include "../reanchor.hpp"
#include "ridge.hpp"

namespace quorvel {

namespace {

// Brings the tree list back to the best validation round.
Status restore_best(LoopOutcome& out) {
    const std::size_t keep = out.best_count;
    if (auto* copy = std::get_if<std::vector<WeightedTree>>(&out.best.content)) {
        // A full copy replaces the list outright, so neither the truncation nor the alpha step
        // below applies.
        out.trees = std::move(*copy);
        return {};
    }
    // Needs best_count to be no larger than the list, which complete_fit checks before calling.
    // With 10 trees and a best count of 7, trees 7 to 9 go; saved alphas are then written onto the
    // 7 left.
    out.trees.erase(out.trees.begin() + static_cast<std::ptrdiff_t>(keep), out.trees.end());
    if (const auto* alphas = std::get_if<std::vector<float>>(&out.best.content))
        QM_TRY(set_tree_alphas(out.trees, *alphas));
    return {};
}

}  // namespace

Model assemble_tree_model(const BinnedMatrix& matrix, const CatEncoderStore& cat_encoders, ObjectiveTag objective,
                          float f0, std::vector<WeightedTree> trees, BagFitReport report) {
    Model m;
    m.f0 = f0;
    m.trees = std::move(trees);
    m.grids = matrix.grids;
    m.provenance = matrix.provenance;
    m.link = objective.link;
    m.mode = ExactnessMode::exact();
    m.schema.feature_names.reserve(matrix.provenance.size());
    m.schema.feature_kinds.reserve(matrix.provenance.size());
    for (std::size_t a = 0; a < matrix.provenance.size(); ++a) {
        m.schema.feature_names.push_back(format("f{}", a));
        m.schema.feature_kinds.push_back(matrix.provenance[a].kind);
    }
    m.schema.cat_encoders = cat_encoders;
    m.schema.class_labels = std::nullopt;
    m.schema.objective = objective;
    m.correction = std::nullopt;
    m.fit_reports = std::vector<BagFitReport>{std::move(report)};
    m.schema_version = m.required_schema_version();
    return m;
}

Model assemble_model(const CompletionInputs& in, float f0, std::vector<WeightedTree> trees, BagFitReport report,
                     std::optional<DeltaStepGateReport> gate) {
    Model m = assemble_tree_model(*in.data.matrix, *in.cat_encoders, in.data.loss->objective_tag(), f0,
                                  std::move(trees), std::move(report));
    // Replaces the link taken from the objective tag with the one the loss itself reports.
    m.link = in.data.loss->link();
    m.delta_step_gate = std::move(gate);
    return m;
}

Result<Model> complete_fit(const CompletionInputs& in, LoopOutcome out) {
    const Config& config = *in.config;
    const FitData& data = in.data;
    const Loss& loss = *data.loss;
    const bool has_valid = out.valid_rows.has_value();
    std::optional<std::span<const float>> offset;
    // A view into out.offset, which must stay in place while the steps below use it.
    if (out.offset) offset = std::span<const float>(*out.offset);

    if (has_valid && out.best_count < out.trees.size()) {
        QM_TRY(restore_best(out));
        // The old scores still include the dropped trees, so they are rebuilt from the trees kept.
        QM_TRY_ASSIGN(out.raw, raw_from_tree_alphas_kept(offset, *data.matrix, out.trees, out.intercept, std::nullopt));
        // Zero makes the size test below see any non-empty restored list as not yet refitted.
        out.trees_at_last_refit = 0;
    }

    // An unchanged tree count since the last refit means there is nothing new to correct.
    if (config.booster.refit && !out.trees.empty() && out.trees.size() != out.trees_at_last_refit) {
        RefitContext ctx;
        ctx.data = in.data;
        ctx.train_rows = out.train_rows;
        ctx.offset = offset;
        ctx.f0 = out.intercept;
        QM_TRY(fully_corrective_refit(config.booster.refit, ctx, out.trees, out.raw));
    }

    // Held in double through the adjustments and the check, and narrowed to float only when the
    // model is assembled.
    double f0 = static_cast<double>(out.intercept);
    if (config.booster.reanchor_slope && has_valid) {
        QM_TRY_ASSIGN(const std::optional<AffineReanchor> map,
                      fit_affine_reanchor(loss, data.y, out.raw, data.weight, offset, *out.valid_rows));
        // Without a map, the trees, scores and intercept stay as they are.
        if (map) QM_TRY(apply_affine_reanchor(*map, out.trees, out.raw, offset, f0, out.valid_rows->size()));
    }
    if (config.booster.reanchor) {
        // Measured on the scores after any slope step. The shift goes into f0 alone; out.raw is
        // not read again.
        QM_TRY_ASSIGN(const double delta, reanchor_delta(loss.link(), data.y, data.weight, out.raw, std::nullopt));
        f0 += delta;
    }
    QM_TRY(check_reanchored_intercept(f0));
    prof::report();

    BagFitReport report;
    report.train_deviance_history = std::move(out.train_history);
    report.eval_deviance_history = std::move(out.eval_history);
    constexpr std::size_t kU32Max = std::numeric_limits<std::uint32_t>::max();
    // Clamps instead of wrapping, and reads the size before the trees are moved out below.
    report.trees_kept = static_cast<std::uint32_t>(out.trees.size() < kU32Max ? out.trees.size() : kU32Max);
    report.rounds_trained = out.rounds_trained;
    report.stop_reason = static_cast<std::uint8_t>(out.stop_reason);
    return assemble_model(in, static_cast<float>(f0), std::move(out.trees), std::move(report), out.gate.report());
}

}  // namespace quorvel
