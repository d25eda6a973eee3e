/*
 * Describes one table axis as plain data, choosing its path by how many categorical channels
 * provenance lists for the raw feature. With none, levels and default cell stay unset; with one,
 * each level's encoding is binned on the axis borders; with two or more, the joint axis is rebuilt
 * from the channels' encoders and must match the table's cell count. Both categorical paths first
 * find a merged cell and then pass it through axis_band, so levels and default cell are numbered
 * alike. The bank-wide export runs the same routine once per merged grid and stops at the first
 * failure.
 */
#include "axis_export.hpp"

#include <algorithm>
#include <limits>

#include "../cat/joint.hpp"

namespace quorvel {

namespace {

constexpr std::string_view kRareDisplay = "<rare>";
constexpr const char* kBinOverflow = "bin index exceeded u8 (borders.len() > 253?)";

// 0 for NaN, else 1 + the number of borders strictly below v.
Result<std::uint32_t> cell_of(float v, std::span<const float> borders) {
    // This test has to come first: comparisons with NaN are false, so lower_bound would return the
    // start and put NaN in cell 1.
    if (v != v) return 0u;
    // Needs ascending borders. A value equal to a border stays in the lower cell: with borders {1,
    // 2}, 1.0 gives cell 1, 1.5 gives cell 2 and 2.5 gives cell 3.
    const auto below = static_cast<std::size_t>(std::lower_bound(borders.begin(), borders.end(), v) - borders.begin());
    // Keeps the result at 255 or less, which joint_default_cell relies on when it narrows to a
    // byte.
    if (below > 254) return err_internal(kBinOverflow);
    return static_cast<std::uint32_t>(below + 1);
}

// A successful result is never null, so callers dereference it without a check.
Result<const CatEncoder*> channel_encoder(const CatEncoderStore& encoders, FeatureId raw, TsEncodingId ch) {
    const CatEncoder* e = encoders.find(raw, ch);
    if (e == nullptr) return err_internal("categorical encoder {} for raw feature {} not found", ch, raw);
    return e;
}

bool has_level_labelled(const CatEncoder& e, std::string_view label) {
    return std::any_of(e.levels.begin(), e.levels.end(), [&](const CatLevel& l) { return l.label == label; });
}

// The shown label: the reserved label stays as it is when a real level
// already shows as "<rare>".
std::string shown_label(const std::string& label, bool rare_display_taken) {
    // Without this, a real category called "<rare>" and the pooled level would be shown under the
    // same label.
    if (label == kRareLabel && rare_display_taken) return label;
    return std::string(cat_level_display_label(label));
}

// Merged cell count of the axis: its band map's length when banded.
std::uint32_t merged_cells(const AxisId& axis) {
    // An unbanded axis has no map to measure, so its own cell count is already the merged one.
    if (!axis.band_of) return axis.cells;
    return static_cast<std::uint32_t>(
        std::min<std::size_t>(axis.band_of->size(), std::numeric_limits<std::uint32_t>::max()));
}

struct JointParts {
    JointCatAxis joint;
    // Plain pointers from the store's lookup, not freed here; the order matches the channels and
    // so the bins built in joint_default_cell.
    std::vector<const CatEncoder*> encoders;  // per channel, ascending
};

// The joint axis rebuilt from the channels' own grids.
Result<JointParts> rebuild_joint(FeatureId raw, const std::vector<ChannelAxis>& channels,
                                 const CatEncoderStore& encoders) {
    JointParts parts;
    std::size_t n_axes = 0;
    // Grids are looked up by model axis index, so the vector must reach the highest index used:
    // axes 3 and 5 need six slots, and the slots in between keep default grids.
    for (const ChannelAxis& c : channels) n_axes = std::max(n_axes, c.axis + 1);
    std::vector<BorderGrid> grids(n_axes);
    for (const ChannelAxis& c : channels) {
        QM_TRY_ASSIGN(const CatEncoder* e, channel_encoder(encoders, raw, c.channel));
        QM_TRY_ASSIGN(grids[c.axis], e->border_grid());
        parts.encoders.push_back(e);
    }
    QM_TRY_ASSIGN(parts.joint, JointCatAxis::build(raw, channels, grids, encoders.encoders));
    return parts;
}

Result<std::vector<CatLevelExport>> single_channel_levels(const AxisId& axis, const CatEncoder& e, std::uint32_t m) {
    if (m > 65535) return err_internal("axis cell count exceeded u16 building level export");
    const bool taken = has_level_labelled(e, kRareDisplay);
    std::vector<CatLevelExport> levels;
    levels.reserve(e.levels.size());
    for (const CatLevel& l : e.levels) {
        // Two steps: the encoding is binned on the merged borders, then that merged cell is mapped
        // to its band. Binning on band borders would hand axis_band the wrong kind of index.
        QM_TRY_ASSIGN(std::uint32_t merged, cell_of(l.encoding, axis.borders));
        QM_TRY_ASSIGN(std::uint32_t cell, axis_band(axis, merged));
        levels.push_back({shown_label(l.label, taken), cell, l.members, l.label == kRareLabel});
    }
    return levels;
}

Result<std::vector<CatLevelExport>> joint_levels(const AxisId& axis, const JointParts& parts) {
    // Guards the front() call below, which is undefined on an empty vector.
    if (parts.encoders.empty()) return err_internal("categorical export has no channel");
    const CatEncoder& lowest = *parts.encoders.front();
    const bool taken = std::any_of(parts.joint.level_cells.begin(), parts.joint.level_cells.end(),
                                   [](const auto& lc) { return lc.first == kRareDisplay; });
    std::vector<CatLevelExport> levels;
    levels.reserve(parts.joint.level_cells.size());
    for (const auto& [label, joint_cell] : parts.joint.level_cells) {
        // The joint axis supplies label and cell but the members come from the first channel's
        // encoder, matched on the raw label rather than the shown one. A label absent there is an
        // error, not an empty member list.
        auto it = std::find_if(lowest.levels.begin(), lowest.levels.end(),
                               [&](const CatLevel& l) { return l.label == label; });
        if (it == lowest.levels.end()) return err_internal("categorical export lost a level");
        QM_TRY_ASSIGN(std::uint32_t cell, axis_band(axis, joint_cell));
        levels.push_back({shown_label(label, taken), cell, it->members, label == kRareLabel});
    }
    return levels;
}

// An unseen label takes each encoder's base value. Each base is binned on that channel's own grid,
// the bins are combined into one joint cell, and that cell is then banded.
Result<std::uint32_t> joint_default_cell(const AxisId& axis, const JointParts& parts) {
    std::vector<std::uint8_t> bins;
    for (const CatEncoder* e : parts.encoders) {
        QM_TRY_ASSIGN(BorderGrid g, e->border_grid());
        QM_TRY_ASSIGN(std::uint32_t b, cell_of(e->base, g.borders));
        bins.push_back(static_cast<std::uint8_t>(b));
    }
    QM_TRY_ASSIGN(std::uint32_t cell, parts.joint.cell_for_channel_bins(bins));
    return axis_band(axis, cell);
}

}  // namespace

std::string_view cat_level_display_label(std::string_view label) {
    return label == kRareLabel ? kRareDisplay : label;
}

Result<std::uint32_t> axis_band(const AxisId& axis, std::uint32_t cell) {
    if (!axis.band_of) return cell;
    // The map is indexed by merged cell, so a map of length 4 accepts 0 to 3. Unbanded axes return
    // earlier without a range check.
    if (cell >= axis.band_of->size())
        return err_internal("merged cell {} outside the band map of raw {}", cell, axis.raw.value);
    return (*axis.band_of)[cell];
}

Result<std::string> raw_feature_name(std::span<const AxisProvenance> provenance,
                                     std::span<const std::string> feature_names, FeatureId raw) {
    const auto axes = axes_for_raw(provenance, raw);
    if (axes.empty()) return err_shape("raw feature {} has no axis in provenance", raw.value);
    // The name list is indexed by model axis, not by raw id, so a schema shorter than the
    // provenance fails here instead of reading past the end.
    if (axes[0] >= feature_names.size()) return err_shape("schema missing feature name for raw {}", raw.value);
    return feature_names[axes[0]];
}

Result<AxisExport> axis_export(const AxisId& axis, std::span<const std::string> feature_names,
                               std::span<const AxisProvenance> provenance, const CatEncoderStore& encoders) {
    const FeatureId raw = axis.raw;
    AxisExport out;
    QM_TRY_ASSIGN(out.name, raw_feature_name(provenance, feature_names, raw));
    out.raw = raw.value;
    // A banded axis shows its band borders, but the binning below keeps using axis.borders because
    // the band map expects merged cells.
    out.borders = axis.band_borders().value_or(axis.borders);
    out.cells = axis.cells;
    const std::uint32_t m = merged_cells(axis);
    const auto channels = channel_axes_for_raw(provenance, raw);
    if (channels.size() == 1) {
        QM_TRY_ASSIGN(const CatEncoder* e, channel_encoder(encoders, raw, channels[0].channel));
        QM_TRY_ASSIGN(out.levels, single_channel_levels(axis, *e, m));
        if (m > 65535) return err_internal("categorical export grid exceeded u16");
        QM_TRY_ASSIGN(std::uint32_t merged, cell_of(e->base, axis.borders));
        QM_TRY_ASSIGN(out.default_cell, axis_band(axis, merged));
    } else if (channels.size() >= 2) {
        QM_TRY_ASSIGN(JointParts parts, rebuild_joint(raw, channels, encoders));
        // The cells of a rebuilt joint axis mean something for this table only if both have the
        // same count; the check runs before any level is mapped.
        if (parts.joint.cell_count != m)
            return err_internal("rebuilt joint categorical axis has {} cells but the exported table has {} for raw feature {}",
                                parts.joint.cell_count, m, raw.value);
        QM_TRY_ASSIGN(out.levels, joint_levels(axis, parts));
        QM_TRY_ASSIGN(out.default_cell, joint_default_cell(axis, parts));
    }
    return out;
}

Result<std::vector<AxisExport>> merged_axis_exports(const TableBank& bank, std::span<const std::string> feature_names,
                                                    std::span<const AxisProvenance> provenance,
                                                    const CatEncoderStore& encoders) {
    std::vector<AxisExport> out;
    out.reserve(bank.merged_grids.size());
    for (std::size_t r = 0; r < bank.merged_grids.size(); ++r) {
        // Keeps the narrowing to a 32-bit id below lossless; the grid's position in the bank is
        // its raw id.
        if (r > std::numeric_limits<std::uint32_t>::max())
            return err_internal("raw feature index exceeded u32 exporting merged axes");
        const BorderGrid& g = bank.merged_grids[r];
        AxisId axis;
        axis.raw = FeatureId{static_cast<std::uint32_t>(r)};
        axis.borders = g.borders;
        axis.cells = g.n_bins;
        QM_TRY_ASSIGN(AxisExport e, axis_export(axis, feature_names, provenance, encoders));
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace quorvel
