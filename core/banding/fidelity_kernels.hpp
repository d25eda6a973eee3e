// What the sources of the fidelity evaluation share: the state of one half
// of one call, the two halves run side by side, and the row kernels over
// the scratch's flat block sums (adding to a block, reading its mean) that
// the whole, refined and packed evaluations all run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../util/parallel.hpp"
#include "fidelity.hpp"

namespace quorvel::banding {

// Everything one half of one moves_with call keeps.
struct Fidelity::HalfState {
    std::vector<std::vector<std::uint32_t>> maps;
    std::vector<std::size_t> counts;
    bool flat = true;
    BlockScratch* scratch = nullptr;
    std::unordered_map<std::size_t, std::pair<double, double>> sums;
    std::unordered_map<std::size_t, double> priors;
    std::optional<BandIndex> index;
    std::shared_ptr<const BoxPrefix> prefix;
    bool prefix_looked_up = false;
    // Of a refined call: the rows it reads again (see SplitRows).
    std::shared_ptr<const SplitRows> split;
    std::span<const std::uint32_t> selection_rows, pseudo_rows;
    std::array<std::size_t, 2> ends{};  // of selection_rows' half runs

    // The run of listed selection rows (and of their blocks) in half g.
    std::pair<std::size_t, std::size_t> run_of(std::size_t g) const {
        return g == 0 ? std::pair{std::size_t{0}, ends[0]} : std::pair{ends[0], ends[1]};
    }

    Status add(std::size_t b, double w, double wx);
};

// half(h, scratch) for both halves. The halves write the moves of disjoint
// rows (each predicts the other half), so they run side by side, the second
// on a scratch of its own.
template <class F>
Status Fidelity::in_halves(BlockScratch& scratch, F&& half) const {
    return parallel_chunks(2, [&](std::size_t h) -> Status {
        if (h == 0) return half(std::size_t{0}, scratch);
        auto own = scratches.take();
        Status s = half(std::size_t{1}, *own);
        scratches.give(std::move(own));
        return s;
    });
}

}  // namespace quorvel::banding

namespace quorvel::banding::fidelity_detail {

// A block's prior for the row loops, which stop at a false: get(b) gives
// it, and its first failure is kept in `status`.
template <class Get>
auto prior_reader(Get get, Status& status) {
    return [get, &status](std::size_t b, double& mean) {
        auto p = get(b);
        if (!p) {
            status = fail(std::move(p).error());
            return false;
        }
        mean = *p;
        return true;
    };
}

// A block's two sums in the scratch, started afresh the first time this
// generation adds to it (the flat form: the caller has checked the block).
struct FlatSums {
    std::size_t blocks;
    std::uint32_t gen;
    BlockSum* sums;

    explicit FlatSums(BlockScratch& s) : blocks(s.sums.size()), gen(s.generation), sums(s.sums.data()) {}
    [[gnu::always_inline]] void add(std::size_t b, double w, double wx) {
        BlockSum& s = sums[b];
        if (s.stamp != gen) s = BlockSum{0.0, 0.0, gen};
        s.w += w;
        s.wx += wx;
    }
};

// A block's mean over its fitting rows in the scratch's flat sums, when
// some fitting weight reached it; read through pointers of its own, which
// the moves a loop writes cannot reach. The first read of a block divides
// and keeps the quotient in place of wx (see BlockSum), so every row of the
// block gets the same quotient from one division; nothing may add to the
// sums of this generation after the first read.
struct FlatMeans {
    BlockSum* sums;
    std::uint32_t gen;

    explicit FlatMeans(BlockScratch& s) : sums(s.sums.data()), gen(s.generation) {}
    [[gnu::always_inline]] bool get(std::size_t b, double& mean) const {
        BlockSum& s = sums[b];
        if (s.stamp != gen) return false;
        if (s.mean_stamp != gen) {
            if (!(s.w > 0.0)) return false;
            s.wx = s.wx / s.w;
            s.mean_stamp = gen;
        }
        mean = s.wx;
        return true;
    }
};

}  // namespace quorvel::banding::fidelity_detail
