#include "enforce.hpp"

#include <string_view>
#include <vector>

#include "../engine/retention.hpp"
#include "../loss/row_checks.hpp"
#include "repair.hpp"

namespace quorvel {

namespace {

constexpr std::string_view kLabel = "monotone repair";

// Re-anchoring restores the weighted total that the repair's recentring and
// clipping moved; an identity link keeps its intercept as repaired.
Status reanchor_bank(TableBank& bank, const TableModel& model, const BinnedMatrix& rows, std::span<const float> y,
                     std::span<const float> weight, std::optional<std::span<const float>> offsets,
                     const Loss& objective) {
    switch (objective.link()) {
        case Link::Identity:
            return {};
        case Link::Log:
            return reanchor_log_link(bank, model.schema.cat_encoders, rows, y, weight, offsets, objective);
        case Link::Logit:
            return reanchor_logit_link(bank, model.schema.cat_encoders, rows, y, weight, offsets);
    }
    return {};
}

}  // namespace

Result<std::pair<TableModel, MonotoneReport>> enforce_monotone(const TableModel& model, const BinnedMatrix& rows,
                                                              std::span<const float> y, std::span<const float> weight,
                                                              std::optional<std::span<const float>> offsets,
                                                              const Loss& objective,
                                                              std::span<const MonotoneSign> signs,
                                                              std::span<const double> h, bool reanchor) {
    // The curvature weighs every cell of the repair: a NaN would move it
    // without a word, an infinity fail deep inside it.
    const RowValues curvature[] = {{"h", h, true}};
    QM_TRY(check_row_count(kLabel, "h", h.size(), rows.n_rows));
    QM_TRY(check_row_count(kLabel, "y", y.size(), rows.n_rows));
    QM_TRY(check_row_count(kLabel, "weight", weight.size(), rows.n_rows));
    QM_TRY(check_row_values(kLabel, rows.n_rows, curvature));
    QM_TRY_ASSIGN(const std::vector<std::vector<std::uint32_t>> cells, model.column_cells(rows));
    QM_TRY_ASSIGN(auto repaired, repair_bank_with_cap(model, signs, RepairRows{cells, h}));
    auto& [bank, report] = repaired;
    if (report.certified) return std::pair{model, std::move(report)};
    if (reanchor) QM_TRY(reanchor_bank(bank, model, rows, y, weight, offsets, objective));
    TableModel out = model;
    out.bank = std::move(bank);
    QM_TRY(out.validate());
    return std::pair{std::move(out), std::move(report)};
}

}  // namespace quorvel
