// Axes, their provenance, the byte-binned matrix and the value-to-bin rule.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../error.hpp"
#include "../util/alloc.hpp"
#include "grid.hpp"

namespace quorvel {

// Index of a raw input feature. Renders as FeatureId(3).
struct FeatureId {
    std::uint32_t value = 0;
    auto operator<=>(const FeatureId&) const = default;
};
// Channel of a categorical raw feature: 0 target statistic, 1 count,
// 2 + j class frequency of class j. Renders as TsEncodingId(0).
struct TsEncodingId {
    std::uint8_t value = 0;
    auto operator<=>(const TsEncodingId&) const = default;
};

void format_value(std::string& out, const FormatSpec& fmt_spec, FeatureId id);
void format_value(std::string& out, const FormatSpec& fmt_spec, TsEncodingId id);

enum class AxisKindTag : std::uint8_t { Numeric = 0, CategoricalTS = 1, Missing = 2 };

struct AxisKind {
    AxisKindTag tag = AxisKindTag::Numeric;
    TsEncodingId encoding{};  // meaningful for CategoricalTS only

    static AxisKind numeric() { return {AxisKindTag::Numeric, {}}; }
    static AxisKind categorical(TsEncodingId e) { return {AxisKindTag::CategoricalTS, e}; }
    static AxisKind missing() { return {AxisKindTag::Missing, {}}; }
    bool is_numeric() const { return tag == AxisKindTag::Numeric; }
    bool is_categorical() const { return tag == AxisKindTag::CategoricalTS; }
    bool operator==(const AxisKind& o) const {
        return tag == o.tag && (tag != AxisKindTag::CategoricalTS || encoding == o.encoding);
    }
};

struct AxisProvenance {
    FeatureId raw;
    AxisKind kind;
    bool operator==(const AxisProvenance&) const = default;
};

// One byte column per axis; byte r of column a is the bin of row r on axis a.
struct BinnedMatrix {
    std::vector<std::vector<std::uint8_t>> data;
    std::vector<BorderGrid> grids;
    std::vector<AxisProvenance> provenance;
    std::uint32_t n_rows = 0;

    std::size_t n_axes() const { return data.size(); }
};

// Raw numeric column handed to the binning drivers (borrowed for one call).
// With `owner` set the values are that vector's, a copy the caller hands
// over: the binning frees it as soon as the column is binned.
struct NumericColumn {
    std::span<const float> values;
    FeatureId raw;
    std::vector<float>* owner = nullptr;
};

// One label per row; or, with `codes`, each distinct label once and row j's
// label is labels[codes[j]] (the rows are then the codes).
struct ServeCategoricalColumn {
    std::span<const std::string> labels;
    FeatureId raw;
    TsEncodingId encoding;
    std::optional<std::span<const std::uint32_t>> codes = std::nullopt;

    std::size_t rows() const noexcept { return codes ? codes->size() : labels.size(); }
};

struct ServeCategoricalCodes {
    std::span<const std::uint32_t> codes;
    std::span<const std::string> labels;
    FeatureId raw;
    TsEncodingId encoding;
};

// Axis indices whose provenance names `raw`, ascending.
std::vector<std::size_t> axes_for_raw(std::span<const AxisProvenance> provenance, FeatureId raw);

// Value-to-bin rule.
Result<std::uint8_t> bin(float v, const BorderGrid& grid);
Result<std::vector<std::uint8_t>> bin_values(std::span<const float> values, const BorderGrid& grid);
// The same into a caller-sized column (out.size() == values.size()).
Status bin_values_into(std::span<const float> values, const BorderGrid& grid, std::span<std::uint8_t> out);

// Training binning of all-numeric columns (column i is raw feature i).
Result<BinnedMatrix> bin_columns(std::span<const std::vector<float>> columns,
                                 std::optional<std::span<const float>> weights, const BinConfig& cfg,
                                 std::uint64_t seed);
// The same, consuming the columns: each is freed (its memory returned to
// the system) as soon as it is binned, so that the copy and the binned
// design never both exist whole.
Result<BinnedMatrix> bin_owned_columns(std::span<std::vector<float>> columns,
                                       std::optional<std::span<const float>> weights, const BinConfig& cfg,
                                       std::uint64_t seed);

// Grids and bins of numeric columns into data[i] and grids[i] (grid salt:
// the raw feature index), every column of n_rows values. Without weights
// the columns are binned one after another, each by every thread, so that
// only one column's sorted values exist at a time; with weights, a column
// per task. An owned column is freed once binned.
Status bin_numeric_axes(std::span<const NumericColumn> columns, std::size_t n_rows,
                        std::optional<std::span<const float>> weights, const BinConfig& cfg, std::uint64_t seed,
                        std::span<std::vector<std::uint8_t>> data, std::span<BorderGrid> grids);

inline constexpr std::uint64_t kMaxRows = 4294967295ULL;

}  // namespace quorvel
