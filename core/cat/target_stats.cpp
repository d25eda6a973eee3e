/*
 * Computes a training encoding for each row from rows other than itself, using one TrainingMoment
 * per level code. Leave-one-out joins the moments before and after a row and tries the result in a
 * TrainingPriorIndex; k-fold rebuilds the moments for each occupied fold; the ordered variant
 * reads the moments before it adds the current row. All three obtain a prior and a strength from
 * those other rows and pass them to level_training_encoding. The string overloads intern labels
 * and forward to the overloads on codes, where a code at or above n_levels ends in an internal
 * error.
 */
#include "target_stats.hpp"

#include <algorithm>
#include <cmath>

#include "../util/alloc.hpp"
#include "../util/cancel.hpp"
#include "intern.hpp"
#include "smoothing.hpp"

namespace quorvel {

namespace {

constexpr std::uint64_t kMaxTrainingRows = std::uint64_t{1} << 32;
// Rows of an ordered permutation's walk between looks at a stop request.
constexpr std::size_t kCancelSteps = 65536;

// The moment takes a mean and a weight, so the weighted sum is divided back first: sum_wy 1.5 at
// sum_w 2 enters as 0.75 with weight 2. Rows without positive weight are left out, which also
// avoids dividing by zero; the callers still give such rows an encoding.
inline void add_row(TrainingMoment& m, const CatRowTerm& t) noexcept {
    if (t.sum_w > 0.0) m.add(t.sum_wy / t.sum_w, t.sum_w);
}

// The strength rule of the prior index, evaluated by a direct scan over the
// present levels of one fold (code order).
Result<float> kfold_auto_strength(std::span<const TrainingMoment> levels, float prior) {
    const double p = static_cast<double>(prior);
    // At least one level must be present. Otherwise total stays 0, the ratios become NaN and the
    // function ends in the error at its bottom, which is why the caller asks only after finding a
    // level with weight.
    double total = 0.0, within = 0.0;
    std::size_t count = 0;
    for (const TrainingMoment& l : levels) {
        if (!(l.weight > 0.0)) continue;
        total += l.weight;
        // The moment already carries the squared deviations around its level mean, so the rows
        // need no second pass as they do in resolve_smooth_codes.
        within += l.m2;
        ++count;
    }
    double strength = 0.0;
    // One or two levels are too few for the screen below, so their whole spread around the prior
    // counts as signal, and both variances are divided by the plain total weight.
    if (count < 3) {
        const double s2 = within / total;
        double spread = 0.0;
        for (const TrainingMoment& l : levels) {
            if (!(l.weight > 0.0)) continue;
            const double d = l.mean - p;
            spread += l.weight * (d * d);
        }
        const double b = spread / total;
        if (b <= kAutoVarianceFloor)
            strength = s2 > kAutoVarianceFloor ? kAutoMaxStrength : 0.0;
        else
            strength = std::min(s2 / b, kAutoMaxStrength);
    } else {
        const double k = static_cast<double>(count);
        const double s2 = within / std::max(total - k, kAutoVarianceFloor);
        if (s2 <= kAutoVarianceFloor) {
            strength = 0.0;
        } else {
            double a = 0.0, wc = 0.0;
            for (const TrainingMoment& l : levels) {
                if (!(l.weight > 0.0)) continue;
                const double d = l.mean - p;
                const double z = l.weight * (d * d) / s2;
                if (z > kAutoCredibleZ2) {
                    // The 1 taken off is roughly what noise alone contributes to a squared
                    // standardized deviation: z = 12 adds 11.
                    a += z - 1.0;
                    wc += l.weight;
                }
            }
            if (!(wc > 0.0)) {
                strength = kAutoMaxStrength;
            } else {
                const double t = (a - kAutoLevelCorrection * k) * s2;
                // As wc is positive here, this one comparison also catches a zero or negative t
                // before it can become a divisor.
                strength = t / wc <= kAutoVarianceFloor ? kAutoMaxStrength : std::min(s2 * wc / t, kAutoMaxStrength);
            }
        }
    }
    const float mf = static_cast<float>(strength);
    if (!std::isfinite(mf) || mf < 0.0f) return err_invalid_input("Smooth::Auto produced a non-finite shrinkage strength");
    return mf;
}

}  // namespace

Result<float> level_training_encoding(const TrainingMoment& level, float prior, float m) {
    // Covers a level seen only in the rows being left out; without it the mean of an empty moment
    // would be used.
    if (!(level.weight > 0.0)) return prior;
    // shrunken_encoding is given a weighted sum, not a mean, so the two are multiplied back: mean
    // 0.25 at weight 4 becomes 1.
    return shrunken_encoding(Smooth::fixed(m), level.mean * level.weight, level.weight, prior);
}

Result<std::vector<float>> loo_training_encodings(std::span<const std::string> labels,
                                                  std::span<const CatRowTerm> terms, Smooth smooth) {
    return catch_allocation("leave-one-out encodings", [&]() -> Result<std::vector<float>> {
        QM_TRY_ASSIGN(InternedLevels levels, intern_levels(labels));
        return loo_training_encodings_codes(levels.codes, static_cast<std::uint32_t>(levels.labels.size()), terms,
                                            smooth);
    });
}

Result<std::vector<float>> loo_training_encodings_codes(std::span<const std::uint32_t> codes, std::uint32_t n_levels,
                                                        std::span<const CatRowTerm> terms, Smooth smooth) {
    return catch_allocation("leave-one-out encodings", [&]() -> Result<std::vector<float>> {
        const std::size_t n = codes.size();
        // Output length follows codes. Surplus terms are ignored, while missing ones would be read
        // out of bounds by the loops below.
        if (terms.size() < n) return err_internal("LOO moment escaped");

        // prefix[j]: the rows of j's level before j; after the backward pass the
        // same slot holds j's leave-one-out moment (rows before and after j,
        // combined, never j subtracted).
        QM_TRY_ASSIGN(std::vector<TrainingMoment> loo, try_alloc<TrainingMoment>(n, "leave-one-out moments"));
        QM_TRY_ASSIGN(std::vector<TrainingMoment> full, try_alloc<TrainingMoment>(n_levels, "leave-one-out level moments"));
        for (std::size_t j = 0; j < n; ++j) {
            const std::uint32_t c = codes[j];
            if (c >= n_levels) return err_internal("LOO moment escaped");
            // The copy has to come before add_row, or the row's own target would enter its prefix.
            // For one level with targets 1, 0, 1 and unit weights, the middle row stores the
            // moment of the first row here, and the backward pass joins the third to it: mean 1,
            // weight 2.
            loo[j] = full[c];
            add_row(full[c], terms[j]);
        }
        {
            // The enclosing block releases the suffix moments before the index is allocated.
            QM_TRY_ASSIGN(std::vector<TrainingMoment> suffix,
                          try_alloc<TrainingMoment>(n_levels, "leave-one-out suffix moments"));
            for (std::size_t j = n; j-- > 0;) {
                const std::uint32_t c = codes[j];
                if (c >= n_levels) return err_internal("LOO suffix escaped");
                // Combining two sums of other rows avoids the cancellation error of subtracting
                // the row from the full moment. As in the forward pass, the row is added to suffix
                // only after its slot is finished.
                loo[j] = TrainingMoment::combine(loo[j], suffix[c]);
                add_row(suffix[c], terms[j]);
            }
        }

        QM_TRY_ASSIGN(TrainingPriorIndex index, TrainingPriorIndex::create(n_levels));
        // Every level must hold its full moment before the first trial, since each trial replaces
        // just the current row's level.
        for (std::uint32_t c = 0; c < n_levels; ++c) QM_TRY(index.set(c, full[c]));

        QM_TRY_ASSIGN(std::vector<float> out, try_alloc<float>(n, "leave-one-out encodings"));
        const bool auto_smooth = smooth.is_auto();
        for (std::size_t j = 0; j < n; ++j) {
            const std::uint32_t c = codes[j];
            if (c >= n_levels) return err_internal("LOO level escaped");
            // Level c takes its leave-one-out moment for this row only; the
            // trial is rolled back to the full moments afterwards.
            QM_TRY(index.begin_trial());
            QM_TRY(index.set(c, loo[j]));
            QM_TRY_ASSIGN(auto pm, index.prior(auto_smooth, smooth.m));
            // If rollback reports false, the full moment is put back by hand, so the next row
            // starts from full moments either way.
            if (!index.rollback()) QM_TRY(index.set(c, full[c]));
            // A row that is alone in its level has an empty loo[j] and receives the prior.
            QM_TRY_ASSIGN(out[j], level_training_encoding(loo[j], pm.first, pm.second.m));
        }
        return out;
    });
}

namespace {

// The folds that hold a row, ascending: an empty fold writes nothing, and
// with k far above the row count a walk over every fold would never end.
// Each fold starts from cleared moments, so the output does not depend on
// the folds skipped. Every fold is below k.
Result<std::vector<std::uint32_t>> occupied_folds(std::span<const std::uint32_t> fold, std::uint32_t k) {
    std::vector<std::uint32_t> out;
    // Marking flags costs memory and time in k, so it is used only while k does not exceed the row
    // count. Otherwise the folds are sorted and deduplicated: k = 1000000 with rows in folds 901,
    // 7 and 7 yields 7 and 901. Both branches return ascending order.
    if (k <= fold.size()) {
        QM_TRY_ASSIGN(std::vector<std::uint8_t> held, try_alloc<std::uint8_t>(k, "k-fold occupied folds", 0));
        for (const std::uint32_t f : fold) held[f] = 1;
        for (std::uint32_t f = 0; f < k; ++f)
            if (held[f]) out.push_back(f);
        return out;
    }
    QM_TRY(try_resize(out, fold.size(), "k-fold occupied folds", std::uint32_t{0}));
    std::copy(fold.begin(), fold.end(), out.begin());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace

Result<std::vector<float>> kfold_training_encodings(std::span<const std::uint32_t> codes, std::uint32_t n_levels,
                                                    std::span<const CatRowTerm> terms, Smooth smooth,
                                                    std::uint64_t seed, std::uint32_t k) {
    return catch_allocation("k-fold encodings", [&]() -> Result<std::vector<float>> {
        // With k = 1 no row would lie outside the fold, and k = 0 would make kfold_of_row take a
        // remainder by zero.
        if (k < 2) return err_config("KFold target statistics require k >= 2");
        const std::size_t n = terms.size();
        if (n > kMaxTrainingRows) return err_invalid_input("too many categorical rows");
        if (codes.size() < n) return err_internal("KFold moment escaped");

        QM_TRY_ASSIGN(std::vector<std::uint32_t> fold, try_alloc<std::uint32_t>(n, "k-fold row folds"));
        for (std::size_t i = 0; i < n; ++i) fold[i] = kfold_of_row(i, seed, k);

        QM_TRY_ASSIGN(std::vector<float> out, try_alloc<float>(n, "k-fold encodings", 0.0f));
        QM_TRY_ASSIGN(std::vector<TrainingMoment> moments, try_alloc<TrainingMoment>(n_levels, "k-fold level moments"));
        QM_TRY_ASSIGN(std::vector<float> level_enc, try_alloc<float>(n_levels, "k-fold level encodings"));
        QM_TRY_ASSIGN(const std::vector<std::uint32_t> occupied, occupied_folds(fold, k));
        for (const std::uint32_t f : occupied) {
            QM_TRY(check_cancel());  // a pass over the rows is the step
            // Moments are rebuilt from the rows for each fold instead of subtracting the fold from
            // a total, so the running time grows with occupied folds times rows.
            std::fill(moments.begin(), moments.end(), TrainingMoment{});
            for (std::size_t i = 0; i < n; ++i) {
                if (fold[i] == f) continue;
                if (codes[i] >= n_levels) return err_internal("KFold moment escaped");
                add_row(moments[codes[i]], terms[i]);
            }

            // Prior: running weighted mean over the present levels, code order.
            float prior = 0.0f, m = 0.0f;
            double total = 0.0, mean = 0.0;
            bool any = false;
            for (const TrainingMoment& l : moments) {
                if (!(l.weight > 0.0)) continue;
                any = true;
                total += l.weight;
                // Incremental form of the weighted mean: weights 1 and 3 with means 1.0 and 0.2 go
                // from 1.0 to 1.0 + 3 * (-0.8) / 4 = 0.4, the same as 1.6 / 4.
                mean += l.weight * (l.mean - mean) / total;
            }
            // When no row outside the fold has positive weight, prior and m stay 0 and the fold's
            // rows are encoded as 0. The guard also meets the precondition of kfold_auto_strength.
            if (any) {
                prior = static_cast<float>(mean);
                if (smooth.is_auto()) {
                    QM_TRY_ASSIGN(m, kfold_auto_strength(moments, prior));
                } else {
                    m = smooth.m;
                }
            }
            // Levels absent outside the fold are encoded too, because a held-out row may carry
            // such a code; it then gets the prior.
            for (std::uint32_t c = 0; c < n_levels; ++c) {
                QM_TRY_ASSIGN(level_enc[c], level_training_encoding(moments[c], prior, m));
            }
            for (std::size_t i = 0; i < n; ++i) {
                // A row belongs to exactly one fold, so its output is written once over the whole
                // loop.
                if (fold[i] != f) continue;
                if (codes[i] >= n_levels) return err_internal("KFold value escaped");
                out[i] = level_enc[codes[i]];
            }
        }
        return out;
    });
}

Result<std::vector<float>> ordered_training_encodings(std::span<const std::string> labels,
                                                      std::span<const CatRowTerm> terms, Smooth smooth,
                                                      std::uint64_t seed, std::uint32_t n_perms) {
    return catch_allocation("ordered encodings", [&]() -> Result<std::vector<float>> {
        if (n_perms == 0) return err_config("Ordered target statistics require n_perms > 0");
        QM_TRY_ASSIGN(InternedLevels levels, intern_levels(labels));
        return ordered_training_encodings_codes(levels.codes, static_cast<std::uint32_t>(levels.labels.size()), terms,
                                                smooth, seed, n_perms);
    });
}

Result<std::vector<float>> ordered_training_encodings_codes(std::span<const std::uint32_t> codes,
                                                            std::uint32_t n_levels, std::span<const CatRowTerm> terms,
                                                            Smooth smooth, std::uint64_t seed, std::uint32_t n_perms) {
    return catch_allocation("ordered encodings", [&]() -> Result<std::vector<float>> {
        if (n_perms == 0) return err_config("Ordered target statistics require n_perms > 0");
        const std::size_t n = terms.size();
        if (n > kMaxTrainingRows) return err_invalid_input("too many categorical rows");

        struct Visit {
            std::uint64_t key;
            std::uint64_t row;
            // Equal keys fall back to the row index. std::sort is not stable, so without this the
            // order among ties would be unspecified.
            bool operator<(const Visit& o) const noexcept { return key < o.key || (key == o.key && row < o.row); }
        };
        // Rows in visit order: their code, term and encoding, gathered once per
        // permutation so that the update loop reads memory sequentially.
        struct Step {
            CatRowTerm term;
            std::uint32_t code;
            float encoding;
        };
        QM_TRY_ASSIGN(std::vector<double> acc, try_alloc<double>(n, "ordered accumulators", 0.0));
        QM_TRY_ASSIGN(std::vector<Visit> visits, try_alloc<Visit>(n, "ordered permutation"));
        QM_TRY_ASSIGN(std::vector<Step> steps, try_alloc<Step>(n, "ordered steps"));
        QM_TRY_ASSIGN(std::vector<TrainingMoment> moments, try_alloc<TrainingMoment>(n_levels, "ordered level moments"));
        const bool auto_smooth = smooth.is_auto();
        for (std::uint32_t q = 0; q < n_perms; ++q) {
            QM_TRY(check_cancel());  // a permutation is the step
            // Mixing q into the salt gives each permutation its own keys from one seed; for q = 0
            // the product is 0 and the salt is just seed ^ kCatHashSalt.
            const std::uint64_t salt = seed ^ kCatHashSalt ^ (static_cast<std::uint64_t>(q) * kSplitMixGolden);
            for (std::size_t r = 0; r < n; ++r)
                visits[r] = {splitmix64_mix((static_cast<std::uint64_t>(r) * kSplitMixMul2) ^ salt), r};
            std::sort(visits.begin(), visits.end());
            // A permutation of millions of rows takes seconds: its sort and
            // its walk are steps too.
            QM_TRY(check_cancel());
            for (std::size_t t = 0; t < n; ++t) {
                const std::size_t r = static_cast<std::size_t>(visits[t].row);
                if (r >= codes.size()) return err_internal("ordered id escaped");
                steps[t] = {terms[r], codes[r], 0.0f};
            }

            std::fill(moments.begin(), moments.end(), TrainingMoment{});
            // Both the moments and the index start empty in each permutation, so nothing carries
            // over from the previous walk. Inside the walk they must change together, as the prior
            // comes from the index and the level mean from moments.
            QM_TRY_ASSIGN(TrainingPriorIndex index, TrainingPriorIndex::create(n_levels));
            for (std::size_t t = 0; t < n; ++t) {
                if (t % kCancelSteps == 0) QM_TRY(check_cancel());
                Step& st = steps[t];
                const std::uint32_t c = st.code;
                if (c >= n_levels) return err_internal("ordered moment escaped");
                QM_TRY_ASSIGN(auto pm, index.prior(auto_smooth, smooth.m));
                // The encoding is taken before the row is added below; the other order would let
                // the row's own target into it.
                QM_TRY_ASSIGN(st.encoding, level_training_encoding(moments[c], pm.first, pm.second.m));
                if (st.term.sum_w > 0.0) {
                    add_row(moments[c], st.term);
                    QM_TRY(index.set(c, moments[c]));
                }
            }
            // Steps are in visit order, so each encoding is returned to its original row through
            // visits before the next permutation overwrites both.
            for (std::size_t t = 0; t < n; ++t) {
                const std::size_t r = static_cast<std::size_t>(visits[t].row);
                if (r >= acc.size()) return err_internal("ordered output escaped");
                acc[r] += static_cast<double>(steps[t].encoding);
            }
        }
        QM_TRY_ASSIGN(std::vector<float> out, try_alloc<float>(n, "ordered encodings"));
        const double perms = static_cast<double>(n_perms);
        // A row encoded as 0.2 and 0.6 in two permutations ends at 0.4; the sum is kept in double
        // and narrowed only here.
        for (std::size_t r = 0; r < n; ++r) out[r] = static_cast<float>(acc[r] / perms);
        return out;
    });
}

}  // namespace quorvel
