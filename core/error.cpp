/*
 * Turns error values into one-line display text. render picks a prefix by error kind and appends
 * the payload, and for a broken invariant it takes the wording from invariant_text instead of the
 * payload. Neither function changes state or reports failure.
 */
#include "error.hpp"

namespace quorvel {

std::string_view invariant_text(Invariant inv) noexcept {
    switch (inv) {
        case Invariant::FeatureBudget: return "FeatureBudget (I1: depth-3, \u22643 distinct raw features)";
        case Invariant::Decomposability: return "Decomposability (purity: every table slice has w-mean zero)";
        case Invariant::MassConservation: return "MassConservation (signed w-mass conserved)";
        case Invariant::Reconstruction: return "Reconstruction (ensemble == intercept + \u03a3 tables)";
        case Invariant::VarianceSum: return "VarianceSum (\u03c3\u00b2(F) == \u03a3 \u03c3\u00b2(f_u))";
        case Invariant::ThreeWayEqual: return "ThreeWayEqual (tree == table == Shapley sum)";
    }
    // The switch has no default, so only a value outside the enumerators gets here, such as 6 cast
    // to Invariant.
    return "unknown invariant";
}

std::string QmError::render() const {
    switch (kind) {
        case ErrorKind::InvalidInput: return "invalid input: " + text;
        case ErrorKind::DtypeMismatch: return "dtype mismatch: expected " + text;
        case ErrorKind::ShapeMismatch: return "shape mismatch: " + text;
        case ErrorKind::InvalidConfig: return "invalid config: " + text;
        case ErrorKind::InvariantViolated: return "invariant violated: " + std::string(invariant_text(invariant));
        case ErrorKind::ExactnessFirewall: return "exactness firewall: " + text;
        case ErrorKind::TableBudgetExceeded:
            // The one kind that prints numbers: text names the object, cells the size asked for
            // and budget the limit it broke.
            return format("table budget exceeded: {} would materialize {} cells (budget {})", text, cells, budget);
        case ErrorKind::Serialization: return "serialization: " + text;
        case ErrorKind::InternalBug: return "internal bug: " + text;
        case ErrorKind::Interrupted: return "interrupted";
    }
    return "internal bug: unknown error kind";
}

}  // namespace quorvel
