// A table on a product grid of bands (`Banded`) and the checked index
// helpers whose one message ("banding: {} index out of range") every stage
// that reads band grids shares: banding itself and the purification of
// banded banks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "../error.hpp"
#include "feature_set.hpp"

namespace quorvel::banding {

// Per raw feature, the normalized reference weight of every merged cell.
using Measure = std::vector<std::vector<double>>;

// An internal lookup that missed: the subsystem's one internal-error text.
std::unexpected<QmError> err_index(const char* keyword);

template <class V>
Result<typename V::value_type> ix(const V& v, std::size_t i, const char* keyword) {
    if (i >= v.size()) return err_index(keyword);
    return v[i];
}
template <class V>
Result<const typename V::value_type*> ix_ref(const V& v, std::size_t i, const char* keyword) {
    if (i >= v.size()) return err_index(keyword);
    return &v[i];
}
template <class V>
Result<typename V::value_type*> ix_mut(V& v, std::size_t i, const char* keyword) {
    if (i >= v.size()) return err_index(keyword);
    return &v[i];
}

// One table on a product grid of bands.
struct Banded {
    std::vector<std::size_t> raw;
    std::vector<std::vector<std::uint32_t>> band_of;  // per axis, merged cell -> band
    std::vector<std::size_t> bands;                   // band count per axis
    std::vector<double> values;                       // row-major, first axis slowest
    FeatureSet u;

    // Row-major index of a row's band cell.
    Result<std::size_t> flat_of_cells(std::span<const std::vector<std::uint32_t>> columns, std::size_t row) const;
};

// Banded tables by support, iterated in feature-set order.
using TableMap = std::map<FeatureSet, Banded>;

// The list without its entry at `pos`.
template <class T>
std::vector<T> drop_at(const std::vector<T>& v, std::size_t pos) {
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
        if (i != pos) out.push_back(v[i]);
    return out;
}

// The band map with one band per merged cell: 0, 1, ..., n - 1.
std::vector<std::uint32_t> identity_cells(std::size_t n);

// Saturating product of counts (an empty list gives 1).
std::uint64_t count_product(std::span<const std::size_t> counts) noexcept;

}  // namespace quorvel::banding
