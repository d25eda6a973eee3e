// The per-worker scratch of fidelity evaluations: block sums and priors
// validated by a generation stamp, the row lists kept between calls, the
// rows a frontier step moved, and the pool that hands scratches to workers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "../error.hpp"

namespace quorvel::banding {

// The selection and pseudo rows whose band on one raw feature splits when
// that feature is cut finer under one half's cuts: the same for every table
// and every candidate that refines the feature so. The selection rows of
// half 0, then of half 1, then of neither, each ascending; `ends` closes
// the first two runs. The pseudo rows ascending. The same rows as bits,
// row r at bit r % 64 of word r / 64: a test of a few kilobytes per row.
struct SplitRows {
    std::vector<std::uint32_t> selection, pseudo;
    std::array<std::size_t, 2> ends{};
    std::vector<std::uint64_t> selection_bits, pseudo_bits;
};

// A row set's rows grouped by their cell on one raw feature: the rows of
// cell c, ascending, are rows[start[c], start[c + 1]). The split rows of a
// few cells are then found without reading every row's cell.
struct CellRows {
    std::vector<std::uint32_t> start, rows;
};

// The rows one frontier step moved to other blocks: per half, the split
// rows of the raw feature it refined. The next step's candidates that
// refine another axis read again only those of their own split rows.
struct StepRows {
    std::array<std::shared_ptr<const SplitRows>, 2> split;
};

// A block's fitting weight and weighted value sum, valid when its stamp is
// the scratch's generation. The stamp lies beside the sums, so that a row
// reaching its block reads one place, not two. Once its sums are complete,
// the first row that asks for the block's mean leaves the mean in wx and the
// generation in mean_stamp: the rows after it read the quotient instead of
// dividing again.
struct BlockSum {
    double w = 0.0, wx = 0.0;
    std::uint32_t stamp = 0;
    std::uint32_t mean_stamp = 0;
};

// Per-worker scratch: block sums and priors validated by a generation stamp,
// so successive calls never clear them. Its lists only grow.
struct BlockScratch {
    std::vector<BlockSum> sums;
    std::vector<double> prior;
    std::vector<std::uint32_t> prior_stamp;
    std::uint32_t generation = 0;
    // Row block indices of the current half (reused between calls).
    std::vector<std::size_t> selection_blocks, pseudo_blocks;
    // The moves of the latest mse_with call.
    std::vector<double> moves;
    // A growing frontier's moves: its last point's and each candidate's,
    // kept from table to table so that they are not allocated afresh.
    std::vector<double> base_moves;
    std::vector<std::vector<double>> candidate_moves;
    // The last step of a growing frontier, and the rows a candidate reads
    // again after it.
    StepRows step;
    std::vector<std::uint32_t> kept_selection, kept_pseudo;
    // Per axis, its band term at each merged cell (see fill_band_index_packed_rows),
    // of the selection rows and of the pseudo rows.
    std::vector<std::size_t> band_terms, pseudo_terms;

    Status cache_prior(std::size_t block, double value);
};

// Scratches handed to whichever worker needs one: about one per worker
// thread, kept for the whole run. Results never depend on which is used.
class ScratchPool {
public:
    std::unique_ptr<BlockScratch> take();
    void give(std::unique_ptr<BlockScratch> s);

private:
    std::mutex mu_;
    std::vector<std::unique_ptr<BlockScratch>> free_;
};

}  // namespace quorvel::banding
