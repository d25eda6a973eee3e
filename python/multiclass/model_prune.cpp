// `_MultiClassModel.prune_to_tables`: pruning the class models into one
// tables-only model with a shared keep-set, chosen on the held-out softmax
// deviance of the selection rows. Runs under the serving pool policy: the
// fork guard applies, and with n_jobs the work runs in the cached serving
// pool of that width.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/loss/row_checks.hpp"
#include "core/prune/multiclass_path.hpp"
#include "core/prune/path.hpp"
#include "python/multiclass/model.hpp"
#include "python/multiclass/model_inputs.hpp"
#include "python/multiclass/table_model.hpp"
#include "python/support/pools.hpp"
#include "python/support/prune_settings.hpp"
#include "python/support/args.hpp"
#include "python/support/errors.hpp"
#include "python/support/ref.hpp"
#include "python/support/results.hpp"
#include "python/support/interrupt.hpp"

namespace qpy {

namespace {

struct PruneArgs {
    ReadArray<float, 2> x;
    ReadArray<std::uint32_t, 1> labels;
    ReadArray<float, 1> weight;
    HeldOutPrune held{.prune = kLeastDeviancePrune};
    std::optional<LabelColumns> cat_x;
    std::optional<std::size_t> n_jobs;
};
using P = PruneArgs;
constexpr auto kPruneTable = table<P>(
    "prune_to_tables", Kind::Method,
    "Prune the K per-class banks into a tables-only _MultiClassTableModel with one keep-set shared by every class, "
    "selected on held-out softmax cross-entropy deviance. labels are class indices, and the caller carves sel_rows "
    "(held out from the fit). Returns (model, prune_report_json).",
    arg<&P::x>("x"), arg<&P::labels>("labels"), arg<&P::weight>("weight"), held_out_prune_params<&P::held>(),
    arg<&P::cat_x>("cat_x", "None"), arg<&P::n_jobs>("n_jobs", "None"));

struct Pruned {
    quorvel::MultiClassTableModel model;
    std::string report;
};

// Every row weight passes the fit's weight check before the engine runs: a
// NaN, infinite or negative weight would otherwise reach the held-out
// deviances, and weights without mass leave the re-anchoring nothing to meet.
Result<Pruned> prune_job(const MulticlassRows& in, const PruneArgs& a) {
    QM_TRY_ASSIGN(BinnedMatrix m, serve_binned_for_multiclass(*in.model, in.columns, in.cat_x));
    QM_TRY(quorvel::check_multiclass_weights(in.weight, quorvel::WeightTotal::Positive));
    QM_TRY_ASSIGN(quorvel::MulticlassPruneResult r,
                  quorvel::prune_multiclass_to_tables(*in.model, m, in.labels, in.weight, in.measure, a.held.sel_rows,
                                                      a.held.n_folds, a.held.prune));
    QM_TRY_ASSIGN(std::string report, prune_report_text(r.report));
    return Pruned{std::move(r.model), std::move(report)};
}

PyObject* mc_prune_to_tables(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PruneArgs a;
        if (!parse(kPruneTable, args, kwargs, a)) return nullptr;
        enter_pools(a.n_jobs);
        auto in = multiclass_rows(self, a.x, {.labels = &a.labels}, &a.weight, std::move(a.cat_x), a.held.measure);
        if (!in) return nullptr;
        if (auto st = quorvel::check_distinct_selection(a.held.sel_rows, in->labels.size()); !st)
            return py_err(std::move(st).error());
        Result<Pruned> pruned = interruptible([&] {
            auto out = serving_call(a.n_jobs, [&] { return prune_job(*in, a); });
            in->model.reset();
            return out;
        });
        if (!pruned) return py_err(std::move(pruned).error());
        Ref model = Ref::steal(wrap_multiclass_table_model(std::move(pruned->model)));
        Ref report = Ref::steal(str_obj(pruned->report));
        if (!model || !report) return nullptr;
        return PyTuple_Pack(2, model.get(), report.get());
    });
}

}  // namespace

const ModelMember kMcPruneToTablesMember{"prune_to_tables", mc_prune_to_tables, [] { return docstring(kPruneTable); }};

}  // namespace qpy
