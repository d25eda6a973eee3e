// Certification and repair of a table bank under monotone constraints.
//
// A constrained feature's family passes when, at every step between adjacent
// present merged cells, the main effect's signed step plus the worst case of
// the interaction tables' signed steps is at least -1e-9. A failing bank is
// repaired on copies in three ways (the slice projection, the covering
// repair and the crude repair below); each ends with the main effects of
// families that still fail projected with floors that cover the
// interactions, recentred into the intercept, and every family verified.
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

// The repaired bank (a copy of the model's when it already passes) and the
// report. Every dense table of a failing family is projected slice by slice
// along the feature (each slice lifted by the table's share of the main
// effect), so that a wrong-way slice is pulled flat where it is instead of
// every other slice being lifted; for a main effect with one pair table this
// is the exact weighted least-squares projection of the served scores.
Result<std::pair<TableBank, MonotoneReport>> repair_bank_with_cap(const TableModel& model,
                                                                   std::span<const MonotoneSign> signs,
                                                                   RepairRows rows);

using RepairedBank = std::pair<TableBank, MonotoneReport>;

// The floors with which the family's dense table at position `p` of its
// `dense` list is clipped by the covering repair: at a step the main effect
// (`main` steps) cannot carry against the envelope `env`, what is left of the
// main step after the factored effects' wrong-way parts is shared among the
// dense tables in proportion to their wrong-way parts; other steps stay
// free. `steps` is the family's list from family_steps.
std::vector<std::optional<double>> clip_floors(const Family& family, std::span<const Steps> steps,
                                               std::span<const double> main, std::span<const double> env,
                                               std::size_t p);

// The candidates from one certification: the model's bank alone when it
// passes, else, in this order, the repair above; the covering repair (every
// family's main effect projected onto the monotone cone, each dense table
// clipped by clip_floors where the main steps cannot cover it, re-purified),
// left out when its bank fails the verification; and the crude repair (the
// bank without the interaction tables and factored effects that hold a
// failing family's feature, its main effects projected; monotone by
// construction, its report lists the dropped tables as clipped).
Result<std::vector<RepairedBank>> repair_candidates(const TableModel& model, std::span<const MonotoneSign> signs,
                                                    RepairRows rows);

}  // namespace quorvel
