// MultiClassTableModel: the tables-only form of a softmax model, one
// TableModel per class (its raw score is that class's logit) plus the class
// labels. All classes bin rows identically (one set of grids, provenance and
// categorical encoders); each has its own bank.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "table_model.hpp"

namespace quorvel {

struct MultiClassTableModel {
    std::vector<TableModel> classes;        // one per class, K >= 2
    std::vector<std::string> class_labels;  // one per class
    std::uint32_t schema_version = kTablesSchemaVersion;

    Status validate() const;
    // Each class's serving maps, in class order.
    Result<std::vector<CellMaps>> cell_maps() const;
    // Each class's bank score plan, in class order.
    Result<std::vector<BankScorePlan>> score_plans() const;
    // Row-major n_rows x K class logits (entry i*K + k). With maps, `plans`
    // (one per class, from score_plans) may be given to make scoring faster.
    Result<std::vector<float>> predict_raw_with(const BinnedMatrix& m,
                                                std::optional<std::span<const CellMaps>> maps = std::nullopt,
                                                std::span<const BankScorePlan> plans = {}) const;
    // The same layout holding softmax probabilities.
    Result<std::vector<float>> predict_proba_with(const BinnedMatrix& m,
                                                  std::optional<std::span<const CellMaps>> maps = std::nullopt,
                                                  std::span<const BankScorePlan> plans = {}) const;
    // Every class's logit at every row widened to 64 bits, one list per
    // class in class order.
    Result<std::vector<std::vector<double>>> class_logits(const BinnedMatrix& m) const;
};

}  // namespace quorvel
