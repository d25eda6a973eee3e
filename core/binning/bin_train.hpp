// Training binning of a fit with categorical channels: numeric axes as the
// all-numeric driver builds them (over every row), one axis per categorical
// channel whose encoder is fitted on the train-proper rows only, and the
// categorical fit-design columns a freshly fitted model keeps.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "../cat/encoder.hpp"
#include "../error.hpp"
#include "../data/bin.hpp"
#include "../data/grid.hpp"

namespace quorvel {

struct FittedBinnedData {
    BinnedMatrix design;       // numeric axes (column order), then one axis per categorical column
    CatEncoderStore encoders;  // the fitted encoder of every categorical column, in column order
    // (axis, serving bin of every row) for each categorical axis whose rows
    // are binned otherwise when served than while fitting, in axis order.
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> serve_cat_bins;
};

// The columns of one training binning, borrowed for the call. `y` gives the
// row count. A holdout mask marks with true the rows kept out of encoder
// fitting (early-stopping rows); it never reaches the numeric grids.
struct TrainColumns {
    std::span<const NumericColumn> numeric;
    std::span<const CategoricalColumn> categorical;
    std::span<const float> y;
    std::optional<std::span<const float>> weights;
    std::optional<std::span<const float>> exposures;
    std::optional<std::span<const bool>> holdout;
};

Result<FittedBinnedData> bin_train_columns_with_holdout(const TrainColumns& cols, const BinConfig& cfg,
                                                        std::uint64_t seed);

// (axis index, copy of its fit-design column) for every categorical axis of a
// single-channel feature whose encoder puts two or more levels in one bin, in
// axis order.
Result<std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>> training_categorical_bins(
    const BinnedMatrix& design, const CatEncoderStore& encoders);

}  // namespace quorvel
