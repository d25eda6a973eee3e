#include "enforce.hpp"

#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "../engine/retention.hpp"
#include "../loss/mean_deviance.hpp"
#include "../loss/row_checks.hpp"
#include "../tables/bank_scorer.hpp"
#include "../util/alloc.hpp"
#include "repair.hpp"

namespace quorvel {

namespace {

constexpr std::string_view kLabel = "monotone repair";

// The rows the call was given, as every step after the repair reads them.
struct TrainingRows {
    const TableModel& model;
    const BinnedMatrix& rows;
    std::span<const float> y;
    std::span<const float> weight;
    std::optional<std::span<const float>> offsets;
    const Loss& objective;
};

Result<std::vector<double>> bank_scores(const TableBank& bank, const TrainingRows& t) {
    QM_TRY_ASSIGN(std::vector<double> scores, try_alloc<double>(t.rows.n_rows, "monotone repair scores"));
    QM_TRY(score_bank_binned(bank, t.model.schema.cat_encoders, t.rows, scores));
    return scores;
}

// Re-anchoring restores the weighted total that the repair's recentring and
// clipping moved, on the model's own link. Without rows there is nothing to
// balance on the identity link.
Status reanchor_bank(TableBank& bank, const TrainingRows& t) {
    if (t.objective.link() == Link::Identity && t.rows.n_rows == 0) return {};
    return reanchor_bank_on_link(bank, t.model.schema.cat_encoders, t.rows, t.y, t.weight, t.offsets, t.objective);
}

// The weighted mean deviance of the bank's means (exposure as offset) on
// the rows; NaN when there is no weight to divide by.
Result<double> mean_deviance(const TableBank& bank, const TrainingRows& t) {
    double total_weight = 0.0;
    for (float w : t.weight) total_weight += w;
    if (t.rows.n_rows == 0 || !(total_weight > 0.0)) return std::numeric_limits<double>::quiet_NaN();
    QM_TRY_ASSIGN(const std::vector<double> scores, bank_scores(bank, t));
    QM_TRY_ASSIGN(std::vector<float> pred, try_alloc<float>(scores.size(), "monotone repair means"));
    for (std::size_t i = 0; i < scores.size(); ++i) pred[i] = t.objective.pred_from_raw(static_cast<float>(scores[i]));
    std::optional<std::vector<float>> exposure;
    if (t.offsets) {
        QM_TRY_ASSIGN(exposure, try_alloc<float>(t.offsets->size(), "monotone repair exposures"));
        for (std::size_t i = 0; i < exposure->size(); ++i) (*exposure)[i] = std::exp((*t.offsets)[i]);
    }
    const ObjectiveTag tag = t.objective.objective_tag();
    const MeanDeviance form{tag.loss, tag.link, tag.tweedie_rho};
    std::optional<std::span<const float>> e;
    if (exposure) e = *exposure;
    QM_TRY_ASSIGN(const double sum, mean_deviance_sum(form, t.y, pred, t.weight, e, std::nullopt));
    return sum / total_weight;
}

struct Candidate {
    TableBank bank;
    MonotoneReport report;
    double deviance = 0.0;
};

// A repaired bank, re-anchored when asked, with its deviance on the rows.
Result<Candidate> finish(std::pair<TableBank, MonotoneReport> repaired, const TrainingRows& t, bool reanchor) {
    Candidate c{std::move(repaired.first), std::move(repaired.second), 0.0};
    if (reanchor) QM_TRY(reanchor_bank(c.bank, t));
    QM_TRY_ASSIGN(c.deviance, mean_deviance(c.bank, t));
    return c;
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
    const TrainingRows t{model, rows, y, weight, offsets, objective};
    QM_TRY_ASSIGN(const std::vector<std::vector<std::uint32_t>> cells, model.column_cells(rows));
    const RepairRows repair_rows{cells, h};
    QM_TRY_ASSIGN(std::vector<RepairedBank> candidates, repair_candidates(model, signs, repair_rows));
    QM_TRY_ASSIGN(const double before, mean_deviance(model.bank, t));
    if (candidates.front().second.certified) {
        MonotoneReport report = std::move(candidates.front().second);
        report.deviance_before = report.deviance_after = before;
        return std::pair{model, std::move(report)};
    }
    // In the order of repair_candidates: a later candidate is kept only when
    // it fits the rows strictly better.
    std::optional<Candidate> chosen;
    for (RepairedBank& repaired : candidates) {
        QM_TRY_ASSIGN(Candidate c, finish(std::move(repaired), t, reanchor));
        if (!chosen || c.deviance < chosen->deviance) chosen = std::move(c);
    }
    chosen->report.deviance_before = before;
    chosen->report.deviance_after = chosen->deviance;
    TableModel out = model;
    out.bank = std::move(chosen->bank);
    QM_TRY(out.validate());
    return std::pair{std::move(out), std::move(chosen->report)};
}

}  // namespace quorvel
