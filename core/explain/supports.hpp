// Tree supports (the raw features each tree acts on) and the check features
// (the raw features on which a bank's value can vary).
#pragma once

#include <span>
#include <vector>

#include "../data/bin.hpp"
#include "../error.hpp"
#include "../model/model.hpp"
#include "../tables/bank.hpp"
#include "../tables/feature_set.hpp"

namespace quorvel {

// The ascending raw features of one tree's splits.
Result<FeatureSet> tree_support(std::span<const AxisProvenance> provenance, std::span<const Split> splits);
// One support per tree, in ensemble order.
Result<std::vector<FeatureSet>> tree_supports(const Model& model);
// Every raw feature some split uses, ascending and distinct.
Result<std::vector<FeatureId>> model_features(const Model& model);
// model_features together with the raw ids of every table's support.
Result<std::vector<FeatureId>> gate_features(const Model& model, std::span<const EffectTable> tables);

}  // namespace quorvel
