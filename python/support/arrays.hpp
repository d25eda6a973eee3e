// NumPy array arguments: extraction (exact dtype and number of dimensions,
// never a cast), the registry of array borrows, and the conversions that
// turn arrays into engine inputs while the interpreter lock is held.
//
// The NumPy C API is loaded on first use, not at import: importing NumPy
// may start threads of its own, and importing this module must not.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifndef QPY_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#define PY_ARRAY_UNIQUE_SYMBOL qpy_numpy_api
#include <numpy/arrayobject.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "python/support/ref.hpp"

namespace qpy {

// Loads the NumPy C API once; false with the Python error set on failure.
bool ensure_numpy();
// 1 when `o` is a NumPy boolean scalar, 0 when not, -1 with an error set.
int is_numpy_bool(PyObject* o);

inline constexpr int kAnyDim = -1;

template <class T>
struct NpyType;
template <>
struct NpyType<float> {
    static constexpr int num = NPY_FLOAT32;
    static constexpr const char* name = "float32";
};
template <>
struct NpyType<double> {
    static constexpr int num = NPY_FLOAT64;
    static constexpr const char* name = "float64";
};
template <>
struct NpyType<std::uint32_t> {
    static constexpr int num = NPY_UINT32;
    static constexpr const char* name = "uint32";
};
template <>
struct NpyType<std::uint64_t> {
    static constexpr int num = NPY_UINT64;
    static constexpr const char* name = "uint64";
};
template <>
struct NpyType<std::int64_t> {
    static constexpr int num = NPY_INT64;
    static constexpr const char* name = "int64";
};
template <>
struct NpyType<bool> {
    static constexpr int num = NPY_BOOL;
    static constexpr const char* name = "bool";
};

// One registered borrow of an array's memory. Reads may overlap reads; a
// write overlaps nothing. Used only with the interpreter lock held.
class Borrow {
public:
    Borrow() = default;
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    Borrow(Borrow&& o) noexcept : id_(o.id_) { o.id_ = 0; }
    Borrow& operator=(Borrow&& o) noexcept;
    ~Borrow() { release(); }

    // Registers the memory of `a`; false with a TypeError set on a conflict.
    bool acquire(PyArrayObject* a, bool write);
    void release() noexcept;

private:
    std::uint64_t id_ = 0;
};

// Extracts an array argument: a numpy.ndarray (or subclass) with exactly
// `ndim` dimensions (any when kAnyDim) and a dtype equivalent to `typenum`.
// Raises TypeError otherwise.
bool extract_array(PyObject* o, int typenum, const char* dtype_name, int ndim, bool write, Ref& obj,
                   Borrow& borrow);

// A read-only array argument of element type T and N dimensions, borrowed
// for as long as the value lives.
template <class T, int N>
class ReadArray {
public:
    PyArrayObject* get() const { return reinterpret_cast<PyArrayObject*>(obj_.get()); }
    explicit operator bool() const { return static_cast<bool>(obj_); }

    friend bool from_py(PyObject* o, ReadArray& out) {
        ReadArray v;
        if (!extract_array(o, NpyType<T>::num, NpyType<T>::name, N, false, v.obj_, v.borrow_)) return false;
        out = std::move(v);
        return true;
    }

private:
    Ref obj_;
    Borrow borrow_;
};

// A writable array argument (the caller checks writability and layout).
template <class T, int N>
class WriteArray {
public:
    PyArrayObject* get() const { return reinterpret_cast<PyArrayObject*>(obj_.get()); }
    explicit operator bool() const { return static_cast<bool>(obj_); }

    friend bool from_py(PyObject* o, WriteArray& out) {
        WriteArray v;
        if (!extract_array(o, NpyType<T>::num, NpyType<T>::name, N, true, v.obj_, v.borrow_)) return false;
        out = std::move(v);
        return true;
    }

private:
    Ref obj_;
    Borrow borrow_;
};

// The rows of x (its first dimension), also when it has no column.
template <class T>
std::size_t x_rows(const ReadArray<T, 2>& x) {
    return static_cast<std::size_t>(PyArray_DIM(x.get(), 0));
}

// ---------------------------------------------------------------------------
// Conversions. Each returns nullopt with a plain TypeError or ValueError set.

// One owned column per column of x, row order kept. C or Fortran order.
std::optional<std::vector<std::vector<float>>> raw_columns_from_array(const ReadArray<float, 2>& x);

// Where x's values lie, read with the lock held: the copy of x split into
// its two steps, so that a serving call can copy x a few rows at a time.
// With no row or no column there is nothing to read (base is null).
struct XLayout {
    const float* base = nullptr;
    std::size_t n_rows = 0;
    std::size_t n_cols = 0;
    bool column_major = false;
};
// The layout, or the refusal of raw_columns_from_array (its TypeError set).
std::optional<XLayout> x_layout(const ReadArray<float, 2>& x);
// The same without touching the Python error: the refusal's text, or null.
const char* x_layout_of(PyArrayObject* a, XLayout& out);
// Rows first .. first + n - 1 of x into one column per column of x (each
// resized to n; no allocation once the columns have that room). Lock held.
void copy_x_rows(const XLayout& x, std::size_t first, std::size_t n, std::vector<std::vector<float>>& cols);
// Owned copies of a contiguous 1-D array.
std::optional<std::vector<float>> array1_to_vec(const ReadArray<float, 1>& a, const char* name);
// The same with the refusal "{name} must be contiguous: {reason}" (the
// training-data arrays of the transforms that take targets).
std::optional<std::vector<float>> contiguous_to_vec(const ReadArray<float, 1>& a, const char* name);
std::optional<std::vector<std::uint32_t>> array1_to_vec_u32(const ReadArray<std::uint32_t, 1>& a,
                                                            const char* name);
std::optional<std::vector<std::int64_t>> array1_to_vec_i64(const ReadArray<std::int64_t, 1>& a, const char* name);
// A view of every element of a contiguous float64 array, in memory order.
// Valid while the array argument lives.
std::optional<std::span<const double>> f64_slice(const ReadArray<double, kAnyDim>& a, const char* name);
std::optional<std::span<const double>> f64_slice(const ReadArray<double, 1>& a, const char* name);
// A row-major view of a C-contiguous 2-D array.
std::optional<std::span<const std::uint32_t>> c_order_slice(const ReadArray<std::uint32_t, 2>& a,
                                                           const char* name, const char* dtype);
// Class indices from whole-number labels in 0..n_classes.
std::optional<std::vector<std::uint32_t>> class_labels_from_array(const ReadArray<float, 1>& y,
                                                                  std::size_t n_classes);

}  // namespace qpy
