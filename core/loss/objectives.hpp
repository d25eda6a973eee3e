// The five objectives: squared error (identity link), logistic (logit link),
// and the log-link Poisson, Gamma and Tweedie deviances.
#pragma once

#include <memory>

#include "loss.hpp"

namespace quorvel {

// Squared error, 0.5·Σ w·(raw − y)². Every operation is one serial pass.
class SquaredError final : public Loss {
public:
    Status grad_hess(RowsF32 y, RowsF32 raw, RowsF32 weight, GradHess& out) const override;
    Result<double> init_score(RowsF32 y, RowsF32 weight, std::optional<RowsF32> offset) const override;
    Link link() const override { return Link::Identity; }
    float pred_from_raw(float raw) const override { return raw; }
    Result<float> deviance(RowsF32 y, RowsF32 raw, RowsF32 weight) const override;
    Result<LeafGradHessSums> grad_hess_aggregate(RowsF32 y, RowsF32 raw, RowsF32 weight,
                                                 std::span<const std::uint32_t> rows,
                                                 std::span<const std::uint8_t> leaf,
                                                 GradHess& scratch) const override;
    bool hessian_depends_on_raw() const override { return false; }
    Status fill_grad_reusing_hessian(RowsF32 y, RowsF32 raw, RowsF32 weight, GradHess& out) const override;
    Metric default_metric() const override { return {MetricKind::SquaredError, 0.0f}; }
    ObjectiveTag objective_tag() const override { return {Link::Identity, LossId::SquaredError, std::nullopt}; }
    std::optional<float> max_delta_step() const override { return std::nullopt; }
};

// The row passes of an objective whose row maths is a kernel policy
// (`loss_kernels`): gradients, deviance and both in one pass, each one
// template over the policy of `Self` (objectives.cpp), so no pass is
// written twice and no row goes through a virtual call. An objective whose
// policy has no fused step keeps the base two-pass `grad_hess_and_deviance`.
template <class Self>
class RowPolicyLoss : public Loss {
public:
    Status grad_hess(RowsF32 y, RowsF32 raw, RowsF32 weight, GradHess& out) const override;
    Status grad_hess_into(RowsF32 y, RowsF32 raw, RowsF32 weight, std::span<float> g,
                          std::span<float> h) const override;
    Result<float> deviance(RowsF32 y, RowsF32 raw, RowsF32 weight) const override;
    Result<float> grad_hess_and_deviance(RowsF32 y, RowsF32 raw, RowsF32 weight, GradHess& out) const override;
    bool has_deviance_terms() const override { return true; }
    bool deviance_terms(RowsF32 y, RowsF32 weight, std::span<const float* const> raw, std::span<double* const> terms,
                        std::span<bool> ok) const override;
    Result<float> deviance_total(double weight_sum, double term_sum) const override;
};

// A log-link objective: mean exp(raw) (exponent clamped to ±30), the
// starting score from the weighted score equation over the offsets, and the
// 0.7 leaf step cap.
template <class Self>
class LogLinkLoss : public RowPolicyLoss<Self> {
public:
    Result<double> init_score(RowsF32 y, RowsF32 weight, std::optional<RowsF32> offset) const override;
    Link link() const override { return Link::Log; }
    float pred_from_raw(float raw) const override;
    std::optional<float> max_delta_step() const override { return 0.7f; }
};

// Binary (or fractional) targets in [0, 1] under the logit link.
class Logistic final : public RowPolicyLoss<Logistic> {
public:
    Result<double> init_score(RowsF32 y, RowsF32 weight, std::optional<RowsF32> offset) const override;
    Link link() const override { return Link::Logit; }
    float pred_from_raw(float raw) const override;
    Metric default_metric() const override { return {MetricKind::Logistic, 0.0f}; }
    ObjectiveTag objective_tag() const override { return {Link::Logit, LossId::Logistic, std::nullopt}; }
    std::optional<float> max_delta_step() const override { return std::nullopt; }
};

// Counts and rates, y >= 0. The one objective with the incremental-mean path.
class Poisson final : public LogLinkLoss<Poisson> {
public:
    bool supports_incremental_mu() const override { return true; }
    Status refresh_mu(RowsF32 raw, std::span<double> mu) const override;
    Status grad_hess_from_mu(RowsF32 y, std::span<const double> mu, RowsF32 weight, GradHess& out) const override;
    Metric default_metric() const override { return {MetricKind::Poisson, 0.0f}; }
    ObjectiveTag objective_tag() const override { return {Link::Log, LossId::Poisson, std::nullopt}; }
};

// Positive amounts, y > 0.
class Gamma final : public LogLinkLoss<Gamma> {
public:
    Metric default_metric() const override { return {MetricKind::Gamma, 0.0f}; }
    ObjectiveTag objective_tag() const override { return {Link::Log, LossId::Gamma, std::nullopt}; }
};

// Compound Poisson–Gamma amounts with exact zeros, y >= 0, power rho in (1, 2).
class Tweedie final : public LogLinkLoss<Tweedie> {
public:
    // InvalidConfig unless rho is finite and strictly inside (1, 2).
    static Result<Tweedie> try_new(float rho);
    float rho() const { return rho_; }

    Metric default_metric() const override { return {MetricKind::Tweedie, rho_}; }
    ObjectiveTag objective_tag() const override { return {Link::Log, LossId::Tweedie, rho_}; }
    std::optional<GatedDeltaStep> gated_max_delta_step() const override { return GatedDeltaStep{0.001f, 0.3f}; }

private:
    explicit Tweedie(float rho) : rho_(rho) {}
    float rho_;
};

// Instantiated once, in objectives.cpp.
extern template class RowPolicyLoss<Logistic>;
extern template class RowPolicyLoss<Poisson>;
extern template class RowPolicyLoss<Gamma>;
extern template class RowPolicyLoss<Tweedie>;
extern template class LogLinkLoss<Poisson>;
extern template class LogLinkLoss<Gamma>;
extern template class LogLinkLoss<Tweedie>;

// The squared-error objective, a process-wide constant (the objective of a
// fit that names none).
const Loss& squared_error_loss();

// Rebuilds the objective a stored tag names. A Tweedie tag without rho uses
// 1.5; a rho outside (1, 2) fails as `Tweedie::try_new` does. `Softmax` has
// no single-output objective and is refused.
Result<std::shared_ptr<const Loss>> loss_from_tag(const ObjectiveTag& tag);

}  // namespace quorvel
