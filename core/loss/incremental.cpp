/*
 * Computes Poisson gradients from a stored mean per row, so that a caller refreshes the means from
 * raw scores first and then takes gradients without another exponential.
 */
#include "incremental.hpp"

#include "kernels.hpp"
#include "objectives.hpp"

namespace quorvel {

using namespace loss_kernels;

namespace {

struct PoissonMuRows {
    static constexpr std::string_view label = "poisson";
    GH grad(float y, double mu, float w) const noexcept {
        // Limits the mean in double before it is narrowed to float, and both gradient and hessian
        // use the limited value. NaN fails both comparisons and passes through.
        const double c = mu < kMuMin ? kMuMin : (mu > kMuMax ? kMuMax : mu);
        const float m = static_cast<float>(c);
        return {(m - y) * w, w * m};
    }
};

}  // namespace

Status poisson_refresh_mu(std::span<const float> raw, std::span<double> mu) {
    // Checked before the loop, so a length mismatch writes nothing.
    if (mu.size() != raw.size()) return fail(length_error("poisson", "refresh_mu", raw.size(), "mu", mu.size()));
    for (std::size_t i = 0; i < raw.size(); ++i) mu[i] = static_cast<double>(exp_clamp30(raw[i]));
    return {};
}

Status poisson_grad_hess_from_mu(std::span<const float> y, std::span<const double> mu, std::span<const float> weight,
                                 GradHess& out) {
    return fill_grad_hess_from_mu_parallel(PoissonMuRows{}, "grad_hess_from_mu", y, mu, weight, out);
}

Status Poisson::refresh_mu(RowsF32 raw, std::span<double> mu) const { return poisson_refresh_mu(raw, mu); }

Status Poisson::grad_hess_from_mu(RowsF32 y, std::span<const double> mu, RowsF32 weight, GradHess& out) const {
    return poisson_grad_hess_from_mu(y, mu, weight, out);
}

}  // namespace quorvel
