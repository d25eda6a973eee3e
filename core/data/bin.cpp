#include "bin.hpp"

#include <algorithm>
#include <bit>
#include <iterator>
#include <limits>
#include <new>
#include <type_traits>

#include "../util/alloc.hpp"
#include "../util/parallel.hpp"

namespace quorvel {

void format_value(std::string& out, const FormatSpec&, FeatureId id) {
    out += "FeatureId(";
    out += std::to_string(id.value);
    out += ')';
}

void format_value(std::string& out, const FormatSpec&, TsEncodingId id) {
    out += "TsEncodingId(";
    out += std::to_string(static_cast<unsigned>(id.value));
    out += ')';
}

std::vector<std::size_t> axes_for_raw(std::span<const AxisProvenance> provenance, FeatureId raw) {
    std::vector<std::size_t> out;
    for (std::size_t a = 0; a < provenance.size(); ++a)
        if (provenance[a].raw == raw) out.push_back(a);
    return out;
}

namespace {

constexpr std::string_view kBinOverflow = "bin index exceeded u8 (borders.len() > 253?)";

// Number of borders strictly below v, by a branch-free binary search over
// nb >= 1 ascending borders. A NaN v compares below nothing and yields 0.
inline std::size_t count_below(const float* b, std::size_t nb, float v) noexcept {
    const float* base = b;
    std::size_t len = nb;
    while (len > 1) {
        const std::size_t half = len / 2;
        base = base[half] < v ? base + half : base;
        len -= half;
    }
    return static_cast<std::size_t>(base - b) + (*base < v ? 1 : 0);
}

// Branch-free count over a table of 2^S - 1 ascending entries (borders, then
// +inf padding that no value exceeds). Rows are searched in blocks whose
// lookups are independent, so the loads of one block overlap.
template <int S>
void bin_padded_steps(const float* x, std::size_t n, const float* tab, std::uint8_t miss, std::uint8_t* o) {
    constexpr std::size_t kBlock = 16;
    std::size_t i = 0;
    for (; i + kBlock <= n; i += kBlock) {
        std::uint32_t idx[kBlock] = {};
        for (std::uint32_t step = 1u << (S - 1); step > 0; step >>= 1)
            for (std::size_t j = 0; j < kBlock; ++j) idx[j] += tab[idx[j] + step - 1] < x[i + j] ? step : 0;
        for (std::size_t j = 0; j < kBlock; ++j) {
            const float v = x[i + j];
            o[i + j] = v != v ? miss : static_cast<std::uint8_t>(idx[j] + 1);
        }
    }
    for (; i < n; ++i) {
        const float v = x[i];
        std::uint32_t k = 0;
        for (std::uint32_t step = 1u << (S - 1); step > 0; step >>= 1) k += tab[k + step - 1] < v ? step : 0;
        o[i] = v != v ? miss : static_cast<std::uint8_t>(k + 1);
    }
}

// 2 <= nb <= 254 borders.
void bin_padded(const float* x, std::size_t n, const float* b, std::size_t nb, std::uint8_t miss, std::uint8_t* o) {
    alignas(64) float tab[256];
    std::fill(std::begin(tab), std::end(tab), std::numeric_limits<float>::infinity());
    std::copy(b, b + nb, tab);
    switch (std::bit_width(nb)) {
        case 2: bin_padded_steps<2>(x, n, tab, miss, o); break;
        case 3: bin_padded_steps<3>(x, n, tab, miss, o); break;
        case 4: bin_padded_steps<4>(x, n, tab, miss, o); break;
        case 5: bin_padded_steps<5>(x, n, tab, miss, o); break;
        case 6: bin_padded_steps<6>(x, n, tab, miss, o); break;
        case 7: bin_padded_steps<7>(x, n, tab, miss, o); break;
        default: bin_padded_steps<8>(x, n, tab, miss, o); break;
    }
}

}  // namespace

Result<std::uint8_t> bin(float v, const BorderGrid& grid) {
    if (v != v) return grid.missing_bin;
    const std::size_t nb = grid.borders.size();
    const std::size_t c = nb == 0 ? 0 : count_below(grid.borders.data(), nb, v);
    if (c > 254) return err_internal(kBinOverflow);
    return static_cast<std::uint8_t>(c + 1);
}

Status bin_values_into(std::span<const float> values, const BorderGrid& grid, std::span<std::uint8_t> out) {
    if (out.size() != values.size()) return err_internal("bin output length differs from its column");
    const std::size_t n = values.size();
    const float* x = values.data();
    std::uint8_t* o = out.data();
    const std::uint8_t miss = grid.missing_bin;
    const float* b = grid.borders.data();
    const std::size_t nb = grid.borders.size();
    if (nb == 0) {
        for (std::size_t i = 0; i < n; ++i) o[i] = x[i] != x[i] ? miss : std::uint8_t{1};
    } else if (nb == 1) {
        const float b0 = b[0];
        for (std::size_t i = 0; i < n; ++i) {
            const float v = x[i];
            o[i] = v != v ? miss : (v > b0 ? std::uint8_t{2} : std::uint8_t{1});
        }
    } else if (nb <= 254) {
        // Every count fits: bins stay within 1..=255.
        bin_padded(x, n, b, nb, miss, o);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            const float v = x[i];
            if (v != v) {
                o[i] = miss;
                continue;
            }
            const std::size_t c = count_below(b, nb, v);
            if (c > 254) return err_internal(kBinOverflow);
            o[i] = static_cast<std::uint8_t>(c + 1);
        }
    }
    return {};
}

Result<std::vector<std::uint8_t>> bin_values(std::span<const float> values, const BorderGrid& grid) {
    QM_TRY_ASSIGN(std::vector<std::uint8_t> out, try_alloc<std::uint8_t>(values.size(), "binned column"));
    QM_TRY(bin_values_into(values, grid, out));
    return out;
}

namespace {

// Rows binned by one task when a whole column is binned by every thread.
constexpr std::size_t kBinRowChunk = 8 * kRowChunk;

Status bin_column_parallel(std::span<const float> values, const BorderGrid& grid, std::vector<std::uint8_t>& out) {
    QM_TRY(try_resize(out, values.size(), "binned column"));
    const std::span<std::uint8_t> bins(out);
    return for_row_chunks(values.size(), kBinRowChunk, [&](std::size_t, std::size_t lo, std::size_t hi) {
        return bin_values_into(values.subspan(lo, hi - lo), grid, bins.subspan(lo, hi - lo));
    });
}

// Frees an owned column and hands its pages back to the system at once:
// the copy was made on the caller's thread, and what one thread frees the
// heap may otherwise keep for that thread alone.
void release(const NumericColumn& col) {
    if (!col.owner) return;
    std::vector<float>().swap(*col.owner);
    return_free_memory();
}

}  // namespace

Status bin_numeric_axes(std::span<const NumericColumn> columns, std::size_t n_rows,
                        std::optional<std::span<const float>> weights, const BinConfig& cfg, std::uint64_t seed,
                        std::span<std::vector<std::uint8_t>> data, std::span<BorderGrid> grids) {
    if (data.size() < columns.size() || grids.size() < columns.size())
        return err_internal("binned matrix has fewer axes than numeric columns");
    auto check = [&](const NumericColumn& col) -> Status {
        if (col.values.size() != n_rows)
            return err_shape("numeric raw {} len {} != n_rows {}", col.raw, col.values.size(), n_rows);
        return {};
    };
    if (!weights) {
        // One column at a time, sorted and binned by every thread: its
        // sorted values are the only column-sized scratch, and its copy is
        // gone before the next column is read.
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const NumericColumn& col = columns[i];
            QM_TRY(check(col));
            QM_TRY_ASSIGN(grids[i], build_grid(col.values, weights, cfg, seed, col.raw.value));
            QM_TRY(bin_column_parallel(col.values, grids[i], data[i]));
            release(col);
        }
        return {};
    }
    // One task per column: each sorts and bins a whole column, and writes
    // only its own slots; its seed salt is the raw index, so grids do not
    // depend on which thread runs which column.
    return parallel_chunks(columns.size(), [&](std::size_t i) -> Status {
        const NumericColumn& col = columns[i];
        QM_TRY(check(col));
        QM_TRY_ASSIGN(BorderGrid grid, build_grid(col.values, weights, cfg, seed, col.raw.value));
        QM_TRY_ASSIGN(std::vector<std::uint8_t> bins, bin_values(col.values, grid));
        data[i] = std::move(bins);
        grids[i] = std::move(grid);
        release(col);
        return {};
    });
}

namespace {

template <class Column>
Result<BinnedMatrix> bin_all_numeric(std::span<Column> columns, std::optional<std::span<const float>> weights,
                                     const BinConfig& cfg, std::uint64_t seed) {
    QM_TRY(cfg.validate());
    const std::size_t n_rows = columns.empty() ? 0 : columns.front().size();
    for (const auto& c : columns)
        if (c.size() != n_rows) return err_shape("feature columns have unequal lengths");
    if (weights && weights->size() != n_rows) return err_shape("weight len {} != n_rows {}", weights->size(), n_rows);
    if (n_rows > kMaxRows) return err_invalid_input("more than u32::MAX rows is out of scope for v1");
    const std::size_t n_cols = columns.size();
    if (n_cols > std::numeric_limits<std::uint32_t>::max()) return err_internal("feature index exceeded u32");

    BinnedMatrix m;
    std::vector<NumericColumn> numeric;
    QM_TRY(try_resize(m.data, n_cols, "binned matrix"));
    QM_TRY(try_resize(m.grids, n_cols, "binned matrix"));
    QM_TRY(try_reserve(m.provenance, n_cols, "binned matrix"));
    QM_TRY(try_reserve(numeric, n_cols, "binned matrix"));
    for (std::size_t i = 0; i < n_cols; ++i) {
        std::vector<float>* owner = nullptr;
        if constexpr (!std::is_const_v<Column>) owner = &columns[i];
        numeric.push_back({std::span<const float>(columns[i]), FeatureId{static_cast<std::uint32_t>(i)}, owner});
    }
    QM_TRY(bin_numeric_axes(numeric, n_rows, weights, cfg, seed, m.data, m.grids));
    for (std::size_t i = 0; i < n_cols; ++i)
        m.provenance.push_back({FeatureId{static_cast<std::uint32_t>(i)}, AxisKind::numeric()});
    m.n_rows = static_cast<std::uint32_t>(n_rows);
    return m;
}

}  // namespace

Result<BinnedMatrix> bin_columns(std::span<const std::vector<float>> columns,
                                 std::optional<std::span<const float>> weights, const BinConfig& cfg,
                                 std::uint64_t seed) {
    return bin_all_numeric(columns, weights, cfg, seed);
}

Result<BinnedMatrix> bin_owned_columns(std::span<std::vector<float>> columns,
                                       std::optional<std::span<const float>> weights, const BinConfig& cfg,
                                       std::uint64_t seed) {
    return bin_all_numeric(columns, weights, cfg, seed);
}

}  // namespace quorvel
