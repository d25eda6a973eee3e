/*
 * Prunes a model into a validated table model using held-out selection rows. The model is first
 * explained as a bank, which can be widened with candidate supports by fitting a correction to
 * what the bank leaves unexplained. The selection rows are then split into folds, prune_bank
 * chooses what to keep on them, and the surviving bank can be reanchored before it is moved into
 * the result. Widening has to precede pruning so that the added supports compete with the rest,
 * and the fold buffers must stay alive while pruning reads them through views.
 */
#include "driver.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "../explain/driver.hpp"
#include "../tables/variance.hpp"
#include "../explain/plan.hpp"
#include "../tables/bank_scorer.hpp"
#include "../util/alloc.hpp"
#include "../format.hpp"
#include "../util/profiler.hpp"
#include "cell_fit.hpp"
#include "path.hpp"
#include "../engine/retention.hpp"
#include "../tables/feature_set_ids.hpp"

namespace quorvel {

namespace {

// One fold's row subset and gathered targets, weights and offsets.
struct FoldBuffers {
    // fold_views hands out a pointer to this matrix and spans over the vectors below, so a
    // FoldBuffers must not be moved, resized or destroyed while its view is in use.
    BinnedMatrix matrix;
    std::vector<float> y, w, offset;
};

// A correction support's coarse cells are indexed in 16 bits.
constexpr std::uint64_t kMaxCoarseWidth = 65536;

Result<FoldBuffers> build_fold(const BinnedMatrix& rows, std::span<const std::uint64_t> fold_rows,
                               std::span<const float> y, std::span<const float> weight,
                               std::optional<std::span<const float>> offset) {
    FoldBuffers fb;
    QM_TRY_ASSIGN(fb.matrix, subset_binned(rows, fold_rows));
    QM_TRY(try_reserve(fb.y, fold_rows.size(), "prune fold buffers"));
    QM_TRY(try_reserve(fb.w, fold_rows.size(), "prune fold buffers"));
    // Values are appended in fold_rows order, so entry i belongs to fold_rows[i]. Each index is
    // checked before it is read, and one bad row fails the whole fold.
    for (std::uint64_t r : fold_rows) {
        if (r >= y.size()) return err_invalid_input("selection row {} out of y range", r);
        fb.y.push_back(y[r]);
        if (r >= weight.size()) return err_invalid_input("selection row {} out of w range", r);
        fb.w.push_back(weight[r]);
    }
    if (offset) {
        QM_TRY(try_reserve(fb.offset, fold_rows.size(), "prune fold buffers"));
        for (std::uint64_t r : fold_rows) {
            if (r >= offset->size()) return err_invalid_input("selection row {} out of offset range", r);
            fb.offset.push_back((*offset)[r]);
        }
    }
    return fb;
}

Result<std::vector<FoldBuffers>> build_folds(const BinnedMatrix& rows, std::span<const std::uint64_t> sel_rows,
                                             std::uint64_t n_folds, std::span<const float> y,
                                             std::span<const float> weight,
                                             std::optional<std::span<const float>> offset) {
    std::vector<FoldBuffers> out;
    for (const auto& fold_rows : split_selection(sel_rows, n_folds)) {
        QM_TRY_ASSIGN(FoldBuffers fb, build_fold(rows, fold_rows, y, weight, offset));
        out.push_back(std::move(fb));
    }
    return out;
}

// The flag, not the buffer's emptiness, decides whether a fold has an offset, so callers must pass
// true only when build_folds was given one.
std::vector<PruneFold> fold_views(const std::vector<FoldBuffers>& buffers, bool with_offset) {
    std::vector<PruneFold> out;
    for (const FoldBuffers& fb : buffers)
        out.push_back(PruneFold{&fb.matrix, fb.y, fb.w,
                                with_offset ? std::optional<std::span<const float>>(fb.offset) : std::nullopt});
    return out;
}

void ff_decline_reason(std::string_view reason) {
    if (prof::present_now()) prof::emit(format("[fold-fidelity] declined: {}\n", reason));
}

// How many coarse cells the correction fit would give the support: beyond
// what its design can index, the candidate is left out rather than failing
// the fit.
bool coarse_width_fits(const TableBank& bank, std::span<const std::uint32_t> ids, std::uint32_t coarse_cells) {
    // With 24 coarse cells and axes of at least 24 bins, three axes give 13824 and pass, while
    // four give 331776 and are refused. Testing after every factor keeps the product far below
    // 64-bit overflow. The ids index merged_grids unchecked, so they must already be in range.
    std::uint64_t width = 1;
    for (const std::uint32_t id : ids) {
        const std::uint64_t cells = bank.merged_grids[id].n_bins;
        // An axis never gets more coarse cells than it has bins: 10 bins under a setting of 24
        // count as 10. Both a zero setting and a grid without bins count as 1, so the width cannot
        // collapse to zero.
        const std::uint64_t g = std::max<std::uint64_t>(std::min<std::uint64_t>(std::max(coarse_cells, 1u), cells), 1);
        width *= g;
        if (width >= kMaxCoarseWidth) return false;
    }
    return true;
}

// Candidates in the given order, sorted and deduplicated each, that the bank
// lacks and whose cell count fits: 2 to 8 ids below the axis count, not a
// bank support, not a superset of a factored support, not repeated.
std::vector<FeatureSet> admit_candidates(const TableBank& bank, const FoldFidelity& ff, std::size_t n_axes) {
    const std::vector<FeatureSet> have = bank_supports(bank);
    std::vector<FeatureSet> out;
    for (const auto& cand : ff.candidates) {
        const FeatureSet u = normalised_feature_set(cand);
        const std::vector<std::uint32_t> ids = u.raw_ids();
        if (ids.size() < 2 || ids.size() > 8 || ids.back() >= n_axes) continue;
        if (std::find(have.begin(), have.end(), u) != have.end() || std::find(out.begin(), out.end(), u) != out.end())
            continue;
        // std::includes needs both supports sorted. A factored support {1, 2} rules out {1, 2, 5}
        // but not {1, 5}.
        const bool over_factored = std::any_of(bank.factored.begin(), bank.factored.end(), [&](const FactoredEffect& f) {
            return std::includes(u.begin(), u.end(), f.u.begin(), f.u.end());
        });
        if (over_factored) continue;
        std::uint64_t cells = 1;
        bool fits = true;
        for (std::uint32_t id : ids) {
            const std::uint64_t bins = id < bank.merged_grids.size() ? bank.merged_grids[id].n_bins : 0;
            // The division detects overflow before the multiplication happens, and the bins != 0
            // test guards that division.
            if (id >= bank.merged_grids.size() || (bins != 0 && cells > UINT64_MAX / bins)) {
                fits = false;
                break;
            }
            cells *= bins;
        }
        // The order of these tests matters: `fits` is false when an id lies outside merged_grids,
        // and short-circuiting then keeps coarse_width_fits from indexing with it.
        if (fits && cells <= ff.max_cells && coarse_width_fits(bank, ids, ff.coarse_cells)) out.push_back(u);
    }
    return out;
}

// One more than the highest raw id in the provenance, or 0 when there are no axes. Widening to
// size_t before adding 1 keeps the largest id from wrapping.
std::size_t raw_span(const Model& model) {
    std::size_t n = 0;
    for (const AxisProvenance& p : model.provenance) n = std::max<std::size_t>(n, std::size_t{p.raw.value} + 1);
    return n;
}

// The rows come out in ascending order, and an all-false mask gives an empty list, which the
// caller later meets as a fit count of 0.
std::vector<std::uint64_t> mask_rows(const std::vector<bool>& mask) {
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < mask.size(); ++i)
        if (mask[i]) out.push_back(i);
    return out;
}

CellRefitSpec fold_refit_settings(const FoldFidelity& ff, const WorkingSteps& steps) {
    CellRefitSpec s;
    // The base is the mean hessian per fit row times base_scale: a sum of 50 over 200 rows with
    // scale 4 gives 1.0. This ties it to the objective's own curvature. fit_count must be
    // non-zero, which the caller checks first.
    s.base = steps.h_sum / static_cast<double>(steps.fit_count) * ff.base_scale;
    s.gamma = ff.gamma;
    s.pilot_iters = 30;
    s.refit_iters = 100;
    s.tol = 1e-4;
    s.max_fit_rows = 1000000;
    s.coarse_cells = ff.coarse_cells;
    return s;
}

Status check_dense_factored_disjoint(const TableBank& bank) {
    for (const EffectTable& t : bank.tables)
        for (const FactoredEffect& f : bank.factored)
            if (t.u == f.u) return err_internal("fold fidelity: support {:?} ended up both dense and factored", t.u);
    return {};
}

// Widens the explained bank with the admitted candidate supports; returns
// how many went into the correction fit (0 when declined).
Result<std::size_t> augment_bank_to_candidates(TableBank& bank, const ModelRows& in, const FoldFidelity& ff) {
    const Model& model = in.model;
    const BinnedMatrix& rows = in.rows;
    // Each decline returns 0 with the bank untouched, so pruning can go on with the bank as
    // explained. Only shape, allocation and computation failures are errors.
    if (model.correction) {
        ff_decline_reason("fit-time cell correction present");
        return 0;
    }
    // Fewer distinct raw ids than axes means that some axes share one. Raw ids 0, 1, 1 span 2
    // across 3 axes, so the model is declined.
    if (raw_span(model) < model.provenance.size()) {
        ff_decline_reason("multi-channel model (raw id != axis id)");
        return 0;
    }
    const std::vector<FeatureSet> admitted = admit_candidates(bank, ff, model.provenance.size());
    if (admitted.empty()) {
        ff_decline_reason("fold bank already covers every candidate");
        return 0;
    }
    if (ff.fit_rows.size() != rows.n_rows)
        return err_shape("fold fidelity fit_rows len {} != serve rows {}", ff.fit_rows.size(), rows.n_rows);
    QM_TRY_ASSIGN(std::vector<double> scores, try_alloc<double>(rows.n_rows, "fold fidelity scores"));
    // The scores come from the explained bank, not from the model, so the correction is fitted to
    // what this bank still lacks.
    QM_TRY(score_bank_binned(bank, model.schema.cat_encoders, rows, scores));
    QM_TRY_ASSIGN(const WorkingSteps steps,
                  working_steps(scores, in.y, in.weight, in.offset, in.objective, mask_rows(ff.fit_rows)));
    // Every ordinary hessian is floored above zero, so once there are fit rows the second test
    // mainly catches a NaN sum. Writing it as !(x > 0) matters, because x <= 0 would be false for
    // NaN.
    if (steps.fit_count == 0 || !(steps.h_sum > 0.0)) {
        ff_decline_reason("no positive-weight fit rows");
        return 0;
    }
    std::vector<std::vector<std::uint32_t>> supports;
    for (const FeatureSet& u : admitted) supports.push_back(u.raw_ids());
    // mass_view points into this vector, which therefore has to outlive the purification call.
    const std::optional<std::vector<float>> mass = measure_mass(in.measure, in.weight, in.offset);
    std::optional<std::span<const float>> mass_view;
    if (mass) mass_view = std::span<const float>(*mass);
    // The same rows serve for both fitting and purifying. Rows outside the mask carry zero weight
    // in the steps, yet they still take part in the purification.
    QM_TRY_ASSIGN(const TableBank purified, purified_cell_correction(model, rows, rows, in.measure, mass_view, steps,
                                                                     supports, fold_refit_settings(ff, steps)));
    // The bank is first changed here, after the correction has been fitted and purified, so an
    // earlier error leaves it as it was.
    QM_TRY(add_bank_assign(bank, purified));
    // Checked after the merge because that is what can add dense tables. A support held in both
    // forms is reported as an internal error instead of reaching the pruning.
    QM_TRY(check_dense_factored_disjoint(bank));
    return admitted.size();
}

Status run_fold_fidelity(TableBank& bank, const ModelRows& in, const FoldFidelity& ff) {
    const auto t0 = std::chrono::steady_clock::now();
    // A declined augmentation arrives as n = 0 and still counts as success.
    QM_TRY_ASSIGN(const std::size_t n, augment_bank_to_candidates(bank, in, ff));
    prof_ms(t0, "fold fidelity (candidate-bank augment)");
    if (prof::present_now())
        prof::emit(format("[fold-fidelity] augmented {} candidate supports (bank now {} tables)\n", n,
                          bank.tables.size()));
    return {};
}

}  // namespace

Result<TableBank> explain_full_bank(const Model& model, const BinnedMatrix& rows, std::span<const float> weight,
                                    std::optional<std::span<const float>> offset, RefMeasure measure) {
    // The optional vector owns the mass and the view borrows it, so both stay in this scope until
    // the explanation returns. Without a mass the view stays empty.
    const std::optional<std::vector<float>> mass = measure_mass(measure, weight, offset);
    std::optional<std::span<const float>> mass_view;
    if (mass) mass_view = std::span<const float>(*mass);
    return explain_bank_with_mass(model, rows, measure, TableBudget::engine_default(), false, mass_view);
}

Result<PruneResult> prune_model_to_tables_pinned(const PruneRequest& req) {
    if (req.sel_rows.empty())
        return err_invalid_input("prune_model_to_tables requires a non-empty held-out selection set");
    const Model& model = req.model;
    return catch_allocation("prune driver", [&]() -> Result<PruneResult> {
        auto t0 = std::chrono::steady_clock::now();
        QM_TRY_ASSIGN(TableBank full, explain_full_bank(model, req.rows, req.weight, req.offset, req.measure));
        prof_ms(t0, "explain (bank build, ungated)");
        // Widening edits `full` in place, so prune_bank below sees the added supports as part of
        // the bank.
        if (req.fold_fidelity) QM_TRY(run_fold_fidelity(full, req, *req.fold_fidelity));
        // Folds are built from the selection rows alone, whereas the explanation above and the
        // reanchoring below use all of req.rows.
        QM_TRY_ASSIGN(const std::vector<FoldBuffers> buffers,
                      build_folds(req.rows, req.sel_rows, req.n_folds, req.y, req.weight, req.offset));
        // These are views into `buffers`, which is const and lives to the end of the lambda, so
        // they stay valid throughout prune_bank.
        const std::vector<PruneFold> folds = fold_views(buffers, req.offset.has_value());
        t0 = std::chrono::steady_clock::now();
        QM_TRY_ASSIGN(auto pruned, prune_bank(full, model.schema.cat_encoders, folds, req.objective, req.config));
        prof_ms(t0, "prune_bank (select)");
        // Both names refer to parts of `pruned`, so reanchoring edits the pruned bank itself and
        // the later moves take from it without copying.
        auto& [bank, report] = pruned;
        if (req.reanchor) {
            t0 = std::chrono::steady_clock::now();
            // This has to run while `bank` still holds its tables, because the next step moves
            // them into the table model.
            QM_TRY(reanchor_bank_on_link(bank, model.schema.cat_encoders, req.rows, req.y, req.weight, req.offset,
                                         req.objective));
            prof_ms(t0, "reanchor");
        }
        TableModel tm = TableModel::from_model_and_bank(model, std::move(bank));
        // Validation covers the assembled model, after pruning and any reanchoring, so a failure
        // returns an error instead of a result.
        QM_TRY(tm.validate());
        return PruneResult{std::move(tm), std::move(report)};
    });
}

}  // namespace quorvel
