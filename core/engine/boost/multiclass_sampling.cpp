/*
 * Scores each training row by the size of its gradients and hessians over all classes, then hands
 * the scores to a fixed-size weighted draw. Scoring runs in parallel chunks that write separate
 * slots, and the draw's single random offset depends only on seed and round, so threads cannot
 * change the result.
 */
#include "multiclass_sampling.hpp"

#include <cmath>
#include <vector>

#include "../../util/alloc.hpp"
#include "../../util/parallel.hpp"
#include "seeded.hpp"

namespace quorvel {

namespace {

// Floor that keeps a row with zero gradients drawable, so its inverse-probability weight stays
// finite.
constexpr double kMinScore = 1e-12;

// sqrt(Σ_k g_k² + h_k²) at the row, summed over classes in class order.
Result<double> row_score(std::span<const GradHess> gh, std::uint32_t row) {
    double s = 0.0;
    for (const GradHess& c : gh) {
        if (row >= c.g.size()) return err_oob("multiclass MVS row escaped gradients");
        if (row >= c.h.size()) return err_oob("multiclass MVS row escaped hessians");
        const double g = static_cast<double>(c.g[row]);
        const double h = static_cast<double>(c.h[row]);
        s += g * g + h * h;
    }
    return std::sqrt(s);
}

double draw_offset(std::uint64_t seed, std::uint32_t round) {
    const std::uint64_t z = seeded::key(seed, seeded::kMulticlassMvsOffset, round, 0);
    // Dropping 12 bits leaves 52, which a double holds exactly, so the offset lies in [0, 1) and
    // never rounds up to 1.
    return static_cast<double>(z >> 12) * 0x1p-52;
}

}  // namespace

Result<SampledRows> mc_sample_rows(const RowSampling& sampling, std::span<const GradHess> gh, std::uint64_t seed,
                                   std::uint32_t round, std::span<const std::uint32_t> train_rows) {
    if (gh.empty() || !sampling.is_mvs() || train_rows.empty()) return SampledRows{};
    const std::size_t n = train_rows.size();
    const std::size_t h = mvs_sample_size(MvsSetting{sampling.rate, sampling.min_rows}, n);
    if (h == n) return SampledRows{};

    QM_TRY_ASSIGN(std::vector<double> score, try_alloc<double>(n, "multiclass MVS scores"));
    QM_TRY(for_row_chunks(n, kRowChunk, [&](std::size_t, std::size_t lo, std::size_t hi) -> Status {
        for (std::size_t i = lo; i < hi; ++i) {
            QM_TRY_ASSIGN(const double s, row_score(gh, train_rows[i]));
            // Must precede the floor: a NaN fails the comparison below and would silently become
            // the minimum score.
            if (!std::isfinite(s)) return err_invalid_input("MVS requires finite gradient norms");
            score[i] = s > kMinScore ? s : kMinScore;
        }
        return {};
    }));
    return mvs_draw(score, train_rows, h, draw_offset(seed, round));
}

}  // namespace quorvel
