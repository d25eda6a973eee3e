/*
 * Converts Python call arguments into C++ values and builds the docstring heads that describe
 * them. A call first goes through bind_arguments, which sorts positional and keyword arguments
 * into slots; the from_py overloads then convert single values, and note_processing adds the
 * parameter's name to an error already pending. Failure is signalled by false or an empty Ref with
 * the Python error set, so a caller has only to return. The code works on Python objects
 * throughout and therefore needs the interpreter lock.
 */
#include "python/support/args.hpp"

#include <cstring>
#include <limits>
#include <string>

#include "python/support/arrays.hpp"
#include "python/support/errors.hpp"
#include "python/support/interrupt.hpp"
#include "core/format.hpp"

namespace qpy {

std::string type_name(PyObject* o) {
    return Py_TYPE(o)->tp_name ? Py_TYPE(o)->tp_name : "object";
}

bool from_py(PyObject* o, BytesArg& out) {
    if (!PyBytes_Check(o)) {
        const std::string msg = "expected bytes, got '" + type_name(o) + "'";
        set_error(PyExc_TypeError, msg);
        return false;
    }
    out.obj = Ref::borrow(o);
    return true;
}

// The span points into the bytes object itself, so it is valid only while a reference to that
// object is held. obj must already have been filled by from_py.
std::span<const std::uint8_t> BytesArg::view() const {
    PyObject* b = obj.get();
    return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(b)), static_cast<std::size_t>(PyBytes_GET_SIZE(b))};
}

namespace {

// The result is false in every case, so a converter can return this call directly as its failure.
bool type_error(const std::string& expected, PyObject* o) {
    std::string msg = "expected " + expected + ", got '" + type_name(o) + "'";
    set_error(PyExc_TypeError, msg);
    return false;
}

}  // namespace

bool from_py_unsigned(PyObject* o, unsigned long long max, unsigned long long& out) {
    // Going through __index__ refuses a float with TypeError instead of cutting off its fraction.
    // A bool passes, as 0 or 1.
    Ref idx = Ref::steal(PyNumber_Index(o));
    if (!idx) return false;
    // Raises OverflowError itself for a negative or too large value.
    unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
    // The error value is also a legitimate one, 2^64 - 1, so only a pending exception tells the
    // two apart.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    // The narrower limit of the target type: with max 255, 256 is read without trouble above and
    // refused here.
    if (v > max) {
        std::string msg = "int " + std::to_string(v) + " does not fit in an unsigned integer of at most " +
                          std::to_string(max);
        set_error(PyExc_OverflowError, msg);
        return false;
    }
    out = v;
    return true;
}

bool from_py_signed(PyObject* o, long long min, long long max, long long& out) {
    Ref idx = Ref::steal(PyNumber_Index(o));
    if (!idx) return false;
    int overflow = 0;
    // A value beyond long long sets the flag and raises nothing, so it shares the range message
    // below with values that merely miss min..max.
    long long v = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || v < min || v > max) {
        // The digits come from the Python int, because v holds only -1 after an overflow.
        Ref text = Ref::steal(PyObject_Str(idx.get()));
        const char* digits = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
        if (!digits) return false;
        std::string msg = std::string("int ") + digits + " does not fit in a signed integer in " +
                          std::to_string(min) + ".." + std::to_string(max);
        set_error(PyExc_OverflowError, msg);
        return false;
    }
    out = v;
    return true;
}

bool from_py(PyObject* o, double& out) {
    double v = PyFloat_AsDouble(o);
    // -1.0 is both the error value and an ordinary number, hence the second test.
    if (v == -1.0 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool from_py(PyObject* o, float& out) {
    double v = 0.0;
    if (!from_py(o, v)) return false;
    out = static_cast<float>(v);
    return true;
}

bool from_py(PyObject* o, bool& out) {
    if (o == Py_True || o == Py_False) {
        out = (o == Py_True);
        return true;
    }
    // Three outcomes: negative is a failure with its error pending, 1 a NumPy bool, 0 anything
    // else. The ints 0 and 1 therefore end in the TypeError below.
    int is_np = is_numpy_bool(o);
    if (is_np < 0) return false;
    if (is_np == 1) {
        int t = PyObject_IsTrue(o);
        if (t < 0) return false;
        out = t == 1;
        return true;
    }
    return type_error("bool", o);
}

// True means only that the item is no bool; whether it is a usable index is left to the conversion
// that follows. For arg "sel_rows" and i = 2, a True gives "sel_rows[2]: expected a row index, got
// the bool True ...".
bool not_a_mask_entry(PyObject* item, const char* arg, std::size_t i) {
    int is_bool = PyBool_Check(item) ? 1 : is_numpy_bool(item);
    if (is_bool < 0) return false;
    if (is_bool == 0) return true;
    int truth = PyObject_IsTrue(item);
    if (truth < 0) return false;
    PyObject* cls = quorvel_type_error_type();
    if (!cls) return false;
    const std::string msg = quorvel::format(
        "{}[{}]: expected a row index, got the bool {} ({} lists row indices, not a boolean mask: pass "
        "numpy.flatnonzero(mask))",
        arg, i, truth == 1 ? "True" : "False", arg);
    set_error(cls, msg);
    return false;
}

bool from_py(PyObject* o, std::string& out) {
    if (!PyUnicode_Check(o)) return type_error("str", o);
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) return false;
    // Assigned with its length, so a string with a zero character inside is kept whole.
    out.assign(s, static_cast<std::size_t>(n));
    return true;
}

Ref label_items_of(PyObject* column, std::size_t j) {
    // A str is itself a sequence of one-character strs, so without this test "abc" would be read
    // as three rows of labels.
    if (PyUnicode_Check(column) || PyBytes_Check(column) || !PySequence_Check(column)) {
        std::string msg = "cat_x column " + std::to_string(j) + ": expected a sequence of str labels, got '" +
                          type_name(column) + "' (cat_x holds one sequence per categorical column)";
        set_error(PyExc_TypeError, msg);
        return Ref();
    }
    // Iterated rather than indexed: a Series with a filtered index is read in
    // row order, not looked up by label.
    return Ref::steal(PySequence_Fast(column, "cat_x column is not iterable"));
}

bool label_type_error(std::size_t j, Py_ssize_t i, PyObject* item) {
    std::string msg = "cat_x column " + std::to_string(j) + ", row " + std::to_string(i) + ": expected str, got '" +
                      type_name(item) + "' (categorical labels are strings; convert codes or numbers with str)";
    set_error(PyExc_TypeError, msg);
    return false;
}

Ref label_columns_of(PyObject* o) {
    // A data frame is a sequence of rows by length but indexed by column name,
    // so reading it as a list of columns fails on a lookup or reads the wrong
    // thing; say what to pass instead.
    if (!PyList_Check(o) && !PyTuple_Check(o) && PyObject_HasAttrString(o, "columns")) {
        std::string msg = "cat_x: expected a list of label columns (one sequence of str per categorical column), "
                          "got the table '" +
                          type_name(o) + "'; pass [frame[name].astype(str).tolist() for name in <categorical names>]";
        set_error(PyExc_TypeError, msg);
        return Ref();
    }
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || !PySequence_Check(o)) {
        std::string msg = "cat_x: expected a list of label columns, got '" + type_name(o) + "'";
        set_error(PyExc_TypeError, msg);
        return Ref();
    }
    return Ref::steal(PySequence_Fast(o, "cat_x is not iterable"));
}

bool from_py(PyObject* o, std::vector<std::vector<std::string>>& out) {
    Ref fast = label_columns_of(o);
    if (!fast) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    // Filled locally and moved out at the end, so a failure in a late column leaves `out` as it
    // was.
    std::vector<std::vector<std::string>> columns(static_cast<std::size_t>(n));
    for (Py_ssize_t j = 0; j < n; ++j) {
        const auto jj = static_cast<std::size_t>(j);
        Ref items = label_items_of(PySequence_Fast_GET_ITEM(fast.get(), j), jj);
        if (!items) return false;
        const Py_ssize_t rows = PySequence_Fast_GET_SIZE(items.get());
        // These pointers are borrowed from `items`, which has to stay alive for the whole row
        // loop.
        PyObject** item = PySequence_Fast_ITEMS(items.get());
        std::vector<std::string>& col = columns[jj];
        col.reserve(static_cast<std::size_t>(rows));
        for (Py_ssize_t i = 0; i < rows; ++i) {
            // Asked on each row; a false answer abandons the whole reading, including the columns
            // already finished.
            if (!no_signal_at(static_cast<std::size_t>(i))) return false;
            if (!PyUnicode_Check(item[i])) return label_type_error(jj, i, item[i]);
            Py_ssize_t len = 0;
            const char* text = PyUnicode_AsUTF8AndSize(item[i], &len);
            if (!text) return false;
            col.emplace_back(text, static_cast<std::size_t>(len));
        }
    }
    out = std::move(columns);
    return true;
}

bool from_py(PyObject* o, Ref& out) {
    out = Ref::borrow(o);
    return true;
}

// The callbacks are plain function pointers that find their state through ctx, so one loop serves
// every element type. A callback that returns false must have set the Python error, since this
// function returns at once without adding one.
bool for_each_item(PyObject* o, std::size_t& n, bool (*reserve)(void*, std::size_t), void* ctx,
                   bool (*item)(void*, PyObject*)) {
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || !PySequence_Check(o))
        return type_error("a sequence", o);
    // The length is read once: items added during the loop are not visited, and if the sequence
    // shrinks, fetching the missing item fails.
    Py_ssize_t len = PySequence_Size(o);
    if (len < 0) return false;
    n = static_cast<std::size_t>(len);
    if (!reserve(ctx, n)) return false;
    for (Py_ssize_t i = 0; i < len; ++i) {
        // The reference is held across the callback, which keeps an element alive even when the
        // sequence creates it on request.
        Ref it = Ref::steal(PySequence_GetItem(o, i));
        if (!it) return false;
        if (!item(ctx, it.get())) return false;
    }
    return true;
}

const char* kept_text(const std::string& text) {
    // The extra byte takes the terminating zero, as the result is used as a C string.
    char* kept = new char[text.size() + 1];
    std::memcpy(kept, text.c_str(), text.size() + 1);
    return kept;
}

// A method "fit" with a required x and an n whose default text is "1" gives the head "fit($self,
// x, n=1)". A fixed text wins over a renderer, and a parameter with neither is shown bare, in line
// with required().
const char* signature_doc(const char* name, Kind kind, std::span<const ParamInfo> params, const char* doc) {
    std::string s = name;
    s += '(';
    bool first = true;
    if (kind == Kind::Method) {
        s += "$self";
        first = false;
    }
    for (const ParamInfo& p : params) {
        if (!first) s += ", ";
        first = false;
        s += p.name;
        if (p.default_text) {
            s += '=';
            s += p.default_text;
        } else if (p.render_default) {
            s += '=';
            p.render_default(s);
        }
    }
    // CPython looks for this exact marker to split the signature from the doc text; without it
    // `inspect` finds no signature and the head shows up as documentation.
    s += ")\n--\n\n";
    if (doc) s += doc;
    return kept_text(s);
}

bool bind_arguments(const char* func, std::span<const ParamInfo> params, PyObject* args, PyObject* kwargs,
                    PyObject** slots) {
    const std::size_t n = params.size();
    // A null slot means "absent" to the checks below and to the caller, so all are cleared first.
    // `slots` must have room for params.size() entries.
    for (std::size_t i = 0; i < n; ++i) slots[i] = nullptr;
    const std::size_t n_pos = args ? static_cast<std::size_t>(PyTuple_GET_SIZE(args)) : 0;
    if (n_pos > n) {
        std::string msg = std::string(func) + "() takes at most " + std::to_string(n) + " positional argument" +
                          (n == 1 ? "" : "s") + " (" + std::to_string(n_pos) + " given)";
        set_error(PyExc_TypeError, msg);
        return false;
    }
    // The slots borrow from args and kwargs, so they are valid only as long as those two are.
    for (std::size_t i = 0; i < n_pos; ++i) slots[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
    if (kwargs) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_SetString(PyExc_TypeError, "keywords must be strings");
                return false;
            }
            Py_ssize_t klen = 0;
            const char* k = PyUnicode_AsUTF8AndSize(key, &klen);
            if (!k) return false;
            std::string_view kv(k, static_cast<std::size_t>(klen));
            std::size_t found = n;
            for (std::size_t i = 0; i < n; ++i) {
                if (kv == params[i].name) {
                    found = i;
                    break;
                }
            }
            if (found == n) {
                std::string msg = std::string(func) + "() got an unexpected keyword argument '" + std::string(kv) + "'";
                set_error(PyExc_TypeError, msg);
                return false;
            }
            // A dict holds no key twice, so a filled slot was filled by position: for parameters
            // (a, b), a call with (1, a=2) puts 1 in slot 0 and fails when `a` finds it taken.
            if (slots[found]) {
                std::string msg = std::string(func) + "() got multiple values for argument '" + std::string(kv) + "'";
                set_error(PyExc_TypeError, msg);
                return false;
            }
            slots[found] = value;
        }
    }
    // Runs after both sources are bound and reports the first gap in signature order, counting
    // positions from 1.
    for (std::size_t i = 0; i < n; ++i) {
        if (!slots[i] && params[i].required()) {
            std::string msg = std::string(func) + "() missing required argument '" + params[i].name + "' (pos " +
                              std::to_string(i + 1) + ")";
            set_error(PyExc_TypeError, msg);
            return false;
        }
    }
    return true;
}

void note_processing(const char* name) {
    if (!PyErr_Occurred()) return;
    std::string note = std::string("while processing '") + name + "'";
#if PY_VERSION_HEX >= 0x030C0000
    // Python code must not be called with an exception pending, so the error is taken out before
    // add_note and put back afterwards.
    PyObject* value = PyErr_GetRaisedException();
    Ref res = Ref::steal(PyObject_CallMethod(value, "add_note", "s", note.c_str()));
    if (!res) PyErr_Clear();  // keep the original error rather than a failure to annotate it
    PyErr_SetRaisedException(value);
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    // The fetched value may be null or a bare message instead of an exception instance;
    // normalizing makes the instance that add_note is called on. It does not attach the traceback,
    // hence the next step.
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    if (value) {
        // Exceptions have add_note only from Python 3.11; before that the lookup fails, and the
        // original error goes back without a note.
        Ref res = Ref::steal(PyObject_CallMethod(value, "add_note", "s", note.c_str()));
        if (!res) PyErr_Clear();  // keep the original error rather than a failure to annotate it
    }
    // Takes over all three references, so none is released here.
    PyErr_Restore(type, value, tb);
#endif
}

}  // namespace qpy
