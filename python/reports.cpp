/*
 * Gives Python three report computations: sums per cell, weighted quantiles per cell, and a
 * ranking report. Each entry point parses its arguments, checks shapes, borrows the arrays as
 * spans, runs the engine function with the interpreter lock released, and then builds Python
 * objects from the result with the lock held. The spans do not own their data, so the argument
 * struct has to stay in scope until the computation ends. Result vectors are moved into arrays
 * where possible, which leaves the engine's structs emptied. The module setup calls
 * add_report_functions to register the three.
 */
#include "python/reports.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/report.hpp"
#include "core/format.hpp"
#include "python/support/args.hpp"
#include "python/support/arrays.hpp"
#include "python/support/errors.hpp"
#include "python/support/ref.hpp"
#include "python/support/results.hpp"
#include "python/support/interrupt.hpp"

namespace qpy {
namespace {

using quorvel::Result;

// Runs `compute` interruptibly with the interpreter lock released and
// returns its result.
template <class F>
auto without_lock(F&& compute) {
    // The callable must not use the Python API, because the lock is not held while it runs. What
    // it captures by reference has to outlive this call.
    return interruptible(compute);
}

// The dimension count is tested first, since a one-dimensional array has no second dimension to
// read.
bool column_count_is(PyArrayObject* a, std::size_t n) {
    return PyArray_NDIM(a) == 2 && static_cast<std::size_t>(PyArray_DIM(a, 1)) == n;
}

// Borrows an optional 1-D float64 argument; false with the error set.
bool optional_slice(const std::optional<ReadArray<double, 1>>& a, const char* name,
                    std::optional<std::span<const double>>& out) {
    // An absent argument is not an error: out is left as it was, which for the callers here is
    // nullopt.
    if (!a) return true;
    auto s = f64_slice(*a, name);
    if (!s) return false;
    out = *s;
    return true;
}

// Borrows each named 1-D float64 argument in order; false at the first refusal.
template <std::size_t N>
bool borrow_all(const std::array<std::pair<const ReadArray<double, 1>*, const char*>, N>& args,
                std::array<std::span<const double>, N>& out) {
    // out[i] matches args[i], so the caller's order decides which span is which. After a failure
    // the later entries are still empty spans.
    for (std::size_t i = 0; i < N; ++i) {
        auto s = f64_slice(*args[i].first, args[i].second);
        if (!s) return false;
        out[i] = *s;
    }
    return true;
}

// A null item means that creating it failed with a Python error set, so the callers can pass
// constructor results straight in without testing each one.
PyObject* tuple_of(std::initializer_list<PyObject*> items) {
    // Takes ownership of every item, also on failure.
    std::vector<Ref> refs;
    // Every item is taken over before any is tested. If the second of three is null, the first and
    // third are still released on return.
    for (PyObject* o : items) refs.push_back(Ref::steal(o));
    for (const Ref& r : refs)
        if (!r) return nullptr;
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(refs.size()));
    if (!t) return nullptr;
    // PyTuple_SET_ITEM takes over the reference, so each Ref has to give its own up through
    // release or the object would be released twice.
    for (std::size_t i = 0; i < refs.size(); ++i) PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), refs[i].release());
    return t;
}

// Makes the signed conversion explicit, as a braced shape list does not accept a narrowing from
// size_t.
npy_intp len_of(std::size_t n) { return static_cast<npy_intp>(n); }

// A list of item(v[i]) whose items may take over each element's storage.
template <class T, class F>
PyObject* moved_list(std::vector<T>& v, F&& item) {
    // The list starts with null slots that are filled in order. If an item fails, dropping the
    // list releases those already stored and skips the empty slots. Elements already passed to
    // item may have been emptied by then, so v is not to be read afterwards.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < v.size(); ++i) {
        PyObject* x = item(v[i]);
        if (!x) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), x);
    }
    return list.release();
}

// ---------------------------------------------------------------------------
// _report_cell_sums

struct CellSumsArgs {
    // One row per data row and one column per raw feature; n_cells holds the matching cell count
    // for each column.
    ReadArray<std::uint32_t, 2> cells;
    std::vector<std::uint32_t> n_cells;
    ReadArray<double, 1> y, pred, weight, exposure;
    std::optional<ReadArray<double, 1>> variance;
};
using S = CellSumsArgs;
constexpr auto kCellSumsTable =
    table<S>("_report_cell_sums", Kind::Function,
             "Per raw feature and cell: weighted actual, expected, mass, row count and variance sums.",
             arg<&S::cells>("cells"), arg<&S::n_cells>("n_cells"), arg<&S::y>("y"), arg<&S::pred>("pred"),
             arg<&S::weight>("weight"), arg<&S::exposure>("exposure"), arg<&S::variance>("variance", "None"));

// Python sees these five arrays by position, so their order is part of the interface. The vectors
// are handed over from c, which is spent afterwards.
PyObject* cell_sums_tuple(quorvel::CellSums&& c) {
    return tuple_of({owned_array(std::move(c.actual), {len_of(c.actual.size())}),
                     owned_array(std::move(c.expected), {len_of(c.expected.size())}),
                     owned_array(std::move(c.mass), {len_of(c.mass.size())}),
                     owned_array(std::move(c.rows), {len_of(c.rows.size())}),
                     owned_array(std::move(c.variance), {len_of(c.variance.size())})});
}

PyObject* report_cell_sums(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        CellSumsArgs a;
        if (!parse(kCellSumsTable, args, kwargs, a)) return nullptr;
        // Each column is paired with one n_cells entry: a matrix with 3 columns needs exactly 3
        // counts.
        if (!column_count_is(a.cells.get(), a.n_cells.size())) {
            PyErr_SetString(PyExc_ValueError, "cells must have one column per entry of n_cells");
            return nullptr;
        }
        auto cells = c_order_slice(a.cells, "cells", "uint32");
        if (!cells) return nullptr;
        std::array<std::span<const double>, 4> v;
        // The names are used in error messages, and the order has to match the positions v[0] to
        // v[3] below. All four spans have the same type, so the compiler would not notice a swap.
        if (!borrow_all<4>({{{&a.y, "y"}, {&a.pred, "pred"}, {&a.weight, "weight"}, {&a.exposure, "exposure"}}}, v))
            return nullptr;
        quorvel::CellSumInputs in{*cells, a.n_cells, v[0], v[1], v[2], v[3], std::nullopt};
        // Filled in after construction, so a missing variance reaches the engine as nullopt and
        // not as an empty span.
        if (!optional_slice(a.variance, "variance", in.variance)) return nullptr;
        // Only borrowed data goes into the computation: in points into the arrays and into
        // a.n_cells, and a lives until the function returns.
        auto sums = without_lock([&] { return quorvel::cell_sums(in); });
        if (!sums) return py_err(std::move(sums).error());
        return moved_list(*sums, [](quorvel::CellSums& c) { return cell_sums_tuple(std::move(c)); });
    });
}

// ---------------------------------------------------------------------------
// _report_cell_quantiles

struct CellQuantilesArgs {
    ReadArray<std::uint32_t, 2> cells;
    std::vector<std::uint32_t> n_cells;
    // Has the same shape as cells, so that each cell code has its own value, while weight is one
    // vector shared by all columns.
    ReadArray<double, 2> values;
    ReadArray<double, 1> weight;
    std::vector<double> qs;
};
using Q = CellQuantilesArgs;
constexpr auto kCellQuantilesTable =
    table<Q>("_report_cell_quantiles", Kind::Function,
             "Per raw feature and cell: weight, weighted mean and lower weighted quantiles of a per-row value.",
             arg<&Q::cells>("cells"), arg<&Q::n_cells>("n_cells"), arg<&Q::values>("values"),
             arg<&Q::weight>("weight"), arg<&Q::qs>("qs"));

// Compares only the first two dimensions, so both arrays must have at least two. The caller tests
// cells with column_count_is first, and the equal dimension count then covers values.
bool same_shape(PyArrayObject* a, PyArrayObject* b) {
    return PyArray_NDIM(a) == PyArray_NDIM(b) && PyArray_DIM(a, 0) == PyArray_DIM(b, 0) &&
           PyArray_DIM(a, 1) == PyArray_DIM(b, 1);
}

// A row-major view of the C-contiguous float64 `values` matrix.
std::optional<std::span<const double>> values_slice(PyArrayObject* a) {
    const auto n = static_cast<std::size_t>(PyArray_SIZE(a));
    // An empty matrix returns before the layout test and without using its data pointer.
    if (n == 0) return std::span<const double>();
    // The span walks n doubles in a straight line, so gaps or column order would give wrong
    // values. In row-major order with 3 columns, row 2 and column 1 is element 2 * 3 + 1 = 7.
    if (!PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a)) {
        PyErr_SetString(PyExc_ValueError, "values must be a C-contiguous float64 array");
        return std::nullopt;
    }
    return std::span<const double>(static_cast<const double*>(PyArray_DATA(a)), n);
}

PyObject* quantile_matrix(std::vector<double>&& flat, std::size_t cells, std::size_t levels) {
    // The flat vector must fill the matrix exactly: 4 cells at 3 levels need 12 values. A mismatch
    // comes from the computation and not from the caller's input, hence the internal error type.
    // It is tested before the storage is moved.
    if (flat.size() != cells * levels) {
        PyErr_SetString(internal_error_type(),
                        quorvel::format("could not reshape quantile array: {} values for {} x {}", flat.size(),
                                        cells, levels)
                            .c_str());
        return nullptr;
    }
    return owned_array(std::move(flat), {len_of(cells), len_of(levels)});
}

PyObject* report_cell_quantiles(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        CellQuantilesArgs a;
        if (!parse(kCellQuantilesTable, args, kwargs, a)) return nullptr;
        // The order of the two tests matters: the first proves that cells is two-dimensional,
        // which same_shape depends on.
        if (!column_count_is(a.cells.get(), a.n_cells.size()) || !same_shape(a.cells.get(), a.values.get())) {
            PyErr_SetString(PyExc_ValueError, "cells and values must both be (n_rows, len(n_cells)) arrays");
            return nullptr;
        }
        auto cells = c_order_slice(a.cells, "cells", "uint32");
        if (!cells) return nullptr;
        auto values = values_slice(a.values.get());
        if (!values) return nullptr;
        auto weight = f64_slice(a.weight, "weight");
        if (!weight) return nullptr;
        auto q = without_lock([&] { return quorvel::cell_quantiles(*cells, a.n_cells, *values, *weight, a.qs); });
        if (!q) return py_err(std::move(q).error());
        const std::size_t levels = a.qs.size();
        return moved_list(*q, [&](quorvel::CellQuantiles& c) {
            // Read before the weights are moved out, because the quantile matrix, built later in
            // the same list, needs the cell count too.
            const std::size_t n = c.weight.size();
            return tuple_of({owned_array(std::move(c.weight), {len_of(n)}),
                             owned_array(std::move(c.mean), {len_of(c.mean.size())}),
                             quantile_matrix(std::move(c.quantiles), n, levels)});
        });
    });
}

// ---------------------------------------------------------------------------
// _report_ranking

struct RankingArgs {
    ReadArray<double, 1> rate, y_rate, mass;
    // The defaults of bands and points are repeated as text in the argument table, so change both
    // places together.
    std::uint64_t bands = 10;
    std::uint64_t points = 101;
    std::optional<ReadArray<double, 1>> variance;
};
using R = RankingArgs;
constexpr auto kRankingTable =
    table<R>("_report_ranking", Kind::Function,
             "Lorenz Gini, perfect-order Gini, equal-mass lift bands and a sampled Lorenz curve of a rate.",
             arg<&R::rate>("rate"), arg<&R::y_rate>("y_rate"), arg<&R::mass>("mass"), arg<&R::bands>("bands", "10"),
             arg<&R::points>("points", "101"), arg<&R::variance>("variance", "None"));

// Seven items that Python reads by position: rows, mass, actual, predicted, lowest rate, highest
// rate and variance. Reordering them would change meanings without an error.
PyObject* lift_tuple(const quorvel::LiftBand& b) {
    return tuple_of({PyLong_FromUnsignedLongLong(b.rows), PyFloat_FromDouble(b.mass), PyFloat_FromDouble(b.actual),
                     PyFloat_FromDouble(b.predicted), PyFloat_FromDouble(b.rate_min), PyFloat_FromDouble(b.rate_max),
                     PyFloat_FromDouble(b.variance)});
}

PyObject* ranking_dict(const quorvel::RankingReport& r) {
    DictBuilder dict;
    if (!dict) return nullptr;
    // The chain stops at the first entry that cannot be stored, and the function then returns
    // nullptr without building the rest.
    if (!dict.put("rows", PyLong_FromUnsignedLongLong(r.rows)) || !dict.put("gini", PyFloat_FromDouble(r.gini)) ||
        !dict.put("gini_perfect", PyFloat_FromDouble(r.gini_perfect)) ||
        !dict.put("lift", py_list(r.lift, lift_tuple)) ||
        !dict.put("lorenz", py_list(r.lorenz, [](double x) { return PyFloat_FromDouble(x); })))
        return nullptr;
    return dict.release();
}

PyObject* report_ranking(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        RankingArgs a;
        if (!parse(kRankingTable, args, kwargs, a)) return nullptr;
        std::array<std::span<const double>, 3> v;
        if (!borrow_all<3>({{{&a.rate, "rate"}, {&a.y_rate, "y_rate"}, {&a.mass, "mass"}}}, v)) return nullptr;
        // The positions follow the borrowing order above: rate, y_rate, mass. The variance slot
        // starts as nullopt and is set only if the argument was given.
        quorvel::RankingInputs in{v[0], v[1], v[2], std::nullopt, a.bands, a.points};
        if (!optional_slice(a.variance, "variance", in.variance)) return nullptr;
        auto report = without_lock([&] { return quorvel::ranking(in); });
        if (!report) return py_err(std::move(report).error());
        return ranking_dict(*report);
    });
}

template <PyObject* (*F)(PyObject*, PyObject*, PyObject*)>
PyCFunction as_cfunction() {
    // Functions with keywords take three arguments but PyCFunction is declared with two. Casting
    // through void (*)() avoids a warning about mismatched function types, and the METH_KEYWORDS
    // flag makes Python call with all three arguments.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

}  // namespace

int add_report_functions(PyObject* module, int (*add)(PyObject*, const char*, PyObject*)) {
    // Static because each function object keeps a pointer to its PyMethodDef, so the array has to
    // outlive them all.
    static PyMethodDef defs[] = {
        {"_report_cell_sums", as_cfunction<report_cell_sums>(), METH_VARARGS | METH_KEYWORDS, nullptr},
        {"_report_cell_quantiles", as_cfunction<report_cell_quantiles>(), METH_VARARGS | METH_KEYWORDS, nullptr},
        {"_report_ranking", as_cfunction<report_ranking>(), METH_VARARGS | METH_KEYWORDS, nullptr},
    };
    // Set before the function objects are made. The indices follow the order of the entries above,
    // so a new entry in between needs these lines changed as well.
    defs[0].ml_doc = docstring(kCellSumsTable);
    defs[1].ml_doc = docstring(kCellQuantilesTable);
    defs[2].ml_doc = docstring(kRankingTable);
    // Passed on as the module name of each function, which Python shows as __module__.
    Ref name = Ref::steal(PyModule_GetNameObject(module));
    if (!name) return -1;
    for (PyMethodDef& def : defs) {
        Ref fn = Ref::steal(PyCFunction_NewEx(&def, nullptr, name.get()));
        // The Ref releases its reference after each pass, so add must take one of its own and not
        // steal this one. The first failure returns -1, and functions added before it stay in the
        // module.
        if (!fn || add(module, def.ml_name, fn.get()) < 0) return -1;
    }
    return 0;
}

}  // namespace qpy
