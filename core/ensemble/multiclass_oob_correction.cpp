/*
 * Corrects merged class models using the scores that bags gave to rows they had not seen.
 * out_of_bag_view averages those scores per row and class and turns them into softmax
 * probabilities; solve_classes then fits a correction per class on the covered non-guard rows,
 * with all classes starting from the same uncorrected probabilities. joint_backtrack tries shares
 * of all corrections together on the guard rows and shrinks them by one common factor. The order
 * matters, since the guard evaluation reads the corrections already attached to the models. If no
 * class yields a correction, the models come back unchanged.
 */
#include "multiclass_oob_correction.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <set>
#include <utility>

#include "../cell_refit.hpp"
#include "../loss/softmax.hpp"
#include "../util/alloc.hpp"
#include "../format.hpp"
#include "../util/parallel.hpp"
#include "../util/profiler.hpp"
#include "oob_correction.hpp"

namespace quorvel {

namespace {

using Clock = std::chrono::steady_clock;

// The candidate shares of the corrections, tried in this order.
constexpr std::array<float, 8> kSteps = {0.0f, 0.0625f, 0.125f, 0.25f, 0.375f, 0.5f, 0.75f, 1.0f};
// Classes solved at once: bounds the refit buffers alive together.
constexpr std::size_t kClassBatch = 8;

// The out-of-bag view of the fit rows.
struct OobView {
    std::size_t n = 0;
    std::vector<std::uint32_t> count;           // bags that left the row out
    std::vector<std::vector<float>> raw;        // per class: mean out-of-bag score, f0 when uncovered
    std::vector<float> w;
    std::vector<float> probs;                   // n x K softmax of `raw`
    std::vector<std::uint8_t> guard;            // covered guard rows
};

struct ClassSolve {
    std::uint64_t supports = 0;
    std::uint64_t blocked = 0;
    std::optional<CorrectionBank> bank;
};

// Besides counting, this checks that each bag has a column for every class reaching every row it
// left out; out_of_bag_view indexes the columns without checks and depends on that.
Status count_out_of_bag(const MulticlassOobInputs& in, OobView& v) {
    QM_TRY_ASSIGN(v.count, try_alloc<std::uint32_t>(v.n, "out-of-bag count", 0u));
    for (std::size_t b = 0; b < in.in_bag.size(); ++b) {
        if (b >= in.oob_columns.size()) return err_oob("multiclass cell refit: bag has no out-of-bag columns");
        const std::vector<bool>& mask = in.in_bag[b];
        const ClassColumns& cols = in.oob_columns[b];
        // Rows past the end of a short mask are not counted as out-of-bag for that bag; the
        // summing loop uses the same bound, which keeps sum and count in step.
        const std::size_t rows = std::min(mask.size(), v.n);
        for (std::size_t r = 0; r < rows; ++r) {
            if (mask[r]) continue;
            ++v.count[r];
            for (std::size_t k = 0; k < in.n_classes; ++k) {
                if (k >= cols.size()) return err_oob("multiclass cell refit: bag out-of-bag column class escaped");
                if (r >= cols[k].size()) return err_oob("multiclass cell refit: out-of-bag column shorter than n_rows");
            }
        }
    }
    return {};
}

// Mean out-of-bag scores per class (summed in 64 bits in bag order), the
// weights, the probabilities and the guard marks.
Status out_of_bag_view(const std::vector<Model>& classes, const MulticlassOobInputs& in, OobView& v) {
    v.n = in.binned->n_rows;
    QM_TRY(count_out_of_bag(in, v));
    QM_TRY_ASSIGN(std::vector<double> sum, try_alloc<double>(v.n, "out-of-bag sum"));
    QM_TRY(catch_allocation("out-of-bag scores", [&]() -> Status {
        v.raw.resize(in.n_classes);
        return {};
    }));
    for (std::size_t k = 0; k < in.n_classes; ++k) {
        // The buffer is shared by the classes, so without this reset class k would inherit the
        // totals of class k - 1.
        std::fill(sum.begin(), sum.end(), 0.0);
        for (std::size_t b = 0; b < in.in_bag.size(); ++b) {
            const std::size_t rows = std::min(in.in_bag[b].size(), v.n);
            for (std::size_t r = 0; r < rows; ++r)
                if (!in.in_bag[b][r]) sum[r] += static_cast<double>(in.oob_columns[b][k][r]);
        }
        QM_TRY_ASSIGN(v.raw[k], try_alloc<float>(v.n, "out-of-bag raw"));
        // Divides by the number of bags that left the row out, not by all bags: if two of 5 bags
        // left it out and scored it 0.2 and 0.4, the mean is 0.3. A row no bag left out takes f0,
        // which also avoids a division by zero.
        for (std::size_t r = 0; r < v.n; ++r)
            v.raw[k][r] = v.count[r] > 0 ? static_cast<float>(sum[r] / static_cast<double>(v.count[r])) : classes[k].f0;
    }
    if (in.weights) {
        QM_TRY_ASSIGN(v.w, try_alloc<float>(v.n, "out-of-bag weight"));
        std::copy_n(in.weights->begin(), std::min(v.n, in.weights->size()), v.w.begin());
    } else {
        QM_TRY_ASSIGN(v.w, try_alloc<float>(v.n, "out-of-bag weight", 1.0f));
    }
    QM_TRY(multiclass_softmax(v.raw, in.n_classes, v.n, v.probs));
    QM_TRY_ASSIGN(v.guard, guard_rows(v.count, in.bag_groups));
    return {};
}

// Realized order-1 and order-2 supports left out because an axis of theirs
// shares its raw feature with another model axis.
std::uint64_t blocked_supports(const Model& model, std::size_t correctable) {
    if (model.provenance.empty()) return 0;
    std::uint32_t top = 0;
    for (const AxisProvenance& p : model.provenance) top = std::max(top, p.raw.value);
    // With raw features numbered from 0 without gaps, as many axes as features means no feature
    // has two axes, so nothing can be blocked: raw 0, 1, 2 gives top 2 and size 3 and returns 0,
    // while raw 0, 1, 1 gives top 1 and size 3 and goes on to count.
    if (model.provenance.size() == static_cast<std::size_t>(top) + 1) return 0;
    std::set<std::uint32_t> singles;
    std::set<std::pair<std::uint32_t, std::uint32_t>> pairs;
    for (const WeightedTree& wt : model.trees) {
        const std::vector<Split>& splits = wt.tree.splits;
        for (std::size_t a = 0; a < splits.size(); ++a) {
            singles.insert(splits[a].axis);
            // The sets drop repeats, and ordering the pair makes (5, 2) equal (2, 5): a tree
            // splitting on axes 2, 5, 2 realizes 2 singles and 1 pair. With 2 correctable supports
            // that leaves 1 blocked.
            for (std::size_t b = a + 1; b < splits.size(); ++b)
                if (splits[a].axis != splits[b].axis)
                    pairs.emplace(std::min(splits[a].axis, splits[b].axis), std::max(splits[a].axis, splits[b].axis));
        }
    }
    const std::uint64_t realized = singles.size() + pairs.size();
    return realized > correctable ? realized - correctable : 0;
}

// Class k's correction, fitted on the covered rows that are not guard rows.
Result<ClassSolve> solve_class(const Model& model, const OobView& v, const MulticlassOobInputs& in, std::size_t k,
                               const CellRefitSpec& refit) {
    GradHess gh;
    QM_TRY(fill_grad_hess_from_probs(v.probs, in.labels, v.w, k, in.n_classes, gh));
    // Passing the guard marks keeps those rows out of the fit. joint_backtrack later judges the
    // corrections on them, and rows used for both would tend to favour too large a step.
    QM_TRY_ASSIGN(const NewtonSteps steps, newton_steps(gh, v.count, v.guard));
    const std::vector<std::vector<std::uint32_t>> supports = correctable_supports(model);
    ClassSolve out;
    out.supports = supports.size();
    out.blocked = blocked_supports(model, supports.size());
    if (!supports.empty()) {
        QM_TRY_ASSIGN(out.bank, fit_cell_correction(model, in.binned->data, steps.z, steps.weight, supports, refit));
    }
    return out;
}

// Solves the classes in batches of at most eight, applying the results in
// class order; true when any class produced a correction.
Result<bool> solve_classes(std::vector<Model>& classes, const OobView& v, const MulticlassOobInputs& in,
                           CellRefitReport& report) {
    CellRefitSpec refit;
    refit.base = in.base;
    refit.gamma = in.gamma;
    // Results wait here until all batches are done, so no class is solved against models that are
    // already partly corrected.
    std::vector<std::optional<CorrectionBank>> banks(in.n_classes);
    // 20 classes run as batches starting at 0, 8 and 16 with 8, 8 and 4 classes; the slots of a
    // batch are freed before the next begins.
    for (std::size_t start = 0; start < in.n_classes; start += kClassBatch) {
        const std::size_t count = std::min(kClassBatch, in.n_classes - start);
        std::vector<std::optional<ClassSolve>> slots(count);
        QM_TRY(parallel_chunks(count, [&](std::size_t i) -> Status {
            const std::size_t k = start + i;
            if (k >= classes.size()) return err_oob("multiclass cell refit class escaped the soup");
            QM_TRY_ASSIGN(slots[i], solve_class(classes[k], v, in, k, refit));
            return {};
        }));
        // Runs after the parallel part, so the report and banks need no locking. Reading the slots
        // relies on the error check above: success means every task filled its own.
        for (std::size_t i = 0; i < count; ++i) {
            report.n_supports += slots[i]->supports;
            report.n_blocked += slots[i]->blocked;
            banks[start + i] = std::move(slots[i]->bank);
        }
    }
    const bool any = std::any_of(banks.begin(), banks.end(), [](const auto& b) { return b.has_value(); });
    // Empty banks are assigned too, so once any class has a result, a class without one ends up
    // with no correction.
    if (any)
        for (std::size_t k = 0; k < classes.size(); ++k) classes[k].correction = std::move(banks[k]);
    return any;
}

// The guard rows' corrections (K x G), labels, weights and uncorrected scores.
struct GuardSet {
    std::vector<std::vector<float>> delta, base;
    std::vector<std::uint32_t> labels;
    std::vector<float> w;
    // The deviance function takes row numbers; since the guard rows are packed together here,
    // these are positions in this set, not row numbers of the fit.
    std::vector<std::size_t> rows;  // 0 .. G - 1
    double weight_total = 0.0;
};

// Needs the corrections attached, as correction_delta is asked of the class model. Evaluating each
// delta once here lets best_step try the eight shares by arithmetic alone.
Result<GuardSet> guard_set(const std::vector<Model>& classes, const OobView& v, const MulticlassOobInputs& in) {
    GuardSet g;
    const std::size_t n_axes = in.binned->data.size();
    std::vector<std::uint8_t> bins(n_axes);
    QM_TRY(catch_allocation("guard rows", [&]() -> Status {
        g.delta.resize(in.n_classes);
        g.base.resize(in.n_classes);
        for (std::size_t r = 0; r < v.n; ++r) {
            if (!v.guard[r]) continue;
            for (std::size_t a = 0; a < n_axes; ++a) bins[a] = in.binned->data[a][r];
            for (std::size_t k = 0; k < in.n_classes; ++k) {
                QM_TRY_ASSIGN(const double d, classes[k].correction_delta(bins));
                g.delta[k].push_back(static_cast<float>(d));
                g.base[k].push_back(v.raw[k][r]);
            }
            if (r >= in.labels.size()) return err_oob("multiclass cell refit guard row escaped labels");
            g.labels.push_back(in.labels[r]);
            g.w.push_back(v.w[r]);
            g.rows.push_back(g.rows.size());
            g.weight_total += static_cast<double>(v.w[r]);
        }
        return {};
    }));
    return g;
}

// The table step with the lowest guard deviance (ties keep the smaller step;
// a NaN deviance never wins).
Result<float> best_step(const GuardSet& g) {
    std::vector<std::vector<float>> trial = g.base;
    float best = 0.0f;
    double best_dev = std::numeric_limits<double>::infinity();
    for (const float s : kSteps) {
        for (std::size_t k = 0; k < trial.size(); ++k)
            for (std::size_t i = 0; i < trial[k].size(); ++i) trial[k][i] = g.delta[k][i] * s + g.base[k][i];
        QM_TRY_ASSIGN(const double d, multiclass_deviance_for_rows(trial, g.labels, g.w, g.rows));
        // Strict comparison over rising steps: deviances 0.60, 0.58, 0.58 at 0, 0.0625, 0.125
        // prefer 0.0625. If no deviance is below infinity, the result stays 0.
        if (d < best_dev) {
            best = s;
            best_dev = d;
        }
    }
    return best;
}

// The joint backtrack over the step table on the guard rows. Guard rows
// without weight carry no evidence against the corrections, like no guard
// rows at all: the corrections stay whole.
Status joint_backtrack(std::vector<Model>& classes, const OobView& v, const MulticlassOobInputs& in,
                       CellRefitReport& report) {
    QM_TRY_ASSIGN(const GuardSet g, guard_set(classes, v, in));
    float lambda = 1.0f;
    if (!g.rows.empty() && g.weight_total > 0.0) {
        QM_TRY_ASSIGN(lambda, best_step(g));
        report.guard_rows = g.rows.size();
    }
    // Counts the table entries above the chosen share: lambda 0.25 leaves 0.375, 0.5, 0.75 and 1,
    // so 4; lambda 1 gives 0.
    report.n_rejected = static_cast<std::uint64_t>(
        std::count_if(kSteps.begin(), kSteps.end(), [&](float s) { return s > lambda; }));
    report.lambda = static_cast<double>(lambda);
    // One share for all classes, because softmax ties their scores together and the deviance was
    // measured with all of them scaled alike.
    for (Model& m : classes) shrink_correction(m, lambda);
    return {};
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

Result<MulticlassCorrection> attach_multiclass_cell_correction(std::vector<Model> classes,
                                                               const MulticlassOobInputs& in) {
    if (classes.size() != in.n_classes)
        return err_internal("multiclass cell refit got {} class models for {} classes", classes.size(), in.n_classes);
    OobView v;
    QM_TRY(out_of_bag_view(classes, in, v));
    const bool profiling = prof::present_now();

    MulticlassCorrection out;
    auto t0 = Clock::now();
    QM_TRY_ASSIGN(const bool corrected, solve_classes(classes, v, in, out.report));
    if (!corrected) {
        out.classes = std::move(classes);
        return out;
    }
    const double solve_s = seconds_since(t0);
    t0 = Clock::now();
    QM_TRY(joint_backtrack(classes, v, in, out.report));
    if (profiling)
        prof::emit(format("[mc cell_refit] {} class solves {:.2}s | supports {} corrected, {} blocked by P1 channels | "
                          "joint backtrack (lambda={}, {} steps rejected, {} guard rows) {:.2}s\n",
                          in.n_classes, solve_s, out.report.n_supports, out.report.n_blocked,
                          static_cast<float>(out.report.lambda), out.report.n_rejected, out.report.guard_rows,
                          seconds_since(t0)));
    // Checked after shrinking, so the models are tested in the form in which they are returned.
    for (const Model& m : classes) QM_TRY(m.validate());
    out.classes = std::move(classes);
    return out;
}

}  // namespace quorvel
