#include "python/table_model/band.hpp"

#include <limits>
#include <memory>

#include "core/banding/report_json.hpp"
#include "core/data/exposure.hpp"
#include "core/loss/row_checks.hpp"
#include "core/monotone/enforce.hpp"
#include "python/support/pools.hpp"
#include "python/support/serve_args.hpp"
#include "python/support/serve_bin.hpp"
#include "python/support/args.hpp"
#include "python/support/arrays.hpp"
#include "python/support/channels.hpp"
#include "python/support/errors.hpp"
#include "python/support/parsers.hpp"
#include "python/support/ref.hpp"
#include "python/support/results.hpp"
#include "python/support/interrupt.hpp"
#include "python/table_model/model.hpp"

namespace qpy {

using quorvel::BinnedMatrix;
using quorvel::Result;
using quorvel::TableModel;

namespace {

using ModelRef = std::shared_ptr<const TableModel>;
// A transform's outcome: the new model and its report as JSON text.
using Transformed = std::pair<TableModel, std::string>;

std::optional<std::vector<double>> copy_f64(const ReadArray<double, 1>& a, const char* name) {
    auto view = f64_slice(a, name);
    if (!view) return std::nullopt;
    return std::vector<double>(view->begin(), view->end());
}

// Lock released: refuses an n_jobs of 0, then runs `task` in a pool of
// n_jobs threads built for this call alone (or in the default pool).
template <class F>
Result<Transformed> dedicated(std::optional<std::size_t> n_jobs, F&& task) {
    QM_TRY(check_width(n_jobs, "n_jobs"));
    return pooled_call(n_jobs, task);
}

// Runs `task(model)` with the lock released on a handle of its own and wraps
// the outcome as (new _TableModel, report text).
template <class F>
PyObject* transform(PyObject* self, std::optional<std::size_t> n_jobs, F&& task) {
    ModelRef model = record_of<PyTableModel>(self).model;
    Result<Transformed> out = interruptible([&] {
        auto r = dedicated(n_jobs, [&] { return task(*model); });
        model.reset();
        return r;
    });
    if (!out) return py_err(std::move(out).error());
    Ref m = Ref::steal(wrap_table_model(std::move(out->first)));
    Ref text = Ref::steal(str_obj(out->second));
    if (!m || !text) return nullptr;
    return PyTuple_Pack(2, m.get(), text.get());
}

// ---------------------------------------------------------------------------
// Banding.

// The tolerance, selection rows, pseudo rows and seed are keywords; every
// other banding option keeps the engine's value.
struct BandArgs {
    ReadArray<float, 2> x;
    ReadArray<double, 1> h, mass, target;
    double sigma = 0.0;
    quorvel::BandingOptions options;
    std::optional<LabelsArg> cat_x;
    std::optional<std::size_t> n_jobs;
    double mse_cap = std::numeric_limits<double>::infinity();
};
using B = BandArgs;
using Bo = quorvel::BandingOptions;
constexpr auto kBandTable = table<B>(
    "band", Kind::Method,
    "Band every interaction table into a small product grid of bands, keeping the curvature-weighted mean\n"
    "squared move of the training scores within min((tolerance * sigma)^2, mse_cap). `h` is the loss\n"
    "curvature, `mass` the row mass (weight x exposure) and `target` this model's raw score of every\n"
    "training row. Returns (banded model, banding report as JSON).",
    arg<&B::x>("x"), arg<&B::h>("h"), arg<&B::mass>("mass"), arg<&B::target>("target"), arg<&B::sigma>("sigma"),
    setting<&B::options, &Bo::tolerance>("tolerance"), arg<&B::cat_x>("cat_x", "None"),
    setting<&B::options, &Bo::max_select_rows>("max_select_rows"),
    setting<&B::options, &Bo::pseudo_rows>("pseudo_rows"), setting<&B::options, &Bo::seed>("seed"),
    arg<&B::n_jobs>("n_jobs", "None"), arg<&B::mse_cap>("mse_cap", "..."));

// The caller's banding rows, owned; the labels kept once per distinct label.
struct BandInputs {
    std::vector<std::vector<float>> columns;
    std::optional<LabelDictColumns> labels;
    std::vector<double> h, mass, target;
};

// cat_x first (read on the call's n_jobs threads), as its errors come before
// those of the other arrays.
std::optional<BandInputs> take_band_inputs(const BandArgs& a) {
    auto labels = read_labels(a.cat_x, a.n_jobs);
    if (!labels) return std::nullopt;
    auto columns = raw_columns_from_array(a.x);
    if (!columns) return std::nullopt;
    auto h = copy_f64(a.h, "h");
    if (!h) return std::nullopt;
    auto mass = copy_f64(a.mass, "mass");
    if (!mass) return std::nullopt;
    auto target = copy_f64(a.target, "target");
    if (!target) return std::nullopt;
    return BandInputs{std::move(*columns), std::move(*labels), std::move(*h), std::move(*mass), std::move(*target)};
}

// The banding rows binned with the model's grids; labels go through the
// model's categorical maps, built for this call.
Result<BinnedMatrix> bin_band_rows(const TableModel& model, BandInputs& in) {
    if (!in.labels) return serve_binned_for_tables(model, std::move(in.columns), std::nullopt);
    QM_TRY_ASSIGN(const auto maps, quorvel::CatServeMaps::build(model.provenance, model.schema.cat_encoders));
    return serve_binned_tables_any(model, std::move(in.columns), ServeCatsInput{std::move(*in.labels)}, maps);
}

// ---------------------------------------------------------------------------
// Monotone repair.

struct MonotoneArgs {
    ReadArray<float, 2> x;
    ReadArray<double, 1> h;
    std::vector<std::int8_t> monotone;
    ReadArray<float, 1> y, weight;
    std::optional<ReadArray<float, 1>> exposure;
    std::optional<LabelColumns> cat_x;
    bool reanchor = true;
    std::optional<std::size_t> n_jobs;
};
using M = MonotoneArgs;
constexpr auto kMonotoneTable = table<M>(
    "enforce_monotone", Kind::Method,
    "Make the model monotone in every raw feature with a non-zero sign in `monotone` (one sign per raw\n"
    "feature): each constrained feature's family of tables is certified and repaired where it fails, and\n"
    "with `reanchor` the intercept is re-anchored on the training rows. `h` is the loss curvature of every\n"
    "training row. Returns (model, monotone report as JSON).",
    arg<&M::x>("x"), arg<&M::h>("h"), arg<&M::monotone>("monotone"), arg<&M::y>("y"), arg<&M::weight>("weight"),
    arg<&M::exposure>("exposure", "None"), arg<&M::cat_x>("cat_x", "None"), arg<&M::reanchor>("reanchor", "True"),
    arg<&M::n_jobs>("n_jobs", "None"));

struct MonotoneInputs {
    std::vector<std::vector<float>> columns;
    std::vector<double> h;
    std::vector<float> y, weight;
    std::optional<std::vector<float>> offsets;
    std::vector<quorvel::MonotoneSign> signs;
};

// Log exposures as offsets, one per row of x. Exposures are checked as a fit
// checks them: the logarithm of a zero, negative or non-finite exposure would
// hand the re-anchoring an infinite or NaN offset, and a missing one would
// read as an exposure of 1.
std::optional<std::vector<float>> take_offsets(const ReadArray<float, 1>& exposure, std::size_t n_rows) {
    auto e = contiguous_to_vec(exposure, "exposure");
    if (!e) return std::nullopt;
    auto offsets = quorvel::compute_offset(*e, n_rows);
    if (!offsets) {
        py_err(std::move(offsets).error());
        return std::nullopt;
    }
    return std::move(*offsets);
}

// One constraint per non-zero sign, in raw-feature order. The signs are
// checked as a fit checks its own: one per raw feature, each -1, 0 or +1, so
// that a short list cannot leave a feature unconstrained without a word.
std::optional<std::vector<quorvel::MonotoneSign>> constraints(const std::vector<std::int8_t>& monotone,
                                                              std::size_t n_features) {
    if (auto checked = check_monotone_signs(monotone, n_features); !checked) {
        py_err(std::move(checked).error());
        return std::nullopt;
    }
    std::vector<quorvel::MonotoneSign> signs;
    for (std::size_t j = 0; j < monotone.size(); ++j) {
        if (monotone[j] == 0) continue;
        if (j > std::numeric_limits<std::uint32_t>::max()) {
            PyErr_SetString(PyExc_ValueError, "too many features for monotone");
            return std::nullopt;
        }
        signs.push_back({static_cast<std::uint32_t>(j), monotone[j] > 0});
    }
    return signs;
}

std::optional<MonotoneInputs> take_monotone_inputs(const MonotoneArgs& a, const TableModel& model) {
    auto columns = raw_columns_from_array(a.x);
    if (!columns) return std::nullopt;
    auto h = copy_f64(a.h, "h");
    if (!h) return std::nullopt;
    auto y = contiguous_to_vec(a.y, "y");
    if (!y) return std::nullopt;
    auto weight = contiguous_to_vec(a.weight, "weight");
    if (!weight) return std::nullopt;
    MonotoneInputs in{std::move(*columns), std::move(*h), std::move(*y), std::move(*weight), std::nullopt, {}};
    if (a.exposure) {
        in.offsets = take_offsets(*a.exposure, static_cast<std::size_t>(PyArray_DIM(a.x.get(), 0)));
        if (!in.offsets) return std::nullopt;
    }
    auto signs = constraints(a.monotone, model.bank.merged_grids.size());
    if (!signs) return std::nullopt;
    in.signs = std::move(*signs);
    return in;
}

Result<Transformed> repair(const TableModel& model, MonotoneInputs& in, std::optional<LabelColumns>&& cat_x,
                           bool reanchor) {
    QM_TRY_ASSIGN(BinnedMatrix rows, serve_binned_for_tables(model, std::move(in.columns), std::move(cat_x)));
    QM_TRY_ASSIGN(Objective objective, loss_choice_from_tag(model.schema.objective));
    QM_TRY_ASSIGN(auto loss, objective.make_loss());
    QM_TRY(quorvel::check_fit_rows(*loss, in.y, in.weight));
    std::optional<std::span<const float>> offsets;
    if (in.offsets) offsets = *in.offsets;
    QM_TRY_ASSIGN(auto repaired,
                  quorvel::enforce_monotone(model, rows, in.y, in.weight, offsets, *loss, in.signs, in.h, reanchor));
    QM_TRY_ASSIGN(std::string text, quorvel::monotone_report_json(repaired.second));
    return Transformed{std::move(repaired.first), std::move(text)};
}

}  // namespace

Result<std::pair<quorvel::TableBank, quorvel::BandingReport>> band_model_bank(
    const TableModel& model, std::span<const std::vector<std::uint32_t>> cells, const BandingTargets& targets,
    const quorvel::BandingOptions& options) {
    const quorvel::BandingRows rows{cells, targets.h, targets.mass, targets.target, targets.sigma, targets.mse_cap};
    return quorvel::band_bank(model.bank, rows, options);
}

PyObject* tm_band(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        BandArgs a;
        if (!parse(kBandTable, args, kwargs, a)) return labels_error_first(a.cat_x);
        auto in = take_band_inputs(a);
        if (!in) return nullptr;
        return transform(self, a.n_jobs, [&](const TableModel& model) -> Result<Transformed> {
            QM_TRY_ASSIGN(BinnedMatrix rows, bin_band_rows(model, *in));
            QM_TRY_ASSIGN(const auto cells, model.column_cells(rows));
            const BandingTargets targets{in->h, in->mass, in->target, a.sigma, a.mse_cap};
            QM_TRY_ASSIGN(auto banded, band_model_bank(model, cells, targets, a.options));
            TableModel out = model;
            out.bank = std::move(banded.first);
            QM_TRY(out.validate());
            return Transformed{std::move(out), quorvel::banding_report_json(banded.second)};
        });
    });
}

PyObject* tm_enforce_monotone(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        MonotoneArgs a;
        if (!parse(kMonotoneTable, args, kwargs, a)) return nullptr;
        auto in = take_monotone_inputs(a, *record_of<PyTableModel>(self).model);
        if (!in) return nullptr;
        return transform(self, a.n_jobs, [&](const TableModel& model) {
            return repair(model, *in, std::move(a.cat_x), a.reanchor);
        });
    });
}

const char* band_doc() { return docstring(kBandTable); }
const char* enforce_monotone_doc() { return docstring(kMonotoneTable); }

}  // namespace qpy
