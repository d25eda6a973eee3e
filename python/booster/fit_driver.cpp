#include "python/booster/fit_driver.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "core/cat/encoder.hpp"
#include "core/data/bin.hpp"
#include "core/binning/bin_train.hpp"
#include "core/engine/boost/holdout.hpp"
#include "core/ensemble/booster.hpp"
#include "core/model/validate.hpp"
#include "python/tree_model/model.hpp"
#include "python/multiclass/model.hpp"
#include "python/support/pools.hpp"
#include "python/support/args.hpp"
#include "python/support/arrays.hpp"
#include "python/support/channels.hpp"
#include "python/support/errors.hpp"
#include "python/support/interrupt.hpp"
#include "python/support/ref.hpp"
#include "python/support/row_shapes.hpp"

namespace qpy {

using quorvel::Model;
using quorvel::Result;

namespace {

// A bool mask as the engine reads it (std::vector<bool> has no contiguous
// storage).
struct Mask {
    std::unique_ptr<bool[]> data;
    std::size_t size = 0;
    std::span<const bool> span() const { return {data.get(), size}; }
};

template <class T>
Mask mask_from(const std::vector<T>& v) {
    Mask m{std::make_unique<bool[]>(v.size()), v.size()};
    for (std::size_t i = 0; i < v.size(); ++i) m.data[i] = static_cast<bool>(v[i]);
    return m;
}

template <class T>
std::optional<std::span<const T>> opt_span(const std::optional<std::vector<T>>& v) {
    if (!v) return std::nullopt;
    return std::span<const T>(*v);
}

Result<quorvel::FeatureId> raw_id(std::size_t i) {
    if (i > std::numeric_limits<std::uint32_t>::max())
        return quorvel::err_invalid_input("more than u32::MAX features is out of scope for v1");
    return quorvel::FeatureId{static_cast<std::uint32_t>(i)};
}

// InvalidInput naming the first name given twice: an export keyed by name
// would be ambiguous.
quorvel::Status check_unique_names(const std::vector<std::string>& names) {
    std::unordered_set<std::string_view> seen;
    for (const std::string& n : names)
        if (!seen.insert(n).second) return quorvel::err_invalid_input("feature_names has duplicate name `{}`", n);
    return {};
}

// A carved holdout: the rows `holdout_mask` draws for the booster's
// validation fraction and seed, stratified by `strata` when given.
Result<std::optional<Mask>> carved_holdout(const PyBooster& booster, std::size_t n_rows,
                                           std::optional<std::span<const std::uint32_t>> strata) {
    if (n_rows > std::numeric_limits<std::uint32_t>::max())
        return quorvel::err_invalid_input("more than u32::MAX rows is out of scope for v1");
    QM_TRY_ASSIGN(std::optional<std::vector<std::uint8_t>> mask,
                  quorvel::holdout_mask(static_cast<std::uint32_t>(n_rows), booster.config.validation_fraction,
                                        booster.seed, strata));
    if (!mask) return std::optional<Mask>();
    return std::optional<Mask>(mask_from(*mask));
}

// What the channel choice of each categorical feature reads.
struct ChannelChoice {
    std::optional<std::span<const float>> weights;
    std::optional<std::span<const float>> exposures;
    const Mask* training_rows = nullptr;  // when set, only rows whose entry is false count
    bool multiclass = false;
    std::size_t n_classes = 0;
    std::span<const quorvel::TsConfig> class_freq;  // per class, when asked for
};

// The engine columns of a fit with native categorical columns: the numeric
// views, one encoded column per channel of each categorical feature (the
// features in order), and each feature's channel list.
struct CategoricalDesign {
    std::vector<quorvel::NumericColumn> numeric;
    std::vector<quorvel::CategoricalColumn> cats;
    std::vector<ChannelList> channels;
};

// The labels the channel choice counts: the training rows' alone when a
// holdout is set, so a level seen only in validation rows adds nothing.
std::vector<std::string> training_labels(const std::vector<std::string>& labels, const Mask& rows) {
    std::vector<std::string> out;
    const std::size_t n = std::min(labels.size(), rows.size);
    for (std::size_t i = 0; i < n; ++i)
        if (!rows.data[i]) out.push_back(labels[i]);
    return out;
}

Result<const quorvel::TsConfig*> channel_config(const PyBooster& booster, quorvel::TsEncodingId ch,
                                                std::span<const quorvel::TsConfig> class_freq) {
    if (ch.value == 0) return &booster.ts_mean;
    if (ch.value == 1) {
        if (!booster.ts_count) return quorvel::err_internal("count channel admitted without a count config");
        return &*booster.ts_count;
    }
    const std::size_t k = ch.value - 2;
    if (k >= class_freq.size()) return quorvel::err_internal("class-frequency channel {} has no config", ch.value);
    return &class_freq[k];
}

// The numeric columns are handed over: the binning frees each once binned.
Result<CategoricalDesign> categorical_design(const PyBooster& booster, std::vector<std::vector<float>>& columns,
                                             const LabelColumns& cat_x, const ChannelChoice& choice) {
    CategoricalDesign d;
    d.numeric.reserve(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        QM_TRY_ASSIGN(quorvel::FeatureId raw, raw_id(i));
        d.numeric.push_back({std::span<const float>(columns[i]), raw, &columns[i]});
    }
    d.channels.reserve(cat_x.size());
    for (std::size_t j = 0; j < cat_x.size(); ++j) {
        QM_TRY_ASSIGN(quorvel::FeatureId raw, raw_id(columns.size() + j));
        const std::vector<std::string>& labels = cat_x[j];
        std::vector<std::string> selected;
        if (choice.training_rows) selected = training_labels(labels, *choice.training_rows);
        QM_TRY_ASSIGN(ChannelList list,
                      categorical_channel_ids(choice.training_rows ? selected : labels, choice.weights,
                                              choice.exposures, booster.ts_mean, booster.channels,
                                              booster.cat_count_min_levels, booster.cat_class_freq_min_levels,
                                              choice.multiclass, choice.n_classes));
        for (quorvel::TsEncodingId ch : list) {
            QM_TRY_ASSIGN(const quorvel::TsConfig* cfg, channel_config(booster, ch, choice.class_freq));
            d.cats.push_back({std::span<const std::string>(labels), *cfg, raw, ch});
        }
        d.channels.push_back(std::move(list));
    }
    return d;
}

// The caller's feature names, one per engine column: expanded over the
// channels of the categorical features, then checked for repeats (a
// channel's name may meet a caller's).
Result<std::vector<std::string>> engine_feature_names(std::vector<std::string> names, std::size_t n_numeric,
                                                      const std::optional<LabelColumns>& cat_x,
                                                      std::span<const ChannelList> channels) {
    if (!cat_x) return names;
    QM_TRY_ASSIGN(names, expand_feature_names_for_cat_channels(std::move(names), n_numeric, channels, cat_x->size()));
    QM_TRY(check_unique_names(names));
    return names;
}

// Replaces the schema's names with the caller's, which must be as many.
quorvel::Status set_feature_names(quorvel::ModelSchema& schema, const std::vector<std::string>& names) {
    if (names.size() != schema.feature_names.size())
        return quorvel::err_shape("feature_names len {} != n_features {}", names.size(), schema.feature_names.size());
    schema.feature_names = names;
    return {};
}

// Set on the calling thread while it runs a fit observer: a fit started
// from inside one is refused rather than left to wait on the blocked fit.
thread_local int t_in_observer = 0;

}  // namespace

Result<Model> fit_model_ambient_bagged(const PyBooster& booster, FitJob& job) {
    const std::size_t n_rows = job.y.size();
    const std::size_t n_numeric = job.columns.size();
    const bool categorical = job.cat_x.has_value();

    // 1. The explicit early-stopping holdout mask.
    std::optional<Mask> holdout;
    if (job.es_holdout) {
        if (job.es_holdout->size() != n_rows)
            return quorvel::err_shape("es_holdout len {} != y len {}", job.es_holdout->size(), n_rows);
        holdout = mask_from(*job.es_holdout);
    } else if (categorical && booster.ts_mean.leakage.kind == quorvel::LeakageKind::Ordered &&
               booster.config.validation_fraction) {
        // The encoders must not see the validation rows, so they are carved
        // here rather than inside the boosting loop.
        std::optional<std::vector<std::uint32_t>> strata =
            quorvel::es_strata_for_loss(booster.objective.tag().loss, job.y);
        QM_TRY_ASSIGN(holdout, carved_holdout(booster, n_rows, opt_span(strata)));
    }

    // 2. The per-fit inputs.
    QM_TRY_ASSIGN(std::shared_ptr<const quorvel::Loss> loss, booster.objective.make_loss());
    QM_TRY_ASSIGN(MonotoneMap monotone,
                  build_monotone_map(job.monotone, n_numeric + (categorical ? job.cat_x->size() : 0)));
    quorvel::FitRequest fit_request;
    fit_request.interaction = booster.interaction;
    fit_request.objective = loss.get();
    fit_request.weight = opt_span(job.weight);
    fit_request.exposure = opt_span(job.exposure);
    fit_request.credibility = booster.credibility;
    if (holdout) fit_request.es_holdout = holdout->span();
    fit_request.bag_groups = opt_span(job.bag_groups);
    fit_request.seed = booster.seed;

    const quorvel::Booster engine{booster.config};
    std::optional<Model> fitted;
    std::vector<ChannelList> channels;
    if (!categorical) {
        // 3. Numeric-only road.
        fit_request.monotone = std::move(monotone);
        // The copy of x is consumed: each column is freed once binned.
        QM_TRY_ASSIGN(quorvel::BinnedMatrix matrix,
                      quorvel::bin_owned_columns(job.columns, fit_request.weight, booster.bin, booster.seed));
        QM_TRY_ASSIGN(Model m, engine.fit_train(matrix, job.y, fit_request, quorvel::CatEncoderStore{}));
        fitted = std::move(m);
    } else {
        // 4. With native categorical columns: one encoded column per channel.
        ChannelChoice choice;
        choice.weights = fit_request.weight;
        choice.exposures = fit_request.exposure;
        QM_TRY_ASSIGN(CategoricalDesign design, categorical_design(booster, job.columns, *job.cat_x, choice));
        channels = std::move(design.channels);
        QM_TRY_ASSIGN(fit_request.monotone,
                      expand_monotone_map_for_cat_channels(monotone, n_numeric, channels, job.cat_x->size()));
        std::optional<std::span<const bool>> mask;
        if (holdout) mask = holdout->span();
        QM_TRY_ASSIGN(quorvel::FittedBinnedData binned,
                      quorvel::bin_train_columns_with_holdout(
                          {design.numeric, design.cats, job.y, fit_request.weight, fit_request.exposure, mask}, booster.bin,
                          booster.seed));
        fit_request.serve_cat_bins = binned.serve_cat_bins;
        QM_TRY_ASSIGN(Model m, engine.fit_train(binned.design, job.y, fit_request, std::move(binned.encoders)));
        fitted = std::move(m);
    }
    Model& model = *fitted;

    // 5. The caller's feature names, checked only now that the model exists.
    if (job.feature_names) {
        QM_TRY_ASSIGN(const std::vector<std::string> names,
                      engine_feature_names(std::move(*job.feature_names), n_numeric, job.cat_x, channels));
        job.feature_names.reset();
        QM_TRY(set_feature_names(model.schema, names));
    }
    // 6. Class labels as given (none leaves the model without).
    model.schema.class_labels = std::move(job.class_labels);
    job.class_labels.reset();
    // 7.
    QM_TRY(model.validate());
    return std::move(model);
}

Result<Model> fit_owned(PyBooster booster, FitJob job) {
    // An exposure enters as a log offset; on an identity or logit scale that
    // offset means nothing and the fit would quietly model the wrong thing.
    if (job.exposure && booster.objective.tag().link != quorvel::Link::Log)
        return quorvel::err_invalid_input(
            "exposure given with objective '{}' ({} link): exposures need a log-link objective (poisson, gamma, "
            "tweedie)",
            booster.objective.name(), booster.objective.tag().link == quorvel::Link::Logit ? "logit" : "identity");
    QM_TRY(build_monotone_map(job.monotone, job.columns.size() + (job.cat_x ? job.cat_x->size() : 0)));
    if (job.es_holdout && job.es_holdout->size() != job.y.size())
        return quorvel::err_shape("es_holdout len {} != y len {}", job.es_holdout->size(), job.y.size());
    if (job.feature_names) QM_TRY(check_unique_names(*job.feature_names));
    if (job.cat_x && booster.config.validation_fraction &&
        booster.ts_mean.leakage.kind == quorvel::LeakageKind::LeaveOneOut)
        return quorvel::err_config(
            "validation_fraction with native categoricals is not supported under cat_leakage='loo' (own-target "
            "mean-shift pathology); use 'kfold' (default) or 'ordered' (one-honest-holdout), or set "
            "validation_fraction=None");
    std::optional<std::size_t> width = booster.fit_pool_width ? booster.fit_pool_width : booster.n_jobs;
    Result<Model> out = pooled_call(width, [&]() -> Result<Model> { return fit_model_ambient_bagged(booster, job); });
    return out;  // the booster copy (and any round callback) goes with this frame
}

// ---------------------------------------------------------------------------
// The multiclass fit job.

namespace {

// Class ids of the targets, for a holdout stratified by class: the first
// value that is not a whole number in 0..n_classes ends the fit.
Result<std::vector<std::uint32_t>> class_strata(std::span<const float> y, std::size_t n_classes) {
    std::vector<std::uint32_t> ids;
    ids.reserve(y.size());
    for (float v : y) {
        if (!std::isfinite(v) || v < 0.0f || std::floor(v) != v || static_cast<double>(v) >= static_cast<double>(n_classes))
            return quorvel::err_invalid_input("invalid multiclass target index");
        ids.push_back(static_cast<std::uint32_t>(v));
    }
    return ids;
}

// The early-stopping holdout: the caller's, or carved here, class by class,
// when native categoricals meet a validation fraction (the encoders and the
// channel choice must see the training rows alone); otherwise none, and the
// engine carves its own.
Result<std::optional<Mask>> multiclass_holdout(const PyBooster& booster, const MultiClassFitJob& job) {
    if (job.es_holdout) return std::optional<Mask>(mask_from(*job.es_holdout));
    if (!job.cat_x || !booster.config.validation_fraction) return std::optional<Mask>();
    QM_TRY_ASSIGN(const std::vector<std::uint32_t> strata, class_strata(job.y, job.n_classes));
    return carved_holdout(booster, job.y.size(), std::span<const std::uint32_t>(strata));
}

// The weights of the rows that train (mask entry false), in row order.
Result<std::optional<std::vector<float>>> training_weights(const std::optional<Mask>& holdout,
                                                           const std::optional<std::vector<float>>& weight) {
    if (!holdout || !weight) return std::optional<std::vector<float>>();
    if (weight->size() != holdout->size) return quorvel::err_shape("weight and holdout lengths differ");
    std::vector<float> out;
    for (std::size_t i = 0; i < weight->size(); ++i)
        if (!holdout->data[i]) out.push_back((*weight)[i]);
    return std::optional<std::vector<float>>(std::move(out));
}

// The booster's class-frequency settings, one copy per class aimed at it;
// empty when the channel was not asked for.
Result<std::vector<quorvel::TsConfig>> class_freq_configs(const PyBooster& booster, std::size_t n_classes) {
    std::vector<quorvel::TsConfig> out;
    if (!booster.ts_class_freq) return out;
    out.reserve(n_classes);
    for (std::size_t k = 0; k < n_classes; ++k) {
        if (k > std::numeric_limits<std::uint32_t>::max()) return quorvel::err_internal("class index exceeded u32");
        quorvel::TsConfig cfg = *booster.ts_class_freq;
        cfg.target = quorvel::CatTarget::class_freq(static_cast<std::uint32_t>(k));
        QM_TRY(cfg.validate());
        out.push_back(std::move(cfg));
    }
    return out;
}

// What the multiclass design needs beyond the job: the checked monotone
// map, the holdout and the training rows' weights.
struct MultiClassPrep {
    MonotoneMap monotone;
    std::optional<Mask> holdout;
    std::optional<std::vector<float>> train_weight;
};

// Binning and the engine's softmax fit. Runs on whatever pool is current.
Result<quorvel::MultiClassModel> fit_multiclass_design(const PyBooster& booster, MultiClassFitJob& job,
                                                       MultiClassPrep& prep) {
    const std::size_t n_numeric = job.columns.size();
    quorvel::FitRequest fit_request;  // squared error stands in: the fit's own loss is softmax deviance
    fit_request.interaction = booster.interaction;
    fit_request.weight = opt_span(job.weight);
    fit_request.credibility = booster.credibility;
    if (prep.holdout) fit_request.es_holdout = prep.holdout->span();
    fit_request.bag_groups = opt_span(job.bag_groups);
    fit_request.seed = booster.seed;
    const quorvel::Booster engine{booster.config};

    std::optional<quorvel::MultiClassModel> fitted;
    std::vector<ChannelList> channels;
    if (!job.cat_x) {
        fit_request.monotone = std::move(prep.monotone);
        QM_TRY_ASSIGN(quorvel::BinnedMatrix matrix,
                      quorvel::bin_owned_columns(job.columns, fit_request.weight, booster.bin, booster.seed));
        QM_TRY_ASSIGN(fitted, engine.fit_multiclass_train(matrix, job.y, job.n_classes, job.class_labels, fit_request,
                                                          quorvel::CatEncoderStore{}));
    } else {
        QM_TRY_ASSIGN(const std::vector<quorvel::TsConfig> class_freq, class_freq_configs(booster, job.n_classes));
        ChannelChoice choice;
        choice.weights = prep.train_weight ? opt_span(prep.train_weight) : fit_request.weight;
        choice.training_rows = prep.holdout ? &*prep.holdout : nullptr;
        choice.multiclass = true;
        choice.n_classes = job.n_classes;
        choice.class_freq = class_freq;
        QM_TRY_ASSIGN(CategoricalDesign design, categorical_design(booster, job.columns, *job.cat_x, choice));
        channels = std::move(design.channels);
        QM_TRY_ASSIGN(fit_request.monotone,
                      expand_monotone_map_for_cat_channels(prep.monotone, n_numeric, channels, job.cat_x->size()));
        std::optional<std::span<const bool>> mask;
        if (prep.holdout) mask = prep.holdout->span();
        QM_TRY_ASSIGN(quorvel::FittedBinnedData binned,
                      quorvel::bin_train_columns_with_holdout(
                          {design.numeric, design.cats, job.y, fit_request.weight, std::nullopt, mask}, booster.bin,
                          booster.seed));
        fit_request.serve_cat_bins = binned.serve_cat_bins;
        QM_TRY_ASSIGN(fitted, engine.fit_multiclass_train(binned.design, job.y, job.n_classes, job.class_labels,
                                                          fit_request, std::move(binned.encoders)));
    }
    quorvel::MultiClassModel& model = *fitted;
    if (job.feature_names) {
        QM_TRY_ASSIGN(const std::vector<std::string> names,
                      engine_feature_names(std::move(*job.feature_names), n_numeric, job.cat_x, channels));
        job.feature_names.reset();
        for (quorvel::Model& cls : model.classes) QM_TRY(set_feature_names(cls.schema, names));
    }
    QM_TRY(model.validate());
    return std::move(model);
}

}  // namespace

Result<quorvel::MultiClassModel> fit_multiclass_owned_bagged(PyBooster booster, MultiClassFitJob job) {
    MultiClassPrep prep;
    QM_TRY_ASSIGN(prep.monotone,
                  build_monotone_map(job.monotone, job.columns.size() + (job.cat_x ? job.cat_x->size() : 0)));
    if (job.es_holdout && job.es_holdout->size() != job.y.size())
        return quorvel::err_shape("es_holdout len {} != y len {}", job.es_holdout->size(), job.y.size());
    if (job.feature_names) QM_TRY(check_unique_names(*job.feature_names));
    if (job.cat_x && booster.config.validation_fraction &&
        booster.ts_mean.leakage.kind != quorvel::LeakageKind::KFold)
        return quorvel::err_config(
            "multiclass validation_fraction with native categoricals requires cat_leakage='kfold' (the default); "
            "the ordered one-honest-holdout path is single-output-only in v1 — use 'kfold' or an external "
            "validation split");
    QM_TRY_ASSIGN(prep.holdout, multiclass_holdout(booster, job));
    QM_TRY_ASSIGN(prep.train_weight, training_weights(prep.holdout, job.weight));
    std::optional<std::size_t> width = booster.fit_pool_width ? booster.fit_pool_width : booster.n_jobs;
    return pooled_call(width, [&]() -> Result<quorvel::MultiClassModel> {
        return fit_multiclass_design(booster, job, prep);
    });
}

// ---------------------------------------------------------------------------
// The observed fit.

namespace {

// One answer travelling back to a waiting boosting loop.
struct ReplySlot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> value;
    bool closed = false;

    void send(bool v) {
        {
            std::lock_guard lock(mu);
            value = v;
        }
        cv.notify_all();
    }
    void close() {
        {
            std::lock_guard lock(mu);
            closed = true;
        }
        cv.notify_all();
    }
    // A slot closed without a value answers "stop".
    bool wait() {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return value.has_value() || closed; });
        return value.value_or(true);
    }
};

// The sending end of a reply slot. Dropped unanswered, it closes the slot,
// so a waiting loop is never left waiting (it reads "stop").
class ReplySender {
public:
    explicit ReplySender(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&&) noexcept = default;
    ~ReplySender() {
        if (slot_) slot_->close();
    }
    void send(bool stop) { std::exchange(slot_, nullptr)->send(stop); }

private:
    std::shared_ptr<ReplySlot> slot_;
};

struct Pending {
    quorvel::RoundEvent event;
    ReplySender reply;
};

// Unbounded FIFO of round events with one receiver (the calling thread).
// Closed when the fit thread ends; a send after that answers "stop".
struct EventChannel {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Pending> queue;
    bool closed = false;

    bool send(Pending p) {
        {
            std::lock_guard lock(mu);
            if (closed) return false;
            queue.push_back(std::move(p));
        }
        cv.notify_one();
        return true;
    }
    // Refuses later sends; events still queued are answered "stop".
    void close() {
        std::deque<Pending> dropped;
        {
            std::lock_guard lock(mu);
            closed = true;
            dropped.swap(queue);
        }
        cv.notify_all();
    }
    // The next event; nullopt after `wait` without one (or at once when
    // closed and drained, which sets `done`).
    std::optional<Pending> receive(std::chrono::milliseconds wait, bool& done) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, wait, [&] { return !queue.empty() || closed; });
        done = queue.empty() && closed;
        if (queue.empty()) return std::nullopt;
        Pending p = std::move(queue.front());
        queue.pop_front();
        return p;
    }
};

// Calls the observer with one event; the lock is held. Returns the answer
// (true = stop); an exception goes into `error` and answers true.
//
// The references are counted by hand: the observer's Python code may drop
// the lock and, at shutdown, never get it back, in which case the thread is
// unwound from inside the call and nothing here may touch them.
bool call_observer(PyObject* observer, const quorvel::RoundEvent& ev, StoredError& error) {
    ++t_in_observer;
    struct Leave {
        ~Leave() { --t_in_observer; }
    } leave;
    PyObject* eval = ev.eval_deviance ? PyFloat_FromDouble(*ev.eval_deviance) : Py_NewRef(Py_None);
    PyObject* args =
        eval ? Py_BuildValue("(IIIdN)", ev.bag, ev.rounds, ev.n_trees, ev.train_deviance, eval) : nullptr;
    if (!args) {
        error.fetch();
        return true;
    }
    PyObject* result = PyObject_Call(observer, args, nullptr);
    Py_DECREF(args);
    if (!result) {
        error.fetch();
        return true;
    }
    const int truth = PyObject_IsTrue(result);
    Py_DECREF(result);
    if (truth < 0) {
        error.fetch();
        return true;
    }
    return truth != 0;
}

}  // namespace

// Runs a fit job (`run(booster)`, a Result) on one extra thread, serving
// its round events here and watching for signals, so that Ctrl-C stops any
// fit. `observer` may be null (no events). Returns the job's outcome; sets
// `panicked` when the fit thread failed with an exception; fills `error`
// with the first exception of the observer or of a signal handler.
template <class Run>
auto fit_with_observer(PyObject* observer, PyBooster booster, Run&& run, StoredError& error, bool& panicked)
    -> std::invoke_result_t<Run&, PyBooster> {
    using Out = std::invoke_result_t<Run&, PyBooster>;
    auto channel = std::make_shared<EventChannel>();
    auto send_mu = std::make_shared<std::mutex>();
    quorvel::CancelFlag cancel{false};
    if (observer) {
        booster.config.observer = std::make_shared<const quorvel::RoundObserver>(
            [channel, send_mu](const quorvel::RoundEvent& ev) -> bool {
                auto reply = std::make_shared<ReplySlot>();
                {
                    std::lock_guard lock(*send_mu);
                    if (!channel->send(Pending{ev, ReplySender(reply)})) return true;
                }
                return reply->wait();
            });
        // While a boosting loop waits for its observer it holds a slot of
        // the pool it runs in. In the default pool those slots are the ones
        // the observer's own serving calls need, so enough waiting fits would
        // starve them for ever: an observed fit always runs in a pool of its
        // own, of the width it would otherwise have used.
        if (!booster.fit_pool_width && !booster.n_jobs) booster.fit_pool_width = ambient_width();
    }

    std::optional<Out> outcome;
    panicked = false;
    bool observer_failed = false;
    {
        ReleaseGil unlocked;
        JobThread fit_thread(cancel, [&] {
            try {
                outcome.emplace(run(std::move(booster)));
            } catch (...) {
                panicked = true;
            }
            channel->close();
        });
        // However this thread leaves the loop, the channel is closed before
        // the fit thread is joined: every loop waiting for an answer reads
        // "stop".
        const struct CloseChannel {
            EventChannel& channel;
            ~CloseChannel() { channel.close(); }
        } close_channel{*channel};
        // Serve events and signals until the fit thread has ended. Python
        // code run here may end this thread at shutdown (a forced unwind):
        // it passes through, and the fit thread is still joined.
        for (;;) {
            bool done = false;
            std::optional<Pending> p = channel->receive(kSignalPoll, done);
            if (done) break;
            if (!p) {
                ReleaseGil::Reacquire locked(unlocked);
                check_signals(error, cancel);
                continue;
            }
            bool stop = true;
            if (!error.set() && !observer_failed) {
                ReleaseGil::Reacquire locked(unlocked);
                try {
                    stop = call_observer(observer, p->event, error);
                } catch (abi::__forced_unwind&) {
                    throw;
                } catch (...) {
                    observer_failed = true;
                }
            }
            p->reply.send(stop);
        }
    }
    if (observer_failed || !outcome) panicked = true;
    if (panicked) return quorvel::err_internal("the fit thread panicked");
    return std::move(*outcome);
}

// ---------------------------------------------------------------------------
// `_Booster.fit`.

namespace {

struct FitArgs {
    ReadArray<float, 2> x;
    ReadArray<float, 1> y;
    std::optional<ReadArray<float, 1>> weight;
    std::optional<ReadArray<float, 1>> exposure;
    std::optional<std::vector<std::string>> feature_names;
    std::optional<std::vector<std::string>> class_labels;
    std::optional<std::vector<std::int8_t>> monotone;
    std::optional<LabelColumns> cat_x;
    std::optional<std::vector<bool>> es_holdout;
    std::optional<ReadArray<std::uint32_t, 1>> bag_groups;
    Ref observer;
};

using F = FitArgs;
constexpr auto kFitTable =
    table<F>("fit", Kind::Method, "", arg<&F::x>("x"), arg<&F::y>("y"), arg<&F::weight>("weight", "None"),
             arg<&F::exposure>("exposure", "None"), arg<&F::feature_names>("feature_names", "None"),
             arg<&F::class_labels>("class_labels", "None"), arg<&F::monotone>("monotone", "None"),
             arg<&F::cat_x>("cat_x", "None"), arg<&F::es_holdout>("es_holdout", "None"),
             arg<&F::bag_groups>("bag_groups", "None"), arg<&F::observer>("observer", "None"));

}  // namespace

const char* booster_fit_doc() { return docstring(kFitTable); }

PyObject* booster_fit(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        FitArgs a;
        if (!parse(kFitTable, args, kwargs, a)) return nullptr;
        const PyBooster* b = booster_of(self);
        if (!b) return nullptr;
        if (t_in_observer > 0)
            return py_err(quorvel::QmError::invalid_input(
                "fit cannot be started from inside a fit observer; return True to stop the running fit and fit "
                "again after it has returned"));
        const bool observed = a.observer && a.observer.get() != Py_None;

        enter_pools(b->n_jobs);

        FitJob job;
        if (a.bag_groups) {
            auto g = array1_to_vec_u32(*a.bag_groups, "bag_groups");
            if (!g) return nullptr;
            job.bag_groups = std::move(*g);
        }
        {
            auto cols = raw_columns_from_array(a.x);
            if (!cols) return nullptr;
            job.columns = std::move(*cols);
        }
        if (job.columns.empty() && (!a.cat_x || a.cat_x->empty()))
            return py_err(
                quorvel::QmError::invalid_input("x must contain at least one feature (numeric or categorical)"));
        {
            auto y = array1_to_vec(a.y, "y");
            if (!y) return nullptr;
            job.y = std::move(*y);
        }
        if (a.weight) {
            auto w = array1_to_vec(*a.weight, "weight");
            if (!w) return nullptr;
            job.weight = std::move(*w);
        }
        if (a.exposure) {
            auto e = array1_to_vec(*a.exposure, "exposure");
            if (!e) return nullptr;
            job.exposure = std::move(*e);
        }
        if (auto st = check_fit_rows(x_rows(a.x), job.y.size(), a.cat_x); !st) return py_err(std::move(st).error());
        job.feature_names = std::move(a.feature_names);
        if (a.class_labels) {
            if (auto st = quorvel::validate_class_labels(*a.class_labels); !st) return py_err(std::move(st).error());
        }
        job.class_labels = std::move(a.class_labels);
        job.monotone = std::move(a.monotone);
        job.cat_x = std::move(a.cat_x);
        job.es_holdout = std::move(a.es_holdout);
        PyBooster copy = b->clone();

        // Every fit runs on the observed road, so that Ctrl-C reaches it;
        // without an observer no round events are sent.
        StoredError error;
        bool panicked = false;
        Result<Model> fitted = fit_with_observer(
            observed ? a.observer.get() : nullptr, std::move(copy),
            [&](PyBooster b) { return fit_owned(std::move(b), std::move(job)); }, error, panicked);
        a.observer = Ref();
        if (error.set()) {
            error.restore();
            return nullptr;
        }
        if (!fitted) return py_err(std::move(fitted).error());
        return wrap_model(std::move(*fitted));
    });
}

std::optional<MultiClassDesign> multiclass_design(const ReadArray<float, 2>& x, const std::optional<LabelColumns>& cat_x,
                                                  const ReadArray<float, 1>& y,
                                                  const std::optional<ReadArray<float, 1>>& weight) {
    MultiClassDesign out;
    auto cols = raw_columns_from_array(x);
    if (!cols) return std::nullopt;
    out.columns = std::move(*cols);
    if (out.columns.empty() && (!cat_x || cat_x->empty())) {
        py_err(quorvel::QmError::invalid_input("x must contain at least one feature (numeric or categorical)"));
        return std::nullopt;
    }
    auto ys = array1_to_vec(y, "y");
    if (!ys) return std::nullopt;
    out.y = std::move(*ys);
    if (weight) {
        auto w = array1_to_vec(*weight, "weight");
        if (!w) return std::nullopt;
        out.weight = std::move(*w);
    }
    return out;
}

// ---------------------------------------------------------------------------
// `_Booster.fit_multiclass`.

namespace {

struct FitMultiClassArgs {
    ReadArray<float, 2> x;
    ReadArray<float, 1> y;
    std::size_t n_classes = 0;
    std::vector<std::string> class_labels;
    std::optional<ReadArray<float, 1>> weight;
    std::optional<std::vector<std::string>> feature_names;
    std::optional<std::vector<std::int8_t>> monotone;
    std::optional<LabelColumns> cat_x;
    std::optional<std::vector<bool>> es_holdout;
    std::optional<ReadArray<std::uint32_t, 1>> bag_groups;
};

using M = FitMultiClassArgs;
constexpr auto kFitMultiClassTable = table<M>(
    "fit_multiclass", Kind::Method,
    "Fits a native softmax (multinomial) model of n_classes classes and returns a _MultiClassModel. y holds "
    "integer class labels in 0..n_classes (as float32); class_labels are the human-readable labels, one per "
    "class. The booster's objective setting is ignored (softmax is implied), and exposure is not applicable and "
    "not accepted.",
    arg<&M::x>("x"), arg<&M::y>("y"), arg<&M::n_classes>("n_classes"), arg<&M::class_labels>("class_labels"),
    arg<&M::weight>("weight", "None"), arg<&M::feature_names>("feature_names", "None"),
    arg<&M::monotone>("monotone", "None"), arg<&M::cat_x>("cat_x", "None"), arg<&M::es_holdout>("es_holdout", "None"),
    arg<&M::bag_groups>("bag_groups", "None"));

// The owned job from the converted arguments, in the order the copies are
// made; nullopt with the Python error set on the first refusal.
std::optional<MultiClassFitJob> multiclass_job(FitMultiClassArgs& a) {
    MultiClassFitJob job;
    if (a.bag_groups) {
        auto g = array1_to_vec_u32(*a.bag_groups, "bag_groups");
        if (!g) return std::nullopt;
        job.bag_groups = std::move(*g);
    }
    auto design = multiclass_design(a.x, a.cat_x, a.y, a.weight);
    if (!design) return std::nullopt;
    job.columns = std::move(design->columns);
    job.y = std::move(design->y);
    job.weight = std::move(design->weight);
    if (auto st = check_fit_rows(x_rows(a.x), job.y.size(), a.cat_x); !st) {
        py_err(std::move(st).error());
        return std::nullopt;
    }
    // Labels key the exports of every class: a repeated one would lose one.
    if (auto st = quorvel::validate_class_labels(a.class_labels); !st) {
        py_err(std::move(st).error());
        return std::nullopt;
    }
    job.n_classes = a.n_classes;
    job.class_labels = std::move(a.class_labels);
    job.feature_names = std::move(a.feature_names);
    job.monotone = std::move(a.monotone);
    job.cat_x = std::move(a.cat_x);
    job.es_holdout = std::move(a.es_holdout);
    return job;
}

}  // namespace

const char* booster_fit_multiclass_doc() { return docstring(kFitMultiClassTable); }

PyObject* booster_fit_multiclass(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        FitMultiClassArgs a;
        if (!parse(kFitMultiClassTable, args, kwargs, a)) return nullptr;
        const PyBooster* b = booster_of(self);
        if (!b) return nullptr;
        enter_pools(b->n_jobs);
        std::optional<MultiClassFitJob> job = multiclass_job(a);
        if (!job) return nullptr;
        PyBooster copy = b->clone();
        // No observer, but the fit still runs on a thread of its own so that
        // Ctrl-C reaches it.
        StoredError error;
        bool panicked = false;
        Result<quorvel::MultiClassModel> fitted = fit_with_observer(
            nullptr, std::move(copy),
            [&](PyBooster booster) { return fit_multiclass_owned_bagged(std::move(booster), std::move(*job)); }, error,
            panicked);
        if (error.set()) {
            error.restore();
            return nullptr;
        }
        if (!fitted) return py_err(std::move(fitted).error());
        return wrap_multiclass_model(std::move(*fitted));
    });
}

}  // namespace qpy
