// Writing smoothed values back into a table model and the deviance no-harm
// guard that decides whether the result is kept. Python-free.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "core/banding/bank_repurify.hpp"
#include "core/explain/purify.hpp"
#include "core/tables/weights.hpp"
#include "core/util/parallel.hpp"
#include "graduation.hpp"
#include "serve_bin.hpp"

namespace qpy {

using quorvel::EffectTable;
using quorvel::Link;
using quorvel::LossId;
using quorvel::Result;
using quorvel::Status;
using quorvel::TableBank;
using quorvel::TableModel;

namespace {

constexpr std::size_t kMaxAddedBoxes = 4096;
constexpr double kMuFloor = 1e-12;

bool has_band_map(const TableBank& bank) {
    for (const EffectTable& t : bank.tables)
        for (const quorvel::AxisId& a : t.axes)
            if (a.band_of) return true;
    return false;
}

// Purifies an unbanded bank's tables again under its own reference measure,
// starting from its intercept; supports and factored effects are kept.
Result<TableBank> repurify_plain(const TableBank& bank) {
    QM_TRY_ASSIGN(quorvel::WeightCache cache, quorvel::build_weights_from_support_with(bank, bank.w, nullptr));
    const quorvel::MergedGrids grids = quorvel::MergedGrids::from_border_grids(bank.merged_grids);
    quorvel::RawBank raw;
    raw.f0 = bank.f0;
    for (const EffectTable& t : bank.tables) raw.tables.emplace(t.u, quorvel::RawTable{t.u, t.axes, t.values});
    QM_TRY_ASSIGN(TableBank out, quorvel::purify_with_budget(std::move(raw), cache, grids, nullptr));
    std::map<quorvel::FeatureSet, const EffectTable*> before;
    for (const EffectTable& t : bank.tables) before.emplace(t.u, &t);
    for (EffectTable& t : out.tables) {
        auto it = before.find(t.u);
        if (it != before.end() && it->second->support.shape == t.values.shape) t.support = it->second->support;
    }
    out.w = bank.w;
    out.factored = bank.factored;
    return out;
}

Status replace_values(TableBank& bank, const GraduationUpdate& u) {
    if (u.table >= bank.tables.size()) return quorvel::err_invalid_input("graduation table index {} out of range", u.table);
    EffectTable& t = bank.tables[u.table];
    if (t.values.is_sparse()) return quorvel::err_invalid_input("graduation table {} is sparse", u.table);
    const bool finite = std::all_of(u.values.begin(), u.values.end(), [](double v) { return std::isfinite(v); });
    const std::uint64_t cells = t.values.len();
    if (u.values.size() != cells || !finite)
        return quorvel::err_invalid_input("graduation table {} received {} finite cells, expected {}", u.table,
                                          u.values.size(), cells);
    QM_TRY_ASSIGN(t.values, quorvel::Tensor::from_vec(t.values.shape_u64(), u.values));
    return {};
}

Status check_rows(const GraduationData& d, const std::optional<std::vector<std::uint32_t>>& eval_rows) {
    const std::size_t n = d.y.size();
    if (eval_rows) {
        if (eval_rows->empty()) return quorvel::err_invalid_input("graduation eval_rows must not be empty");
        for (std::uint32_t r : *eval_rows)
            if (r >= n) return quorvel::err_invalid_input("graduation eval row {} is out of range for {} rows", r, n);
    }
    const std::size_t ne = d.exposure ? d.exposure->size() : n;
    if (d.weight.size() != n || ne != n)
        return quorvel::err_shape("graduation input lengths y={}, weight={}, exposure={}", n, d.weight.size(), ne);
    return {};
}

// Moves the intercept of a log-link model so that the weighted predicted
// total meets the weighted target total.
Status reanchor_log(TableModel& model, const quorvel::BinnedMatrix& m, const GraduationData& d) {
    QM_TRY_ASSIGN(auto pred, model.predict_binned_with(m));
    double sy = 0.0, sp = 0.0;
    for (std::size_t i = 0; i < d.y.size(); ++i) {
        const double e = d.exposure ? (*d.exposure)[i] : 1.0;
        sy += static_cast<double>(d.weight[i]) * d.y[i];
        sp += static_cast<double>(d.weight[i]) * pred[i] * e;
    }
    if (sy > 0.0 && sp > 0.0) model.bank.f0 += std::log(sy / sp);
    return {};
}

// Rows the guard judges: the evaluation rows, else every row.
std::vector<std::uint32_t> judged_rows(std::size_t n, const std::optional<std::vector<std::uint32_t>>& eval_rows) {
    if (eval_rows) return *eval_rows;
    std::vector<std::uint32_t> all(n);
    for (std::size_t i = 0; i < n; ++i) all[i] = static_cast<std::uint32_t>(i);
    return all;
}

Result<double> deviance_on(const TableModel& model, std::span<const float> pred, const GraduationData& d,
                           std::span<const std::uint32_t> rows) {
    std::vector<float> y(rows.size()), p(rows.size()), w(rows.size()), e;
    if (d.exposure) e.resize(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
        y[k] = d.y[rows[k]];
        p[k] = pred[rows[k]];
        w[k] = d.weight[rows[k]];
        if (d.exposure) e[k] = (*d.exposure)[rows[k]];
    }
    std::optional<std::span<const float>> es;
    if (d.exposure) es = e;
    return graduation_weighted_deviance(model, y, p, w, es);
}

}  // namespace

std::size_t factored_boxes(const TableBank& bank) {
    std::size_t n = 0;
    for (const quorvel::FactoredEffect& f : bank.factored) n += f.boxes.size();
    return n;
}

std::vector<std::uint32_t> numeric_raw_ids(const TableModel& model) {
    std::vector<std::uint32_t> ids;
    for (const quorvel::AxisProvenance& p : model.provenance)
        if (p.kind.tag == quorvel::AxisKindTag::Numeric) ids.push_back(p.raw.value);
    return ids;
}

double graduation_deviance_term(LossId loss, Link link, std::optional<float> tweedie_rho, float y32, float p32,
                                float w32, float e32) {
    const double y = y32, w = w32;
    // Only a log or logit link promises a positive mean; under the identity
    // link a negative prediction is a real miss and is compared as it is.
    double mu = static_cast<double>(e32) * p32;
    if (link == Link::Log || link == Link::Logit) mu = std::max(mu, kMuFloor);
    double h = 0.0;
    switch (loss) {
    case LossId::SquaredError:
    case LossId::Softmax:
        h = (y - mu) * (y - mu);
        break;
    case LossId::Logistic: {
        const double yc = std::clamp(y, 0.0, 1.0);
        const double m = std::clamp(mu, 1e-12, 0.999999999999);
        double s = 0.0;
        if (yc > 0.0) s += yc * std::log(yc / m);
        if (yc < 1.0) s += (1.0 - yc) * std::log((1.0 - yc) / (1.0 - m));
        h = 2.0 * s;
        break;
    }
    case LossId::Poisson:
        h = 2.0 * ((y > 0.0 ? y * std::log(y / mu) : 0.0) - (y - mu));
        break;
    case LossId::Gamma: {
        const double r = y > 0.0 ? y / mu : 1.0;
        h = 2.0 * (r - 1.0 - std::log(r));
        break;
    }
    case LossId::Tweedie: {
        const double rho = tweedie_rho ? static_cast<double>(*tweedie_rho) : 1.5;
        const double yp = std::max(y, 0.0);
        double s = -yp * std::pow(mu, 1.0 - rho) / (1.0 - rho) + std::pow(mu, 2.0 - rho) / (2.0 - rho);
        if (yp > 0.0) s += std::pow(yp, 2.0 - rho) / ((1.0 - rho) * (2.0 - rho));
        h = 2.0 * s;
        break;
    }
    }
    return w * h;
}

Result<double> graduation_weighted_deviance(const TableModel& model, std::span<const float> y,
                                            std::span<const float> pred, std::span<const float> weight,
                                            std::optional<std::span<const float>> exposure) {
    const quorvel::ObjectiveTag& tag = model.schema.objective;
    std::vector<double> terms;
    QM_TRY(quorvel::try_resize(terms, y.size(), "graduation deviance terms"));
    quorvel::each_row_chunk(y.size(), quorvel::kRowChunk, [&](std::size_t, std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i)
            terms[i] = graduation_deviance_term(tag.loss, model.link, tag.tweedie_rho, y[i], pred[i], weight[i],
                                                exposure ? (*exposure)[i] : 1.0f);
    });
    double sum = 0.0;
    for (double t : terms) sum += t;
    return sum;
}

Result<TableModel> graduated_model(const TableModel& model, TableBank smoothed,
                                   std::span<const GraduationUpdate> updates) {
    TableModel out = model;
    out.bank = std::move(smoothed);
    if (updates.empty()) return out;
    std::set<std::size_t> seen;
    for (const GraduationUpdate& u : updates) {
        if (!seen.insert(u.table).second)
            return quorvel::err_invalid_input("graduation table {} was updated more than once", u.table);
        QM_TRY(replace_values(out.bank, u));
    }
    if (has_band_map(out.bank)) {
        QM_TRY_ASSIGN(out.bank, quorvel::repurify_bank_under_with(out.bank, out.bank.w, nullptr));
    } else {
        QM_TRY_ASSIGN(out.bank, repurify_plain(out.bank));
    }
    return out;
}

Result<GraduationOutcome> apply_graduation_updates_impl(const TableModel& model, GraduationData data, double alpha,
                                                        std::span<const GraduationUpdate> updates,
                                                        const std::optional<std::vector<std::uint32_t>>& eval_rows,
                                                        std::uint64_t box_budget, bool reanchor) {
    const std::size_t boxes = factored_boxes(model.bank);
    quorvel::SmoothingBudget budget;
    budget.added_boxes = box_budget == 0 ? kMaxAddedBoxes
                                         : std::min<std::uint64_t>(box_budget > boxes ? box_budget - boxes : 0,
                                                                   kMaxAddedBoxes);
    const std::vector<std::uint32_t> numeric = numeric_raw_ids(model);
    QM_TRY_ASSIGN(auto smoothed, quorvel::smooth_high_order(model.bank, numeric, budget, alpha));
    auto& [bank, reports] = smoothed;
    const bool smoothed_any = std::any_of(reports.begin(), reports.end(), [](const auto& r) { return r.applied; });
    if (updates.empty() && !smoothed_any) return GraduationOutcome{model, true, std::move(reports)};
    QM_TRY(check_rows(data, eval_rows));
    QM_TRY_ASSIGN(TableModel graduated, graduated_model(model, std::move(bank), updates));
    QM_TRY_ASSIGN(quorvel::BinnedMatrix m,
                  serve_binned_for_tables(model, std::move(data.columns), std::move(data.cat_x)));
    if (m.n_rows != data.y.size())
        return quorvel::err_shape("graduation design has {} rows but y has {}", m.n_rows, data.y.size());
    if (reanchor && model.link == Link::Log) QM_TRY(reanchor_log(graduated, m, data));
    QM_TRY_ASSIGN(auto old_pred, model.predict_binned_with(m));
    QM_TRY_ASSIGN(auto new_pred, graduated.predict_binned_with(m));
    const std::vector<std::uint32_t> rows = judged_rows(data.y.size(), eval_rows);
    const double factor = eval_rows ? 1.001 : 1.01;
    QM_TRY_ASSIGN(double old_dev, deviance_on(model, old_pred, data, rows));
    QM_TRY_ASSIGN(double new_dev, deviance_on(model, new_pred, data, rows));
    if (!std::isfinite(new_dev) || new_dev > factor * old_dev) return GraduationOutcome{model, false, std::move(reports)};
    QM_TRY(graduated.validate());
    return GraduationOutcome{std::move(graduated), true, std::move(reports)};
}

}  // namespace qpy
