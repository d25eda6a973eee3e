// Argument tables: one table per entry point gives both the text signature
// (the "name(...)\n--\n\n" head of its docstring, read by `inspect`) and the
// parse of its positional and keyword arguments into a plain struct.
//
// A table lists the parameters in signature order. Each entry names a struct
// member; the member's default initialiser is the value used when the
// argument is absent, and the entry's default text is what the signature
// shows. A settings entry (`setting`) renders that text from the member's
// initial value instead, so that a settings group shared by many entry
// points states each default once, and a group's consecutive entries
// (`group`) splice into a table as one. Parsing binds arguments to
// parameters as the interpreter would (surplus, repeated, unknown and
// missing arguments raise its TypeError), then converts them one by one in
// signature order, so the first bad parameter is the one reported. A
// conversion error keeps its class (TypeError, OverflowError, ...) and
// gains the note "while processing '{}'".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "python/support/literal.hpp"
#include "python/support/ref.hpp"

namespace qpy {

// ---------------------------------------------------------------------------
// Conversions of one Python value. Each returns false with a Python error set.

// Unsigned integers of any width: an int (or an object with __index__) that
// fits the width; negative or too large values raise OverflowError.
bool from_py_unsigned(PyObject* o, unsigned long long max, unsigned long long& out);
bool from_py_signed(PyObject* o, long long min, long long max, long long& out);

template <std::integral T>
    requires(!std::same_as<T, bool>)
bool from_py(PyObject* o, T& out) {
    if constexpr (std::is_unsigned_v<T>) {
        unsigned long long v = 0;
        if (!from_py_unsigned(o, static_cast<unsigned long long>(std::numeric_limits<T>::max()), v)) return false;
        out = static_cast<T>(v);
    } else {
        long long v = 0;
        if (!from_py_signed(o, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v)) return false;
        out = static_cast<T>(v);
    }
    return true;
}

// Any real number (float, int, or an object with __float__/__index__).
bool from_py(PyObject* o, double& out);
// As double, then narrowed to 32 bits (no range check: large values become inf).
bool from_py(PyObject* o, float& out);
// True or False, or a NumPy boolean scalar; nothing else.
bool from_py(PyObject* o, bool& out);
// A str (UTF-8).
bool from_py(PyObject* o, std::string& out);
// Any object, kept by a new reference.
bool from_py(PyObject* o, Ref& out);

// A bytes object (or a subclass); bytearray, memoryview and str are refused.
struct BytesArg {
    Ref obj;
    std::span<const std::uint8_t> view() const;
};
bool from_py(PyObject* o, BytesArg& out);

// A sequence (never a str or bytes) of convertible items.
template <class T>
bool from_py(PyObject* o, std::vector<T>& out);

// A list of row indices (`sel_rows`, `eval_rows`, ...): a sequence of
// unsigned integers of T's width, or None for an optional one. A bool,
// Python's or NumPy's, is refused by position and `arg` named: True and
// False are the ints 1 and 0 to the interpreter, so a boolean mask given in
// place of its row indices would silently select rows 0 and 1.
template <std::unsigned_integral T>
bool row_indices_from_py(PyObject* o, std::vector<T>& out, const char* arg);
template <std::unsigned_integral T>
bool row_indices_from_py(PyObject* o, std::optional<std::vector<T>>& out, const char* arg);

// Categorical label columns (`cat_x`): a sequence of columns, each a
// sequence (a list, a NumPy array, a Series) of str, one label per row. A
// table with named columns (a data frame) is refused rather than read by
// row, and a label that is not a str names its column and row.
bool from_py(PyObject* o, std::vector<std::vector<std::string>>& out);

// The checks of that reading, for readers of their own (serving reads the
// rows of a column in parallel, serve_args.hpp), each with its error set:
// cat_x as a fast sequence of columns; column j as a fast sequence of its
// labels (nullptr on refusal); the error of row i's label that is no str.
Ref label_columns_of(PyObject* cat_x);
Ref label_items_of(PyObject* column, std::size_t j);
bool label_type_error(std::size_t j, Py_ssize_t i, PyObject* item);

// None gives nullopt.
template <class T>
bool from_py(PyObject* o, std::optional<T>& out) {
    if (o == Py_None) {
        out.reset();
        return true;
    }
    T v{};
    if (!from_py(o, v)) return false;
    out = std::move(v);
    return true;
}

// Iterates a sequence argument; raises TypeError for a str, bytes or a
// non-sequence. Calls `item(i, obj)` for each element (borrowed in the call).
bool for_each_item(PyObject* o, std::size_t& n, bool (*reserve)(void*, std::size_t), void* ctx,
                   bool (*item)(void*, PyObject*));

// The refusal above for entry i of the row list `arg`: false with a
// QuorvelTypeError set when `item` is a bool, true otherwise.
bool not_a_mask_entry(PyObject* item, const char* arg, std::size_t i);

template <std::unsigned_integral T>
bool row_indices_from_py(PyObject* o, std::vector<T>& out, const char* arg) {
    struct Rows {
        std::vector<T> v;
        const char* arg;
    } rows{{}, arg};
    std::size_t n = 0;
    auto reserve = [](void* ctx, std::size_t k) {
        static_cast<Rows*>(ctx)->v.reserve(k);
        return true;
    };
    auto item = [](void* ctx, PyObject* it) {
        Rows& r = *static_cast<Rows*>(ctx);
        T x{};
        if (!not_a_mask_entry(it, r.arg, r.v.size()) || !from_py(it, x)) return false;
        r.v.push_back(x);
        return true;
    };
    if (!for_each_item(o, n, reserve, &rows, item)) return false;
    out = std::move(rows.v);
    return true;
}

template <std::unsigned_integral T>
bool row_indices_from_py(PyObject* o, std::optional<std::vector<T>>& out, const char* arg) {
    if (o == Py_None) {
        out.reset();
        return true;
    }
    std::vector<T> v;
    if (!row_indices_from_py(o, v, arg)) return false;
    out = std::move(v);
    return true;
}

template <class T>
bool from_py(PyObject* o, std::vector<T>& out) {
    std::vector<T> v;
    std::size_t n = 0;
    auto reserve = [](void* ctx, std::size_t k) {
        static_cast<std::vector<T>*>(ctx)->reserve(k);
        return true;
    };
    auto item = [](void* ctx, PyObject* it) {
        T x{};
        if (!from_py(it, x)) return false;
        static_cast<std::vector<T>*>(ctx)->push_back(std::move(x));
        return true;
    };
    if (!for_each_item(o, n, reserve, &v, item)) return false;
    out = std::move(v);
    return true;
}

// ---------------------------------------------------------------------------
// Tables.

enum class Kind : std::uint8_t {
    Class,     // "Name(a, b=1)": the constructor of a class (its __new__)
    Method,    // "name($self, a, b=1)"
    Static,    // "name(a)": a static method
    Function,  // "name(a)": a module function
};

struct ParamInfo {
    const char* name = nullptr;
    const char* default_text = nullptr;
    void (*render_default)(std::string&) = nullptr;  // appends the default as Python prints it
    // Neither a text nor a renderer: the parameter is required.
    constexpr bool required() const { return !default_text && !render_default; }
};

// Converts one argument into its member of S; the parameter's name is at
// hand for a converter whose messages name it.
template <class S>
using Converter = bool (*)(PyObject*, S&, const char* name);

template <class S>
struct Param {
    ParamInfo info;
    Converter<S> convert;
};

namespace detail {
template <class S, class T>
S member_class(T S::*);
template <auto M>
using member_class_t = decltype(member_class(M));

// The member at the end of a member path: s.*M, (s.*M).*N, ...
template <auto M, auto... Rest, class T>
constexpr auto& member_at(T& s) {
    if constexpr (sizeof...(Rest) == 0)
        return s.*M;
    else
        return member_at<Rest...>(s.*M);
}

template <auto M, auto... Rest>
bool convert_path(PyObject* o, member_class_t<M>& s, const char*) {
    return from_py(o, member_at<M, Rest...>(s));
}

template <auto M, auto... Rest>
bool convert_rows(PyObject* o, member_class_t<M>& s, const char* name) {
    return row_indices_from_py(o, member_at<M, Rest...>(s), name);
}

// The value the member starts with in a freshly made record. Static: a
// record is usually file-local, and the instantiations for two like-named
// records in different files must never be merged into one.
template <auto M, auto... Rest>
static void render_initial(std::string& out) {
    const member_class_t<M> fresh{};
    append_literal(out, member_at<M, Rest...>(fresh));
}
}  // namespace detail

// arg<&S::field>("name", "default text"); no default text: required. The
// field may lie deeper along a member path: arg<&S::group, &Group::field>.
template <auto M, auto... Rest>
constexpr Param<detail::member_class_t<M>> arg(const char* name, const char* default_text = nullptr) {
    return {{name, default_text}, &detail::convert_path<M, Rest...>};
}

// rows_arg<&S::field>("name", "default text"): as arg, for a list of row
// indices (row_indices_from_py).
template <auto M, auto... Rest>
constexpr Param<detail::member_class_t<M>> rows_arg(const char* name, const char* default_text = nullptr) {
    return {{name, default_text}, &detail::convert_rows<M, Rest...>};
}

// setting<&S::group, &Group::field>("name"): a parameter held along a member
// path of S (one member or more deep), whose signature default is the value
// that member starts with in a fresh S.
template <auto M, auto... Rest>
constexpr Param<detail::member_class_t<M>> setting(const char* name) {
    return {{name, nullptr, &detail::render_initial<M, Rest...>}, &detail::convert_path<M, Rest...>};
}

// Consecutive parameters that a settings group contributes to a table.
template <class S, std::size_t N>
struct ParamGroup {
    std::array<Param<S>, N> params;
};

template <class S, class... P>
constexpr ParamGroup<S, 1 + sizeof...(P)> group(Param<S> first, P... rest) {
    return {{first, rest...}};
}

template <class S, std::size_t N>
struct Table {
    const char* name;
    Kind kind;
    const char* doc;  // text after the signature head; may be empty
    std::array<ParamInfo, N> info;
    std::array<Converter<S>, N> convert;
};

namespace detail {
template <class P>
constexpr bool is_group = false;
template <class S, std::size_t N>
constexpr bool is_group<ParamGroup<S, N>> = true;
template <class P>
constexpr std::size_t param_count = 1;
template <class S, std::size_t N>
constexpr std::size_t param_count<ParamGroup<S, N>> = N;
}  // namespace detail

// The parameters in the order given, a group's spliced in where it stands.
template <class S, class... P>
constexpr auto table(const char* name, Kind kind, const char* doc, P... params) {
    Table<S, (detail::param_count<P> + ... + 0)> t{name, kind, doc, {}, {}};
    std::size_t i = 0;
    auto put = [&](const Param<S>& p) {
        t.info[i] = p.info;
        t.convert[i] = p.convert;
        ++i;
    };
    auto add = [&]<class Q>(const Q& p) {
        if constexpr (detail::is_group<Q>)
            for (const Param<S>& q : p.params) put(q);
        else
            put(p);
    };
    (add(params), ...);
    return t;
}

// A copy of `text` kept for the life of the process, as the type objects
// that point at a docstring need.
const char* kept_text(const std::string& text);

// The docstring: "name(params)\n--\n\n" followed by the table's doc text.
// Built once per table and kept for the life of the process.
const char* signature_doc(const char* name, Kind kind, std::span<const ParamInfo> params, const char* doc);

template <class S, std::size_t N>
const char* docstring(const Table<S, N>& t) {
    return signature_doc(t.name, t.kind, t.info, t.doc);
}

// Binds positional and keyword arguments to parameter slots (borrowed
// references; nullptr where absent). Raises the interpreter's TypeError for
// surplus positional arguments, a parameter given twice, an unknown keyword
// or a missing required parameter.
bool bind_arguments(const char* func, std::span<const ParamInfo> params, PyObject* args, PyObject* kwargs,
                    PyObject** slots);

// Adds "while processing '{name}'" to the pending exception.
void note_processing(const char* name);

template <class S, std::size_t N>
bool parse(const Table<S, N>& t, PyObject* args, PyObject* kwargs, S& out) {
    std::array<PyObject*, N> slots{};
    if (!bind_arguments(t.name, t.info, args, kwargs, slots.data())) return false;
    for (std::size_t i = 0; i < N; ++i) {
        if (!slots[i]) continue;
        if (!t.convert[i](slots[i], out, t.info[i].name)) {
            note_processing(t.info[i].name);
            return false;
        }
    }
    return true;
}

// The name of an object's type, for messages.
std::string type_name(PyObject* o);

}  // namespace qpy
