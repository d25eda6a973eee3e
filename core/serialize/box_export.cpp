/*
 * Rewrites every box of a factored effect, whose sides are masks over cells, into boxes that
 * applied together give the same values from thresholds and low-cell lists. export_boxes starts
 * each box as one entry with its corner values and takes that work list through the axes in turn.
 * A joint axis annotates the entries, while a numeric axis replaces each by one copy per term from
 * mask_terms, its corners mixed along that axis by apply_term.
 */
#include "box_export.hpp"

#include <cstddef>
#include <limits>

namespace quorvel {

namespace {

// The rewrite of one numeric mask: a 2x2 coefficient map applied along the
// axis, its threshold and its missing side.
struct MaskTerm {
    // The new high side is c00 * high + c01 * low, the new low side c10 * high + c11 * low.
    double c00, c01, c10, c11;
    float threshold;
    bool missing_left;
    bool identity() const { return c00 == 1.0 && c01 == 0.0 && c10 == 0.0 && c11 == 1.0; }
};

// Terms of a numeric mask over cells 0 (missing) .. n-1 with borders b.
std::vector<MaskTerm> mask_terms(const std::vector<bool>& m, const std::vector<float>& b) {
    const std::size_t n = m.size();
    // j counts the low cells running up from cell 1. One threshold is enough when the run is not
    // empty, stops before the last cell and no low cell follows: 1,1,1,0,0 gives j = 2, border
    // b[1] and missing on the low side.
    std::size_t j = 0;
    while (1 + j < n && m[1 + j]) ++j;
    bool single_run = j >= 1 && j < n - 1;
    for (std::size_t x = j + 1; single_run && x < n; ++x) single_run = !m[x];
    if (single_run) return {MaskTerm{1.0, 0.0, 0.0, 1.0, b[j - 1], static_cast<bool>(m[0])}};

    // Otherwise a first term gives both sides the value of the last cell, and each border where
    // the mask changes adds a step. For 0,0,1,0 the steps are -1 at b[0] and +1 at b[1], so just
    // cell 2 ends at 1.
    const double a = m[n - 1] ? 1.0 : 0.0;
    const float t0 = b.empty() ? 0.0f : b[0];
    std::vector<MaskTerm> terms{MaskTerm{1.0 - a, a, 1.0 - a, a, t0, false}};
    // What the missing cell still lacks. The first step equal to it takes the missing cell on its
    // low side and settles it.
    double r = (m[0] ? 1.0 : 0.0) - a;
    for (std::size_t q = 1; q + 1 < n; ++q) {
        if (m[q] == m[q + 1]) continue;
        const double s = (m[q] ? 1.0 : 0.0) - (m[q + 1] ? 1.0 : 0.0);
        const bool carries = r == s;
        terms.push_back(MaskTerm{0.0, 0.0, -s, s, b[q - 1], carries});
        if (carries) r = 0.0;
    }
    // Left over when all numeric cells agree and the missing cell differs: the two terms cancel on
    // every numeric cell and leave r for missing.
    if (r != 0.0) {
        terms.push_back(MaskTerm{0.0, 0.0, -r, r, t0, true});
        terms.push_back(MaskTerm{0.0, 0.0, r, -r, t0, false});
    }
    return terms;
}

void apply_term(const MaskTerm& term, std::size_t k, std::vector<double>& o) {
    const std::size_t bit = std::size_t{1} << k;
    for (std::size_t s = 0; s < o.size(); ++s) {
        if (s & bit) continue;
        const std::size_t t = s | bit;
        if (t >= o.size()) continue;
        // Both corners are read before either is written, as each new value needs both old ones.
        const double os = o[s], ot = o[t];
        o[s] = term.c00 * os + term.c01 * ot;
        o[t] = term.c10 * os + term.c11 * ot;
    }
}

Status export_joint_axis(const std::vector<bool>& m, std::size_t k, std::vector<FactoredBoxExport>& work) {
    std::vector<std::uint32_t> cells;
    for (std::size_t i = 0; i < m.size(); ++i) {
        if (!m[i]) continue;
        if (i > std::numeric_limits<std::uint32_t>::max())
            return err_internal("factored box joint cell id exceeded u32");
        cells.push_back(static_cast<std::uint32_t>(i));
    }
    for (FactoredBoxExport& e : work) {
        e.missing_left[k] = !m.empty() && m[0];
        e.categorical_low_cells[k] = cells;
    }
    return {};
}

Status export_numeric_axis(const std::vector<bool>& m, const AxisId& axis, std::size_t k,
                           std::vector<FactoredBoxExport>& work) {
    if (m.size() != axis.borders.size() + 2)
        return err_shape("numeric factored mask disagrees with its border grid");
    const std::vector<MaskTerm> terms = mask_terms(m, axis.borders);
    std::vector<FactoredBoxExport> next;
    // Terms multiply across axes: three on one axis and two on the next make six entries.
    next.reserve(work.size() * terms.size());
    for (const FactoredBoxExport& e : work) {
        for (const MaskTerm& term : terms) {
            FactoredBoxExport c = e;
            c.thresholds[k] = term.threshold;
            c.missing_left[k] = term.missing_left;
            if (!term.identity()) apply_term(term, k, c.octants);
            next.push_back(std::move(c));
        }
    }
    work = std::move(next);
    return {};
}

}  // namespace

Result<std::vector<FactoredBoxExport>> export_boxes(const FactoredEffect& effect) {
    QM_TRY(effect.validate_shape());
    const std::size_t d = effect.axes.size();
    std::vector<FactoredBoxExport> out;
    for (const FactoredBox& box : effect.boxes) {
        std::vector<FactoredBoxExport> work{FactoredBoxExport{std::vector<float>(d, 0.0f), std::vector<bool>(d, false),
                                                              std::vector<std::optional<std::vector<std::uint32_t>>>(d),
                                                              box.p}};
        const std::size_t axes = std::min(d, box.low.size());
        for (std::size_t k = 0; k < axes; ++k) {
            const AxisId& axis = effect.axes[k];
            if (axis.joint_channels) {
                QM_TRY(export_joint_axis(box.low[k], k, work));
            } else {
                QM_TRY(export_numeric_axis(box.low[k], axis, k, work));
            }
        }
        out.insert(out.end(), std::make_move_iterator(work.begin()), std::make_move_iterator(work.end()));
    }
    return out;
}

}  // namespace quorvel
