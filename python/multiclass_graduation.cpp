/*
 * Applies table updates and high-order smoothing to a copy of a softmax tables model and judges
 * the result before handing it to Python. The Python method turns its arguments into owned C++
 * data under the interpreter lock, then runs apply_multiclass_graduation with the lock released.
 * That function groups the updates, smooths the banks, builds the new model, shifts its intercepts
 * and compares deviances on one set of binned rows. Banks, reports, grouped updates, logits and
 * shifts are matched by class index alone, so each must keep the order of model.classes.
 */
#include "multiclass_graduation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/engine/multiclass_shifts.hpp"
#include "multiclass_table_model.hpp"
#include "pools.hpp"
#include "support/args.hpp"
#include "support/arrays.hpp"
#include "support/errors.hpp"
#include "support/ref.hpp"
#include "support/results.hpp"

namespace qpy {

using quorvel::HighOrderSmoothingReport;
using quorvel::MultiClassTableModel;
using quorvel::Result;
using quorvel::TableBank;

namespace {

// Upper limit on the added boxes granted to one class in its smoothing call, whatever the caller's
// total budget is.
constexpr std::size_t kMaxAddedBoxes = 4096;
// Largest accepted ratio of new to old deviance: with an old deviance of 200, a new one of 202 is
// about the limit.
constexpr double kNoHarmFactor = 1.01;

using Reports = std::vector<std::vector<HighOrderSmoothingReport>>;

// The result has one entry per class, empty for a class without updates. Updates of one class keep
// their input order, and repeated updates of the same table are all passed on.
Result<std::vector<std::vector<ClassGraduationUpdate>>> by_class(std::span<const ClassGraduationUpdate> updates,
                                                                 std::size_t k_classes) {
    std::vector<std::vector<ClassGraduationUpdate>> out(k_classes);
    for (const ClassGraduationUpdate& u : updates) {
        // Tested before the index is used, since out has exactly k_classes entries.
        if (u.cls >= k_classes)
            return quorvel::err_invalid_input("graduation class {} out of range for {} classes", u.cls, k_classes);
        out[u.cls].push_back(u);
    }
    return out;
}

// Smooths the factored effects of every class in class order; a positive
// `box_budget` is one total for all classes, so later classes may find no
// headroom left.
Result<std::pair<std::vector<TableBank>, Reports>> smooth_classes(const MultiClassTableModel& model, double alpha,
                                                                  std::uint64_t box_budget) {
    std::size_t boxes = 0;
    for (const auto& c : model.classes) boxes += factored_boxes(c.bank);
    // Boxes already present count against the total: a budget of 1000 with 900 boxes leaves 100.
    // The comparison comes first because the unsigned subtraction would wrap when the model is
    // already over budget.
    std::uint64_t headroom = box_budget > boxes ? box_budget - boxes : 0;
    std::vector<TableBank> banks;
    Reports reports;
    for (const auto& c : model.classes) {
        quorvel::SmoothingBudget budget;
        // A budget of 0 means no shared total, so each class gets the full 4096. Otherwise a class
        // gets what is left, and a headroom of 0 still runs the smoothing call with nothing to
        // add.
        budget.added_boxes = box_budget == 0 ? kMaxAddedBoxes : std::min<std::uint64_t>(headroom, kMaxAddedBoxes);
        const std::vector<std::uint32_t> numeric = numeric_raw_ids(c);
        QM_TRY_ASSIGN(auto smoothed, quorvel::smooth_high_order(c.bank, numeric, budget, alpha));
        const std::size_t before = factored_boxes(c.bank), after = factored_boxes(smoothed.first);
        // A bank that shrinks counts as a gain of 0, so it gives no room back to later classes.
        // With a headroom of 100, a class going from 300 to 340 boxes leaves 60 for the next.
        const std::uint64_t gained = after > before ? after - before : 0;
        headroom = headroom > gained ? headroom - gained : 0;
        banks.push_back(std::move(smoothed.first));
        reports.push_back(std::move(smoothed.second));
    }
    return std::pair{std::move(banks), std::move(reports)};
}

// True when the caller sent no updates and no class report is marked as applied, so the smoothed
// banks can be dropped and the costly binning and scoring skipped.
bool nothing_to_do(std::span<const ClassGraduationUpdate> updates, const Reports& reports) {
    if (!updates.empty()) return false;
    for (const auto& class_reports : reports)
        for (const HighOrderSmoothingReport& r : class_reports)
            if (r.applied) return false;
    return true;
}

// Returns logits[k][r], class first and row second. The float scores are widened to double so that
// the later shifts and deviance sums run in double precision.
Result<std::vector<std::vector<double>>> class_logits(const MultiClassTableModel& model,
                                                      const quorvel::BinnedMatrix& rows) {
    std::vector<std::vector<double>> logits;
    logits.reserve(model.classes.size());
    for (const auto& c : model.classes) {
        QM_TRY_ASSIGN(const std::vector<float> scores, c.score_raw_with(rows));
        logits.emplace_back(scores.begin(), scores.end());
    }
    return logits;
}

// Works on a full copy, so an error in any class leaves the caller's model as it was. Banks and
// updates must each have one entry per class, because both are indexed by k without a check; each
// bank is moved out and cannot be used again.
Result<MultiClassTableModel> graduated_classes(const MultiClassTableModel& model, std::vector<TableBank> banks,
                                               const std::vector<std::vector<ClassGraduationUpdate>>& updates) {
    MultiClassTableModel out = model;
    for (std::size_t k = 0; k < model.classes.size(); ++k) {
        std::vector<GraduationUpdate> plain;
        plain.reserve(updates[k].size());
        for (const ClassGraduationUpdate& u : updates[k]) plain.push_back(u.update);
        QM_TRY_ASSIGN(out.classes[k], graduated_model(model.classes[k], std::move(banks[k]), plain));
    }
    return out;
}

// Moves every class intercept (and the class's new logits with it) so that
// the predicted class totals meet the observed ones.
quorvel::Status reanchor(MultiClassTableModel& model, std::vector<std::vector<double>>& logits,
                         const MulticlassGraduationData& data) {
    // The shifts are worked out from the new model's logits, so this has to run after scoring and
    // before the deviance is taken.
    QM_TRY_ASSIGN(const std::vector<double> shifts, quorvel::multiclass_intercept_shifts(
                                                        logits, data.labels, data.weight, "graduation reanchor"));
    for (std::size_t k = 0; k < model.classes.size() && k < shifts.size(); ++k) {
        // The intercept and the stored logits move by the same amount. This keeps the logits in
        // step with the model without scoring the rows again; changing only one would make the
        // guard judge a different model from the one returned.
        model.classes[k].bank.f0 += shifts[k];
        for (double& l : logits[k]) l += shifts[k];
    }
    return {};
}

}  // namespace

// Two classes with logits 0 and 0 at weight 1 give 2 * ln 2, about 1.386, for the row. Each
// logits[k] must reach as many rows as the loop visits, which is the shorter of labels and
// weights.
double multinomial_deviance(const std::vector<std::vector<double>>& logits, std::span<const std::uint32_t> labels,
                            std::span<const float> weights) {
    double total = 0.0;
    for (std::size_t r = 0; r < labels.size() && r < weights.size(); ++r) {
        double top = -std::numeric_limits<double>::infinity();
        for (const auto& l : logits)
            if (l[r] > top) top = l[r];
        double sum = 0.0;
        // Taking out the largest logit first keeps exp from overflowing. For logits 1000 and 998
        // the sum is 1 + exp(-2), about 1.135, and adding top back after the log gives about
        // 1000.127.
        for (const auto& l : logits) sum += std::exp(l[r] - top);
        // A label beyond the class count yields NaN instead of an out-of-range read. The NaN
        // carries into the total, where the finiteness test of the guard catches it.
        const double own = labels[r] < logits.size() ? logits[labels[r]][r] : std::numeric_limits<double>::quiet_NaN();
        total += 2.0 * static_cast<double>(weights[r]) * (top + std::log(sum) - own);
    }
    return total;
}

// Errors come back as a Result, while a refusal by the guard is a normal outcome with adopted set
// to false. The updates are grouped first so that a bad class index fails before any smoothing is
// done.
Result<MulticlassGraduationOutcome> apply_multiclass_graduation(const MultiClassTableModel& model,
                                                                MulticlassGraduationData data,
                                                                std::span<const ClassGraduationUpdate> updates,
                                                                double alpha, std::uint64_t box_budget) {
    if (model.classes.empty()) return quorvel::err_internal("multiclass tables model has no classes");
    QM_TRY_ASSIGN(const auto grouped, by_class(updates, model.classes.size()));
    QM_TRY_ASSIGN(auto smoothed, smooth_classes(model, alpha, box_budget));
    auto& [banks, reports] = smoothed;
    // Reported as adopted, since nothing was refused. This exit comes before the data checks, so
    // the rows are neither binned nor compared in length here.
    if (nothing_to_do(updates, reports)) return MulticlassGraduationOutcome{model, true, std::move(reports)};
    // The deviance loop stops at the shorter of the two vectors, so a mismatch would otherwise
    // drop rows without notice.
    if (data.labels.size() != data.weight.size())
        return quorvel::err_shape("graduation input lengths y={}, weight={}", data.labels.size(), data.weight.size());
    QM_TRY_ASSIGN(MultiClassTableModel graduated, graduated_classes(model, std::move(banks), grouped));
    // Binned once and used to score both models, which puts the two deviances on the same rows.
    // Class 0 supplies the binning, which relies on the classes sharing their grids. The columns
    // are moved out of data and are gone afterwards.
    QM_TRY_ASSIGN(const quorvel::BinnedMatrix m, serve_binned_for_tables(model.classes[0], std::move(data.columns),
                                                                         std::move(data.cat_x)));
    // The deviance reads one logit per label, so fewer binned rows than labels would read past the
    // end of the score vectors.
    if (m.n_rows != data.labels.size())
        return quorvel::err_shape("graduation design has {} rows but y has {}", m.n_rows, data.labels.size());
    QM_TRY_ASSIGN(auto new_logits, class_logits(graduated, m));
    QM_TRY(reanchor(graduated, new_logits, data));
    QM_TRY_ASSIGN(const auto old_logits, class_logits(model, m));
    const double old_dev = multinomial_deviance(old_logits, data.labels, data.weight);
    const double new_dev = multinomial_deviance(new_logits, data.labels, data.weight);
    // The finiteness test is needed because a NaN compares false with any limit and would
    // otherwise pass as no worse. On refusal the input model is copied into the outcome and the
    // graduated one is dropped.
    if (!std::isfinite(new_dev) || new_dev > kNoHarmFactor * old_dev)
        return MulticlassGraduationOutcome{model, false, std::move(reports)};
    QM_TRY(graduated.validate());
    return MulticlassGraduationOutcome{std::move(graduated), true, std::move(reports)};
}

namespace {

// ---------------------------------------------------------------------------
// The Python members.

struct GraduationTablesArgs {
    // The same default is written as text in the argument table below, so change both together.
    std::uint64_t max_cells = 2500;
};
using G = GraduationTablesArgs;
constexpr auto kGraduationTablesTable =
    table<G>("graduation_tables", Kind::Method,
             "The dense order-1/2 tables of every class bank the graduation solver can smooth, one list\n"
             "per class (see `_TableModel.graduation_tables`).",
             arg<&G::max_cells>("max_cells", "2500"));

// One (class index, table index, values) triple of `updates`.
struct ClassUpdateArg {
    ClassGraduationUpdate u;

    // Conversion stops at the first item that fails, which leaves out partly filled; it must not
    // be used after a false return.
    friend bool from_py(PyObject* o, ClassUpdateArg& out) {
        Ref items[3];
        if (!update_items(o, items, "each update must be a (class index, table index, values) triple")) return false;
        return from_py(items[0].get(), out.u.cls) && from_py(items[1].get(), out.u.update.table) &&
               from_py(items[2].get(), out.u.update.values);
    }
};

// With alpha and box_budget left at 0, the smoothing call gets a zero strength and there is no
// shared limit on boxes. These defaults are repeated as text in the argument table.
struct ApplyArgs {
    ReadArray<float, 2> x;
    ReadArray<float, 1> y, weight;
    std::vector<ClassUpdateArg> updates;
    double alpha = 0.0;
    std::optional<LabelColumns> cat_x;
    std::optional<std::size_t> n_jobs;
    std::uint64_t box_budget = 0;
};
using A = ApplyArgs;
constexpr auto kApplyTable = table<A>(
    "apply_graduation", Kind::Method,
    "Graduate every class bank: the smoothed dense tables `(class, table, values)` and, with\n"
    "`alpha > 0`, the high-order diffusion, re-anchored and kept only if the training\n"
    "multinomial deviance rises by at most 1% (see `apply_multiclass_graduation`). Returns the\n"
    "model, whether the smoothing was adopted, and the per-class high-order reports as JSON.",
    arg<&A::x>("x"), arg<&A::y>("y"), arg<&A::weight>("weight"), arg<&A::updates>("updates"),
    arg<&A::alpha>("alpha", "0.0"), arg<&A::cat_x>("cat_x", "None"), arg<&A::n_jobs>("n_jobs", "None"),
    arg<&A::box_budget>("box_budget", "0"));

const MultiClassTableModel& model_of(PyObject* self) { return *record_of<PyMultiClassTableModel>(self).model; }

// Needs the interpreter lock, as it reads NumPy arrays and may set a Python error. The steps run
// in order x, y, weight, so the first bad one decides the error. It moves cat_x out of the
// arguments and so can be called only once per parse.
std::optional<MulticlassGraduationData> take_data(ApplyArgs& a, std::size_t k_classes) {
    auto columns = raw_columns_from_array(a.x);
    if (!columns) return std::nullopt;
    auto labels = class_labels_from_array(a.y, k_classes);
    if (!labels) return std::nullopt;
    auto weight = array1_to_vec(a.weight, "weight");
    if (!weight) return std::nullopt;
    return MulticlassGraduationData{std::move(*columns), std::move(a.cat_x), std::move(*labels), std::move(*weight)};
}

// Joins the class reports in class order: two classes give [r0,r1], and no classes give [].
std::string reports_json(const Reports& reports) {
    std::string out = "[";
    for (std::size_t k = 0; k < reports.size(); ++k) {
        if (k > 0) out += ",";
        out += quorvel::smoothing_reports_json(reports[k]);
    }
    return out + "]";
}

}  // namespace

PyObject* mctm_graduation_tables(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        GraduationTablesArgs a;
        if (!parse(kGraduationTablesTable, args, kwargs, a)) return nullptr;
        Ref out = Ref::steal(PyList_New(0));
        if (!out) return nullptr;
        for (const quorvel::TableModel& c : model_of(self).classes) {
            Ref payloads = Ref::steal(graduation_payloads(c, a.max_cells));
            // PyList_Append takes its own reference, so the Ref still gives up the one it holds.
            // On failure the partly built list is released with out.
            if (!payloads || PyList_Append(out.get(), payloads.get()) < 0) return nullptr;
        }
        return out.release();
    });
}

PyObject* mctm_apply_graduation(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        ApplyArgs a;
        if (!parse(kApplyTable, args, kwargs, a)) return nullptr;
        auto data = take_data(a, model_of(self).classes.size());
        if (!data) return nullptr;
        std::vector<ClassGraduationUpdate> updates;
        updates.reserve(a.updates.size());
        // The update values are moved out of the parsed arguments, which saves a copy of each
        // table.
        for (ClassUpdateArg& u : a.updates) updates.push_back(std::move(u.u));
        // This extra handle keeps the model alive while the lock is released, when other Python
        // threads may run.
        std::shared_ptr<const MultiClassTableModel> model = record_of<PyMultiClassTableModel>(self).model;
        Result<MulticlassGraduationOutcome> out = [&] {
            // The lock is released only within this lambda. It is held again once the lambda
            // returns, before errors are raised or Python objects are built below.
            ReleaseGil release;
            auto r = serving_call(a.n_jobs, [&]() -> Result<MulticlassGraduationOutcome> {
                return apply_multiclass_graduation(*model, std::move(*data), updates, a.alpha, a.box_budget);
            });
            // Dropped while the lock is still released, so that if this is the last handle,
            // freeing a large model does not hold up other Python threads.
            model.reset();
            return r;
        }();
        if (!out) return py_err(std::move(out).error());
        Ref m = Ref::steal(wrap_multiclass_table_model(std::move(out->model)));
        Ref json = Ref::steal(str_obj(reports_json(out->reports)));
        if (!m || !json) return nullptr;
        // PyTuple_Pack adds its own reference to every item, so the two Refs may release theirs,
        // and the borrowed Py_True or Py_False needs no extra count.
        return PyTuple_Pack(3, m.get(), out->adopted ? Py_True : Py_False, json.get());
    });
}

const char* mc_graduation_tables_doc() { return docstring(kGraduationTablesTable); }
const char* mc_apply_graduation_doc() { return docstring(kApplyTable); }

}  // namespace qpy
