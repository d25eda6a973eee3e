#include "python/support/serve_bin.hpp"

#include <algorithm>
#include <limits>

#include "core/binning/bin_serve.hpp"
#include "core/util/alloc.hpp"
#include "core/util/parallel.hpp"
#include "python/support/row_shapes.hpp"

namespace qpy {

using quorvel::AxisKindTag;
using quorvel::BinnedMatrix;
using quorvel::FeatureId;
using quorvel::Result;

namespace {

Result<FeatureId> raw_id(std::size_t i) {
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
    std::sort(ids.begin(), ids.end(), [](auto a, auto b) { return a.value < b.value; });
    ids.erase(std::unique(ids.begin(), ids.end(), [](auto a, auto b) { return a.value == b.value; }), ids.end());
    return ids;
}

namespace {

// Names a table model in the shape messages.
constexpr const char* kTablesModel = "tables model";

CategoricalShape label_shape(const LabelDictColumns& cat_x) {
    CategoricalShape out;
    out.lengths.reserve(cat_x.columns.size());
    for (const LabelDictColumn& c : cat_x.columns) out.lengths.push_back(c.codes.size());
    return out;
}

CategoricalShape code_shape(const std::vector<CodeColumn>& cat_codes) {
    CategoricalShape out{"cat_codes", {}};
    out.lengths.reserve(cat_codes.size());
    for (const CodeColumn& c : cat_codes) out.lengths.push_back(c.codes.size());
    return out;
}

std::size_t categorical_axis_count(std::span<const quorvel::AxisProvenance> provenance) {
    return static_cast<std::size_t>(std::count_if(provenance.begin(), provenance.end(), [](const auto& p) {
        return p.kind.tag == AxisKindTag::CategoricalTS;
    }));
}

// The numeric-only path shared by tree and table models; `what` names the
// model in the column-count message. Parallel (one task per column) only
// when asked and above the serving threshold.
Result<BinnedMatrix> bin_numeric_only(std::span<const quorvel::BorderGrid> grids,
                                      std::span<const quorvel::AxisProvenance> provenance,
                                      std::span<const std::vector<float>> columns, const char* what,
                                      bool may_parallel) {
    const std::size_t n_cat = categorical_axis_count(provenance);
    if (n_cat > 0)
        return quorvel::err_invalid_input(
            "model was fit with {} native categorical column(s); pass cat_x with the raw category labels", n_cat);
    QM_TRY(check_x_columns(columns.size(), {what, grids.size(), 0}));
    const std::size_t n_rows = columns.empty() ? 0 : columns[0].size();

    BinnedMatrix out;
    QM_TRY(quorvel::try_resize(out.data, columns.size(), "binned matrix"));
    const bool serial = !may_parallel || n_rows < quorvel::kServeParallelRows;
    QM_TRY(quorvel::parallel_chunks(
        columns.size(),
        [&](std::size_t i) -> quorvel::Status {
            if (columns[i].size() != n_rows)
                return quorvel::err_shape("x column {} len {} != n_rows {}", i, columns[i].size(), n_rows);
            QM_TRY_ASSIGN(out.data[i], quorvel::bin_values(columns[i], grids[i]));
            return {};
        },
        serial));
    if (n_rows > quorvel::kMaxRows) return quorvel::err_invalid_input("more than u32::MAX rows is out of scope");
    out.grids.assign(grids.begin(), grids.end());
    out.provenance.assign(provenance.begin(), provenance.end());
    out.n_rows = static_cast<std::uint32_t>(n_rows);
    return out;
}

Result<std::vector<quorvel::NumericColumn>> numeric_serving_columns(std::span<const std::vector<float>> columns) {
    std::vector<quorvel::NumericColumn> numeric;
    numeric.reserve(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        QM_TRY_ASSIGN(FeatureId raw, raw_id(i));
        numeric.push_back({std::span<const float>(columns[i]), raw});
    }
    return numeric;
}

// Label columns to one serving column per categorical channel of the model.
Result<std::vector<quorvel::ServeCategoricalColumn>> label_serving_columns(
    std::span<const quorvel::AxisProvenance> provenance, std::size_t p, const LabelColumns& cat_x) {
    std::vector<quorvel::ServeCategoricalColumn> labels;
    for (std::size_t j = 0; j < cat_x.size(); ++j) {
        QM_TRY_ASSIGN(FeatureId raw, raw_id(p + j));
        for (quorvel::TsEncodingId ch : categorical_encoding_ids_for_raw(provenance, raw))
            labels.push_back({std::span<const std::string>(cat_x[j]), raw, ch});
    }
    return labels;
}

}  // namespace

Result<BinnedMatrix> binned_for_model(const quorvel::Model& model, std::span<const std::vector<float>> columns) {
    return bin_numeric_only(model.grids, model.provenance, columns, "model", false);
}

Result<BinnedMatrix> serve_binned_for_model(const quorvel::Model& model, std::span<const std::vector<float>> columns,
                                            const std::optional<LabelColumns>& cat_x) {
    if (!cat_x) return binned_for_model(model, columns);
    QM_TRY(check_serve_columns(model_columns("model", model.provenance), columns, label_shape(*cat_x)));
    QM_TRY_ASSIGN(auto numeric, numeric_serving_columns(columns));
    QM_TRY_ASSIGN(auto labels, label_serving_columns(model.provenance, columns.size(), *cat_x));
    return quorvel::bin_serve_impl(numeric, quorvel::ServeCategoricalInput::labels(std::move(labels)), model.grids,
                                   model.provenance, model.schema.cat_encoders);
}

Result<BinnedMatrix> serve_binned_for_tables(const quorvel::TableModel& model, std::vector<std::vector<float>> columns,
                                             std::optional<LabelColumns> cat_x, const quorvel::CatServeMaps* maps) {
    if (!cat_x) return bin_numeric_only(model.grids, model.provenance, columns, kTablesModel, true);
    QM_TRY(check_serve_columns(model_columns(kTablesModel, model.provenance), columns, label_shape(*cat_x)));
    QM_TRY_ASSIGN(auto numeric, numeric_serving_columns(columns));
    QM_TRY_ASSIGN(auto labels, label_serving_columns(model.provenance, columns.size(), *cat_x));
    return quorvel::bin_serve_impl(numeric, quorvel::ServeCategoricalInput::labels(std::move(labels)), model.grids,
                                   model.provenance, model.schema.cat_encoders, maps);
}

Result<BinnedMatrix> serve_binned_tables_any(const quorvel::TableModel& model, std::vector<std::vector<float>> columns,
                                             ServeCatsInput cats, const quorvel::CatServeMaps& maps) {
    if (auto* labels = std::get_if<std::optional<LabelColumns>>(&cats.columns))
        return serve_binned_for_tables(model, std::move(columns), std::move(*labels), &maps);
    if (auto* dict = std::get_if<LabelDictColumns>(&cats.columns)) {
        QM_TRY(check_serve_columns(model_columns(kTablesModel, model.provenance), columns, label_shape(*dict)));
        QM_TRY_ASSIGN(auto numeric, numeric_serving_columns(columns));
        std::vector<quorvel::ServeCategoricalColumn> labels;
        for (std::size_t j = 0; j < dict->columns.size(); ++j) {
            QM_TRY_ASSIGN(FeatureId raw, raw_id(columns.size() + j));
            const LabelDictColumn& c = dict->columns[j];
            for (quorvel::TsEncodingId ch : categorical_encoding_ids_for_raw(model.provenance, raw))
                labels.push_back({std::span<const std::string>(c.labels), raw, ch, std::span<const std::uint32_t>(c.codes)});
        }
        return quorvel::bin_serve_impl(numeric, quorvel::ServeCategoricalInput::labels(std::move(labels)), model.grids,
                                       model.provenance, model.schema.cat_encoders, &maps);
    }
    const auto& code_columns = std::get<std::vector<CodeColumn>>(cats.columns);
    QM_TRY(check_serve_columns(model_columns(kTablesModel, model.provenance), columns, code_shape(code_columns)));
    QM_TRY_ASSIGN(auto numeric, numeric_serving_columns(columns));
    std::vector<quorvel::ServeCategoricalCodes> codes;
    for (std::size_t j = 0; j < code_columns.size(); ++j) {
        QM_TRY_ASSIGN(FeatureId raw, raw_id(columns.size() + j));
        for (quorvel::TsEncodingId ch : categorical_encoding_ids_for_raw(model.provenance, raw))
            codes.push_back({std::span<const std::uint32_t>(code_columns[j].codes),
                             std::span<const std::string>(code_columns[j].labels), raw, ch});
    }
    return quorvel::bin_serve_impl(numeric, quorvel::ServeCategoricalInput::codes(std::move(codes)), model.grids,
                                   model.provenance, model.schema.cat_encoders, &maps);
}

}  // namespace qpy
