// Row evaluation of the tables under banding, and the block means that turn
// an accepted choice into band values: each block's curvature-weighted mean
// of the table over the training rows in it, shrunk towards its prior mean
// (the measure-weighted mean over its merged cells) by a pseudo mass spread
// over the blocks in proportion to their measure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../error.hpp"
#include "cuts.hpp"
#include "fidelity.hpp"
#include "records.hpp"

namespace quorvel::banding {

// The table's value at every row of the set, rounded to f32.
Result<std::vector<float>> eval_rows(const Inter& inter, const RowSet& rows);

// Per table, its values at every row of the set (in parallel over tables).
Result<std::vector<std::vector<float>>> row_values(std::span<const Inter> inters, const RowSet& rows);

// A banded table's row-major band cell of rows, read as a sum: per axis and
// merged cell, the cell's band times the band counts of the later axes
// (integer sums, the index fill_band_index forms).
struct BandSteps {
    std::vector<std::vector<std::uint64_t>> step;        // per axis, per merged cell of its band map
    std::vector<const std::vector<std::uint32_t>*> cols;  // per axis, the raw feature's cells
};

// The steps of `b` over the first n rows of `columns`; nullopt where only
// fill_band_index can tell (a short column, more than eight axes, a grid of
// 2^52 band cells or more).
std::optional<BandSteps> band_steps(const Banded& b, std::span<const std::vector<std::uint32_t>> columns,
                                    std::size_t n);
// The band cells of rows [lo, hi) into out[0, hi - lo); false when a row's
// cell is past its band map (fill_band_index then names it).
bool band_cells(const BandSteps& s, std::size_t lo, std::size_t hi, std::uint64_t* out);

struct BlockInputs {
    std::span<const Inter> inters;
    std::span<const Choice> choices;
    const CutTable* cuts = nullptr;  // master cuts of all selection rows
    const std::vector<std::vector<std::uint32_t>>* axis_order = nullptr;
    const Measure* measure = nullptr;
    std::span<const std::vector<std::uint32_t>> columns;  // all training rows: merged cell per raw feature
    std::span<const double> h;                            // and curvature, one per row
    double pseudo_mass = 0.0;  // P
    std::span<const double> mass = {};  // row mass, one per row, when the blocks' supports are wanted
};

// A banded table's support as the block means found it: the row mass of
// each band cell, rows added in row order, for the band maps it was found on.
struct BlockSupport {
    std::vector<std::vector<std::uint32_t>> band_of;
    std::vector<std::size_t> bands;
    std::vector<double> support;
};

// Table t's block means; with `support` and the inputs' row mass, also its
// support where the rows were read in chunks (left empty otherwise).
Result<Banded> block_means(const BlockInputs& in, std::size_t t, BlockSupport* support = nullptr);
// Every table's block means, and beside them their supports (see block_means).
Result<std::vector<Banded>> all_block_means(const BlockInputs& in, std::vector<BlockSupport>* supports = nullptr);

}  // namespace quorvel::banding
