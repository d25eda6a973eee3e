#include "checks.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>

#include "../tables/bank_scorer.hpp"
#include "../util/alloc.hpp"
#include "../util/cpu.hpp"
#include "../util/parallel.hpp"
#include "../util/small_vec.hpp"
#include "check_points.hpp"
#include "offset_reads.hpp"
#include "supports.hpp"

namespace quorvel {

namespace {

// Points per parallel task.
constexpr std::size_t kCheckBlock = 4096;

// Block c of the check points: their vectors and ensemble values.
Status check_block(const Model& model, const ScoringBank& scorer, const MergedGrids& grids,
                   std::span<const FeatureId> feats, const CheckPoints& points, const PointWriter& writer,
                   const CellLeafTables& leaves, std::size_t c, PointBlock& blk) {
    const std::uint64_t first = std::uint64_t{c} * kCheckBlock;
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kCheckBlock, points.size() - first));
    auto cells = [&](std::size_t j, std::uint64_t from, std::span<std::uint32_t> out) {
        points.feature_cells(from, j, out);
    };
    QM_TRY(fill_point_block_columns(grids, feats, first, len, cells, blk, writer));
    return ensemble_values(model, scorer, EnsembleStart::AtIntercept, blk, &leaves);
}

// Runs body(c, block) over every block of check points of `feats`, the
// ensemble value of each point already computed, blocks in parallel (lowest
// failing block wins).
template <class Body>
Status for_check_blocks(const Model& model, const MergedGrids& grids, std::span<const FeatureId> feats,
                        const CheckPoints& points, Body&& body) {
    QM_TRY_ASSIGN(const ScoringBank scorer, ScoringBank::build(model.trees, model.correction));
    const PointWriter writer = PointWriter::build(grids, feats, points.counts);
    const CellLeafTables leaves = writer.leaf_tables(scorer);
    return parallel_chunks(chunk_count(points.size(), kCheckBlock), [&](std::size_t c) -> Status {
        PointBlock blk;
        QM_TRY(check_block(model, scorer, grids, feats, points, writer, leaves, c, blk));
        return body(c, std::as_const(blk));
    });
}

// A factored effect materialised on classes of cells: two cells of an axis
// fall in one class when every box gives them the same low flag, so the
// effect's eval agrees on them wherever the other axes are. Each class tuple
// holds the eval at its first cells, so a read gives exactly the value eval
// would at any point of the tuple.
struct FactoredCells {
    std::vector<std::uint32_t> raw;                 // the axes' raw features
    std::vector<std::vector<std::uint32_t>> class_of;  // per axis: cell -> class
    std::vector<std::uint64_t> classes;             // classes per axis
    std::vector<std::uint64_t> strides;             // row-major over the classes
    std::vector<double> values;
};

// An effect read as values[sum of stride_k * map_k(cell_k)] over its raw
// features' cells (map_k the identity when absent); every point's cells are
// checked against the extents (the map's length when there is one).
struct Gather {
    std::span<const std::uint32_t> raw;
    std::span<const std::uint64_t> extents;
    std::span<const std::uint64_t> strides;
    std::span<const double> values;
    std::span<const std::vector<std::uint32_t>> maps = {};
};

// Reads the effect at every point of the block into out; true, with out
// unspecified, when some point's cells escape the extents (the caller then
// evaluates the points). Indices are 32-bit when every flat index fits, so
// the index arithmetic vectorises.
template <class Flat>
bool gather_points_as(const Gather& g, const PointBlock& blk, std::span<double> out) {
    const std::size_t n = blk.n;
    Flat flat[kCheckBlock];
    std::fill(flat, flat + n, Flat{0});
    bool escaped = false;
    for (std::size_t k = 0; k < g.raw.size(); ++k) {
        if (g.raw[k] >= blk.n_raw) return true;
        const std::uint32_t* c = blk.cells_of_raw(g.raw[k]);
        const Flat st = static_cast<Flat>(g.strides[k]);
        if (k < g.maps.size()) {
            const std::uint32_t* map = g.maps[k].data();
            const std::uint64_t e = g.maps[k].size();
            if (e == 0) return true;
            for (std::size_t i = 0; i < n; ++i) {
                const bool out_of_map = c[i] >= e;
                escaped |= out_of_map;
                flat[i] += st * static_cast<Flat>(map[out_of_map ? 0 : c[i]]);
            }
            continue;
        }
        const std::uint64_t e = g.extents[k];
        for (std::size_t i = 0; i < n; ++i) {
            escaped |= c[i] >= e;
            flat[i] += st * static_cast<Flat>(c[i]);
        }
    }
    if (escaped) return true;
    Flat top = 0;
    for (std::size_t i = 0; i < n; ++i) top = std::max(top, flat[i]);
    if (n > 0 && top >= g.values.size()) return true;
    for (std::size_t i = 0; i < n; ++i) out[i] = g.values[flat[i]];
    return false;
}

// gather_points_as<std::uint32_t> eight points per step: the same flat
// indices (32-bit products and sums wrap alike), the same escapes and the
// same values read. Takes effects whose flat indices and map lengths fit in
// a signed 32-bit index.
[[gnu::target("avx2")]] bool gather_points_avx2(const Gather& g, const PointBlock& blk, std::span<double> out) {
    const std::size_t n = blk.n;
    alignas(32) std::uint32_t flat[kCheckBlock];
    std::fill(flat, flat + n, 0u);
    __m256i escaped = _mm256_setzero_si256();
    bool escaped_tail = false;
    for (std::size_t k = 0; k < g.raw.size(); ++k) {
        if (g.raw[k] >= blk.n_raw) return true;
        const std::uint32_t* c = blk.cells_of_raw(g.raw[k]);
        const auto st = static_cast<std::uint32_t>(g.strides[k]);
        const __m256i stv = _mm256_set1_epi32(static_cast<int>(st));
        const std::uint32_t* map = k < g.maps.size() ? g.maps[k].data() : nullptr;
        const std::uint64_t e = k < g.maps.size() ? g.maps[k].size() : g.extents[k];
        if (e == 0) {
            if (map || n > 0) return true;
            continue;
        }
        // Cells at or past e escape; e above 32 bits is never reached.
        const auto last = static_cast<std::uint32_t>(std::min<std::uint64_t>(e - 1, 0xFFFFFFFFu));
        const __m256i lastv = _mm256_set1_epi32(static_cast<int>(last));
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            __m256i cv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + i));
            const __m256i out_of = _mm256_xor_si256(_mm256_cmpeq_epi32(_mm256_max_epu32(cv, lastv), lastv),
                                                    _mm256_set1_epi32(-1));
            escaped = _mm256_or_si256(escaped, out_of);
            if (map) cv = _mm256_i32gather_epi32(reinterpret_cast<const int*>(map), _mm256_andnot_si256(out_of, cv), 4);
            __m256i* f = reinterpret_cast<__m256i*>(flat + i);
            _mm256_store_si256(f, _mm256_add_epi32(_mm256_load_si256(f), _mm256_mullo_epi32(stv, cv)));
        }
        for (; i < n; ++i) {
            const bool out_of = c[i] > last;
            escaped_tail |= out_of;
            flat[i] += st * (map ? map[out_of ? 0 : c[i]] : c[i]);
        }
    }
    if (escaped_tail || !_mm256_testz_si256(escaped, escaped)) return true;
    std::uint32_t top = 0;
    for (std::size_t i = 0; i < n; ++i) top = std::max(top, flat[i]);
    if (n > 0 && top >= g.values.size()) return true;
    const double* values = g.values.data();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(flat + i));
        const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
        _mm256_storeu_pd(out.data() + i, _mm256_mask_i32gather_pd(_mm256_setzero_pd(), values, k, all, 8));
    }
    for (; i < n; ++i) out[i] = values[flat[i]];
    return false;
}

bool gather_points(const Gather& g, const PointBlock& blk, std::span<double> out) {
    // Every flat index is below the product of the extents.
    std::uint64_t product = 1;
    for (std::size_t k = 0; k < g.raw.size(); ++k)
        if (__builtin_mul_overflow(product, g.extents[k], &product)) product = ~std::uint64_t{0};
    if (product <= std::numeric_limits<std::int32_t>::max() && cpu_has_avx2()) {
        bool maps_fit = true;
        for (const auto& m : g.maps) maps_fit = maps_fit && m.size() <= std::numeric_limits<std::int32_t>::max();
        if (maps_fit) return gather_points_avx2(g, blk, out);
    }
    if (product <= std::numeric_limits<std::uint32_t>::max()) return gather_points_as<std::uint32_t>(g, blk, out);
    return gather_points_as<std::uint64_t>(g, blk, out);
}

// Effects worth materialising: fewer class tuples than the points that read
// them (a tuple costs one evaluation, a point read one lookup), within a
// bound on the tuples held in all.
constexpr std::uint64_t kMaterialiseCells = std::uint64_t{1} << 20;
constexpr std::uint64_t kMaterialiseTotal = std::uint64_t{1} << 23;
constexpr std::size_t kMaterialiseChunk = 4096;

// Every box has one low mask per axis, all of one length per axis, and a
// full corner table: then eval cannot fail on cells inside the masks.
bool regular_boxes(const FactoredEffect& f) {
    const std::size_t d = f.axes.size();
    if (f.boxes.empty() || d == 0 || d > 63) return false;
    for (const FactoredBox& b : f.boxes) {
        if (b.low.size() != d || b.p.size() != (std::size_t{1} << d)) return false;
        for (std::size_t k = 0; k < d; ++k)
            if (b.low[k].size() != f.boxes[0].low[k].size()) return false;
    }
    return true;
}

// The cell classes of every axis of a regular effect, numbered by first cell.
FactoredCells cell_classes(const FactoredEffect& f) {
    FactoredCells out;
    const std::size_t d = f.axes.size();
    for (std::size_t k = 0; k < d; ++k) {
        out.raw.push_back(f.axes[k].raw.value);
        const std::size_t cells = f.boxes[0].low[k].size();
        // Each cell's flags packed box by box into words; a cell joins the
        // class of the first earlier cell with the same words.
        const std::size_t words = (f.boxes.size() + 63) / 64;
        std::vector<std::uint64_t> key(cells * words, 0);
        for (std::size_t b = 0; b < f.boxes.size(); ++b) {
            const std::vector<bool>& low = f.boxes[b].low[k];
            for (std::size_t c = 0; c < cells; ++c)
                if (low[c]) key[c * words + b / 64] |= std::uint64_t{1} << (b % 64);
        }
        std::vector<std::uint32_t> class_of(cells);
        std::vector<std::size_t> first;  // the first cell of every class
        for (std::size_t c = 0; c < cells; ++c) {
            const std::uint64_t* mine = key.data() + c * words;
            std::size_t id = 0;
            while (id < first.size() && !std::equal(mine, mine + words, key.data() + first[id] * words)) ++id;
            if (id == first.size()) first.push_back(c);
            class_of[c] = static_cast<std::uint32_t>(id);
        }
        out.classes.push_back(first.size());
        out.class_of.push_back(std::move(class_of));
    }
    out.strides.assign(d, 1);
    for (std::size_t k = d; k-- > 1;) out.strides[k - 1] = out.strides[k] * out.classes[k];
    return out;
}

// v[j] += (flag[j] ? high : low) for j < n, eight a step where the CPU has
// the vector lanes.
[[gnu::target("avx512f")]] void add_corners_avx512(double* v, const std::uint8_t* flag, std::size_t n, double low,
                                                   double high) {
    const __m512d lo = _mm512_set1_pd(low), hi = _mm512_set1_pd(high);
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        const __m512i f =
            _mm512_maskz_cvtepu8_epi64(0xFF, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(flag + j)));
        const __mmask8 up = _mm512_test_epi64_mask(f, f);
        _mm512_storeu_pd(v + j, _mm512_add_pd(_mm512_loadu_pd(v + j), _mm512_mask_blend_pd(up, lo, hi)));
    }
    for (; j < n; ++j) v[j] += flag[j] ? high : low;
}

void add_corners(double* v, const std::uint8_t* flag, std::size_t n, double low, double high, bool wide) {
    if (wide) return add_corners_avx512(v, flag, n, low, high);
    for (std::size_t j = 0; j < n; ++j) v[j] += flag[j] ? high : low;
}

// Fills every class tuple with the effect's eval at the tuple's first cells.
// Boxes run outermost and tuples inside, so each tuple still adds its boxes
// in box order from 0.0, as eval does; rows of the last axis are the chunks.
Status materialise(const FactoredEffect& f, FactoredCells& out, std::uint64_t n_tuples) {
    const std::size_t d = out.raw.size();
    const std::size_t n_boxes = f.boxes.size();
    // offset[k]: where axis k's flags start in a box's run of flags.
    std::vector<std::size_t> offset(d + 1, 0);
    for (std::size_t k = 0; k < d; ++k) offset[k + 1] = offset[k] + out.classes[k];
    const std::size_t per_box = offset[d];
    QM_TRY_ASSIGN(auto low, try_alloc<std::uint8_t>(n_boxes * per_box, "materialised factored flags", 0));
    for (std::size_t k = 0; k < d; ++k) {
        // The first cell of every class.
        std::vector<std::uint32_t> first(out.classes[k], 0);
        for (std::size_t c = out.class_of[k].size(); c-- > 0;) first[out.class_of[k][c]] = static_cast<std::uint32_t>(c);
        for (std::size_t b = 0; b < n_boxes; ++b)
            for (std::size_t j = 0; j < first.size(); ++j)
                low[b * per_box + offset[k] + j] = f.boxes[b].low[k][first[j]] ? 1 : 0;
    }
    QM_TRY_ASSIGN(out.values, try_alloc<double>(static_cast<std::size_t>(n_tuples), "materialised factored effect", 0.0));
    const std::size_t inner = static_cast<std::size_t>(out.classes[d - 1]);
    const std::size_t rows = static_cast<std::size_t>(n_tuples) / inner;
    const std::size_t rows_per_chunk = std::max<std::size_t>(1, kMaterialiseChunk / inner);
    return parallel_chunks(chunk_count(rows, rows_per_chunk), [&](std::size_t c) -> Status {
        const std::size_t row_lo = c * rows_per_chunk;
        const std::size_t span = std::min(rows, row_lo + rows_per_chunk) - row_lo;
        // Each row's class on the leading axes, axis by axis, found once for
        // every box.
        QM_TRY_ASSIGN(auto at, try_alloc<std::uint32_t>((d - 1) * span, "materialised factored rows", 0u));
        for (std::size_t r = 0; r < span; ++r) {
            std::size_t rest = row_lo + r;
            for (std::size_t k = d - 1; k-- > 0;) {
                at[k * span + r] = static_cast<std::uint32_t>(rest % out.classes[k]);
                rest /= out.classes[k];
            }
        }
        const bool wide = cpu_has_avx512f();
        for (std::size_t b = 0; b < n_boxes; ++b) {
            const std::uint8_t* flags = low.data() + b * per_box;
            const std::uint8_t* last = flags + offset[d - 1];
            const double* p = f.boxes[b].p.data();
            const std::size_t last_bit = std::size_t{1} << (d - 1);
            for (std::size_t r = 0; r < span; ++r) {
                std::size_t corner = 0;
                for (std::size_t k = 0; k + 1 < d; ++k) corner |= std::size_t{flags[offset[k] + at[k * span + r]]} << k;
                // The last axis's flag picks one of the two corners.
                const double low_corner = p[corner], high_corner = p[corner | last_bit];
                add_corners(out.values.data() + (row_lo + r) * inner, last, inner, low_corner, high_corner, wide);
            }
        }
        return {};
    });
}

// Every effect (tables, then factored effects) at one point: tables through
// the scorer's packed forms, factored effects materialised when that pays
// for itself over `n_points` reads, else bit-sliced, else evaluated.
class EffectReader {
public:
    static Result<EffectReader> build(std::span<const EffectTable> tables, std::span<const FactoredEffect> factored,
                                      std::uint64_t n_points) {
        EffectReader r;
        r.tables_ = tables;
        r.factored_ = factored;
        for (const EffectTable& t : tables) r.packed_tables_.push_back(PackedTable::pack(t));
        r.cells_.resize(factored.size());
        r.packed_factored_.resize(factored.size());
        std::vector<std::size_t> order(factored.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return factored[a].boxes.size() > factored[b].boxes.size();
        });
        std::uint64_t held = 0;
        for (std::size_t i : order) {
            const FactoredEffect& f = factored[i];
            if (regular_boxes(f)) {
                FactoredCells cells = cell_classes(f);
                std::uint64_t n = 1;
                for (std::uint64_t c : cells.classes)
                    if (__builtin_mul_overflow(n, c, &n)) n = ~std::uint64_t{0};
                if (n > 0 && n <= kMaterialiseCells && n < n_points && held + n <= kMaterialiseTotal) {
                    QM_TRY(materialise(f, cells, n));
                    r.cells_[i] = std::move(cells);
                    held += n;
                    continue;
                }
            }
            QM_TRY_ASSIGN(r.packed_factored_[i], PackedFactored::pack(f));
        }
        return r;
    }
    std::size_t size() const noexcept { return tables_.size() + factored_.size(); }
    bool is_table(std::size_t e) const noexcept { return e < tables_.size(); }
    const FeatureSet& support(std::size_t i) const {
        return i < tables_.size() ? tables_[i].u : factored_[i - tables_.size()].u;
    }
    // Effect e at every point of the block. Points are read effect by effect
    // so that one table stays in cache across the block.
    Status at_points(std::size_t e, const PointBlock& blk, std::span<double> out,
                     std::vector<std::uint8_t>& scratch) const {
        if (e < tables_.size()) {
            const auto& packed = packed_tables_[e];
            if (packed && !banded(*packed) &&
                !gather_points({packed->raw.span(), packed->extents.span(), packed->strides.span(), packed->values},
                               blk, out))
                return {};
            for (std::size_t i = 0; i < blk.n; ++i) {
                QM_TRY_ASSIGN(out[i], packed ? packed->eval(blk.x_of(i)) : tables_[e].eval(blk.x_of(i)));
            }
            return {};
        }
        const std::size_t f = e - tables_.size();
        if (const auto& c = cells_[f]; c && !gather_points({c->raw, c->classes, c->strides, c->values, c->class_of}, blk, out))
            return {};
        if (const auto& p = packed_factored_[f]) {
            std::fill(out.begin(), out.begin() + blk.n, 0.0);
            return p->add_rows(blk.x_rows(), blk.n_raw, out.first(blk.n), scratch);
        }
        for (std::size_t i = 0; i < blk.n; ++i) {
            QM_TRY_ASSIGN(out[i], factored_[f].eval(blk.x_of(i)));
        }
        return {};
    }

    // The gather effect e is read by, when it is read by one (a packed table
    // without band maps, or a materialised factored effect).
    std::optional<Gather> gather_of(std::size_t e) const {
        if (e < tables_.size()) {
            const auto& packed = packed_tables_[e];
            if (!packed || banded(*packed)) return std::nullopt;
            return Gather{packed->raw.span(), packed->extents.span(), packed->strides.span(), packed->values};
        }
        const auto& c = cells_[e - tables_.size()];
        if (!c) return std::nullopt;
        return Gather{c->raw, c->classes, c->strides, c->values, c->class_of};
    }

private:
    static bool banded(const PackedTable& p) {
        for (const auto* b : p.band_of)
            if (b) return true;
        return false;
    }
    std::span<const EffectTable> tables_;
    std::span<const FactoredEffect> factored_;
    std::vector<std::optional<PackedTable>> packed_tables_;
    std::vector<std::optional<PackedFactored>> packed_factored_;
    std::vector<std::optional<FactoredCells>> cells_;
};

// Strictly above the tolerance fails; NaN never does.
inline bool beyond(double a, double b, double tol) noexcept { return std::abs(a - b) > tol; }

// Per-block outcomes of the bank checks, each block holding its check's
// first failure as that check alone would meet it.
struct BankBlockOutcomes {
    std::vector<Status> recon, three;
    bool shap_on = false;
};

// The bank side of one block of points: every point's table sum and
// Shapley shares, taken effect by effect, each point adding its effects in
// bank order; shares held raw by raw. `on_factored(f, v)` sees the values of
// factored effect f as they are read (the raw check adds them to its own
// sums), also after a table failed to read. An error met before the
// comparisons fails both checks at the block, unless the three-way check had
// already failed there; the outcomes are recorded in `out` and an error that
// stopped the factored reads is returned as well.
template <class OnFactored>
Status bank_block(const TableBank& bank, const EffectReader& reader, double tol, const PointBlock& blk,
                  std::size_t c, BankBlockOutcomes& out, OnFactored&& on_factored) {
    const std::size_t n = blk.n;
    const std::size_t n_phi = bank.merged_grids.size();
    const std::size_t n_tables = bank.tables.size();
    Status tables_read;  // the error of the first table that could not be read
    auto fail_both = [&](Status st) {
        out.recon[c] = st;
        if (out.shap_on && out.three[c]) out.three[c] = std::move(st);
    };
    auto v_got = try_alloc<double>(n, "check effect values", 0.0);
    auto s_got = try_alloc<double>(n, "check table sums", bank.f0);
    if (!v_got || !s_got) {
        Status st = !v_got ? Status(std::unexpected(v_got.error())) : Status(std::unexpected(s_got.error()));
        fail_both(st);
        return st;
    }
    std::vector<double>& v = *v_got;
    std::vector<double>& s = *s_got;
    std::vector<double> phi;
    bool shap = out.shap_on;
    if (shap) {
        auto got = try_alloc<double>(n * n_phi, "check shap values", 0.0);
        if (got) phi = std::move(*got);
        else out.three[c] = std::unexpected(std::move(got).error());
        shap = got.has_value();
    }
    std::vector<std::uint8_t> scratch;
    for (std::size_t e = 0; e < reader.size(); ++e) {
        const bool factored = e >= n_tables;
        if (tables_read && !factored) {
            if (Status st = reader.at_points(e, blk, v, scratch); !st) tables_read = std::move(st);
        } else if (factored) {
            Status st = reader.at_points(e, blk, v, scratch);
            if (st) st = on_factored(e - n_tables, std::span<const double>(v.data(), n));
            if (!st) {
                fail_both(tables_read ? st : tables_read);
                return st;
            }
        }
        if (tables_read) {
            for (std::size_t i = 0; i < n; ++i) s[i] = s[i] + v[i];
            if (!shap) continue;
            const FeatureSet& u = reader.support(e);
            const std::size_t order = u.empty() ? 1 : u.order();
            const double k = static_cast<double>(order);
            // Every feature of the support takes the same share. Dividing by a
            // power of two and multiplying by its exact inverse round the same
            // real number, so those orders multiply (order 1 leaves v as it is).
            if (order & (order - 1)) {
                for (std::size_t i = 0; i < n; ++i) v[i] = v[i] / k;
            } else if (order > 1) {
                const double inverse = 1.0 / k;
                for (std::size_t i = 0; i < n; ++i) v[i] = v[i] * inverse;
            }
            for (FeatureId r : u) {
                double* col = phi.data() + std::size_t{r.value} * n;
                for (std::size_t i = 0; i < n; ++i) col[i] += v[i];
            }
        }
    }
    if (tables_read) {
        for (std::size_t i = 0; i < n && out.recon[c]; ++i)
            if (beyond(blk.value[i], s[i], tol)) out.recon[c] = err_invariant(Invariant::Reconstruction);
        for (std::size_t i = 0; i < n && shap && out.three[c]; ++i) {
            double total = -0.0;
            for (std::size_t r = 0; r < n_phi; ++r) total += phi[r * n + i];
            if (beyond(blk.value[i], s[i], tol) || beyond(s[i], bank.f0 + total, tol))
                out.three[c] = err_invariant(Invariant::ThreeWayEqual);
        }
    } else {
        fail_both(std::move(tables_read));
    }
    return {};
}

// The bank checks' setup: the shared points, the effect reader and which
// outcomes the pass computes. A failure here is the error of both checks.
struct BankPoints {
    MergedGrids grids;
    std::vector<FeatureId> feats;
    std::optional<CheckPoints> points;
    std::optional<EffectReader> reader;
    BankPointOutcomes out;
    bool shap_on = false;
};

// Without `with_reader` the effect reader is left unbuilt (the shared pass
// reads the bank through the raw check's reader, built from the same effects
// for the same points).
Result<BankPoints> bank_points(const Model& model, const TableBank& bank, bool with_shap, bool with_reader = true) {
    BankPoints b;
    QM_TRY_ASSIGN(b.grids, MergedGrids::from_model(model));
    QM_TRY_ASSIGN(b.feats, gate_features(model, bank.tables));
    QM_TRY_ASSIGN(auto counts, check_cell_counts(b.grids, b.feats));
    b.points.emplace(std::move(counts));
    if (with_reader) {
        QM_TRY_ASSIGN(EffectReader reader, EffectReader::build(bank.tables, bank.factored, b.points->size()));
        b.reader.emplace(std::move(reader));
    }
    const std::size_t n_phi = bank.merged_grids.size();
    auto escapes = [&](const FeatureSet& u) {
        for (FeatureId r : u)
            if (r.value >= n_phi) b.out.three_way = err_internal("shap raw index escaped phi");
    };
    for (std::size_t e = 0; e < bank.tables.size() && with_shap && b.out.three_way; ++e) escapes(bank.tables[e].u);
    for (std::size_t e = 0; e < bank.factored.size() && with_shap && b.out.three_way; ++e) escapes(bank.factored[e].u);
    // Without the Shapley shares the three-way outcome is left as it is.
    b.shap_on = with_shap && b.out.three_way.has_value();
    return b;
}

Status size_block_outcomes(BankBlockOutcomes& o, std::size_t n_blocks, bool shap_on) {
    return catch_allocation("check outcomes", [&]() -> Status {
        o.shap_on = shap_on;
        o.recon.assign(n_blocks, Status{});
        o.three.assign(shap_on ? n_blocks : 0, Status{});
        return {};
    });
}

// Each check's outcome is its lowest failing block.
void take_lowest(std::vector<Status>& blocks, Status& outcome) {
    for (Status& st : blocks)
        if (!st) {
            outcome = std::move(st);
            return;
        }
}

constexpr auto kNoRawCheck = [](std::size_t, std::span<const double>) -> Status { return {}; };

// The bank side of the point-wise checks. Reconstruction and three-way
// equality read the same points, ensemble values and table sums, so one pass
// gives both outcomes.
Result<BankPointOutcomes> check_bank_points(const Model& model, const TableBank& bank, bool with_shap) {
    const double tol = check_tolerance(model);
    QM_TRY_ASSIGN(BankPoints b, bank_points(model, bank, with_shap));
    BankPointOutcomes out = std::move(b.out);
    auto built = ScoringBank::build(model.trees, model.correction);
    if (!built) {
        out.reconstruction = std::unexpected(built.error());
        if (out.three_way) out.three_way = std::unexpected(std::move(built).error());
        return out;
    }
    const ScoringBank& scorer = *built;
    const std::size_t n_blocks = chunk_count(b.points->size(), kCheckBlock);
    BankBlockOutcomes blocks;
    QM_TRY(size_block_outcomes(blocks, n_blocks, b.shap_on));
    const PointWriter writer = PointWriter::build(b.grids, b.feats, b.points->counts);
    const CellLeafTables leaves = writer.leaf_tables(scorer);
    QM_TRY(parallel_chunks(n_blocks, [&](std::size_t c) -> Status {
        PointBlock blk;
        if (Status st = check_block(model, scorer, b.grids, b.feats, *b.points, writer, leaves, c, blk); !st) {
            blocks.recon[c] = st;
            if (blocks.shap_on && blocks.three[c]) blocks.three[c] = std::move(st);
            return {};
        }
        // The outcomes are in `blocks`; there is no raw check to tell.
        (void)bank_block(bank, *b.reader, tol, blk, c, blocks, kNoRawCheck);
        return {};
    }));
    take_lowest(blocks.recon, out.reconstruction);
    take_lowest(blocks.three, out.three_way);
    return out;
}

Result<double> raw_value_at(const RawTable& t, std::span<const std::uint32_t> x) {
    SmallVec<std::uint64_t, 8> coord;
    for (const AxisId& a : t.axes) {
        if (a.raw.value >= x.size()) return err_internal("raw checkpoint x_cells missing raw");
        coord.push_back(x[a.raw.value]);
    }
    const auto flat = tensor_flat_index(t.values.shape, coord.span());
    if (!flat) return err_internal("raw checkpoint coord out of range");
    if (const auto* d = t.values.dense()) {
        if (*flat >= d->size()) return err_internal("raw checkpoint coord out of range");
        return (*d)[static_cast<std::size_t>(*flat)];
    }
    return sparse_lookup(*t.values.sparse(), *flat);
}

// A raw table read at points: gathered when dense, else looked up.
struct RawRead {
    const RawTable* table = nullptr;
    std::vector<std::uint32_t> raw;
    std::vector<std::uint64_t> extents, strides;
    std::optional<Gather> gather;
};

Result<std::vector<RawRead>> raw_readers(const RawBank& raw) {
    return catch_allocation("raw table readers", [&]() -> Result<std::vector<RawRead>> {
        std::vector<RawRead> out(raw.tables.size());
        std::size_t i = 0;
        for (const auto& [u, t] : raw.tables) {
            RawRead& r = out[i++];
            r.table = &t;
            const auto* d = t.values.dense();
            if (!d || d->size() != t.values.len() || t.axes.size() != t.values.shape.size()) continue;
            for (std::size_t k = 0; k < t.axes.size(); ++k) {
                r.raw.push_back(t.axes[k].raw.value);
                r.extents.push_back(t.values.shape[k]);
            }
            r.strides.assign(r.extents.size(), 1);
            for (std::size_t k = r.extents.size(); k-- > 1;) r.strides[k - 1] = r.strides[k] * r.extents[k];
            r.gather = Gather{r.raw, r.extents, r.strides, *d};
        }
        return out;
    });
}

// The raw tables' sum at every point of the block, from the raw intercept,
// tables in support order.
Status raw_table_sums(std::span<const RawRead> raw_reads, const PointBlock& blk, std::span<double> v,
                      std::span<double> r) {
    for (const RawRead& t : raw_reads) {
        if (!t.gather || gather_points(*t.gather, blk, v))
            for (std::size_t i = 0; i < blk.n; ++i) {
                QM_TRY_ASSIGN(v[i], raw_value_at(*t.table, blk.x_of(i)));
            }
        for (std::size_t i = 0; i < blk.n; ++i) r[i] = r[i] + v[i];
    }
    return {};
}

Status raw_comparison(const PointBlock& blk, std::span<const double> r, double tol) {
    for (std::size_t i = 0; i < blk.n; ++i)
        if (beyond(blk.value[i], r[i], tol)) return err_internal("raw accumulation does not reconstruct the ensemble");
    return {};
}

// What the raw check reads: its features, points, factored effects and raw tables.
struct RawPoints {
    std::vector<FeatureId> feats;
    std::optional<CheckPoints> points;
    std::optional<EffectReader> reader;
    std::vector<RawRead> reads;
};

Result<RawPoints> raw_points(const Model& model, const RawBank& raw, std::span<const FactoredEffect> factored,
                             const MergedGrids& grids, std::span<const EffectTable> bank_tables) {
    RawPoints p;
    QM_TRY_ASSIGN(const auto split_feats, model_features(model));
    std::set<FeatureId> ids(split_feats.begin(), split_feats.end());
    for (const auto& [u, t] : raw.tables) ids.insert(u.begin(), u.end());
    for (const FactoredEffect& f : factored) ids.insert(f.u.begin(), f.u.end());
    p.feats.assign(ids.begin(), ids.end());
    QM_TRY_ASSIGN(auto counts, check_cell_counts(grids, p.feats));
    p.points.emplace(std::move(counts));
    // Packing tables cannot fail, so an error here is the factored effects'.
    QM_TRY_ASSIGN(EffectReader reader, EffectReader::build(bank_tables, factored, p.points->size()));
    p.reader.emplace(std::move(reader));
    QM_TRY_ASSIGN(p.reads, raw_readers(raw));
    return p;
}

// The raw tables and the bank's effects of the shared pass as offset reads,
// when every one of them is read by a gather: a block whose points all fall
// inside the axes then gets its sums in one fused sweep per tile, adding the
// same values in the same order as the reads one at a time.
// When the raw tables and the bank's tables are over the same supports in
// the same order (purification keeps every support), each raw table and its
// bank table share their indices: one read gives both values.
struct FusedReads {
    std::vector<OffsetRead> raw;
    std::vector<OffsetRead> effects;
    std::vector<ReadSinks::Share> share;
    std::vector<double> k;  // divisor, or the inverse it is multiplied by
    bool twins = false;
};

bool same_offsets(const OffsetRead& a, const OffsetRead& b) {
    return a.raw.span().size() == b.raw.span().size() &&
           std::equal(a.raw.begin(), a.raw.end(), b.raw.begin()) && a.offsets == b.offsets;
}

std::optional<FusedReads> fused_reads(std::span<const RawRead> raw_reads, const EffectReader& reader,
                                      std::size_t n_raw) {
    FusedReads f;
    auto ok = catch_allocation("fused check reads", [&]() -> Status {
        for (const RawRead& t : raw_reads) {
            if (!t.gather) return err_internal("raw table not gathered");
            auto r = OffsetRead::build(t.gather->raw, t.gather->extents, t.gather->strides, t.gather->values, {}, n_raw);
            if (!r) return err_internal("raw table not gathered");
            f.raw.push_back(std::move(*r));
        }
        for (std::size_t e = 0; e < reader.size(); ++e) {
            const auto g = reader.gather_of(e);
            if (!g) return err_internal("effect not gathered");
            auto r = OffsetRead::build(g->raw, g->extents, g->strides, g->values, g->maps, n_raw);
            if (!r) return err_internal("effect not gathered");
            f.effects.push_back(std::move(*r));
            const FeatureSet& u = reader.support(e);
            const std::size_t order = u.empty() ? 1 : u.order();
            if (order & (order - 1)) {
                f.share.push_back(ReadSinks::Share::Divide);
                f.k.push_back(static_cast<double>(order));
            } else if (order > 1) {
                f.share.push_back(ReadSinks::Share::Multiply);
                f.k.push_back(1.0 / static_cast<double>(order));
            } else {
                f.share.push_back(ReadSinks::Share::Whole);
                f.k.push_back(1.0);
            }
        }
        return {};
    });
    if (!ok) return std::nullopt;
    f.twins = f.raw.size() <= f.effects.size();
    for (std::size_t i = 0; i < f.raw.size() && f.twins; ++i)
        f.twins = reader.is_table(i) && same_offsets(f.raw[i], f.effects[i]) &&
                  f.raw[i].top < f.effects[i].values.size();
    f.twins = f.twins && (f.raw.size() == f.effects.size() || !reader.is_table(f.raw.size()));
    return f;
}

// Points per tile of the fused sweep: a tile's sums and Shapley shares stay
// in the second-level cache while every effect passes over it (smaller
// tiles measured no faster).
constexpr std::size_t kFusedTile = 4096;

struct FusedOutcomes {
    Status raw, recon, three;
};

// The raw check's and both bank checks' outcomes at one block, from the
// fused sweep; nullopt when some point escapes an axis (or there is no
// memory for the sums), and the block is then read the reference way.
std::optional<FusedOutcomes> fused_block(const FusedReads& f, const EffectReader& reader, const RawBank& raw,
                                         const TableBank& bank, const PointBlock& blk, double tol, bool shap) {
    const std::size_t n = blk.n;
    const std::size_t n_phi = bank.merged_grids.size();
    const std::size_t n_tables = bank.tables.size();
    auto s = try_alloc<double>(n, "check table sums", bank.f0);
    auto r = try_alloc<double>(n, "check raw sums", raw.f0);
    auto total = try_alloc<double>(shap ? n : 0, "check share totals", -0.0);
    auto phi = try_alloc<double>(shap ? n_phi * kFusedTile : 0, "check shap values", 0.0);
    auto cells = try_alloc<const std::uint32_t*>(blk.n_raw, "check point cells", nullptr);
    if (!s || !r || !total || !phi || !cells) return std::nullopt;
    for (std::size_t lo = 0; lo < n; lo += kFusedTile) {
        const std::size_t m = std::min(kFusedTile, n - lo);
        for (std::size_t q = 0; q < blk.n_raw; ++q) (*cells)[q] = blk.cells_of_raw(q) + lo;
        ReadSinks raw_sink;
        raw_sink.raw_sum = r->data() + lo;
        if (!f.twins)
            for (const OffsetRead& t : f.raw)
                if (!add_offset_read(t, *cells, m, raw_sink)) return std::nullopt;
        if (shap && lo > 0) std::fill(phi->begin(), phi->end(), 0.0);  // the first tile's come zeroed
        for (std::size_t e = 0; e < f.effects.size(); ++e) {
            ReadSinks sink;
            sink.sum = s->data() + lo;
            if (e >= n_tables) sink.raw_sum = r->data() + lo;
            if (shap) {
                sink.share = f.share[e];
                sink.k = f.k[e];
                for (FeatureId q : reader.support(e)) sink.shares.push_back(phi->data() + std::size_t{q.value} * kFusedTile);
            }
            const bool read = f.twins && e < f.raw.size()
                                  ? add_offset_read_twin(f.raw[e], f.effects[e].values, *cells, m, raw_sink, sink)
                                  : add_offset_read(f.effects[e], *cells, m, sink);
            if (!read) return std::nullopt;
        }
        if (shap)
            for (std::size_t i = 0; i < m; ++i) {
                double t = -0.0;
                for (std::size_t q = 0; q < n_phi; ++q) t += (*phi)[q * kFusedTile + i];
                (*total)[lo + i] = t;
            }
    }
    FusedOutcomes out;
    for (std::size_t i = 0; i < n && out.recon; ++i)
        if (beyond(blk.value[i], (*s)[i], tol)) out.recon = err_invariant(Invariant::Reconstruction);
    for (std::size_t i = 0; i < n && shap && out.three; ++i)
        if (beyond(blk.value[i], (*s)[i], tol) || beyond((*s)[i], bank.f0 + (*total)[i], tol))
            out.three = err_invariant(Invariant::ThreeWayEqual);
    out.raw = raw_comparison(blk, *r, tol);
    return out;
}

}  // namespace

Result<BankPointOutcomes> check_reconstruction_and_three_way(const Model& model, const TableBank& bank) {
    return check_bank_points(model, bank, true);
}

Status check_reconstruction(const Model& model, const TableBank& bank) {
    QM_TRY_ASSIGN(BankPointOutcomes out, check_bank_points(model, bank, false));
    return out.reconstruction;
}

Status check_three_way_equal(const Model& model, const TableBank& bank) {
    QM_TRY_ASSIGN(BankPointOutcomes out, check_bank_points(model, bank, true));
    return out.three_way;
}

Status verify_raw_accumulation(const Model& model, const RawBank& raw, std::span<const FactoredEffect> factored,
                               const MergedGrids& grids) {
    const double tol = check_tolerance(model);
    QM_TRY_ASSIGN(const RawPoints p, raw_points(model, raw, factored, grids, {}));
    return for_check_blocks(model, grids, p.feats, *p.points, [&](std::size_t, const PointBlock& blk) -> Status {
        QM_TRY_ASSIGN(auto v, try_alloc<double>(blk.n, "check effect values", 0.0));
        std::vector<std::uint8_t> scratch;
        QM_TRY_ASSIGN(auto r, try_alloc<double>(blk.n, "check raw sums", raw.f0));
        QM_TRY(raw_table_sums(p.reads, blk, v, r));
        for (std::size_t e = 0; e < p.reader->size(); ++e) {
            QM_TRY(p.reader->at_points(e, blk, v, scratch));
            for (std::size_t i = 0; i < blk.n; ++i) r[i] = r[i] + v[i];
        }
        return raw_comparison(blk, r, tol);
    });
}

ExplainPointOutcomes check_raw_and_bank_points(const Model& model, const RawBank& raw, const TableBank& bank,
                                               const MergedGrids& grids, bool model_grids) {
    ExplainPointOutcomes out{Status{}, BankPointOutcomes{}};
    auto separately = [&]() -> ExplainPointOutcomes {
        out.raw = verify_raw_accumulation(model, raw, bank.factored, grids);
        if (out.raw) out.bank = check_reconstruction_and_three_way(model, bank);
        return std::move(out);
    };
    if (!model_grids) return separately();
    const double tol = check_tolerance(model);
    auto rp = raw_points(model, raw, bank.factored, grids, bank.tables);
    if (!rp) {
        out.raw = std::unexpected(std::move(rp).error());
        return out;
    }
    auto bp = bank_points(model, bank, true, false);
    // The bank checks' own setup failure, or other points: each check alone.
    if (!bp || bp->feats != rp->feats) return separately();
    auto built = ScoringBank::build(model.trees, model.correction);
    if (!built) {
        out.raw = std::unexpected(std::move(built).error());
        return out;
    }
    const ScoringBank& scorer = *built;
    const std::size_t n_blocks = chunk_count(rp->points->size(), kCheckBlock);
    BankBlockOutcomes blocks;
    std::vector<Status> raw_blocks;
    if (!size_block_outcomes(blocks, n_blocks, bp->shap_on) ||
        !catch_allocation("check outcomes", [&]() -> Status {
            raw_blocks.assign(n_blocks, Status{});
            return {};
        }))
        return separately();
    // One block: its points and ensemble values, the raw tables' sums, then
    // the bank's effects, each factored effect added to the raw sums as it
    // is read; each check's first failure is what it alone would meet.
    const PointWriter writer = PointWriter::build(grids, rp->feats, rp->points->counts);
    const CellLeafTables leaves = writer.leaf_tables(scorer);
    const std::optional<FusedReads> fused = fused_reads(rp->reads, *rp->reader, grids.size());
    auto block = [&](std::size_t c) -> Status {
        PointBlock blk;
        QM_TRY(check_block(model, scorer, grids, rp->feats, *rp->points, writer, leaves, c, blk));
        if (fused)
            if (auto got = fused_block(*fused, *rp->reader, raw, bank, blk, tol, blocks.shap_on)) {
                blocks.recon[c] = std::move(got->recon);
                if (blocks.shap_on) blocks.three[c] = std::move(got->three);
                return std::move(got->raw);
            }
        QM_TRY_ASSIGN(auto v, try_alloc<double>(blk.n, "check effect values", 0.0));
        QM_TRY_ASSIGN(auto r, try_alloc<double>(blk.n, "check raw sums", raw.f0));
        QM_TRY(raw_table_sums(rp->reads, blk, v, r));
        QM_TRY(bank_block(bank, *rp->reader, tol, blk, c, blocks,
                          [&](std::size_t, std::span<const double> f) -> Status {
                              for (std::size_t i = 0; i < blk.n; ++i) r[i] = r[i] + f[i];
                              return {};
                          }));
        return raw_comparison(blk, r, tol);
    };
    if (Status st = parallel_chunks(n_blocks, [&](std::size_t c) -> Status {
            raw_blocks[c] = block(c);
            return {};
        });
        !st) {
        out.raw = std::move(st);
        return out;
    }
    take_lowest(raw_blocks, out.raw);
    if (!out.raw) return out;
    BankPointOutcomes bank_out = std::move(bp->out);
    take_lowest(blocks.recon, bank_out.reconstruction);
    take_lowest(blocks.three, bank_out.three_way);
    out.bank = std::move(bank_out);
    return out;
}

}  // namespace quorvel
