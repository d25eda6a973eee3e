/*
 * Stamps prior entries in a worker's scratch, and lends whole scratches out from a mutex-guarded
 * free list.
 */
#include "block_scratch.hpp"

#include <utility>

#include "../tables/band_grid.hpp"

namespace quorvel::banding {

Status BlockScratch::cache_prior(std::size_t block, double value) {
    // Both lists are checked before either is written, so a failure changes nothing.
    if (block >= prior_stamp.size() || block >= prior.size()) return err_index("band prior");
    prior_stamp[block] = generation;
    prior[block] = value;
    return {};
}

std::unique_ptr<BlockScratch> ScratchPool::take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return std::make_unique<BlockScratch>();
    auto s = std::move(free_.back());
    free_.pop_back();
    return s;
}

void ScratchPool::give(std::unique_ptr<BlockScratch> s) {
    std::lock_guard lock(mu_);
    // Kept uncleared: its generation must stay paired with its stamps.
    free_.push_back(std::move(s));
}

}  // namespace quorvel::banding
