/*
 * Bins a serving call's rows against a fitted model's grids, from numeric columns plus optional
 * labels, distinct labels with codes, or caller-given codes. Numeric-only input is binned here,
 * one grid per column; input with categorical columns is wrapped in spans that borrow the caller's
 * storage and handed to `quorvel::bin_serve_impl`. The categorical columns are numbered after the
 * x columns, so the x column count decides which model axis each one reaches. Whole-call functions
 * check shapes themselves. The tile functions do not check categorical shapes, so the matching
 * `serve_shapes_` function has to pass once before the first tile.
 */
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

// The bound is tested before the narrowing cast: with a 64-bit `size_t`, index 4294967296 would
// otherwise wrap to 0 and name the first feature. u32::MAX itself still passes.
Result<FeatureId> raw_id(std::size_t i) {
    if (i > std::numeric_limits<std::uint32_t>::max())
        return quorvel::err_invalid_input("more than u32::MAX features is out of scope for v1");
    return FeatureId{static_cast<std::uint32_t>(i)};
}

}  // namespace

// One raw column can feed several axes, and several axes can share an encoding, so the ids are
// collected over the whole provenance and reduced to one of each. Axes of `raw` with encodings 2,
// 0, 2 give 0, 2. A column that no categorical axis uses gives an empty list, and the callers then
// emit nothing for it.
std::vector<quorvel::TsEncodingId> categorical_encoding_ids_for_raw(
    std::span<const quorvel::AxisProvenance> provenance, FeatureId raw) {
    std::vector<quorvel::TsEncodingId> ids;
    for (const auto& p : provenance)
        if (p.raw.value == raw.value && p.kind.tag == AxisKindTag::CategoricalTS) ids.push_back(p.kind.encoding);
    // `std::unique` drops only adjacent repeats, so the sort has to come first; it also makes the
    // result independent of axis order.
    std::sort(ids.begin(), ids.end(), [](auto a, auto b) { return a.value < b.value; });
    ids.erase(std::unique(ids.begin(), ids.end(), [](auto a, auto b) { return a.value == b.value; }), ids.end());
    return ids;
}

namespace {

// Names a table model in the shape messages.
constexpr const char* kTablesModel = "tables model";

// The length of a dictionary column is its number of codes, one per row, and not its number of
// distinct labels: rows a, b, a count as 3 although only two labels are kept.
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
    // Tested before the column count, so that a call which left out cat_x is told to pass it
    // instead of getting a message about the number of x columns.
    const std::size_t n_cat = categorical_axis_count(provenance);
    if (n_cat > 0)
        return quorvel::err_invalid_input(
            "model was fit with {} native categorical column(s); pass cat_x with the raw category labels", n_cat);
    // Column i is binned with `grids[i]` below, so the two counts must agree before the loop
    // indexes either.
    QM_TRY(check_x_columns(columns.size(), {what, grids.size(), 0}));
    // The first column sets the row count that the others are held to; no columns at all means
    // zero rows.
    const std::size_t n_rows = columns.empty() ? 0 : columns[0].size();

    BinnedMatrix out;
    // Sized before the tasks start: each task then writes only its own element, and the vector is
    // never reallocated under another task.
    QM_TRY(quorvel::try_resize(out.data, columns.size(), "binned matrix"));
    const bool serial = !may_parallel || n_rows < quorvel::kServeParallelRows;
    QM_TRY(quorvel::parallel_chunks(
        columns.size(),
        [&](std::size_t i) -> quorvel::Status {
            // Checked per column inside the task, since the count check above says nothing about
            // lengths. Column 0 always passes, being the reference.
            if (columns[i].size() != n_rows)
                return quorvel::err_shape("x column {} len {} != n_rows {}", i, columns[i].size(), n_rows);
            QM_TRY_ASSIGN(out.data[i], quorvel::bin_values(columns[i], grids[i]));
            return {};
        },
        serial));
    // Has to precede the cast to 32 bits below, which would silently wrap a larger count.
    if (n_rows > quorvel::kMaxRows) return quorvel::err_invalid_input("more than u32::MAX rows is out of scope");
    out.grids.assign(grids.begin(), grids.end());
    out.provenance.assign(provenance.begin(), provenance.end());
    out.n_rows = static_cast<std::uint32_t>(n_rows);
    return out;
}

// The numeric columns take raw ids 0 to p - 1 and are views only: `columns` must stay alive and
// unresized until the binning that reads them has finished.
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
    std::span<const quorvel::AxisProvenance> provenance, std::size_t p, const LabelColumns& cat_x,
    RowWindow w = {}) {
    std::vector<quorvel::ServeCategoricalColumn> labels;
    for (std::size_t j = 0; j < cat_x.size(); ++j) {
        // Categorical ids continue after the p numeric ones: with 3 x columns, the second
        // categorical column (j = 1) is raw feature 4. A wrong p would shift every column onto
        // another feature's encodings.
        QM_TRY_ASSIGN(FeatureId raw, raw_id(p + j));
        // A column is repeated once per encoding, each entry viewing the same strings. `subspan`
        // does not check its bounds, so the window must lie inside the column.
        for (quorvel::TsEncodingId ch : categorical_encoding_ids_for_raw(provenance, raw))
            labels.push_back({std::span<const std::string>(cat_x[j]).subspan(w.first, w.n), raw, ch});
    }
    return labels;
}

// Only the codes are cut to the window; the labels go whole, because a code is an index into the
// full list. With labels a, b and codes 0, 1, 1, 0, a window of 2 rows from row 2 passes codes 1,
// 0 and still both labels.
Result<std::vector<quorvel::ServeCategoricalColumn>> dict_serving_columns(
    std::span<const quorvel::AxisProvenance> provenance, std::size_t p, const LabelDictColumns& dict,
    RowWindow w = {}) {
    std::vector<quorvel::ServeCategoricalColumn> labels;
    for (std::size_t j = 0; j < dict.columns.size(); ++j) {
        QM_TRY_ASSIGN(FeatureId raw, raw_id(p + j));
        const LabelDictColumn& c = dict.columns[j];
        for (quorvel::TsEncodingId ch : categorical_encoding_ids_for_raw(provenance, raw))
            labels.push_back({std::span<const std::string>(c.labels), raw, ch,
                              std::span<const std::uint32_t>(c.codes).subspan(w.first, w.n)});
    }
    return labels;
}

// Windowed like the dictionary form, codes cut and labels whole, but the codes here come from the
// caller, so their range is not implied by construction; `check_codes` tests it ahead of tiled
// binning.
Result<std::vector<quorvel::ServeCategoricalCodes>> code_serving_columns(
    std::span<const quorvel::AxisProvenance> provenance, std::size_t p, const std::vector<CodeColumn>& code_columns,
    RowWindow w = {}) {
    std::vector<quorvel::ServeCategoricalCodes> codes;
    for (std::size_t j = 0; j < code_columns.size(); ++j) {
        QM_TRY_ASSIGN(FeatureId raw, raw_id(p + j));
        for (quorvel::TsEncodingId ch : categorical_encoding_ids_for_raw(provenance, raw))
            codes.push_back({std::span<const std::uint32_t>(code_columns[j].codes).subspan(w.first, w.n),
                             std::span<const std::string>(code_columns[j].labels), raw, ch});
    }
    return codes;
}

CategoricalShape window_shape(CategoricalShape whole, RowWindow w) {
    for (std::size_t& len : whole.lengths) len = std::min(w.n, len - std::min(len, w.first));
    return whole;
}

// The numeric-only checks of bin_numeric_only, before any column is binned.
quorvel::Status numeric_only_shapes(std::span<const quorvel::BorderGrid> grids,
                                    std::span<const quorvel::AxisProvenance> provenance, std::size_t x_cols,
                                    const char* what) {
    // Same tests in the same order as `bin_numeric_only`, so a tiled call and a whole call report
    // the same error first.
    const std::size_t n_cat = categorical_axis_count(provenance);
    if (n_cat > 0)
        return quorvel::err_invalid_input(
            "model was fit with {} native categorical column(s); pass cat_x with the raw category labels", n_cat);
    return check_x_columns(x_cols, {what, grids.size(), 0});
}

// The first code outside its labels, in the order the binning meets them
// (axes in order, rows in order within an axis): the one error of the
// engine's binning that depends on the values.
quorvel::Status check_codes(std::span<const quorvel::AxisProvenance> provenance,
                            std::span<const quorvel::ServeCategoricalCodes> codes) {
    for (const quorvel::AxisProvenance& prov : provenance) {
        if (prov.kind.tag != AxisKindTag::CategoricalTS) continue;
        for (const quorvel::ServeCategoricalCodes& c : codes) {
            // An entry belongs to an axis only when both raw feature and encoding match; one
            // column with two encodings has two entries.
            if (!(c.raw == prov.raw) || !(c.encoding == prov.kind.encoding)) continue;
            // Valid codes run from 0 to the label count minus 1: with 3 labels, code 3 is refused.
            // With no labels, any code is refused, while a column without rows passes.
            for (std::uint32_t code : c.codes)
                if (code >= c.labels.size())
                    return quorvel::err_invalid_input("categorical raw {} code {} outside its {} labels", c.raw, code,
                                                      c.labels.size());
            // `code_serving_columns` makes at most one entry per raw feature and encoding, so
            // nothing after the first match can belong to this axis.
            break;
        }
    }
    return {};
}

}  // namespace

// x decides the row count whenever it has a column. An x without columns counts as zero rows
// unless labels were given, in which case the first label column decides; this agrees with
// `bin_numeric_only`, which finds zero rows when it has no columns.
std::size_t serve_row_count(std::size_t x_cols, std::size_t x_rows, const std::optional<LabelColumns>& cat_x) {
    if (x_cols > 0 || !cat_x || cat_x->empty()) return x_cols > 0 ? x_rows : 0;
    return cat_x->front().size();
}

std::size_t serve_row_count(std::size_t x_cols, std::size_t x_rows, const ServeCatsInput& cats) {
    if (x_cols > 0) return x_rows;
    // This alternative also stands for a call without categorical input, through its empty
    // optional, which the overload above turns into zero rows.
    if (auto* labels = std::get_if<std::optional<LabelColumns>>(&cats.columns))
        return serve_row_count(x_cols, x_rows, *labels);
    if (auto* dict = std::get_if<LabelDictColumns>(&cats.columns))
        return dict->columns.empty() ? 0 : dict->columns.front().codes.size();
    // Both label forms have been ruled out by now; `std::get` would throw on any other
    // alternative.
    const auto& codes = std::get<std::vector<CodeColumn>>(cats.columns);
    return codes.empty() ? 0 : codes.front().codes.size();
}

namespace {

// The row limits of the binding's own binning and of the engine's.
quorvel::Status check_row_limit(std::size_t n_rows, bool engine) {
    // The limit is inclusive. The two messages differ only in their ending, and each matches the
    // path that would do the binning: `engine` is false for numeric-only calls, which
    // `bin_numeric_only` serves.
    if (n_rows <= quorvel::kMaxRows) return {};
    if (engine) return quorvel::err_invalid_input("more than u32::MAX rows is out of scope for v1");
    return quorvel::err_invalid_input("more than u32::MAX rows is out of scope");
}

}  // namespace

// Takes only the counts of x, so a tiled call can be refused before any of its x rows are copied.
// The shape is tested before the row limit, so a call that breaks both rules gets the shape error.
quorvel::Status serve_shapes_for_model(const quorvel::Model& model, std::size_t x_cols, std::size_t x_rows,
                                       const std::optional<LabelColumns>& cat_x) {
    if (!cat_x) {
        QM_TRY(numeric_only_shapes(model.grids, model.provenance, x_cols, "model"));
        return check_row_limit(x_rows, false);
    }
    QM_TRY(check_serve_shape(model_columns("model", model.provenance), x_cols, x_rows, label_shape(*cat_x)));
    return check_row_limit(serve_row_count(x_cols, x_rows, cat_x), true);
}

quorvel::Status serve_shapes_tables_any(const quorvel::TableModel& model, std::size_t x_cols, std::size_t x_rows,
                                        const ServeCatsInput& cats) {
    const ModelColumns mc = model_columns(kTablesModel, model.provenance);
    const std::size_t n_rows = serve_row_count(x_cols, x_rows, cats);
    if (auto* labels = std::get_if<std::optional<LabelColumns>>(&cats.columns)) {
        // Holding this alternative does not yet mean labels were passed: an empty optional is a
        // numeric-only call and takes the numeric-only checks.
        if (!*labels) {
            QM_TRY(numeric_only_shapes(model.grids, model.provenance, x_cols, kTablesModel));
            return check_row_limit(x_rows, false);
        }
        QM_TRY(check_serve_shape(mc, x_cols, x_rows, label_shape(**labels)));
        return check_row_limit(n_rows, true);
    }
    if (auto* dict = std::get_if<LabelDictColumns>(&cats.columns)) {
        QM_TRY(check_serve_shape(mc, x_cols, x_rows, label_shape(*dict)));
        return check_row_limit(n_rows, true);
    }
    const auto& code_columns = std::get<std::vector<CodeColumn>>(cats.columns);
    QM_TRY(check_serve_shape(mc, x_cols, x_rows, code_shape(code_columns)));
    // Built without a window, so the codes of the whole call are tested here. A bad code in the
    // last rows is then refused up front and not after earlier tiles have been served.
    QM_TRY_ASSIGN(auto codes, code_serving_columns(model.provenance, x_cols, code_columns));
    QM_TRY(check_codes(model.provenance, codes));
    return check_row_limit(n_rows, true);
}

// `columns` holds just the tile's rows, while `cat_x` holds those of the whole call, and `window`
// selects the rows that match. For rows 1000 to 1499, each x column has 500 values and the window
// starts at 1000 with length 500. Without cat_x the window is not needed, as the columns are
// already cut.
Result<BinnedMatrix> serve_binned_tile_for_model(const quorvel::Model& model,
                                                 std::span<const std::vector<float>> columns,
                                                 const std::optional<LabelColumns>& cat_x, RowWindow window) {
    if (!cat_x) return bin_numeric_only(model.grids, model.provenance, columns, "model", true);
    QM_TRY_ASSIGN(auto numeric, numeric_serving_columns(columns));
    QM_TRY_ASSIGN(auto labels, label_serving_columns(model.provenance, columns.size(), *cat_x, window));
    return quorvel::bin_serve_impl(numeric, quorvel::ServeCategoricalInput::labels(std::move(labels)), model.grids,
                                   model.provenance, model.schema.cat_encoders);
}

// Same contract as the tile function above, with the window applied to whichever categorical form
// the call carries. `maps` is handed to the engine for every categorical form and plays no part in
// numeric-only binning.
Result<BinnedMatrix> serve_binned_tile_for_tables(const quorvel::TableModel& model,
                                                  std::span<const std::vector<float>> columns,
                                                  const ServeCatsInput& cats, const quorvel::CatServeMaps& maps,
                                                  RowWindow window) {
    QM_TRY_ASSIGN(auto numeric, numeric_serving_columns(columns));
    if (auto* labels = std::get_if<std::optional<LabelColumns>>(&cats.columns)) {
        if (!*labels) return bin_numeric_only(model.grids, model.provenance, columns, kTablesModel, true);
        QM_TRY_ASSIGN(auto cols, label_serving_columns(model.provenance, columns.size(), **labels, window));
        return quorvel::bin_serve_impl(numeric, quorvel::ServeCategoricalInput::labels(std::move(cols)), model.grids,
                                       model.provenance, model.schema.cat_encoders, &maps);
    }
    if (auto* dict = std::get_if<LabelDictColumns>(&cats.columns)) {
        QM_TRY_ASSIGN(auto cols, dict_serving_columns(model.provenance, columns.size(), *dict, window));
        return quorvel::bin_serve_impl(numeric, quorvel::ServeCategoricalInput::labels(std::move(cols)), model.grids,
                                       model.provenance, model.schema.cat_encoders, &maps);
    }
    QM_TRY_ASSIGN(auto codes, code_serving_columns(model.provenance, columns.size(),
                                                   std::get<std::vector<CodeColumn>>(cats.columns), window));
    return quorvel::bin_serve_impl(numeric, quorvel::ServeCategoricalInput::codes(std::move(codes)), model.grids,
                                   model.provenance, model.schema.cat_encoders, &maps);
}

// Stays on the calling thread whatever the row count, as it passes false for `may_parallel`, and
// refuses a model that has categorical axes.
Result<BinnedMatrix> binned_for_model(const quorvel::Model& model, std::span<const std::vector<float>> columns) {
    return bin_numeric_only(model.grids, model.provenance, columns, "model", false);
}

Result<BinnedMatrix> serve_binned_for_model(const quorvel::Model& model, std::span<const std::vector<float>> columns,
                                            const std::optional<LabelColumns>& cat_x) {
    if (!cat_x) return binned_for_model(model, columns);
    // The shape check comes before the views are built, because the column count it tests is also
    // the offset that gives categorical columns their raw ids.
    QM_TRY(check_serve_columns(model_columns("model", model.provenance), columns, label_shape(*cat_x)));
    QM_TRY_ASSIGN(auto numeric, numeric_serving_columns(columns));
    QM_TRY_ASSIGN(auto labels, label_serving_columns(model.provenance, columns.size(), *cat_x));
    return quorvel::bin_serve_impl(numeric, quorvel::ServeCategoricalInput::labels(std::move(labels)), model.grids,
                                   model.provenance, model.schema.cat_encoders);
}

// `columns` and `cat_x` are taken by value and live until the return, which keeps the spans built
// below valid throughout the binning. `maps` may be null and is passed on as it is.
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
    // Both arguments are moved away in this branch, which is sound only because it returns at
    // once; the branches below still read them.
    if (auto* labels = std::get_if<std::optional<LabelColumns>>(&cats.columns))
        return serve_binned_for_tables(model, std::move(columns), std::move(*labels), &maps);
    if (auto* dict = std::get_if<LabelDictColumns>(&cats.columns)) {
        QM_TRY(check_serve_columns(model_columns(kTablesModel, model.provenance), columns, label_shape(*dict)));
        QM_TRY_ASSIGN(auto numeric, numeric_serving_columns(columns));
        // Distinct labels with codes travel as the engine's label input, not its code input; the
        // entries differ from plain label columns by carrying a code span as well.
        QM_TRY_ASSIGN(auto labels, dict_serving_columns(model.provenance, columns.size(), *dict));
        return quorvel::bin_serve_impl(numeric, quorvel::ServeCategoricalInput::labels(std::move(labels)), model.grids,
                                       model.provenance, model.schema.cat_encoders, &maps);
    }
    const auto& code_columns = std::get<std::vector<CodeColumn>>(cats.columns);
    // Shapes only: the range of the codes is left to the engine's binning on this path, whereas
    // the tiled route tests it beforehand with `check_codes`.
    QM_TRY(check_serve_columns(model_columns(kTablesModel, model.provenance), columns, code_shape(code_columns)));
    QM_TRY_ASSIGN(auto numeric, numeric_serving_columns(columns));
    QM_TRY_ASSIGN(auto codes, code_serving_columns(model.provenance, columns.size(), code_columns));
    return quorvel::bin_serve_impl(numeric, quorvel::ServeCategoricalInput::codes(std::move(codes)), model.grids,
                                   model.provenance, model.schema.cat_encoders, &maps);
}

}  // namespace qpy
