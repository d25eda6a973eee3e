#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/support/parsers.hpp"

#include <cmath>

#include "core/loss/objectives.hpp"
#include "core/serialize/rating_basis.hpp"
#include "core/format.hpp"
#include "python/support/errors.hpp"
#include "python/support/ref.hpp"

namespace qpy {

using quorvel::CatTarget;
using quorvel::err_config;
using quorvel::LeakageScheme;
using quorvel::Result;

namespace {

// Code point of the UTF-8 sequence starting at s[i]; `len` gets its length.
// A malformed byte reads as itself (it is never white space).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) -> int {
        if (i + k >= s.size()) return -1;
        const auto b = static_cast<unsigned char>(s[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (b0 < 0x80) {
        len = 1;
        return b0;
    }
    int need = (b0 & 0xE0) == 0xC0 ? 1 : (b0 & 0xF0) == 0xE0 ? 2 : (b0 & 0xF8) == 0xF0 ? 3 : 0;
    char32_t cp = need == 1 ? (b0 & 0x1F) : need == 2 ? (b0 & 0x0F) : (b0 & 0x07);
    for (int k = 1; k <= need; ++k) {
        int c = cont(static_cast<std::size_t>(k));
        if (c < 0) {
            len = 1;
            return b0;
        }
        cp = (cp << 6) | static_cast<char32_t>(c);
    }
    if (need == 0) {
        len = 1;
        return b0;
    }
    len = static_cast<std::size_t>(need) + 1;
    return cp;
}

// The Unicode White_Space property.
bool is_white(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string trim_lower(std::string_view s) { return lower(trim(s)); }

PyObject* gate_type_error() {
    PyErr_SetString(PyExc_TypeError,
                    "max_delta_step_gated must be None, a bool, 'auto'/'off', a (collapse_threshold, capped_step) "
                    "pair, or a dict with those keys");
    return nullptr;
}

}  // namespace

std::string trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t len = 1;
        if (!is_white(decode_at(s, begin, len))) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t len = 1;
        char32_t c = decode_at(s, start, len);
        if (start + len != end || !is_white(c)) break;
        end = start;
    }
    return std::string(s.substr(begin, end - begin));
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string dash(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c == '-') c = '_';
    return out;
}

namespace {

// Every spelling the objective accepts, canonical name first in each kind:
// the parse and the refusal's list of names both read it.
struct ObjectiveSpelling {
    std::string_view text;
    Objective::Kind kind;
};
constexpr ObjectiveSpelling kObjectiveSpellings[] = {
    {"squared_error", Objective::Kind::SquaredError}, {"l2", Objective::Kind::SquaredError},
    {"regression", Objective::Kind::SquaredError},    {"squarederror", Objective::Kind::SquaredError},
    {"logistic", Objective::Kind::Logistic},          {"log_loss", Objective::Kind::Logistic},
    {"classifier", Objective::Kind::Logistic},        {"binary_logloss", Objective::Kind::Logistic},
    {"poisson", Objective::Kind::Poisson},            {"gamma", Objective::Kind::Gamma},
    {"tweedie", Objective::Kind::Tweedie},
};

// 'squared_error', 'l2', ..., 'tweedie'
std::string objective_spellings_text() {
    std::string out;
    for (const ObjectiveSpelling& s : kObjectiveSpellings) {
        if (!out.empty()) out += ", ";
        out += '\'';
        out += s.text;
        out += '\'';
    }
    return out;
}

}  // namespace

Result<Objective> Objective::parse(const std::optional<std::string>& text, float tweedie_rho) {
    const std::string t = text ? lower(dash(*text)) : std::string("squared_error");
    for (const ObjectiveSpelling& s : kObjectiveSpellings) {
        if (t != s.text) continue;
        if (s.kind == Kind::Tweedie) {
            QM_TRY(quorvel::Tweedie::try_new(tweedie_rho));
            return Objective{Kind::Tweedie, tweedie_rho};
        }
        return Objective{s.kind};
    }
    return err_config("unknown objective `{}`; the objective must be one of {}", t, objective_spellings_text());
}

Result<quorvel::TableBudget> parse_table_budget(const std::optional<std::string>& text) {
    using quorvel::TableOverflow;
    const std::string t = text ? lower(*text) : std::string("factored");
    quorvel::TableBudget budget;  // 2,000,000 cells per table, 32,000,000 for the bank
    if (t == "factored" || t == "factor") budget.overflow = TableOverflow::factored();
    else if (t == "sparse" || t == "sparse_fallback") budget.overflow = TableOverflow::sparse_fallback(0.05);
    else if (t == "error" || t == "hard") budget.overflow = TableOverflow::fail();
    else return err_config("overflow must be 'factored', 'error', or 'sparse', got `{}`", t);
    return budget;
}

Result<std::optional<quorvel::RatingBasis>> parse_rating_basis(const std::optional<std::string>& text) {
    if (!text) return std::optional<quorvel::RatingBasis>{};
    auto basis = quorvel::read_rating_basis(*text);
    if (!basis) return quorvel::err_serialization("could not parse RatingBasis JSON: {}", basis.error().text);
    return std::optional<quorvel::RatingBasis>(std::move(*basis));
}

const char* Objective::name() const {
    switch (kind) {
        case Kind::SquaredError: return "squared_error";
        case Kind::Logistic: return "logistic";
        case Kind::Poisson: return "poisson";
        case Kind::Gamma: return "gamma";
        case Kind::Tweedie: return "tweedie";
    }
    return "squared_error";
}

quorvel::ObjectiveTag Objective::tag() const {
    using quorvel::Link;
    using quorvel::LossId;
    switch (kind) {
        case Kind::SquaredError: return {Link::Identity, LossId::SquaredError, std::nullopt};
        case Kind::Logistic: return {Link::Logit, LossId::Logistic, std::nullopt};
        case Kind::Poisson: return {Link::Log, LossId::Poisson, std::nullopt};
        case Kind::Gamma: return {Link::Log, LossId::Gamma, std::nullopt};
        case Kind::Tweedie: return {Link::Log, LossId::Tweedie, rho};
    }
    return {};
}

Result<std::shared_ptr<const quorvel::Loss>> Objective::make_loss() const { return quorvel::loss_from_tag(tag()); }

Result<CatTarget> parse_cat_target(const std::optional<std::string>& text) {
    if (!text) return CatTarget::mean();
    const std::string t = trim_lower(*text);
    if (t == "mean" || t == "rate") return CatTarget::mean();
    if (t == "log" || t == "logmean" || t == "log_mean") return CatTarget::log_mean();
    return err_config("cat_target must be 'mean' or 'log_mean', got {:?}", t);
}

Result<LeakageScheme> parse_cat_leakage(const std::optional<std::string>& text, std::uint32_t n_perms,
                                        std::uint32_t k) {
    if (!text) return LeakageScheme::kfold(k);
    const std::string t = trim_lower(*text);
    if (t == "kfold" || t == "k_fold" || t == "crossfit" || t == "cross_fit") return LeakageScheme::kfold(k);
    if (t == "ordered") return LeakageScheme::ordered(n_perms);
    if (t == "loo" || t == "leaveoneout" || t == "leave_one_out") return LeakageScheme::leave_one_out();
    return err_config("cat_leakage must be 'kfold', 'ordered', or 'loo', got {:?}", t);
}

Result<ChannelFlags> parse_cat_channels(const std::optional<std::vector<std::string>>& entries) {
    if (!entries || entries->empty()) return ChannelFlags{};
    bool mean = false;
    bool count = false;
    bool class_freq = false;
    for (const std::string& e : *entries) {
        const std::string t = trim_lower(e);
        if (t == "mean")
            mean = true;
        else if (t == "count")
            count = true;
        else if (t == "class" || t == "classfreq" || t == "class_freq")
            class_freq = true;
        else
            return err_config("cat_channels entries must be 'mean', 'count' or 'class_freq', got {:?}", t);
    }
    // The mean channel stands in unless class frequencies replace it.
    return ChannelFlags{mean || !class_freq, count, class_freq};
}

Result<Objective> loss_choice_from_tag(const quorvel::ObjectiveTag& tag) {
    using quorvel::LossId;
    switch (tag.loss) {
        case LossId::SquaredError: return Objective{Objective::Kind::SquaredError};
        case LossId::Logistic: return Objective{Objective::Kind::Logistic};
        case LossId::Poisson: return Objective{Objective::Kind::Poisson};
        case LossId::Gamma: return Objective{Objective::Kind::Gamma};
        case LossId::Tweedie: {
            const float rho = tag.tweedie_rho.value_or(1.5f);
            if (!(std::isfinite(rho) && rho > 1.0f && rho < 2.0f))
                return err_config("Tweedie rho must be in (1, 2) exclusive, got {}", rho);
            return Objective{Objective::Kind::Tweedie, rho};
        }
        case LossId::Softmax: return err_config("pruning is not supported for multiclass (softmax) models");
    }
    return err_config("pruning is not supported for multiclass (softmax) models");
}

std::optional<quorvel::DeltaStepGatePolicy> parse_gated_step_policy(PyObject* value) {
    using quorvel::DeltaStepGatePolicy;
    if (!value || value == Py_None) return DeltaStepGatePolicy::objective_default();
    if (PyBool_Check(value)) {
        return value == Py_True ? DeltaStepGatePolicy::objective_default() : DeltaStepGatePolicy::off();
    }
    if (PyUnicode_Check(value)) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(value, &n);
        if (!s) return std::nullopt;
        const std::string t = trim_lower(std::string_view(s, static_cast<std::size_t>(n)));
        if (t == "auto" || t == "on" || t == "default" || t == "objective")
            return DeltaStepGatePolicy::objective_default();
        if (t == "off" || t == "none" || t == "disabled") return DeltaStepGatePolicy::off();
        std::string msg = quorvel::format(
            "max_delta_step_gated: unknown mode {:?} (expected 'auto' or 'off', a (collapse_threshold, "
            "capped_step) pair, a dict, True/False, or None)",
            t);
        set_error(PyExc_ValueError, msg);
        return std::nullopt;
    }
    quorvel::GatedDeltaStep gate;
    if (PyDict_Check(value)) {
        const char* keys[2] = {"collapse_threshold", "capped_step"};
        float* dest[2] = {&gate.collapse_threshold, &gate.capped_step};
        for (int i = 0; i < 2; ++i) {
            PyObject* item = PyDict_GetItemString(value, keys[i]);  // borrowed
            if (!item) {
                if (PyErr_Occurred()) return std::nullopt;
                std::string msg = quorvel::format("max_delta_step_gated dict is missing required key {:?}", keys[i]);
                set_error(PyExc_ValueError, msg);
                return std::nullopt;
            }
            double v = PyFloat_AsDouble(item);
            if (v == -1.0 && PyErr_Occurred()) return std::nullopt;
            *dest[i] = static_cast<float>(v);
        }
    } else if (PySequence_Check(value)) {
        Ref it = Ref::steal(PyObject_GetIter(value));
        if (!it) {
            PyErr_Clear();
            gate_type_error();
            return std::nullopt;
        }
        std::vector<float> values;
        while (true) {
            Ref item = Ref::steal(PyIter_Next(it.get()));
            if (!item) {
                if (PyErr_Occurred()) {
                    PyErr_Clear();
                    gate_type_error();
                    return std::nullopt;
                }
                break;
            }
            double v = PyFloat_AsDouble(item.get());
            if (v == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                gate_type_error();
                return std::nullopt;
            }
            values.push_back(static_cast<float>(v));
        }
        if (values.size() != 2) {
            std::string msg = quorvel::format(
                "max_delta_step_gated sequence must be (collapse_threshold, capped_step), got {} element(s)",
                values.size());
            set_error(PyExc_ValueError, msg);
            return std::nullopt;
        }
        gate.collapse_threshold = values[0];
        gate.capped_step = values[1];
    } else {
        gate_type_error();
        return std::nullopt;
    }
    if (auto st = gate.validate(); !st) {
        py_err(std::move(st).error());
        return std::nullopt;
    }
    return DeltaStepGatePolicy::explicit_gate(gate);
}

}  // namespace qpy
