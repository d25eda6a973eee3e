/*
 * Scores rows against one table model per class and lays the logits out row by row, with softmax
 * taken over a row when probabilities are wanted. predict_raw_with tries one pass over all classes
 * when it is given cell maps; without maps, or when that pass fails, it scores class by class.
 * Maps and plans are built once by cell_maps and score_plans and can serve many calls; they are
 * matched to classes by position, so they must stay in class order. class_logits builds its own
 * for each call.
 */
#include "multiclass_table_model.hpp"

#include <cmath>
#include <limits>

#include "../loss/inverse_link.hpp"
#include "../loss/softmax.hpp"
#include "../model/validate.hpp"
#include "../util/alloc.hpp"
#include "../util/parallel.hpp"

namespace quorvel {

Status MultiClassTableModel::validate() const {
    // With classes present both bounds are equal and one version passes. An empty list accepts
    // versions from 2 up, which leaves the list itself to validate_classes.
    const std::uint32_t lo = classes.empty() ? 2 : kTablesSchemaVersion;
    if (schema_version < lo || schema_version > kTablesSchemaVersion)
        return err_serialization("multiclass tables schema_version {} outside {}..={}", schema_version, lo,
                                 kTablesSchemaVersion);
    return validate_classes(std::span<const TableModel>(classes), class_labels, "multiclass tables");
}

namespace {

// `make` of every class, in class order.
template <class T>
Result<std::vector<T>> each_class(std::span<const TableModel> classes, Result<T> (TableModel::*make)() const,
                                  const char* what) {
    std::vector<T> out;
    // A failed reservation comes back as an error, and the first class whose builder fails ends
    // the loop, so no partial list is returned.
    QM_TRY(try_reserve(out, classes.size(), what));
    for (const TableModel& c : classes) {
        QM_TRY_ASSIGN(T one, (c.*make)());
        out.push_back(std::move(one));
    }
    return out;
}

}  // namespace

Result<std::vector<CellMaps>> MultiClassTableModel::cell_maps() const {
    return each_class(std::span<const TableModel>(classes), &TableModel::cell_maps, "class cell maps");
}

Result<std::vector<BankScorePlan>> MultiClassTableModel::score_plans() const {
    return each_class(std::span<const TableModel>(classes), &TableModel::score_plan, "class score plans");
}

namespace {

// Every class's logits in one pass over row chunks (each chunk scores all
// classes), with the classes' prebuilt maps. Any failure is only reported
// as such: the caller then scores class by class, which names the error.
Status all_classes_at_once(const MultiClassTableModel& model, const BinnedMatrix& m, std::span<const CellMaps> maps,
                           std::span<const BankScorePlan> plans, std::span<float> out) {
    const std::size_t K = model.classes.size();
    std::vector<BankToScore> banks;
    QM_TRY(try_reserve(banks, K, "class banks"));
    for (std::size_t k = 0; k < K; ++k) {
        const TableModel& c = model.classes[k];
        // These are the checks score_raw_with makes for a class, done here for all classes before
        // any row is scored.
        QM_TRY(c.validate_binned_matrix(m));
        QM_TRY(c.check_cell_maps(maps[k]));
        // The entry points at the model's bank and the caller's plan, so both must outlive the
        // scoring call. Empty plans become a null pointer.
        banks.push_back({&c.bank, maps[k].maps, plans.empty() ? nullptr : &plans[k]});
    }
    QM_TRY_ASSIGN(auto acc, try_alloc<double>(out.size(), "multiclass tables raw", 0.0));
    // Sums stay in double and are narrowed once at the end. Adding 0.0f turns -0.0f into 0.0f,
    // just as score_raw_with does without an offset, so both paths round alike.
    QM_TRY(score_banks_binned(banks, m, acc));
    // As score_raw_with rounds a class's scores (no offset).
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(acc[i]) + 0.0f;
    return {};
}

}  // namespace

Result<std::vector<float>> MultiClassTableModel::predict_raw_with(const BinnedMatrix& m,
                                                                  std::optional<std::span<const CellMaps>> maps,
                                                                  std::span<const BankScorePlan> plans) const {
    const std::size_t K = classes.size();
    // The loop below indexes the maps by class, so a list of another length is refused up front.
    if (maps && maps->size() != K) return err_shape("{} cell map set(s) for {} class(es)", maps->size(), K);
    const std::size_t n = m.n_rows;
    std::size_t total = 0;
    if (__builtin_mul_overflow(n, K, &total)) return err_internal("multiclass tables raw size overflows usize");
    QM_TRY_ASSIGN(auto out, try_alloc<float>(total, "multiclass tables raw", 0.0f));
    // The returned Status tests true on success. On failure nothing has been written to out, and
    // the loop below starts over. Plans of a length other than K skip this pass and are ignored by
    // the loop.
    if (maps && (plans.empty() || plans.size() == K) && all_classes_at_once(*this, m, *maps, plans, out)) return out;
    for (std::size_t k = 0; k < K; ++k) {
        QM_TRY_ASSIGN(auto scores, classes[k].score_raw_with(m, std::nullopt, maps ? &(*maps)[k] : nullptr,
                                                             plans.size() == K ? &plans[k] : nullptr));
        for (std::size_t i = 0; i < scores.size(); ++i) {
            // Row-major position: with K = 3, row 2 of class 1 goes to 2 * 3 + 1 = 7.
            std::size_t flat = 0;
            if (__builtin_mul_overflow(i, K, &flat) || __builtin_add_overflow(flat, k, &flat))
                return err_internal("multiclass tables raw flat index overflow");
            if (flat >= out.size()) return err_internal("multiclass tables raw flat index escaped");
            out[flat] = scores[i];
        }
    }
    return out;
}

Result<std::vector<std::vector<double>>> MultiClassTableModel::class_logits(const BinnedMatrix& m) const {
    // Sized before the tasks start, so no task resizes the outer list while another writes to its
    // slot.
    std::vector<std::vector<double>> logits(classes.size());
    // Through each class's serving maps and score plan: the same scores,
    // with the factored effects read from their summed-out grids. The
    // classes score side by side, each into its own slot; the lowest
    // failing class's error is the call's, as in a loop over the classes.
    QM_TRY(parallel_isolated_chunks(classes.size(), [&](std::size_t k) -> Status {
        const TableModel& c = classes[k];
        QM_TRY(c.validate_binned_matrix(m));
        QM_TRY_ASSIGN(const CellMaps maps, c.cell_maps());
        QM_TRY_ASSIGN(const BankScorePlan plan, c.score_plan());
        QM_TRY_ASSIGN(const std::vector<float> scores, c.score_raw_with(m, std::nullopt, &maps, &plan));
        // Widens scores already rounded to float, so the doubles hold no extra precision.
        logits[k].assign(scores.begin(), scores.end());
        return {};
    }));
    return logits;
}

Result<std::vector<float>> MultiClassTableModel::predict_proba_with(const BinnedMatrix& m,
                                                                    std::optional<std::span<const CellMaps>> maps,
                                                                    std::span<const BankScorePlan> plans) const {
    QM_TRY_ASSIGN(auto out, predict_raw_with(m, maps, plans));
    const std::size_t K = classes.size();
    if (m.n_rows == 0 || K == 0) return out;
    for (std::size_t i = 0; i < m.n_rows; ++i) {
        // With K = 3, row 2 spans entries 6 to 8 (base 6, end 9), and softmax overwrites those
        // logits.
        std::size_t base = 0, end = 0;
        if (__builtin_mul_overflow(i, K, &base)) return err_internal("multiclass tables proba base overflow");
        if (__builtin_add_overflow(base, K, &end)) return err_internal("multiclass tables proba end overflow");
        if (end > out.size()) return err_internal("multiclass tables proba row escaped");
        softmax_row_in_place(std::span<float>(out).subspan(base, K));
    }
    return out;
}

}  // namespace quorvel
