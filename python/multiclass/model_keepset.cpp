// `_MultiClassModel.mc_supports` and `mc_apply_keepset`: the supports the
// class models realize, and the tables-only model that keeps one shared set
// of them. Both bin on the calling thread, whose parallel loops use the
// process-wide pool; neither takes n_jobs nor applies the fork guard.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/loss/row_checks.hpp"
#include "core/prune/multiclass_banks.hpp"
#include "core/prune/multiclass_keepset.hpp"
#include "core/scoring/cell_maps.hpp"
#include "python/support/measure_settings.hpp"
#include "python/multiclass/model.hpp"
#include "python/multiclass/model_inputs.hpp"
#include "python/multiclass/table_model.hpp"
#include "python/support/pools.hpp"
#include "core/format.hpp"
#include "python/support/args.hpp"
#include "python/support/arrays.hpp"
#include "python/support/channels.hpp"
#include "python/support/errors.hpp"
#include "python/support/ref.hpp"
#include "python/support/results.hpp"

namespace qpy {

using quorvel::FeatureSet;

namespace {

// uint32 class indices, each below `n_classes`.
std::optional<std::vector<std::uint32_t>> class_indices(const ReadArray<std::uint32_t, 1>& labels,
                                                        std::size_t n_classes) {
    // Copies the labels out of the array, so the check below and the later unlocked work see the
    // same values.
    auto v = array1_to_vec_u32(labels, "labels");
    if (!v) return std::nullopt;
    for (std::uint32_t c : *v) {
        // The bound in the message is exclusive: with three classes label 2 passes and label 3 is
        // refused as "label 3 not in 0..3".
        if (c >= n_classes) {
            set_error(PyExc_ValueError, quorvel::format("label {} not in 0..{}", c, n_classes));
            return std::nullopt;
        }
    }
    return v;
}

}  // namespace

std::optional<MulticlassRows> multiclass_rows(PyObject* self, const ReadArray<float, 2>& x, ClassesArg classes,
                                              const ReadArray<float, 1>* weight,
                                              std::optional<LabelColumns>&& cat_x,
                                              const MeasureSettings& measure) {
    // The steps run in a fixed order, columns, classes, weight, then measure, and the first
    // failure returns; this decides which error a caller sees when several inputs are bad.
    auto columns = raw_columns_from_array(x);
    if (!columns) return std::nullopt;
    MulticlassRows in;
    in.columns = std::move(*columns);
    in.cat_x = std::move(cat_x);
    // Read from the model now, because the labels must be checked before the engine uses them as
    // indices.
    const std::size_t n_classes = multiclass_model_of(self).classes.size();
    // Both pointers are null for a member that takes no classes, such as mc_supports, and `labels`
    // then stays empty. If both were set, `y` would win.
    if (classes.y || classes.labels) {
        auto labels = classes.y ? class_labels_from_array(*classes.y, n_classes) : class_indices(*classes.labels, n_classes);
        if (!labels) return std::nullopt;
        in.labels = std::move(*labels);
    }
    if (weight) {
        // The length is not compared with the number of rows here; mc_supports makes that
        // comparison itself.
        auto w = contiguous_to_vec(*weight, "weight");
        if (!w) return std::nullopt;
        in.weight = std::move(*w);
    } else {
        // The row count is the length of the first column, so an input without columns gets an
        // empty weight vector.
        in.weight.assign(in.columns.empty() ? 0 : in.columns.front().size(), 1.0f);
    }
    // From here on the engine model is reached through this handle and no longer through `self`,
    // which allows the lock to be released.
    in.model = multiclass_handle_of(self);
    auto parsed = parse_ref_measure(measure);
    // The comma expression first sets the Python error from the engine's one, then returns the
    // empty optional.
    if (!parsed) return py_err(std::move(parsed).error()), std::nullopt;
    in.measure = *parsed;
    return in;
}

namespace {

// ---------------------------------------------------------------------------
// mc_supports

struct SupportsArgs {
    // There is no class argument: the realized supports depend on the rows and the trees, not on
    // the labels. The weight is optional here, unlike in mc_apply_keepset.
    ReadArray<float, 2> x;
    std::optional<ReadArray<float, 1>> weight;
    std::optional<LabelColumns> cat_x;
    MeasureSettings measure;
};
using S = SupportsArgs;
constexpr auto kSupportsTable = table<S>(
    "mc_supports", Kind::Method,
    "The table supports the class models realize between them, as [(raw ids, variance summed over the classes)] "
    "in ascending support order: the form a keep-set for mc_apply_keepset takes.",
    arg<&S::x>("x"), arg<&S::weight>("weight", "None"), arg<&S::cat_x>("cat_x", "None"),
    measure_params<&S::measure>());

// Collects the rows without classes, asks the engine for the supports on the lock-free side, and
// builds the Python list once the lock is held again.
PyObject* mc_supports(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        SupportsArgs a;
        if (!parse(kSupportsTable, args, kwargs, a)) return nullptr;
        // A missing weight becomes a null pointer, for which multiclass_rows fills in ones. The
        // braces stand for a ClassesArg with neither form of label.
        auto in = multiclass_rows(self, a.x, {}, a.weight ? &*a.weight : nullptr, std::move(a.cat_x), a.measure);
        if (!in) return nullptr;
        // The engine reads the weights only under exposure marginals; a
        // weight that does not match the rows is refused under every measure,
        // with the text the exposure-marginal explanation gives.
        const auto n_rows = static_cast<std::size_t>(PyArray_DIM(a.x.get(), 0));
        // Tested only for a weight the caller passed. For 100 rows and 99 weights the message ends
        // in "len 99 != n_rows 100".
        if (a.weight && in->weight.size() != n_rows)
            return py_err(quorvel::err_shape("explain mass len {} != n_rows {}", in->weight.size(), n_rows).error());
        // run_binned drops the handle in `in` when it finishes, so `in->model` is null after this
        // call.
        auto supports = run_binned(*in, [](const MulticlassRows& i, const BinnedMatrix& m) {
            return quorvel::multiclass_realized_supports(*i.model, m, i.measure, std::span<const float>(i.weight));
        });
        if (!supports) return py_err(std::move(supports).error());
        // Keeps the engine's order. A support on raw features 0 and 3 with summed variance 0.25
        // becomes the pair ([0, 3], 0.25).
        return py_list(*supports, [](const std::pair<FeatureSet, double>& s) -> PyObject* {
            Ref ids = Ref::steal(u32_list(s.first.raw_ids()));
            if (!ids) return nullptr;
            // The O format takes a reference of its own, so `ids` still releases the one it holds.
            return Py_BuildValue("(Od)", ids.get(), s.second);
        });
    });
}

// ---------------------------------------------------------------------------
// mc_apply_keepset

struct KeepsetArgs {
    // `keep` lists each support as raw feature ids, the first element of the pairs mc_supports
    // returns; the variances have to be dropped before passing them on.
    ReadArray<float, 2> x;
    ReadArray<float, 1> y;
    ReadArray<float, 1> weight;
    std::vector<std::vector<std::uint32_t>> keep;
    std::optional<LabelColumns> cat_x;
    MeasureSettings measure;
};
using K = KeepsetArgs;
constexpr auto kKeepsetTable = table<K>(
    "mc_apply_keepset", Kind::Method, "retain an arbitrary keep-set on this model (the K>=3 deploy step).",
    arg<&K::x>("x"), arg<&K::y>("y"), arg<&K::weight>("weight"), arg<&K::keep>("keep"),
    arg<&K::cat_x>("cat_x", "None"), measure_params<&K::measure>());

// Validates the keep-set before releasing the lock, then prunes all class models to it in one step
// and returns a table model; this tree model is left unchanged.
PyObject* mc_apply_keepset(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        KeepsetArgs a;
        if (!parse(kKeepsetTable, args, kwargs, a)) return nullptr;
        auto in = multiclass_rows(self, a.x, {.y = &a.y}, &a.weight, std::move(a.cat_x), a.measure);
        if (!in) return nullptr;
        // The raw ids are resolved against class 0's feature count, which stands for the other
        // classes because they share its provenance. This has to happen before run_binned, which
        // resets `in->model`.
        auto keep = feature_sets_from_raw_ids(a.keep, quorvel::raw_feature_count(in->model->classes.front().provenance),
                                              "keep");
        if (!keep) return py_err(std::move(keep).error());
        // The class intercepts are re-anchored on the weighted rows: their
        // weights pass the fit's check first.
        auto model = run_binned(*in, [&](const MulticlassRows& i, const BinnedMatrix& m)
                                         -> quorvel::Result<quorvel::MultiClassTableModel> {
            // Positive asks for a positive total weight. A failure returns from the step as an
            // engine error, before any pruning starts.
            QM_TRY(quorvel::check_multiclass_weights(i.weight, quorvel::WeightTotal::Positive));
            // `keep` is captured by reference and read in the pool; it stays valid because
            // run_binned returns only after the step has finished.
            return quorvel::prune_multiclass_to_keepset(*i.model, m, i.labels, i.weight, i.measure, *keep);
        });
        if (!model) return py_err(std::move(model).error());
        // The pruned model is moved into the new Python object, so `model` is spent after this.
        return wrap_multiclass_table_model(std::move(*model));
    });
}

}  // namespace

// The docstring is a function and not a stored pointer, so building it waits until the class's
// method table asks for it, independent of the order in which files initialize their constants.
const ModelMember kMcSupportsMember{"mc_supports", mc_supports, [] { return docstring(kSupportsTable); }};
const ModelMember kMcApplyKeepsetMember{"mc_apply_keepset", mc_apply_keepset,
                                        [] { return docstring(kKeepsetTable); }};

}  // namespace qpy
