/*
 * Softens the steps of factored effects along numeric axes by appending pairs of correction boxes
 * to the existing ones. Each pair draws two neighbouring cells toward each other without changing
 * the weighted mean along that axis. An effect is first costed against the box and mask budget,
 * then expanded on a copy, and replaced only when its coefficients and variance are finite. The
 * allowance is shared across the bank, so earlier effects claim it first. Skipped effects are
 * reported too, with the reason, and the reports can be written as JSON.
 */
#include "high_order_smoothing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "../serialize/json_record.hpp"

namespace quorvel {

namespace {

constexpr std::size_t kSat = std::numeric_limits<std::size_t>::max();

// Saturating sums and products keep an overflowing cost estimate at the maximum, where wrapping
// could make it look small enough for the budget.
std::size_t sat_add(std::size_t a, std::size_t b) { return a > kSat - b ? kSat : a + b; }
std::size_t sat_mul(std::size_t a, std::size_t b) { return b != 0 && a > kSat / b ? kSat : a * b; }

// Returns positions within the effect's axes, not raw feature ids. Three cells are the minimum
// because cell 0 takes no part in smoothing: cells 1 and 2 then form the single possible boundary.
std::vector<std::size_t> candidate_axes(const FactoredEffect& f, std::span<const std::uint32_t> numeric_raw) {
    std::vector<std::size_t> out;
    for (std::size_t k = 0; k < f.axes.size(); ++k) {
        const bool numeric = std::find(numeric_raw.begin(), numeric_raw.end(), f.u[k].value) != numeric_raw.end();
        if (numeric && f.axes[k].cells >= 3) out.push_back(k);
    }
    return out;
}

// Strict positivity matters because add_pair divides by the cell weights, and a sum of 1 is what
// makes its boxes centred. The negated comparisons also reject NaN.
bool normalised_weights(const FactoredEffect& f) {
    for (std::size_t k = 0; k < f.axes.size(); ++k) {
        if (k >= f.per_axis_w.size() || f.per_axis_w[k].size() != f.axes[k].cells) return false;
        double s = 0.0;
        for (double w : f.per_axis_w[k]) {
            if (!std::isfinite(w) || !(w > 0.0)) return false;
            s += w;
        }
        if (!(std::abs(s - 1.0) <= 1e-10)) return false;
    }
    return true;
}

// Present cells p (1 <= p <= n-2) where the box's flag changes at p + 1.
template <class F>
void for_boundaries(const FactoredBox& b, std::size_t k, std::size_t n, F&& f) {
    // Writing the bound as p + 2 <= n avoids an unsigned underflow for tiny n. With n = 5 and
    // flags 1, 1, 0, 0 in cells 1 to 4, only p = 2 is reported.
    for (std::size_t p = 1; p + 2 <= n; ++p)
        if (b.low[k][p] != b.low[k][p + 1]) f(p);
}

std::size_t mask_size(const FactoredBox& b) {
    std::size_t s = 0;
    for (const auto& m : b.low) s = sat_add(s, m.size());
    return s;
}

// Appends the correction pair of one boundary of one box.
void add_pair(const FactoredEffect& f, const FactoredBox& b, std::size_t k, std::size_t p, double c,
              std::vector<FactoredBox>& out) {
    // Corner indices are bit masks in which bit k is set where the axis flag is true. With weights
    // 0.2 and 0.4, c = 0.5 and delta = 3, m is 0.1 and g is 0.15. The first box holds 0.6 in cell
    // p and -0.15 elsewhere, the second -0.225 in cell p + 1 and 0.15 elsewhere, so each averages
    // to zero along the axis. Together they add 0.75 to p, subtract 0.375 from p + 1 and cancel in
    // other cells, narrowing the gap from 3 to 1.875.
    const std::vector<double>& w = f.per_axis_w[k];
    const double m = std::min(w[p], w[p + 1]) / 2.0;
    const std::size_t d = f.axes.size(), corners = std::size_t{1} << d, bit = std::size_t{1} << k;
    FactoredBox a{std::vector<double>(corners, 0.0), b.low}, bb{std::vector<double>(corners, 0.0), b.low};
    a.low[k].assign(b.low[k].size(), false);
    bb.low[k].assign(b.low[k].size(), false);
    a.low[k][p] = true;
    bb.low[k][p + 1] = true;
    for (std::size_t s = 0; s < corners; ++s) {
        // Corners are handled in pairs that differ only in bit k, so each pair is visited once,
        // from its member with the bit clear.
        if (s & bit) continue;
        const std::size_t t = s | bit;
        const std::size_t sp = b.low[k][p] ? t : s, sq = b.low[k][p + 1] ? t : s;
        const double delta = b.p[sq] - b.p[sp];
        const double g = (c * m) * delta;
        a.p[s] = -g;
        a.p[t] = ((m / w[p]) * c) * delta - g;
        bb.p[s] = g;
        bb.p[t] = ((m / w[p + 1]) * (-c)) * delta + g;
    }
    out.push_back(std::move(a));
    out.push_back(std::move(bb));
}

HighOrderSmoothingReport skip(HighOrderSmoothingReport rep, const char* why) {
    rep.skipped = why;
    return rep;
}

// Bank-wide allowance still unspent. It is reduced only after an effect has been replaced, so a
// skipped effect leaves its share to later ones.
struct Remaining {
    std::size_t boxes, masks;
};

Result<HighOrderSmoothingReport> smooth_effect(FactoredEffect& f, std::size_t idx,
                                               std::span<const std::uint32_t> numeric_raw,
                                               const SmoothingBudget& budget, double alpha, Remaining& left) {
    HighOrderSmoothingReport rep{f.u.raw_ids(), idx, alpha, f.boxes.size(), f.boxes.size(), false, std::nullopt};
    if (f.u.order() < kFactoredMinOrder || f.u.order() > kFactoredMaxOrder)
        return err_invalid_input("higher-order smoothing expects factored order 3 through 8");
    QM_TRY(f.validate_shape());
    const std::vector<std::size_t> cand = candidate_axes(f, numeric_raw);
    if (cand.empty()) return skip(rep, "no numeric axis with two finite cells");
    if (!normalised_weights(f))
        return err_invalid_input("higher-order smoothing requires normalized positive product weights");
    // This dry count visits the same boundaries as the expansion below, so an over-budget effect
    // is skipped before its boxes are allocated. Each boundary costs two boxes, and each of those
    // carries a full set of masks over all axes.
    std::size_t add_boxes = 0, add_masks = 0;
    for (const FactoredBox& b : f.boxes)
        for (std::size_t k : cand)
            for_boundaries(b, k, f.axes[k].cells, [&](std::size_t) {
                add_boxes = sat_add(add_boxes, 2);
                add_masks = sat_add(add_masks, sat_mul(2, mask_size(b)));
            });
    if (add_boxes == 0) return skip(rep, "no finite numeric mask boundaries");
    if (sat_add(f.boxes.size(), add_boxes) > budget.box_cap || add_boxes > left.boxes || add_masks > left.masks)
        return skip(rep, "factored smoothing expansion budget");

    // The strength is divided among the candidate axes: alpha 0.6 over three axes gives 0.2 each.
    const double c = alpha / static_cast<double>(cand.size());
    std::vector<FactoredBox> boxes = f.boxes;
    // Pairs are computed from the original boxes and appended to the copy, so corrections never
    // feed into one another and the loop's own container does not grow.
    for (const FactoredBox& b : f.boxes)
        for (std::size_t k : cand)
            for_boundaries(b, k, f.axes[k].cells, [&](std::size_t p) { add_pair(f, b, k, p, c, boxes); });
    for (const FactoredBox& b : boxes)
        for (double x : b.p)
            if (!std::isfinite(x)) return err_invalid_input("nonfinite higher-order smoothing coefficient");
    FactoredEffect smoothed = f;
    smoothed.boxes = std::move(boxes);
    smoothed.variance = smoothed.compute_variance();
    if (!std::isfinite(smoothed.variance)) return err_invalid_input("nonfinite smoothed variance");
    f = std::move(smoothed);
    left.boxes -= add_boxes;
    left.masks -= add_masks;
    rep.applied = true;
    rep.boxes_after = rep.boxes_before + add_boxes;
    return rep;
}

}  // namespace

Result<std::pair<TableBank, std::vector<HighOrderSmoothingReport>>> smooth_high_order(
    const TableBank& bank, std::span<const std::uint32_t> numeric_raw, const SmoothingBudget& budget, double alpha) {
    if (!std::isfinite(alpha) || alpha < 0.0 || alpha > 1.0)
        return err_invalid_input("higher-order smoothing alpha must be finite and in [0,1]");
    TableBank out = bank;
    std::vector<HighOrderSmoothingReport> reports;
    // Zero strength returns an unchanged copy with no reports, and does so before the
    // joint-measure test, so a joint bank is accepted here.
    if (alpha == 0.0) return std::pair{std::move(out), std::move(reports)};
    if (bank.w.kind == RefMeasureKind::Joint)
        return err_invalid_input("higher-order smoothing requires a product reference measure");
    Remaining left{budget.added_boxes, budget.added_masks};
    for (std::size_t i = 0; i < out.factored.size(); ++i) {
        QM_TRY_ASSIGN(HighOrderSmoothingReport r, smooth_effect(out.factored[i], i, numeric_raw, budget, alpha, left));
        reports.push_back(std::move(r));
    }
    return std::pair{std::move(out), std::move(reports)};
}

namespace {

using R = HighOrderSmoothingReport;
constexpr FieldDesc<R> kReportFields[] = {
    field<&R::features>("features"),
    field<&R::factored_idx>("factored_idx"),
    field<&R::alpha>("alpha"),
    field<&R::boxes_before>("boxes_before"),
    field<&R::boxes_after>("boxes_after"),
    field<&R::applied>("applied"),
    field<&R::skipped>("skipped"),
};
// The element count in this text has to agree with the seven entries of the field list above.
constexpr RecordDesc<R> kReport{"struct HighOrderSmoothingReport", "struct HighOrderSmoothingReport with 7 elements",
                                kReportFields};

}  // namespace

QUORVEL_RECORD_CODEC(HighOrderSmoothingReport, kReport)

std::string smoothing_reports_json(std::span<const HighOrderSmoothingReport> reports) {
    return list_to_json_text(reports, JsonWriter::Layout::Compact);
}

}  // namespace quorvel
