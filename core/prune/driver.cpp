#include "driver.hpp"

#include <chrono>

#include "../explain/driver.hpp"
#include "../explain/plan.hpp"
#include "../util/alloc.hpp"
#include "retention.hpp"

namespace quorvel {

namespace {

// One fold's row subset and gathered targets, weights and offsets.
struct FoldBuffers {
    BinnedMatrix matrix;
    std::vector<float> y, w, offset;
};

// Position i of the selection rows goes to fold i mod k.
std::vector<std::vector<std::uint64_t>> split_folds(std::span<const std::uint64_t> sel_rows, std::uint64_t n_folds) {
    const std::size_t k = n_folds == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(n_folds, sel_rows.size()));
    std::vector<std::vector<std::uint64_t>> out(k);
    for (std::size_t i = 0; i < sel_rows.size(); ++i) out[i % k].push_back(sel_rows[i]);
    return out;
}

Result<FoldBuffers> build_fold(const BinnedMatrix& rows, std::span<const std::uint64_t> fold_rows,
                               std::span<const float> y, std::span<const float> weight,
                               std::optional<std::span<const float>> offset) {
    FoldBuffers fb;
    QM_TRY_ASSIGN(fb.matrix, subset_binned(rows, fold_rows));
    QM_TRY(try_reserve(fb.y, fold_rows.size(), "prune fold buffers"));
    QM_TRY(try_reserve(fb.w, fold_rows.size(), "prune fold buffers"));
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
    for (const auto& fold_rows : split_folds(sel_rows, n_folds)) {
        QM_TRY_ASSIGN(FoldBuffers fb, build_fold(rows, fold_rows, y, weight, offset));
        out.push_back(std::move(fb));
    }
    return out;
}

std::vector<PruneFold> fold_views(const std::vector<FoldBuffers>& buffers, bool with_offset) {
    std::vector<PruneFold> out;
    for (const FoldBuffers& fb : buffers)
        out.push_back(PruneFold{&fb.matrix, fb.y, fb.w,
                                with_offset ? std::optional<std::span<const float>>(fb.offset) : std::nullopt});
    return out;
}

}  // namespace

Result<TableBank> explain_full_bank(const Model& model, const BinnedMatrix& rows, std::span<const float> weight,
                                    std::optional<std::span<const float>> offset, RefMeasure measure) {
    const std::optional<std::vector<float>> mass = measure_mass(measure, weight, offset);
    std::optional<std::span<const float>> mass_view;
    if (mass) mass_view = std::span<const float>(*mass);
    return explain_bank_with_mass(model, rows, measure, TableBudget::engine_default(), false, mass_view);
}

Result<bool> reanchor_bank(TableBank& bank, const Model& model, const BinnedMatrix& rows, std::span<const float> y,
                           std::span<const float> weight, std::optional<std::span<const float>> offset,
                           const Loss& objective) {
    const CatEncoderStore& enc = model.schema.cat_encoders;
    switch (objective.link()) {
        case Link::Identity:
            return false;
        case Link::Log:
            QM_TRY(reanchor_log_link(bank, enc, rows, y, weight, offset, objective));
            return true;
        case Link::Logit:
            QM_TRY(reanchor_logit_link(bank, enc, rows, y, weight, offset));
            return true;
    }
    return false;
}

Result<PruneResult> prune_model_to_tables_pinned(const Model& model, const BinnedMatrix& rows,
                                                 std::span<const float> y, std::span<const float> weight,
                                                 std::optional<std::span<const float>> offset, const Loss& objective,
                                                 RefMeasure measure, bool reanchor,
                                                 std::span<const std::uint64_t> sel_rows, std::uint64_t n_folds,
                                                 const PruneConfig& config,
                                                 const std::optional<FoldFidelity>& fold_fidelity) {
    if (sel_rows.empty())
        return err_invalid_input("prune_model_to_tables requires a non-empty held-out selection set");
    // Widening the bank needs the cell-correction refit, which this build
    // does not carry: refuse the request rather than prune a narrower bank.
    if (fold_fidelity)
        return err_config("fold fidelity needs the cell-correction refit, which is not available in this build");
    return catch_allocation("prune driver", [&]() -> Result<PruneResult> {
        auto t0 = std::chrono::steady_clock::now();
        QM_TRY_ASSIGN(const TableBank full, explain_full_bank(model, rows, weight, offset, measure));
        prof_ms(t0, "explain (bank build, ungated)");
        QM_TRY_ASSIGN(const std::vector<FoldBuffers> buffers, build_folds(rows, sel_rows, n_folds, y, weight, offset));
        const std::vector<PruneFold> folds = fold_views(buffers, offset.has_value());
        t0 = std::chrono::steady_clock::now();
        QM_TRY_ASSIGN(auto pruned, prune_bank(full, model.schema.cat_encoders, folds, objective, config));
        prof_ms(t0, "prune_bank (select)");
        auto& [bank, report] = pruned;
        if (reanchor && objective.link() != Link::Identity) {
            t0 = std::chrono::steady_clock::now();
            QM_TRY(reanchor_bank(bank, model, rows, y, weight, offset, objective));
            prof_ms(t0, "reanchor");
        }
        TableModel tm = TableModel::from_model_and_bank(model, std::move(bank));
        QM_TRY(tm.validate());
        return PruneResult{std::move(tm), std::move(report)};
    });
}

}  // namespace quorvel
