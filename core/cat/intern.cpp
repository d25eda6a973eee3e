/*
 * Prepares a label column for fitting by turning rows into weighted terms, pooling labels with too
 * little mass and numbering the levels that remain. raw_codes numbers the distinct labels,
 * decide_pooling then marks the rare ones from the summed terms and builds the groups, and the
 * public functions shape that result as row labels, row codes or a plain count. Distinct labels
 * are held as views into the caller's strings and are copied out before a function returns them.
 */
#include "intern.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include "../util/alloc.hpp"

namespace quorvel {

namespace {

// Leaves 4294967294 as the highest code, so 0xFFFFFFFF is never a code and can serve as the unset
// mark in pool_and_intern.
constexpr std::size_t kMaxLevels = 4294967295ULL;

// Raw labels numbered by first appearance, borrowing the input strings.
struct RawCodes {
    std::vector<std::uint32_t> codes;
    std::vector<std::string_view> distinct;
};

// Looks each label up in a hash index and hands out the next number on a miss: rows b, a, b get
// codes 0, 1, 0 and `distinct` is b, a.
Result<RawCodes> raw_codes(std::span<const std::string> labels) {
    RawCodes r;
    QM_TRY_ASSIGN(r.codes, try_alloc<std::uint32_t>(labels.size(), "categorical level codes"));
    std::unordered_map<std::string_view, std::uint32_t> index;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::string_view s = labels[i];
        auto it = index.find(s);
        if (it == index.end()) {
            if (r.distinct.size() >= kMaxLevels)
                return err_invalid_input("categorical fit supports at most u32::MAX distinct levels");
            const auto code = static_cast<std::uint32_t>(r.distinct.size());
            it = index.emplace(s, code).first;
            r.distinct.push_back(s);
        }
        r.codes[i] = it->second;
    }
    return r;
}

// The pooling decision per raw code.
struct Pooling {
    std::vector<bool> rare;  // per raw code
    bool any_rare = false;
    LevelGroups groups;
};

// Compares each label's mass with the threshold, strictly: at a threshold of 5 a mass of 5 stays
// and 4.5 is pooled. One rare label is enough to create the rare level.
Result<Pooling> decide_pooling(const RawCodes& raw, std::span<const CatRowTerm> terms, float min_data_per_group) {
    // The reserved label would be indistinguishable from the pooled bucket
    // (it would vanish from the known labels and be reported as pooled), so
    // it is refused whether or not pooling is active.
    for (std::string_view s : raw.distinct)
        if (s == kRareLabel) return err_invalid_input("categorical label `{}` is reserved for rare buckets", kRareLabel);

    // Each label's mass summed in row order (as a per-label running sum).
    std::vector<double> mass(raw.distinct.size(), 0.0);
    const std::size_t n = std::min(raw.codes.size(), terms.size());
    for (std::size_t i = 0; i < n; ++i) mass[raw.codes[i]] += terms[i].sum_w;

    // Codes are visited in label order, which lists the rare members in ascending order and makes
    // the insertion hint at the end of the map correct.
    std::vector<std::uint32_t> order(raw.distinct.size());
    for (std::size_t c = 0; c < order.size(); ++c) order[c] = static_cast<std::uint32_t>(c);
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return raw.distinct[a] < raw.distinct[b]; });

    Pooling p;
    p.rare.assign(raw.distinct.size(), false);
    const double threshold = static_cast<double>(min_data_per_group);
    std::vector<std::string> rare_members;
    for (std::uint32_t c : order) {
        const std::string label(raw.distinct[c]);
        if (min_data_per_group > 0.0f && mass[c] < threshold) {
            p.rare[c] = true;
            rare_members.push_back(label);
        } else {
            p.groups.emplace_hint(p.groups.end(), label, std::vector<std::string>{label});
        }
    }
    if (!rare_members.empty()) {
        p.any_rare = true;
        // No user label can hold this key already, as the reserved label was refused above;
        // emplace would otherwise keep the existing entry.
        p.groups.emplace(std::string(kRareLabel), std::move(rare_members));
    }
    return p;
}

}  // namespace

// A row with y=3, w=2, e=0.5 gives (6, 1) for Mean, (2 ln 3, 2) for LogMean and (2, 1) for
// ClassFreq with class 3. Where exposure enters, it scales the second field alone, so the ratio is
// a rate per unit of exposure.
Result<std::vector<CatRowTerm>> categorical_row_terms(std::span<const float> y, std::span<const float> w,
                                                      std::optional<std::span<const float>> exposures,
                                                      CatTarget target) {
    return catch_allocation("categorical row terms", [&]() -> Result<std::vector<CatRowTerm>> {
        if (exposures && exposures->size() != y.size())
            return err_shape("categorical fit: y={}, exposure={}", y.size(), exposures->size());
        const std::size_t n = std::min(y.size(), w.size());
        QM_TRY_ASSIGN(std::vector<CatRowTerm> terms, try_alloc<CatRowTerm>(n, "categorical row terms"));
        const double klass = static_cast<double>(target.class_index);
        for (std::size_t i = 0; i < n; ++i) {
            const float yi = y[i];
            const float wi = w[i];
            // Weight 0 is allowed: the row adds nothing to the sums but keeps its place, so terms
            // stay aligned with labels.
            if (!std::isfinite(yi) || !std::isfinite(wi) || wi < 0.0f)
                return err_invalid_input("invalid categorical row {}: y={}, weight={}", i, yi, wi);
            double e = 1.0;
            if (exposures) {
                const float ei = (*exposures)[i];
                if (!std::isfinite(ei) || !(ei > 0.0f))
                    return err_invalid_input("categorical exposure[{}] must be finite and > 0, got {}", i, ei);
                e = static_cast<double>(ei);
            }
            const double wd = static_cast<double>(wi);
            const double yd = static_cast<double>(yi);
            switch (target.kind) {
                case CatTargetKind::Mean:
                    terms[i] = {wd * yd, wd * e};
                    break;
                case CatTargetKind::LogMean:
                    // Holds for zero-weight rows too, where 0 * ln 0 would be NaN and spoil every
                    // sum it enters.
                    if (!(yi > 0.0f)) return err_invalid_input("cat_target='log_mean' requires y[{}] > 0, got {}", i, yi);
                    terms[i] = {wd * std::log(yd), wd};
                    break;
                case CatTargetKind::ClassFreq:
                    // Exact comparison: with class 2, a y of 2.5 counts as another class and adds
                    // to the denominator alone.
                    terms[i] = {yd == klass ? wd : 0.0, wd * e};
                    break;
                case CatTargetKind::Count:
                    // The count channel builds its own terms.
                    return err_internal("categorical_row_terms called with target-free CatTarget::Count");
            }
        }
        return terms;
    });
}

Result<PooledLabels> collapse_rare_levels(std::span<const std::string> labels, std::span<const CatRowTerm> terms,
                                          float min_data_per_group) {
    return catch_allocation("categorical pooling", [&]() -> Result<PooledLabels> {
        QM_TRY_ASSIGN(RawCodes raw, raw_codes(labels));
        QM_TRY_ASSIGN(Pooling pool, decide_pooling(raw, terms, min_data_per_group));
        PooledLabels out;
        QM_TRY(try_reserve(out.labels, labels.size(), "pooled categorical labels"));
        for (std::size_t i = 0; i < labels.size(); ++i) {
            if (pool.rare[raw.codes[i]])
                out.labels.emplace_back(kRareLabel);
            else
                out.labels.push_back(labels[i]);
        }
        out.groups = std::move(pool.groups);
        return out;
    });
}

Result<InternedLevels> intern_levels(std::span<const std::string> labels) {
    return catch_allocation("categorical interning", [&]() -> Result<InternedLevels> {
        QM_TRY_ASSIGN(RawCodes raw, raw_codes(labels));
        InternedLevels out;
        out.codes = std::move(raw.codes);
        out.labels.reserve(raw.distinct.size());
        for (std::string_view s : raw.distinct) out.labels.emplace_back(s);
        return out;
    });
}

// Hashes each row's label once: pooling is decided per raw code, and the codes are then rewritten
// in place without looking at the row strings again.
Result<PooledLevels> pool_and_intern(std::span<const std::string> labels, std::span<const CatRowTerm> terms,
                                     float min_data_per_group) {
    return catch_allocation("categorical pooling", [&]() -> Result<PooledLevels> {
        QM_TRY_ASSIGN(RawCodes raw, raw_codes(labels));
        QM_TRY_ASSIGN(Pooling pool, decide_pooling(raw, terms, min_data_per_group));
        PooledLevels out;
        out.codes = std::move(raw.codes);
        // With nothing pooled, the first-appearance order of the raw labels is already the final
        // numbering.
        if (!pool.any_rare) {
            out.labels.reserve(raw.distinct.size());
            for (std::string_view s : raw.distinct) out.labels.emplace_back(s);
        } else {
            // Renumber by first appearance of the pooled label: every rare raw
            // label shares the code the first rare row receives.
            constexpr std::uint32_t kUnset = 0xFFFFFFFFu;
            // For rows x, a, y, a, b with x and y rare, the raw codes 0, 1, 2, 1, 3 become 0, 1,
            // 0, 1, 2 and the labels are the rare label, a, b.
            std::vector<std::uint32_t> remap(raw.distinct.size(), kUnset);
            std::uint32_t rare_code = kUnset;
            for (std::uint32_t& c : out.codes) {
                // A reference, so the number given on first sight is remembered for later rows.
                // `c` still holds the raw code here and must not be overwritten until the label
                // has been picked.
                std::uint32_t& slot = pool.rare[c] ? rare_code : remap[c];
                if (slot == kUnset) {
                    slot = static_cast<std::uint32_t>(out.labels.size());
                    out.labels.emplace_back(pool.rare[c] ? kRareLabel : raw.distinct[c]);
                }
                c = slot;
            }
        }
        out.groups = std::move(pool.groups);
        return out;
    });
}

Result<std::size_t> post_pooling_level_count(std::span<const std::string> labels,
                                             std::optional<std::span<const float>> weights,
                                             std::optional<std::span<const float>> exposures,
                                             float min_data_per_group, CatTarget target) {
    return catch_allocation("categorical level count", [&]() -> Result<std::size_t> {
        if (weights && weights->size() != labels.size())
            return err_shape("post_pooling_level_count: levels={}, weight={}", labels.size(), weights->size());
        // Pooling looks at weight and exposure, not at the target, so these targets are filler;
        // 1.0 is finite and positive and so passes the LogMean check as well.
        QM_TRY_ASSIGN(std::vector<float> y, try_alloc<float>(labels.size(), "categorical level-count targets", 1.0f));
        std::vector<float> unit;
        std::span<const float> w;
        if (weights) {
            w = *weights;
        } else {
            QM_TRY_ASSIGN(unit, try_alloc<float>(labels.size(), "categorical level-count weights", 1.0f));
            w = unit;
        }
        QM_TRY_ASSIGN(std::vector<CatRowTerm> terms, categorical_row_terms(y, w, exposures, target));
        QM_TRY_ASSIGN(RawCodes raw, raw_codes(labels));
        QM_TRY_ASSIGN(Pooling pool, decide_pooling(raw, terms, min_data_per_group));
        // One group per level, the rare one included: five labels of which two are rare give 4.
        return pool.groups.size();
    });
}

}  // namespace quorvel
