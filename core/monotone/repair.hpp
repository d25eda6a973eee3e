// Certification and repair of a table bank under monotone constraints.
//
// A constrained feature's family passes when, at every step between adjacent
// present merged cells, the main effect's signed step plus the worst case of
// the interaction tables' signed steps is at least -1e-9. A failing bank is
// repaired on a copy: the main effects are projected onto the monotone cone,
// interaction tables whose wrong-way steps the main effect cannot cover are
// clipped and re-purified, the main effects are projected again with floors
// that cover the interactions, recentred into the intercept, and verified.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "../error.hpp"
#include "../tables/bank.hpp"
#include "../tables/table_model.hpp"
#include "families.hpp"
#include "report.hpp"

namespace quorvel {

// The training rows as the repair sees them: the merged cell of every row
// per raw feature (index = raw id) and the loss curvature of every row.
struct RepairRows {
    std::span<const std::vector<std::uint32_t>> cells;
    std::span<const double> h;
};

// The floors with which the family's dense table at position `p` of its
// `dense` list is clipped: at a step the main effect (`main` steps) cannot
// carry against the envelope `env`, what is left of the main step after the
// factored effects' wrong-way parts is shared among the dense tables in
// proportion to their wrong-way parts; other steps stay free. `steps` is
// the family's list from family_steps.
std::vector<std::optional<double>> clip_floors(const Family& family, std::span<const Steps> steps,
                                               std::span<const double> main, std::span<const double> env,
                                               std::size_t p);

// The repaired bank (a copy of the model's when it already passes) and the report.
Result<std::pair<TableBank, MonotoneReport>> repair_bank_with_cap(const TableModel& model,
                                                                   std::span<const MonotoneSign> signs,
                                                                   RepairRows rows);

}  // namespace quorvel
