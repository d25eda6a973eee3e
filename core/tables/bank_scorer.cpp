#include "bank_scorer.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <variant>

#include "../util/alloc.hpp"
#include "../util/cpu.hpp"
#include "../util/indexed_loads.hpp"
#include "../util/parallel.hpp"

namespace quorvel {

namespace {

constexpr std::size_t kTargetLookups = 16384;
constexpr std::size_t kMaxChunkFromThreads = 256;
// Serving reads each table over a whole tile of rows: the larger the tile,
// the more of its lookups find the table's cells already in cache.
constexpr std::size_t kServeTileRows = 16384;

std::size_t serve_chunk_rows(std::size_t n_rows, std::size_t lookups_per_row) {
    const std::size_t threads = std::max<std::size_t>(current_threads(), 1);
    return std::max(bank_chunk_rows(n_rows, threads, lookups_per_row),
                    std::min(kServeTileRows, n_rows / (2 * threads)));
}

// A bank ready to score: its packed tables and factored effects (absent where
// the record is evaluated directly), from the bank's plan or packed for this
// call.
struct BankPlan {
    const TableBank* bank = nullptr;
    std::span<const std::optional<PackedTable>> tables;
    std::span<const std::optional<PackedFactored>> factored;
    const BankScorePlan* dense = nullptr;  // summed-out factored effects, when built beforehand
    std::vector<std::optional<PackedTable>> own_tables;
    std::vector<std::optional<PackedFactored>> own_factored;
};

Result<std::vector<std::optional<PackedFactored>>> pack_factored(const TableBank& bank) {
    std::vector<std::optional<PackedFactored>> out;
    QM_TRY(try_reserve(out, bank.factored.size(), "packed factored effects"));
    for (const FactoredEffect& f : bank.factored) {
        QM_TRY_ASSIGN(auto p, PackedFactored::pack(f));
        out.push_back(std::move(p));
    }
    return out;
}

Result<std::vector<std::optional<PackedTable>>> pack_tables(const TableBank& bank) {
    std::vector<std::optional<PackedTable>> out;
    QM_TRY(try_reserve(out, bank.tables.size(), "packed tables"));
    for (const EffectTable& t : bank.tables) out.push_back(PackedTable::pack(t));
    return out;
}

// The plan of `bank` for one call: the packed forms of `dense` when it was
// built from this bank, else packed now.
Status plan_bank(BankPlan& plan, const TableBank& bank, const BankScorePlan* dense) {
    plan.bank = &bank;
    plan.dense = dense;
    if (dense && dense->source == &bank) {
        plan.tables = dense->packed_tables;
        plan.factored = dense->packed_factored;
        return {};
    }
    QM_TRY_ASSIGN(plan.own_factored, pack_factored(bank));
    QM_TRY_ASSIGN(plan.own_tables, pack_tables(bank));
    plan.tables = plan.own_tables;
    plan.factored = plan.own_factored;
    return {};
}

// out[i] = table(row i) + out[i] for rows i of [0, L), reading the flat index
// as a sum of pre-multiplied offsets (D axes, 0: known at run time); row i's
// cell of raw r at x[r * R + i * S]. Returns L, or the first row whose cells
// eval refuses (its output untouched): a bad offset pushes the sum past every
// valid index, so one compare per row covers every axis's range checks.
template <std::size_t D, class Indexed>
std::size_t add_offset_rows(const Indexed& p, std::span<const double> value_span, const std::uint32_t* x,
                            std::size_t R, std::size_t S, double* out, std::size_t L) {
    const std::size_t d = D ? D : p.raw.size();
    const std::uint32_t* off[8];
    const std::uint32_t* col[8];
    std::uint32_t len[8];
    for (std::size_t k = 0; k < d; ++k) {
        off[k] = p.offsets.data() + p.offset_begin[k];
        len[k] = p.offset_len[k];
        col[k] = x + p.raw[k] * R;
    }
    const double* values = value_span.data();
    const std::uint64_t n_values = value_span.size();
    std::size_t i = 0;
    constexpr std::size_t kStep = 8;
    for (; i + kStep <= L; i += kStep) {
        std::uint64_t flat[kStep];
        bool refused = false;
        for (std::size_t j = 0; j < kStep; ++j) {
            const std::size_t at = (i + j) * S;
            std::uint64_t f = 0;
            for (std::size_t k = 0; k < d; ++k) {
                const std::uint32_t c = col[k][at];
                f += c < len[k] ? off[k][c] : PackedTable::kBadOffset;
            }
            flat[j] = f;
            refused |= f >= n_values;
        }
        if (refused) break;
        for (std::size_t j = 0; j < kStep; ++j) out[i + j] = values[flat[j]] + out[i + j];
    }
    for (; i < L; ++i) {
        const std::size_t at = i * S;
        std::uint64_t flat = 0;
        for (std::size_t k = 0; k < d; ++k) {
            const std::uint32_t c = col[k][at];
            flat += c < len[k] ? off[k][c] : PackedTable::kBadOffset;
        }
        if (flat >= n_values) return i;
        out[i] = values[flat] + out[i];
    }
    return L;
}

// How the 256-bit reads find an axis's offset of a cell c below its length:
// - stepped: the offsets step evenly from 0, so c times the step;
// - permuted: at most 32 cells, their offsets held in up to four 8-lane
//   registers and picked by permutes;
// - pointwise: few cells where the offset changes, so the first offset plus
//   the change at every such cell at or below c (a compare and an add each);
// - gathered: read from the offsets by a gather.
// Each gives exactly the offset a gather reads, kBadOffset included.
enum class AxisRead : std::uint8_t { stepped, permuted, pointwise, gathered };

}  // namespace

// How the vector reads find the offsets of a table or summed-out effect,
// built with its packed form: per axis its length and how a cell's offset is
// found (see AxisRead), and the bounds that let a chunk skip the checks.
struct AxisReads {
    static constexpr std::size_t kMaxPermuted = 32;
    static constexpr std::size_t kMaxPoints = 7;
    struct Axis {
        alignas(32) std::uint32_t table[kMaxPermuted];  // permuted: the offsets, `blocks` blocks of 8
        std::uint32_t len = 0;
        std::uint32_t step = 0;
        AxisRead read = AxisRead::gathered;
        std::uint32_t blocks = 0;
        // pointwise: the first offset, and per changing cell c the cell
        // before it (c - 1) and the change (off[c] - off[c - 1], modulo 2^32).
        std::uint32_t points = 0;
        std::uint32_t first = 0;
        std::uint32_t before[kMaxPoints];
        std::uint32_t change[kMaxPoints];
    };
    std::vector<Axis> axes;
    // Every axis's offsets lie below 2^31 (none refused) and their largest
    // ones sum below the value count: a chunk whose cells all lie below
    // their axes' lengths then refuses no row.
    bool bounded = false;
};

namespace {

// The reads of one chunk: the effect's AxisReads, per axis its cells (raw r's
// L cells at cols + r * L) and offsets, and whether the checks are skipped
// (every cell of the chunk lies below its axis's length, the reads bounded).
struct VectorAxes {
    const AxisReads* r = nullptr;
    std::size_t d = 0;
    const std::uint32_t* col[8];
    const int* off[8];
    bool unchecked = false;
};

// Memory the next effect will read (its values and offsets), fetched into
// cache a few lines per vector step while this effect is scored, so that its
// first reads do not wait on memory. Touches nothing the scores depend on.
struct Prefetch {
    const char* at[2] = {nullptr, nullptr};
    std::size_t lines[2] = {0, 0};
};

template <class Indexed>
Prefetch prefetch_of(const Indexed& p, std::span<const double> values) {
    Prefetch f;
    f.at[0] = reinterpret_cast<const char*>(values.data());
    f.lines[0] = (values.size() * sizeof(double) + 63) / 64;
    f.at[1] = reinterpret_cast<const char*>(p.offsets.data());
    f.lines[1] = (p.offsets.size() * sizeof(std::uint32_t) + 63) / 64;
    return f;
}

// The prefetches of a Prefetch spread evenly over `steps` vector steps.
class PrefetchCursor {
public:
    PrefetchCursor(const Prefetch& f, std::size_t steps) {
        at_ = f.at[0];
        end_ = at_ ? at_ + 64 * f.lines[0] : at_;
        next_ = f.at[1];
        next_end_ = next_ ? next_ + 64 * f.lines[1] : next_;
        lines_ = f.lines[0] + f.lines[1];
        per_ = steps == 0 ? 0 : (lines_ + steps - 1) / steps;
    }
    // The share of `rows` rows out of `total`, at once.
    void burst(std::size_t rows, std::size_t total) { fetch(total == 0 ? 0 : (lines_ * rows + total - 1) / total); }
    // One vector step's share.
    void step() { fetch(per_); }

private:
    void fetch(std::size_t lines) {
        for (; lines > 0; --lines) {
            if (at_ >= end_) {
                if (next_ >= next_end_) return;
                at_ = next_;
                end_ = next_end_;
                next_ = next_end_;
            }
            _mm_prefetch(at_, _MM_HINT_T0);
            at_ += 64;
        }
    }

    const char* at_;
    const char* end_;
    const char* next_;
    const char* next_end_;
    std::size_t lines_;
    std::size_t per_;
};

// The reads of an effect with offsets: none when they do not apply (no
// axis, more than 8, or 2^31 values and more). `cheap`: the permuted and
// pointwise reads may be chosen (the 256-bit kernel has them; the 512-bit
// one gathers instead).
template <class Indexed>
std::shared_ptr<const AxisReads> axis_reads(const Indexed& p, std::size_t n_values, bool cheap) {
    const std::size_t d = p.raw.size();
    if (d == 0 || d > 8 || n_values >= (std::size_t{1} << 31) || p.offset_begin.size() < d ||
        p.offset_len.size() < d)
        return nullptr;
    for (std::size_t k = 0; k < d; ++k)
        if (std::uint64_t{p.offset_begin[k]} + p.offset_len[k] > p.offsets.size()) return nullptr;
    auto made = std::make_shared<AxisReads>();
    AxisReads& reads = *made;
    reads.axes.resize(d);
    std::uint64_t top = 0;
    bool bounded = true;
    for (std::size_t k = 0; k < d; ++k) {
        AxisReads::Axis& a = reads.axes[k];
        const std::uint32_t* off = p.offsets.data() + p.offset_begin[k];
        const std::uint32_t n = a.len = p.offset_len[k];
        const std::uint32_t by = n > 1 ? off[1] : 0;
        bool even = n > 0 && by < 0x80000000u;
        for (std::uint32_t c = 0; even && c < n; ++c) even = off[c] == std::uint64_t{c} * by;
        a.step = by;
        a.blocks = a.points = 0;
        std::uint32_t most = 0;
        for (std::uint32_t c = 0; c < n; ++c) most = std::max(most, off[c]);
        top += most;
        bounded = bounded && n > 0 && most < 0x80000000u;
        a.read = even ? AxisRead::stepped : AxisRead::gathered;
        if (even || !cheap || n == 0) continue;
        // Each read's cost in vector operations per 8 rows; a gather costs
        // about as much as two dozen (so at most kMaxPoints points).
        constexpr std::size_t kGather = 24;
        static_assert(3 * AxisReads::kMaxPoints + 2 < kGather);
        std::size_t points = 0;
        for (std::uint32_t c = 1; c < n; ++c) points += off[c] != off[c - 1];
        const std::size_t blocks = (n + 7) / 8;
        const std::size_t by_points = points <= AxisReads::kMaxPoints ? 3 * points + 2 : kGather;
        const std::size_t by_permutes = n <= AxisReads::kMaxPermuted ? 3 * blocks : kGather;
        if (by_permutes <= by_points && by_permutes < kGather) {
            a.read = AxisRead::permuted;
            a.blocks = static_cast<std::uint32_t>(blocks);
            for (std::size_t c = 0; c < 8 * blocks; ++c) a.table[c] = c < n ? off[c] : PackedTable::kBadOffset;
        } else if (by_points < kGather) {
            a.read = AxisRead::pointwise;
            a.first = off[0];
            for (std::uint32_t c = 1; c < n; ++c) {
                if (off[c] == off[c - 1]) continue;
                a.before[a.points] = c - 1;
                a.change[a.points] = off[c] - off[c - 1];
                ++a.points;
            }
        }
    }
    reads.bounded = bounded && top < n_values;
    return made;
}

// Whether the 256-bit reads may take the permuted and pointwise forms.
bool cheap_reads() { return !cpu_has_avx512f(); }

// A chunk's reads of p (whose reads `r` were built for its n_values values),
// its cells by raw feature at cols (L rows), max_cell (when known) bounding
// each raw feature's cells.
template <class Indexed>
VectorAxes vector_axes(const Indexed& p, const AxisReads& r, const std::uint32_t* cols, std::size_t L,
                       const std::uint32_t* max_cell) {
    VectorAxes a;
    a.r = &r;
    a.d = r.axes.size();
    bool unchecked = max_cell != nullptr && r.bounded;
    for (std::size_t k = 0; k < a.d; ++k) {
        a.col[k] = cols + p.raw[k] * L;
        a.off[k] = reinterpret_cast<const int*>(p.offsets.data() + p.offset_begin[k]);
        unchecked = unchecked && max_cell[p.raw[k]] < r.axes[k].len;
    }
    a.unchecked = unchecked;
    return a;
}

// Rows whose flat indices the 256-bit kernel builds at a time, axis by axis:
// their indices stay in L1 between the passes.
constexpr std::size_t kPassRows = 512;

// The reads of AxisRead, 8 cells at a time (see axis_pass).
struct SteppedRead {
    __m256i step;
    [[gnu::target("avx2"), gnu::always_inline]] inline __m256i operator()(__m256i c) const {
        return _mm256_mullo_epi32(c, step);
    }
};
struct CellRead {  // stepped by 1
    [[gnu::target("avx2"), gnu::always_inline]] inline __m256i operator()(__m256i c) const { return c; }
};
template <std::uint32_t B>
struct PermutedRead {
    __m256i table[B];
    // A cell past 8 * B picks any entry.
    [[gnu::target("avx2"), gnu::always_inline]] inline __m256i operator()(__m256i c) const {
        return permuted_entries<B>(table, c);
    }
};
template <std::uint32_t M>
struct PointwiseRead {
    __m256i before[M ? M : 1], change[M ? M : 1], first;
    // Cells below the axis's length lie below 2^31, so the signed compares
    // order them.
    [[gnu::target("avx2"), gnu::always_inline]] inline __m256i operator()(__m256i c) const {
        __m256i r = first;
        for (std::uint32_t j = 0; j < M; ++j)
            r = _mm256_add_epi32(r, _mm256_and_si256(_mm256_cmpgt_epi32(c, before[j]), change[j]));
        return r;
    }
};
struct GatheredRead {  // only on cells below the axis's length (see axis_pass)
    const int* off;
    [[gnu::target("avx2"), gnu::always_inline]] inline __m256i operator()(__m256i c) const {
        return _mm256_i32gather_epi32(off, c, 4);
    }
};

// flat[j] (+)= an axis's offset of the cell col[j], for n rows (a multiple of
// 8), `read` giving 8 cells' offsets. Checked: a cell at or past the axis's
// length `len` reads kBadOffset (a gather leaves it unread), and seen
// collects every offset's bits, so a refused cell sets its sign; unchecked,
// every cell lies below `len`. First: flat is set, not added to.
template <bool First, bool Checked, class Read>
[[gnu::target("avx2"), gnu::always_inline]] inline void axis_pass(const std::uint32_t* col, std::uint32_t len,
                                                                  std::uint32_t* flat, std::size_t n, __m256i& seen,
                                                                  const Read& read) {
    const __m256i bias = _mm256_set1_epi32(static_cast<int>(0x80000000u));
    const __m256i below = _mm256_xor_si256(_mm256_set1_epi32(static_cast<int>(len)), bias);
    const __m256i none = _mm256_set1_epi32(-1);
    __m256i s = seen;
    for (std::size_t j = 0; j < n; j += 8) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(col + j));
        __m256i o;
        if constexpr (Checked) {
            const __m256i inside = _mm256_cmpgt_epi32(below, _mm256_xor_si256(c, bias));
            if constexpr (std::is_same_v<Read, GatheredRead>)
                o = _mm256_mask_i32gather_epi32(none, read.off, c, inside, 4);
            else
                o = _mm256_or_si256(read(c), _mm256_andnot_si256(inside, none));
            s = _mm256_or_si256(s, o);
        } else {
            o = read(c);
        }
        __m256i* at = reinterpret_cast<__m256i*>(flat + j);
        _mm256_store_si256(at, First ? o : _mm256_add_epi32(_mm256_load_si256(at), o));
    }
    seen = s;
}

template <std::uint32_t B, bool First, bool Checked>
[[gnu::target("avx2")]] void permuted_pass(const AxisReads::Axis& x, const std::uint32_t* col, std::uint32_t* flat,
                                           std::size_t n, __m256i& seen) {
    PermutedRead<B> read;
    const __m256i* t = reinterpret_cast<const __m256i*>(x.table);
    for (std::uint32_t b = 0; b < B; ++b) read.table[b] = _mm256_load_si256(t + b);
    axis_pass<First, Checked>(col, x.len, flat, n, seen, read);
}

template <std::uint32_t M, bool First, bool Checked>
[[gnu::target("avx2")]] void pointwise_pass(const AxisReads::Axis& x, const std::uint32_t* col, std::uint32_t* flat,
                                            std::size_t n, __m256i& seen) {
    PointwiseRead<M> read;
    for (std::uint32_t j = 0; j < M; ++j) {
        read.before[j] = _mm256_set1_epi32(static_cast<int>(x.before[j]));
        read.change[j] = _mm256_set1_epi32(static_cast<int>(x.change[j]));
    }
    read.first = _mm256_set1_epi32(static_cast<int>(x.first));
    axis_pass<First, Checked>(col, x.len, flat, n, seen, read);
}

// Axis k's offsets of rows i0 .. i0 + n into flat, each read by its own loop.
template <bool First, bool Checked>
[[gnu::target("avx2")]] void offset_pass(const VectorAxes& a, std::size_t k, std::size_t i0, std::uint32_t* flat,
                                         std::size_t n, __m256i& seen) {
    const AxisReads::Axis& x = a.r->axes[k];
    const std::uint32_t* col = a.col[k] + i0;
    switch (x.read) {
        case AxisRead::stepped:
            if (x.step == 1) return axis_pass<First, Checked>(col, x.len, flat, n, seen, CellRead{});
            return axis_pass<First, Checked>(col, x.len, flat, n, seen,
                                             SteppedRead{_mm256_set1_epi32(static_cast<int>(x.step))});
        case AxisRead::permuted:
            switch (x.blocks) {
                case 1: return permuted_pass<1, First, Checked>(x, col, flat, n, seen);
                case 2: return permuted_pass<2, First, Checked>(x, col, flat, n, seen);
                case 3: return permuted_pass<3, First, Checked>(x, col, flat, n, seen);
                default: return permuted_pass<4, First, Checked>(x, col, flat, n, seen);
            }
        case AxisRead::pointwise:
            switch (x.points) {
                case 0: return pointwise_pass<0, First, Checked>(x, col, flat, n, seen);
                case 1: return pointwise_pass<1, First, Checked>(x, col, flat, n, seen);
                case 2: return pointwise_pass<2, First, Checked>(x, col, flat, n, seen);
                case 3: return pointwise_pass<3, First, Checked>(x, col, flat, n, seen);
                case 4: return pointwise_pass<4, First, Checked>(x, col, flat, n, seen);
                case 5: return pointwise_pass<5, First, Checked>(x, col, flat, n, seen);
                case 6: return pointwise_pass<6, First, Checked>(x, col, flat, n, seen);
                default: return pointwise_pass<7, First, Checked>(x, col, flat, n, seen);
            }
        default:
            return axis_pass<First, Checked>(col, x.len, flat, n, seen, GatheredRead{a.off[k]});
    }
}

// The first rows of add_offset_rows, 8 at a time: for up to kPassRows rows at
// once, each axis's offsets are summed into the rows' flat indices by a pass
// of its own (see AxisRead), then each row's value is loaded and added to
// out[i] as add_offset_rows adds it. Returns how many rows it added: checked,
// it stops at the start of the pass whose rows hold a refused cell, and
// before the first 8 rows that hold a flat index past the values
// (add_offset_rows then finds the refused row). A cell past its axis reads
// kBadOffset; valid offsets lie below 2^31 and sum below the value count, so
// one sign test and one compare cover every check. Unchecked (see
// VectorAxes), there is nothing to check.
template <bool Checked>
[[gnu::target("avx2")]] std::size_t add_offset_passes_avx2(const VectorAxes& a, const double* values,
                                                          std::size_t n_values, double* out, std::size_t L,
                                                          const Prefetch& pf) {
    alignas(32) std::uint32_t flat[kPassRows];
    PrefetchCursor ahead(pf, L / 8);
    const __m256i top = _mm256_set1_epi32(static_cast<int>(n_values));
    std::size_t i = 0;
    while (i + 8 <= L) {
        const std::size_t n = std::min(kPassRows, (L - i) / 8 * 8);
        // The next effect's memory, fetched while the offsets are summed
        // (the value loads below keep the load ports busy).
        ahead.burst(n, L);
        __m256i seen = _mm256_setzero_si256();
        offset_pass<true, Checked>(a, 0, i, flat, n, seen);
        for (std::size_t k = 1; k < a.d; ++k) offset_pass<false, Checked>(a, k, i, flat, n, seen);
        if (Checked && _mm256_movemask_ps(_mm256_castsi256_ps(seen)) != 0) return i;
        for (std::size_t j = 0; j < n; j += 8, i += 8) {
            if constexpr (Checked) {
                const __m256i f = _mm256_load_si256(reinterpret_cast<const __m256i*>(flat + j));
                if (_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(top, f))) != 0xFF) return i;
            }
            // Plain loads, the indices read two at a time: on this kernel's
            // CPUs they outrun a gather.
            std::uint64_t q[4];
            std::memcpy(q, flat + j, sizeof q);
            const auto lo = [&](std::size_t h) { return values + static_cast<std::uint32_t>(q[h]); };
            const auto hi = [&](std::size_t h) { return values + (q[h] >> 32); };
            const __m256d v0 = _mm256_set_m128d(_mm_loadh_pd(_mm_load_sd(lo(1)), hi(1)),
                                                _mm_loadh_pd(_mm_load_sd(lo(0)), hi(0)));
            const __m256d v1 = _mm256_set_m128d(_mm_loadh_pd(_mm_load_sd(lo(3)), hi(3)),
                                                _mm_loadh_pd(_mm_load_sd(lo(2)), hi(2)));
            _mm256_storeu_pd(out + i, _mm256_add_pd(v0, _mm256_loadu_pd(out + i)));
            _mm256_storeu_pd(out + i + 4, _mm256_add_pd(v1, _mm256_loadu_pd(out + i + 4)));
        }
    }
    return i;
}

// add_offset_passes_avx2 16 rows at a time, every axis that does not step
// evenly read by a gather, and the rows' flat indices built in registers;
// stops before the first 16 rows that hold a refused cell.
template <std::size_t D>
[[gnu::target("avx512f")]] std::size_t add_offset_cols_avx512(const VectorAxes& a, const double* values,
                                                              std::size_t n_values, double* out, std::size_t L,
                                                              const Prefetch& pf) {
    const std::size_t d = D ? D : a.d;
    PrefetchCursor ahead(pf, L / 16);
    const __m512i none = _mm512_set1_epi32(-1);
    const __m512i top = _mm512_set1_epi32(static_cast<int>(n_values));
    __m512i len[8], step[8];
    for (std::size_t k = 0; k < d; ++k) {
        len[k] = _mm512_set1_epi32(static_cast<int>(a.r->axes[k].len));
        step[k] = _mm512_set1_epi32(static_cast<int>(a.r->axes[k].step));
    }
    std::size_t i = 0;
    for (; i + 16 <= L; i += 16) {
        ahead.step();
        __m512i flat = _mm512_setzero_si512(), seen = _mm512_setzero_si512();
        for (std::size_t k = 0; k < d; ++k) {
            const __m512i c = _mm512_loadu_si512(a.col[k] + i);
            const __mmask16 inside = _mm512_cmplt_epu32_mask(c, len[k]);
            const __m512i o = a.r->axes[k].read == AxisRead::stepped
                                  ? _mm512_mask_mullo_epi32(none, inside, c, step[k])
                                  : _mm512_mask_i32gather_epi32(none, inside, c, a.off[k], 4);
            seen = _mm512_or_si512(seen, o);
            flat = _mm512_add_epi32(flat, o);
        }
        if (_mm512_cmplt_epi32_mask(seen, _mm512_setzero_si512()) != 0 || _mm512_cmplt_epi32_mask(flat, top) != 0xFFFF)
            break;
        const __m512d v0 = _mm512_mask_i32gather_pd(_mm512_setzero_pd(), 0xFF,
                                                    _mm512_maskz_extracti64x4_epi64(0xF, flat, 0), values, 8);
        const __m512d v1 = _mm512_mask_i32gather_pd(_mm512_setzero_pd(), 0xFF,
                                                    _mm512_maskz_extracti64x4_epi64(0xF, flat, 1), values, 8);
        _mm512_storeu_pd(out + i, _mm512_add_pd(v0, _mm512_loadu_pd(out + i)));
        _mm512_storeu_pd(out + i + 8, _mm512_add_pd(v1, _mm512_loadu_pd(out + i + 8)));
    }
    return i;
}

template <class Indexed>
std::size_t add_offset_cols(const Indexed& p, std::span<const double> values, const std::uint32_t* cols,
                            const std::uint32_t* max_cell, double* out, std::size_t L, const Prefetch& pf) {
    // Reads built with the packed form, or now for one built without them.
    std::shared_ptr<const AxisReads> own;
    const AxisReads* r = p.reads.get();
    if (!r) {
        own = axis_reads(p, values.size(), cheap_reads());
        r = own.get();
    }
    if (!r) return 0;
    const VectorAxes a = vector_axes(p, *r, cols, L, max_cell);
    if (cpu_has_avx512f()) switch (a.d) {
            case 1: return add_offset_cols_avx512<1>(a, values.data(), values.size(), out, L, pf);
            case 2: return add_offset_cols_avx512<2>(a, values.data(), values.size(), out, L, pf);
            case 3: return add_offset_cols_avx512<3>(a, values.data(), values.size(), out, L, pf);
            default: return add_offset_cols_avx512<0>(a, values.data(), values.size(), out, L, pf);
        }
    if (a.unchecked) return add_offset_passes_avx2<false>(a, values.data(), values.size(), out, L, pf);
    return add_offset_passes_avx2<true>(a, values.data(), values.size(), out, L, pf);
}

// A chunk's L rows' cells: by row (S per row) and, for the vector reads, by
// raw feature (raw r's L cells at cols + r * L). When the chunk comes by raw
// feature, its by-row form is made on first need (rows the vector reads do
// not take, or that eval must read).
class ChunkCells {
public:
    ChunkCells(std::span<const std::uint32_t> rows, std::size_t L, std::size_t S,
               const std::uint32_t* cols = nullptr)
        : L_(L), S_(S), cols_(cols), rows_(rows), have_rows_(true) {}
    ChunkCells(const std::uint32_t* cols, std::size_t L, std::size_t S, const std::uint32_t* max_cell = nullptr)
        : L_(L), S_(S), cols_(cols), max_cell_(max_cell) {}

    std::size_t rows() const noexcept { return L_; }
    std::size_t stride() const noexcept { return S_; }
    const std::uint32_t* by_raw() const noexcept { return cols_; }
    // Per raw feature, a bound at or above every cell of the chunk's rows;
    // null when unknown.
    const std::uint32_t* max_cell() const noexcept { return max_cell_; }
    Result<std::span<const std::uint32_t>> by_row() {
        if (have_rows_) return rows_;
        QM_TRY_ASSIGN(own_, try_alloc_for_overwrite<std::uint32_t>(L_ * S_, "row cells"));
        for (std::size_t r = 0; r < S_; ++r)
            for (std::size_t i = 0; i < L_; ++i) own_[i * S_ + r] = cols_[r * L_ + i];
        rows_ = std::span<const std::uint32_t>(own_.get(), L_ * S_);
        have_rows_ = true;
        return rows_;
    }

private:
    std::size_t L_, S_;
    const std::uint32_t* cols_ = nullptr;
    const std::uint32_t* max_cell_ = nullptr;
    std::span<const std::uint32_t> rows_;
    bool have_rows_ = false;
    std::unique_ptr<std::uint32_t[]> own_;
};

// add_offset_rows of rows [first, first + L) of a chunk (the vector reads
// take the first of them when the cells come by raw feature and the CPU has
// the vectors); returns how many it added.
template <class Indexed>
Result<std::size_t> add_offset_rows_any(const Indexed& p, std::span<const double> values, ChunkCells& cells,
                                        double* out, const Prefetch& pf = {}) {
    const std::size_t L = cells.rows();
    std::size_t i = 0;
    const std::uint32_t* cols = cells.by_raw();
    if (cols && cpu_has_avx2()) {
        i = add_offset_cols(p, values, cols, cells.max_cell(), out, L, pf);
        if (i == L) return L;
    }
    const std::uint32_t* x = nullptr;
    std::size_t R = 1, S = cells.stride();
    if (cols) {
        x = cols + i;
        R = L;
        S = 1;
    } else {
        QM_TRY_ASSIGN(auto rows, cells.by_row());
        x = rows.data() + i * S;
    }
    out += i;
    const std::size_t n = L - i;
    switch (p.raw.size()) {
        case 1: return i + add_offset_rows<1>(p, values, x, R, S, out, n);
        case 2: return i + add_offset_rows<2>(p, values, x, R, S, out, n);
        case 3: return i + add_offset_rows<3>(p, values, x, R, S, out, n);
        case 4: return i + add_offset_rows<4>(p, values, x, R, S, out, n);
        default: return i + add_offset_rows<0>(p, values, x, R, S, out, n);
    }
}

// out[i] = table(row i) + out[i] for the L rows of a chunk.
Status add_table_rows(const EffectTable& t, const std::optional<PackedTable>& packed, ChunkCells& cells,
                      std::span<double> out, const Prefetch& pf) {
    const std::size_t L = out.size(), S = cells.stride();
    std::size_t i = 0;
    if (packed) {
        const PackedTable& p = *packed;
        const std::size_t d = p.raw.size();
        for (std::size_t k = 0; k < d && L > 0; ++k)
            if (p.raw[k] >= S) return err_shape("x_cells missing raw feature {} for table eval", p.raw[k]);
        if (!p.offsets.empty() || d == 0) {
            QM_TRY_ASSIGN(i, add_offset_rows_any(p, p.values, cells, out.data(), pf));
        }
    }
    if (i == L) return {};
    // From the first refused row on (or every row without offsets or a
    // packed form), eval row by row gives the value or the error.
    QM_TRY_ASSIGN(const auto rows, cells.by_row());
    for (; i < L; ++i) {
        QM_TRY_ASSIGN(double v, packed ? packed->eval(rows.subspan(i * S, S)) : t.eval(rows.subspan(i * S, S)));
        out[i] = v + out[i];
    }
    return {};
}

Status add_factored_rows(const FactoredEffect& f, const std::optional<PackedFactored>& packed,
                         const DenseFactored* dense, ChunkCells& cells, std::span<double> out,
                         std::vector<std::uint8_t>& scratch, const Prefetch& pf) {
    const std::size_t S = cells.stride();
    std::size_t i = 0;
    if (dense) {
        // From the summed-out grid; a raw id beyond the cell vector or a cell
        // beyond an axis stops it at that row.
        bool inside = true;
        for (std::uint32_t r : dense->raw) inside = inside && r < S;
        if (inside) {
            QM_TRY_ASSIGN(i, add_offset_rows_any(*dense, dense->values, cells, out.data(), pf));
        }
        if (i == out.size()) return {};
    }
    // The box-by-box forms (from the refused row on) give its error.
    QM_TRY_ASSIGN(auto rows, cells.by_row());
    rows = rows.subspan(i * S);
    out = out.subspan(i);
    if (packed) return packed->add_rows(rows, S, out, scratch);
    for (std::size_t r = 0; r < out.size(); ++r) {
        QM_TRY_ASSIGN(double v, f.eval(rows.subspan(r * S, S)));
        out[r] = v + out[r];
    }
    return {};
}

// Bits 0..7 of b as bytes 0..7 of the result, each 0 or 1.
inline std::uint64_t spread_bits(std::uint64_t b) noexcept {
    std::uint64_t x = (b & 0xFFu) * 0x0101010101010101ULL;
    x &= 0x8040201008040201ULL;
    x += 0x00406070787C7E7FULL;
    return (x >> 7) & 0x0101010101010101ULL;
}

// Sets out to f0, then adds every table and every factored effect in order.
Status score_chunk(const BankPlan& plan, ChunkCells& cells, std::span<double> out) {
    const TableBank& bank = *plan.bank;
    std::fill(out.begin(), out.end(), bank.f0);
    const std::size_t T = bank.tables.size(), F = bank.factored.size();
    auto dense_of = [&](std::size_t f) -> const DenseFactored* {
        return plan.dense && plan.dense->factored[f] ? &*plan.dense->factored[f] : nullptr;
    };
    // What effect e (tables first, then factored effects) reads, when the
    // vector reads score it.
    const bool vectors = cells.by_raw() != nullptr;
    auto prefetch_at = [&](std::size_t e) -> Prefetch {
        if (!vectors) return {};
        if (e < T) return plan.tables[e] ? prefetch_of(*plan.tables[e], plan.tables[e]->values) : Prefetch{};
        if (e < T + F) {
            const DenseFactored* dense = dense_of(e - T);
            return dense ? prefetch_of(*dense, dense->values) : Prefetch{};
        }
        return {};
    };
    for (std::size_t t = 0; t < T; ++t)
        QM_TRY(add_table_rows(bank.tables[t], plan.tables[t], cells, out, prefetch_at(t + 1)));
    std::vector<std::uint8_t> scratch;
    for (std::size_t f = 0; f < F; ++f)
        QM_TRY(add_factored_rows(bank.factored[f], plan.factored[f], dense_of(f), cells, out, scratch,
                                 prefetch_at(T + f + 1)));
    return {};
}

// Raw r's cells of rows [begin, begin + L) of m into out (L entries), as
// fill_rows_cells fills them, and a bound at or above every one of them;
// false where fill_rows_cells fails.
bool raw_cells(const BinnedMatrix& m, std::span<const RawCellMap> maps, std::size_t r, std::size_t begin,
               std::size_t L, std::uint32_t* out, std::uint32_t& bound) {
    const auto* single = std::get_if<SingleAxisCellMap>(&maps[r]);
    if (!single) {
        if (!fill_rows_cells(m.data, maps.subspan(r, 1), begin, L, 1, std::span<std::uint32_t>(out, L)))
            return false;
        bound = 0;
        for (std::size_t i = 0; i < L; ++i) bound = std::max(bound, out[i]);
        return true;
    }
    if (single->axis >= m.data.size() || m.data[single->axis].size() < begin + L) return false;
    const std::uint8_t* col = m.data[single->axis].data() + begin;
    const std::uint32_t* map = single->bin_to_cell.data();
    const std::size_t map_len = single->bin_to_cell.size();
    if (map_len < 256) {
        std::uint8_t most = 0;
        for (std::size_t i = 0; i < L; ++i) most = std::max(most, col[i]);
        if (L > 0 && most >= map_len) return false;
    }
    for (std::size_t i = 0; i < L; ++i) out[i] = map[col[i]];
    bound = 0;
    for (std::size_t b = 0; b < map_len; ++b) bound = std::max(bound, map[b]);
    return true;
}

// The L rows' cells of a chunk from row `begin` of m, by raw feature with a
// bound on each raw's cells when the CPU has the vectors (raw features past
// the maps, up to S, all cell 0), else by row; the same cells and the same
// error as fill_rows_cells. `buffer` holds L * S + S entries (allocated here
// when null).
Result<ChunkCells> chunk_cells(const BinnedMatrix& m, std::span<const RawCellMap> maps, std::size_t begin,
                               std::size_t L, std::size_t S, std::unique_ptr<std::uint32_t[]>& buffer) {
    if (!buffer) {
        QM_TRY_ASSIGN(buffer, try_alloc_for_overwrite<std::uint32_t>(L * S + S, "row cells"));
    }
    const std::span<std::uint32_t> all(buffer.get(), L * S);
    if (cpu_has_avx2()) {
        std::uint32_t* bound = buffer.get() + L * S;
        const std::size_t filled = std::min(maps.size(), S);
        bool ok = true;
        for (std::size_t r = 0; ok && r < filled; ++r) ok = raw_cells(m, maps, r, begin, L, all.data() + r * L, bound[r]);
        if (ok) {
            std::fill(all.begin() + filled * L, all.end(), 0u);
            std::fill(bound + filled, bound + S, 0u);
            return ChunkCells(all.data(), L, S, bound);
        }
    }
    std::fill(all.begin(), all.end(), 0u);
    QM_TRY(fill_rows_cells(m.data, maps, begin, L, S, all));
    return ChunkCells(all, L, S);
}

}  // namespace

std::optional<PackedTable> PackedTable::pack(const EffectTable& t) {
    const auto* dense = t.values.dense();
    if (!dense) return std::nullopt;
    const std::size_t d = t.axes.size();
    if (t.values.shape.size() != d) return std::nullopt;
    if (dense->size() != t.values.len() || t.values.len() == 0) return std::nullopt;
    PackedTable p;
    for (std::size_t k = 0; k < d; ++k) {
        p.raw.push_back(t.axes[k].raw.value);
        p.extents.push_back(t.values.shape[k]);
        p.band_of.push_back(t.axes[k].band_of ? &*t.axes[k].band_of : nullptr);
        p.strides.push_back(0);
    }
    std::uint64_t stride = 1;
    for (std::size_t k = d; k-- > 0;) {
        p.strides[k] = stride;
        if (k > 0 && __builtin_mul_overflow(stride, p.extents[k], &stride)) return std::nullopt;
    }
    p.values = *dense;
    if (d > 8 || p.values.size() >= (std::size_t{1} << 31)) return p;
    // Valid offsets sum below the value count (< 2^31); one bad offset lifts
    // the sum to at least 2^32 - 1.
    std::size_t total = 0;
    for (std::size_t k = 0; k < d; ++k) total += p.band_of[k] ? p.band_of[k]->size() : p.extents[k];
    if (total >= (std::size_t{1} << 31)) return p;
    // Without room for the offsets the table is read through eval.
    auto offsets = try_alloc<std::uint32_t>(total, "packed table offsets", 0);
    if (!offsets) return p;
    std::size_t at = 0;
    for (std::size_t k = 0; k < d; ++k) {
        const std::size_t len = p.band_of[k] ? p.band_of[k]->size() : p.extents[k];
        p.offset_begin.push_back(static_cast<std::uint32_t>(at));
        p.offset_len.push_back(static_cast<std::uint32_t>(len));
        for (std::size_t c = 0; c < len; ++c, ++at) {
            const std::uint64_t b = p.band_of[k] ? (*p.band_of[k])[c] : c;
            (*offsets)[at] = b < p.extents[k] ? static_cast<std::uint32_t>(p.strides[k] * b) : PackedTable::kBadOffset;
        }
    }
    p.offsets = std::move(*offsets);
    p.reads = axis_reads(p, p.values.size(), cheap_reads());
    return p;
}

Result<double> PackedTable::eval(std::span<const std::uint32_t> x) const {
    std::uint64_t flat = 0;
    for (std::size_t k = 0; k < raw.size(); ++k) {
        if (raw[k] >= x.size()) return err_shape("x_cells missing raw feature {} for table eval", raw[k]);
        std::uint64_t c = x[raw[k]];
        if (band_of[k]) {
            if (c >= band_of[k]->size()) return err_internal("effect-table merged cell outside its band map");
            c = (*band_of[k])[c];
        }
        if (c >= extents[k]) return err_internal("effect-table coordinate out of range");
        flat += strides[k] * c;
    }
    if (flat >= values.size()) return err_internal("effect-table coordinate out of range");
    return values[flat];
}

Result<std::optional<PackedFactored>> PackedFactored::pack(const FactoredEffect& f) {
    const std::size_t order = f.axes.size();
    // An effect without boxes is exactly 0.0; direct evaluation says so.
    if (order > 63 || f.boxes.empty()) return std::optional<PackedFactored>{};
    const std::size_t corners_per_box = std::size_t{1} << order;
    PackedFactored p;
    p.n_boxes = f.boxes.size();
    p.words = std::max<std::size_t>(1, (p.n_boxes + 63) / 64);
    for (std::size_t k = 0; k < order; ++k) {
        p.raw.push_back(f.axes[k].raw.value);
        p.cells.push_back(k < f.boxes[0].low.size() ? f.boxes[0].low[k].size() : 0);
    }
    for (const FactoredBox& b : f.boxes) {
        if (b.low.size() != order || b.p.size() != corners_per_box) return std::optional<PackedFactored>{};
        for (std::size_t k = 0; k < order; ++k)
            if (b.low[k].size() != p.cells[k]) return std::optional<PackedFactored>{};
    }
    QM_TRY(try_resize(p.masks, order, "factored masks"));
    for (std::size_t k = 0; k < order; ++k) {
        std::size_t n_words = 0;
        if (__builtin_mul_overflow(static_cast<std::size_t>(p.cells[k]), p.words, &n_words))
            return err_internal("factored masks allocation failed");
        QM_TRY_ASSIGN(p.masks[k], try_alloc<std::uint64_t>(n_words, "factored masks", 0));
    }
    std::size_t n_corners = 0;
    if (__builtin_mul_overflow(p.n_boxes, corners_per_box, &n_corners))
        return err_internal("factored corner table allocation failed");
    QM_TRY(try_reserve(p.corners, n_corners, "factored corner table"));
    for (std::size_t i = 0; i < p.n_boxes; ++i) {
        const FactoredBox& b = f.boxes[i];
        const std::uint64_t bit = std::uint64_t{1} << (i % 64);
        const std::size_t word = i / 64;
        for (std::size_t k = 0; k < order; ++k)
            for (std::size_t c = 0; c < p.cells[k]; ++c)
                if (b.low[k][c]) p.masks[k][c * p.words + word] |= bit;
        p.corners.insert(p.corners.end(), b.p.begin(), b.p.end());
    }
    return std::optional<PackedFactored>{std::move(p)};
}

Result<double> PackedFactored::eval(std::span<const std::uint32_t> x) const {
    const std::size_t order = raw.size();
    SmallVec<const std::uint64_t*, 8> kept;
    for (std::size_t k = 0; k < order; ++k) {
        if (raw[k] >= x.size()) return err_shape("x_cells missing raw {} for factored eval", raw[k]);
        const std::uint64_t c = x[raw[k]];
        if (c >= cells[k] || (c + 1) * words > masks[k].size()) return err_internal("factored eval cell escaped low mask");
        kept.push_back(masks[k].data() + c * words);
    }
    const std::size_t boxes = std::min(n_boxes, corners.size() >> order);
    if ((boxes + 63) / 64 > words) return err_internal("factored eval box escaped its mask words");
    double sum = 0.0;
    std::uint64_t w[64];
    for (std::size_t wi = 0; wi * 64 < boxes; ++wi) {
        for (std::size_t k = 0; k < order; ++k) w[k] = kept[k][wi];
        const std::size_t nb = std::min<std::size_t>(64, boxes - wi * 64);
        const double* base = corners.data() + ((wi * 64) << order);
        for (std::size_t j = 0; j < nb; ++j) {
            std::size_t corner = 0;
            for (std::size_t k = 0; k < order; ++k) corner |= static_cast<std::size_t>((w[k] >> j) & 1u) << k;
            sum += base[(j << order) + corner];
        }
    }
    return sum;
}

namespace {

// Box sums of the rows of a chunk for an effect of order D (0: the order is
// only known at run time). Corner bytes of R rows are built from the mask
// words eight boxes at a time, then the R rows' sums run side by side, each
// adding its boxes in box order.
template <std::size_t D>
Status factored_rows(const PackedFactored& p, std::size_t order, std::size_t boxes,
                     std::span<const std::uint32_t> x_cells, std::size_t stride, std::span<double> out,
                     std::vector<std::uint8_t>& scratch) {
    const std::size_t d = D ? D : order;
    const std::size_t L = out.size();
    const std::size_t words = p.words;
    constexpr std::size_t R = 4;
    const std::size_t padded = (boxes + 7) / 8 * 8;
    QM_TRY(try_resize(scratch, R * padded, "factored corner scratch"));
    const std::uint32_t* xs = x_cells.data();
    for (std::size_t i0 = 0; i0 < L; i0 += R) {
        const std::size_t nr = std::min(R, L - i0);
        for (std::size_t r = 0; r < R; ++r) {
            std::uint8_t* dst = scratch.data() + r * padded;
            if (r >= nr) {  // tail: repeat the first row, its sums are dropped
                std::copy(scratch.data(), scratch.data() + padded, dst);
                continue;
            }
            const std::uint32_t* x = xs + (i0 + r) * stride;
            const std::uint64_t* kept[8];
            for (std::size_t k = 0; k < d; ++k) {
                const std::uint64_t c = x[p.raw[k]];
                if (c >= p.cells[k] || (c + 1) * words > p.masks[k].size())
                    return err_internal("factored eval cell escaped low mask");
                kept[k] = p.masks[k].data() + c * words;
            }
            for (std::size_t b = 0; b < padded; b += 8) {
                const std::size_t wi = b / 64, shift = b % 64;
                std::uint64_t acc = 0;
                for (std::size_t k = 0; k < d; ++k) acc |= spread_bits(kept[k][wi] >> shift) << k;
                if constexpr (std::endian::native == std::endian::little) {
                    std::memcpy(dst + b, &acc, 8);
                } else {
                    for (std::size_t q = 0; q < 8; ++q) dst[b + q] = static_cast<std::uint8_t>(acc >> (8 * q));
                }
            }
        }
        const std::uint8_t* c0 = scratch.data();
        const std::uint8_t* c1 = c0 + padded;
        const std::uint8_t* c2 = c1 + padded;
        const std::uint8_t* c3 = c2 + padded;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        const double* base = p.corners.data();
        for (std::size_t b = 0; b < boxes; ++b, base += (std::size_t{1} << d)) {
            s0 += base[c0[b]];
            s1 += base[c1[b]];
            s2 += base[c2[b]];
            s3 += base[c3[b]];
        }
        const double sums[R] = {s0, s1, s2, s3};
        for (std::size_t r = 0; r < nr; ++r) out[i0 + r] = sums[r] + out[i0 + r];
    }
    return {};
}

}  // namespace

Status PackedFactored::add_rows(std::span<const std::uint32_t> x_cells, std::size_t stride, std::span<double> out,
                                std::vector<std::uint8_t>& scratch) const {
    const std::size_t order = raw.size();
    const std::size_t L = out.size();
    if (L == 0) return {};
    if (order > 8) {
        for (std::size_t i = 0; i < L; ++i) {
            QM_TRY_ASSIGN(double v, eval(x_cells.subspan(i * stride, stride)));
            out[i] = v + out[i];
        }
        return {};
    }
    for (std::size_t k = 0; k < order; ++k)
        if (raw[k] >= stride) return err_shape("x_cells missing raw {} for factored eval", raw[k]);
    const std::size_t boxes = std::min(n_boxes, corners.size() >> order);
    if ((boxes + 63) / 64 > words) return err_internal("factored eval box escaped its mask words");
    switch (order) {
        case 3: return factored_rows<3>(*this, order, boxes, x_cells, stride, out, scratch);
        case 4: return factored_rows<4>(*this, order, boxes, x_cells, stride, out, scratch);
        default: return factored_rows<0>(*this, order, boxes, x_cells, stride, out, scratch);
    }
}

namespace {

// The class of every cell of axis k (cells with equal low flags in every box
// share one, numbered in order of first cell) and one cell of each class.
struct AxisClasses {
    std::vector<std::uint32_t> of_cell;
    std::vector<std::uint32_t> first_cell;
};

Result<AxisClasses> axis_classes(const FactoredEffect& f, std::size_t k, std::size_t n_k) {
    const std::size_t words = (f.boxes.size() + 63) / 64;
    QM_TRY_ASSIGN(auto flags, try_alloc<std::uint64_t>(n_k * words, "summed-out factored effect", 0));
    for (std::size_t b = 0; b < f.boxes.size(); ++b)
        for (std::size_t c = 0; c < n_k; ++c)
            if (f.boxes[b].low[k][c]) flags[c * words + b / 64] |= std::uint64_t{1} << (b % 64);
    AxisClasses out;
    QM_TRY_ASSIGN(out.of_cell, try_alloc<std::uint32_t>(n_k, "summed-out factored effect", 0));
    QM_TRY(try_reserve(out.first_cell, n_k, "summed-out factored effect"));
    for (std::size_t c = 0; c < n_k; ++c) {
        const std::uint64_t* mine = flags.data() + c * words;
        std::size_t q = 0;
        for (; q < out.first_cell.size(); ++q)
            if (std::equal(mine, mine + words, flags.data() + out.first_cell[q] * words)) break;
        if (q == out.first_cell.size()) out.first_cell.push_back(static_cast<std::uint32_t>(c));
        out.of_cell[c] = static_cast<std::uint32_t>(q);
    }
    return out;
}

}  // namespace

Result<std::optional<DenseFactored>> DenseFactored::build(const FactoredEffect& f, std::size_t max_cells) {
    const std::size_t d = f.axes.size();
    const std::optional<DenseFactored> none;
    if (d == 0 || d > 8 || f.boxes.empty() || f.boxes[0].low.size() != d) return none;
    DenseFactored g;
    for (std::size_t k = 0; k < d; ++k) {
        const std::size_t n_k = f.boxes[0].low[k].size();
        if (n_k == 0 || n_k > std::numeric_limits<std::uint32_t>::max()) return none;
        g.raw.push_back(f.axes[k].raw.value);
        g.cells.push_back(n_k);
        g.strides.push_back(0);
    }
    const std::size_t corners = std::size_t{1} << d;
    for (const FactoredBox& b : f.boxes) {
        if (b.low.size() != d || b.p.size() != corners) return none;
        for (std::size_t k = 0; k < d; ++k)
            if (b.low[k].size() != g.cells[k]) return none;
    }
    std::vector<AxisClasses> axes;
    QM_TRY(try_reserve(axes, d, "summed-out factored effect"));
    std::size_t total = 1;
    for (std::size_t k = 0; k < d; ++k) {
        QM_TRY_ASSIGN(AxisClasses a, axis_classes(f, k, g.cells[k]));
        g.classes.push_back(a.first_cell.size());
        total *= a.first_cell.size();
        if (total > max_cells) return none;
        axes.push_back(std::move(a));
    }
    std::uint64_t stride = 1;
    for (std::size_t k = d; k-- > 0;) {
        g.strides[k] = stride;
        stride *= g.classes[k];
    }
    QM_TRY_ASSIGN(g.values, try_alloc<double>(total, "summed-out factored effect", 0.0));
    std::size_t n_offsets = 0;
    for (std::size_t k = 0; k < d; ++k) n_offsets += g.cells[k];
    QM_TRY_ASSIGN(g.offsets, try_alloc<std::uint32_t>(n_offsets, "summed-out factored effect", 0));
    for (std::size_t k = 0, at = 0; k < d; ++k) {
        g.offset_begin.push_back(static_cast<std::uint32_t>(at));
        g.offset_len.push_back(static_cast<std::uint32_t>(g.cells[k]));
        for (std::size_t c = 0; c < g.cells[k]; ++c)
            g.offsets[at++] = static_cast<std::uint32_t>(g.strides[k] * axes[k].of_cell[c]);
    }
    // bits[first[k] + q]: the box's low flag of class q on axis k (that of
    // the class's first cell), as corner bit k.
    SmallVec<std::size_t, 8> first;
    std::size_t n_bits = 0;
    for (std::size_t k = 0; k < d; ++k) {
        first.push_back(n_bits);
        n_bits += g.classes[k];
    }
    QM_TRY_ASSIGN(auto bits, try_alloc<std::uint8_t>(n_bits, "summed-out factored effect", 0));
    const std::size_t last = d - 1, n_last = g.classes[last];
    // Box by box over every class tuple, so each entry adds the boxes in box
    // order from 0.0, as eval does; the last axis runs innermost.
    for (const FactoredBox& b : f.boxes) {
        for (std::size_t k = 0; k < d; ++k)
            for (std::size_t q = 0; q < g.classes[k]; ++q)
                bits[first[k] + q] = b.low[k][axes[k].first_cell[q]] ? static_cast<std::uint8_t>(1u << k) : 0;
        const double* p = b.p.data();
        const std::uint8_t* bl = bits.data() + first[last];
        SmallVec<std::size_t, 8> digit;
        for (std::size_t k = 0; k < last; ++k) digit.push_back(0);
        for (std::size_t pre = 0; pre < total / n_last; ++pre) {
            std::size_t pc = 0;
            for (std::size_t k = 0; k < last; ++k) pc |= bits[first[k] + digit[k]];
            double* v = g.values.data() + pre * n_last;
            for (std::size_t c = 0; c < n_last; ++c) v[c] += p[pc | bl[c]];
            for (std::size_t k = last; k-- > 0;) {
                if (++digit[k] < g.classes[k]) break;
                digit[k] = 0;
            }
        }
    }
    g.reads = axis_reads(g, g.values.size(), cheap_reads());
    return std::optional<DenseFactored>{std::move(g)};
}

Result<BankScorePlan> BankScorePlan::build(const TableBank& bank) {
    BankScorePlan plan;
    plan.n_tables = bank.tables.size();
    QM_TRY(try_resize(plan.factored, bank.factored.size(), "bank score plan"));
    QM_TRY(parallel_chunks(bank.factored.size(), [&](std::size_t f) -> Status {
        QM_TRY_ASSIGN(plan.factored[f], DenseFactored::build(bank.factored[f]));
        return {};
    }));
    QM_TRY_ASSIGN(plan.packed_factored, pack_factored(bank));
    QM_TRY_ASSIGN(plan.packed_tables, pack_tables(bank));
    plan.source = &bank;
    return plan;
}

Result<double> score_cells_planned(const TableBank& bank, const BankScorePlan& plan,
                                   std::span<const std::uint32_t> cells) {
    if (!plan.fits(bank)) return err_internal("bank score plan was built for another bank");
    BankPlan p;
    QM_TRY(plan_bank(p, bank, &plan));
    double out = 0.0;
    ChunkCells chunk(cells, 1, cells.size());
    QM_TRY(score_chunk(p, chunk, std::span<double>(&out, 1)));
    return out;
}

std::size_t bank_chunk_rows(std::size_t n_rows, std::size_t threads, std::size_t lookups_per_row) noexcept {
    const std::size_t t = std::max<std::size_t>(threads, 1);
    const std::size_t a = n_rows / (2 * t);
    const std::size_t c = kTargetLookups / std::max<std::size_t>(lookups_per_row, 1);
    const std::size_t chunk = std::max(std::min(a, kMaxChunkFromThreads), c);
    return chunk == 0 ? 1 : chunk;
}

Status score_bank_binned_with_maps(const TableBank& bank, std::span<const RawCellMap> maps, const BinnedMatrix& m,
                                   std::span<double> out, const BankScorePlan* plan_in) {
    if (out.size() != m.n_rows) return err_shape("out len {} != n_rows {}", out.size(), m.n_rows);
    QM_TRY(check_cell_map_matrix(m));
    if (maps.size() != bank.merged_grids.size())
        return err_shape("{} cell map(s) for a bank of {} raw feature(s)", maps.size(), bank.merged_grids.size());
    const std::size_t n = m.n_rows;
    if (n == 0) return {};
    if (plan_in && !plan_in->fits(bank)) return err_internal("bank score plan was built for another bank");
    BankPlan plan;
    QM_TRY(plan_bank(plan, bank, plan_in));

    const std::size_t w = bank.tables.size() + bank.factored.size() + maps.size() + 1;
    const std::size_t chunk = plan_in ? serve_chunk_rows(n, w) : bank_chunk_rows(n, current_threads(), w);
    const std::size_t S = std::max<std::size_t>(maps.size(), 1);
    return parallel_chunks(chunk_count(n, chunk), [&](std::size_t j) -> Status {
        const std::size_t begin = j * chunk;
        const std::size_t L = std::min(chunk, n - begin);
        std::unique_ptr<std::uint32_t[]> buffer;
        QM_TRY_ASSIGN(ChunkCells cells, chunk_cells(m, maps, begin, L, S, buffer));
        return score_chunk(plan, cells, out.subspan(begin, L));
    });
}

Status score_bank_binned(const TableBank& bank, const CatEncoderStore& encoders, const BinnedMatrix& m,
                         std::span<double> out) {
    if (out.size() != m.n_rows) return err_shape("out len {} != n_rows {}", out.size(), m.n_rows);
    QM_TRY(check_cell_map_matrix(m));
    QM_TRY_ASSIGN(auto maps, build_cell_maps_for(bank.merged_grids, encoders, m.grids, m.provenance));
    // A factored effect summed box by box costs a lookup per box and row; its
    // summed-out grid costs one, and gives the same sum. A bank of dense
    // tables alone scores faster without a plan (its chunks are smaller).
    if (bank.factored.empty() || m.n_rows == 0) return score_bank_binned_with_maps(bank, maps, m, out);
    QM_TRY_ASSIGN(const BankScorePlan plan, BankScorePlan::build(bank));
    return score_bank_binned_with_maps(bank, maps, m, out, &plan);
}

Status score_banks_binned(std::span<const BankToScore> banks, const BinnedMatrix& m, std::span<double> out) {
    const std::size_t B = banks.size();
    const std::size_t n = m.n_rows;
    std::size_t expect = 0;
    if (__builtin_mul_overflow(n, B, &expect) || out.size() != expect)
        return err_shape("score_banks_binned out len {} != rows {} x banks {}", out.size(), n, B);
    QM_TRY(check_cell_map_matrix(m));
    std::vector<BankPlan> plans;
    QM_TRY(try_resize(plans, B, "bank plans"));
    std::size_t w = 0, S = 1;
    for (std::size_t b = 0; b < B; ++b) {
        const BankToScore& in = banks[b];
        if (in.maps.size() != in.bank->merged_grids.size())
            return err_shape("{} cell map(s) for a bank of {} raw feature(s)", in.maps.size(),
                             in.bank->merged_grids.size());
        if (in.plan && !in.plan->fits(*in.bank)) return err_internal("bank score plan was built for another bank");
        QM_TRY(plan_bank(plans[b], *in.bank, in.plan));
        w += in.bank->tables.size() + in.bank->factored.size() + in.maps.size() + 1;
        S = std::max(S, in.maps.size());
    }
    if (n == 0 || B == 0) return {};
    const std::size_t chunk = serve_chunk_rows(n, w);
    return parallel_chunks(chunk_count(n, chunk), [&](std::size_t j) -> Status {
        const std::size_t begin = j * chunk;
        const std::size_t L = std::min(chunk, n - begin);
        std::unique_ptr<std::uint32_t[]> buffer;
        QM_TRY_ASSIGN(buffer, try_alloc_for_overwrite<std::uint32_t>(L * S + S, "row cells"));
        QM_TRY_ASSIGN(auto scratch, try_alloc_for_overwrite<double>(L, "bank scratch"));
        const std::span<double> sums(scratch.get(), L);
        for (std::size_t b = 0; b < B; ++b) {
            const std::size_t Sb = std::max<std::size_t>(banks[b].maps.size(), 1);
            QM_TRY_ASSIGN(ChunkCells cells, chunk_cells(m, banks[b].maps, begin, L, Sb, buffer));
            QM_TRY(score_chunk(plans[b], cells, sums));
            for (std::size_t i = 0; i < L; ++i) out[(begin + i) * B + b] = sums[i];
        }
        return {};
    });
}

Status score_banks_rows(std::span<const TableBank> banks, const CatEncoderStore& encoders, const BinnedMatrix& m,
                        std::span<const std::uint32_t> rows, std::span<double> out) {
    const std::size_t B = banks.size();
    std::size_t expect = 0;
    if (__builtin_mul_overflow(rows.size(), B, &expect) || out.size() != expect)
        return err_shape("score_banks_rows out len {} != rows {} x banks {}", out.size(), rows.size(), B);
    if (B == 0) return {};
    for (std::size_t b = 0; b < B; ++b)
        if (!same_grids(banks[b].merged_grids, banks[0].merged_grids))
            return err_shape("score_banks_rows bank {} does not share the first bank's grid", b);
    QM_TRY(check_cell_map_matrix(m));
    QM_TRY_ASSIGN(auto maps, build_cell_maps_for(banks[0].merged_grids, encoders, m.grids, m.provenance));

    std::size_t w = 0;
    for (const TableBank& bank : banks) w += bank.tables.size() + bank.factored.size() + 1;
    const std::size_t chunk = bank_chunk_rows(rows.size(), current_threads(), w);
    const std::size_t S = std::max<std::size_t>(banks[0].merged_grids.size(), 1);

    std::vector<BankPlan> plans;
    QM_TRY(try_resize(plans, B, "bank plans"));
    QM_TRY(parallel_chunks(B, [&](std::size_t b) -> Status {
        plans[b].bank = &banks[b];
        QM_TRY_ASSIGN(plans[b].own_factored, pack_factored(banks[b]));
        plans[b].factored = plans[b].own_factored;
        return {};
    }));
    for (BankPlan& plan : plans) {
        QM_TRY_ASSIGN(plan.own_tables, pack_tables(*plan.bank));
        plan.tables = plan.own_tables;
    }

    const std::size_t n = rows.size();
    return parallel_chunks(chunk_count(n, chunk), [&](std::size_t j) -> Status {
        const std::size_t begin = j * chunk;
        const std::size_t L = std::min(chunk, n - begin);
        QM_TRY_ASSIGN(auto cells, try_alloc<std::uint32_t>(L * S, "row cells", 0));
        for (std::size_t i = 0; i < L; ++i) {
            const std::uint32_t row = rows[begin + i];
            if (row >= m.n_rows) return err_invalid_input("score_banks_rows row {} escapes {} rows", row, m.n_rows);
            QM_TRY(fill_row_cells(m.data, maps, row, std::span<std::uint32_t>(cells).subspan(i * S, S)));
        }
        QM_TRY_ASSIGN(auto scratch, try_alloc<double>(L, "bank scratch", 0.0));
        for (std::size_t b = 0; b < B; ++b) {
            ChunkCells chunk(cells, L, S);
            QM_TRY(score_chunk(plans[b], chunk, scratch));
            for (std::size_t i = 0; i < L; ++i) out[(begin + i) * B + b] = scratch[i];
        }
        return {};
    });
}

}  // namespace quorvel
