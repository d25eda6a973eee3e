/*
 * Fits one categorical channel, producing a stored encoder plus one training encoding per row.
 * Target channels turn rows into weighted terms, pool and number the labels, and take a base
 * statistic from all terms; levels are then encoded against that base and binned. Training
 * encodings come either from the level statistics themselves or from a leakage scheme working on
 * the same codes and terms. The count channel branches off early and needs no target. Codes index
 * the per-level arrays, and rows keep their position from input to output.
 */
#include "fit.hpp"

#include <cmath>

#include "../util/alloc.hpp"
#include "../util/f32_range.hpp"
#include "fisher.hpp"
#include "smoothing.hpp"
#include "target_stats.hpp"

namespace quorvel {

namespace {

std::vector<std::string> members_of(const LevelGroups& groups, const std::string& label) {
    auto it = groups.find(label);
    if (it == groups.end()) return {label};
    return it->second;
}

// Wording for the error in categorical_base_from_terms. LogMean names w alone because its row
// terms leave exposure out.
const char* base_denominator_text(CatTarget target) {
    switch (target.kind) {
        case CatTargetKind::Mean:
            return "categorical base rate denominator \u03a3w\u00b7e";
        case CatTargetKind::LogMean:
            return "categorical log-mean denominator \u03a3w";
        case CatTargetKind::Count:
            return "categorical count channel denominator \u03a3w";
        case CatTargetKind::ClassFreq:
            return "categorical class-frequency denominator \u03a3w\u00b7e";
    }
    return "";
}

// A level's summed training weight as the encoder stores it, in 32 bits: a
// sum past that range would be written as a document that cannot be read.
Result<float> stored_level_weight(double w, const std::string& label) {
    // Checked while still a double: a sum of 1e39 is finite here but lies above the float maximum
    // of about 3.4e38, so it is reported with its label.
    if (!representable_f32(w))
        return err_invalid_input("categorical level `{}` weight is not finite/representable as f32", label);
    return static_cast<float>(w);
}

}  // namespace

// Ratio of the summed terms, so heavier rows count more. With Mean, unit exposure and rows (y=1,
// w=1) and (y=4, w=2), the terms are (1, 1) and (8, 2) and the base is 9/3 = 3. For LogMean the
// result is a mean of logarithms, not the logarithm of a mean.
Result<float> categorical_base_from_terms(std::span<const CatRowTerm> terms, CatTarget target) {
    double wy = 0.0, w = 0.0;
    for (const CatRowTerm& t : terms) {
        wy += t.sum_wy;
        w += t.sum_w;
    }
    // Written as a negation so that a NaN sum fails too; no rows or only zero weights give 0 and
    // also stop here, before the division.
    if (!(w > 0.0)) return err_invalid_input("{} must be > 0", base_denominator_text(target));
    const double q = wy / w;
    const float base = static_cast<float>(q);
    if (!std::isfinite(base)) return err_invalid_input("categorical base target statistic is not representable as f32: {}", q);
    return base;
}

// Sums the terms by code, encodes each sum against `base`, and bins the finished list. A code must
// be an index into `level_labels`; a larger one ends the fit with an internal error.
Result<CatEncoder> full_data_encoder(FeatureId raw, TsEncodingId id, std::span<const std::uint32_t> codes,
                                     std::span<const std::string> level_labels, float base,
                                     std::span<const CatRowTerm> terms, const TsConfig& config,
                                     const LevelGroups& groups) {
    return catch_allocation("categorical encoder", [&]() -> Result<CatEncoder> {
        const std::size_t n_levels = level_labels.size();
        QM_TRY_ASSIGN(std::vector<CatRowTerm> sums, try_alloc<CatRowTerm>(n_levels, "categorical level sums"));
        const std::size_t n = std::min(codes.size(), terms.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (codes[i] >= n_levels) return err_internal("full-data encoder level id escaped");
            sums[codes[i]].sum_wy += terms[i].sum_wy;
            sums[codes[i]].sum_w += terms[i].sum_w;
        }
        CatEncoder enc;
        enc.raw = raw;
        enc.id = id;
        enc.base = base;
        enc.config = config;
        QM_TRY(try_reserve(enc.levels, n_levels, "categorical levels"));
        for (std::size_t c = 0; c < n_levels; ++c) {
            CatLevel level;
            level.label = level_labels[c];
            // A level whose rows all have weight 0 has no statistic of its own, so it takes the
            // base.
            if (sums[c].sum_w > 0.0) {
                QM_TRY_ASSIGN(level.encoding, shrunken_encoding(config.smooth, sums[c].sum_wy, sums[c].sum_w, base));
            } else {
                level.encoding = base;
            }
            level.members = members_of(groups, level.label);
            QM_TRY_ASSIGN(level.weight, stored_level_weight(sums[c].sum_w, level.label));
            level.bin = 0;
            enc.levels.push_back(std::move(level));
        }
        // Binning compares all encodings, so it waits until the list is complete. It also reorders
        // the levels: from here on a position in `enc.levels` is no longer a level code.
        QM_TRY(assign_fisher_bins(enc.levels));
        return enc;
    });
}

// Encodes a level as ln(1 + n * level weight / total weight). With 4 unit-weight rows, a level
// holding 3 of them gets ln 4, about 1.386, and one holding 1 gets ln 2, about 0.693. Exposure
// affects which labels are pooled but not the encoding.
Result<CatEncoderFit> fit_count_encoder(std::span<const std::string> labels, const CatChannelInputs& in) {
    return catch_allocation("categorical count fit", [&]() -> Result<CatEncoderFit> {
        const std::size_t n = labels.size();
        if (in.exposures && in.exposures->size() != n)
            return err_shape("categorical count fit: levels={}, exposure={}", n, in.exposures->size());
        if (in.weights && in.weights->size() != n)
            return err_shape("categorical fit: y={}, weight={}", n, in.weights->size());
        QM_TRY_ASSIGN(std::vector<CatRowTerm> terms, try_alloc<CatRowTerm>(n, "categorical count terms"));
        for (std::size_t i = 0; i < n; ++i) {
            const float w = in.weights ? (*in.weights)[i] : 1.0f;
            if (!std::isfinite(w) || w < 0.0f) return err_invalid_input("invalid categorical count row {}: weight={}", i, w);
            double e = 1.0;
            if (in.exposures) {
                const float ei = (*in.exposures)[i];
                if (!std::isfinite(ei) || !(ei > 0.0f))
                    return err_invalid_input("categorical count exposure[{}] must be finite and > 0, got {}", i, ei);
                e = static_cast<double>(ei);
            }
            // Pooling reads just the second field, so the target part can stay 0.
            terms[i] = {0.0, static_cast<double>(w) * e};
        }
        QM_TRY_ASSIGN(PooledLevels pooled, pool_and_intern(labels, terms, in.config.min_data_per_group));
        const std::size_t n_levels = pooled.labels.size();

        // Level weights without exposure.
        QM_TRY_ASSIGN(std::vector<double> level_w, try_alloc<double>(n_levels, "count-channel level weights", 0.0));
        double total = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t c = pooled.codes[i];
            if (c >= n_levels) return err_internal("count-channel level id escaped");
            const double w = in.weights ? static_cast<double>((*in.weights)[i]) : 1.0;
            level_w[c] += w;
            total += w;
        }
        // Also catches an empty column; the division by `total` below relies on it.
        if (!(total > 0.0)) return err_invalid_input("categorical count channel requires positive total weight");

        QM_TRY_ASSIGN(std::vector<float> level_enc, try_alloc<float>(n_levels, "count-channel encodings"));
        CatEncoder enc;
        enc.raw = in.raw;
        enc.id = in.id;
        enc.base = 0.0f;
        enc.config = in.config;
        QM_TRY(try_reserve(enc.levels, n_levels, "categorical levels"));
        const double rows = static_cast<double>(n);
        for (std::size_t c = 0; c < n_levels; ++c) {
            const float e = static_cast<float>(std::log1p(rows * level_w[c] / total));
            if (!std::isfinite(e))
                return err_invalid_input("categorical count channel produced a non-finite value for `{}`", pooled.labels[c]);
            // Kept by code because assign_fisher_bins reorders `enc.levels`, while the row loop at
            // the end looks encodings up by code.
            level_enc[c] = e;
            CatLevel level;
            level.label = pooled.labels[c];
            level.members = members_of(pooled.groups, level.label);
            level.encoding = e;
            level.bin = 0;
            QM_TRY_ASSIGN(level.weight, stored_level_weight(level_w[c], level.label));
            enc.levels.push_back(std::move(level));
        }
        QM_TRY(assign_fisher_bins(enc.levels));

        CatEncoderFit fit;
        QM_TRY_ASSIGN(fit.train_encodings, try_alloc<float>(n, "count-channel training encodings"));
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t c = pooled.codes[i];
            if (c >= n_levels) return err_internal("count-channel train encoding id escaped");
            // Rows get the stored level encoding unchanged: no target went into it, so there is
            // none to leak.
            fit.train_encodings[i] = level_enc[c];
        }
        fit.encoder = std::move(enc);
        return fit;
    });
}

// The order of steps follows from what each needs: pooling uses the weights in the terms, the
// direct choice uses the pooled level count, smoothing uses the codes and the base, and the
// encoder uses the resolved smoothing.
Result<CatEncoderFit> fit_cat_encoder(std::span<const std::string> labels, std::span<const float> y,
                                      const CatChannelInputs& in) {
    return catch_allocation("categorical fit", [&]() -> Result<CatEncoderFit> {
        QM_TRY(in.config.validate());
        if (labels.size() != y.size()) return err_shape("categorical fit: levels={}, y={}", labels.size(), y.size());
        if (in.weights && in.weights->size() != labels.size())
            return err_shape("categorical fit: y={}, weight={}", labels.size(), in.weights->size());
        const TsConfig& cfg = in.config;
        if (cfg.target.kind == CatTargetKind::Count) return fit_count_encoder(labels, in);

        // Backing storage for `w` when no weights are given; it must live as long as the span.
        std::vector<float> unit;
        std::span<const float> w;
        if (in.weights) {
            w = *in.weights;
        } else {
            QM_TRY_ASSIGN(unit, try_alloc<float>(labels.size(), "categorical unit weights", 1.0f));
            w = unit;
        }
        QM_TRY_ASSIGN(std::vector<CatRowTerm> terms, categorical_row_terms(y, w, in.exposures, cfg.target));
        QM_TRY_ASSIGN(PooledLevels pooled, pool_and_intern(labels, terms, cfg.min_data_per_group));
        const auto n_levels = static_cast<std::uint32_t>(pooled.labels.size());
        QM_TRY_ASSIGN(const float base, categorical_base_from_terms(terms, cfg.target));

        // With one_hot_max_size 10, pooled counts 3 to 10 go direct, while 2 or 11 take the
        // guarded path. A limit below 3 turns the direct path off.
        const bool direct = n_levels >= 3 && n_levels <= cfg.one_hot_max_size;
        Smooth used = Smooth::fixed(0.0f);
        if (!direct) {
            QM_TRY_ASSIGN(used, resolve_smooth_codes(pooled.codes, pooled.labels, terms, cfg.smooth, base));
        }
        // The encoder records the smoothing it was really built with, whereas the leakage schemes
        // below receive the configured `cfg.smooth`.
        TsConfig stored = cfg;
        stored.smooth = used;

        CatEncoderFit fit;
        QM_TRY_ASSIGN(fit.encoder,
                      full_data_encoder(in.raw, in.id, pooled.codes, pooled.labels, base, terms, stored, pooled.groups));

        // Repeats the per-code sums of full_data_encoder, since the encoder's levels are now in
        // encoding order and cannot be indexed by code. Row order and zero smoothing are the same,
        // so each row's value matches its level's stored encoding.
        if (direct) {
            std::vector<CatRowTerm> sums(n_levels);
            for (std::size_t i = 0; i < terms.size(); ++i) {
                if (pooled.codes[i] >= n_levels) return err_internal("direct-bypass encoder level id escaped");
                sums[pooled.codes[i]].sum_wy += terms[i].sum_wy;
                sums[pooled.codes[i]].sum_w += terms[i].sum_w;
            }
            std::vector<float> value(n_levels);
            for (std::uint32_t c = 0; c < n_levels; ++c) {
                if (sums[c].sum_w > 0.0) {
                    QM_TRY_ASSIGN(value[c], shrunken_encoding(Smooth::fixed(0.0f), sums[c].sum_wy, sums[c].sum_w, base));
                } else {
                    value[c] = base;
                }
            }
            QM_TRY_ASSIGN(fit.train_encodings, try_alloc<float>(terms.size(), "direct-bypass training encodings"));
            for (std::size_t i = 0; i < terms.size(); ++i) {
                if (pooled.codes[i] >= n_levels) return err_internal("direct-bypass train encoding id escaped");
                fit.train_encodings[i] = value[pooled.codes[i]];
            }
            return fit;
        }

        // Affects the training rows only; `fit.encoder` is already final. Ordered and KFold take
        // the seed, LeaveOneOut does not.
        switch (cfg.leakage.kind) {
            case LeakageKind::Ordered: {
                QM_TRY_ASSIGN(fit.train_encodings, ordered_training_encodings_codes(pooled.codes, n_levels, terms, cfg.smooth,
                                                                                    in.seed, cfg.leakage.n_perms));
                break;
            }
            case LeakageKind::KFold: {
                QM_TRY_ASSIGN(fit.train_encodings,
                              kfold_training_encodings(pooled.codes, n_levels, terms, cfg.smooth, in.seed, cfg.leakage.k));
                break;
            }
            case LeakageKind::LeaveOneOut: {
                QM_TRY_ASSIGN(fit.train_encodings, loo_training_encodings_codes(pooled.codes, n_levels, terms, cfg.smooth));
                break;
            }
        }
        return fit;
    });
}

}  // namespace quorvel
