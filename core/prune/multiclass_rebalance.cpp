/*
 * Fits one correction bank per class to softmax working residuals and decides how much of it to
 * apply. Control runs from the choice of supports, through base scores and the probabilities
 * derived from them, to the per-class fits, and then either straight to adoption or through a
 * holdout search over step sizes first. The class fits read the same fixed probabilities, so no
 * class sees another's correction while fitting. Intercept shifts are recomputed for each trial
 * step and again on adoption, since they depend on the step. A result without a correction means
 * that nothing was correctable or that step zero won.
 */
#include "multiclass_rebalance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "../engine/multiclass_shifts.hpp"
#include "../loss/softmax.hpp"
#include "../util/alloc.hpp"
#include "../util/parallel.hpp"
#include "cell_fit.hpp"
#include "output_banks.hpp"

namespace quorvel {

namespace {

// Must stay ascending with 0 first: walk_ladder scores step 0 as the baseline, starts its loop at
// index 1, and relies on the order to settle ties. These values are exact in binary, so widening
// them to double changes nothing.
constexpr float kLadder[] = {0.0f, 0.0625f, 0.125f, 0.25f, 0.375f, 0.5f, 0.75f, 1.0f};
constexpr std::size_t kClassBatch = 8;
// Lower bound on the divisor of the working response; without it a row with zero curvature would
// divide by zero.
constexpr double kWorkingWeightFloor = 1e-12;

// Per class, the axis supports of its correctable tables; the corrected and
// excluded supports over all classes.
struct ClassSupports {
    // Filled in bank order and later indexed by class number, so the banks must be passed in class
    // order.
    std::vector<std::vector<std::vector<std::uint32_t>>> axes;  // per class
    std::set<FeatureSet> corrected;
    std::set<FeatureSet> excluded;
};

// Runs once per class bank but always consults the provenance of class 0. The sets are unions over
// classes, so a support counts as corrected once a single class has it at order one or two without
// excluding it; nothing here keeps the two sets disjoint.
ClassSupports class_supports(const MultiClassModel& model, std::span<const TableBank> banks) {
    ClassSupports out;
    for (const TableBank& bank : banks) {
        std::vector<FeatureSet> sup;
        for (const EffectTable& t : bank.tables) sup.push_back(t.u);
        RebalanceSupports rs = rebalance_supports(model.classes[0].provenance, sup);
        for (const FeatureSet& u : sup)
            if (u.order() <= 2 && std::find(rs.excluded.begin(), rs.excluded.end(), u) == rs.excluded.end())
                out.corrected.insert(u);
        out.excluded.insert(rs.excluded.begin(), rs.excluded.end());
        out.axes.push_back(std::move(rs.axes));
    }
    return out;
}

// The softmax probabilities of the base scores narrowed to 32 bits.
Result<std::vector<float>> class_probabilities(const std::vector<std::vector<double>>& base, std::size_t n_classes,
                                               std::size_t n_rows) {
    std::vector<std::vector<float>> narrow(base.size());
    for (std::size_t k = 0; k < base.size(); ++k)
        for (double s : base[k]) narrow[k].push_back(static_cast<float>(s));
    // Checked before the softmax, which is told to expect n_classes sequences.
    if (narrow.size() != n_classes)
        return err_shape("multiclass rebalance: {} base score sequences for {} classes", narrow.size(), n_classes);
    std::vector<float> probs;
    QM_TRY(multiclass_softmax(narrow, n_classes, n_rows, probs));
    return probs;
}

// Holds references only. Several of them point at locals of rebalance_multiclass_cells, so an
// Inputs must not outlive that call.
struct Inputs {
    const MultiClassModel& model;
    const ClassRows& rows;
    const BinnedMatrix& fit;
    const std::vector<float>& probs;
    const std::vector<bool>& is_fit_row;
    const ClassSupports& supports;
};

// Turns the class's gradient and curvature into a weighted least-squares problem, with target -g/h
// and weight h. For example, g = -0.5 and h = 0.25 give target 2 with weight 0.25.
Result<OutputCorrection> class_correction(const Inputs& in, std::size_t c) {
    if (c >= in.model.classes.size()) return err_internal("multiclass rebalance: no class {}", c);
    if (c >= in.supports.axes.size()) return err_internal("multiclass rebalance: no supports for class {}", c);
    const std::size_t n = in.rows.labels.size();
    GradHess gh;
    QM_TRY(fill_grad_hess_from_probs(in.probs, in.rows.labels, in.rows.weights, c, in.model.classes.size(), gh));
    WorkingSteps steps;
    QM_TRY_ASSIGN(steps.weight, try_alloc<double>(n, "rebalance working weight"));
    QM_TRY_ASSIGN(steps.target, try_alloc<double>(n, "rebalance working response"));
    for (std::size_t r = 0; r < n; ++r) {
        // Holdout rows get no working step, so they do not shape the correction that they later
        // judge.
        if (!in.is_fit_row[r]) continue;
        const double h = static_cast<double>(gh.h[r]);
        // A NaN curvature fails the first comparison and is passed on as NaN rather than being
        // masked by the floor. A tiny one is raised: h = 1e-15 with g = 1e-13 gives weight 1e-12
        // and target -0.1.
        const double hf = h > kWorkingWeightFloor ? h : (h != h ? h : kWorkingWeightFloor);
        steps.weight[r] = hf;
        steps.target[r] = -static_cast<double>(gh.g[r]) / hf;
    }
    const CorrectionInputs rows{in.fit, in.rows.design, in.rows.measure, in.rows.mass};
    return fit_output_correction(in.model.classes[c], rows, steps, in.supports.axes[c], "rebalance correction scores");
}

// Classes in batches of eight, each batch in parallel; results in class order.
Result<std::vector<OutputCorrection>> class_corrections(const Inputs& in) {
    const std::size_t k = in.model.classes.size();
    std::vector<OutputCorrection> out;
    // Ten classes run as [0, 8) and [8, 10), which limits how many fits are in flight at once.
    for (std::size_t lo = 0; lo < k; lo += kClassBatch) {
        const std::size_t hi = std::min(k, lo + kClassBatch);
        std::vector<std::optional<OutputCorrection>> slots(hi - lo);
        QM_TRY(parallel_chunks(hi - lo, [&](std::size_t i) -> Status {
            QM_TRY_ASSIGN(slots[i], class_correction(in, lo + i));
            return {};
        }));
        // A failed fit has already returned above, so each slot is filled here. Workers write only
        // their own slot, which keeps class order whatever order they finish in.
        for (auto& s : slots) out.push_back(std::move(*s));
    }
    return out;
}

// Expects the unscaled correction scores, because the step is applied here.
std::vector<std::vector<double>> trial_scores(const std::vector<std::vector<double>>& base,
                                              std::span<const OutputCorrection> corr, double step) {
    std::vector<std::vector<double>> out = base;
    for (std::size_t k = 0; k < out.size(); ++k)
        for (std::size_t i = 0; i < out[k].size(); ++i) out[k][i] = base[k][i] + step * corr[k].score[i];
    return out;
}

// Holdout deviance of base + step·corr after that step's re-anchor.
Result<double> ladder_deviance(const Inputs& in, const std::vector<std::vector<double>>& base,
                               std::span<const OutputCorrection> corr, std::span<const std::size_t> holdout,
                               double step) {
    // The shifts are computed from the scores of all rows; only the deviance below is restricted
    // to the holdout.
    QM_TRY_ASSIGN(const std::vector<double> delta,
                  multiclass_intercept_shifts(trial_scores(base, corr, step), in.rows.labels, in.rows.weights,
                                              "rebalance step"));
    const std::size_t k = base.size(), n = in.rows.labels.size();
    // Full-length vectors let row ids serve as indices; rows outside the holdout stay 0 and are
    // not in the list that is scored.
    std::vector<std::vector<float>> scores(k, std::vector<float>(n, 0.0f));
    for (std::size_t c = 0; c < k; ++c)
        for (std::uint64_t r : holdout)
            scores[c][r] = static_cast<float>(corr[c].score[r] * step + base[c][r] + delta[c]);
    std::vector<double> scratch;
    return multiclass_deviance_for_rows_with_scratch(scores, in.rows.labels, in.rows.weights, holdout, scratch);
}

// The step with the lowest holdout deviance (ties keep the smaller step, NaN
// never wins), with the deviances before and after.
struct LadderChoice {
    double step = 0.0;
    double before = 0.0;
    double after = 0.0;
};

Result<LadderChoice> walk_ladder(const Inputs& in, const std::vector<std::vector<double>>& base,
                                 std::span<const OutputCorrection> corr, std::span<const std::size_t> holdout) {
    LadderChoice ch;
    // Step 0 goes through the same re-anchoring as the other steps, so the baseline differs from
    // them only in the correction.
    QM_TRY_ASSIGN(ch.before, ladder_deviance(in, base, corr, holdout, 0.0));
    // Comparing against NaN is always false, so a NaN baseline would block every step; infinity
    // lets the first finite deviance win.
    ch.after = std::isnan(ch.before) ? std::numeric_limits<double>::infinity() : ch.before;
    for (std::size_t i = 1; i < std::size(kLadder); ++i) {
        const double s = static_cast<double>(kLadder[i]);
        QM_TRY_ASSIGN(const double d, ladder_deviance(in, base, corr, holdout, s));
        // Strict comparison keeps the earlier step: with 0.70 before, then 0.69 at both 0.0625 and
        // 0.125, the choice is 0.0625.
        if (d < ch.after) {
            ch.after = d;
            ch.step = s;
        }
    }
    return ch;
}

// Every value, the intercept and each variance scaled (a sparse table
// becomes dense); support, bands and axes unchanged.
Status scale_bank(TableBank& bank, double s) {
    bank.f0 *= s;
    for (EffectTable& t : bank.tables) {
        QM_TRY_ASSIGN(std::vector<double> v, t.values.dense_values());
        for (double& x : v) x *= s;
        QM_TRY_ASSIGN(t.values, Tensor::from_vec(t.values.shape_u64(), std::move(v)));
        // Variance grows with the square of the scale: step 0.5 leaves a quarter of it.
        t.variance *= s * s;
    }
    return {};
}

Result<MulticlassRebalance> adopt(const Inputs& in, const std::vector<std::vector<double>>& base,
                                  std::vector<OutputCorrection> corr, double step, RebalanceReport rep) {
    if (step < 1.0)
        for (OutputCorrection& c : corr) QM_TRY(scale_bank(c.bank, step));
    // Only the banks were scaled above, not the stored scores, so the step is still passed here.
    // Scaling the scores as well would apply it twice.
    QM_TRY_ASSIGN(std::vector<double> shifts, multiclass_intercept_shifts(trial_scores(base, corr, step),
                                                                          in.rows.labels, in.rows.weights,
                                                                          "rebalance reanchor"));
    RebalanceCorrection out;
    for (OutputCorrection& c : corr) out.banks.push_back(std::move(c.bank));
    out.shifts = std::move(shifts);
    rep.adopted = true;
    rep.step = step;
    return MulticlassRebalance{std::move(out), std::move(rep)};
}

}  // namespace

Result<MulticlassRebalance> rebalance_multiclass_cells(const MultiClassModel& model, std::span<const TableBank> banks,
                                                       const std::vector<std::vector<double>>& base_in,
                                                       const ClassRows& rows) {
    if (model.classes.empty()) return err_internal("multiclass rebalance: the model has no classes");
    return catch_allocation("multiclass rebalance", [&]() -> Result<MulticlassRebalance> {
        const ClassSupports sup = class_supports(model, banks);
        MulticlassRebalance out;
        out.report.excluded.assign(sup.excluded.begin(), sup.excluded.end());
        // Counts distinct supports over all classes, so one shared by three classes counts once.
        out.report.supports = sup.corrected.size();
        if (sup.corrected.empty()) return out;
        QM_TRY_ASSIGN(const RebalanceDesign d,
                      rebalance_design(model.classes, banks, rows.design, base_in, "rebalance scores"));
        const std::vector<std::vector<double>>& base = d.base;
        const HoldoutSlice& slice = d.slice;
        const std::size_t n = rows.labels.size();
        std::vector<bool> is_fit_row(n, false);
        for (std::uint64_t r : slice.fit) is_fit_row[r] = true;
        QM_TRY_ASSIGN(const std::vector<float> probs, class_probabilities(base, model.classes.size(), n));
        const Inputs in{model, rows, d.fit(rows.design), probs, is_fit_row, sup};
        QM_TRY_ASSIGN(std::vector<OutputCorrection> corr, class_corrections(in));
        out.report.holdout_rows = slice.holdout.size();
        // With no holdout rows there is nothing to choose a step by, so the full correction is
        // adopted and the report's holdout deviances are left unset.
        if (slice.holdout.empty()) return adopt(in, base, std::move(corr), 1.0, std::move(out.report));
        QM_TRY_ASSIGN(const LadderChoice ch, walk_ladder(in, base, corr, slice.holdout));
        // Recorded before the zero-step return, so a rejected correction still reports its
        // deviances.
        out.report.holdout_deviance_before = ch.before;
        out.report.holdout_deviance_after = ch.after;
        // Exact comparison works because the step is either the initial 0 or a nonzero ladder
        // entry.
        if (ch.step == 0.0) return out;
        return adopt(in, base, std::move(corr), ch.step, std::move(out.report));
    });
}

}  // namespace quorvel
