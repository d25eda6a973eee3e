// Keyword parsers: short mode names and structured keyword values turned
// into engine settings. Each fixes its accepted spellings, the
// normalisation applied before matching and the meaning of None.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cat/encoder.hpp"
#include "core/error.hpp"
#include "core/loss/loss.hpp"
#include "core/model/config.hpp"
#include "core/serialize/rating_basis.hpp"
#include "core/tables/table_budget.hpp"

// The interpreter's object type, declared as Python.h declares it, so that
// the parsers that need no interpreter can be used without its headers.
struct _object;
typedef _object PyObject;

namespace qpy {

// Normalisations: `trim` drops leading and trailing Unicode white space,
// `lower` maps ASCII A-Z to a-z, `dash` turns every '-' into '_'.
std::string trim(std::string_view s);
std::string lower(std::string_view s);
std::string dash(std::string_view s);

// The objective of a single-output fit.
struct Objective {
    enum class Kind : std::uint8_t { SquaredError = 0, Logistic = 1, Poisson = 2, Gamma = 3, Tweedie = 4 };
    Kind kind = Kind::SquaredError;
    float rho = 1.5f;  // Tweedie only

    // None means "squared_error"; `tweedie_rho` is used only by "tweedie".
    static quorvel::Result<Objective> parse(const std::optional<std::string>& text, float tweedie_rho);
    // The canonical spelling ("squared_error", "logistic", ...).
    const char* name() const;
    // The stored tag of the objective and the engine objective of its kind.
    quorvel::ObjectiveTag tag() const;
    quorvel::Result<std::shared_ptr<const quorvel::Loss>> make_loss() const;
    bool operator==(const Objective&) const = default;
};

// Which encoding channels a categorical raw feature gets.
struct ChannelFlags {
    bool mean = true;
    bool count = false;
    bool class_freq = false;
    bool operator==(const ChannelFlags&) const = default;
};

quorvel::Result<quorvel::CatTarget> parse_cat_target(const std::optional<std::string>& text);
quorvel::Result<quorvel::LeakageScheme> parse_cat_leakage(const std::optional<std::string>& text,
                                                          std::uint32_t n_perms, std::uint32_t k);
quorvel::Result<ChannelFlags> parse_cat_channels(const std::optional<std::vector<std::string>>& entries);

// The purification cell budget of an explanation. None means "factored";
// "sparse" stores an over-budget table sparse (density limit 0.05); "error"
// refuses it. The limits are fixed: 2,000,000 cells per table, 32,000,000
// for the bank.
quorvel::Result<quorvel::TableBudget> parse_table_budget(const std::optional<std::string>& text);

// The `basis_json` of a rating export: None gives no basis; a text that does
// not read is a Serialization error "could not parse RatingBasis JSON: {}"
// carrying the reader's message and position.
quorvel::Result<std::optional<quorvel::RatingBasis>> parse_rating_basis(const std::optional<std::string>& text);

// The objective of a stored model, for pruning.
quorvel::Result<Objective> loss_choice_from_tag(const quorvel::ObjectiveTag& tag);

// The value of `max_delta_step_gated` (None, a bool, a mode text, a dict or
// a pair). nullopt with a Python error set on refusal; an explicit pair that
// the engine refuses raises through the engine error mapping.
std::optional<quorvel::DeltaStepGatePolicy> parse_gated_step_policy(PyObject* value);

}  // namespace qpy
