#include "grid.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#include "../util/alloc.hpp"
#include "../util/parallel.hpp"
#include "../util/radix.hpp"
#include "../util/rng.hpp"
#include "sample_weights.hpp"

namespace quorvel {

Status BinConfig::validate() const {
    if (max_bin < 2) return err_config("max_bin must be >= 2, got {}", max_bin);
    if (max_bin == 255) return err_config("max_bin must be <= 254, got {}", max_bin);
    if (subsample_for_binning == 0) return err_config("subsample_for_binning must be > 0");
    if (border_family == BorderFamily::HessianWeighted)
        return err_config(
            "BorderFamily::HessianWeighted is a v1.5 fork (\u00a703.11); v1 supports only EqualCount");
    return {};
}

bool same_grid(const BorderGrid& a, const BorderGrid& b) noexcept {
    if (a.n_bins != b.n_bins || a.missing_bin != b.missing_bin || a.borders.size() != b.borders.size()) return false;
    for (std::size_t i = 0; i < a.borders.size(); ++i)
        if (!(a.borders[i] == b.borders[i])) return false;
    return true;
}

bool same_grids(std::span<const BorderGrid> a, std::span<const BorderGrid> b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_grid(a[i], b[i])) return false;
    return true;
}

float midpoint_border(float lo, float hi) noexcept {
    const double mid = (static_cast<double>(lo) + static_cast<double>(hi)) * 0.5;
    const float m = static_cast<float>(mid);
    // Rounding may land the midpoint on hi; lo keeps hi in the upper bin.
    return m >= hi ? lo : m;
}

namespace {

// Keys whose unsigned order is the IEEE total order of the float/double.
inline std::uint32_t order_key(float v) noexcept {
    const auto b = std::bit_cast<std::uint32_t>(v);
    return b ^ ((b >> 31) != 0 ? 0xFFFFFFFFu : 0x80000000u);
}
inline std::uint64_t order_key(double v) noexcept {
    const auto b = std::bit_cast<std::uint64_t>(v);
    return b ^ ((b >> 63) != 0 ? ~std::uint64_t{0} : (std::uint64_t{1} << 63));
}

inline bool is_finite_bits(float v) noexcept {
    return (std::bit_cast<std::uint32_t>(v) & 0x7F800000u) != 0x7F800000u;
}

// A sorted sample list seen through value/weight accessors. `UnitSamples`
// is the unweighted case: a sorted value list whose weights are all 1.0,
// so prefix masses are exact integers and need no table.
struct UnitSamples {
    std::span<const float> v;
    std::size_t size() const noexcept { return v.size(); }
    float value(std::size_t i) const noexcept { return v[i]; }
    double weight(std::size_t) const noexcept { return 1.0; }
};
struct PairSamples {
    std::span<const BinSample> s;
    std::size_t size() const noexcept { return s.size(); }
    float value(std::size_t i) const noexcept { return s[i].value; }
    double weight(std::size_t i) const noexcept { return s[i].weight; }
};

// Number of samples whose value is <= b (values ascending, no NaN).
template <class V>
std::size_t count_le(const V& s, std::size_t lo, std::size_t hi, float b) {
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (s.value(mid) <= b)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// First index in [lo, hi) whose value is not below v.
template <class V>
std::size_t first_not_below(const V& s, std::size_t lo, std::size_t hi, float v) {
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (s.value(mid) < v)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Sort in total order, then drop neighbours that compare equal (-0 == +0).
void sort_dedupe(std::vector<float>& b) {
    std::sort(b.begin(), b.end(), [](float x, float y) { return order_key(x) < order_key(y); });
    b.erase(std::unique(b.begin(), b.end(), [](float x, float y) { return x == y; }), b.end());
}

template <class V>
Result<std::vector<float>> quantile_impl(const V& s, std::uint8_t max_bin) {
    const std::size_t n = s.size();
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) total += s.weight(i);
    if (n == 0 || !(total > 0.0)) return err_invalid_input("non-positive total weight in binning subsample");
    std::vector<float> out;
    if (max_bin <= 1) return out;
    out.reserve(max_bin - 1u);
    const double bins = static_cast<double>(max_bin);
    // h walks forward: targets rise with k and the prefix masses never fall.
    std::size_t h = 0;
    double cum_h = s.weight(0);
    for (unsigned k = 1; k < max_bin; ++k) {
        const double target = (static_cast<double>(k) / bins) * total;
        while (h < n && cum_h < target) {
            ++h;
            if (h < n) cum_h += s.weight(h);
        }
        if (h + 1 < n && cum_h == target)
            out.push_back(midpoint_border(s.value(h), s.value(h + 1)));
        else
            out.push_back(s.value(std::min(h, n - 1)));
    }
    sort_dedupe(out);
    return out;
}

// Prefix masses: cum(k) = w0 + ... + w(k-1), summed in list order.
struct UnitCum {
    double operator()(std::size_t k) const noexcept { return static_cast<double>(k); }
};
struct TableCum {
    std::vector<double> c;
    double operator()(std::size_t k) const noexcept { return c[k]; }
};

template <class V, class Cum>
Result<std::vector<float>> refill_loop(std::vector<float> borders, const V& s, std::size_t target,
                                       std::vector<std::pair<std::size_t, std::size_t>>& segs, const Cum& cum) {
    while (borders.size() < target) {
        std::size_t best = segs.size();
        double best_mass = 0.0;
        for (std::size_t i = 0; i < segs.size(); ++i) {
            const auto [a, e] = segs[i];
            if (e - a < 2 || !(s.value(a) != s.value(e - 1))) continue;
            const double mass = cum(e) - cum(a);
            if (best == segs.size() || mass > best_mass) {
                best = i;
                best_mass = mass;
            }
        }
        if (best == segs.size()) break;
        const auto [a, e] = segs[best];
        // Weighted median: first k in [a+1, e-2] with cum(k) >= half the mass.
        const double half = cum(a) + 0.5 * best_mass;
        std::size_t lo = a + 1, hi = e - 1;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (cum(mid) >= half)
                hi = mid;
            else
                lo = mid + 1;
        }
        const std::size_t k = lo;  // e - 1 when no index qualifies
        // Snap to the nearest value change inside (a, e); at equal distance
        // the change after k wins.
        std::size_t split;
        if (s.value(k) != s.value(k - 1)) {
            split = k;
        } else {
            const float v = s.value(k);
            const std::size_t fwd = count_le(s, k, e, v);            // first value above v
            const std::size_t back = first_not_below(s, a, k, v);     // start of v's run
            const bool has_fwd = fwd < e;
            const bool has_back = back > a;
            if (has_fwd && (!has_back || fwd - k <= k - back))
                split = fwd;
            else if (has_back)
                split = back;
            else
                return err_internal("refill split escaped its bin");
        }
        if (split <= a || split >= e) return err_internal("refill split escaped its bin");
        borders.push_back(midpoint_border(s.value(split - 1), s.value(split)));
        segs[best] = {a, split};
        segs.insert(segs.begin() + static_cast<std::ptrdiff_t>(best) + 1, {split, e});
    }
    sort_dedupe(borders);
    return borders;
}

template <class V>
Result<std::vector<float>> refill_impl(std::vector<float> borders, const V& s, std::uint8_t max_bin) {
    const std::size_t target = max_bin == 0 ? 0 : static_cast<std::size_t>(max_bin) - 1;
    const std::size_t n = s.size();
    if (borders.size() >= target || n <= 1) return borders;
    std::vector<std::size_t> cuts;
    cuts.reserve(borders.size() + 2);
    cuts.push_back(0);
    for (float b : borders) cuts.push_back(count_le(s, 0, n, b));
    cuts.push_back(n);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::vector<std::pair<std::size_t, std::size_t>> segs;
    segs.reserve(target + 2);
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) segs.emplace_back(cuts[i], cuts[i + 1]);
    bool any = false;
    for (const auto& [a, e] : segs) any = any || (e - a >= 2 && s.value(a) != s.value(e - 1));
    if (!any) {
        sort_dedupe(borders);
        return borders;
    }
    if constexpr (std::is_same_v<V, UnitSamples>) {
        return refill_loop(std::move(borders), s, target, segs, UnitCum{});
    } else {
        TableCum cum;
        QM_TRY(try_resize(cum.c, n + 1, "binning prefix mass"));
        double acc = 0.0;
        cum.c[0] = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            acc += s.weight(i);
            cum.c[i + 1] = acc;
        }
        return refill_loop(std::move(borders), s, target, segs, cum);
    }
}

template <class V>
std::vector<float> collapse_impl(const V& s, std::span<const float> borders, std::uint32_t min_count) {
    const std::size_t n = s.size();
    std::vector<float> kept;
    kept.reserve(borders.size());
    const std::uint64_t m = min_count;
    const std::uint64_t total = n;
    std::uint64_t left = 0, seen = 0;
    std::size_t prev_cut = 0;
    for (float b : borders) {
        // Rows of the bin just below border b.
        const std::size_t cut = std::max(prev_cut, count_le(s, prev_cut, n, b));
        const std::uint64_t count = cut - prev_cut;
        prev_cut = cut;
        left += count;
        seen += count;
        if (left >= m && total - seen >= m) {
            kept.push_back(b);
            left = 0;
        }
    }
    return kept;
}

// Sparse partial Fisher-Yates: the first k slots live in `head`, the few
// swapped slots beyond k in a small open-addressing map, so a draw of k
// positions out of n costs O(k) memory whatever n is. Slots are held as K,
// 32 bits wherever every position fits.
template <class K>
class SlotMap {
public:
    Status init(std::size_t k) {
        std::size_t cap = 16;
        while (cap < 2 * k + 2) cap <<= 1;
        QM_TRY(try_resize(keys_, cap, "binning subsample", kEmpty));
        QM_TRY(try_resize(vals_, cap, "binning subsample"));
        mask_ = cap - 1;
        return {};
    }
    // Slot r's current content, created as r when first touched.
    K& at(K r) {
        std::size_t i = static_cast<std::size_t>(splitmix64_mix(r)) & mask_;
        while (keys_[i] != kEmpty && keys_[i] != r) i = (i + 1) & mask_;
        if (keys_[i] == kEmpty) {
            keys_[i] = r;
            vals_[i] = r;
        }
        return vals_[i];
    }

private:
    static constexpr K kEmpty = static_cast<K>(~K{0});
    std::vector<K> keys_;
    std::vector<K> vals_;
    std::size_t mask_ = 0;
};

template <class K>
Status draw_positions(std::vector<std::uint64_t>& head, std::size_t n, std::uint64_t seed, std::uint32_t salt) {
    const std::size_t k = head.size();
    SlotMap<K> beyond;
    QM_TRY(beyond.init(k));
    Pcg64 rng = qm_rng(seed, 0, 1, salt);
    for (std::size_t j = 0; j < k; ++j) {
        const std::uint64_t x = rng.next_u64();
        const std::uint64_t r = j + x % static_cast<std::uint64_t>(n - j);
        if (r >= n) return err_internal("binning subsample position escaped the column");
        if (r < k) {
            std::swap(head[j], head[r]);
        } else {
            K& slot = beyond.at(static_cast<K>(r));
            const std::uint64_t held = head[j];
            head[j] = slot;
            slot = static_cast<K>(held);
        }
    }
    return {};
}

Result<std::vector<std::uint64_t>> subsample_positions(std::size_t n, std::size_t sample_size, std::uint64_t seed,
                                                       std::uint32_t salt) {
    const std::size_t k = std::min(n, sample_size);
    QM_TRY_ASSIGN(std::vector<std::uint64_t> head, try_alloc<std::uint64_t>(k, "binning subsample"));
    for (std::size_t i = 0; i < k; ++i) head[i] = i;
    // The positions are distinct, so any sort lists them alike.
    if (n < std::numeric_limits<std::uint32_t>::max()) {
        QM_TRY(draw_positions<std::uint32_t>(head, n, seed, salt));
        std::vector<std::uint64_t> tmp;
        QM_TRY(radix_sort(head, tmp, [](std::uint64_t p) { return static_cast<std::uint32_t>(p); }, "binning subsample"));
    } else {
        QM_TRY(draw_positions<std::uint64_t>(head, n, seed, salt));
        std::sort(head.begin(), head.end());
    }
    return head;
}

template <class V>
Result<std::vector<BinSample>> gather(const V& s, std::span<const std::uint64_t> pos) {
    QM_TRY_ASSIGN(std::vector<BinSample> out, try_alloc<BinSample>(pos.size(), "binning subsample"));
    for (std::size_t i = 0; i < pos.size(); ++i) out[i] = {s.value(pos[i]), s.weight(pos[i])};
    return out;
}

// The finite values of a column in ascending total order, sorted by every
// thread of the pool into one buffer the size of the list: the values are
// dealt, chunk by chunk, into buckets by the high half of their order key,
// then each bucket is sorted on its own. The list is the same whatever the
// sort: values of equal key are equal bit for bit.
constexpr std::size_t kKeyBuckets = std::size_t{1} << 16;
constexpr std::size_t kMaxDealChunks = 8;
// Buckets up to this size take two byte passes through a scratch of their
// size; larger ones (values packed close together) are sorted in place.
constexpr std::size_t kBucketRadixMax = std::size_t{1} << 16;

// Sorts one bucket: every key shares its high 16 bits.
Status sort_bucket(float* a, std::size_t m, std::vector<float>& tmp) {
    if (m < 2) return {};
    if (m <= 64) {
        for (std::size_t i = 1; i < m; ++i) {
            const float x = a[i];
            const std::uint32_t kx = order_key(x);
            std::size_t j = i;
            for (; j > 0 && kx < order_key(a[j - 1]); --j) a[j] = a[j - 1];
            a[j] = x;
        }
        return {};
    }
    if (m > kBucketRadixMax) {
        const std::uint32_t k0 = order_key(a[0]);
        if (std::all_of(a + 1, a + m, [k0](float v) { return order_key(v) == k0; })) return {};
        std::sort(a, a + m, [](float x, float y) { return order_key(x) < order_key(y); });
        return {};
    }
    if (tmp.size() < m) QM_TRY(try_resize(tmp, kBucketRadixMax, "binning sample"));
    std::array<std::uint32_t, 256> lo{}, hi{};
    for (std::size_t i = 0; i < m; ++i) {
        const std::uint32_t k = order_key(a[i]);
        ++lo[k & 0xFFu];
        ++hi[(k >> 8) & 0xFFu];
    }
    std::uint32_t sl = 0, sh = 0;
    for (std::size_t d = 0; d < 256; ++d) {
        const std::uint32_t cl = lo[d], ch = hi[d];
        lo[d] = sl;
        hi[d] = sh;
        sl += cl;
        sh += ch;
    }
    float* t = tmp.data();
    for (std::size_t i = 0; i < m; ++i) t[lo[order_key(a[i]) & 0xFFu]++] = a[i];
    for (std::size_t i = 0; i < m; ++i) a[hi[(order_key(t[i]) >> 8) & 0xFFu]++] = t[i];
    return {};
}

// `beside(count, buckets)` learns the number of finite values and of
// buckets holding any, and runs on one thread while the others deal and
// sort.
template <class Beside>
Status sort_finite(std::span<const float> values, RawVector<float>& out, Beside&& beside) {
    const std::size_t n = values.size();
    if (n > std::numeric_limits<std::uint32_t>::max())
        return err_invalid_input("more than u32::MAX rows is out of scope for v1");
    const std::size_t chunk = std::max<std::size_t>(8 * kRowChunk, (n + kMaxDealChunks - 1) / kMaxDealChunks);
    const std::size_t n_chunks = chunk_count(n, chunk);
    // counts[c * kKeyBuckets + b]: chunk c's values in bucket b; then the
    // slot where chunk c writes its next value of bucket b.
    std::vector<std::uint32_t> counts;
    QM_TRY(try_resize(counts, n_chunks * kKeyBuckets, "binning sample", std::uint32_t{0}));
    each_row_chunk(n, chunk, [&](std::size_t c, std::size_t lo, std::size_t hi) {
        std::uint32_t* h = counts.data() + c * kKeyBuckets;
        for (std::size_t i = lo; i < hi; ++i)
            if (is_finite_bits(values[i])) ++h[order_key(values[i]) >> 16];
    });
    // Bucket b starts after every smaller bucket; inside it chunk c writes
    // after chunks 0..c-1. Walked chunk by chunk so that reads stay in order.
    std::vector<std::uint32_t> start, next;
    QM_TRY(try_resize(start, kKeyBuckets + 1, "binning sample", std::uint32_t{0}));
    QM_TRY(try_resize(next, kKeyBuckets, "binning sample", std::uint32_t{0}));
    for (std::size_t c = 0; c < n_chunks; ++c) {
        const std::uint32_t* h = counts.data() + c * kKeyBuckets;
        for (std::size_t b = 0; b < kKeyBuckets; ++b) next[b] += h[b];
    }
    std::uint32_t total = 0;
    std::size_t filled = 0;
    for (std::size_t b = 0; b < kKeyBuckets; ++b) {
        start[b] = total;
        total += next[b];
        filled += next[b] != 0 ? 1 : 0;
        next[b] = start[b];
    }
    start[kKeyBuckets] = total;
    for (std::size_t c = 0; c < n_chunks; ++c) {
        std::uint32_t* h = counts.data() + c * kKeyBuckets;
        for (std::size_t b = 0; b < kKeyBuckets; ++b) {
            const std::uint32_t k = h[b];
            h[b] = next[b];
            next[b] += k;
        }
    }
    QM_TRY(try_resize_for_overwrite(out, total, "binning sample"));
    float* dst = out.data();
    auto deal_and_sort = [&]() -> Status {
        each_row_chunk(n, chunk, [&](std::size_t c, std::size_t lo, std::size_t hi) {
            std::uint32_t* slot = counts.data() + c * kKeyBuckets;
            for (std::size_t i = lo; i < hi; ++i) {
                const float v = values[i];
                if (is_finite_bits(v)) dst[slot[order_key(v) >> 16]++] = v;
            }
        });
        counts = {};
        // Runs of whole buckets of about equal size, one task each.
        std::vector<std::uint32_t> cuts{0};
        const std::size_t target = total / 64 + 1;
        for (std::size_t b = 1; b < kKeyBuckets; ++b)
            if (start[b] - start[cuts.back()] >= target) cuts.push_back(static_cast<std::uint32_t>(b));
        cuts.push_back(static_cast<std::uint32_t>(kKeyBuckets));
        return parallel_chunks(cuts.size() - 1, [&](std::size_t g) -> Status {
            std::vector<float> tmp;
            for (std::size_t b = cuts[g]; b < cuts[g + 1]; ++b)
                QM_TRY(sort_bucket(dst + start[b], start[b + 1] - start[b], tmp));
            return {};
        });
    };
    return parallel_isolated_chunks(2, [&](std::size_t part) -> Status {
        return part == 0 ? deal_and_sort() : beside(std::size_t{total}, filled);
    });
}

// Steps after the sort: initial placement, then refill or collapse.
// `drawn`, when given, holds the subsample positions drawn beforehand for
// this list (subsample_positions of its length, seed and salt).
template <class V>
Result<BorderGrid> place_borders(const V& s, const BinConfig& cfg, std::uint64_t seed, std::uint32_t salt,
                                 std::optional<std::vector<std::uint64_t>> drawn = std::nullopt) {
    const std::size_t n = s.size();
    const std::size_t max_bin = cfg.max_bin;
    std::size_t distinct = 1;
    for (std::size_t i = 1; i < n && distinct <= max_bin; ++i)
        if (s.value(i) != s.value(i - 1)) ++distinct;

    std::vector<float> borders;
    if (distinct <= max_bin) {
        borders.reserve(distinct);
        float run_first = s.value(0);
        for (std::size_t i = 1; i < n; ++i) {
            if (s.value(i) != s.value(i - 1)) {
                borders.push_back(midpoint_border(run_first, s.value(i)));
                run_first = s.value(i);
            }
        }
    } else if (n <= cfg.subsample_for_binning) {
        QM_TRY_ASSIGN(borders, quantile_impl(s, cfg.max_bin));
    } else {
        if (!drawn) {
            QM_TRY_ASSIGN(drawn, subsample_positions(n, cfg.subsample_for_binning, seed, salt));
        }
        QM_TRY_ASSIGN(auto sample, gather(s, *drawn));
        const bool has_mass = std::any_of(sample.begin(), sample.end(), [](const BinSample& p) { return p.weight > 0.0; });
        if (has_mass) {
            QM_TRY_ASSIGN(borders, quantile_impl(PairSamples{sample}, cfg.max_bin));
        } else {
            QM_TRY_ASSIGN(borders, quantile_impl(s, cfg.max_bin));
        }
    }
    sort_dedupe(borders);

    if (cfg.min_bin_count == 0) {
        QM_TRY_ASSIGN(borders, refill_impl(std::move(borders), s, cfg.max_bin));
    } else if (!borders.empty()) {
        borders = collapse_impl(s, borders, cfg.min_bin_count);
    }
    if (borders.size() >= 65534) return err_internal("n_bins exceeded u16");
    const auto n_bins = static_cast<std::uint16_t>(borders.size() + 2);
    return BorderGrid{std::move(borders), n_bins, 0};
}

Result<BorderGrid> build_grid_impl(std::span<const float> values, std::optional<std::span<const float>> weights,
                                   const BinConfig& cfg, std::uint64_t seed, std::uint32_t salt) {
    QM_TRY(cfg.validate());
    const std::size_t n = values.size();
    if (weights) {
        if (weights->size() != n) return err_shape("weight len {} != column len {}", weights->size(), n);
        QM_TRY(check_sample_weights(*weights));
    }

    if (!weights) {
        // A column whose values fill more buckets than it may have bins has
        // more distinct values than that too, and so is subsampled when
        // long: its positions are drawn while the column sorts.
        RawVector<float> sorted;
        std::optional<std::vector<std::uint64_t>> drawn;
        QM_TRY(sort_finite(values, sorted, [&](std::size_t count, std::size_t buckets) -> Status {
            if (buckets <= cfg.max_bin || count <= cfg.subsample_for_binning) return {};
            QM_TRY_ASSIGN(drawn, subsample_positions(count, cfg.subsample_for_binning, seed, salt));
            return {};
        }));
        if (sorted.empty()) return BorderGrid{};
        return place_borders(UnitSamples{sorted}, cfg, seed, salt, std::move(drawn));
    }

    std::vector<BinSample> pairs;
    QM_TRY(try_reserve(pairs, n, "binning sample"));
    bool has_mass = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (!is_finite_bits(values[i])) continue;
        const double w = static_cast<double>((*weights)[i]);
        has_mass = has_mass || w > 0.0;
        pairs.push_back({values[i], w});
    }
    if (!has_mass) return BorderGrid{};
    std::vector<BinSample> scratch;
    QM_TRY(radix_sort(pairs, scratch, [](const BinSample& p) { return order_key(p.value); }, "binning sample"));
    // Equal values are ordered by weight, also in total order. Weights are
    // widened f32, so the f32 key of a weight orders it as its f64 would.
    const auto weight_key = [](const BinSample& p) { return order_key(static_cast<float>(p.weight)); };
    for (std::size_t a = 0; a < pairs.size();) {
        const std::uint32_t kv = order_key(pairs[a].value);
        std::size_t e = a + 1;
        while (e < pairs.size() && order_key(pairs[e].value) == kv) ++e;
        if (e - a > 1) {
            const std::span<BinSample> run(pairs.data() + a, e - a);
            QM_TRY_ASSIGN(const bool in_tmp, radix_sort_span(run, scratch, weight_key, "binning sample"));
            if (in_tmp) std::copy(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(run.size()), run.begin());
        }
        a = e;
    }
    scratch = {};
    return place_borders(PairSamples{pairs}, cfg, seed, salt);
}

}  // namespace

Result<BorderGrid> build_grid(std::span<const float> values, std::optional<std::span<const float>> weights,
                              const BinConfig& cfg, std::uint64_t seed, std::uint32_t salt) {
    return catch_allocation("border grid", [&] { return build_grid_impl(values, weights, cfg, seed, salt); });
}

Result<std::vector<float>> quantile_borders(std::span<const BinSample> sorted, std::uint8_t max_bin) {
    return catch_allocation("border grid", [&] { return quantile_impl(PairSamples{sorted}, max_bin); });
}

Result<std::vector<BinSample>> subsample_sorted(std::span<const BinSample> sorted, std::size_t sample_size,
                                                std::uint64_t seed, std::uint32_t salt) {
    return catch_allocation("binning subsample", [&]() -> Result<std::vector<BinSample>> {
        QM_TRY_ASSIGN(auto pos, subsample_positions(sorted.size(), sample_size, seed, salt));
        return gather(PairSamples{sorted}, pos);
    });
}

Result<std::vector<float>> refill_borders(std::vector<float> borders, std::span<const BinSample> sorted,
                                          std::uint8_t max_bin) {
    return catch_allocation("border grid", [&] { return refill_impl(std::move(borders), PairSamples{sorted}, max_bin); });
}

std::vector<float> collapse_rare_bins(std::span<const BinSample> sorted, std::span<const float> borders,
                                      std::uint32_t min_count) {
    return collapse_impl(PairSamples{sorted}, borders, min_count);
}

}  // namespace quorvel
