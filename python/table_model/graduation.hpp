// Graduation of rating tables from Python: the payloads of the dense
// low-order tables handed to an outside smoother, and the members that write
// the smoothed values back under the engine's no-harm guard.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/graduation/graduate.hpp"
#include "core/graduation/inputs.hpp"
#include "core/tables/table_model.hpp"
#include "python/support/args.hpp"
#include "python/support/serve_bin.hpp"
#include "python/support/ref.hpp"

namespace qpy {

using quorvel::GraduationInput;
using quorvel::GraduationOutcome;
using quorvel::GraduationUpdate;

// The payloads as a list of Python tuples (table index, raw ids, shape,
// values, support, categorical flags); nullptr with the error set.
PyObject* graduation_payloads(const quorvel::TableModel& model, std::uint64_t max_cells);

// The items of one entry of `updates`: a sequence (never a str or bytes) of
// exactly `items.size()` items; false with a TypeError carrying `refusal`
// (or the sequence's own error) otherwise.
bool update_items(PyObject* o, std::span<Ref> items, const char* refusal);

// One entry of `updates` parsed item by item into `fields`, in order.
template <class... T>
bool update_fields(PyObject* o, const char* refusal, T&... fields) {
    Ref items[sizeof...(T)];
    if (!update_items(o, items, refusal)) return false;
    std::size_t i = 0;
    return (from_py(items[i++].get(), fields) && ...);
}

// One entry of `updates`, read into the engine's update record `U` by
// `Read` (through `update_fields`); `updates_of` takes the records out.
template <class U, bool (*Read)(PyObject*, U&)>
struct UpdateArg {
    U u;
    friend bool from_py(PyObject* o, UpdateArg& out) { return Read(o, out.u); }
};
template <class U, bool (*Read)(PyObject*, U&)>
std::vector<U> updates_of(std::vector<UpdateArg<U, Read>>& args) {
    std::vector<U> out;
    out.reserve(args.size());
    for (UpdateArg<U, Read>& a : args) out.push_back(std::move(a.u));
    return out;
}

// The argument of every class's `graduation_tables`, with that class's
// docstring.
struct GraduationTablesArgs {
    std::uint64_t max_cells = 2500;
};
constexpr auto graduation_tables_table(const char* doc) {
    using G = GraduationTablesArgs;
    return table<G>("graduation_tables", Kind::Method, doc, arg<&G::max_cells>("max_cells", "2500"));
}

// The training rows the guard judges on and the design they are binned
// from, owned.
struct GraduationData {
    std::vector<std::vector<float>> columns;  // one per raw feature
    std::optional<LabelColumns> cat_x;
    quorvel::GraduationRows rows;
};

// `_TableModel.graduation_tables(max_cells=2500)`.
PyObject* tm_graduation_tables(PyObject* self, PyObject* args, PyObject* kwargs);
const char* graduation_tables_doc();
// `_TableModel.apply_graduation` and `_TableModel.apply_high_order_graduation`.
PyObject* tm_apply_graduation(PyObject* self, PyObject* args, PyObject* kwargs);
const char* apply_graduation_doc();
PyObject* tm_apply_high_order_graduation(PyObject* self, PyObject* args, PyObject* kwargs);
const char* apply_high_order_graduation_doc();

}  // namespace qpy
