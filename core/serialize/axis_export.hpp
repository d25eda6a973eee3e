// The exported form of a table axis: the axis's cells described for a
// reader (borders of a numeric axis, levels of a categorical one, the cell an
// unseen label falls in), and the merged axis of every raw feature of a bank,
// the cells that cell-index queries report.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../cat/encoder.hpp"
#include "../data/bin.hpp"
#include "../error.hpp"
#include "../tables/bank.hpp"

namespace quorvel {

struct CatLevelExport {
    std::string label;
    std::uint32_t cell = 0;
    std::vector<std::string> members;
    bool synthetic = false;  // the pooled rare level
    bool operator==(const CatLevelExport&) const = default;
};

struct AxisExport {
    std::uint32_t raw = 0;
    std::string name;
    std::vector<float> borders;
    std::uint32_t cells = 0;
    std::optional<std::vector<CatLevelExport>> levels;  // categorical features only
    std::optional<std::uint32_t> default_cell;          // categorical features only
    bool operator==(const AxisExport&) const = default;
};

// The display name of a raw feature: the schema name of its first model axis.
Result<std::string> raw_feature_name(std::span<const AxisProvenance> provenance,
                                     std::span<const std::string> feature_names, FeatureId raw);

// The reserved rare label shows as "<rare>"; every other label as it is.
std::string_view cat_level_display_label(std::string_view label);

// The exported cell of a merged cell: its band on a banded axis.
Result<std::uint32_t> axis_band(const AxisId& axis, std::uint32_t cell);

Result<AxisExport> axis_export(const AxisId& axis, std::span<const std::string> feature_names,
                               std::span<const AxisProvenance> provenance, const CatEncoderStore& encoders);

// One export per merged grid of the bank, in raw-id order: the grid's own
// borders and cells, never a table's bands.
Result<std::vector<AxisExport>> merged_axis_exports(const TableBank& bank, std::span<const std::string> feature_names,
                                                    std::span<const AxisProvenance> provenance,
                                                    const CatEncoderStore& encoders);

}  // namespace quorvel
