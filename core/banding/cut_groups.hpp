// Group lists of the master cuts built from rows, one row filter at a
// time: the admitted rows bucketed by position, each row's group (a table
// and a combination of cells on its other axes) with its weight and value,
// and every table's groups of each position appended to the filter's runs.
// The checked form: every other build falls back to it, and it names a
// fault where the faster forms would only decline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "../error.hpp"
#include "cut_inputs.hpp"
#include "cut_runs.hpp"
#include "records.hpp"

namespace quorvel::banding::cut_detail {

// The rows admitted by filter k with their positions (selection rows first,
// then pseudo rows numbered after them), bucketed by position.
struct Buckets {
    std::vector<std::uint32_t> start;  // per position, offset into rows (c + 1 entries)
    std::vector<std::uint32_t> rows;
};

Result<Buckets> bucket_rows(const CutInputs& in, std::size_t k, std::size_t raw, std::size_t c);

// A table's axes other than the one that holds the banded feature, with
// their cell counts and the product of those counts.
struct OtherAxes {
    std::vector<std::size_t> raw, cells;
    std::uint64_t product = 1;
};

OtherAxes other_axes(const Inter& in, std::size_t raw);

// (local code, weight, value) of one row of one table.
struct RowGroup {
    std::uint64_t code;
    double w, v;
};

Result<RowGroup> master_groups(const CutInputs& in, const OtherAxes& o, std::size_t t, std::uint32_t number, double pw);

// master_groups without a status per row, for a table whose row inputs
// have been checked once: every column and value list is long enough.
struct GroupReader {
    std::size_t n_sel = 0;
    std::vector<const std::uint32_t*> sel_cols, ps_cols;
    std::vector<std::uint64_t> cells;
    const double* sel_w = nullptr;
    const float* sel_v = nullptr;
    const float* ps_v = nullptr;
    double pw = 0.0;

    RowGroup operator()(std::uint32_t number) const {
        const bool pseudo = number >= n_sel;
        const std::size_t r = pseudo ? number - n_sel : number;
        const auto& cols = pseudo ? ps_cols : sel_cols;
        std::uint64_t code = 0;
        for (std::size_t j = 0; j < cols.size(); ++j) code = code * cells[j] + cols[j][r];
        if (pseudo) return RowGroup{code, pw, static_cast<double>(ps_v[r])};
        return RowGroup{code, sel_w[r], static_cast<double>(sel_v[r])};
    }
};

// The reader of table t, or nothing when some input is short (the checked
// form then names the fault).
std::optional<GroupReader> group_reader(const CutInputs& in, const OtherAxes& o, std::size_t t, double pw);

// Scratch of the dense accumulation, reused over positions and tables.
struct DenseAcc {
    std::vector<double> w, s;
    std::vector<std::uint8_t> touched_flag;
    std::vector<std::uint64_t> touched;
};

// The groups of table t at every position of `b` appended to `groups`, at
// pseudo weight `pw`: sums per code in a dense array when the other axes'
// cell combinations are few, else by sorting the rows by code.
Status add_table_groups(const CutInputs& in, std::size_t t, std::size_t raw, const Buckets& b, double pw,
                        GroupRuns& groups, DenseAcc& acc);

}  // namespace quorvel::banding::cut_detail
