// The joint table axis of a categorical raw feature with two or more
// channels: its cells are the distinct combinations of channel bins that the
// feature's levels (and the default for unseen labels) produce, so that a
// serving row's channel bins map back to exactly one cell.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "../data/bin.hpp"
#include "../data/grid.hpp"
#include "../error.hpp"
#include "encoder.hpp"

namespace quorvel {

struct ChannelAxis {
    std::size_t axis = 0;    // model axis index
    TsEncodingId channel;
    bool operator==(const ChannelAxis&) const = default;
};

// Byte-wise lexicographic order of bin tuples; looks up by span without
// allocating.
struct BinTupleLess {
    using is_transparent = void;
    static bool less(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
    bool operator()(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) const noexcept {
        return less(a, b);
    }
    bool operator()(std::span<const std::uint8_t> a, const std::vector<std::uint8_t>& b) const noexcept {
        return less(a, b);
    }
    bool operator()(const std::vector<std::uint8_t>& a, std::span<const std::uint8_t> b) const noexcept {
        return less(a, b);
    }
};

struct JointCatAxis {
    std::vector<ChannelAxis> channels;  // ascending by channel; the order of every tuple
    std::map<std::vector<std::uint8_t>, std::uint32_t, BinTupleLess> tuple_to_cell;  // cell 0 is never in it
    std::vector<std::vector<std::uint8_t>> cell_to_tuple;  // per cell; cell 0 holds the empty tuple
    std::vector<std::pair<std::string, std::uint32_t>> level_cells;  // first channel's levels, in level order
    std::uint32_t cell_count = 0;  // cell 0 included

    static Result<JointCatAxis> build(FeatureId raw, std::vector<ChannelAxis> channels,
                                      std::span<const BorderGrid> grids, std::span<const CatEncoder> encoders);

    // Cell of one row's channel bins (in channel order): 0 when every channel
    // is missing; partial missingness and combinations never seen at fit
    // time are refused.
    Result<std::uint32_t> cell_for_channel_bins(std::span<const std::uint8_t> bins) const;
};

// The CategoricalTS axes of `raw`, sorted by channel (stable).
std::vector<ChannelAxis> channel_axes_for_raw(std::span<const AxisProvenance> provenance, FeatureId raw);

}  // namespace quorvel
