/*
 * Merges the categorical channels of one raw feature into a single axis whose cells are the
 * combinations of channel bins that occur. channel_axes_for_raw picks and orders the channels,
 * build bins every level in each channel and numbers the distinct tuples, and
 * cell_for_channel_bins later turns a row's bins into a cell. The channel order fixes the tuple
 * positions, so lookups must pass bins in that order. Cell 0 stands for a row missing in every
 * channel.
 */
#include "joint.hpp"

#include <limits>
#include <set>
#include <string_view>
#include <unordered_map>

#include "../util/list_text.hpp"

namespace quorvel {

namespace {

constexpr std::size_t kMaxCells = std::numeric_limits<std::uint32_t>::max();

// The views borrow the encoder's strings. A set ignores level order, which follows the encodings
// and so can differ between channels.
std::set<std::string_view> level_label_set(const CatEncoder& e) {
    std::set<std::string_view> s;
    for (const CatLevel& l : e.levels) s.insert(l.label);
    return s;
}

// Label -> encoding, the first value of a label kept.
std::unordered_map<std::string_view, float> first_encoding_map(const CatEncoder& e) {
    std::unordered_map<std::string_view, float> map;
    map.reserve(e.levels.size());
    for (const CatLevel& l : e.levels) {
        map.try_emplace(l.label, l.encoding);
        // Members map to their level's encoding too, so a label pooled into the rare level can be
        // found by its own name.
        for (const std::string& m : l.members) map.try_emplace(m, l.encoding);
    }
    return map;
}

}  // namespace

std::vector<ChannelAxis> channel_axes_for_raw(std::span<const AxisProvenance> provenance, FeatureId raw) {
    std::vector<ChannelAxis> out;
    for (std::size_t a = 0; a < provenance.size(); ++a)
        if (provenance[a].raw == raw && provenance[a].kind.is_categorical())
            out.push_back({a, provenance[a].kind.encoding});
    // Ties keep ascending axis order, the order in which they were collected.
    std::stable_sort(out.begin(), out.end(),
                     [](const ChannelAxis& x, const ChannelAxis& y) { return x.channel < y.channel; });
    return out;
}

// Suppose two channels bin three levels as (3,1), (3,1), (5,2) and their bases as (3,2): the
// levels get cells 1, 1, 2, the base adds cell 3, and cell_count is 4 with cell 0. Levels that no
// channel tells apart share a cell.
Result<JointCatAxis> JointCatAxis::build(FeatureId raw, std::vector<ChannelAxis> channels,
                                         std::span<const BorderGrid> grids, std::span<const CatEncoder> encoders) {
    return catch_allocation("joint categorical axis", [&]() -> Result<JointCatAxis> {
        if (channels.size() < 2)
            return err_internal("joint categorical axis for raw {} needs >= 2 channels, got {}", raw.value, channels.size());
        std::vector<const CatEncoder*> enc;
        for (const ChannelAxis& ch : channels) {
            if (ch.axis >= grids.size())
                return err_internal("joint axis channel {} model axis {} missing grid", ch.channel, ch.axis);
            const CatEncoder* found = nullptr;
            for (const CatEncoder& e : encoders)
                if (e.raw == raw && e.id == ch.channel) {
                    found = &e;
                    break;
                }
            if (!found) return err_internal("categorical encoder {} for raw feature {} not found", ch.channel, raw);
            enc.push_back(found);
        }

        // Every channel must pool the same labels into the same levels.
        const std::set<std::string_view> first = level_label_set(*enc[0]);
        for (std::size_t c = 1; c < enc.size(); ++c) {
            const std::set<std::string_view> other = level_label_set(*enc[c]);
            if (other != first)
                return err_config(
                    "raw feature {} channels {} and {} disagree on their level partition (rare-pooling must match across "
                    "every channel of one raw feature): {} vs {} distinct levels",
                    raw.value, channels[0].channel, channels[c].channel, first.size(), other.size());
        }

        std::vector<std::unordered_map<std::string_view, float>> maps;
        maps.reserve(enc.size());
        for (const CatEncoder* e : enc) maps.push_back(first_encoding_map(*e));

        JointCatAxis j;
        j.cell_to_tuple.emplace_back();  // cell 0: every channel missing
        auto cell_of = [&](std::vector<std::uint8_t> tuple) -> Result<std::uint32_t> {
            auto it = j.tuple_to_cell.find(tuple);
            if (it != j.tuple_to_cell.end()) return it->second;
            if (j.cell_to_tuple.size() > kMaxCells) return err_internal("joint categorical axis cell count exceeded u32");
            const auto cell = static_cast<std::uint32_t>(j.cell_to_tuple.size());
            // Copied here first, because the next line moves the tuple into the reverse map.
            j.cell_to_tuple.push_back(tuple);
            j.tuple_to_cell.emplace(std::move(tuple), cell);
            return cell;
        };

        j.level_cells.reserve(enc[0]->levels.size());
        // The first channel's levels are enough, since the check above found the same label set in
        // every channel.
        for (const CatLevel& level : enc[0]->levels) {
            std::vector<std::uint8_t> tuple(channels.size());
            for (std::size_t c = 0; c < channels.size(); ++c) {
                if (channels[c].axis >= grids.size())
                    return err_internal("joint axis channel model axis missing grid (second pass)");
                auto it = maps[c].find(level.label);
                const float v = it == maps[c].end() ? enc[c]->base : it->second;
                QM_TRY_ASSIGN(tuple[c], bin(v, grids[channels[c].axis]));
            }
            QM_TRY_ASSIGN(const std::uint32_t cell, cell_of(std::move(tuple)));
            j.level_cells.emplace_back(level.label, cell);
        }

        // The default for labels unseen at fit time.
        std::vector<std::uint8_t> base_tuple(channels.size());
        for (std::size_t c = 0; c < channels.size(); ++c) {
            if (channels[c].axis >= grids.size()) return err_internal("joint axis channel model axis missing grid (base pass)");
            QM_TRY_ASSIGN(base_tuple[c], bin(enc[c]->base, grids[channels[c].axis]));
        }
        // The returned cell is not needed; the call registers the base tuple, so that the bins of
        // a label encoded as the base in every channel are found by cell_for_channel_bins.
        QM_TRY(cell_of(std::move(base_tuple)));

        // The count is one above the last id, so an id can still fit when the count does not;
        // hence the second test.
        if (j.cell_to_tuple.size() > kMaxCells) return err_internal("joint categorical axis cell count exceeded u32");
        j.cell_count = static_cast<std::uint32_t>(j.cell_to_tuple.size());
        j.channels = std::move(channels);
        return j;
    });
}

// A combination that did not occur in the fit is an error, not a fallback to some default cell.
Result<std::uint32_t> JointCatAxis::cell_for_channel_bins(std::span<const std::uint8_t> bins) const {
    if (bins.size() != channels.size())
        return err_shape("joint categorical axis: {} channel bins supplied, {} channels expected", bins.size(),
                         channels.size());
    std::size_t zeros = 0;
    for (std::uint8_t b : bins) zeros += b == 0 ? 1 : 0;
    // Cell 0 is created without an entry in `tuple_to_cell`, so it is answered here. Bins (0, 0)
    // give cell 0, while (0, 4) is refused below because a row must be missing in all channels or
    // in none.
    if (zeros == bins.size()) return 0u;
    if (zeros != 0) return err_invalid_input("joint categorical axis: channels disagree on missingness for one row");
    auto it = tuple_to_cell.find(bins);
    if (it == tuple_to_cell.end())
        return err_invalid_input("joint categorical axis: bin combination {} was never seen at fit time",
                                 integer_list_text(bins));
    return it->second;
}

}  // namespace quorvel
