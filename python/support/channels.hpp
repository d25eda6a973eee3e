// Bridges between the input column space of a fit (x columns, then cat_x
// columns) and the engine's expanded space, where every categorical raw
// feature takes one column per encoding channel: monotone maps, display
// names, the channel choice of one categorical feature, and feature sets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cat/encoder.hpp"
#include "core/data/bin.hpp"
#include "core/error.hpp"
#include "core/model/config.hpp"
#include "core/tables/feature_set.hpp"
#include "python/support/parsers.hpp"

namespace qpy {

using MonotoneMap = std::map<std::string, quorvel::MonoSign>;
using ChannelList = std::vector<quorvel::TsEncodingId>;

// "f{i}"
std::string default_feature_name(std::size_t i);

// One sign per input column, each -1, 0 or +1: the check of a fit's
// `monotone`, and of every member that takes signs in the same form.
quorvel::Status check_monotone_signs(std::span<const std::int8_t> monotone, std::size_t n_features);

// Signs per input column (+1 increasing, -1 decreasing, 0 none), keyed by
// default name.
quorvel::Result<MonotoneMap> build_monotone_map(const std::optional<std::vector<std::int8_t>>& monotone,
                                                std::size_t n_features);

// The map re-keyed to the expanded columns: a categorical feature's sign
// goes to every one of its channel columns.
quorvel::Result<MonotoneMap> expand_monotone_map_for_cat_channels(const MonotoneMap& monotone,
                                                                  std::size_t n_numeric,
                                                                  std::span<const ChannelList> channels,
                                                                  std::size_t n_categorical);

// One display name per expanded column: a categorical feature's first
// channel keeps its name, the others add "#mean", "#count" or "#cls{k}".
quorvel::Result<std::vector<std::string>> expand_feature_names_for_cat_channels(
    std::vector<std::string> names, std::size_t n_numeric, std::span<const ChannelList> channels,
    std::size_t n_categorical);

// The channels of one categorical raw feature. Never empty.
quorvel::Result<ChannelList> categorical_channel_ids(std::span<const std::string> labels,
                                                     std::optional<std::span<const float>> weights,
                                                     std::optional<std::span<const float>> exposures,
                                                     const quorvel::TsConfig& mean_channel, ChannelFlags flags,
                                                     std::uint32_t cat_count_min_levels,
                                                     std::uint32_t cat_class_freq_min_levels, bool multiclass,
                                                     std::size_t n_classes);

// Sorted, duplicate-free set of the given raw feature ids.
quorvel::FeatureSet feature_set_from_raw_ids(std::span<const std::uint32_t> ids);
// One such set per id list, in list order (repeated sets kept). Every id
// must name one of the model's `n_raw` raw features: a set that names another
// could hold no table of this model, and would deploy or count nothing
// without a word. `what` names the argument in the refusal.
quorvel::Result<std::vector<quorvel::FeatureSet>> feature_sets_from_raw_ids(
    const std::vector<std::vector<std::uint32_t>>& ids, std::size_t n_raw, std::string_view what);

}  // namespace qpy
