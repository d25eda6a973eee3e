// Outer-bag training: each bag is one boosted fit on its own seeded draw of
// the fit rows; bags run in parallel, are merged into an equal-weight soup
// that records which rows each bag saw, and optionally get an out-of-bag
// cell correction.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../cat/encoder.hpp"
#include "../data/bin.hpp"
#include "../error.hpp"
#include "../model/config.hpp"
#include "../model/model.hpp"

namespace quorvel {

// One bag's in-bag mask and its raw scores at the rows it did not see.
struct BagOob {
    std::vector<bool> in_bag;  // per fit row
    std::vector<float> raw;    // per fit row; 0.0 at in-bag rows
};

// Bag k trains with seed_key(seed, k, 2, 0): the key of its first bootstrap
// draw and of its holdout mask, shared on purpose so a bag is reproducible
// from the seed and its index alone.
std::uint64_t bag_seed(std::uint64_t seed, std::uint32_t bag) noexcept;

Result<Model> fit_outer_bag(const Config& config, const BinnedMatrix& x, std::span<const float> y,
                            const FitSpec& fit_spec, float bag_subsample, std::uint16_t n_bags,
                            std::optional<CellRefit> cell_refit, const CatEncoderStore& cat_encoders);

}  // namespace quorvel
