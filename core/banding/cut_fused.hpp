// Group lists of the master cuts built for the three row filters at once:
// the rows of all selection and pseudo rows in bucket order, each row's
// code found once and added to filter 2 and to its half's filter (a pseudo
// row to all three at their weights), so that each filter still sees its
// rows in bucket order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cut_groups.hpp"
#include "cut_kernels.hpp"

namespace quorvel::banding::cut_detail {

BucketView bucket_view(const CutInputs& in, const Buckets& b);

// The cells of raw feature f in bucket order (the caller has checked that
// both row sets hold f in full).
const std::vector<std::uint32_t>& bucket_cells(const CutInputs& in, const Buckets& b, BucketView& v, std::size_t f);

// A table whose groups are built for the three filters at once over the
// rows of filter 2 (all rows), each row's code found once: a selection row
// adds to filter 2 and to its half's filter, a pseudo row to all three at
// their weights. Each filter still sees its rows in bucket order.
struct FusedTable {
    std::size_t t = 0;
    OtherAxes o;
    std::size_t n_sel = 0;
    const float* sel_v = nullptr;
    const float* ps_v = nullptr;
    std::vector<const std::uint32_t*> cols;  // the other axes' cells in bucket order
};

// Table t in the fused form without its columns, or nothing when it needs
// the form per filter.
std::optional<FusedTable> fused_shape(const CutInputs& in, std::size_t t, std::size_t raw,
                                      std::span<const std::uint32_t> top);

// Table t in the fused form, or nothing when it needs the form per filter.
std::optional<FusedTable> fused_table(const CutInputs& in, std::size_t t, std::size_t raw, const Buckets& b,
                                      BucketView& view, std::span<const std::uint32_t> top);

// add_table_groups for the three filters at once, for a table in the fused
// form.
void add_table_groups_fused(const FusedTable& ft, const Buckets& b, const BucketView& view,
                            const std::array<double, 3>& pw, std::array<GroupRuns, 3>& groups, FilterAcc& acc);

}  // namespace quorvel::banding::cut_detail
