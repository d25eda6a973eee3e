// What every banding stage reads, prepared once per run: the axis each
// output table carries per raw feature, the banding order of each feature's
// merged cells, the selection rows with their cross-fitting halves, the
// pseudo rows drawn from the reference measure, and which tables hold
// which raw feature.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "../error.hpp"
#include "../util/rng.hpp"
#include "records.hpp"

namespace quorvel::banding {

using AxisTemplates = std::vector<std::optional<AxisId>>;

struct AxisOrder {
    std::vector<std::vector<std::uint32_t>> position;  // per raw feature, position of every merged cell
    std::vector<std::uint32_t> reordered;              // raw ids whose order is not the identity
};

struct Selection {
    RowSet rows;
    std::vector<std::uint8_t> half;
    double h_all = -0.0, h0 = -0.0, h1 = -0.0;
};

Result<AxisTemplates> axis_templates(const TableBank& bank, const std::vector<Inter>& inters);

// Cells of a joint categorical axis (4 or more cells) ordered by mean target,
// empty cells last; every other axis keeps the identity order.
Result<AxisOrder> axis_order(const AxisTemplates& templates, const std::vector<std::size_t>& cells,
                             const BandingRows& rows);

// The generator for the shuffle and the pseudo draws.
Pcg64 banding_rng(std::uint64_t seed);
// A uniform integer in [0, i].
std::uint64_t uniform_upto(Pcg64& rng, std::uint64_t i);
// The generator as `steps` calls of next_u64 leave it (a jump of the
// underlying congruential state, in about log2(steps) products).
Pcg64 advanced(Pcg64 rng, std::uint64_t steps);

// Shuffled selection of at most max_select rows, split into halves.
Result<Selection> select_rows(Pcg64& rng, const BandingRows& rows, std::uint64_t max_select);

// Pseudo rows: one cell per raw feature drawn from the measure, feature
// after feature, one draw per row; weight pseudo_mass x h_all / max(1,
// count). Each feature's draws start where the features before it leave
// the generator, so features are drawn side by side.
Result<RowSet> pseudo_rows(Pcg64& rng, const Measure& measure, const BandingOptions& options, double h_all);

// All raw ids of the tables, ascending, without duplicates.
std::vector<std::size_t> raw_union(const std::vector<Inter>& inters);

// Per raw feature, the ascending indices of the tables that hold it.
std::vector<std::vector<std::size_t>> tables_with_raw(const std::vector<Inter>& inters, std::size_t n_raw);

}  // namespace quorvel::banding
