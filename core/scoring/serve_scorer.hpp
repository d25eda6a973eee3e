// Scorers compiled once per serving call and run on many row tiles.
//
// A serving call bins and scores its rows a tile at a time; compiling the
// trees for every tile would repeat work that depends on the model alone.
// A `TreeServer` holds the compiled trees of one model (or of every class of
// a softmax model) and scores a binned tile, the inverse link or the softmax
// applied inside the same parallel row chunks. Every row is scored exactly as
// `Model::predict_binned`, `MultiClassModel::predict_raw` and
// `predict_proba` score it, so results do not depend on the tiles, the
// chunks or the threads.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "../data/bin.hpp"
#include "../error.hpp"
#include "../model/model.hpp"
#include "tree_scorer.hpp"

namespace quorvel {

enum class ServeScale : std::uint8_t {
    Raw = 0,       // link-scale scores
    Response = 1,  // through the inverse link (one output) or the softmax (K outputs)
};

struct TreeServer {
    std::vector<ScoringBank> banks;  // one per class (one for a single model)
    std::vector<float> f0;           // intercept of each class
    Link link = Link::Identity;      // the single model's link
    bool multiclass = false;

    static Result<TreeServer> build(const Model& model);
    static Result<TreeServer> build(const MultiClassModel& model);

    // Outputs per row: 1, or K for a softmax model.
    std::size_t width() const noexcept { return multiclass ? banks.size() : 1; }

    // Scores every row of `matrix` (validated against the model by the
    // caller) into `out`, row-major with width() entries per row.
    Status score(const BinnedMatrix& matrix, ServeScale scale, std::span<float> out) const;
};

}  // namespace quorvel
