// Training path of the categorical channels of one fit: each channel's
// encoder is fitted on the train-proper rows, its grid built, and every row's
// training-time encoding (holdout rows encoded like serving rows) binned.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../data/grid.hpp"
#include "../error.hpp"
#include "encoder.hpp"

namespace quorvel {

// Inputs shared by every channel of one fit, all of the row count.
struct CategoricalFitInputs {
    std::span<const float> y;
    std::optional<std::span<const float>> weights;
    std::optional<std::span<const float>> exposures;
    std::optional<std::span<const bool>> holdout;  // true: row kept out of encoder fitting
    std::uint64_t seed = 0;
};

struct CategoricalColumnFit {
    CatEncoder encoder;
    BorderGrid grid;
    std::vector<std::uint8_t> bins;  // training bin of every row, holdout rows included
    // The bin every row takes when served (full-data encoding of its label);
    // empty when it equals `bins` for every row.
    std::vector<std::uint8_t> serve_bins;
};

Result<CategoricalColumnFit> fit_categorical_column(const CategoricalColumn& column, const CategoricalFitInputs& in);

// Every channel in parallel (one task per channel); results in channel order,
// or the error of the lowest failing channel.
Result<std::vector<CategoricalColumnFit>> fit_categorical_columns(std::span<const CategoricalColumn> columns,
                                                                  const CategoricalFitInputs& in);

}  // namespace quorvel
