// The held-out evidence a prune walk reads: per fold, every effect's value on
// every held-out row (one column per effect) and the current model's score
// per output.
//
// A dense table's value on a row is one of its cells, so its column holds
// the cell's index (8, 16 or 32 bits, whichever the table's size needs) and
// reads the value from the table itself: the walk sees the same 64-bit value
// at an eighth of the memory or less. Effects without a packed form keep the
// value itself, coded in the same way over its distinct values (as bits)
// when that takes less memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../cat/encoder.hpp"
#include "../data/bin.hpp"
#include "../error.hpp"
#include "../tables/bank.hpp"
#include "../tables/bank_scorer.hpp"

namespace quorvel {

struct ContribColumn {
    std::span<const double> palette;  // the table's values, for coded columns
    std::vector<double> distinct;     // the palette of a coded column of values
    std::vector<std::uint8_t> code8;
    std::vector<std::uint16_t> code16;
    std::vector<std::uint32_t> code32;
    std::vector<double> value;  // the value itself, for uncoded columns
};

// Row access to a column's values, one per code width; `visit_column` calls
// f with the one that fits, so each kernel is compiled per layout.
template <class Code>
struct CodedRows {
    const Code* code;
    const double* palette;
    double operator[](std::size_t r) const { return palette[code[r]]; }
};
struct PlainRows {
    const double* value;
    double operator[](std::size_t r) const { return value[r]; }
};

template <class F>
decltype(auto) visit_column(const ContribColumn& c, F&& f) {
    if (!c.code8.empty()) return f(CodedRows<std::uint8_t>{c.code8.data(), c.palette.data()});
    if (!c.code16.empty()) return f(CodedRows<std::uint16_t>{c.code16.data(), c.palette.data()});
    if (!c.code32.empty()) return f(CodedRows<std::uint32_t>{c.code32.data(), c.palette.data()});
    return f(PlainRows{c.value.data()});
}

// raw[r − lo] = (f32)(s[r] − c[r]) over rows [lo, hi), plus the offset as a
// 32-bit addition.
template <class Rows>
inline void narrow_rows(const double* s, Rows c, const float* offset, float* raw, std::size_t lo, std::size_t hi) {
    if (offset) {
        for (std::size_t r = lo; r < hi; ++r) raw[r - lo] = static_cast<float>(s[r] - c[r]) + offset[r];
    } else {
        for (std::size_t r = lo; r < hi; ++r) raw[r - lo] = static_cast<float>(s[r] - c[r]);
    }
}

inline void narrow_plain(const double* s, const float* offset, float* raw, std::size_t lo, std::size_t hi) {
    if (offset) {
        for (std::size_t r = lo; r < hi; ++r) raw[r - lo] = static_cast<float>(s[r]) + offset[r];
    } else {
        for (std::size_t r = lo; r < hi; ++r) raw[r - lo] = static_cast<float>(s[r]);
    }
}

// One fold of the walk: its row count, the current score of every output
// (64-bit, per row), every column, and the offset added to the narrowed
// scores before the deviance (single-output folds with an offset only).
struct WalkFold {
    std::size_t rows = 0;
    std::vector<std::vector<double>> score;
    std::vector<ContribColumn> columns;
    std::optional<std::span<const float>> offset;
};

// The forms a bank's factored effects are read through, built once per
// bank: summed out over their grid of cell classes when that grid has no
// more entries than there are rows to read (the sum costs entries times
// boxes, reading row by row costs rows times boxes; the classes merge the
// cells that no box tells apart, so the grid is often far smaller than the
// cells' product), else box by box. Both forms give every row the bits eval
// gives. Coded columns point into the bank and into this record, so both
// must outlive the columns.
struct BankColumnPlan {
    std::vector<std::optional<DenseFactored>> dense;       // per factored effect
    std::vector<std::optional<PackedFactored>> packed;     // per factored effect not summed out

    static Result<BankColumnPlan> build(const TableBank& bank, std::size_t rows);
};

// Scores the rows of `m` with every effect of `bank` (dense tables, then
// factored effects, in bank order): the effects' values go to `columns`, one
// per effect, and `score` becomes the bank's f0 plus the effects' values,
// added in effect order. Errors are those of the cell maps and of the row-wise
// evaluation, for the first failing row of the lowest failing chunk.
Status score_bank_columns(const TableBank& bank, const BankColumnPlan& plan, const CatEncoderStore& encoders,
                          const BinnedMatrix& m, std::span<ContribColumn> columns, std::vector<double>& score);

}  // namespace quorvel
