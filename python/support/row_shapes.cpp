/*
 * Compares the shapes of x, y and label columns by counts and lengths alone, and returns a shape
 * error for the first mismatch. A model's axes are first reduced to numeric and categorical column
 * counts, and label columns to their lengths. Fit and serve checks then run the shared helpers in
 * a fixed order, which decides the message a caller sees when several things are wrong.
 */
#include "python/support/row_shapes.hpp"

#include <algorithm>
#include <cstdint>

namespace qpy {

using quorvel::Status;

// Five axes, three of them categorical with raw ids 7, 7 and 9, give 2 numeric and 2 categorical
// columns.
ModelColumns model_columns(const char* what, std::span<const quorvel::AxisProvenance> provenance) {
    // A categorical raw feature has one axis per channel: counted once.
    std::vector<std::uint32_t> categorical;
    for (const quorvel::AxisProvenance& p : provenance)
        if (p.kind.is_categorical()) categorical.push_back(p.raw.value);
    // Taken before duplicates go, since every channel axis must be subtracted from the total.
    const std::size_t channel_axes = categorical.size();
    // std::unique removes only adjacent repeats, so the ids are sorted first.
    std::sort(categorical.begin(), categorical.end());
    categorical.erase(std::unique(categorical.begin(), categorical.end()), categorical.end());
    return {what, provenance.size() - channel_axes, categorical.size()};
}

CategoricalShape label_shape(std::span<const std::vector<std::string>> columns) {
    CategoricalShape out;
    out.lengths.reserve(columns.size());
    for (const std::vector<std::string>& c : columns) out.lengths.push_back(c.size());
    return out;
}

Status check_x_columns(std::size_t n_columns, const ModelColumns& model, const char* labels) {
    if (n_columns == model.numeric) return {};
    if (labels && model.categorical > 0)
        return quorvel::err_shape(
            "x has {} columns, {} has {} numeric features (its {} categorical features come in {})", n_columns,
            model.what, model.numeric, model.categorical, labels);
    return quorvel::err_shape("x has {} columns, {} has {} features", n_columns, model.what, model.numeric);
}

// With 3 rows and 2 features, three lists of 2 labels are reported as shape (3, 2), expected (2,
// 3). A square table cannot be told apart from a correct one and passes.
Status check_label_orientation(const CategoricalShape& cats, std::size_t n_rows, std::optional<std::size_t> expected) {
    const std::vector<std::size_t>& len = cats.lengths;
    if (len.empty() || len.size() != n_rows || len.front() == n_rows) return {};
    // Lists of uneven length are no table, so they are left to the count and length checks.
    if (!std::all_of(len.begin(), len.end(), [&](std::size_t l) { return l == len.front(); })) return {};
    return quorvel::err_shape("{} has shape ({}, {}), expected ({}, {}): a list of label columns, one label per row",
                              cats.name, len.size(), len.front(), expected.value_or(len.front()), n_rows);
}

namespace {

Status check_label_lengths(const CategoricalShape& cats, std::size_t n_rows) {
    for (std::size_t j = 0; j < cats.lengths.size(); ++j)
        if (cats.lengths[j] != n_rows)
            return quorvel::err_shape("{} column {} len {} != n_rows {}", cats.name, j, cats.lengths[j], n_rows);
    return {};
}

}  // namespace

Status check_fit_rows(std::size_t n_rows, std::size_t y_len,
                      const std::optional<std::vector<std::vector<std::string>>>& cat_x) {
    if (y_len != n_rows) return quorvel::err_shape("y len {} != n_rows {}", y_len, n_rows);
    if (!cat_x) return {};
    const CategoricalShape cats = label_shape(*cat_x);
    // Runs before the length check, which would otherwise blame column 0 alone for a transposed
    // table.
    QM_TRY(check_label_orientation(cats, n_rows, std::nullopt));
    return check_label_lengths(cats, n_rows);
}

Status check_serve_shape(const ModelColumns& model, std::size_t x_cols, std::size_t x_rows,
                         const CategoricalShape& cats) {
    QM_TRY(check_x_columns(x_cols, model, cats.name));
    std::size_t n_rows = 0;
    // Without x columns the first label column sets the row count, so the orientation check passes
    // and the others are measured against it.
    if (x_cols > 0) {
        n_rows = x_rows;
    } else if (!cats.lengths.empty()) {
        n_rows = cats.lengths.front();
    }
    // Comes before the count check, because a transposed table usually has the wrong number of
    // columns too and would get the less helpful message.
    QM_TRY(check_label_orientation(cats, n_rows, model.categorical));
    if (cats.lengths.size() != model.categorical)
        return quorvel::err_shape("{} has {} columns, {} has {} categorical features", cats.name, cats.lengths.size(),
                                  model.what, model.categorical);
    return check_label_lengths(cats, n_rows);
}

Status check_serve_columns(const ModelColumns& model, std::span<const std::vector<float>> x,
                           const CategoricalShape& cats) {
    // The first x column stands for the row count; no columns means 0 rows.
    return check_serve_shape(model, x.size(), x.empty() ? 0 : x.front().size(), cats);
}

}  // namespace qpy
