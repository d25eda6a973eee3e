/*
 * Chooses which training rows each bag of an ensemble sees, and copies those rows out as fit data.
 * Rows are drawn with replacement by a keyed hash, or without replacement by a partial shuffle
 * that can be stratified or work on whole groups. Randomness is derived from the seed and the bag
 * number, so the same inputs give the same bag. For a bootstrap bag, a holdout mask runs parallel
 * to the drawn list, one flag per position. The training-mass step then takes both the list and
 * the mask and may change them together, so it belongs after the mask is built.
 */
#include "bags.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <map>
#include <numeric>
#include <string>
#include <unordered_map>

#include "../engine/boost/holdout.hpp"
#include "../util/alloc.hpp"
#include "../util/rng.hpp"

namespace quorvel {

namespace {

// 2^32, the number of distinct values a 32-bit row index can hold. The checks against it keep the
// narrowing casts to uint32_t from losing bits.
constexpr std::uint64_t kU32Rows = std::uint64_t{1} << 32;

// Moves a seeded choice of `take` entries to the front of `list`.
void partial_shuffle(std::vector<std::uint32_t>& list, std::uint64_t take, Pcg64 rng) {
    // Needs take <= n: at j == n the modulus would be zero. Step j swaps in an entry from
    // positions j to n-1, so earlier picks are never moved again. With n = 5 and take = 2, k comes
    // from 0..4, then from 1..4. Entries past the first `take` are left in no useful order.
    const std::uint64_t n = list.size();
    for (std::uint64_t j = 0; j < take; ++j) {
        const std::uint64_t k = j + rng.next_u64() % (n - j);
        std::swap(list[j], list[k]);
    }
}

// Groups rows by stratum, splits m over the strata by size, then shuffles each stratum's quota to
// its front and keeps that part. The result is in ascending row order.
Result<std::vector<std::uint32_t>> stratified_rows(std::uint64_t seed, std::uint32_t bag, std::uint64_t n,
                                                   std::span<const std::uint32_t> strata, std::uint64_t m) {
    if (strata.size() != n) return err_shape("stratified subagging strata len {} != n_rows {}", strata.size(), n);
    // An ordered map matters here: sizes, quotas and the later draw loop are matched only by
    // position, so all of them must walk the strata in the same ascending order.
    std::map<std::uint32_t, std::vector<std::uint32_t>> by_stratum;
    for (std::uint64_t r = 0; r < n; ++r) {
        if (r >= kU32Rows) return err_invalid_input("stratified subagging supports at most u32::MAX rows");
        QM_TRY(catch_allocation("stratified subagging row", [&]() -> Status {
            by_stratum[strata[r]].push_back(static_cast<std::uint32_t>(r));
            return {};
        }));
    }
    std::vector<std::uint64_t> sizes;
    for (const auto& [value, rows] : by_stratum) sizes.push_back(rows.size());
    const std::vector<std::uint64_t> quotas = stratified_apportionment(sizes, m);
    std::vector<std::uint32_t> out;
    QM_TRY(try_reserve(out, m, "stratified subagging row"));
    std::size_t s = 0;
    for (auto& [value, rows] : by_stratum) {
        const std::uint64_t q = std::min<std::uint64_t>(quotas[s++], rows.size());
        // The stratum value is part of the generator key, so each stratum has its own stream and
        // its shuffle does not depend on how many numbers other strata used.
        partial_shuffle(rows, q, qm_rng(seed, bag, kTagStratum, value));
        out.insert(out.end(), rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(q));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Each group's stratum: its most frequent value, ties to the smallest.
std::vector<std::uint32_t> group_strata(const std::vector<std::vector<std::uint32_t>>& members,
                                        std::span<const std::uint32_t> strata) {
    std::vector<std::uint32_t> out;
    out.reserve(members.size());
    for (const std::vector<std::uint32_t>& rows : members) {
        // Walking the counts in ascending value order with a strict comparison is what gives ties
        // to the smallest value. A descending walk or >= would change the strata and therefore the
        // bags.
        std::map<std::uint32_t, std::uint64_t> counts;
        for (const std::uint32_t r : rows) ++counts[strata[r]];
        std::uint32_t best = 0;
        std::uint64_t best_count = 0;
        for (const auto& [value, count] : counts)
            if (count > best_count) best = value, best_count = count;
        out.push_back(best);
    }
    return out;
}

}  // namespace

// Each input is multiplied by a different constant before the XOR, so swapping, say, the bag and
// the draw number gives a different key. Products wrap modulo 2^64, which is well defined for
// unsigned values. Changing any part of this changes every draw made through it.
std::uint64_t seed_key(std::uint64_t seed, std::uint64_t a, std::uint64_t tag, std::uint64_t b) noexcept {
    return splitmix64_mix(seed ^ (a * kSplitMixGolden) ^ (tag * kSplitMixMul1) ^ (b * kSplitMixMul2));
}

// Entry i of the result is source[rows[i]], so order and repeats in `rows` carry over, as a
// bootstrap list requires. An index outside the source fails the call instead of reading past the
// span.
Result<std::vector<float>> gather_f32(std::string_view label, std::span<const float> source,
                                      std::span<const std::uint32_t> rows) {
    QM_TRY_ASSIGN(std::vector<float> out, try_alloc<float>(rows.size(), std::string(label) + " subset"));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i] >= source.size()) return err_internal("{} subset escaped source rows", label);
        out[i] = source[rows[i]];
    }
    return out;
}

Result<std::vector<std::uint32_t>> gather_strata(std::span<const std::uint32_t> source,
                                                 std::span<const std::uint32_t> rows) {
    QM_TRY_ASSIGN(std::vector<std::uint32_t> out, try_alloc<std::uint32_t>(rows.size(), "strata subset"));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i] >= source.size()) return err_internal("train_idx row escaped strata");
        out[i] = source[rows[i]];
    }
    return out;
}

// Builds a self-contained data set whose row i is source row rows[i] in every column, target,
// weight and exposure. Weight and exposure are set only when given.
Result<OwnedFitData> row_subset(const BinnedMatrix& x, std::span<const float> y,
                                std::optional<std::span<const float>> weight,
                                std::optional<std::span<const float>> exposure, std::span<const std::uint32_t> rows) {
    if (rows.size() >= kU32Rows) return err_invalid_input("row subset has more than u32::MAX rows");
    OwnedFitData out;
    QM_TRY(try_reserve(out.matrix.data, x.data.size(), "row subset column"));
    for (const std::vector<std::uint8_t>& source : x.data) {
        QM_TRY_ASSIGN(std::vector<std::uint8_t> column, try_alloc<std::uint8_t>(rows.size(), "row subset data"));
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i] >= source.size()) return err_internal("row subset escaped binned column");
            column[i] = source[rows[i]];
        }
        out.matrix.data.push_back(std::move(column));
    }
    // The bin bytes were copied unchanged, so the grids they refer to must come along unchanged
    // too; nothing is binned again for the subset.
    out.matrix.grids = x.grids;
    out.matrix.provenance = x.provenance;
    out.matrix.n_rows = static_cast<std::uint32_t>(rows.size());
    QM_TRY_ASSIGN(out.y, gather_f32("y", y, rows));
    if (weight) {
        QM_TRY_ASSIGN(out.weight, gather_f32("weight", *weight, rows));
    }
    if (exposure) {
        QM_TRY_ASSIGN(out.exposure, gather_f32("exposure", *exposure, rows));
    }
    return out;
}

Result<std::vector<std::uint32_t>> bootstrap_rows(std::uint64_t seed, std::uint32_t bag, std::uint64_t n,
                                                  std::uint64_t draws) {
    // Must come before the loop, where n is the modulus.
    if (n == 0) return std::vector<std::uint32_t>{};
    if (draws > kU32Rows) return err_invalid_input("bootstrap supports at most u32::MAX sampled rows");
    QM_TRY_ASSIGN(std::vector<std::uint32_t> out, try_alloc<std::uint32_t>(draws, "bootstrap row"));
    for (std::uint64_t i = 0; i < draws; ++i) {
        // Draw i is hashed from its own number rather than taken from a running generator, so it
        // does not depend on the other draws. For the same seed, bag and n, asking for more draws
        // only extends the list. Rows can repeat and stay in draw order, unsorted.
        const std::uint64_t row = seed_key(seed, bag, kTagRows, i) % n;
        if (row >= kU32Rows) return err_internal("bootstrap row exceeded u32");
        out[i] = static_cast<std::uint32_t>(row);
    }
    return out;
}

Result<std::vector<std::uint32_t>> subagging_rows_dispatch(std::uint64_t seed, std::uint32_t bag, std::uint64_t n,
                                                           std::optional<std::span<const std::uint32_t>> strata,
                                                           std::uint64_t m) {
    // Capping at n makes an oversized request return all rows, and meets the precondition of
    // partial_shuffle.
    const std::uint64_t take = std::min(n, m);
    if (strata) return stratified_rows(seed, bag, n, *strata, take);
    if (n >= kU32Rows) return err_invalid_input("subagging supports at most u32::MAX rows");
    QM_TRY_ASSIGN(std::vector<std::uint32_t> list, try_alloc<std::uint32_t>(n, "subagging index"));
    std::iota(list.begin(), list.end(), 0u);
    partial_shuffle(list, take, qm_rng(seed, bag, kTagRows, 0));
    list.resize(take);
    std::sort(list.begin(), list.end());
    return list;
}

// Largest-remainder split of `target` in proportion to the sizes, never giving a stratum more than
// it has. Sizes {5, 3, 2} with target 4 give exact shares 2.0, 1.2 and 0.8; the floors 2, 1 and 0
// leave one unit, which goes to the largest remainder, so the result is {2, 1, 1}.
std::vector<std::uint64_t> stratified_apportionment(std::span<const std::uint64_t> sizes, std::uint64_t target) {
    const std::uint64_t total = std::accumulate(sizes.begin(), sizes.end(), std::uint64_t{0});
    std::vector<std::uint64_t> quota(sizes.size(), 0);
    std::vector<double> remainder(sizes.size(), 0.0);
    std::uint64_t given = 0;
    for (std::size_t s = 0; s < sizes.size(); ++s) {
        const double exact = static_cast<double>(sizes[s]) * static_cast<double>(target) / static_cast<double>(total);
        quota[s] = std::min(static_cast<std::uint64_t>(std::floor(exact)), sizes[s]);
        remainder[s] = exact - static_cast<double>(quota[s]);
        given += quota[s];
    }
    if (given >= target) return quota;
    std::vector<std::size_t> order(sizes.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // The stable sort leaves equal remainders in input order, so the lower index gets the spare
    // unit first. strong_order is a total order on doubles, which keeps the comparator valid for
    // any value.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return std::strong_order(remainder[a], remainder[b]) == std::strong_ordering::greater;
    });
    while (given < target) {
        bool progress = false;
        for (const std::size_t s : order) {
            if (given >= target) break;
            if (quota[s] < sizes[s]) ++quota[s], ++given, progress = true;
        }
        // A pass that adds nothing means every stratum is full, which happens when target exceeds
        // the total. Without this exit the loop would never end; the quotas then sum to the total
        // instead.
        if (!progress) break;
    }
    return quota;
}

// Samples whole groups, so a group is either entirely in the bag or entirely out. The row count
// can therefore differ from m, depending on the sizes of the chosen groups.
Result<std::vector<std::uint32_t>> group_subagging_rows(std::uint64_t seed, std::uint32_t bag,
                                                        std::span<const std::uint32_t> groups,
                                                        std::optional<std::span<const std::uint32_t>> strata,
                                                        std::uint64_t m) {
    const std::uint64_t n = groups.size();
    if (n == 0) return std::vector<std::uint32_t>{};
    // Has to be checked before group_strata, which indexes the strata by row without a bounds
    // check.
    if (strata && strata->size() != n) return err_shape("bag strata len {} != groups len {}", strata->size(), n);
    if (n >= kU32Rows) return err_invalid_input("group subagging supports at most u32::MAX rows");
    // Groups numbered by first appearance, so no hashing order leaks out.
    std::unordered_map<std::uint32_t, std::uint32_t> number;
    std::vector<std::vector<std::uint32_t>> members;
    QM_TRY(catch_allocation("group subagging", [&]() -> Status {
        for (std::uint64_t r = 0; r < n; ++r) {
            const auto [it, fresh] = number.try_emplace(groups[r], static_cast<std::uint32_t>(members.size()));
            if (fresh) members.emplace_back();
            members[it->second].push_back(static_cast<std::uint32_t>(r));
        }
        return {};
    }));
    const std::uint64_t g = members.size();
    // Turns the row target into a group count at the average group size, rounding halves up. With
    // m = 50, n = 100 and g = 7 the ratio is 3.5, so k = 4. The clamp then takes at least one
    // group, even for m = 0, and at most g.
    std::uint64_t k = static_cast<std::uint64_t>(
        std::round(static_cast<double>(m) * static_cast<double>(g) / static_cast<double>(n)));
    k = std::min(std::max<std::uint64_t>(k, 1), g);
    std::optional<std::vector<std::uint32_t>> g_strata;
    if (strata) g_strata = group_strata(members, *strata);
    std::optional<std::span<const std::uint32_t>> g_view;
    if (g_strata) g_view = std::span<const std::uint32_t>(*g_strata);
    // Group numbers stand in for rows here: the sampler picks k of g indices, which are then
    // expanded to their member rows.
    QM_TRY_ASSIGN(const std::vector<std::uint32_t> chosen, subagging_rows_dispatch(seed, bag, g, g_view, k));
    std::vector<std::uint32_t> out;
    for (const std::uint32_t c : chosen) out.insert(out.end(), members[c].begin(), members[c].end());
    std::sort(out.begin(), out.end());
    return out;
}

// Holds out distinct rows and then spreads the decision over all draws, so copies of one row never
// land on both sides. For drawn {7, 3, 7, 9} the distinct rows are {3, 7, 9}; if only 7 is held,
// the mask is {true, false, true, false}. No fraction, or fewer than two distinct rows, gives no
// mask.
Result<std::optional<std::vector<bool>>> bootstrap_holdout_mask(std::span<const std::uint32_t> drawn,
                                                                std::optional<float> fraction, std::uint64_t seed,
                                                                std::uint32_t bag,
                                                                std::optional<std::span<const std::uint32_t>> strata) {
    if (!fraction) return std::optional<std::vector<bool>>{};
    std::vector<std::uint32_t> distinct(drawn.begin(), drawn.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    if (distinct.size() < 2) return std::optional<std::vector<bool>>{};
    std::optional<std::vector<std::uint32_t>> d_strata;
    // The strata are indexed by source row, while the holdout split works on positions in
    // `distinct`, so they are gathered into that order first.
    if (strata) {
        QM_TRY_ASSIGN(d_strata, gather_strata(*strata, distinct));
    }
    std::optional<std::span<const std::uint32_t>> view;
    if (d_strata) view = std::span<const std::uint32_t>(*d_strata);
    QM_TRY_ASSIGN(const std::optional<std::vector<std::uint8_t>> held,
                  holdout_mask(static_cast<std::uint32_t>(distinct.size()), fraction,
                               seed_key(seed, bag, kTagRows, 0), view));
    if (!held) return std::optional<std::vector<bool>>{};
    std::vector<bool> mask(drawn.size());
    for (std::size_t i = 0; i < drawn.size(); ++i) {
        // The search always hits, since `distinct` holds every drawn value; its offset is the
        // row's position in `held`.
        const auto at = std::lower_bound(distinct.begin(), distinct.end(), drawn[i]) - distinct.begin();
        mask[i] = (*held)[static_cast<std::size_t>(at)] != 0;
    }
    return std::optional<std::vector<bool>>(std::move(mask));
}

// Ensures that at least one drawn, not held-out position has positive weight. If none has, the
// lowest-numbered eligible row with positive weight is brought in, along with its group when
// groups are given. Without weights there is nothing to do.
Status ensure_bag_training_mass(std::vector<std::uint32_t>& drawn, std::optional<std::vector<bool>>& mask,
                                const FitRequest& fit_request) {
    if (!fit_request.weight) return {};
    const std::span<const float> w = *fit_request.weight;
    auto held_out = [&](std::size_t pos) { return mask && pos < mask->size() && (*mask)[pos]; };
    for (std::size_t pos = 0; pos < drawn.size(); ++pos)
        if (!held_out(pos) && drawn[pos] < w.size() && w[drawn[pos]] > 0.0f) return {};
    // Rows in the request's own early-stopping holdout may neither be the donor nor be appended to
    // the bag.
    auto fixed = [&](std::size_t r) { return fit_request.es_holdout && r < fit_request.es_holdout->size() && (*fit_request.es_holdout)[r]; };
    std::optional<std::size_t> donor;
    for (std::size_t r = 0; r < w.size() && !donor; ++r)
        if (w[r] > 0.0f && !fixed(r)) donor = r;
    if (!donor) return err_invalid_input("bag has no eligible positive training mass");
    std::vector<std::uint32_t> members{static_cast<std::uint32_t>(*donor)};
    if (fit_request.bag_groups && *donor < fit_request.bag_groups->size()) {
        const std::span<const std::uint32_t> g = *fit_request.bag_groups;
        // The whole group replaces the lone donor, so training on the donor does not split its
        // group. Scanning r upward leaves `members` sorted, which the binary search below relies
        // on.
        members.clear();
        for (std::size_t r = 0; r < g.size(); ++r)
            if (g[r] == g[*donor]) members.push_back(static_cast<std::uint32_t>(r));
    }
    // Members already drawn but held out move to the training side, at every position where they
    // occur.
    if (mask)
        for (std::size_t pos = 0; pos < drawn.size() && pos < mask->size(); ++pos)
            if (std::binary_search(members.begin(), members.end(), drawn[pos])) (*mask)[pos] = false;
    for (const std::uint32_t r : members) {
        if (fixed(r) || std::find(drawn.begin(), drawn.end(), r) != drawn.end()) continue;
        // Added rows go to the end, so `drawn` may no longer be sorted afterwards. The mask grows
        // in the same step to keep its positions matched to the draws.
        drawn.push_back(r);
        if (mask) mask->push_back(false);
    }
    return {};
}

}  // namespace quorvel
