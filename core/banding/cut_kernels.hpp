// The row kernels of the three-filter group build, shared by the fused
// build over bucketed rows and the sums by whole cell: one row's additions
// to the six sums of its code, the listing of touched codes, and the drain
// that emits them ascending; with the branch-free choice the merge uses too.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel::banding::cut_detail {

// The rows of filter 2 in bucket order with what every table of the feature
// reads of them: a row's kind (its half for a selection row, capped at 2;
// kPseudo for a pseudo row), its weight (selection rows), and the cells of
// the other features, gathered once per feature on first use so that a
// table's codes are read in sequence rather than row by row.
struct BucketView {
    static constexpr std::uint8_t kPseudo = 3;
    std::vector<std::uint8_t> kind;
    std::vector<double> w;
    std::vector<std::vector<std::uint32_t>> cells;  // per raw feature; empty until needed
};

// A row of a table summed slice by slice, as the accumulation reads it:
// its code within its slice, with its kind in the top two bits, its value
// and its weight (selection rows).
struct SliceRow {
    std::uint32_t code;
    float v;
    double w;
};

// The three filters' accumulation side by side: per code, a weight and a
// value sum per filter (the six in one place, so that a row's additions
// meet one cache line) and a bit per filter that touched it.
struct FilterAcc {
    std::vector<double> ws;                  // per code and filter k: weight at 6 * code + 2 * k, sum after it
    std::vector<std::uint8_t> touched;       // per code
    std::vector<std::uint64_t> codes;        // codes touched by any filter
    std::size_t n_codes = 0;                 // how many of `codes` are in use
    std::vector<std::uint64_t> row_code;     // per row of a position
    std::vector<double> row_value;           // per row of a position
    std::vector<std::uint32_t> row_index;    // per row of a table summed by whole cell
    std::vector<std::uint32_t> row_rest;     // per row of a table summed slice by slice: its code in its slice
    std::vector<std::uint32_t> slice_start;  // per slice, offset into slice_rows (one entry more)
    std::vector<SliceRow> slice_rows;        // a table's rows in slice order
    double spare[2] = {0.0, 0.0};            // takes the half sums of a row in neither half; never read
};

// The touched codes of acc in ascending order: sorted when few, read off
// the flags in code order when they fill a good part of the code range.
inline void order_codes(FilterAcc& acc, std::uint64_t product) {
    if (acc.n_codes * 32 < product) {
        std::sort(acc.codes.begin(), acc.codes.begin() + static_cast<std::ptrdiff_t>(acc.n_codes));
        return;
    }
    if (acc.codes.size() < product) acc.codes.resize(product);
    std::size_t n = 0;
    for (std::uint64_t code = 0; code < product; ++code) {
        acc.codes[n] = code;
        n += acc.touched[code] != 0;
    }
    acc.n_codes = n;
}

// `p` when `take`, else `other`: chosen by masks, which the compiler keeps
// as arithmetic where a plain choice would become a branch that guesses
// wrong half the time on data drawn at random.
template <class T>
[[gnu::always_inline]] inline T* either(bool take, T* p, T* other) {
    const std::uintptr_t mask = std::uintptr_t{0} - std::uintptr_t{take};
    return reinterpret_cast<T*>((reinterpret_cast<std::uintptr_t>(p) & mask) |
                                (reinterpret_cast<std::uintptr_t>(other) & ~mask));
}

// One row's additions to the six sums of its code (`cell`) and to the bits
// of the filters that touched it. A selection row adds to filter 2 and to
// its half's filter; one in neither half adds its half sums to `spare`
// instead, so that no branch follows the halves, which are drawn at random.
// A pseudo row adds to all three filters at their weights.
[[gnu::always_inline]] inline void add_row(double* cell, std::uint8_t& touched, std::uint8_t kind, double w, double v,
                                           const std::array<double, 3>& pw, double* spare) {
    if (kind == BucketView::kPseudo) {
        touched = 7;
        for (std::size_t k = 0; k < 3; ++k) {
            cell[2 * k] += pw[k];
            cell[2 * k + 1] += pw[k] * v;
        }
        return;
    }
    const bool half = kind < 2;
    touched |= static_cast<std::uint8_t>(4u | (unsigned{half} << kind));
    double* h = either(half, cell + 2 * (kind & 1u), spare);
    h[0] += w;
    h[1] += w * v;
    cell[4] += w;
    cell[5] += w * v;
}

// A loop's rows added into acc: each row's code listed when first touched
// (its place in the list written whatever, so that no branch follows the
// codes), then the row added to its sums. The count of listed codes goes
// back to acc once the loop ends.
struct RowAdder {
    double* ws;
    std::uint8_t* touched;
    std::uint64_t* codes;
    double* spare;
    std::size_t n_codes = 0;

    explicit RowAdder(FilterAcc& acc)
        : ws(acc.ws.data()), touched(acc.touched.data()), codes(acc.codes.data()), spare(acc.spare) {}
    [[gnu::always_inline]] void add(std::uint64_t code, std::uint8_t kind, double w, double v,
                                    const std::array<double, 3>& pw) {
        codes[n_codes] = code;
        n_codes += touched[code] == 0;
        add_row(ws + 6 * code, touched[code], kind, w, v, pw, spare);
    }
};

// emit(code, touched, sums) for each code of acc touched, ascending, the
// accumulation left zeroed for the next use. A filter's sums that no row
// touched are still zero, so all six are cleared without asking which.
template <class Emit>
void drain(FilterAcc& acc, std::uint64_t product, Emit&& emit) {
    order_codes(acc, product);
    double* ws = acc.ws.data();
    std::uint8_t* touched = acc.touched.data();
    for (std::size_t i = 0; i < acc.n_codes; ++i) {
        const std::uint64_t code = acc.codes[i];
        double* cell = ws + 6 * code;
        emit(code, touched[code], static_cast<const double*>(cell));
        for (std::size_t j = 0; j < 6; ++j) cell[j] = 0.0;
        touched[code] = 0;
    }
    acc.n_codes = 0;
}

}  // namespace quorvel::banding::cut_detail
