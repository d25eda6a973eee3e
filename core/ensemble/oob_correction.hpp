// Out-of-bag cell correction of a bagged model: a ridge correction of coarse
// table cells fitted to one Newton step per out-of-bag row, shrunk on a
// held-out guard part of those rows and attached to the merged model.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../data/bin.hpp"
#include "../error.hpp"
#include "../model/config.hpp"
#include "../loss/loss.hpp"
#include "../model/model.hpp"
#include "../util/hashed_slice.hpp"
#include "bags.hpp"

namespace quorvel {

// Every main effect and every pair of axes sharing a tree, among axes that
// are the only axis of their raw feature: singles ascending, then pairs.
std::vector<std::vector<std::uint32_t>> correctable_supports(const Model& model);

// Guard rows judge how much of the correction to keep: a fixed hash of the
// row's key (its bag group, else its index) puts about 14.8 % of keys there.
inline bool is_guard_key(std::uint64_t key) noexcept { return in_hashed_slice(key); }

// The steps a single-output and a softmax correction share, with `count[i]`
// the number of bags that left row i out.

// 1 at every covered row (count > 0) whose key is a guard key, else 0.
Result<std::vector<std::uint8_t>> guard_rows(std::span<const std::uint32_t> count,
                                             std::optional<std::span<const std::uint32_t>> bag_groups);

// One Newton step per covered row outside the guard rows: z = -g / h and
// weight h, with h = max(hessian, 1e-12); both 0 at every other row.
struct NewtonSteps {
    std::vector<double> z;
    std::vector<double> weight;
};
Result<NewtonSteps> newton_steps(const GradHess& gh, std::span<const std::uint32_t> count,
                                 std::span<const std::uint8_t> guard);

// Keeps the share `lambda` of the model's correction: none at 0, all at 1.
void shrink_correction(Model& model, float lambda);

// Corrects the merged model in place (or leaves it without a correction when
// nothing is correctable or the guard rows prefer none) and validates it.
Status apply_oob_correction(Model& merged, std::span<const BagOob> oob, const BinnedMatrix& x,
                            std::span<const float> y, const FitRequest& fit_request, const CellRefit& refit);

}  // namespace quorvel
