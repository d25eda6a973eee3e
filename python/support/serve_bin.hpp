// Serving binning of tree models and table models: caller rows turned into a
// byte matrix laid out exactly like the model's own axes (its grids, its
// provenance), before every data pass over new rows. The columns of x are raw
// features 0..p-1, the j-th categorical column (of cat_x or cat_codes) is raw
// feature p + j.
//
// Nothing here touches a Python object; it may run with or without the
// interpreter lock, on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/binning/bin_serve.hpp"

#include "core/data/bin.hpp"
#include "core/error.hpp"
#include "core/model/model.hpp"
#include "core/tables/table_model.hpp"
#include "core/util/alloc.hpp"

namespace qpy {

using LabelColumns = std::vector<std::vector<std::string>>;

// One categorical column given as codes into its distinct labels.
struct CodeColumn {
    std::vector<std::uint32_t> codes;
    std::vector<std::string> labels;
};

// Label columns kept once per distinct label: row i's label is
// labels[codes[i]], labels in order of first appearance.
struct LabelDictColumn {
    quorvel::RawVector<std::uint32_t> codes;  // left unset until read: the reader writes every row
    std::vector<std::string> labels;
};
struct LabelDictColumns {
    std::vector<LabelDictColumn> columns;
};

// The categorical input of a table-model serving call: label columns (or
// none at all), label columns kept once per distinct label, or code columns;
// never two of them. The distinct-label form bins like the plain labels and
// reports their errors.
struct ServeCatsInput {
    std::variant<std::optional<LabelColumns>, std::vector<CodeColumn>, LabelDictColumns> columns;
};

// The encoding channels of one raw feature in a model (ascending channel id);
// empty when the raw feature has no categorical axis.
std::vector<quorvel::TsEncodingId> categorical_encoding_ids_for_raw(
    std::span<const quorvel::AxisProvenance> provenance, quorvel::FeatureId raw);

// Numeric-only rows binned against the model's grids, serially, in the
// binding (no categorical input given).
quorvel::Result<quorvel::BinnedMatrix> binned_for_model(const quorvel::Model& model,
                                                        std::span<const std::vector<float>> columns);

// The rows of a serving call or a fit-side data pass. With label columns
// (even none) the columns are checked against the ones the model reads
// (row_shapes.hpp), then the engine's serving binning resolves the labels
// through the model's own encoders. The inputs are only borrowed.
quorvel::Result<quorvel::BinnedMatrix> serve_binned_for_model(const quorvel::Model& model,
                                                              std::span<const std::vector<float>> columns,
                                                              const std::optional<LabelColumns>& cat_x);

// A serving call bins its rows a tile at a time: rows first .. first + n - 1
// of the call's categorical columns go with the tile's own copy of x's rows.
// The whole call's shapes are checked once, before the first tile, by the
// `serve_shapes_*` functions, with the texts the whole rows would meet; a
// tile's own checks then always pass.
struct RowWindow {
    std::size_t first = 0;
    std::size_t n = std::dynamic_extent;  // to the end
};

// The rows of a call: x's, or the first categorical column's when x has no
// column.
std::size_t serve_row_count(std::size_t x_cols, std::size_t x_rows, const std::optional<LabelColumns>& cat_x);
std::size_t serve_row_count(std::size_t x_cols, std::size_t x_rows, const ServeCatsInput& cats);

// The checks the binning of all the call's rows makes before it bins, in
// its order, for x of `x_cols` columns and `x_rows` rows.
quorvel::Status serve_shapes_for_model(const quorvel::Model& model, std::size_t x_cols, std::size_t x_rows,
                                       const std::optional<LabelColumns>& cat_x);
quorvel::Status serve_shapes_tables_any(const quorvel::TableModel& model, std::size_t x_cols, std::size_t x_rows,
                                        const ServeCatsInput& cats);

// One tile: `columns` are the tile's rows of x, `window` the same rows of
// the categorical columns. The tree-model numeric path bins its columns in
// parallel on the current pool, like the table-model one.
quorvel::Result<quorvel::BinnedMatrix> serve_binned_tile_for_model(const quorvel::Model& model,
                                                                   std::span<const std::vector<float>> columns,
                                                                   const std::optional<LabelColumns>& cat_x,
                                                                   RowWindow window);
quorvel::Result<quorvel::BinnedMatrix> serve_binned_tile_for_tables(const quorvel::TableModel& model,
                                                                    std::span<const std::vector<float>> columns,
                                                                    const ServeCatsInput& cats,
                                                                    const quorvel::CatServeMaps& maps,
                                                                    RowWindow window);

// Table models. Without label columns the binding bins the numeric columns
// itself (one task per column on the current pool above 16383 rows); with
// label or code columns they are checked as above, then the engine's serving
// binning resolves the labels through `maps` when given, else through the
// model's own encoders. The inputs are consumed.
quorvel::Result<quorvel::BinnedMatrix> serve_binned_for_tables(const quorvel::TableModel& model,
                                                               std::vector<std::vector<float>> columns,
                                                               std::optional<LabelColumns> cat_x,
                                                               const quorvel::CatServeMaps* maps = nullptr);
quorvel::Result<quorvel::BinnedMatrix> serve_binned_tables_any(const quorvel::TableModel& model,
                                                               std::vector<std::vector<float>> columns,
                                                               ServeCatsInput cats,
                                                               const quorvel::CatServeMaps& maps);

}  // namespace qpy
