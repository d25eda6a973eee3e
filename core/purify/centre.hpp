// Centring a dense table along one axis: the arithmetic every purification
// shares (merged-cell tables, band-grid tables, and the purity check that
// measures what centring would remove).
//
// A table is read as an outer x n x inner block with the centred axis in the
// middle. A mean cell adds its n terms in ascending position, each formed as
// value x weight in 64 bits before it is added, starting from whatever the
// mean holds (zero for a fresh one). Callers rely on this order: the sparse
// purification walks its cells so that every sum sees the same terms in the
// same order, and banks are compared bit for bit across the paths.
#pragma once

#include <cstddef>

namespace quorvel {

// mean[i] = mean[i] + block[j, i] x w[j] for j = 0..n-1, over one n x inner
// slice of the outer index; `mean` holds inner values.
inline void add_axis_mean(const double* block, std::size_t n, std::size_t inner, const double* w,
                          double* mean) noexcept {
    for (std::size_t j = 0; j < n; ++j) {
        const double* row = block + j * inner;
        for (std::size_t i = 0; i < inner; ++i) mean[i] = mean[i] + row[i] * w[j];
    }
}

// block[j, i] = block[j, i] - mean[i] over one n x inner slice.
inline void subtract_axis_mean(double* block, std::size_t n, std::size_t inner, const double* mean) noexcept {
    for (std::size_t j = 0; j < n; ++j) {
        double* row = block + j * inner;
        for (std::size_t i = 0; i < inner; ++i) row[i] = row[i] - mean[i];
    }
}

// Centres a whole outer x n x inner block: per outer index, its mean (outer x
// inner, added into what `mean` holds) and then the subtraction.
inline void centre_block(double* values, double* mean, std::size_t outer, std::size_t n, std::size_t inner,
                         const double* w) noexcept {
    for (std::size_t o = 0; o < outer; ++o) {
        double* slice = values + o * n * inner;
        double* mo = mean + o * inner;
        add_axis_mean(slice, n, inner, w, mo);
        subtract_axis_mean(slice, n, inner, mo);
    }
}

}  // namespace quorvel
