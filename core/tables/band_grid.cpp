/*
 * Turns a row's merged cells into a position in a banded table's values, with an error in place of
 * any out-of-range read.
 */
#include "band_grid.hpp"

#include <algorithm>
#include <limits>

namespace quorvel::banding {

std::unexpected<QmError> err_index(const char* keyword) {
    return err_internal("banding: {} index out of range", keyword);
}

std::uint64_t count_product(std::span<const std::size_t> counts) noexcept {
    std::uint64_t p = 1;
    // Overflow returns at once, so a zero count after it no longer brings the product to 0.
    for (std::size_t c : counts)
        if (__builtin_mul_overflow(p, static_cast<std::uint64_t>(c), &p)) return std::numeric_limits<std::uint64_t>::max();
    return p;
}

std::vector<std::uint32_t> identity_cells(std::size_t n) {
    std::vector<std::uint32_t> m(n);
    for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint32_t>(i);
    return m;
}

Result<std::size_t> Banded::flat_of_cells(std::span<const std::vector<std::uint32_t>> columns, std::size_t row) const {
    const std::size_t axes = std::min({raw.size(), band_of.size(), bands.size()});
    std::size_t index = 0;
    for (std::size_t k = 0; k < axes; ++k) {
        // Columns are indexed by raw feature first, then by row.
        if (raw[k] >= columns.size() || columns[raw[k]].size() <= row) return err_index("row cell");
        const std::uint32_t c = columns[raw[k]][row];
        if (c >= band_of[k].size()) return err_index("band map");
        // Horner step: band counts {3, 4} with bands 2 and 1 give (0 * 3 + 2) * 4 + 1 = 9.
        index = index * bands[k] + band_of[k][c];
    }
    return index;
}

}  // namespace quorvel::banding
