/*
 * Turns C++ vectors and strings into new Python objects, mostly with failures reported as nullptr
 * and a Python error set. Numeric vectors are moved to the heap and shared with NumPy through a
 * capsule that frees them, while nested rows are copied into one block. Large strings take a
 * parallel ASCII path before falling back to an ordinary decode. Intermediate objects sit in Ref,
 * so early returns drop them, and release() hands the finished one to the caller.
 */
#include "python/support/results.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include "core/format.hpp"
#include "core/util/alloc.hpp"
#include "core/util/parallel.hpp"
#include "python/support/errors.hpp"
#include "python/support/pools.hpp"
#include "python/support/ref.hpp"

namespace qpy {

namespace {

// A capsule stores this pointer without copying the text, so the name has to be a literal that
// outlives it. The destructor must ask for the same name, or PyCapsule_GetPointer returns null and
// the vector is not freed.
template <class T>
constexpr const char* capsule_name() {
    if constexpr (std::is_same_v<T, float>) return "quorvel.f32";
    else if constexpr (std::is_same_v<T, double>) return "quorvel.f64";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "quorvel.u32";
    else return "quorvel.u64";
}

template <class T>
PyObject* owned(std::vector<T>&& values, std::initializer_list<npy_intp> shape) {
    // PyArray calls go through NumPy's function table, so it has to be loaded first.
    if (!ensure_numpy()) return nullptr;
    std::vector<npy_intp> dims(shape);
    const int nd = static_cast<int>(dims.size());
    // An empty vector's data() may be null, and NumPy given null data allocates uninitialised
    // storage itself; zeros avoid both that and the capsule.
    if (values.empty())
        return PyArray_ZEROS(nd, dims.data(), NpyType<T>::num, 0);
    auto* holder = new std::vector<T>(std::move(values));
    PyObject* capsule = PyCapsule_New(holder, capsule_name<T>(), [](PyObject* c) {
        delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(c, capsule_name<T>()));
    });
    // No capsule means no destructor will run, so the vector is freed by hand here; from the next
    // line on the capsule owns it.
    if (!capsule) {
        delete holder;
        return nullptr;
    }
    Ref cap = Ref::steal(capsule);
    Ref arr = Ref::steal(PyArray_SimpleNewFromData(nd, dims.data(), NpyType<T>::num, holder->data()));
    if (!arr) return nullptr;
    // SetBaseObject steals the capsule reference even when it fails, hence release(). Once set,
    // the vector lives as long as the array or any view that keeps it as base.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr.get()), cap.release()) < 0) return nullptr;
    return arr.release();
}

}  // namespace

PyObject* owned_array(std::vector<float>&& values, std::initializer_list<npy_intp> shape) {
    return owned(std::move(values), shape);
}
PyObject* owned_array(std::vector<double>&& values, std::initializer_list<npy_intp> shape) {
    return owned(std::move(values), shape);
}
PyObject* owned_array(std::vector<std::uint32_t>&& values, std::initializer_list<npy_intp> shape) {
    return owned(std::move(values), shape);
}
PyObject* owned_array(std::vector<std::uint64_t>&& values, std::initializer_list<npy_intp> shape) {
    return owned(std::move(values), shape);
}

PyObject* write_or_return_array1(std::vector<float>&& values, const std::optional<WriteArray<float, 1>>& out) {
    // The size is still valid here: std::move is only a cast, and the vector is emptied later,
    // inside owned, after the shape has been copied.
    if (!out) return owned_array(std::move(values), {static_cast<npy_intp>(values.size())});
    PyArrayObject* a = out->get();
    if (!PyArray_ISWRITEABLE(a)) {
        PyErr_SetString(PyExc_TypeError, "out must be a writable contiguous float32 array");
        return nullptr;
    }
    const auto n = static_cast<std::size_t>(PyArray_SIZE(a));
    // An empty array has no bytes to lay out, so alignment and contiguity matter only when n is
    // not 0.
    if (n != 0 && (!PyArray_ISALIGNED(a) || !(PyArray_IS_C_CONTIGUOUS(a) || PyArray_IS_F_CONTIGUOUS(a)))) {
        PyErr_SetString(PyExc_TypeError, "out must be a contiguous writable float32 array");
        return nullptr;
    }
    // Checked before the copy, so a refused `out` keeps its contents.
    if (n != values.size())
        return py_err(quorvel::QmError::shape_mismatch(
            quorvel::format("out len {} != prediction len {}", n, values.size())));
    if (n) std::memcpy(PyArray_DATA(a), values.data(), n * sizeof(float));
    return Py_NewRef(reinterpret_cast<PyObject*>(a));
}

namespace {

// Elem differs from T only for bool: std::vector<bool> packs bits, while NumPy stores one byte per
// flag.
template <class T>
PyObject* copied_rows(const std::vector<std::vector<T>>& rows, const char* what) {
    if (!ensure_numpy()) return nullptr;
    using Elem = std::conditional_t<std::is_same_v<T, bool>, npy_bool, T>;
    const std::size_t m = rows.empty() ? 0 : rows[0].size();
    npy_intp dims[2] = {static_cast<npy_intp>(rows.size()), static_cast<npy_intp>(m)};
    Ref arr = Ref::steal(PyArray_ZEROS(2, dims, NpyType<T>::num, 0));
    if (!arr) return nullptr;
    auto* data = static_cast<Elem*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())));
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // Widths 3, 3, 2 fail at the third row with "invalid length: 2, but expected 3"; the
        // partly filled array is dropped by its Ref.
        if (rows[r].size() != m) {
            const std::string why = quorvel::format("invalid length: {}, but expected {}", rows[r].size(), m);
            return py_err(quorvel::QmError::internal_bug(quorvel::format("could not allocate {} array: {}", what, why)));
        }
        // Row r starts at element r * m, so with m = 3 row 2 starts at 6. Iterators are used
        // because a packed bool row has no plain element pointer to copy from.
        std::copy(rows[r].begin(), rows[r].end(), data + r * m);
    }
    return arr.release();
}

}  // namespace

PyObject* rows_array(const std::vector<std::vector<double>>& rows, const char* what) {
    return copied_rows(rows, what);
}
PyObject* rows_array(const std::vector<std::vector<bool>>& rows, const char* what) {
    return copied_rows(rows, what);
}

namespace {

// Texts from this size up (the rating exports of deep models run to tens of
// megabytes) are copied by the default pool straight into an ASCII string
// when every byte is ASCII: most of the time goes to the first touch of the
// new string's pages, which a decode on the calling thread takes alone.
constexpr std::size_t kPooledTextBytes = std::size_t{1} << 20;
constexpr std::size_t kTextChunkBytes = std::size_t{256} << 10;

// Copies `s` into `dst` chunk by chunk in the default pool; false when a
// byte is not ASCII, the copy then being of no use.
bool copy_ascii(char* dst, const std::string& s) {
    // One whole byte per chunk, not vector<bool>, whose neighbouring flags share a word and would
    // race between workers.
    std::vector<unsigned char> high(quorvel::chunk_count(s.size(), kTextChunkBytes), 0);
    // Every chunk runs (the loop cannot fail), so the copy is whole.
    (void)pooled_call(std::nullopt, [&] {
        quorvel::each_row_chunk(s.size(), kTextChunkBytes, [&](std::size_t c, std::size_t lo, std::size_t hi) {
            // Copied and tested in one pass, eight bytes a step.
            std::uint64_t bits = 0;
            std::size_t i = lo;
            for (; i + 8 <= hi; i += 8) {
                std::uint64_t word;
                std::memcpy(&word, s.data() + i, 8);
                bits |= word;
                std::memcpy(dst + i, &word, 8);
            }
            for (; i < hi; ++i) {
                bits |= static_cast<unsigned char>(s[i]);
                dst[i] = s[i];
            }
            // A byte outside ASCII has its top bit set, and OR keeps that bit whichever byte it
            // came from. "é" in UTF-8 is C3 A9, so its chunk is flagged; the tail bytes land in
            // the lowest byte, which the mask also covers.
            high[c] = (bits & 0x8080808080808080u) != 0;
        });
        return quorvel::Status{};
    });
    return std::none_of(high.begin(), high.end(), [](unsigned char h) { return h != 0; });
}

}  // namespace

PyObject* str_obj(const std::string& s) {
    if (s.size() >= kPooledTextBytes) {
        // A maximum character of 127 gives a compact ASCII string with one byte per character, so
        // its buffer can be filled directly while nobody else holds the object.
        Ref text = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127));
        if (!text) return nullptr;
        if (copy_ascii(static_cast<char*>(PyUnicode_DATA(text.get())), s)) return text.release();
    }
    // Reached by short texts and by long ones with a non-ASCII byte, whose half-useful copy has
    // been dropped. Bytes that are not valid UTF-8 give nullptr with a decode error.
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyObject* str_list(const std::vector<std::string>& v) { return py_list(v, str_obj); }

PyObject* u32_list(const std::vector<std::uint32_t>& v) {
    return py_list(v, [](std::uint32_t x) { return PyLong_FromUnsignedLong(x); });
}

PyObject* sets_list(const std::vector<std::vector<std::uint32_t>>& sets) { return py_list(sets, u32_list); }

// The ascending order comes from std::map's own iteration.
PyObject* labels_by_raw(const std::map<std::uint32_t, std::vector<std::string>>& m) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& [raw, labels] : m) {
        Ref names = Ref::steal(str_list(labels));
        if (!names) return nullptr;
        // "O" adds its own reference to the list of names and PyList_Append adds one to the pair,
        // so both Refs still release theirs each turn.
        Ref pair = Ref::steal(Py_BuildValue("(IO)", raw, names.get()));
        if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
    }
    return list.release();
}

// Pairs are written side by side to match the C-order (n, 2) shape: p = [0.25, 0.5] becomes 0.75,
// 0.25, 0.5, 0.5.
PyObject* binary_proba_array(const std::vector<float>& p) {
    quorvel::Result<std::vector<float>> pairs = quorvel::try_alloc<float>(2 * p.size(), "probability array");
    if (!pairs) return py_err(std::move(pairs).error());
    for (std::size_t i = 0; i < p.size(); ++i) {
        (*pairs)[2 * i] = 1.0f - p[i];
        (*pairs)[2 * i + 1] = p[i];
    }
    return owned_array(std::move(*pairs), {static_cast<npy_intp>(p.size()), 2});
}

bool logit_link_or_raise(quorvel::Link link) {
    if (link == quorvel::Link::Logit) return true;
    PyErr_SetString(PyExc_TypeError, "predict_proba is only available for logit-link models");
    return false;
}

DictBuilder::DictBuilder() : dict_(PyDict_New()) {}
DictBuilder::~DictBuilder() { Py_XDECREF(dict_); }

// The value is owned before anything is tested, so it is released even when the dict is missing.
// PyDict_SetItemString takes its own reference.
bool DictBuilder::put(const char* key, PyObject* value) {
    Ref v = Ref::steal(value);
    return dict_ && v && PyDict_SetItemString(dict_, key, v.get()) == 0;
}

// Leaves null behind, so the destructor has nothing to drop and a later put returns false.
PyObject* DictBuilder::release() { return std::exchange(dict_, nullptr); }

}  // namespace qpy
