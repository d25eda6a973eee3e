/*
 * Refuses per-row lists of the wrong length or with unusable values, naming the first offender;
 * the length checks run ahead of the value scan, which indexes the lists unchecked.
 */
#include "row_checks.hpp"

#include <cmath>

#include "../format.hpp"
#include "kernels.hpp"

namespace quorvel {

Status check_row_count(std::string_view label, std::string_view name, std::size_t len, std::size_t n_rows) {
    if (len != n_rows) return err_shape("{} {} len {} != n_rows {}", label, name, len, n_rows);
    return {};
}

Status check_row_values(std::string_view label, std::size_t n_rows, std::span<const RowValues> lists) {
    for (const RowValues& l : lists) QM_TRY(check_row_count(label, l.name, l.values.size(), n_rows));
    for (std::size_t i = 0; i < n_rows; ++i)
        for (const RowValues& l : lists) {
            const double v = l.values[i];
            // The finite test is needed beside the sign test because NaN and +inf would both pass
            // v < 0.0; it still picks its text by l.nonnegative.
            if (!std::isfinite(v)) [[unlikely]]
                return fail(l.nonnegative ? loss_kernels::nonnegative_value_error(label, l.name, i, v)
                                          : loss_kernels::named_value_error(label, l.name, i, v));
            if (l.nonnegative && v < 0.0) [[unlikely]]
                return fail(loss_kernels::nonnegative_value_error(label, l.name, i, v));
        }
    return {};
}

}  // namespace quorvel
