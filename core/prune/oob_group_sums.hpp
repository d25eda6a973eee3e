// Out-of-bag evidence of an outer-bag soup in one pass over its bags: per
// fit row, sums over the bags that never trained on it of the bag's full
// score, its intercept and the score of each given group of tables, with the
// number of such bags. Table scores are additive, so any union of groups can
// be scored from these sums without building a bank for it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../data/bin.hpp"
#include "../error.hpp"
#include "../model/model.hpp"
#include "../tables/bank.hpp"
#include "../tables/feature_set.hpp"

namespace quorvel {

using SupportGroup = std::vector<FeatureSet>;

struct BagOobGroupSums {
    std::vector<double> full_sum;                 // per row; zeros unless asked for
    std::vector<double> f0_sum;                   // per row
    std::vector<std::vector<double>> group_sums;  // per group, per row; intercept excluded
    std::vector<std::uint32_t> counts;            // per row: bags that left it out
};

struct MulticlassOobEvidence {
    std::vector<BagOobGroupSums> classes;  // one per class model
    std::vector<std::uint32_t> counts;     // shared by every class
};

// `design` must be the fit design (membership is positional).
Result<BagOobGroupSums> bag_oob_group_sums_with(const Model& soup, const BinnedMatrix& design, RefMeasure measure,
                                                std::optional<std::span<const float>> mass,
                                                std::span<const SupportGroup> groups, bool with_full);

Result<MulticlassOobEvidence> multiclass_bag_oob_group_sums_with(const MultiClassModel& model,
                                                                 const BinnedMatrix& design, RefMeasure measure,
                                                                 std::optional<std::span<const float>> mass,
                                                                 std::span<const SupportGroup> groups, bool with_full);

}  // namespace quorvel
