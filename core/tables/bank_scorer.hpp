// Raw (link-scale) scores of binned rows under table banks, in 64 bits.
//
// A row's score is f0, then every table's value in table order, then every
// factored effect's value in order. Dense tables are read through packed
// forms (precomputed strides over the borrowed values) and factored effects
// through bit-sliced masks (64 boxes per word); both give exactly the value
// of direct evaluation. Sparse or irregular records are evaluated directly.
// Where the CPU has 256- or 512-bit vectors, a chunk's cells are laid out by
// raw feature and its rows read their table and summed-out values 8 or 16 at
// a time: with 256 bits, each axis's offsets by a pass of its own (computed
// where the offsets step evenly, change at few cells or fit in registers,
// gathered otherwise) and the values by plain loads, the next table fetched
// into cache meanwhile; each row adds the same values in the same order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "../cat/encoder.hpp"
#include "../data/bin.hpp"
#include "../error.hpp"
#include "../scoring/cell_maps.hpp"
#include "../util/small_vec.hpp"
#include "bank.hpp"

namespace quorvel {

// How the vector reads find a packed table's or summed-out effect's offsets
// (bank_scorer.cpp); shared by the copies of its packed form.
struct AxisReads;

// Scoring-time form of a dense effect table; values borrowed from the bank.
struct PackedTable {
    SmallVec<std::uint32_t, 8> raw;
    SmallVec<std::uint64_t, 8> extents;
    SmallVec<std::uint64_t, 8> strides;
    SmallVec<const std::vector<std::uint32_t>*, 8> band_of;  // null when the axis has no band map
    std::span<const double> values;
    // Per axis, indexed by merged cell: stride times the cell's coordinate
    // (its band on a banded axis), so a row's flat index is one load per axis.
    // A cell that eval refuses holds kBadOffset. Axis k's entries start at
    // offset_begin[k]; empty for more than 8 axes or 2^31 values and more.
    std::vector<std::uint32_t> offsets;
    SmallVec<std::uint32_t, 8> offset_begin;
    SmallVec<std::uint32_t, 8> offset_len;
    std::shared_ptr<const AxisReads> reads;  // null where the vector reads do not apply
    static constexpr std::uint32_t kBadOffset = 0xFFFFFFFFu;

    // Absent for a sparse table or one whose data does not match its extents.
    static std::optional<PackedTable> pack(const EffectTable& t);
    Result<double> eval(std::span<const std::uint32_t> x) const;
};

// Scoring-time form of a factored effect: per axis, n_k x W mask words where
// bit (i mod 64) of word c*W + i/64 is box i's low flag for cell c.
struct PackedFactored {
    SmallVec<std::uint32_t, 8> raw;
    SmallVec<std::uint64_t, 8> cells;
    std::size_t words = 1;
    std::vector<std::vector<std::uint64_t>> masks;
    std::vector<double> corners;  // box i's coefficients at i*2^order ..
    std::size_t n_boxes = 0;

    // Absent for an order above 63 or boxes of irregular shape; an error only
    // when its buffers cannot be allocated.
    static Result<std::optional<PackedFactored>> pack(const FactoredEffect& f);
    Result<double> eval(std::span<const std::uint32_t> x) const;
    // out[i] = value(row i) + out[i] for the rows whose cell vectors lie at
    // cells[i * stride ..]. Same values and errors as eval row by row; rows
    // are interleaved so their box sums run side by side.
    Status add_rows(std::span<const std::uint32_t> cells, std::size_t stride, std::span<double> out,
                    std::vector<std::uint8_t>& scratch) const;
};

// A factored effect summed out over its cell grid. A cell's value depends
// on its cell on axis k only through that cell's low flags across the boxes,
// so the cells of an axis with equal flags form one class, and the grid is
// kept over classes: entry (q_0, .., q_{d-1}), row-major, is the effect's
// value at any cells of those classes, its boxes added in box order from 0.0
// exactly as eval adds them. A row then reads one entry instead of summing
// every box; boxes that split an axis at few places keep the grid small.
struct DenseFactored {
    SmallVec<std::uint32_t, 8> raw;
    SmallVec<std::uint64_t, 8> cells;    // per axis
    SmallVec<std::uint64_t, 8> classes;  // per axis
    SmallVec<std::uint64_t, 8> strides;  // of the class grid
    std::vector<double> values;
    // Per axis, indexed by cell: stride times the cell's class.
    std::vector<std::uint32_t> offsets;
    SmallVec<std::uint32_t, 8> offset_begin;
    SmallVec<std::uint32_t, 8> offset_len;
    std::shared_ptr<const AxisReads> reads;  // null where the vector reads do not apply

    // Absent for boxes of irregular shape, more than 8 axes or a class grid
    // of more than max_cells entries.
    static constexpr std::size_t kMaxCells = std::size_t{1} << 18;
    static Result<std::optional<DenseFactored>> build(const FactoredEffect& f, std::size_t max_cells = kMaxCells);
};

// The part of a bank's scoring form that is costly to build and depends on
// the bank alone, so a model's serving cache builds it once: the summed-out
// factored effects (one entry per factored effect, absent where the effect
// is scored box by box), and the packed tables and factored effects of the
// bank it was built from (their values borrowed from that bank, so they are
// only used with that very bank; any other bank is packed afresh).
struct BankScorePlan {
    std::size_t n_tables = 0;
    std::vector<std::optional<DenseFactored>> factored;
    const TableBank* source = nullptr;
    std::vector<std::optional<PackedTable>> packed_tables;
    std::vector<std::optional<PackedFactored>> packed_factored;

    static Result<BankScorePlan> build(const TableBank& bank);
    // Built from a bank with this bank's effect counts.
    bool fits(const TableBank& bank) const noexcept {
        return n_tables == bank.tables.size() && factored.size() == bank.factored.size();
    }
};

// One row's score from its cell vector (entry r for raw feature r) through
// `plan` (built from `bank`): the value and the error of
// TableBank::score_cells.
Result<double> score_cells_planned(const TableBank& bank, const BankScorePlan& plan,
                                   std::span<const std::uint32_t> cells);

// Rows per scoring chunk: max(min(n / (2T), 256), 16384 / w), at least 1,
// where w is the number of lookups per row.
std::size_t bank_chunk_rows(std::size_t n_rows, std::size_t threads, std::size_t lookups_per_row) noexcept;

// `plan`, when given, must have been built from `bank`; scores are the same
// with or without it.
Status score_bank_binned_with_maps(const TableBank& bank, std::span<const RawCellMap> maps, const BinnedMatrix& m,
                                   std::span<double> out, const BankScorePlan* plan = nullptr);
// Several banks, each with its own maps (and plan, or none), on every row of
// one matrix: out[i * banks + b]. Each row's cells are filled once per bank
// and the chunks cover all banks at once.
struct BankToScore {
    const TableBank* bank = nullptr;
    std::span<const RawCellMap> maps;
    const BankScorePlan* plan = nullptr;
};
Status score_banks_binned(std::span<const BankToScore> banks, const BinnedMatrix& m, std::span<double> out);
// One bank on every row of `m`, its maps built from the bank's grids; a bank
// with factored effects is scored through a plan built here.
Status score_bank_binned(const TableBank& bank, const CatEncoderStore& encoders, const BinnedMatrix& m,
                         std::span<double> out);
// Every bank's score of every listed row: out[i * banks + b]. The banks share
// one merged grid list; rows may repeat and come in any order.
Status score_banks_rows(std::span<const TableBank> banks, const CatEncoderStore& encoders, const BinnedMatrix& m,
                        std::span<const std::uint32_t> rows, std::span<double> out);

}  // namespace quorvel
