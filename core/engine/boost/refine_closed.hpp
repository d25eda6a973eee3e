// Closed-form leaf refinement for the log-link objectives. The deviance of a
// leaf as a function of its value v is a sum of at most two exponentials of v
// plus a linear term, with coefficients that depend only on the leaf's rows.
// One pass folds the rows into those coefficients; every later step and
// line-search trial then costs a pass over the leaves, not over the rows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "../../error.hpp"
#include "../../loss/loss.hpp"
#include "../../model/config.hpp"
#include "../../model/tree.hpp"
#include "../grow_params.hpp"

namespace quorvel {

// Poisson (s = +1) and Gamma (s = −1): D(v) = c + Σ_l (A_l·exp(s·v_l) − B_l·v_l).
struct PoissonLeafCoeffs {
    std::array<double, 256> a{};
    std::array<double, 256> b{};
    double c = 0.0;
    double s = 1.0;
    double w = 0.0;  // weight sum
    float r = 0.0f;  // largest |base raw|
};

// Tweedie (power ρ): D(v) = c + Σ_l (A_l·exp((1−ρ)·v_l) + B_l·exp((2−ρ)·v_l)).
struct TweedieLeafCoeffs {
    std::array<double, 256> a{};
    std::array<double, 256> b{};
    double c = 0.0;
    double one_minus_rho = 0.0;
    double two_minus_rho = 0.0;
    double w = 0.0;
    float r = 0.0f;
};

using ClosedCoeffs = std::variant<PoissonLeafCoeffs, TweedieLeafCoeffs>;

// Rows below this count are folded on the calling thread.
inline constexpr std::size_t kClosedFormSerialRows = std::size_t{1} << 18;

// One serial pass over a run of rows (four equally long lists).
Result<PoissonLeafCoeffs> poisson_leaf_coeffs_serial(std::span<const float> y, std::span<const float> weight,
                                                     std::span<const float> base_raw,
                                                     std::span<const std::uint8_t> membership);
Result<PoissonLeafCoeffs> gamma_leaf_coeffs_serial(std::span<const float> y, std::span<const float> weight,
                                                   std::span<const float> base_raw,
                                                   std::span<const std::uint8_t> membership);
Result<TweedieLeafCoeffs> tweedie_leaf_coeffs_serial(std::span<const float> y, std::span<const float> weight,
                                                     std::span<const float> base_raw,
                                                     std::span<const std::uint8_t> membership, float rho);

// All rows: serial below kClosedFormSerialRows, else 8192-row chunks in
// parallel merged in chunk order. `loss` is Poisson or Gamma.
Result<PoissonLeafCoeffs> chunked_leaf_coeffs(LossId loss, std::span<const float> y, std::span<const float> weight,
                                              std::span<const float> base_raw,
                                              std::span<const std::uint8_t> membership);
Result<TweedieLeafCoeffs> tweedie_leaf_coeffs(std::span<const float> y, std::span<const float> weight,
                                              std::span<const float> base_raw,
                                              std::span<const std::uint8_t> membership, float rho);

// The closed-form deviance total at leaf values 0..n_leaves (a missing value
// counts as 0).
double closed_form_deviance(const ClosedCoeffs& coeffs, std::span<const float> leaves, std::size_t n_leaves);

// One tree's refinement problem over the gathered training rows (borrowed).
struct LeafRefineProblem {
    const Config* config = nullptr;
    const Loss* loss = nullptr;
    const GrowParams* params = nullptr;
    std::span<const float> y;
    std::span<const float> weight;
    std::span<const float> base_raw;           // scores before the tree
    std::span<const std::uint8_t> membership;  // each row's leaf
    std::optional<std::span<const std::uint8_t>> monotone;  // one byte per model axis
    std::size_t n_leaves = 0;
};

// Refines the tree's leaves against the closed form. Returns false (declined,
// leaves untouched) when the objective has no closed form, the round has no
// step cap, or the scores could reach the ±30 range; true otherwise.
Result<bool> refine_leaves_loglink_closed(const LeafRefineProblem& problem, ObliviousTree& tree);

}  // namespace quorvel
