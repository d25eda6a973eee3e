// The objective interface: links, objective kinds and tags, per-row
// gradients and hessians, the delta-step gate, and the `Loss` operations
// every trainer reaches an objective through.
//
// Dispatch is per call: each operation runs a whole pass over flat row
// arrays, so a virtual call is paid once per pass, never per row.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "../error.hpp"

namespace quorvel {

// How a raw (link-scale) score maps to a mean. Stored by number.
enum class Link : std::uint8_t { Identity = 0, Log = 1, Logit = 2 };

// Which objective fitted a model. `Softmax` marks multiclass models and has
// no `Loss` implementation.
enum class LossId : std::uint8_t { SquaredError = 0, Logistic = 1, Poisson = 2, Gamma = 3, Tweedie = 4, Softmax = 5 };

// Variant names as they appear in JSON documents.
std::string_view link_name(Link link) noexcept;
std::string_view loss_id_name(LossId id) noexcept;

enum class MetricKind : std::uint8_t { SquaredError = 0, Logistic = 1, Poisson = 2, Gamma = 3, Tweedie = 4 };

// An objective's default evaluation metric; `tweedie_rho` is meaningful for
// `Tweedie` only (0 otherwise).
struct Metric {
    MetricKind kind = MetricKind::SquaredError;
    float tweedie_rho = 0.0f;
    bool operator==(const Metric&) const = default;
};

// The objective recorded with every model.
struct ObjectiveTag {
    Link link = Link::Identity;
    LossId loss = LossId::SquaredError;
    std::optional<float> tweedie_rho;  // Tweedie only
    bool operator==(const ObjectiveTag&) const = default;
};

// Per-row gradient and hessian of the weighted loss with respect to the raw
// score. Owned by the caller and reused across rounds; every fill resizes
// both lists to the row count first.
struct GradHess {
    std::vector<float> g;
    std::vector<float> h;
};

// Rate-collapse gate of the leaf step cap.
struct GatedDeltaStep {
    float collapse_threshold = 0.0f;  // in (0, 1)
    float capped_step = 0.0f;         // > 0

    // First failing field, as InvalidConfig.
    Status validate() const;
    bool operator==(const GatedDeltaStep&) const = default;
};

// Per-leaf gradient and hessian totals of `grad_hess_aggregate`, indexed by
// the 8-bit leaf number.
struct LeafGradHessSums {
    std::array<double, 256> g{};
    std::array<double, 256> h{};
};

// The hessian floor shared by every objective and kernel (nearest f32 to 1e-16).
inline constexpr float kHessianFloor = 1e-16f;

using RowsF32 = std::span<const float>;

// Rows whose deviance terms an objective takes at once (see `deviance_terms`).
inline constexpr std::size_t kDevianceTermBlock = 256;

// The objective interface. Slices are borrowed for the call; y, raw and
// weight are parallel per-row lists. Raw scores already include each row's
// offset; only `init_score` takes the offset separately and returns the
// intercept without it. Objectives are immutable and shared across threads.
//
// The virtual operations are declared in the interface's fixed order.
class Loss {
public:
    virtual ~Loss() = default;

    // 1
    virtual Status grad_hess(RowsF32 y, RowsF32 raw, RowsF32 weight, GradHess& out) const = 0;
    // 2
    virtual Result<double> init_score(RowsF32 y, RowsF32 weight, std::optional<RowsF32> offset) const = 0;
    // 3
    virtual Link link() const = 0;
    // 4: the inverse link of one raw score.
    virtual float pred_from_raw(float raw) const = 0;
    // 5: weighted sum of 2·w·(unit deviance), not divided by the weight sum.
    virtual Result<float> deviance(RowsF32 y, RowsF32 raw, RowsF32 weight) const = 0;
    // 6: `grad_hess`, then `deviance` of the same rows.
    virtual Result<float> grad_hess_and_deviance(RowsF32 y, RowsF32 raw, RowsF32 weight, GradHess& out) const;
    // 7: gradient and hessian sums by leaf over the listed rows (pairs up to
    // the shorter of `rows` and `leaf`).
    virtual Result<LeafGradHessSums> grad_hess_aggregate(RowsF32 y, RowsF32 raw, RowsF32 weight,
                                                         std::span<const std::uint32_t> rows,
                                                         std::span<const std::uint8_t> leaf,
                                                         GradHess& scratch) const;
    // 8
    virtual bool hessian_depends_on_raw() const { return true; }
    // 9: refresh `g`; objectives whose hessian does not depend on raw leave a
    // full-length `h` untouched.
    virtual Status fill_grad_reusing_hessian(RowsF32 y, RowsF32 raw, RowsF32 weight, GradHess& out) const {
        return grad_hess(y, raw, weight, out);
    }
    // 10
    virtual bool supports_incremental_mu() const { return false; }
    // 11: mu[i] = exp(clamp30(raw[i])) in f32, widened. `mu` must have raw's length.
    virtual Status refresh_mu(RowsF32 raw, std::span<double> mu) const;
    // 12: gradients and hessians from a kept mean vector.
    virtual Status grad_hess_from_mu(RowsF32 y, std::span<const double> mu, RowsF32 weight, GradHess& out) const;
    // 13
    virtual Metric default_metric() const = 0;
    // 14
    virtual ObjectiveTag objective_tag() const = 0;
    // 15
    virtual float hessian_floor() const { return kHessianFloor; }
    // 16: the objective's default leaf step cap.
    virtual std::optional<float> max_delta_step() const = 0;
    // 17: the objective's default rate-collapse gate.
    virtual std::optional<GatedDeltaStep> gated_max_delta_step() const { return std::nullopt; }

    // `grad_hess` written into g and h of y's length instead of a resized
    // GradHess: the same values, for callers that fill one stretch of a
    // longer gradient vector.
    virtual Status grad_hess_into(RowsF32 y, RowsF32 raw, RowsF32 weight, std::span<float> g,
                                  std::span<float> h) const;

    // `deviance` in pieces, for a caller that scores many variants of the
    // same rows and adds the terms itself. An objective with row terms adds
    // them in row order within chunks of kRowChunk rows starting at row 0,
    // taking them kDevianceTermBlock rows at a time from each chunk's start,
    // then adds the chunks' (weight, term) sums in chunk order from 0.0.
    // `deviance_terms` gives one such block's terms (y and weight hold at
    // most kDevianceTermBlock rows) for several score lists of those rows at
    // once: terms[q] gets the bits `deviance` adds for raw[q], and ok[q]
    // says whether every row of that list passed the checks of `deviance`
    // (which then names the failing row). False, with every ok[q] false,
    // when y or weight fails a check or the objective has no row terms.
    // `deviance_total` finalises the two sums as `deviance` does.
    virtual bool has_deviance_terms() const { return false; }
    virtual bool deviance_terms(RowsF32 y, RowsF32 weight, std::span<const float* const> raw,
                                std::span<double* const> terms, std::span<bool> ok) const;
    virtual Result<float> deviance_total(double weight_sum, double term_sum) const;
};

}  // namespace quorvel
