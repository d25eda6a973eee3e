// The arguments of `tables` in both table-model classes, and what they give
// before any row is read: the rating basis and the call-time measure and
// mass.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <utility>

#include "core/serialize/rating_basis.hpp"
#include "python/support/serve_args.hpp"
#include "python/support/args.hpp"
#include "python/support/arrays.hpp"
#include "python/support/errors.hpp"
#include "python/support/parsers.hpp"

namespace qpy {

// Only the single-output class takes `cat_codes`, which it appends to the
// table.
struct TableTablesArgs {
    std::optional<ReadArray<float, 2>> x;
    MeasureSettings measure;
    std::optional<std::string> basis_json;
    std::optional<LabelColumns> cat_x;
    std::optional<std::string> overflow;  // accepted for symmetry with the tree model; no effect
    std::optional<ReadArray<float, 1>> weight;
    std::optional<ReadArray<float, 1>> exposure;
    std::optional<CodesArgs> cat_codes;
};

template <class... Extra>
constexpr auto table_tables_table(const char* doc, Extra... extra) {
    using T = TableTablesArgs;
    return table<T>("tables", Kind::Method, doc, arg<&T::x>("x", "None"), measure_params<&T::measure>(),
                    arg<&T::basis_json>("basis_json", "None"), arg<&T::cat_x>("cat_x", "None"),
                    arg<&T::overflow>("overflow", "None"), arg<&T::weight>("weight", "None"),
                    arg<&T::exposure>("exposure", "None"), extra...);
}

// A `tables` call's arguments and what they give before any row is read:
// the rating basis and the call-time measure and mass.
struct TablesCall {
    TableTablesArgs args;
    std::optional<quorvel::RatingBasis> basis;
    ExplainMeasure em;
};

// Parses the arguments by `tbl`, then the basis, then the measure and the
// mass. false with the Python error set on the first failure.
template <class Tbl>
bool parse_tables_call(const Tbl& tbl, PyObject* args, PyObject* kwargs, TablesCall& out) {
    if (!parse(tbl, args, kwargs, out.args)) return false;
    auto basis = parse_rating_basis(out.args.basis_json);
    if (!basis) return py_err(std::move(basis).error()), false;
    out.basis = std::move(*basis);
    const TableTablesArgs& a = out.args;
    auto em = explain_measure(a.measure, a.weight, a.exposure);
    if (!em) return false;
    out.em = std::move(*em);
    return true;
}

}  // namespace qpy
