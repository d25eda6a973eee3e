#include "simd.hpp"

#include <algorithm>
#include <type_traits>
#include <vector>

#include "../util/alloc.hpp"
#include "../util/parallel.hpp"

namespace quorvel::simd {

namespace {

// Rows handled per pass over the trees: keeps the accumulators, the leaf
// indices and the column slices of one block in the first-level cache.
constexpr std::size_t kBlock = 512;

// Row sources: consecutive rows from `first`, or an explicit id list.
struct RangeRows {
    std::size_t first;
    std::size_t id(std::size_t i) const noexcept { return first + i; }
    std::uint8_t byte(const std::uint8_t* col, std::size_t i) const noexcept { return col[first + i]; }
};
struct ListRows {
    const std::uint32_t* ids;
    std::size_t id(std::size_t i) const noexcept { return ids[i]; }
    std::uint8_t byte(const std::uint8_t* col, std::size_t i) const noexcept { return col[ids[i]]; }
};

// The leaf index of one tree for rows [lo, lo + n) of the source, built
// level by level (level 0 the least significant bit). Byte stores may alias
// anything, so every pointer the loops read is a restrict-qualified local:
// otherwise the compiler reloads them per row and cannot vectorise the
// level loops.
template <int D, class Rows>
inline void leaf_index(const Rows& rows, std::size_t lo, std::size_t n, const std::uint8_t* const* cols,
                       const std::uint8_t* thr, unsigned miss, std::uint8_t* idx_out) {
    std::uint8_t* __restrict idx = idx_out;
    if constexpr (D == 0) {
        for (std::size_t i = 0; i < n; ++i) idx[i] = 0;
    } else {
        for (int l = 0; l < D; ++l) {
            const std::uint8_t t = thr[l];
            const std::uint8_t one = static_cast<std::uint8_t>(1u << l);
            const std::uint8_t* __restrict c = cols[l];
            // A row goes left on bins 1..=t, and on bin 0 (missing) when the
            // level's missing bit says so: with the bit, on bins 0..=t; without
            // it, when b - 1 (bin 0 wrapping to 255) is below t. The test is
            // chosen once per level, so the row loops stay one compare each.
            const bool with_missing = (miss >> l) & 1u;
            if (l == 0)
                for (std::size_t i = 0; i < n; ++i) idx[i] = 0;
            if constexpr (std::is_same_v<Rows, RangeRows>) {
                const std::uint8_t* __restrict cr = c + rows.first + lo;
                if (with_missing)
                    for (std::size_t i = 0; i < n; ++i) idx[i] = static_cast<std::uint8_t>(idx[i] | (cr[i] <= t ? one : 0));
                else
                    for (std::size_t i = 0; i < n; ++i)
                        idx[i] = static_cast<std::uint8_t>(
                            idx[i] | (static_cast<std::uint8_t>(cr[i] - 1) < t ? one : 0));
            } else {
                const std::uint32_t* __restrict ids = rows.ids + lo;
                if (with_missing)
                    for (std::size_t i = 0; i < n; ++i)
                        idx[i] = static_cast<std::uint8_t>(idx[i] | (c[ids[i]] <= t ? one : 0));
                else
                    for (std::size_t i = 0; i < n; ++i)
                        idx[i] = static_cast<std::uint8_t>(
                            idx[i] | (static_cast<std::uint8_t>(c[ids[i]] - 1) < t ? one : 0));
            }
        }
    }
}

template <class Rows>
using IndexFn = void (*)(const Rows&, std::size_t, std::size_t, const std::uint8_t* const*, const std::uint8_t*,
                         unsigned, std::uint8_t*);

template <class Rows>
constexpr IndexFn<Rows> kIndex[9] = {&leaf_index<0, Rows>, &leaf_index<1, Rows>, &leaf_index<2, Rows>,
                                     &leaf_index<3, Rows>, &leaf_index<4, Rows>, &leaf_index<5, Rows>,
                                     &leaf_index<6, Rows>, &leaf_index<7, Rows>, &leaf_index<8, Rows>};

// Trees whose leaves are added to the accumulators in one pass: each row's
// running sum stays in a register across them (still added in model order).
constexpr std::size_t kGroup = 4;

// Adds every tree of the bank, in model order, to rows [lo, lo + n): the
// leaf indices of a group of trees first, then their weighted leaves.
template <class Rows>
void trees_pass(const ScoringBank& bank, const BinnedMatrix& m, const Rows& rows, std::size_t lo, std::size_t n,
                double* acc_out, std::uint8_t (*idx)[kBlock]) {
    const std::uint8_t* cols[8];
    const double* w[kGroup];
    std::size_t t = 0;
    std::size_t g = 0;
    double* __restrict acc = acc_out;
    auto flush = [&] {
        if (g == kGroup) {
            const double* __restrict w0 = w[0];
            const double* __restrict w1 = w[1];
            const double* __restrict w2 = w[2];
            const double* __restrict w3 = w[3];
            const std::uint8_t* __restrict i0 = idx[0];
            const std::uint8_t* __restrict i1 = idx[1];
            const std::uint8_t* __restrict i2 = idx[2];
            const std::uint8_t* __restrict i3 = idx[3];
            for (std::size_t i = 0; i < n; ++i) {
                double a = acc[i];
                a += w0[i0[i]];
                a += w1[i1[i]];
                a += w2[i2[i]];
                a += w3[i3[i]];
                acc[i] = a;
            }
        } else {
            for (std::size_t k = 0; k < g; ++k) {
                const double* __restrict wk = w[k];
                const std::uint8_t* __restrict ik = idx[k];
                for (std::size_t i = 0; i < n; ++i) acc[i] += wk[ik[i]];
            }
        }
        g = 0;
    };
    auto run = [&](const auto& rec) {
        for (std::size_t l = 0; l < rec.depth; ++l) cols[l] = m.data[rec.feat[l]].data();
        kIndex<Rows>[rec.depth](rows, lo, n, cols, rec.bin_le, rec.missing_mask, idx[g]);
        w[g++] = bank.weighted.data() + bank.weighted_at[t++];
        if (g == kGroup) flush();
    };
    std::visit([&](const auto& form) {
        for (const auto& rec : form.trees) run(rec);
    }, bank.trees);
    if (g > 0) flush();
}

// The row-by-row path: gathers each row's bytes and scores it alone. Used
// when a row id or a tree record may fail, so the first failing row
// reports exactly its own error.
template <class Rows, class Base>
Status rows_one_by_one(const ScoringBank& bank, const BinnedMatrix& m, const Rows& rows, std::size_t n_listed,
                       const Base& base_of, std::span<float> out) {
    const std::size_t n_cols = m.data.size();
    QM_TRY_ASSIGN(std::vector<std::uint8_t> scratch, try_alloc<std::uint8_t>(n_cols, "tile row scratch"));
    for (std::size_t i = 0; i < n_listed; ++i) {
        const std::size_t r = rows.id(i);
        if (r >= m.n_rows) return err_shape("row id {} outside n_rows {}", r, m.n_rows);
        for (std::size_t c = 0; c < n_cols; ++c) {
            if (r >= m.data[c].size()) return err_internal("validated tile row escaped column");
            scratch[c] = m.data[c][r];
        }
        QM_TRY_ASSIGN(out[i], bank.score_row(scratch, base_of(r)));
    }
    return {};
}

template <class Rows, class Base>
Status tile_impl(const ScoringBank& bank, const BinnedMatrix& m, const Rows& rows, std::size_t n_listed,
                 bool ids_in_range, const Base& base_of, std::span<float> out) {
    const std::size_t n_cols = m.data.size();
    for (std::size_t c = 0; c < n_cols; ++c)
        if (m.data[c].size() != m.n_rows) return err_shape("column {} len {} != n_rows {}", c, m.data[c].size(), m.n_rows);
    if (!ids_in_range || !bank.regular || bank.axis_limit > n_cols)
        return rows_one_by_one(bank, m, rows, n_listed, base_of, out);

    // Tree-major pass per block; every row still adds its trees in order.
    double acc[kBlock];
    std::uint8_t idx[kGroup][kBlock];
    const bool has_corr = bank.correction && !bank.correction->tables.empty();
    std::vector<std::uint8_t> scratch;
    std::vector<std::uint32_t> corr_axes;
    if (has_corr) {
        QM_TRY_ASSIGN(scratch, try_alloc<std::uint8_t>(n_cols, "tile row scratch"));
        for (const CorrectionTable& t : bank.correction->tables)
            for (std::uint32_t a : t.axes)
                if (a < n_cols) corr_axes.push_back(a);
        std::sort(corr_axes.begin(), corr_axes.end());
        corr_axes.erase(std::unique(corr_axes.begin(), corr_axes.end()), corr_axes.end());
    }
    for (std::size_t lo = 0; lo < n_listed; lo += kBlock) {
        const std::size_t n = std::min(kBlock, n_listed - lo);
        for (std::size_t i = 0; i < n; ++i) acc[i] = static_cast<double>(base_of(rows.id(lo + i)));
        trees_pass(bank, m, rows, lo, n, acc, idx);
        for (std::size_t i = 0; i < n; ++i) {
            double corr = 0.0;
            if (has_corr) {
                const std::size_t r = rows.id(lo + i);
                for (std::uint32_t a : corr_axes) scratch[a] = m.data[a][r];
                QM_TRY_ASSIGN(corr, bank.correction_delta(scratch));
            }
            out[lo + i] = static_cast<float>(acc[i] + corr);
        }
    }
    return {};
}

}  // namespace

Status score_tile(const ScoringBank& bank, const BinnedMatrix& matrix, std::span<const std::uint32_t> rows,
                  std::optional<std::span<const float>> base, std::span<float> out) {
    if (out.size() != rows.size()) return err_shape("out len {} != rows len {}", out.size(), rows.size());
    if (base && base->size() != matrix.n_rows)
        return err_shape("offset len {} != n_rows {}", base->size(), matrix.n_rows);
    const bool in_range = std::all_of(rows.begin(), rows.end(), [&](std::uint32_t r) { return r < matrix.n_rows; });
    const float* b = base ? base->data() : nullptr;
    auto base_of = [b](std::size_t r) { return b ? b[r] : 0.0f; };
    return tile_impl(bank, matrix, ListRows{rows.data()}, rows.size(), in_range, base_of, out);
}

Status score_tile_range(const ScoringBank& bank, const BinnedMatrix& matrix, std::uint32_t first, float f0,
                        std::optional<std::span<const float>> offset, std::span<float> out) {
    if (offset && offset->size() != matrix.n_rows)
        return err_shape("offset len {} != n_rows {}", offset->size(), matrix.n_rows);
    const bool in_range = std::size_t{first} + out.size() <= matrix.n_rows;
    const float* o = offset ? offset->data() : nullptr;
    auto base_of = [o, f0](std::size_t r) { return o ? f0 + o[r] : f0 + 0.0f; };
    return tile_impl(bank, matrix, RangeRows{first}, out.size(), in_range, base_of, out);
}

bool add_trees_range(const ScoringBank& bank, const BinnedMatrix& matrix, std::uint32_t first, std::span<double> acc) {
    if (!bank.regular || bank.axis_limit > matrix.data.size()) return false;
    for (const auto& col : matrix.data)
        if (col.size() < std::size_t{first} + acc.size()) return false;
    std::uint8_t idx[kGroup][kBlock];
    for (std::size_t lo = 0; lo < acc.size(); lo += kBlock)
        trees_pass(bank, matrix, RangeRows{first}, lo, std::min(kBlock, acc.size() - lo), acc.data() + lo, idx);
    return true;
}

}  // namespace quorvel::simd

namespace quorvel {

Status score_trees_prevalidated(float f0, std::span<const WeightedTree> trees,
                                const std::optional<CorrectionBank>& correction, const BinnedMatrix& matrix,
                                std::optional<std::span<const float>> offset, std::span<float> out) {
    const std::size_t n = matrix.n_rows;
    if (out.size() != n) return err_shape("out len {} != n_rows {}", out.size(), n);
    if (offset && offset->size() != out.size()) return err_shape("offset len {} != n_rows {}", offset->size(), n);
    QM_TRY_ASSIGN(const ScoringBank bank, ScoringBank::build(trees, correction));
    return for_row_chunks(n, kScoreTile, [&](std::size_t, std::size_t first, std::size_t end) -> Status {
        return simd::score_tile_range(bank, matrix, static_cast<std::uint32_t>(first), f0, offset,
                                      out.subspan(first, end - first));
    });
}

}  // namespace quorvel
