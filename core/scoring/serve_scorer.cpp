#include "serve_scorer.hpp"

#include <algorithm>
#include <array>

#include "../loss/inverse_link.hpp"
#include "../loss/softmax.hpp"
#include "../util/parallel.hpp"
#include "simd.hpp"

namespace quorvel {

namespace {

// A serving tile is a few scoring tiles long: chunks of a quarter tile give
// every thread of the pool several of them per serving tile, so no thread
// waits long on the slowest at the tile's end. Rows are scored one by one,
// so the split changes no result.
constexpr std::size_t kServeChunk = kScoreTile / 4;

}  // namespace

Result<TreeServer> TreeServer::build(const Model& model) {
    TreeServer s;
    QM_TRY_ASSIGN(ScoringBank bank, ScoringBank::build(model.trees, model.correction));
    s.banks.push_back(std::move(bank));
    s.f0.push_back(model.f0);
    s.link = model.link;
    return s;
}

Result<TreeServer> TreeServer::build(const MultiClassModel& model) {
    TreeServer s;
    s.multiclass = true;
    QM_TRY(try_reserve(s.banks, model.classes.size(), "class scoring banks"));
    for (const Model& c : model.classes) {
        QM_TRY_ASSIGN(ScoringBank bank, ScoringBank::build(c.trees, c.correction));
        s.banks.push_back(std::move(bank));
        s.f0.push_back(c.f0);
    }
    return s;
}

Status TreeServer::score(const BinnedMatrix& matrix, ServeScale scale, std::span<float> out) const {
    const std::size_t n = matrix.n_rows;
    const std::size_t k = width();
    if (out.size() != n * k) return err_shape("out len {} != n_rows {}", out.size(), n * k);
    if (banks.empty() || n == 0) return {};
    if (!multiclass) {
        return for_row_chunks(n, kServeChunk, [&](std::size_t, std::size_t lo, std::size_t hi) -> Status {
            const std::span<float> rows = out.subspan(lo, hi - lo);
            QM_TRY(simd::score_tile_range(banks[0], matrix, static_cast<std::uint32_t>(lo), f0[0], std::nullopt, rows));
            if (scale == ServeScale::Response) apply_inverse_link(link, rows);
            return {};
        });
    }
    // Each chunk scores its rows class by class into a scratch of its own,
    // then lays them out row-major (and takes each row's softmax).
    return for_row_chunks(n, kServeChunk, [&](std::size_t, std::size_t lo, std::size_t hi) -> Status {
        std::array<float, kServeChunk> scratch;
        const std::size_t m = hi - lo;
        for (std::size_t c = 0; c < k; ++c) {
            QM_TRY(simd::score_tile_range(banks[c], matrix, static_cast<std::uint32_t>(lo), f0[c], std::nullopt,
                                          std::span<float>(scratch.data(), m)));
            for (std::size_t j = 0; j < m; ++j) out[(lo + j) * k + c] = scratch[j];
        }
        if (scale == ServeScale::Response)
            for (std::size_t j = 0; j < m; ++j) softmax_row_in_place(out.subspan((lo + j) * k, k));
        return {};
    });
}

}  // namespace quorvel
