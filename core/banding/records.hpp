// The records of one banding run: settings and training rows from the
// caller, the working row sets, the tables under banding (`Inter`), the
// banded tables (`Banded`) and the checked index helpers whose one message
// ("banding: {} index out of range") every banding stage shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <vector>

#include "../error.hpp"
#include "../tables/bank.hpp"
#include "../tables/feature_set.hpp"

namespace quorvel {

// Settings of one banding call.
struct BandingOptions {
    double tolerance = 0.75;
    std::uint64_t max_select_rows = 60000;
    double pseudo_mass = 0.01;
    std::uint64_t pseudo_rows = 20000;
    std::uint64_t distill_sweeps = 40;
    double distill_prior_scale = 1.0;
    std::uint64_t seed = 0;
};

// The training rows, borrowed from the caller.
struct BandingRows {
    std::span<const std::vector<std::uint32_t>> column_cells;  // per raw feature, merged cell per row
    std::span<const double> h;                                 // loss curvature per row
    std::span<const double> mass;                              // weight x exposure per row
    std::span<const double> target;                            // the model's raw score per row
    double sigma = 0.0;
    double mse_cap = std::numeric_limits<double>::infinity();
};

namespace banding {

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

// A set of rows: merged cell per raw feature and a weight per row. The row
// count is the length of `w`.
struct RowSet {
    std::vector<std::vector<std::uint32_t>> cells;
    std::vector<double> w;
    std::size_t n_rows() const noexcept { return w.size(); }
};

// One table under banding; its position in the run's list is its index.
struct Inter {
    std::vector<std::size_t> raw;    // raw ids in feature-set order
    std::vector<std::size_t> cells;  // merged cell count per axis
    std::vector<AxisId> axes;
    const EffectTable* dense = nullptr;        // exactly one of the two sources is set
    const FactoredEffect* factored = nullptr;
    FeatureSet u;
    // A factored source's value at every merged cell (row-major over
    // `cells`), when it has been materialised: a box sum per cell once
    // instead of one per row read.
    std::vector<double> cell_values;

    // The table's value at one merged cell per axis.
    Result<double> at(std::span<const std::size_t> coords) const;
    // Fills cell_values for a factored source of at most max_cells cells.
    Status materialise(std::uint64_t max_cells);
};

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

}  // namespace banding
}  // namespace quorvel
