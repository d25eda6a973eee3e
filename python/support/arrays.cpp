/*
 * Checks NumPy arguments, guards their memory against conflicting use and turns them into vectors,
 * spans or column lists. An argument passes through extract_array, which matches type and
 * dimensions and registers a Borrow; the converters then test the memory layout before reading.
 * The borrow list and the load flag are process-wide state without a mutex of their own, so
 * callers must hold the interpreter lock. Refusals set a Python error and come back as false or
 * nullopt, except in x_layout_of, which returns the text. This macro must precede arrays.hpp,
 * which otherwise defines NO_IMPORT_ARRAY and leaves the NumPy API table merely declared here.
 */
#define QPY_NUMPY_IMPORT
#include "python/support/arrays.hpp"

#include <cmath>
#include <cstring>
#include <string>

#include "python/support/args.hpp"
#include "python/support/errors.hpp"
#include "core/format.hpp"

namespace qpy {

namespace {

// PyArray_Check and the other API calls go through a table that _import_array fills, so code that
// may run earlier tests this flag first.
bool g_numpy_loaded = false;

constexpr const char* kNotContiguous = "The given array is not contiguous or is misaligned.";

// Live borrows: byte extent [lo, hi) of each registered array.
struct BorrowEntry {
    std::uint64_t id;
    std::uintptr_t lo;
    std::uintptr_t hi;
    bool write;
};
std::vector<BorrowEntry>* g_borrows = nullptr;  // never freed
// Starts at 1 because a Borrow with id 0 holds no registration.
std::uint64_t g_next_borrow = 1;

// Computes the smallest single range covering every element, gaps included. Interleaved views
// therefore count as overlapping: over ten float32 values at address 0, a[::2] spans [0, 36) and
// a[1::2] spans [4, 40), so a write to one conflicts with any borrow of the other.
bool byte_extent(PyArrayObject* a, std::uintptr_t& lo, std::uintptr_t& hi) {
    const int nd = PyArray_NDIM(a);
    const npy_intp* shape = PyArray_DIMS(a);
    const npy_intp* strides = PyArray_STRIDES(a);
    auto base = reinterpret_cast<std::intptr_t>(PyArray_DATA(a));
    std::intptr_t low = base;
    std::intptr_t high = base;
    for (int d = 0; d < nd; ++d) {
        if (shape[d] == 0) return false;  // no element, no memory to guard
        // Distance from the first to the last element along this axis. A reversed axis has a
        // negative stride and moves the low end instead: 4 items at stride -8 give -24, so the
        // range starts 24 bytes before the data pointer.
        std::intptr_t span = static_cast<std::intptr_t>(strides[d]) * static_cast<std::intptr_t>(shape[d] - 1);
        if (span < 0)
            low += span;
        else
            high += span;
    }
    lo = static_cast<std::uintptr_t>(low);
    // high is the address where the last element starts; one item size turns it into an exclusive
    // end.
    hi = static_cast<std::uintptr_t>(high + PyArray_ITEMSIZE(a));
    return true;
}

// Accepts either storage order. For 1-D arrays the two coincide; with more dimensions the caller
// gets the elements in memory order, not necessarily row by row.
bool is_aligned_contiguous(PyArrayObject* a) {
    const int flags = PyArray_FLAGS(a);
    return (flags & NPY_ARRAY_ALIGNED) && (flags & (NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_F_CONTIGUOUS)) &&
           PyArray_DATA(a) != nullptr;
}

std::string describe(PyObject* o) {
    if (g_numpy_loaded && PyArray_Check(o)) {
        auto* a = reinterpret_cast<PyArrayObject*>(o);
        // dt must outlive dts, which points into the string object's own UTF-8 buffer.
        Ref dt = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(a))));
        const char* dts = dt ? PyUnicode_AsUTF8(dt.get()) : nullptr;
        // A failed str() or encoding leaves an error pending; it is dropped so that the caller can
        // set its own message, with "?" for the dtype.
        if (!dts) PyErr_Clear();
        return "a " + std::to_string(PyArray_NDIM(a)) + "-dimensional array of dtype " + (dts ? dts : "?");
    }
    return quorvel::format("'{}'", type_name(o));
}

}  // namespace

bool ensure_numpy() {
    if (g_numpy_loaded) return true;
    // On failure the flag stays false, so a later call tries the import again.
    if (_import_array() < 0) return false;
    g_numpy_loaded = true;
    return true;
}

int is_numpy_bool(PyObject* o) {
    if (!g_numpy_loaded) {
        // A NumPy scalar can only exist once NumPy has been imported.
        PyObject* modules = PyImport_GetModuleDict();
        // Looking in sys.modules imports nothing, so testing an ordinary object does not pull
        // NumPy in. The result is a borrowed reference and needs no release.
        if (!modules || !PyDict_GetItemString(modules, "numpy")) return 0;
        if (!ensure_numpy()) return -1;
    }
    return PyArray_IsScalar(o, Bool) ? 1 : 0;
}

// Drops the registration held here before taking over the other one. Without the self check,
// moving an object onto itself would release its own entry and end with id 0.
Borrow& Borrow::operator=(Borrow&& o) noexcept {
    if (this != &o) {
        release();
        id_ = o.id_;
        o.id_ = 0;
    }
    return *this;
}

// Gives up any earlier registration first, so an object cannot conflict with itself. An array
// without elements succeeds but registers nothing, leaving the id at 0. After a conflict the
// object also holds nothing.
bool Borrow::acquire(PyArrayObject* a, bool write) {
    release();
    std::uintptr_t lo = 0;
    std::uintptr_t hi = 0;
    if (!byte_extent(a, lo, hi)) return true;
    if (!g_borrows) g_borrows = new std::vector<BorrowEntry>();
    for (const BorrowEntry& e : *g_borrows) {
        // Half-open ranges that merely touch do not overlap: [0, 16) and [16, 32) pass even when
        // both are writes. [0, 16) and [12, 20) conflict unless both are reads.
        if (e.lo < hi && lo < e.hi && (write || e.write)) {
            // The message names the mode of the existing borrow, not of the one requested.
            PyErr_SetString(PyExc_TypeError, e.write ? "array is already borrowed for writing"
                                                     : "array is already borrowed for reading");
            return false;
        }
    }
    id_ = g_next_borrow++;
    g_borrows->push_back({id_, lo, hi, write});
    return true;
}

void Borrow::release() noexcept {
    // The zero id makes a repeated release, or the destruction of a moved-from object, do nothing.
    if (id_ == 0 || !g_borrows || !holds_lock()) return;
    for (std::size_t i = 0; i < g_borrows->size(); ++i) {
        if ((*g_borrows)[i].id == id_) {
            (*g_borrows)[i] = g_borrows->back();
            g_borrows->pop_back();
            break;
        }
    }
    id_ = 0;
}

// Tests run from cheapest to most specific: NumPy present, ndarray, dtype and dimensions, then the
// borrow. obj and borrow are assigned only once all have passed, so a refusal leaves the caller's
// values untouched.
bool extract_array(PyObject* o, int typenum, const char* dtype_name, int ndim, bool write, Ref& obj,
                   Borrow& borrow) {
    std::string expected = ndim == kAnyDim ? std::string("a numpy.ndarray of dtype ") + dtype_name
                                           : "a " + std::to_string(ndim) + "-dimensional numpy.ndarray of dtype " +
                                                 dtype_name;
    if (!g_numpy_loaded) {
        PyObject* modules = PyImport_GetModuleDict();
        if (!modules || !PyDict_GetItemString(modules, "numpy")) {
            set_error(PyExc_TypeError, "expected " + expected + ", got " + describe(o));
            return false;
        }
        if (!ensure_numpy()) return false;
    }
    if (!PyArray_Check(o)) {
        set_error(PyExc_TypeError, "expected " + expected + ", got " + describe(o));
        return false;
    }
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    // Returns a new reference, hence the Py_DECREF below. Equivalence rather than identity lets
    // through distinct C types of the same layout, such as long and long long where both have 64
    // bits, while a byte-swapped dtype is refused.
    PyArray_Descr* want = PyArray_DescrFromType(typenum);
    if (!want) return false;
    const bool same_type = PyArray_EquivTypes(PyArray_DESCR(a), want);
    Py_DECREF(want);
    if (!same_type || (ndim != kAnyDim && PyArray_NDIM(a) != ndim)) {
        set_error(PyExc_TypeError, "expected " + expected + ", got " + describe(o));
        return false;
    }
    Borrow b;
    if (!b.acquire(a, write)) return false;
    obj = Ref::borrow(o);
    borrow = std::move(b);
    return true;
}

// Sizes are filled in before the emptiness test, so a 0 x 5 array still reports five columns, with
// a null base. The caller must already have ensured two dimensions and float32 elements.
const char* x_layout_of(PyArrayObject* a, XLayout& out) {
    out.n_rows = static_cast<std::size_t>(PyArray_DIM(a, 0));
    out.n_cols = static_cast<std::size_t>(PyArray_DIM(a, 1));
    out.base = nullptr;
    out.column_major = false;
    if (out.n_cols == 0 || out.n_rows == 0) return nullptr;
    const int flags = PyArray_FLAGS(a);
    const npy_intp s0 = PyArray_STRIDE(a, 0);
    const npy_intp s1 = PyArray_STRIDE(a, 1);
    constexpr npy_intp item = sizeof(float);
    // Arrays with a single row or column carry both contiguity flags and take this branch too. For
    // a 3 x 2 array in Fortran order the strides are 4 and 12 bytes.
    if (flags & NPY_ARRAY_F_CONTIGUOUS) {
        // Dimensions of extent 1 place no constraint on their stride.
        const bool f_block = (out.n_rows == 1 || s0 == item) &&
                             (out.n_cols == 1 || s1 == item * static_cast<npy_intp>(out.n_rows));
        const bool c_block = (out.n_cols == 1 || s1 == item) &&
                             (out.n_rows == 1 || s0 == item * static_cast<npy_intp>(out.n_cols));
        if (!(f_block || c_block) || PyArray_DATA(a) == nullptr)
            return "x must be a contiguous numpy.ndarray with dtype float32";
        // Storage order is column-major here (for a single row or column the
        // two orders coincide): run k of n_rows values is column k.
        out.base = static_cast<const float*>(PyArray_DATA(a));
        out.column_major = true;
        return nullptr;
    }
    // Only row-major arrays can pass here, and column_major keeps its false. A view that skips
    // columns, such as x[:, ::2] on a wide array, has neither flag and is refused.
    if (!(flags & NPY_ARRAY_C_CONTIGUOUS) || !(flags & NPY_ARRAY_ALIGNED) || PyArray_DATA(a) == nullptr)
        return "x must be a C- or F-contiguous numpy.ndarray with dtype float32";
    out.base = static_cast<const float*>(PyArray_DATA(a));
    return nullptr;
}

std::optional<XLayout> x_layout(const ReadArray<float, 2>& x) {
    XLayout layout;
    if (const char* refusal = x_layout_of(x.get(), layout)) {
        PyErr_SetString(PyExc_TypeError, refusal);
        return std::nullopt;
    }
    return layout;
}

// The caller must keep first + n within x.n_rows; nothing here checks it.
void copy_x_rows(const XLayout& x, std::size_t first, std::size_t n, std::vector<std::vector<float>>& cols) {
    // Sizing comes before the early return, so a request for no rows still yields one empty vector
    // per column.
    cols.resize(x.n_cols);
    for (auto& c : cols) c.resize(n);
    if (n == 0 || x.n_cols == 0) return;
    if (x.column_major) {
        // Each column is one unbroken run. With 5 rows, first = 2 and n = 2, column 1 is copied
        // from offsets 7 and 8.
        for (std::size_t k = 0; k < x.n_cols; ++k)
            std::memcpy(cols[k].data(), x.base + k * x.n_rows + first, n * sizeof(float));
        return;
    }
    // Rows lie one after another, so values are scattered across the columns. With 3 columns and
    // first = 2, reading starts at offset 6, and cols[2][1] comes from offset 11.
    const float* base = x.base + first * x.n_cols;
    for (std::size_t r = 0; r < n; ++r) {
        const float* row = base + r * x.n_cols;
        for (std::size_t j = 0; j < x.n_cols; ++j) cols[j][r] = row[j];
    }
}

std::optional<std::vector<std::vector<float>>> raw_columns_from_array(const ReadArray<float, 2>& x) {
    auto layout = x_layout(x);
    if (!layout) return std::nullopt;
    std::vector<std::vector<float>> cols;
    copy_x_rows(*layout, 0, layout->n_rows, cols);
    return cols;
}

namespace {

// A copy of a contiguous 1-D float32 array; `refusal` is the whole message.
std::optional<std::vector<float>> copy_f32(const ReadArray<float, 1>& arr, const std::string& refusal) {
    PyArrayObject* a = arr.get();
    const auto n = static_cast<std::size_t>(PyArray_SIZE(a));
    std::vector<float> out;
    // Tested before the layout, so an empty array is accepted whatever its flags or data pointer.
    if (n == 0) return out;
    if (!is_aligned_contiguous(a)) {
        set_error(PyExc_ValueError, refusal);
        return std::nullopt;
    }
    const auto* p = static_cast<const float*>(PyArray_DATA(a));
    out.assign(p, p + n);
    return out;
}

}  // namespace

std::optional<std::vector<float>> array1_to_vec(const ReadArray<float, 1>& arr, const char* name) {
    return copy_f32(arr, std::string(name) + " must be a C-contiguous numpy.ndarray with dtype float32");
}

std::optional<std::vector<float>> contiguous_to_vec(const ReadArray<float, 1>& arr, const char* name) {
    return copy_f32(arr, std::string(name) + " must be contiguous: " + kNotContiguous);
}

namespace {

// Owned copy of a contiguous, aligned 1-D array; "{name} must be contiguous
// {dtype}: ..." otherwise.
template <class T>
std::optional<std::vector<T>> copy_contiguous(const ReadArray<T, 1>& arr, const char* name) {
    PyArrayObject* a = arr.get();
    const auto n = static_cast<std::size_t>(PyArray_SIZE(a));
    std::vector<T> out;
    if (n == 0) return out;
    if (!is_aligned_contiguous(a)) {
        // The dtype in the message comes from NpyType<T>, which keeps it in step with the type
        // extract_array demanded.
        set_error(PyExc_ValueError,
                  std::string(name) + " must be contiguous " + NpyType<T>::name + ": " + kNotContiguous);
        return std::nullopt;
    }
    const auto* p = static_cast<const T*>(PyArray_DATA(a));
    out.assign(p, p + n);
    return out;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> array1_to_vec_u32(const ReadArray<std::uint32_t, 1>& arr,
                                                            const char* name) {
    return copy_contiguous(arr, name);
}

std::optional<std::vector<std::int64_t>> array1_to_vec_i64(const ReadArray<std::int64_t, 1>& arr, const char* name) {
    return copy_contiguous(arr, name);
}

namespace {
// Copies nothing: the span points into the array's memory. A Fortran-ordered [[1, 2], [3, 4]] is
// accepted and reads 1, 3, 2, 4.
std::optional<std::span<const double>> f64_view(PyArrayObject* a, const char* name) {
    const auto n = static_cast<std::size_t>(PyArray_SIZE(a));
    if (n == 0) return std::span<const double>();
    if (!is_aligned_contiguous(a)) {
        set_error(PyExc_ValueError, std::string(name) + " must be contiguous float64: " + kNotContiguous);
        return std::nullopt;
    }
    return std::span<const double>(static_cast<const double*>(PyArray_DATA(a)), n);
}
}  // namespace

std::optional<std::span<const double>> f64_slice(const ReadArray<double, kAnyDim>& arr, const char* name) {
    return f64_view(arr.get(), name);
}
std::optional<std::span<const double>> f64_slice(const ReadArray<double, 1>& arr, const char* name) {
    return f64_view(arr.get(), name);
}

std::optional<std::span<const std::uint32_t>> c_order_slice(const ReadArray<std::uint32_t, 2>& arr,
                                                           const char* name, const char* dtype) {
    PyArrayObject* a = arr.get();
    const int flags = PyArray_FLAGS(a);
    auto refuse = [&] {
        set_error(PyExc_ValueError, std::string(name) + " must be a C-contiguous " + dtype + " array");
        return std::nullopt;
    };
    // Callers index the span row by row, so Fortran order is refused here, unlike in f64_view.
    if (!(flags & NPY_ARRAY_C_CONTIGUOUS)) return refuse();
    const auto n = static_cast<std::size_t>(PyArray_SIZE(a));
    if (n == 0) return std::span<const std::uint32_t>();
    if (!(flags & NPY_ARRAY_ALIGNED) || PyArray_DATA(a) == nullptr) return refuse();
    return std::span<const std::uint32_t>(static_cast<const std::uint32_t*>(PyArray_DATA(a)), n);
}

std::optional<std::vector<std::uint32_t>> class_labels_from_array(const ReadArray<float, 1>& y,
                                                                  std::size_t n_classes) {
    PyArrayObject* a = y.get();
    const auto n = static_cast<std::size_t>(PyArray_SIZE(a));
    std::vector<std::uint32_t> out;
    if (n == 0) return out;
    if (!is_aligned_contiguous(a)) {
        set_error(PyExc_ValueError, std::string("y must be contiguous: ") + kNotContiguous);
        return std::nullopt;
    }
    const auto* p = static_cast<const float*>(PyArray_DATA(a));
    out.resize(n);
    // 2^32 as a float: class indices are 32-bit (a larger class count
    // cannot occur, but a wrapped index must never pass).
    constexpr float kIndexLimit = 4294967296.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float v = p[i];
        // The range tests must precede the cast, because converting NaN, a negative value or one
        // beyond the integer's range is undefined. With 3 classes, 2.0 passes while 3.0 and 1.5
        // fail; -0.0 passes as class 0. With no classes, every label fails.
        const bool ok = !std::isnan(v) && !std::isinf(v) && !(v < 0.0f) && v == std::trunc(v) && v < kIndexLimit &&
                        static_cast<std::size_t>(v) < n_classes;
        if (!ok) {
            set_error(PyExc_ValueError, quorvel::format("label {} not in 0..{}", v, n_classes));
            return std::nullopt;
        }
        out[i] = static_cast<std::uint32_t>(v);
    }
    return out;
}

}  // namespace qpy
