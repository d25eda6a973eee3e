/*
 * Turns an automatic smoothing setting into a fixed strength with two passes over the rows. The
 * first sums weight and weighted target per level, the second adds up how far rows lie from their
 * own level's mean. The noise so measured is then set against the spread of the level means around
 * the base. The string overload interns its labels and forwards to the overload on codes.
 */
#include "smoothing.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "intern.hpp"

namespace quorvel {

Result<Smooth> resolve_smooth(std::span<const std::string> pooled_labels, std::span<const CatRowTerm> terms,
                              Smooth configured, float base) {
    return catch_allocation("categorical smoothing", [&]() -> Result<Smooth> {
        if (!configured.is_auto()) return configured;
        QM_TRY_ASSIGN(InternedLevels levels, intern_levels(pooled_labels));
        return resolve_smooth_codes(levels.codes, levels.labels, terms, configured, base);
    });
}

Result<Smooth> resolve_smooth_codes(std::span<const std::uint32_t> codes, std::span<const std::string> level_labels,
                                    std::span<const CatRowTerm> terms, Smooth configured, float base) {
    return catch_allocation("categorical smoothing", [&]() -> Result<Smooth> {
        if (!configured.is_auto()) return configured;
        const std::size_t n_rows = std::min(codes.size(), terms.size());
        const std::size_t n_levels = level_labels.size();

        // Per-level sums in row order.
        std::vector<CatRowTerm> sums(n_levels);
        for (std::size_t r = 0; r < n_rows; ++r) {
            if (codes[r] >= n_levels) return err_internal("auto-smooth level missing from aggregate");
            sums[codes[r]].sum_wy += terms[r].sum_wy;
            sums[codes[r]].sum_w += terms[r].sum_w;
        }

        // Present levels in ascending byte order of their labels.
        std::vector<std::uint32_t> order(n_levels);
        std::iota(order.begin(), order.end(), 0u);
        // Floating-point sums depend on the order of their terms, so walking levels by label keeps
        // the result independent of how codes were numbered.
        std::sort(order.begin(), order.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return level_labels[a] < level_labels[b]; });
        std::vector<double> mean(n_levels, 0.0);
        std::vector<bool> present(n_levels, false);
        std::size_t n = 0;
        double total = 0.0;
        for (std::uint32_t j : order) {
            // The negated test also drops a NaN weight, which a plain <= 0 would let through.
            if (!(sums[j].sum_w > 0.0)) continue;
            present[j] = true;
            mean[j] = sums[j].sum_wy / sums[j].sum_w;
            total += sums[j].sum_w;
            ++n;
        }
        if (!(total > 0.0)) return err_invalid_input("Smooth::Auto requires positive categorical weight");

        double within = 0.0;
        for (std::size_t r = 0; r < n_rows; ++r) {
            const double w = terms[r].sum_w;
            if (!(w > 0.0)) continue;
            const std::uint32_t c = codes[r];
            if (!present[c]) return err_internal("auto-smooth level missing from aggregate");
            const double d = terms[r].sum_wy / w - mean[c];
            within += w * (d * d);
        }

        const double p = static_cast<double>(base);
        double m = 0.0;
        if (n >= 3) {
            // Each level mean uses up one degree of freedom: total weight 10 over 3 levels divides
            // by 7. The floor keeps the divisor positive when the weights sum to n or less.
            const double s2 = within / std::max(total - static_cast<double>(n), kAutoVarianceFloor);
            if (s2 <= kAutoVarianceFloor) {
                m = 0.0;
            } else {
                double a = 0.0, w_pass = 0.0;
                for (std::uint32_t j : order) {
                    if (!present[j]) continue;
                    const double d = mean[j] - p;
                    const double x = sums[j].sum_w * (d * d) / s2;
                    if (x > kAutoCredibleZ2) {
                        a += x - 1.0;
                        w_pass += sums[j].sum_w;
                    }
                }
                if (!(w_pass > 0.0)) {
                    m = kAutoMaxStrength;
                } else {
                    // With s2 = 1, three levels and only one passing at weight 20 and x = 12.8, a
                    // is 11.8, t is 11.8 - 0.0798 = 11.7202 and the strength is 20 / 11.7202,
                    // about 1.71. A level that barely passes adds little more than 8, which the
                    // correction can outweigh from 301 levels on; t is then not positive and the
                    // largest strength applies.
                    const double t = (a - kAutoLevelCorrection * static_cast<double>(n)) * s2;
                    if (t <= 0.0 || t / w_pass <= kAutoVarianceFloor)
                        m = kAutoMaxStrength;
                    else
                        m = std::min(s2 * w_pass / t, kAutoMaxStrength);
                }
            }
        } else {
            double spread = 0.0;
            for (std::uint32_t j : order) {
                if (!present[j]) continue;
                const double d = mean[j] - p;
                spread += sums[j].sum_w * (d * d);
            }
            // Two levels of weight 5 with means 0.2 and 0.8 around a base of 0.5 give v = 0.09;
            // with s2 = 0.18 the strength is 2.
            const double v = spread / total;
            const double s2 = within / total;
            if (v <= kAutoVarianceFloor)
                m = s2 > kAutoVarianceFloor ? kAutoMaxStrength : 0.0;
            else
                m = std::min(s2 / v, kAutoMaxStrength);
        }
        const float mf = static_cast<float>(m);
        // A NaN from the inputs passes through std::min unchanged and is stopped here.
        if (!std::isfinite(mf) || mf < 0.0f) return err_invalid_input("Smooth::Auto produced a non-finite shrinkage strength");
        return Smooth::fixed(mf);
    });
}

}  // namespace quorvel
