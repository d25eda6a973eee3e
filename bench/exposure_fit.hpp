// The set-up shared by the table benchmarks: their size flags and the
// depth-3 Poisson fit with log-exposure offsets whose model they explain.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "core/engine/boost/loop.hpp"
#include "core/loss/objectives.hpp"

namespace quorvel::bench {

// `--rows N --trees T`, each optional.
inline void parse_rows_trees(int argc, char** argv, std::size_t& rows, std::uint32_t& trees) {
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--rows")) rows = std::strtoull(argv[i + 1], nullptr, 10);
        if (!std::strcmp(argv[i], "--trees")) trees = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    }
}

inline quorvel::Result<quorvel::Model> fit_poisson_depth3(const quorvel::BinnedMatrix& x, std::span<const float> y,
                                                          std::span<const float> exposure, std::uint32_t trees,
                                                          std::uint8_t max_order) {
    static const quorvel::Poisson poisson;
    quorvel::Config c;
    c.n_trees = trees;
    c.learning_rate = 0.05f;
    quorvel::FitRequest fit_request;
    fit_request.objective = &poisson;
    fit_request.exposure = exposure;
    fit_request.interaction.max_depth = 3;
    fit_request.interaction.max_order = max_order;
    return quorvel::fit_single(c, x, y, fit_request, quorvel::CatEncoderStore{});
}

}  // namespace quorvel::bench
