/*
 * Writes smoothed values into a copy of a table model and decides whether that copy may replace
 * the original. The entry point smooths the factored effects, checks the rows, builds the updated
 * candidate, bins the rows once, re-anchors the intercept if asked and compares the deviance of
 * old and new predictions. The input model is only read: a refusal by the guard returns a copy of
 * it, whereas bad input or a failed step returns an error. Re-anchoring has to come before the new
 * predictions, because they depend on the intercept it moves.
 */
#include "graduate.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "../data/exposure.hpp"
#include "../engine/retention.hpp"
#include "../loss/mean_deviance.hpp"
#include "../loss/objectives.hpp"
#include "../loss/row_checks.hpp"
#include "../purify/repurify.hpp"
#include "../util/list_text.hpp"

namespace quorvel {

namespace {

// Coordinates of a row-major flat index (last axis fastest).
std::vector<std::uint64_t> cell_coordinates(const std::vector<std::uint64_t>& shape, std::uint64_t flat) {
    // The fastest axis is peeled off first: with shape {3, 4}, flat index 7 gives 7 % 4 = 3, then
    // 7 / 4 = 1, so the cell is (1, 3).
    std::vector<std::uint64_t> coord(shape.size());
    for (std::size_t a = shape.size(); a-- > 0;) {
        coord[a] = flat % shape[a];
        flat /= shape[a];
    }
    return coord;
}

// Checks index, density, cell count and finiteness before it assigns, so an update that fails a
// check leaves the table as it was. Only the values change; the table's support stays.
Status replace_values(TableBank& bank, const GraduationUpdate& u) {
    if (u.table >= bank.tables.size()) return err_invalid_input("graduation table index {} out of range", u.table);
    EffectTable& t = bank.tables[u.table];
    if (t.values.is_sparse()) return err_invalid_input("graduation table {} is sparse", u.table);
    const std::uint64_t cells = t.values.len();
    if (u.values.size() != cells)
        return err_invalid_input("graduation table {} received {} finite cells, expected {}", u.table,
                                 u.values.size(), cells);
    const auto bad = std::ranges::find_if(u.values, [](double v) { return !std::isfinite(v); });
    if (bad != u.values.end()) {
        const auto cell = static_cast<std::uint64_t>(bad - u.values.begin());
        return err_invalid_input("graduation table {} cell {} at {} is {}; every cell must be finite", u.table,
                                 cell, integer_list_text(cell_coordinates(t.values.shape_u64(), cell)), *bad);
    }
    QM_TRY_ASSIGN(t.values, Tensor::from_vec(t.values.shape_u64(), u.values));
    return {};
}

// The rows feed the no-harm guard's deviances and the re-anchoring, so they
// pass the fit's own checks: a NaN, negative or out-of-range row would
// otherwise turn the guard's verdict without a word.
Status check_rows(const TableModel& model, const GraduationRows& d,
                  const std::optional<std::vector<std::uint32_t>>& eval_rows) {
    const std::size_t n = d.y.size();
    if (eval_rows) {
        // An absent list means all rows, but an empty one would leave the guard nothing to
        // compare.
        if (eval_rows->empty()) return err_invalid_input("graduation eval_rows must not be empty");
        for (std::uint32_t r : *eval_rows)
            if (r >= n) return err_invalid_input("graduation eval row {} is out of range for {} rows", r, n);
    }
    // An absent exposure counts as length n, so only a supplied one can fail the length test.
    const std::size_t ne = d.exposure ? d.exposure->size() : n;
    if (d.weight.size() != n || ne != n)
        return err_shape("graduation input lengths y={}, weight={}, exposure={}", n, d.weight.size(), ne);
    QM_TRY_ASSIGN(const auto loss, loss_from_tag(model.schema.objective));
    QM_TRY(check_fit_rows(*loss, d.y, d.weight));
    if (d.exposure) QM_TRY(check_exposure(*d.exposure, n));
    return {};
}

// Moves the intercept of a log-link model so that the weighted predicted
// total (the mean times the exposure) meets the weighted target total.
Status reanchor_log(TableModel& model, const BinnedMatrix& m, const GraduationRows& d) {
    QM_TRY_ASSIGN(auto pred, model.predict_binned_with(m));
    double sy = 0.0, sp = 0.0;
    for (std::size_t i = 0; i < d.y.size(); ++i) {
        const double e = d.exposure ? (*d.exposure)[i] : 1.0;
        sy += static_cast<double>(d.weight[i]) * d.y[i];
        sp += static_cast<double>(d.weight[i]) * pred[i] * e;
    }
    // On a log link, adding c to the intercept multiplies every mean by exp(c), so one step closes
    // the gap: a target of 120 against a prediction of 100 adds log(1.2), about 0.182. If either
    // total is not positive the ratio has no usable logarithm, and the intercept stays put.
    if (sy > 0.0 && sp > 0.0) model.bank.f0 += std::log(sy / sp);
    return {};
}

// Moves the intercept on the model's own link so that the weighted served
// total (the exposure entering as its log offset) meets the weighted target
// total. The log link keeps its ratio of means, which the guard's deviance
// reads the same way.
Status reanchor_graduated(TableModel& model, const BinnedMatrix& m, const GraduationRows& d) {
    if (model.link == Link::Log) return reanchor_log(model, m, d);
    QM_TRY_ASSIGN(const auto loss, loss_from_tag(model.schema.objective));
    // Declared outside the branch because `off` is only a view of it and is still read in the
    // final call.
    std::vector<float> offset;
    std::optional<std::span<const float>> off;
    if (d.exposure) {
        QM_TRY_ASSIGN(offset, compute_offset(*d.exposure, d.exposure->size()));
        off = std::span<const float>(offset);
    }
    return reanchor_bank_on_link(model.bank, model.schema.cat_encoders, m, d.y, d.weight, off, *loss);
}

// The weighted deviance of `pred` under the model's objective, on the
// evaluation rows when given, else on every row.
Result<double> deviance_on(const TableModel& model, std::span<const float> pred, const GraduationRows& d,
                           const std::optional<std::vector<std::uint32_t>>& eval_rows) {
    const MeanDeviance form{model.schema.objective.loss, model.link, model.schema.objective.tweedie_rho};
    std::optional<std::span<const float>> exposure;
    if (d.exposure) exposure = *d.exposure;
    std::optional<std::span<const std::uint32_t>> rows;
    if (eval_rows) rows = *eval_rows;
    return mean_deviance_sum(form, d.y, pred, d.weight, exposure, rows);
}

}  // namespace

std::size_t factored_boxes(const TableBank& bank) {
    std::size_t n = 0;
    for (const FactoredEffect& f : bank.factored) n += f.boxes.size();
    return n;
}

// An id is listed once per numeric axis, so a raw feature with several such axes would appear
// several times.
std::vector<std::uint32_t> numeric_raw_ids(const TableModel& model) {
    std::vector<std::uint32_t> ids;
    for (const AxisProvenance& p : model.provenance)
        if (p.kind.tag == AxisKindTag::Numeric) ids.push_back(p.raw.value);
    return ids;
}

Result<TableModel> graduated_model(const TableModel& model, TableBank smoothed,
                                   std::span<const GraduationUpdate> updates) {
    // The copy takes the smoothed bank before any update is written, so update indices refer to
    // the tables of that bank.
    TableModel out = model;
    out.bank = std::move(smoothed);
    if (updates.empty()) return out;
    std::set<std::size_t> seen;
    for (const GraduationUpdate& u : updates) {
        // A second update of the same table would overwrite the first and make the result depend
        // on their order, so it is refused.
        if (!seen.insert(u.table).second)
            return err_invalid_input("graduation table {} was updated more than once", u.table);
        QM_TRY(replace_values(out.bank, u));
    }
    // Purifying once after the last update covers all the replaced tables together.
    QM_TRY_ASSIGN(out.bank, repurify_bank(out.bank, out.bank.w, nullptr, StoredParts::CarryOver));
    return out;
}

Result<GraduationOutcome> apply_graduation_updates(const TableModel& model, const GraduationRows& data, double alpha,
                                                   std::span<const GraduationUpdate> updates,
                                                   const std::optional<std::vector<std::uint32_t>>& eval_rows,
                                                   std::uint64_t box_budget, bool reanchor,
                                                   const BinGraduationRows& bin_rows) {
    const std::size_t boxes = factored_boxes(model.bank);
    SmoothingBudget budget;
    // `box_budget` limits the total, so existing boxes are deducted, and 0 leaves only the fixed
    // cap. With 1000 boxes, a budget of 1500 allows 500 more, and one of 800 allows none, where a
    // bare unsigned subtraction would wrap to a huge number.
    budget.added_boxes = box_budget == 0 ? kMaxAddedGraduationBoxes
                                         : std::min<std::uint64_t>(box_budget > boxes ? box_budget - boxes : 0,
                                                                   kMaxAddedGraduationBoxes);
    const std::vector<std::uint32_t> numeric = numeric_raw_ids(model);
    QM_TRY_ASSIGN(auto smoothed, smooth_high_order(model.bank, numeric, budget, alpha));
    // These are references into `smoothed`; moving `bank` out later leaves `reports` intact for
    // the outcome.
    auto& [bank, reports] = smoothed;
    const bool smoothed_any = std::any_of(reports.begin(), reports.end(), [](const auto& r) { return r.applied; });
    // With nothing changed, the model is returned before the rows are checked or binned, and it
    // still counts as adopted.
    if (updates.empty() && !smoothed_any) return GraduationOutcome{model, true, std::move(reports)};
    QM_TRY(check_rows(model, data, eval_rows));
    QM_TRY_ASSIGN(TableModel graduated, graduated_model(model, std::move(bank), updates));
    QM_TRY_ASSIGN(BinnedMatrix m, bin_rows());
    if (m.n_rows != data.y.size())
        return err_shape("graduation design has {} rows but y has {}", m.n_rows, data.y.size());
    if (reanchor) QM_TRY(reanchor_graduated(graduated, m, data));
    QM_TRY_ASSIGN(auto old_pred, model.predict_binned_with(m));
    QM_TRY_ASSIGN(auto new_pred, graduated.predict_binned_with(m));
    // Evaluation rows get the tighter limit: an old deviance of 200 admits at most 200.2 with them
    // and 202 without.
    const double factor = eval_rows ? 1.001 : 1.01;
    QM_TRY_ASSIGN(double old_dev, deviance_on(model, old_pred, data, eval_rows));
    // Both calls pass `model`, so the two figures share one objective and link and differ only
    // through the predictions.
    QM_TRY_ASSIGN(double new_dev, deviance_on(model, new_pred, data, eval_rows));
    // Comparisons with NaN are false, so without the finiteness test a NaN deviance would pass the
    // guard.
    if (!std::isfinite(new_dev) || new_dev > factor * old_dev) return GraduationOutcome{model, false, std::move(reports)};
    QM_TRY(graduated.validate());
    return GraduationOutcome{std::move(graduated), true, std::move(reports)};
}

}  // namespace quorvel
