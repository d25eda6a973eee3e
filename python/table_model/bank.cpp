/*
 * Exposes one table bank to Python as a read-only type. wrap_table_bank moves a bank into a new
 * object's record beside an empty plan cell, and the methods and getters reach both through that
 * record. Scoring goes through the plan, which the first call builds and later calls share; the
 * intercept, effect count and Sobol shares read the bank directly. The class object itself is
 * created lazily and then reused.
 */
#include "python/table_model/bank.hpp"

#include <memory>
#include <vector>

#include "python/support/args.hpp"
#include "python/support/errors.hpp"
#include "python/support/interrupt.hpp"
#include "python/support/pools.hpp"
#include "python/support/ref.hpp"
#include "python/support/results.hpp"

namespace qpy {

namespace {

const quorvel::TableBank& bank_of(PyObject* self) { return record_of<PyTableBank>(self).bank; }

struct ScoreCellsArgs {
    std::vector<std::uint32_t> cells;
};
using S = ScoreCellsArgs;
constexpr auto kScoreCellsTable =
    table<S>("score_cells", Kind::Method,
             "The bank's raw score for one row given by its merged cell on every raw feature (indexed by raw id): "
             "f0, then every dense table, then every factored effect, added left to right.",
             arg<&S::cells>("cells"));

// Through the bank's scoring plan (packed tables, summed-out factored
// effects), built once per object: the value and errors of the bank's own
// score_cells, without a walk over every box of every factored effect. The
// build grows with the factored effects' cells and can take seconds, so it
// runs with the lock released as an interruptible job (the bank is the
// object's own and never changes; the caller holds the object).
quorvel::Result<double> score_cells(PyTableBank& rec, std::span<const std::uint32_t> cells) {
    // Two threads can both find the cell empty here and each build a plan, since the build runs
    // with the lock released. That costs time but not correctness: fill keeps the first plan, and
    // both threads go on with the stored one.
    auto plan = rec.plan->get();
    if (!plan) {
        QM_TRY_ASSIGN(quorvel::BankScorePlan fresh, interruptible([&] {
                          return pooled_call(std::nullopt, [&] { return quorvel::BankScorePlan::build(rec.bank); });
                      }));
        plan = rec.plan->fill(std::make_shared<const quorvel::BankScorePlan>(std::move(fresh)));
    }
    // The plan is passed with the bank it was built from, and the two must stay paired.
    return quorvel::score_cells_planned(rec.bank, *plan, cells);
}

PyObject* tb_score_cells(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The return type is spelled out because the body returns both nullptr and PyObject*, from
    // which a lambda cannot deduce one type.
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        ScoreCellsArgs a;
        if (!parse(kScoreCellsTable, args, kwargs, a)) return nullptr;
        PyTableBank& rec = record_of<PyTableBank>(self);
        auto s = score_cells(rec, a.cells);
        if (!s) return py_err(std::move(s).error());
        return PyFloat_FromDouble(*s);
    });
}

PyObject* tb_sobol(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* { return sobol_list(bank_of(self)); });
}

PyObject* tb_f0(PyObject* self, void*) {
    return guarded<PyObject*>(nullptr, [&] { return PyFloat_FromDouble(bank_of(self).f0); });
}
PyObject* tb_n_tables(PyObject* self, void*) {
    return guarded<PyObject*>(nullptr, [&] {
        const quorvel::TableBank& b = bank_of(self);
        // Counts entries as stored, whatever their support: 3 dense tables and 2 factored effects
        // give 5.
        return PyLong_FromSize_t(b.tables.size() + b.factored.size());
    });
}

PyObject* g_table_bank_type = nullptr;  // kept for the life of the process

}  // namespace

PyObject* sobol_list(const quorvel::TableBank& bank) {
    const auto shares = bank.sobol();
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(shares.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < shares.size(); ++i) {
        Ref ids = Ref::steal(u32_list(shares[i].first.raw_ids()));
        if (!ids) return nullptr;
        // The O format takes its own reference to ids, so the Ref can drop its one at the end of
        // the pass.
        PyObject* pair = Py_BuildValue("(Od)", ids.get(), shares[i].second);
        if (!pair) return nullptr;
        // PyList_SET_ITEM steals the reference to pair, so pair must not be released here. Slots
        // not yet filled are null, which the list tolerates if an early return destroys it.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
    }
    return list.release();
}

PyObject* table_bank_type() {
    if (g_table_bank_type) return g_table_bank_type;
    // The method and getset arrays must be static: the type's descriptors keep pointers into them
    // after this function returns. An all-null entry ends each array.
    static PyMethodDef methods[] = {
        {"score_cells", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tb_score_cells)),
         METH_VARARGS | METH_KEYWORDS, docstring(kScoreCellsTable)},
        {"sobol", static_cast<PyCFunction>(tb_sobol), METH_NOARGS,
         "sobol($self)\n--\n\nThe Sobol share of every effect as ([raw ids], share), largest first."},
        {nullptr, nullptr, 0, nullptr},
    };
    static PyGetSetDef getset[] = {
        {"f0", tb_f0, nullptr, "The bank's intercept.", nullptr},
        {"n_tables", tb_n_tables, nullptr, "Number of dense tables plus factored effects.", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_record<PyTableBank>)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getset},
        {Py_tp_doc, const_cast<char*>("The exact additive table bank of a fitted tree model.")},
        {0, nullptr},
    };
    PyObject* type = create_record_class<PyTableBank>("_quorvel._TableBank", slots);
    if (!type) return nullptr;
    // Stored only on success, so a failed creation is tried again by the next call.
    g_table_bank_type = type;
    return g_table_bank_type;
}

PyObject* wrap_table_bank(quorvel::TableBank&& bank) {
    // The plan cell starts empty, so wrapping a bank that is never scored costs no plan build.
    return new_record_object(table_bank_type(), std::make_unique<PyTableBank>(PyTableBank{std::move(bank), std::make_shared<ServeCell<quorvel::BankScorePlan>>()}));
}

}  // namespace qpy
