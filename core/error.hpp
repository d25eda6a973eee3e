// The engine's single error type and result convention.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "format.hpp"

namespace quorvel {

// The six invariants of a lossless table decomposition (and the structural
// tree budget). Numbered in declaration order; that number is stored.
enum class Invariant : std::uint8_t {
    FeatureBudget = 0,
    Decomposability = 1,
    MassConservation = 2,
    Reconstruction = 3,
    VarianceSum = 4,
    ThreeWayEqual = 5,
};

std::string_view invariant_text(Invariant inv) noexcept;

enum class ErrorKind : std::uint8_t {
    InvalidInput = 0,
    DtypeMismatch = 1,
    ShapeMismatch = 2,
    InvalidConfig = 3,
    InvariantViolated = 4,
    ExactnessFirewall = 5,
    TableBudgetExceeded = 6,
    Serialization = 7,
    InternalBug = 8,
    Interrupted = 9,  // the caller asked the call to stop (util/cancel.hpp)
};

struct QmError {
    ErrorKind kind = ErrorKind::InternalBug;
    // Payload text: the message for the text kinds, the expected dtype for
    // DtypeMismatch, the materialised object for TableBudgetExceeded.
    std::string text;
    Invariant invariant = Invariant::FeatureBudget;
    std::uint64_t cells = 0;
    std::uint64_t budget = 0;

    static QmError invalid_input(std::string t) { return {ErrorKind::InvalidInput, std::move(t)}; }
    static QmError dtype_mismatch(std::string t) { return {ErrorKind::DtypeMismatch, std::move(t)}; }
    static QmError shape_mismatch(std::string t) { return {ErrorKind::ShapeMismatch, std::move(t)}; }
    static QmError invalid_config(std::string t) { return {ErrorKind::InvalidConfig, std::move(t)}; }
    static QmError invariant_violated(Invariant inv) {
        QmError e{ErrorKind::InvariantViolated, {}};
        e.invariant = inv;
        return e;
    }
    static QmError exactness_firewall(std::string t) { return {ErrorKind::ExactnessFirewall, std::move(t)}; }
    static QmError table_budget_exceeded(std::string what, std::uint64_t cells, std::uint64_t budget) {
        QmError e{ErrorKind::TableBudgetExceeded, std::move(what)};
        e.cells = cells;
        e.budget = budget;
        return e;
    }
    static QmError serialization(std::string t) { return {ErrorKind::Serialization, std::move(t)}; }
    static QmError internal_bug(std::string t) { return {ErrorKind::InternalBug, std::move(t)}; }
    static QmError interrupted() { return {ErrorKind::Interrupted, {}}; }
    // "{name} allocation failed"
    static QmError allocation_failed(std::string_view name) {
        return internal_bug(std::string(name) + " allocation failed");
    }
    // Whether this is an allocation failure (the form above): the caller's
    // resource limit rather than a fault of the engine.
    bool is_allocation_failure() const {
        return kind == ErrorKind::InternalBug && text.ends_with(" allocation failed");
    }

    // The full one-line display text, prefix included.
    std::string render() const;

    bool operator==(const QmError&) const = default;
};

template <class T>
using Result = std::expected<T, QmError>;
using Status = std::expected<void, QmError>;

inline std::unexpected<QmError> fail(QmError e) { return std::unexpected<QmError>(std::move(e)); }

// Formatted constructors: err_invalid_input("weight len {} != n_rows {}", a, b).
// One callable per text kind; the pattern is rendered by `format`.
template <ErrorKind Kind>
struct FormattedError {
    template <class... A>
    std::unexpected<QmError> operator()(std::string_view p, const A&... a) const {
        return fail(QmError{Kind, format(p, a...)});
    }
};
inline constexpr FormattedError<ErrorKind::InvalidInput> err_invalid_input{};
inline constexpr FormattedError<ErrorKind::ShapeMismatch> err_shape{};
inline constexpr FormattedError<ErrorKind::InvalidConfig> err_config{};
inline constexpr FormattedError<ErrorKind::InternalBug> err_internal{};
inline constexpr FormattedError<ErrorKind::Serialization> err_serialization{};
inline std::unexpected<QmError> err_invariant(Invariant inv) { return fail(QmError::invariant_violated(inv)); }
// An index that escaped its range inside the engine: an internal fault with
// a fixed text, cheap enough for the checks of the hot loops.
inline std::unexpected<QmError> err_oob(const char* text) { return fail(QmError::internal_bug(text)); }

}  // namespace quorvel

#define QM_CAT_(a, b) a##b
#define QM_CAT(a, b) QM_CAT_(a, b)

// Propagate the error of a Result/Status expression.
#define QM_TRY(expr)                                                        \
    do {                                                                    \
        auto&& qm_try_r_ = (expr);                                          \
        if (!qm_try_r_) return ::quorvel::fail(std::move(qm_try_r_).error()); \
    } while (0)

// Declare-or-assign `lhs` from the value of a Result expression, or propagate.
#define QM_TRY_ASSIGN(lhs, expr) QM_TRY_ASSIGN_(QM_CAT(qm_try_v_, __LINE__), lhs, expr)
#define QM_TRY_ASSIGN_(tmp, lhs, expr)                                \
    auto tmp = (expr);                                                \
    if (!tmp) return ::quorvel::fail(std::move(tmp).error());         \
    lhs = std::move(*tmp)
