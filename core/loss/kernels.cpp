/*
 * Formats the error messages for failed row checks and holds the length check, resize and deviance
 * finalisation that the objectives' row loops share. The message builders mostly just format: the
 * loop has already found the bad row and passes its index and values. A pass checks lengths first,
 * then sizes any output and runs its rows; a deviance pass ends by handing its summed pair to the
 * finaliser.
 */
#include "kernels.hpp"

namespace quorvel::loss_kernels {

QmError length_error(std::string_view label, std::string_view op, std::size_t n_y, std::string_view other,
                     std::size_t n_other) {
    return QmError::shape_mismatch(format("{} {}: y={}, {}={}", label, op, n_y, other, n_other));
}

QmError y_error(std::string_view label, std::size_t row, float y) { return named_value_error(label, "y", row, y); }

namespace {

template <class T>
QmError value_error(std::string_view label, std::string_view name, std::size_t row, T v, std::string_view rule) {
    return QmError::invalid_input(format("{} {}[{}] must be {}, got {}", label, name, row, rule, v));
}

}  // namespace

QmError named_value_error(std::string_view label, std::string_view name, std::size_t row, float v) {
    return value_error(label, name, row, v, "finite");
}

QmError named_value_error(std::string_view label, std::string_view name, std::size_t row, double v) {
    return value_error(label, name, row, v, "finite");
}

QmError nonnegative_value_error(std::string_view label, std::string_view name, std::size_t row, float v) {
    return value_error(label, name, row, v, "finite and >= 0");
}

QmError nonnegative_value_error(std::string_view label, std::string_view name, std::size_t row, double v) {
    return value_error(label, name, row, v, "finite and >= 0");
}

QmError weight_error(std::string_view label, std::size_t row, float w) {
    return nonnegative_value_error(label, "weight", row, w);
}

QmError mu_error(std::string_view label, std::size_t row, double mu) {
    return QmError::invalid_input(format("{} mu[{}] must be finite, got {}", label, row, mu));
}

// Call only for a row that has already failed its checks: weight is the fall-through and is not
// tested here. The order picks the message, so y = NaN with w = -1 reports y.
QmError row_input_error(std::string_view label, std::size_t row, float y, float r, float w) {
    if (!std::isfinite(y)) return y_error(label, row, y);
    if (!std::isfinite(r)) return named_value_error(label, "raw", row, r);
    return weight_error(label, row, w);
}

QmError nonfinite_gh_error(std::string_view label, std::size_t row, float g, float h) {
    return QmError::invalid_input(format("{} grad_hess row {} produced non-finite g/h: g={}, h={}", label, row, g, h));
}

// On success all three lengths are equal, which the row loops rely on when they index raw pointers
// without bounds checks.
Status check_lengths(std::string_view label, std::string_view op, std::size_t n_y, std::size_t n_raw,
                     std::size_t n_weight) {
    if (n_raw != n_y) return fail(length_error(label, op, n_y, "raw", n_raw));
    if (n_weight != n_raw) return fail(length_error(label, op, n_y, "weight", n_weight));
    return {};
}

// When the hessian resize fails, the gradient has already been resized, so the two lists may
// differ in length after an error.
Status resize_grad_hess(GradHess& out, std::size_t n) {
    QM_TRY(try_resize(out.g, n, "gradient"));
    QM_TRY(try_resize(out.h, n, "hessian"));
    return {};
}

Result<float> finalize_deviance(std::string_view label, FoldPair total) {
    // The negated test also refuses a NaN sum. Zero rows leave the sum at 0.0 and fail here too.
    if (!(total.w > 0.0)) return err_invalid_input("{} deviance: all-zero weights", label);
    const float d = static_cast<float>(total.dev);
    // Both widths are tested because a finite f64 total such as 1e39 lies beyond the f32 maximum
    // of about 3.4e38 and narrows to infinity.
    if (!std::isfinite(total.dev) || !std::isfinite(d))
        return err_invalid_input("{} deviance is not finite/representable as f32: {}", label, total.dev);
    return d;
}

}  // namespace quorvel::loss_kernels
