// Cell rebalance of a retained softmax table model: per class, a ridge
// correction over coarse cells of the kept main effects and pairs fitted to
// the class's softmax working residuals outside a hashed holdout slice; the
// holdout slice picks how much of it to apply from a fixed ladder of
// fractions, and the intercepts are re-anchored once more.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "../data/bin.hpp"
#include "../error.hpp"
#include "../model/model.hpp"
#include "../tables/bank.hpp"
#include "rebalance.hpp"

namespace quorvel {

struct RebalanceCorrection {
    std::vector<TableBank> banks;  // one per class, to add into the class banks
    std::vector<double> shifts;    // one per class, to add to the class intercepts
};

struct MulticlassRebalance {
    std::optional<RebalanceCorrection> correction;  // absent when not adopted
    RebalanceReport report;
};

// The rows a softmax keep-set is re-anchored and rebalanced on, with the
// measure and row mass its banks were explained under.
struct ClassRows {
    const BinnedMatrix& design;
    std::span<const std::uint32_t> labels;
    std::span<const float> weights;
    RefMeasure measure;
    std::optional<std::span<const float>> mass;
};

// `base` holds one score sequence per class (the retained, re-anchored
// banks' scores), one entry per row of the design.
Result<MulticlassRebalance> rebalance_multiclass_cells(const MultiClassModel& model, std::span<const TableBank> banks,
                                                       const std::vector<std::vector<double>>& base,
                                                       const ClassRows& rows);

}  // namespace quorvel
