// Out-of-bag cell correction of a bagged model: a ridge correction of coarse
// table cells fitted to one Newton step per out-of-bag row, shrunk on a
// held-out guard part of those rows and attached to the merged model.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "../data/bin.hpp"
#include "../error.hpp"
#include "../model/config.hpp"
#include "../model/model.hpp"
#include "bags.hpp"

namespace quorvel {

// Every main effect and every pair of axes sharing a tree, among axes that
// are the only axis of their raw feature: singles ascending, then pairs.
std::vector<std::vector<std::uint32_t>> correctable_supports(const Model& model);

// Guard rows judge how much of the correction to keep: a fixed hash of the
// row's key (its bag group, else its index) puts about 14.8 % of keys there.
bool is_guard_key(std::uint64_t key) noexcept;

// Corrects the merged model in place (or leaves it without a correction when
// nothing is correctable or the guard rows prefer none) and validates it.
Status apply_oob_correction(Model& merged, std::span<const BagOob> oob, const BinnedMatrix& x,
                            std::span<const float> y, const FitSpec& fit_spec, const CellRefit& refit);

}  // namespace quorvel
