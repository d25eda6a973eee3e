#include "multiclass_table_model.hpp"

#include <cmath>
#include <limits>

#include "../loss/inverse_link.hpp"
#include "../loss/softmax.hpp"
#include "../model/validate.hpp"
#include "../util/alloc.hpp"

namespace quorvel {

Status MultiClassTableModel::validate() const {
    const std::uint32_t lo = classes.empty() ? 2 : kTablesSchemaVersion;
    if (schema_version < lo || schema_version > kTablesSchemaVersion)
        return err_serialization("multiclass tables schema_version {} outside {}..={}", schema_version, lo,
                                 kTablesSchemaVersion);
    if (classes.size() < 2) return err_invalid_input("multiclass tables model must have >= 2 classes, got {}", classes.size());
    if (class_labels.size() != classes.size())
        return err_shape("multiclass tables class_labels len {} != class count {}", class_labels.size(), classes.size());
    QM_TRY(validate_class_labels(class_labels));
    QM_TRY(classes[0].validate());
    for (std::size_t k = 1; k < classes.size(); ++k) {
        QM_TRY(classes[k].validate());
        if (!same_grids(classes[k].grids, classes[0].grids))
            return err_shape("multiclass tables class {} grids differ from class 0", k);
        const auto& a = classes[k].provenance;
        const auto& b = classes[0].provenance;
        if (a.size() != b.size() || !std::equal(a.begin(), a.end(), b.begin()))
            return err_shape("multiclass tables class {} provenance differ from class 0", k);
        // Rows are binned once, through class 0's encoders, for every class:
        // a class that encodes labels differently would be scored wrongly.
        if (!(classes[k].schema.cat_encoders == classes[0].schema.cat_encoders))
            return err_shape("multiclass tables class {} categorical encoders differ from class 0", k);
    }
    return {};
}

Result<std::vector<CellMaps>> MultiClassTableModel::cell_maps() const {
    std::vector<CellMaps> out;
    QM_TRY(try_reserve(out, classes.size(), "class cell maps"));
    for (const TableModel& c : classes) {
        QM_TRY_ASSIGN(auto maps, c.cell_maps());
        out.push_back(std::move(maps));
    }
    return out;
}

Result<std::vector<BankScorePlan>> MultiClassTableModel::score_plans() const {
    std::vector<BankScorePlan> out;
    QM_TRY(try_reserve(out, classes.size(), "class score plans"));
    for (const TableModel& c : classes) {
        QM_TRY_ASSIGN(auto plan, c.score_plan());
        out.push_back(std::move(plan));
    }
    return out;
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
        QM_TRY(c.validate_binned_matrix(m));
        QM_TRY(c.check_cell_maps(maps[k]));
        banks.push_back({&c.bank, maps[k].maps, plans.empty() ? nullptr : &plans[k]});
    }
    QM_TRY_ASSIGN(auto acc, try_alloc<double>(out.size(), "multiclass tables raw", 0.0));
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
    if (maps && maps->size() != K) return err_shape("{} cell map set(s) for {} class(es)", maps->size(), K);
    const std::size_t n = m.n_rows;
    std::size_t total = 0;
    if (__builtin_mul_overflow(n, K, &total)) return err_internal("multiclass tables raw size overflows usize");
    QM_TRY_ASSIGN(auto out, try_alloc<float>(total, "multiclass tables raw", 0.0f));
    if (maps && (plans.empty() || plans.size() == K) && all_classes_at_once(*this, m, *maps, plans, out)) return out;
    for (std::size_t k = 0; k < K; ++k) {
        QM_TRY_ASSIGN(auto scores, classes[k].score_raw_with(m, std::nullopt, maps ? &(*maps)[k] : nullptr,
                                                             plans.size() == K ? &plans[k] : nullptr));
        for (std::size_t i = 0; i < scores.size(); ++i) {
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
    std::vector<std::vector<double>> logits;
    logits.reserve(classes.size());
    for (const TableModel& c : classes) {
        QM_TRY_ASSIGN(const std::vector<float> scores, c.score_raw_with(m));
        logits.emplace_back(scores.begin(), scores.end());
    }
    return logits;
}

Result<std::vector<float>> MultiClassTableModel::predict_proba_with(const BinnedMatrix& m,
                                                                    std::optional<std::span<const CellMaps>> maps,
                                                                    std::span<const BankScorePlan> plans) const {
    QM_TRY_ASSIGN(auto out, predict_raw_with(m, maps, plans));
    const std::size_t K = classes.size();
    if (m.n_rows == 0 || K == 0) return out;
    for (std::size_t i = 0; i < m.n_rows; ++i) {
        std::size_t base = 0, end = 0;
        if (__builtin_mul_overflow(i, K, &base)) return err_internal("multiclass tables proba base overflow");
        if (__builtin_add_overflow(base, K, &end)) return err_internal("multiclass tables proba end overflow");
        if (end > out.size()) return err_internal("multiclass tables proba row escaped");
        softmax_row_in_place(std::span<float>(out).subspan(base, K));
    }
    return out;
}

}  // namespace quorvel
