/*
 * Works out how raw features map to the wider set of engine columns in which a categorical feature
 * may occupy several channels. Raw features are ordered numeric first, then categorical, and the
 * expanded columns keep that order. categorical_channel_ids picks the channels of one categorical
 * feature; the two expand functions then widen monotone signs and feature names by such lists, and
 * must be given the same lists for their columns to line up. The remaining helpers validate signs
 * and raw feature ids. Failures come back as error results.
 */
#include "python/support/channels.hpp"

#include <algorithm>

#include "core/cat/intern.hpp"
#include "core/format.hpp"
#include "core/tables/feature_set_ids.hpp"

namespace qpy {

using quorvel::MonoSign;
using quorvel::Result;
using quorvel::TsEncodingId;

// These names are the keys of the monotone maps: one function stores under them and another looks
// them up, so the format has to stay the same for both.
std::string default_feature_name(std::size_t i) { return quorvel::format("f{}", i); }

quorvel::Status check_monotone_signs(std::span<const std::int8_t> monotone, std::size_t n_features) {
    if (monotone.size() != n_features)
        return quorvel::err_shape("monotone len {} != n_features {}", monotone.size(), n_features);
    for (std::size_t i = 0; i < monotone.size(); ++i) {
        const std::int8_t s = monotone[i];
        if (s != 0 && s != 1 && s != -1)
            return quorvel::err_config("monotone[{}] must be -1, 0, or 1, got {}", i, static_cast<int>(s));
    }
    return {};
}

// A sign of 0 gets no entry, so [1, 0, -1] yields f0 increasing and f2 decreasing. No list at all
// and a list of zeros both give an empty map.
Result<MonotoneMap> build_monotone_map(const std::optional<std::vector<std::int8_t>>& monotone,
                                       std::size_t n_features) {
    MonotoneMap out;
    if (!monotone) return out;
    QM_TRY(check_monotone_signs(*monotone, n_features));
    for (std::size_t i = 0; i < monotone->size(); ++i) {
        const std::int8_t s = (*monotone)[i];
        if (s != 0) out.emplace(default_feature_name(i), s > 0 ? MonoSign::Increasing : MonoSign::Decreasing);
    }
    return out;
}

// Keys change meaning here, from raw index to expanded column. With 2 numeric features and channel
// lists of sizes 3 and 1, raw f2 becomes f2, f3 and f4, and raw f3 becomes f5. An empty map
// returns at once, before the channel lists are examined.
Result<MonotoneMap> expand_monotone_map_for_cat_channels(const MonotoneMap& monotone, std::size_t n_numeric,
                                                         std::span<const ChannelList> channels,
                                                         std::size_t n_categorical) {
    MonotoneMap out;
    if (monotone.empty()) return out;
    for (std::size_t i = 0; i < n_numeric; ++i) {
        auto it = monotone.find(default_feature_name(i));
        if (it != monotone.end()) out.emplace(it->first, it->second);
    }
    std::size_t e = n_numeric;
    for (std::size_t c = 0; c < n_categorical; ++c) {
        // A missing list counts as empty, and both are errors even for an unconstrained feature,
        // because the position of later columns depends on this count.
        const std::size_t n_ch = c < channels.size() ? channels[c].size() : 0;
        if (n_ch == 0) return quorvel::err_internal("categorical raw feature emitted no channel axis");
        auto it = monotone.find(default_feature_name(n_numeric + c));
        if (it != monotone.end())
            for (std::size_t k = 0; k < n_ch; ++k) out.emplace(default_feature_name(e + k), it->second);
        // Advances for unconstrained features as well; otherwise later signs would land on the
        // wrong columns.
        e += n_ch;
    }
    return out;
}

Result<std::vector<std::string>> expand_feature_names_for_cat_channels(std::vector<std::string> names,
                                                                       std::size_t n_numeric,
                                                                       std::span<const ChannelList> channels,
                                                                       std::size_t n_categorical) {
    const std::size_t expected = n_numeric + n_categorical;
    if (names.size() != expected)
        return quorvel::err_shape("feature_names len {} != n_input_features {} ({} numeric + {} categorical)",
                                  names.size(), expected, n_numeric, n_categorical);
    std::vector<std::string> out;
    out.reserve(expected);
    for (std::size_t i = 0; i < n_numeric; ++i) out.push_back(std::move(names[i]));
    for (std::size_t c = 0; c < n_categorical; ++c) {
        if (c >= channels.size() || channels[c].empty())
            return quorvel::err_internal("categorical raw feature emitted no channel axis");
        const std::string& base = names[n_numeric + c];
        const ChannelList& ch = channels[c];
        // The first channel keeps the plain name whatever its id; suffixes start with the second.
        // For "city", ids 0, 1, 2, 3 give city, city#count, city#cls0, city#cls1, while ids 1, 2
        // give city, city#cls0.
        out.push_back(base);
        for (std::size_t j = 1; j < ch.size(); ++j) {
            const std::uint8_t id = ch[j].value;
            if (id == 0)
                out.push_back(base + "#mean");
            else if (id == 1)
                out.push_back(base + "#count");
            else
                out.push_back(base + "#cls" + std::to_string(id - 2));
        }
    }
    return out;
}

// Chooses channels in the fixed order mean, count, classes. For a multiclass target with 3
// classes, mean off, count and class_freq on, 10 levels and both minimums at 5, the result is 1,
// 2, 3, 4.
Result<ChannelList> categorical_channel_ids(std::span<const std::string> labels,
                                            std::optional<std::span<const float>> weights,
                                            std::optional<std::span<const float>> exposures,
                                            const quorvel::TsConfig& mean_channel, ChannelFlags flags,
                                            std::uint32_t cat_count_min_levels,
                                            std::uint32_t cat_class_freq_min_levels, bool multiclass,
                                            std::size_t n_classes) {
    const bool class_possible = flags.class_freq && multiclass;
    // Neither optional channel can apply, so the answer is the mean alone and the level count is
    // not computed.
    if (!class_possible && !flags.count) return ChannelList{TsEncodingId{0}};
    QM_TRY_ASSIGN(const std::size_t levels,
                  quorvel::post_pooling_level_count(labels, weights, exposures, mean_channel.min_data_per_group,
                                                    mean_channel.target));
    ChannelList out;
    if (class_possible) {
        // Class channels replace the mean unless it was requested; with too few levels for them,
        // the mean comes back as the fallback.
        if (flags.mean || levels < cat_class_freq_min_levels) out.push_back(TsEncodingId{0});
    } else {
        out.push_back(TsEncodingId{0});
    }
    if (flags.count && levels >= cat_count_min_levels) out.push_back(TsEncodingId{1});
    if (class_possible && levels >= cat_class_freq_min_levels) {
        // Class k gets id 2 + k in eight bits: 254 classes end at id 255, and one more would wrap
        // to 0, the mean's id.
        if (n_classes >= 255)
            return quorvel::err_config("cat_channels=['class_freq'] supports at most {} classes (encoder ids are u8), got {}",
                                       254, n_classes);
        for (std::size_t k = 0; k < n_classes; ++k) out.push_back(TsEncodingId{static_cast<std::uint8_t>(2 + k)});
    }
    // Reached with an empty list when n_classes is 0 and neither mean nor count was added. The
    // expand functions reject an empty list.
    if (out.empty()) out.push_back(TsEncodingId{0});
    return out;
}

quorvel::FeatureSet feature_set_from_raw_ids(std::span<const std::uint32_t> ids) {
    return quorvel::normalised_feature_set(ids);
}

quorvel::Result<std::vector<quorvel::FeatureSet>> feature_sets_from_raw_ids(
    const std::vector<std::vector<std::uint32_t>>& ids, std::size_t n_raw, std::string_view what) {
    std::vector<quorvel::FeatureSet> out;
    out.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Ids are checked before the set is built, and the first bad one discards the whole
        // result. With n_raw = 4, ids 0 to 3 pass.
        for (const std::uint32_t id : ids[i])
            if (id >= n_raw)
                return quorvel::err_invalid_input("{}[{}] names raw feature {}: the model has {} raw features", what,
                                                  i, id, n_raw);
        out.push_back(feature_set_from_raw_ids(ids[i]));
    }
    return out;
}

}  // namespace qpy
