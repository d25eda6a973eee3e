// The row arguments every serving call of the table-model classes takes
// (x, cat_x, cat_codes, n_jobs, and the measure arguments of the feature
// contributions), converted with the interpreter lock held into owned engine
// inputs that the call may use once the lock is released.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/tables/bank.hpp"
#include "python/support/measure_settings.hpp"
#include "python/support/pools.hpp"
#include "python/support/serve_bin.hpp"
#include "python/support/args.hpp"
#include "python/support/arrays.hpp"
#include "python/support/errors.hpp"
#include "python/support/interrupt.hpp"
#include "python/support/ref.hpp"

namespace qpy {

// One categorical column as codes: a (uint32 codes, [labels]) pair.
struct CodesArg {
    ReadArray<std::uint32_t, 1> codes;
    std::vector<std::string> labels;
};
bool from_py(PyObject* o, CodesArg& out);

using CodesArgs = std::vector<CodesArg>;

// `cat_x` of a serving call as given (borrowed from the call's arguments):
// read by `read_labels` once the call's n_jobs is known, so that its rows are
// read on that many threads.
struct LabelsArg {
    Ref obj;
};
bool from_py(PyObject* o, LabelsArg& out);

// `cat_x` read with the checks and errors of every cat_x reader (args.hpp),
// each column kept once per distinct label: each str object is read once and
// each distinct label copied once. A one-dimensional object array (exactly
// numpy.ndarray) is read in place; other columns as iteration gives them. The columns are read together, row by row
// (one row's str objects were most often made together and lie together).
// Large columns are read in parallel on the serving pool of `n_jobs` threads (the default pool when not given) while
// the caller keeps the interpreter lock: the workers only read the stored
// text of str objects (ASCII text, or the UTF-8 form an object caches),
// which no Python code can change or free while the lock is held, and never
// call into Python; every other object is read through the C API on the
// calling thread. A refused n_jobs or a forked process reads on the calling
// thread (the serving call then reports its error). nullopt with the Python
// error set, noted as cat_x's, on refusal.
//
// `beside`, when given, runs once on the calling thread (with the lock) while
// the pool reads, or after the reading when it is done on this thread; it
// does not run when cat_x is refused before its rows are read.
using Beside = std::function<void()>;
std::optional<LabelDictColumns> read_labels(const LabelsArg& cat_x, std::optional<std::size_t> n_jobs,
                                            const Beside& beside = {});
// No cat_x reads none; the outer nullopt is a refusal.
std::optional<std::optional<LabelDictColumns>> read_labels(const std::optional<LabelsArg>& cat_x,
                                                           std::optional<std::size_t> n_jobs);

// The categorical input of a call: labels or codes, never both. nullopt with
// the Python error set on refusal.
std::optional<ServeCatsInput> serve_cats(std::optional<LabelColumns>&& cat_x, const std::optional<CodesArgs>& cat_codes);
std::optional<ServeCatsInput> serve_cats(std::optional<LabelDictColumns>&& cat_x,
                                         const std::optional<CodesArgs>& cat_codes);

// The caller's rows copied into owned engine inputs (lock held).
struct Rows {
    std::vector<std::vector<float>> columns;
    ServeCatsInput cats;
    std::size_t n_rows = 0;  // of x
};

std::optional<Rows> take_rows(const ReadArray<float, 2>& x, std::optional<LabelColumns>&& cat_x,
                              const std::optional<CodesArgs>& cat_codes);
std::optional<Rows> take_rows(const ReadArray<float, 2>& x, std::optional<LabelDictColumns>&& cat_x,
                              const std::optional<CodesArgs>& cat_codes);
// cat_x read first (read_labels, with the call's n_jobs), as its errors come
// before those of the other arguments.
std::optional<Rows> take_rows(const ReadArray<float, 2>& x, const std::optional<LabelsArg>& cat_x,
                              const std::optional<CodesArgs>& cat_codes, std::optional<std::size_t> n_jobs);

// The caller's rows for a call served in tiles (serve_tiles.hpp): where x
// lies, to be copied a tile at a time, and the categorical input, copied
// now. Same refusals, in the same order, as take_rows.
struct TiledRows {
    XLayout x;
    ServeCatsInput cats;
};
std::optional<TiledRows> take_tiled_rows(const ReadArray<float, 2>& x, std::optional<LabelDictColumns>&& cat_x,
                                         const std::optional<CodesArgs>& cat_codes);
std::optional<TiledRows> take_tiled_rows(const ReadArray<float, 2>& x, const std::optional<LabelsArg>& cat_x,
                                         const std::optional<CodesArgs>& cat_codes, std::optional<std::size_t> n_jobs);

// x, cat_x, cat_codes, n_jobs.
struct RowsArgs {
    ReadArray<float, 2> x;
    std::optional<LabelsArg> cat_x;
    std::optional<CodesArgs> cat_codes;
    std::optional<std::size_t> n_jobs;
};

constexpr auto rows_table(const char* name, const char* doc) {
    using R = RowsArgs;
    return table<R>(name, Kind::Method, doc, arg<&R::x>("x"), arg<&R::cat_x>("cat_x", "None"),
                    arg<&R::cat_codes>("cat_codes", "None"), arg<&R::n_jobs>("n_jobs", "None"));
}

// After a failed parse: when cat_x was taken before the failure, an error in
// its labels is the call's error (it was found first when labels were read
// during the parse); otherwise the parse's error stays. Returns nullptr.
PyObject* labels_error_first(const std::optional<LabelsArg>& cat_x);

// A serving method's body: parses the call into `S` (whose x, cat_x and
// cat_codes name the rows), copies the rows into owned inputs, then returns
// `call(parsed, rows)`. nullptr with the Python error set on a refusal.
template <class S, std::size_t N, class Call>
PyObject* rows_call(const Table<S, N>& tbl, PyObject* args, PyObject* kwargs, Call&& call) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        S a;
        if (!parse(tbl, args, kwargs, a)) return labels_error_first(a.cat_x);
        auto rows = take_rows(a.x, a.cat_x, a.cat_codes, a.n_jobs);
        if (!rows) return nullptr;
        return call(a, std::move(*rows));
    });
}

struct FeatureContribArgs {
    ReadArray<float, 2> x;
    std::optional<LabelsArg> cat_x;
    std::optional<CodesArgs> cat_codes;
    std::optional<std::size_t> n_jobs;
    MeasureSettings measure;
    std::optional<ReadArray<float, 1>> weight;
    std::optional<ReadArray<float, 1>> exposure;
};

constexpr auto feature_contributions_table(const char* doc) {
    using FC = FeatureContribArgs;
    return table<FC>("feature_contributions", Kind::Method, doc, arg<&FC::x>("x"), arg<&FC::cat_x>("cat_x", "None"),
                     arg<&FC::cat_codes>("cat_codes", "None"), arg<&FC::n_jobs>("n_jobs", "None"),
                     measure_params<&FC::measure>(), arg<&FC::weight>("weight", "None"),
                     arg<&FC::exposure>("exposure", "None"));
}

// What an export or a feature explanation is measured under: the call-time
// measure (none keeps the stored one) and the row mass.
struct ExplainMeasure {
    std::optional<quorvel::RefMeasure> measure;
    std::optional<std::vector<float>> mass;
};

// Whether contributions under `em` are read from a bank re-expressed for the
// call (another measure, or re-centred on the rows' mass): work that grows
// with the bank, whatever the rows.
inline bool re_expresses_bank(const ExplainMeasure& em) { return em.measure || em.mass; }

// Parses the measure when `ref_measure` is given, then combines `weight`
// and `exposure`. nullopt with the Python error set on refusal.
std::optional<ExplainMeasure> explain_measure(const MeasureSettings& measure,
                                              const std::optional<ReadArray<float, 1>>& weight,
                                              const std::optional<ReadArray<float, 1>>& exposure);

// Releases the lock and runs `body(model, cache cell)` over `n_rows` rows,
// each through `per_row` tables, through the serving prologue (n_jobs, fork
// guard, pool), interruptibly (whatever the rows with `bank_work`, as
// `interruptible_serving` says). The call holds its own handles, so a model
// or cache replaced meanwhile stays alive; they are dropped before the lock
// is taken back.
template <class Model, class Cell, class F>
auto serve_unlocked(std::shared_ptr<const Model> model, std::shared_ptr<Cell> cell, std::optional<std::size_t> n_jobs,
                    std::size_t n_rows, std::size_t per_row, F&& body, bool bank_work = false)
    -> std::invoke_result_t<F&, const Model&, Cell&> {
    using Out = std::invoke_result_t<F&, const Model&, Cell&>;
    return interruptible_serving(
        n_rows, per_row,
        [&] {
            Out out = serving_call(n_jobs, [&]() -> Out { return body(*model, *cell); });
            model.reset();
            cell.reset();
            return out;
        },
        bank_work);
}

}  // namespace qpy
