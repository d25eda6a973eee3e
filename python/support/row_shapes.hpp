// The shapes of the caller's rows, checked before any work: x, y and the
// categorical columns (cat_x, cat_codes) against each other and against the
// columns a model reads. Every member meets a misshapen argument with the
// same text, named after the argument, with or without categorical columns;
// the engine's own checks stay behind these for its direct callers.
//
// Nothing here touches a Python object.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/data/bin.hpp"
#include "core/error.hpp"

namespace qpy {

// What a model reads from the caller: x's columns are its numeric raw
// features, then one label column per categorical raw feature (however
// many encoding channels it has). `what` names the model in messages.
struct ModelColumns {
    const char* what = "model";
    std::size_t numeric = 0;
    std::size_t categorical = 0;
};
ModelColumns model_columns(const char* what, std::span<const quorvel::AxisProvenance> provenance);

// Categorical columns as given: the argument's name and each column's length.
struct CategoricalShape {
    const char* name = "cat_x";
    std::vector<std::size_t> lengths;
};
CategoricalShape label_shape(std::span<const std::vector<std::string>> columns);

// x's column count against the numeric columns the model reads from x. With
// label columns given (`labels` names their argument) to a model that has
// categorical features, the text says those come there, not in x.
quorvel::Status check_x_columns(std::size_t n_columns, const ModelColumns& model, const char* labels = nullptr);

// A fit's rows: y, then the label columns (cat_x), against x's rows.
quorvel::Status check_fit_rows(std::size_t n_rows, std::size_t y_len,
                               const std::optional<std::vector<std::vector<std::string>>>& cat_x);

// Rows handed over as columns: a rows × columns table read as a list of
// columns (a 2-D object array, a list of rows) has one column per row, each
// as long as the table is wide. `expected` is the column count the model
// reads, when a model is known; otherwise the table's width is what was meant.
quorvel::Status check_label_orientation(const CategoricalShape& cats, std::size_t n_rows,
                                        std::optional<std::size_t> expected);

// The rows of a data pass over a model: x's columns, then the categorical
// columns' layout, count and lengths. The rows are x's, or the first
// categorical column's when x has no column.
quorvel::Status check_serve_columns(const ModelColumns& model, std::span<const std::vector<float>> x,
                                    const CategoricalShape& cats);
// The same from x's column count and rows alone (a call that copies x a few
// rows at a time checks its whole shape first).
quorvel::Status check_serve_shape(const ModelColumns& model, std::size_t x_cols, std::size_t x_rows,
                                  const CategoricalShape& cats);

}  // namespace qpy
