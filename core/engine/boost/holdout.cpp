/*
 * Splits a fit's rows into training and validation lists. A caller's mask is used when there is
 * one; otherwise each row gets a seeded key and the smallest keys, overall or within each stratum,
 * are held out, so no random state passes between rows. Both routes meet in one splitting helper
 * that walks rows in ascending order, and the result then goes through a weight check that may
 * discard the holdout or merge it back into training. An absent validation list and an empty one
 * are different states until that check.
 */
#include "holdout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "../../util/alloc.hpp"
#include "common.hpp"
#include "seeded.hpp"

namespace quorvel {

namespace {

// Rows to hold out of a group of w > 1 rows: ceil(fraction·w), at least one,
// and never the whole group.
std::uint64_t holdout_count(float fraction, std::uint64_t w) {
    // Callers must pass w > 1, since w - 1 is the upper bound. A fraction of 0.25 gives ceil(2.5)
    // = 3 of 10 rows and 1 of 2; a fraction of 1.0 on 4 rows is cut from 4 to 3 so one row still
    // trains.
    std::uint64_t k = saturating_u64(std::ceil(static_cast<double>(fraction) * static_cast<double>(w)));
    if (k == 0) return 1;
    return std::min(k, w - 1);
}

std::uint64_t row_key(std::uint64_t seed, std::uint64_t row) { return seeded::key(seed, seeded::kHoldoutRows, 0, row); }

template <class Mask>
Result<RowPartition> split_by(std::uint32_t n_rows, const Mask& mask, bool keep_empty_valid) {
    RowPartition out;
    // Counting first lets both lists be reserved at their exact size, so an allocation failure
    // shows up as an error before any row is pushed.
    std::size_t marked = 0;
    for (std::uint32_t r = 0; r < n_rows; ++r)
        if (mask[r]) ++marked;
    QM_TRY(try_reserve(out.train, n_rows - marked, "training rows"));
    std::vector<std::size_t> valid;
    QM_TRY(try_reserve(valid, marked, "validation rows"));
    for (std::uint32_t r = 0; r < n_rows; ++r) {
        if (mask[r])
            valid.push_back(r);
        else
            out.train.push_back(r);
    }
    // A drawn holdout may be reported as an empty list; an explicit mask that marks nothing gives
    // no list at all.
    if (keep_empty_valid || !valid.empty()) out.valid = std::move(valid);
    return out;
}

// A row past the end of the weights, or one with a NaN weight, counts as having no mass.
bool positive_weight(std::span<const float> weights, std::size_t row) { return row < weights.size() && weights[row] > 0.0f; }

}  // namespace

std::optional<std::vector<std::uint32_t>> es_strata_for_loss(LossId loss, std::span<const float> y) {
    switch (loss) {
        case LossId::Poisson:
        case LossId::Tweedie: {
            std::vector<std::uint32_t> s(y.size());
            // A NaN target fails the comparison and lands in stratum 0.
            for (std::size_t i = 0; i < y.size(); ++i) s[i] = y[i] > 0.0f ? 1u : 0u;
            return s;
        }
        case LossId::Logistic: {
            std::vector<std::uint32_t> s(y.size());
            for (std::size_t i = 0; i < y.size(); ++i) s[i] = y[i] >= 0.5f ? 1u : 0u;
            return s;
        }
        default: return std::nullopt;
    }
}

Result<std::optional<std::vector<std::uint8_t>>> holdout_mask(std::uint32_t n_rows, std::optional<float> fraction,
                                                              std::uint64_t seed,
                                                              std::optional<std::span<const std::uint32_t>> strata) {
    if (!fraction) return std::optional<std::vector<std::uint8_t>>{};
    if (n_rows <= 1) return err_config("validation_fraction requires at least two rows");
    QM_TRY_ASSIGN(std::vector<std::uint8_t> mask, try_alloc<std::uint8_t>(n_rows, "holdout mask"));

    if (!strata) {
        const std::uint64_t k = holdout_count(*fraction, n_rows);
        QM_TRY_ASSIGN(auto keyed, (try_alloc<std::pair<std::uint64_t, std::uint32_t>>(n_rows, "holdout keys")));
        for (std::uint32_t r = 0; r < n_rows; ++r) keyed[r] = {row_key(seed, r), r};
        // Only the set of the k smallest (key, row) pairs matters; the pairs
        // are distinct, so that set is unique.
        std::nth_element(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(k), keyed.end());
        for (std::uint64_t i = 0; i < k; ++i) {
            const std::uint32_t r = keyed[i].second;
            if (r >= mask.size()) return err_internal("holdout row escaped mask");
            mask[r] = 1;
        }
        return std::optional<std::vector<std::uint8_t>>(std::move(mask));
    }

    if (strata->size() != n_rows) return err_shape("holdout strata len {} != n_rows {}", strata->size(), n_rows);
    using Entry = std::tuple<std::uint32_t, std::uint64_t, std::uint32_t>;  // (stratum, key, row)
    QM_TRY_ASSIGN(std::vector<Entry> keyed, try_alloc<Entry>(n_rows, "stratified holdout keys"));
    for (std::uint32_t r = 0; r < n_rows; ++r) keyed[r] = {(*strata)[r], row_key(seed, r), r};
    // Sorting puts each stratum in one contiguous run ordered by key, with the row number settling
    // equal keys, so the first k entries of a run are its holdout.
    std::sort(keyed.begin(), keyed.end());
    std::size_t start = 0;
    while (start < keyed.size()) {
        std::size_t end = start + 1;
        while (end < keyed.size() && std::get<0>(keyed[end]) == std::get<0>(keyed[start])) ++end;
        const std::uint64_t w = end - start;
        // A stratum of one row stays in training. At 0.25, strata of 10, 3 and 1 rows give up 3, 1
        // and 0 rows; if every stratum has a single row the mask marks nothing.
        if (w > 1) {
            const std::uint64_t k = holdout_count(*fraction, w);
            for (std::uint64_t i = 0; i < k; ++i) {
                const std::uint32_t r = std::get<2>(keyed[start + i]);
                if (r >= mask.size()) return err_internal("stratified holdout row escaped mask");
                mask[r] = 1;
            }
        }
        start = end;
    }
    return std::optional<std::vector<std::uint8_t>>(std::move(mask));
}

Result<RowPartition> carve_validation_rows_stratified(std::uint32_t n_rows, std::optional<float> fraction,
                                                      std::uint64_t seed,
                                                      std::optional<std::span<const std::uint32_t>> strata) {
    QM_TRY_ASSIGN(auto mask, holdout_mask(n_rows, fraction, seed, strata));
    if (!mask) {
        RowPartition out;
        QM_TRY(try_resize(out.train, n_rows, "training rows"));
        for (std::uint32_t r = 0; r < n_rows; ++r) out.train[r] = r;
        return out;
    }
    if (mask->size() < n_rows) return err_internal("holdout row escaped final mask");
    return split_by(n_rows, *mask, true);
}

Result<RowPartition> split_rows_by_mask(std::uint32_t n_rows, std::span<const bool> mask) {
    if (mask.size() != n_rows) return err_shape("fixed_holdout len {} != n_rows {}", mask.size(), n_rows);
    return split_by(n_rows, mask, false);
}

Result<RowPartition> split_rows_by_mask(std::uint32_t n_rows, std::span<const std::uint8_t> mask) {
    if (mask.size() != n_rows) return err_shape("fixed_holdout len {} != n_rows {}", mask.size(), n_rows);
    return split_by(n_rows, mask, false);
}

Status ensure_validation_mass(std::vector<std::uint32_t>& train, std::optional<std::vector<std::size_t>>& valid,
                              std::span<const float> weights, bool explicit_mask) {
    const bool train_has_mass =
        std::any_of(train.begin(), train.end(), [&](std::uint32_t r) { return positive_weight(weights, r); });
    if (train_has_mass) {
        // Rows of a discarded holdout are not returned to training; none of them has positive
        // weight.
        if (valid && !std::any_of(valid->begin(), valid->end(),
                                  [&](std::size_t r) { return positive_weight(weights, r); }))
            valid.reset();
        return {};
    }
    if (explicit_mask) return err_invalid_input("training partition has no positive sample weight");
    if (!valid) return {};
    // The union is built aside and moved in at the end, so a failed reservation or range check
    // leaves both lists as they were.
    std::vector<std::uint32_t> merged;
    QM_TRY(try_reserve(merged, train.size() + valid->size(), "training rows"));
    merged.assign(train.begin(), train.end());
    for (std::size_t r : *valid) {
        if (r > std::numeric_limits<std::uint32_t>::max()) return err_internal("validation row exceeds u32");
        merged.push_back(static_cast<std::uint32_t>(r));
    }
    // Appending breaks the ascending order that the training list keeps: {0, 3} with {1, 2}
    // becomes {0, 3, 1, 2} until sorted.
    std::sort(merged.begin(), merged.end());
    train = std::move(merged);
    valid.reset();
    return {};
}

Result<RowPartition> partition_fit_rows(std::uint32_t n_rows, std::optional<std::span<const bool>> es_holdout,
                                        std::optional<float> fraction, std::uint64_t seed,
                                        std::optional<std::span<const std::uint32_t>> strata,
                                        std::span<const float> weights) {
    RowPartition part;
    // An explicit mask makes fraction, seed and strata irrelevant, even when it marks no row.
    if (es_holdout) {
        QM_TRY_ASSIGN(part, split_rows_by_mask(n_rows, *es_holdout));
    } else {
        QM_TRY_ASSIGN(part, carve_validation_rows_stratified(n_rows, fraction, seed, strata));
    }
    QM_TRY(ensure_validation_mass(part.train, part.valid, weights, es_holdout.has_value()));
    return part;
}

}  // namespace quorvel
