/*
 * Restricts a bank to chosen supports, measures it on subsets of rows and moves its intercept.
 * Cutting and re-anchoring are separate steps: retain_tables returns a copy that still has the old
 * f0, and reanchor_bank_on_link then scores the rows, derives a shift on the loss's link and adds
 * it to f0. That last function is the only one here that changes an object the caller passes in;
 * the others return new values and share no state.
 */
#include "retention.hpp"

#include <algorithm>
#include <cmath>

#include "../scoring/cell_maps.hpp"
#include "../tables/bank_scorer.hpp"
#include "../util/alloc.hpp"
#include "reanchor.hpp"

namespace quorvel {

namespace {

// A linear search by FeatureSet equality, so a support that merely overlaps a kept one does not
// match, and an empty keep-set matches nothing.
bool in_keep(std::span<const FeatureSet> keep, const FeatureSet& u) {
    return std::find(keep.begin(), keep.end(), u) != keep.end();
}

// The bank's score of every row of the design.
Result<std::vector<double>> score_all_rows(const TableBank& bank, const CatEncoderStore& encoders,
                                           const BinnedMatrix& m) {
    // No offset is passed in here, so whoever uses these scores adds it per row.
    QM_TRY_ASSIGN(std::vector<double> scores, try_alloc<double>(m.n_rows, "reanchor scores"));
    QM_TRY(score_bank_binned(bank, encoders, m, scores));
    return scores;
}

}  // namespace

// Entry i below tables.size() belongs to dense table i, and later entries to factored effect i -
// tables.size(). A support held by both kinds is listed twice.
std::vector<FeatureSet> bank_supports(const TableBank& bank) {
    std::vector<FeatureSet> out;
    out.reserve(bank.tables.size() + bank.factored.size());
    for (const EffectTable& t : bank.tables) out.push_back(t.u);
    for (const FactoredEffect& f : bank.factored) out.push_back(f.u);
    return out;
}

// Fields are copied one by one, so a field of TableBank that is not assigned here keeps its
// default in the result. With an empty keep-set no effect is left, only the intercept and the
// shared settings.
TableBank retain_tables(const TableBank& bank, std::span<const FeatureSet> keep) {
    TableBank out;
    out.f0 = bank.f0;
    out.merged_grids = bank.merged_grids;
    out.w = bank.w;
    for (const EffectTable& t : bank.tables)
        if (in_keep(keep, t.u)) out.tables.push_back(t);
    for (const FactoredEffect& f : bank.factored)
        if (in_keep(keep, f.u)) out.factored.push_back(f);
    // A total taken over the full set of effects would not describe a smaller one. It is cleared
    // even when every effect was kept.
    out.joint_variance.reset();
    return out;
}

// Rows {4, 4, 0} give n_rows 3 and columns holding the old values 4, 4, 0. Grids and provenance
// are taken over whole, so a bin byte means the same in the subset as in the source.
Result<BinnedMatrix> subset_binned(const BinnedMatrix& m, std::span<const std::uint64_t> rows) {
    return catch_allocation("prune row subset", [&]() -> Result<BinnedMatrix> {
        BinnedMatrix out;
        out.data.reserve(m.data.size());
        for (const auto& col : m.data) {
            std::vector<std::uint8_t> c(rows.size());
            for (std::size_t i = 0; i < rows.size(); ++i) {
                // Checked against each column's own length before the read, so one short column
                // fails the whole call instead of leaving a partial matrix.
                if (rows[i] >= col.size()) return err_invalid_input("prune selection row {} out of column range", rows[i]);
                c[i] = col[rows[i]];
            }
            out.data.push_back(std::move(c));
        }
        out.grids = m.grids;
        out.provenance = m.provenance;
        out.n_rows = static_cast<std::uint32_t>(rows.size());
        return out;
    });
}

std::optional<std::vector<float>> measure_mass(const RefMeasure& measure, std::span<const float> weight,
                                               OptRows offset) {
    // Absent means that this measure has no row mass, which differs from the empty vector that
    // empty weights give.
    if (measure.kind != RefMeasureKind::ExposureMarginals) return std::nullopt;
    if (!offset) return std::vector<float>(weight.begin(), weight.end());
    const std::size_t n = std::min(weight.size(), offset->size());
    std::vector<float> mass(n);
    // The offset is on the log scale: a weight of 3 with offset 0.693 gives a mass of about 6, and
    // an offset of 0 leaves the weight as it is.
    for (std::size_t i = 0; i < n; ++i) mass[i] = weight[i] * std::exp((*offset)[i]);
    return mass;
}

// Gathers the listed rows into dense buffers, so the loss sees them in list order and a row listed
// twice counts twice.
Result<double> rows_deviance(std::span<const double> scores, std::span<const std::uint64_t> rows,
                             std::span<const float> y, std::span<const float> weight, OptRows offset,
                             const Loss& loss) {
    QM_TRY_ASSIGN(std::vector<float> ys, try_alloc<float>(rows.size(), "rows deviance buffers"));
    QM_TRY_ASSIGN(std::vector<float> ws, try_alloc<float>(rows.size(), "rows deviance buffers"));
    QM_TRY_ASSIGN(std::vector<float> raw, try_alloc<float>(rows.size(), "rows deviance buffers"));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::uint64_t r = rows[i];
        if (r >= scores.size() || r >= y.size() || r >= weight.size())
            return err_invalid_input("rows deviance row {} outside the score, target or weight list", r);
        ys[i] = y[r];
        ws[i] = weight[r];
        // A row beyond the offset list counts as offset zero here, while reanchor_shift refuses a
        // short list.
        const float off = offset && r < offset->size() ? (*offset)[r] : 0.0f;
        raw[i] = static_cast<float>(scores[r]) + off;
    }
    QM_TRY_ASSIGN(const float d, loss.deviance(ys, raw, ws));
    return static_cast<double>(d);
}

// With y {4, 1}, weights {1, 2} and predictions {1, 1}, the observed total is 6 and the predicted
// 3, so the shift is ln 2, about 0.693. Under a log link that doubles every prediction and the
// totals meet; under another link it would not, so link_reanchor_shift comes here for Link::Log
// alone.
Result<double> reanchor_shift(std::span<const double> scores, std::span<const float> y, std::span<const float> weight,
                              OptRows offset, const Loss& loss) {
    if (scores.empty()) return 0.0;
    // A short offset would silently drop exposure from the predicted side.
    if (offset && offset->size() < scores.size())
        return err_shape("reanchor offset len {} < {} scored rows", offset->size(), scores.size());
    double a = 0.0, b = 0.0;
    for (std::size_t i = 0; i < scores.size(); ++i) {
        if (i >= weight.size()) return err_invalid_input("reanchor w out of range");
        if (i >= y.size()) return err_invalid_input("reanchor y out of range");
        // The length check above has ruled out a short offset, so zero here stands for no offset
        // at all.
        const float off = offset && i < offset->size() ? (*offset)[i] : 0.0f;
        const float raw = static_cast<float>(scores[i]) + off;
        const float mu = loss.pred_from_raw(raw);
        // Both factors are widened before the product, so the long sums run in 64 bits.
        a += static_cast<double>(y[i]) * static_cast<double>(weight[i]);
        b += static_cast<double>(mu) * static_cast<double>(weight[i]);
    }
    // A total that is not a number, or infinite, means a prediction or a
    // product overflowed: a shift from it would be NaN or infinite, or
    // would hide the overflow, so the call fails.
    if (!std::isfinite(a)) return err_invalid_input("reanchor observed total {} is not finite and positive", a);
    if (!std::isfinite(b)) return err_invalid_input("reanchor predicted total {} is not finite and positive", b);
    // A zero or negative total (no claims at all, say) has no logarithm to
    // anchor to: the intercept is left as it is.
    if (!(a > 0.0 && b > 0.0)) return 0.0;
    return std::log(a / b);
}

// Neighbouring scores can become equal: 16777217 turns into 16777216.
Result<std::vector<float>> narrow_scores(std::span<const double> scores) {
    QM_TRY_ASSIGN(std::vector<float> out, try_alloc<float>(scores.size(), "narrowed scores"));
    for (std::size_t i = 0; i < scores.size(); ++i) out[i] = static_cast<float>(scores[i]);
    return out;
}

namespace {

Result<double> narrowed_delta(Link link, std::span<const double> scores, std::span<const float> y,
                              std::span<const float> weight, OptRows offset) {
    // The offset stays separate from the narrowed scores and is handed on as its own argument.
    QM_TRY_ASSIGN(const std::vector<float> raw, narrow_scores(scores));
    return reanchor_delta(link, y, weight, raw, offset);
}

// Scores the bank, then adds the shift `shift_of(scores)` to its f0.
template <class Shift>
Status shift_bank(TableBank& bank, const CatEncoderStore& encoders, const BinnedMatrix& m, Shift&& shift_of) {
    QM_TRY_ASSIGN(const std::vector<double> scores, score_all_rows(bank, encoders, m));
    QM_TRY_ASSIGN(const double shift, shift_of(std::span<const double>(scores)));
    // Both steps that can fail have returned by now, which is what keeps f0 intact on an error.
    // The shift is relative to the current scores, so it is added, not assigned.
    bank.f0 += shift;
    return {};
}

}  // namespace

// Adding a constant under a log link scales the whole total by one factor, hence the closed form;
// the other links go through reanchor_delta.
Result<double> link_reanchor_shift(std::span<const double> scores, std::span<const float> y,
                                   std::span<const float> weight, OptRows offset, const Loss& loss) {
    const Link link = loss.link();
    if (link == Link::Log) return reanchor_shift(scores, y, weight, offset, loss);
    return narrowed_delta(link, scores, y, weight, offset);
}

Status reanchor_bank_on_link(TableBank& bank, const CatEncoderStore& encoders, const BinnedMatrix& m,
                             std::span<const float> y, std::span<const float> weight, OptRows offset,
                             const Loss& loss) {
    // The lambda holds references to the arguments, which is sound because shift_bank calls it
    // before returning.
    return shift_bank(bank, encoders, m, [&](std::span<const double> s) {
        return link_reanchor_shift(s, y, weight, offset, loss);
    });
}

}  // namespace quorvel
