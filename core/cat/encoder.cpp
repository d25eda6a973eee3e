/*
 * Validates channel settings, finds an encoder by feature and channel with a linear scan, and
 * computes level encodings shrunk towards a base value.
 */
#include "encoder.hpp"

#include <cmath>

namespace quorvel {

// Leakage and smoothing parameters are checked only for the kind that uses them, so a KFold scheme
// may carry n_perms 0.
Status TsConfig::validate() const {
    if (leakage.kind == LeakageKind::Ordered && leakage.n_perms == 0)
        return err_config("Ordered target statistics require n_perms > 0");
    if (leakage.kind == LeakageKind::KFold && leakage.k < 2)
        return err_config("KFold target statistics require k >= 2, got {}", leakage.k);
    if (target_borders == 0) return err_config("target_borders must be > 0");
    // -0.0 passes: it is not below zero.
    if (!std::isfinite(min_data_per_group) || min_data_per_group < 0.0f)
        return err_config("min_data_per_group must be finite and >= 0, got {}", min_data_per_group);
    if (smooth.kind == SmoothKind::Fixed && (!std::isfinite(smooth.m) || smooth.m < 0.0f))
        return err_config("Smooth::Fixed m must be finite and >= 0, got {}", smooth.m);
    return {};
}

// The pointer refers into `encoders` and dangles once that vector reallocates or is destroyed.
const CatEncoder* CatEncoderStore::find(FeatureId raw, TsEncodingId id) const {
    for (const CatEncoder& e : encoders)
        if (e.raw == raw && e.id == id) return &e;
    return nullptr;
}

Result<float> shrunken_encoding(Smooth smooth, double sum_wy, double sum_w, float base) {
    if (!std::isfinite(sum_wy) || !std::isfinite(base) || !std::isfinite(sum_w) || sum_w < 0.0)
        return err_invalid_input("invalid categorical shrinkage inputs: sum_wy={}, sum_w={}, base={}", sum_wy, sum_w,
                                 base);
    if (smooth.kind == SmoothKind::Auto)
        return err_config("Smooth::Auto requires the full encoder-fit variance estimator");
    if (!std::isfinite(smooth.m) || smooth.m < 0.0f)
        return err_config("Smooth::Fixed m must be finite and >= 0, got {}", smooth.m);
    const double m = static_cast<double>(smooth.m);
    // Acts as if m units of weight at the base were added to the level: sum_wy 6, sum_w 2, base 1
    // and m 2 give (6 + 2) / (2 + 2) = 2, between the level mean 3 and the base. With both sum_w
    // and m zero there is nothing to divide by, hence the check.
    const double denom = sum_w + m;
    if (!(denom > 0.0)) return err_invalid_input("categorical shrinkage denominator sum_w + m must be > 0");
    const double num = sum_wy + static_cast<double>(base) * m;
    const float enc = static_cast<float>(num / denom);
    // A finite double can still lie outside the float range, so the result is checked again after
    // narrowing.
    if (!std::isfinite(enc)) return err_invalid_input("categorical shrinkage output is not finite");
    return enc;
}

}  // namespace quorvel
