/*
 * Provides the Python type _Booster: it turns constructor keywords into a validated settings
 * record, prints that record back as a constructor call, and hangs the fit methods on the type.
 * Construction runs from booster_new through parse into a BoosterArgs and on to build, whose steps
 * fill one PyBooster and stop at the first refused value with a Python error raised. The finished
 * record lives on the heap, owned by the Python object and freed with it. booster_type creates the
 * type on first use and caches it; booster_of relies on it to check an object before lending out
 * its record.
 */
#include "python/booster/booster.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "core/format.hpp"
#include "python/booster/fit_driver.hpp"
#include "python/booster/multiclass_pipeline.hpp"
#include "python/booster/prune_folds.hpp"
#include "python/support/args.hpp"
#include "python/support/errors.hpp"
#include "python/support/ref.hpp"

namespace qpy {

namespace {

using quorvel::Result;

// The engine's defaults, which the keywords share.
const quorvel::Config kConfig{};
// Besides the keyword defaults, kBin, kInteraction and kTs supply values that have no keyword:
// subsample_for_binning, table_budget_beta and target_borders.
const quorvel::BinConfig kBin{};
const quorvel::CredibilityFloor kCredibility{};
const quorvel::InteractionPolicy kInteraction{};
const quorvel::TsConfig kTs{};

// The constructor's parameters, in signature order, with their defaults.
struct BoosterArgs {
    std::uint32_t n_trees = kConfig.n_trees;
    float learning_rate = kConfig.learning_rate;
    float lambda_ = kConfig.lambda;
    bool lambda_scale_invariant = kConfig.lambda_scale_invariant;
    float l1_leaf = kConfig.l1_leaf;
    float min_split_gain = kConfig.min_split_gain;
    // The std::optional fields keep None apart from a number or text, so that the setters can tell
    // "not given" from a given 0.
    std::optional<float> max_delta_step;
    // Held as a raw object because its accepted forms differ in type; parse_modes hands it to
    // parse_gated_step_policy.
    Ref max_delta_step_gated;  // None, a bool, a text, a dict or a pair
    std::uint8_t max_bin = kBin.max_bin;
    std::optional<std::string> objective;
    float tweedie_rho = 1.5f;
    std::uint32_t min_data_in_leaf = kCredibility.min_data_in_leaf;
    float min_sum_hessian_in_leaf = kCredibility.min_sum_hessian_in_leaf;
    float min_weight_sum_in_leaf = kCredibility.min_weight_sum_in_leaf;
    float path_smooth = kCredibility.path_smooth;
    std::optional<float> subsample;
    float colsample_bytree = kConfig.colsample_bytree;
    float learning_rate_decay = kConfig.learning_rate_decay;
    std::optional<float> validation_fraction;
    std::uint32_t early_stopping_rounds = kConfig.early_stopping_rounds;
    std::optional<double> early_stopping_adaptive;
    double early_stopping_min_delta = kConfig.early_stopping_min_delta;
    float interaction_gain_hurdle = kConfig.interaction_gain_hurdle;
    std::optional<std::string> interaction_gain_hurdle_mode;
    std::uint8_t leaf_refine_steps = kConfig.leaf_refine_steps;
    std::uint8_t leaf_refine_backtracks = kConfig.leaf_refine_backtracks;
    bool refine_closed_form_tier2 = kConfig.refine_closed_form_tier2;
    bool incremental_mu = kConfig.incremental_mu;
    std::uint32_t mvs_min_rows = quorvel::RowSampling{}.min_rows;
    std::optional<std::string> hist_precision;
    std::uint16_t n_bags = 0;
    float bag_subsample = 1.0f;
    std::optional<float> ridge_refit_l2;
    // Used only together with ridge_refit_l2; see set_config.
    std::uint8_t ridge_refit_max_iter = quorvel::RidgeRefit{}.max_iter;
    bool nesterov = false;
    std::optional<float> dart_drop_rate;
    float random_strength = kConfig.booster.random_strength;
    bool reanchor = kConfig.booster.reanchor;
    bool reanchor_slope = kConfig.booster.reanchor_slope;
    std::uint8_t max_interaction_order = kInteraction.max_order;
    std::uint8_t max_depth = kInteraction.max_depth;
    std::uint64_t table_budget_cells = kInteraction.table_budget_cells;
    float table_budget_order_shrink = kInteraction.table_budget_order_shrink;
    std::optional<float> cat_smooth;
    std::optional<std::string> cat_target;
    std::optional<std::string> cat_leakage;
    std::uint32_t cat_n_perms = 1;
    std::uint32_t cat_k = 5;
    float cat_min_data_per_group = kTs.min_data_per_group;
    std::uint32_t cat_direct_max_levels = kTs.one_hot_max_size;
    std::optional<std::vector<std::string>> cat_channels;
    std::uint32_t cat_count_min_levels = 20;
    std::uint32_t cat_class_freq_min_levels = 3;
    std::optional<double> cell_refit_base;
    double cell_refit_gamma = 2.0;
    std::uint64_t seed = 0;
    std::optional<std::size_t> n_jobs;
    std::optional<std::size_t> fit_pool_width;
};

using A = BoosterArgs;
// Ties each keyword to its field by member pointer, and also feeds the type's docstring. A default
// stands here as text and in BoosterArgs as a value, so a change to one needs the same change to
// the other.
constexpr auto kBoosterTable = table<A>(
    "_Booster", Kind::Class, "Low-level Python booster wrapper.",
    arg<&A::n_trees>("n_trees", "1000"), arg<&A::learning_rate>("learning_rate", "0.05"),
    arg<&A::lambda_>("lambda_", "1.0"), arg<&A::lambda_scale_invariant>("lambda_scale_invariant", "False"),
    arg<&A::l1_leaf>("l1_leaf", "0.0"), arg<&A::min_split_gain>("min_split_gain", "0.0"),
    arg<&A::max_delta_step>("max_delta_step", "None"),
    arg<&A::max_delta_step_gated>("max_delta_step_gated", "None"), arg<&A::max_bin>("max_bin", "254"),
    arg<&A::objective>("objective", "None"), arg<&A::tweedie_rho>("tweedie_rho", "1.5"),
    arg<&A::min_data_in_leaf>("min_data_in_leaf", "0"),
    arg<&A::min_sum_hessian_in_leaf>("min_sum_hessian_in_leaf", "0.0"),
    arg<&A::min_weight_sum_in_leaf>("min_weight_sum_in_leaf", "0.0"), arg<&A::path_smooth>("path_smooth", "0.0"),
    arg<&A::subsample>("subsample", "None"), arg<&A::colsample_bytree>("colsample_bytree", "1.0"),
    arg<&A::learning_rate_decay>("learning_rate_decay", "0.0"),
    arg<&A::validation_fraction>("validation_fraction", "None"),
    arg<&A::early_stopping_rounds>("early_stopping_rounds", "50"),
    arg<&A::early_stopping_adaptive>("early_stopping_adaptive", "None"),
    arg<&A::early_stopping_min_delta>("early_stopping_min_delta", "0.0"),
    arg<&A::interaction_gain_hurdle>("interaction_gain_hurdle", "0.0"),
    arg<&A::interaction_gain_hurdle_mode>("interaction_gain_hurdle_mode", "None"),
    arg<&A::leaf_refine_steps>("leaf_refine_steps", "0"),
    arg<&A::leaf_refine_backtracks>("leaf_refine_backtracks", "4"),
    arg<&A::refine_closed_form_tier2>("refine_closed_form_tier2", "True"),
    arg<&A::incremental_mu>("incremental_mu", "False"), arg<&A::mvs_min_rows>("mvs_min_rows", "1"),
    arg<&A::hist_precision>("hist_precision", "None"), arg<&A::n_bags>("n_bags", "0"),
    arg<&A::bag_subsample>("bag_subsample", "1.0"), arg<&A::ridge_refit_l2>("ridge_refit_l2", "None"),
    arg<&A::ridge_refit_max_iter>("ridge_refit_max_iter", "5"), arg<&A::nesterov>("nesterov", "False"),
    arg<&A::dart_drop_rate>("dart_drop_rate", "None"), arg<&A::random_strength>("random_strength", "0.0"),
    arg<&A::reanchor>("reanchor", "False"), arg<&A::reanchor_slope>("reanchor_slope", "False"),
    arg<&A::max_interaction_order>("max_interaction_order", "3"), arg<&A::max_depth>("max_depth", "3"),
    arg<&A::table_budget_cells>("table_budget_cells", "2000000"),
    arg<&A::table_budget_order_shrink>("table_budget_order_shrink", "2.0"),
    arg<&A::cat_smooth>("cat_smooth", "None"), arg<&A::cat_target>("cat_target", "None"),
    arg<&A::cat_leakage>("cat_leakage", "None"), arg<&A::cat_n_perms>("cat_n_perms", "1"),
    arg<&A::cat_k>("cat_k", "5"), arg<&A::cat_min_data_per_group>("cat_min_data_per_group", "10.0"),
    arg<&A::cat_direct_max_levels>("cat_direct_max_levels", "16"),
    arg<&A::cat_channels>("cat_channels", "None"),
    arg<&A::cat_count_min_levels>("cat_count_min_levels", "20"),
    arg<&A::cat_class_freq_min_levels>("cat_class_freq_min_levels", "3"),
    arg<&A::cell_refit_base>("cell_refit_base", "None"), arg<&A::cell_refit_gamma>("cell_refit_gamma", "2.0"),
    arg<&A::seed>("seed", "0"), arg<&A::n_jobs>("n_jobs", "None"),
    arg<&A::fit_pool_width>("fit_pool_width", "None"));
// Stops the build when a keyword is added or dropped without a matching edit here.
// booster_keywords lists the same 58 names and has to change along with the table, or the repr no
// longer covers the signature.
static_assert(kBoosterTable.info.size() == 58);

// Raises an engine error; returns nullopt for the caller to pass on.
template <class T = PyBooster>
std::optional<T> raise(quorvel::QmError e) {
    // The template argument makes the empty optional match the caller's own return type, so a
    // failure is a single return statement, as in raise<ParsedModes>(...).
    py_err(std::move(e));
    return std::nullopt;
}

// The text mode of a flag: nullopt (with the error raised) when refused.
std::optional<bool> read_mode(const std::optional<std::string>& text, const char* keyword,
                              std::initializer_list<const char*> off, std::initializer_list<const char*> on,
                              const char* off_name, const char* on_name) {
    // The result has three states: empty for a refused text, otherwise false or true for the mode.
    // Callers must therefore test the optional itself before its value. An absent text counts as
    // off, and the comparison runs on the trimmed, lower-cased text, so " Adaptive " matches
    // "adaptive".
    if (!text) return false;
    const std::string t = lower(trim(*text));
    for (const char* s : off)
        if (t == s) return false;
    for (const char* s : on)
        if (t == s) return true;
    // The message names the main spelling of each side only; the other entries of off and on are
    // accepted without being listed. It quotes the text after trimming and lower-casing, not as
    // the caller typed it.
    py_err(quorvel::QmError::invalid_config(
        quorvel::format("{} must be '{}' or '{}', got {:?}", keyword, off_name, on_name, t)));
    return std::nullopt;
}

// Raises an engine error; false for the caller to pass on.
bool refuse(quorvel::QmError e) {
    py_err(std::move(e));
    return false;
}

// The keywords that are parsed from text or a Python value before any
// setting is stored.
struct ParsedModes {
    // set_config moves this into the Config, so one ParsedModes serves one call.
    quorvel::EnsembleSpec ensemble;
    quorvel::DeltaStepGatePolicy gate;
    bool adaptive_hurdle = false;
    bool quantized = false;
};

// The order of the steps decides which error a call with several bad keywords gets: the ensemble
// comes first, then nesterov, the gated step, the hurdle mode and the histogram precision.
std::optional<ParsedModes> parse_modes(const BoosterArgs& a) {
    using namespace quorvel;
    // The bagging and cell refit keywords are read together because the cell refit is stored
    // inside the outer bag, where booster_keywords looks for it.
    Result<EnsembleSpec> ensemble =
        ensemble_from_keywords(a.n_bags, a.bag_subsample, a.cell_refit_base, a.cell_refit_gamma);
    if (!ensemble) return raise<ParsedModes>(std::move(ensemble).error());

    // False is the one value accepted, which is why set_config can write Momentum::Off outright
    // and the repr can print a fixed False.
    if (a.nesterov)
        return raise<ParsedModes>(QmError::invalid_config(
            "nesterov/AGBM acceleration is experimental and currently unstable (it diverges; the "
            "momentum-correction step is not yet implemented) — it is not supported in this release"));

    // This parser works on a Python object and reports its own error, so an empty result is passed
    // on without raising anything here.
    std::optional<DeltaStepGatePolicy> gate = parse_gated_step_policy(a.max_delta_step_gated.get());
    if (!gate) return std::nullopt;

    std::optional<bool> adaptive = read_mode(a.interaction_gain_hurdle_mode, "interaction_gain_hurdle_mode",
                                             {"fixed", "static"}, {"adaptive", "auto"}, "fixed", "adaptive");
    if (!adaptive) return std::nullopt;
    std::optional<bool> quantized =
        read_mode(a.hist_precision, "hist_precision", {"full", "f64", "fullf64"},
                  {"quantized", "i32", "qhist", "quantizedi32"}, "full", "quantized");
    if (!quantized) return std::nullopt;
    return ParsedModes{std::move(*ensemble), *gate, *adaptive, *quantized};
}

// Fills the whole Config before validating it, so that validate() judges the settings together.
// Must run before set_interaction, which checks the interaction limits against the finished
// config.
bool set_config(const BoosterArgs& a, ParsedModes& modes, quorvel::Config& c) {
    using namespace quorvel;
    c.n_trees = a.n_trees;
    c.learning_rate = a.learning_rate;
    c.lambda = a.lambda_;
    c.l1_leaf = a.l1_leaf;
    c.min_split_gain = a.min_split_gain;
    c.max_delta_step = a.max_delta_step;
    // Two keywords become one sampling policy. booster_keywords takes it apart again and prints
    // None and 1 when the policy is not MVS.
    c.row_sampling = row_sampling_from_subsample(a.subsample, a.mvs_min_rows);
    c.colsample_bytree = a.colsample_bytree;
    c.learning_rate_decay = a.learning_rate_decay;
    c.validation_fraction = a.validation_fraction;
    c.early_stopping_rounds = a.early_stopping_rounds;
    c.early_stopping_adaptive = a.early_stopping_adaptive;
    c.early_stopping_min_delta = a.early_stopping_min_delta;
    c.interaction_gain_hurdle = a.interaction_gain_hurdle;
    c.interaction_gain_hurdle_adaptive = modes.adaptive_hurdle;
    c.leaf_refine_steps = a.leaf_refine_steps;
    c.leaf_refine_backtracks = a.leaf_refine_backtracks;
    c.refine_closed_form_tier2 = a.refine_closed_form_tier2;
    c.incremental_mu = a.incremental_mu;
    c.quantized_histograms = modes.quantized;
    c.lambda_scale_invariant = a.lambda_scale_invariant;
    // The move leaves modes.ensemble spent; build does not read it again.
    c.booster.ensemble = std::move(modes.ensemble);
    // Without ridge_refit_l2 no refit is stored and ridge_refit_max_iter is dropped. A booster
    // made with ridge_refit_max_iter=9 alone therefore prints 5, the default, and the printed call
    // still builds the same settings.
    if (a.ridge_refit_l2) {
        RidgeRefit refit;
        refit.schedule = RefitSchedule::AtEnd;
        refit.l2 = *a.ridge_refit_l2;
        refit.max_iter = a.ridge_refit_max_iter;
        c.booster.refit = refit;
    }
    // None leaves dart empty, whereas a given rate is stored even when it is 0.0 and is then left
    // to validate() to judge.
    if (a.dart_drop_rate) {
        Dart dart;
        dart.drop_rate = *a.dart_drop_rate;
        c.booster.dart = dart;
    }
    c.booster.random_strength = a.random_strength;
    c.booster.reanchor = a.reanchor;
    c.booster.reanchor_slope = a.reanchor_slope;
    c.booster.momentum = Momentum::Off;
    c.max_delta_step_gated = modes.gate;
    // Neither the observer nor the bag index has a keyword; fixed starting values make the record
    // depend on the arguments alone.
    c.observer.reset();
    c.bag_index = 0;
    if (Status s = c.validate(); !s) return refuse(std::move(s).error());
    return true;
}

// Only max_bin comes from the caller. The binning subsample is the engine's default and the border
// family is fixed, so neither appears in the repr.
bool set_binning(const BoosterArgs& a, PyBooster& b) {
    b.bin.subsample_for_binning = kBin.subsample_for_binning;
    b.bin.max_bin = a.max_bin;
    b.bin.border_family = quorvel::BorderFamily::EqualCount;
    if (quorvel::Status s = b.bin.validate(); !s) return refuse(std::move(s).error());
    return true;
}

bool set_credibility(const BoosterArgs& a, PyBooster& b) {
    // All four are stored before the check, so validate() sees the new set as a whole and not a
    // mix with the defaults.
    b.credibility.min_data_in_leaf = a.min_data_in_leaf;
    b.credibility.min_sum_hessian_in_leaf = a.min_sum_hessian_in_leaf;
    b.credibility.min_weight_sum_in_leaf = a.min_weight_sum_in_leaf;
    b.credibility.path_smooth = a.path_smooth;
    if (quorvel::Status s = b.credibility.validate(); !s) return refuse(std::move(s).error());
    return true;
}

// The interaction limits, with the check every fit runs on them: no fit
// accepts what it refuses, so a booster is never built to fail every fit.
bool set_interaction(const BoosterArgs& a, PyBooster& b) {
    // No keyword sets groups, so a booster built here starts without any.
    b.interaction.groups.reset();
    b.interaction.table_budget_cells = a.table_budget_cells;
    b.interaction.table_budget_beta = kInteraction.table_budget_beta;
    b.interaction.table_budget_order_shrink = a.table_budget_order_shrink;
    b.interaction.max_order = a.max_interaction_order;
    b.interaction.max_depth = a.max_depth;
    // The limits are checked against b.config, so it must already hold the caller's values and not
    // the defaults.
    if (quorvel::Status s = b.interaction.validate(b.config); !s) return refuse(std::move(s).error());
    return true;
}

// The mean encoding's settings, then the channels and the encodings they add.
bool set_cat_encoding(const BoosterArgs& a, PyBooster& b) {
    using namespace quorvel;
    // Both counts are handed over whatever the scheme. Which one matters depends on the kind that
    // comes back: the repr reads n_perms for Ordered and k for KFold, and prints the defaults 1
    // and 5 otherwise.
    Result<LeakageScheme> leakage = parse_cat_leakage(a.cat_leakage, a.cat_n_perms, a.cat_k);
    if (!leakage) return refuse(std::move(leakage).error());
    Result<CatTarget> target = parse_cat_target(a.cat_target);
    if (!target) return refuse(std::move(target).error());
    // A reference, so the writes below land in the booster's own mean encoding even when a later
    // check refuses; build then drops the whole record.
    TsConfig& ts = b.ts_mean;
    // None asks for automatic smoothing, which is not the same as 0: any given number, 0.0
    // included, becomes a fixed amount.
    ts.smooth = a.cat_smooth ? Smooth::fixed(*a.cat_smooth) : Smooth::automatic();
    ts.leakage = *leakage;
    ts.target = *target;
    ts.target_borders = kTs.target_borders;
    // One setting under two names: the keyword cat_direct_max_levels is one_hot_max_size in the
    // engine.
    ts.one_hot_max_size = a.cat_direct_max_levels;
    ts.min_data_per_group = a.cat_min_data_per_group;
    if (Status s = ts.validate(); !s) return refuse(std::move(s).error());

    Result<ChannelFlags> channels = parse_cat_channels(a.cat_channels);
    if (!channels) return refuse(std::move(channels).error());
    b.channels = *channels;
    // The count encoding is the finished mean encoding with its target swapped, so this copy has
    // to come after the last write to ts. The new target calls for a validate() of its own. The
    // class_freq copy below changes nothing and needs no second check.
    if (b.channels.count) {
        TsConfig count = ts;
        count.target = CatTarget::count();
        if (Status s = count.validate(); !s) return refuse(std::move(s).error());
        b.ts_count = count;
    }
    if (b.channels.class_freq) b.ts_class_freq = ts;
    return true;
}

// tweedie_rho is passed along whatever the objective text says. The parsed Objective carries its
// own rho, and that is the value the repr prints.
bool set_objective(const BoosterArgs& a, PyBooster& b) {
    Result<Objective> objective = Objective::parse(a.objective, a.tweedie_rho);
    if (!objective) return refuse(std::move(objective).error());
    b.objective = *objective;
    return true;
}

bool set_run_settings(const BoosterArgs& a, PyBooster& b) {
    using quorvel::QmError;
    // None and 0 are different here: None is stored as it is and means unset, while an explicit 0
    // is refused. Both checks come before the first store.
    if (a.n_jobs && *a.n_jobs == 0) return refuse(QmError::invalid_config("n_jobs must be >= 1 when set"));
    if (a.fit_pool_width && *a.fit_pool_width == 0)
        return refuse(QmError::invalid_config("fit_pool_width must be >= 1 when set"));
    b.n_jobs = a.n_jobs;
    b.fit_pool_width = a.fit_pool_width;
    // The seed and the two level minimums take any value of their unsigned types, so they are
    // stored without a check.
    b.seed = a.seed;
    b.cat_count_min_levels = a.cat_count_min_levels;
    b.cat_class_freq_min_levels = a.cat_class_freq_min_levels;
    return true;
}

// Validates the settings in their fixed order and assembles the record.
std::optional<PyBooster> build(const BoosterArgs& a) {
    // b stays a local until every step has passed, so a refused setting never leaves a half-filled
    // booster behind.
    PyBooster b;
    std::optional<ParsedModes> modes = parse_modes(a);
    if (!modes) return std::nullopt;
    if (!set_config(a, *modes, b.config)) return std::nullopt;
    // The || chain stops at the first false, so later steps do not run with an error already
    // raised, and a call with several bad settings reports the earliest one only.
    if (!set_binning(a, b) || !set_credibility(a, b) || !set_interaction(a, b)) return std::nullopt;
    if (!set_cat_encoding(a, b) || !set_objective(a, b) || !set_run_settings(a, b)) return std::nullopt;
    return b;
}

// ---------------------------------------------------------------------------
// repr: the stored settings as keyword arguments that rebuild an equal
// booster.

std::string py_float(double v, bool single) {
    // Python has no literal for NaN or the infinities. The float(...) calls keep the text
    // something Python can evaluate.
    if (std::isnan(v)) return "float('nan')";
    if (std::isinf(v)) return v > 0 ? "float('inf')" : "float('-inf')";
    // Narrowing back to float lets the formatter work at single precision. The float 0.1 widened
    // to double is 0.10000000149011612, digits the caller never typed.
    std::string s = single ? quorvel::format_float(static_cast<float>(v)) : quorvel::format_float(v);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}
// Widening a float to double is exact, so the narrowing in py_float gets the very same value back.
std::string f32(float v) { return py_float(v, true); }
std::string f64(double v) { return py_float(v, false); }
std::string py_bool(bool v) { return v ? "True" : "False"; }
// T is deduced from both arguments, so the printer has to match the optional exactly: f32 for an
// optional float, f64 for an optional double.
template <class T>
std::string opt(const std::optional<T>& v, std::string (*show)(T)) {
    return v ? show(*v) : std::string("None");
}
// Adds the quotes but escapes nothing, so it suits plain names like those of channels and leakage
// schemes, not free text.
std::string quoted(const char* s) { return std::string("'") + s + "'"; }

// Off and None must stay apart, since 'off' is a choice of the caller and None leaves the choice
// to the parser. An explicit gate with threshold 0.5 and step 1.5 prints as the pair (0.5, 1.5); a
// mode that is neither Off nor Explicit prints as None.
std::string gated_step_text(const quorvel::DeltaStepGatePolicy& policy) {
    using Mode = quorvel::DeltaStepGatePolicy::Mode;
    if (policy.mode == Mode::Off) return "'off'";
    if (policy.mode == Mode::Explicit)
        return std::string("(").append(f32(policy.gate.collapse_threshold)).append(", ").append(
            f32(policy.gate.capped_step)).append(")");
    return "None";
}

std::string channels_text(const ChannelFlags& flags) {
    std::string channels = "[";
    auto add_channel = [&](const char* n) {
        // The text starts as a lone bracket, so a length above 1 means a name is already there and
        // a comma is due. With mean and count set the result is ['mean', 'count'], and with no
        // flag set it is [].
        if (channels.size() > 1) channels += ", ";
        channels += quoted(n);
    };
    if (flags.mean) add_channel("mean");
    if (flags.count) add_channel("count");
    if (flags.class_freq) add_channel("class_freq");
    channels += "]";
    return channels;
}

const char* leakage_name(const quorvel::LeakageScheme& lk) {
    using quorvel::LeakageKind;
    // Any kind other than Ordered and KFold prints as loo, so a new LeakageKind needs a case of
    // its own here.
    return lk.kind == LeakageKind::Ordered ? "ordered" : lk.kind == LeakageKind::KFold ? "kfold" : "loo";
}

using Keywords = std::vector<std::pair<const char*, std::string>>;

// Every constructor keyword with its stored value, in signature order.
Keywords booster_keywords(const PyBooster& b) {
    using namespace quorvel;
    const Config& c = b.config;
    // Null when no outer bag is stored. The bag keywords then print 0 and 1.0, and the cell refit
    // pair None and 2.0.
    const auto* bag = c.booster.ensemble.outer_bag();
    const LeakageScheme& lk = b.ts_mean.leakage;
    auto size_text = [](std::size_t v) { return std::to_string(v); };
    // Settings that are stored only when in use print their constructor default otherwise. Those
    // literals, such as 5 for ridge_refit_max_iter, have to follow BoosterArgs. Modes come back in
    // their main spelling: a booster made with hist_precision='i32' prints 'quantized'.
    return {
        {"n_trees", std::to_string(c.n_trees)},
        {"learning_rate", f32(c.learning_rate)},
        {"lambda_", f32(c.lambda)},
        {"lambda_scale_invariant", py_bool(c.lambda_scale_invariant)},
        {"l1_leaf", f32(c.l1_leaf)},
        {"min_split_gain", f32(c.min_split_gain)},
        {"max_delta_step", opt(c.max_delta_step, f32)},
        {"max_delta_step_gated", gated_step_text(c.max_delta_step_gated)},
        {"max_bin", std::to_string(b.bin.max_bin)},
        {"objective", quoted(b.objective.name())},
        {"tweedie_rho", f32(b.objective.rho)},
        {"min_data_in_leaf", std::to_string(b.credibility.min_data_in_leaf)},
        {"min_sum_hessian_in_leaf", f32(b.credibility.min_sum_hessian_in_leaf)},
        {"min_weight_sum_in_leaf", f32(b.credibility.min_weight_sum_in_leaf)},
        {"path_smooth", f32(b.credibility.path_smooth)},
        {"subsample", c.row_sampling.is_mvs() ? f32(c.row_sampling.rate) : "None"},
        {"colsample_bytree", f32(c.colsample_bytree)},
        {"learning_rate_decay", f32(c.learning_rate_decay)},
        {"validation_fraction", opt(c.validation_fraction, f32)},
        {"early_stopping_rounds", std::to_string(c.early_stopping_rounds)},
        {"early_stopping_adaptive", opt(c.early_stopping_adaptive, f64)},
        {"early_stopping_min_delta", f64(c.early_stopping_min_delta)},
        {"interaction_gain_hurdle", f32(c.interaction_gain_hurdle)},
        {"interaction_gain_hurdle_mode", c.interaction_gain_hurdle_adaptive ? "'adaptive'" : "'fixed'"},
        {"leaf_refine_steps", std::to_string(c.leaf_refine_steps)},
        {"leaf_refine_backtracks", std::to_string(c.leaf_refine_backtracks)},
        {"refine_closed_form_tier2", py_bool(c.refine_closed_form_tier2)},
        {"incremental_mu", py_bool(c.incremental_mu)},
        {"mvs_min_rows", std::to_string(c.row_sampling.is_mvs() ? c.row_sampling.min_rows : 1u)},
        {"hist_precision", c.quantized_histograms ? "'quantized'" : "'full'"},
        {"n_bags", std::to_string(bag ? bag->n_bags : 0)},
        {"bag_subsample", f32(bag ? bag->bag_subsample : 1.0f)},
        {"ridge_refit_l2", c.booster.refit ? f32(c.booster.refit->l2) : "None"},
        {"ridge_refit_max_iter", std::to_string(c.booster.refit ? c.booster.refit->max_iter : 5)},
        {"nesterov", "False"},
        {"dart_drop_rate", c.booster.dart ? f32(c.booster.dart->drop_rate) : "None"},
        {"random_strength", f32(c.booster.random_strength)},
        {"reanchor", py_bool(c.booster.reanchor)},
        {"reanchor_slope", py_bool(c.booster.reanchor_slope)},
        {"max_interaction_order", std::to_string(b.interaction.max_order)},
        {"max_depth", std::to_string(b.interaction.max_depth)},
        {"table_budget_cells", std::to_string(b.interaction.table_budget_cells)},
        {"table_budget_order_shrink", f32(b.interaction.table_budget_order_shrink)},
        {"cat_smooth", b.ts_mean.smooth.is_auto() ? "None" : f32(b.ts_mean.smooth.m)},
        {"cat_target", b.ts_mean.target.kind == CatTargetKind::LogMean ? "'log_mean'" : "'mean'"},
        {"cat_leakage", quoted(leakage_name(lk))},
        {"cat_n_perms", std::to_string(lk.kind == LeakageKind::Ordered ? lk.n_perms : 1u)},
        {"cat_k", std::to_string(lk.kind == LeakageKind::KFold ? lk.k : 5u)},
        {"cat_min_data_per_group", f32(b.ts_mean.min_data_per_group)},
        {"cat_direct_max_levels", std::to_string(b.ts_mean.one_hot_max_size)},
        {"cat_channels", channels_text(b.channels)},
        {"cat_count_min_levels", std::to_string(b.cat_count_min_levels)},
        {"cat_class_freq_min_levels", std::to_string(b.cat_class_freq_min_levels)},
        {"cell_refit_base", bag && bag->cell_refit ? f64(bag->cell_refit->base) : "None"},
        {"cell_refit_gamma", f64(bag && bag->cell_refit ? bag->cell_refit->gamma : 2.0)},
        {"seed", std::to_string(b.seed)},
        {"n_jobs", b.n_jobs ? size_text(*b.n_jobs) : "None"},
        {"fit_pool_width", b.fit_pool_width ? size_text(*b.fit_pool_width) : "None"},
    };
}

// The values are already Python source text, quotes included, so they are joined as they stand:
// _Booster(n_trees=1000, learning_rate=0.05, ...).
std::string render(const PyBooster& b) {
    const Keywords kv = booster_keywords(b);
    std::string out = "_Booster(";
    for (std::size_t i = 0; i < kv.size(); ++i) {
        if (i) out += ", ";
        out += kv[i].first;
        out += '=';
        out += kv[i].second;
    }
    out += ')';
    return out;
}

// ---------------------------------------------------------------------------
// Type slots.

PyObject* booster_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        // Arguments are parsed and validated before any Python object exists, so a refused call
        // has nothing to undo.
        BoosterArgs a;
        if (!parse(kBoosterTable, args, kwargs, a)) return nullptr;
        std::optional<PyBooster> b = build(a);
        if (!b) return nullptr;
        // Allocated before the Python object, so that a throwing new cannot strand a half-made
        // one.
        auto* rec = new PyBooster(std::move(*b));
        PyObject* self = type->tp_alloc(type, 0);
        // tp_alloc sets the Python error itself when it fails. No object owns the record yet, so
        // it has to be deleted by hand.
        if (!self) {
            delete rec;
            return nullptr;
        }
        // Ownership passes to the object here, and booster_dealloc frees the record from now on.
        reinterpret_cast<BoosterObject*>(self)->booster = rec;
        return self;
    });
}

void booster_dealloc(PyObject* self) {
    // Read first, because self is gone after tp_free. An instance of a heap type holds a reference
    // to its type; it is released last, since tp_free is still reached through the type.
    PyTypeObject* type = Py_TYPE(self);
    // Deleting a null pointer does nothing, so an object without a record can pass through here
    // too.
    delete reinterpret_cast<BoosterObject*>(self)->booster;
    reinterpret_cast<BoosterObject*>(self)->booster = nullptr;
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* booster_repr(PyObject* self) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const PyBooster* b = reinterpret_cast<BoosterObject*>(self)->booster;
        // An object without a record gets a placeholder, as render would read through the null
        // pointer.
        if (!b) return PyUnicode_FromString("_Booster(<uninitialised>)");
        std::string text = render(*b);
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
}

PyObject* g_booster_type = nullptr;  // kept for the life of the process

}  // namespace

PyBooster PyBooster::clone() const { return PyBooster(*this); }

// The caller gets a borrowed reference and must not release it. On failure the result is null with
// a Python error set; the cache is written only on success, so the next call tries again. The GIL
// must be held, as for the C API calls inside.
PyObject* booster_type() {
    if (g_booster_type) return g_booster_type;
    // Static because the type's method objects keep pointers to these entries for as long as they
    // live. The fit functions also receive a keyword dict, which PyCFunction has no parameter for;
    // hence the casts, and the METH_KEYWORDS flag that tells Python to pass it.
    static PyMethodDef methods[] = {
        {"fit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(booster_fit)),
         METH_VARARGS | METH_KEYWORDS, nullptr},
        {"fit_multiclass", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(booster_fit_multiclass)),
         METH_VARARGS | METH_KEYWORDS, nullptr},
        {"fit_prune_folds", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(booster_fit_prune_folds)),
         METH_VARARGS | METH_KEYWORDS, nullptr},
        {"fit_prune_selection",
         reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(booster_fit_prune_selection)),
         METH_VARARGS | METH_KEYWORDS, nullptr},
        {"fit_multiclass_pruned",
         reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(booster_fit_multiclass_pruned)),
         METH_VARARGS | METH_KEYWORDS, booster_fit_multiclass_pruned_doc()},
        {nullptr, nullptr, 0, nullptr},
    };
    // These indexes follow the order of the entries above, so reordering the table means
    // renumbering here. The texts must be in place before PyType_FromSpec reads the table; the
    // fifth entry already carries its own.
    methods[0].ml_doc = booster_fit_doc();
    methods[1].ml_doc = booster_fit_multiclass_doc();
    methods[2].ml_doc = booster_fit_prune_folds_doc();
    methods[3].ml_doc = booster_fit_prune_selection_doc();
    static PyType_Slot slots[] = {
        {Py_tp_methods, methods},
        {Py_tp_new, reinterpret_cast<void*>(&booster_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&booster_dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(&booster_repr)},
        {Py_tp_doc, nullptr},
        {0, nullptr},
    };
    // Slot 4 is the Py_tp_doc entry, left null above until the text is built from the keyword
    // table. A slot inserted before it shifts the index.
    slots[4].pfunc = const_cast<char*>(docstring(kBoosterTable));
    // The size covers the whole BoosterObject, so that tp_alloc leaves room for the record
    // pointer. Without Py_TPFLAGS_BASETYPE Python code cannot subclass the type, and the immutable
    // flag keeps it from setting attributes on it.
    static PyType_Spec type_spec = {
        "_quorvel._Booster",
        static_cast<int>(sizeof(BoosterObject)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
        slots,
    };
    PyObject* type = PyType_FromSpec(&type_spec);
    if (!type) return nullptr;
    g_booster_type = type;
    return g_booster_type;
}

// Lends out the record without passing on ownership: the pointer is good only while o is alive, so
// the caller must hold a reference to o for as long as it uses the settings. An object of another
// type gives null and a TypeError that names the type received.
const PyBooster* booster_of(PyObject* o) {
    PyObject* type = booster_type();
    if (!type) return nullptr;
    if (!PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(type))) {
        std::string msg = "expected a _Booster, got '" + type_name(o) + "'";
        set_error(PyExc_TypeError, msg);
        return nullptr;
    }
    return reinterpret_cast<BoosterObject*>(o)->booster;
}

}  // namespace qpy
