/*
 * Turns caller columns into a binned matrix that carries the model's own grids and provenance.
 * Without label columns, serve_binned_for_model goes to binned_for_model, which bins one column
 * per grid in order; with them it builds views of both kinds of column and hands these to the
 * engine. The raw feature number links the two sides: numeric columns are counted first, label
 * columns continue the count, and the provenance is searched by that number. Nothing is kept
 * between calls, and failures come back in the Result.
 */
#include "serve_bin.hpp"

#include <algorithm>
#include <limits>

#include "core/binning/bin_serve.hpp"
#include "core/util/alloc.hpp"

namespace qpy {

using quorvel::AxisKindTag;
using quorvel::BinnedMatrix;
using quorvel::FeatureId;
using quorvel::Result;

namespace {

Result<FeatureId> raw_id(std::size_t i) {
    // Checked before the cast, which would otherwise wrap a larger index onto another feature's
    // id.
    if (i > std::numeric_limits<std::uint32_t>::max())
        return quorvel::err_invalid_input("more than u32::MAX features is out of scope for v1");
    return FeatureId{static_cast<std::uint32_t>(i)};
}

}  // namespace

std::vector<quorvel::TsEncodingId> categorical_encoding_ids_for_raw(
    std::span<const quorvel::AxisProvenance> provenance, FeatureId raw) {
    std::vector<quorvel::TsEncodingId> ids;
    for (const auto& p : provenance)
        if (p.raw.value == raw.value && p.kind.tag == AxisKindTag::CategoricalTS) ids.push_back(p.kind.encoding);
    // unique drops only adjacent equals, so the sort has to come first: ids 2, 0, 2 become 0, 2.
    std::sort(ids.begin(), ids.end(), [](auto a, auto b) { return a.value < b.value; });
    ids.erase(std::unique(ids.begin(), ids.end(), [](auto a, auto b) { return a.value == b.value; }), ids.end());
    return ids;
}

Result<BinnedMatrix> binned_for_model(const quorvel::Model& model, std::span<const std::vector<float>> columns) {
    const std::size_t n_cat = static_cast<std::size_t>(
        std::count_if(model.provenance.begin(), model.provenance.end(),
                      [](const auto& p) { return p.kind.tag == AxisKindTag::CategoricalTS; }));
    // Tested before the column count, so a model with label axes asks for cat_x instead of
    // reporting a shape mismatch.
    if (n_cat > 0)
        return quorvel::err_invalid_input(
            "model was fit with {} native categorical column(s); pass cat_x with the raw category labels", n_cat);
    if (columns.size() != model.grids.size())
        return quorvel::err_shape("x has {} columns, model has {} features", columns.size(), model.grids.size());
    const std::size_t n_rows = columns.empty() ? 0 : columns[0].size();

    BinnedMatrix out;
    QM_TRY(quorvel::try_reserve(out.data, columns.size(), "binned matrix"));
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const std::vector<float>& col = columns[i];
        if (col.size() != n_rows) return quorvel::err_shape("x column {} len {} != n_rows {}", i, col.size(), n_rows);
        QM_TRY_ASSIGN(std::vector<std::uint8_t> bins, quorvel::bin_values(col, model.grids[i]));
        out.data.push_back(std::move(bins));
    }
    // The row count is narrowed to 32 bits below, so it has to be bounded first.
    if (n_rows > quorvel::kMaxRows) return quorvel::err_invalid_input("more than u32::MAX rows is out of scope");
    out.grids = model.grids;
    out.provenance = model.provenance;
    out.n_rows = static_cast<std::uint32_t>(n_rows);
    return out;
}

Result<BinnedMatrix> serve_binned_for_model(const quorvel::Model& model, std::span<const std::vector<float>> columns,
                                            const std::optional<LabelColumns>& cat_x) {
    // Presence decides, not size: an empty list of label columns still takes the engine's path.
    if (!cat_x) return binned_for_model(model, columns);
    std::vector<quorvel::NumericColumn> numeric;
    numeric.reserve(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        QM_TRY_ASSIGN(FeatureId raw, raw_id(i));
        numeric.push_back({std::span<const float>(columns[i]), raw});
    }
    std::vector<quorvel::ServeCategoricalColumn> labels;
    for (std::size_t j = 0; j < cat_x->size(); ++j) {
        QM_TRY_ASSIGN(FeatureId raw, raw_id(columns.size() + j));
        // With 3 numeric columns, label column 1 is raw feature 4. It is listed once per encoding
        // of that feature, over the same strings, and not at all if the model has none.
        for (quorvel::TsEncodingId ch : categorical_encoding_ids_for_raw(model.provenance, raw))
            labels.push_back({std::span<const std::string>((*cat_x)[j]), raw, ch});
    }
    return quorvel::bin_serve_impl(numeric, quorvel::ServeCategoricalInput::labels(std::move(labels)), model.grids,
                                   model.provenance, model.schema.cat_encoders);
}

}  // namespace qpy
