// Fitting of one categorical channel: the stored encoder (from all fitting
// rows) and the training-time encoding of every fitting row.
//
// Three paths: the count channel (log of the scaled level weight, no target);
// the direct path for a target channel with 3..=one_hot_max_size pooled
// levels (plain level statistics, used for training rows as they are); and
// the guarded path for every other target channel (shrunken level
// statistics, training encodings from the leakage scheme).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../error.hpp"
#include "encoder.hpp"
#include "intern.hpp"

namespace quorvel {

struct CatChannelInputs {
    TsConfig config;
    std::optional<std::span<const float>> weights;    // 1.0 per row when absent
    std::optional<std::span<const float>> exposures;  // 1.0 per row when absent
    std::uint64_t seed = 0;
    FeatureId raw;
    TsEncodingId id;
};

struct CatEncoderFit {
    CatEncoder encoder;
    std::vector<float> train_encodings;  // one per fitting row, in row order
};

Result<CatEncoderFit> fit_cat_encoder(std::span<const std::string> labels, std::span<const float> y,
                                      const CatChannelInputs& in);

// The count channel (targets are never read).
Result<CatEncoderFit> fit_count_encoder(std::span<const std::string> labels, const CatChannelInputs& in);

// Target statistic of all fitting rows.
Result<float> categorical_base_from_terms(std::span<const CatRowTerm> terms, CatTarget target);

// The encoder from all fitting rows: one level per interned code, encoded with
// `config.smooth` (already resolved to Fixed), bins assigned.
Result<CatEncoder> full_data_encoder(FeatureId raw, TsEncodingId id, std::span<const std::uint32_t> codes,
                                     std::span<const std::string> level_labels, float base,
                                     std::span<const CatRowTerm> terms, const TsConfig& config,
                                     const LevelGroups& groups);

}  // namespace quorvel
