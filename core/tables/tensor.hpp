// Tensor: the cells of one table, dense (row-major, last axis fastest) or
// sparse (sorted (flat index, value) entries; an absent cell reads 0.0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "../error.hpp"

namespace quorvel {

struct SparseEntry {
    std::uint64_t index = 0;
    double value = 0.0;
    bool operator==(const SparseEntry&) const = default;
};

struct DenseData {
    std::vector<double> values;
    bool operator==(const DenseData&) const = default;
};
struct SparseData {
    std::vector<SparseEntry> entries;  // ascending by index, one entry per index
    bool operator==(const SparseData&) const = default;
};

// Variant index is the stored tag: 0 Dense, 1 Sparse.
using TensorData = std::variant<DenseData, SparseData>;

// The cell values of a tensor: the dense tensor's own list (borrowed) or a
// materialised copy of a sparse one (owned).
class TensorValues {
public:
    TensorValues() = default;
    static TensorValues borrowed(std::span<const double> v) {
        TensorValues t;
        t.view_ = v;
        return t;
    }
    static TensorValues owned(std::vector<double> v) {
        TensorValues t;
        t.owned_ = std::move(v);
        t.view_ = t.owned_;
        return t;
    }
    // Moving a vector keeps its buffer, so the view stays valid.
    TensorValues(TensorValues&&) noexcept = default;
    TensorValues& operator=(TensorValues&&) noexcept = default;
    TensorValues(const TensorValues&) = delete;
    TensorValues& operator=(const TensorValues&) = delete;

    std::span<const double> span() const noexcept { return view_; }
    std::size_t size() const noexcept { return view_.size(); }
    bool empty() const noexcept { return view_.empty(); }
    double operator[](std::size_t i) const noexcept { return view_[i]; }

private:
    std::vector<double> owned_;
    std::span<const double> view_;
};

struct Tensor {
    std::vector<std::uint32_t> shape;  // cells per axis; empty = scalar
    TensorData data = DenseData{{0.0}};

    // Constructors; each checks the shape first (checked_shape).
    static Result<Tensor> try_zeros(std::span<const std::uint64_t> shape);
    static Result<Tensor> try_sparse_zeros(std::span<const std::uint64_t> shape);
    static Result<Tensor> from_vec(std::span<const std::uint64_t> shape, std::vector<double> values);

    // (32-bit shape, cell count) of a list of extents, or the first failing axis.
    static Result<std::pair<std::vector<std::uint32_t>, std::uint64_t>> checked_shape(
        std::span<const std::uint64_t> extents);
    static Result<std::uint64_t> checked_shape_cells_u64(std::span<const std::uint32_t> shape);

    bool is_dense() const noexcept { return data.index() == 0; }
    bool is_sparse() const noexcept { return data.index() == 1; }
    const std::vector<double>* dense() const noexcept {
        auto* d = std::get_if<DenseData>(&data);
        return d ? &d->values : nullptr;
    }
    const std::vector<SparseEntry>* sparse() const noexcept {
        auto* s = std::get_if<SparseData>(&data);
        return s ? &s->entries : nullptr;
    }

    // Cell count; 1 for the empty shape; 0 for a zero extent or overflow.
    std::uint64_t len() const noexcept;
    std::vector<std::uint64_t> shape_u64() const;

    // Absent when the coordinate is out of range (or escapes the dense list).
    std::optional<double> at(std::span<const std::uint64_t> coord) const;
    std::optional<double> at(std::initializer_list<std::uint64_t> coord) const {
        return at(std::span<const std::uint64_t>(coord.begin(), coord.size()));
    }
    // Sparse: ±0 removes the entry, NaN is stored.
    Status set(std::span<const std::uint64_t> coord, double v);
    Status set(std::initializer_list<std::uint64_t> coord, double v) {
        return set(std::span<const std::uint64_t>(coord.begin(), coord.size()), v);
    }
    Status add(std::span<const std::uint64_t> coord, double v);
    Status add(std::initializer_list<std::uint64_t> coord, double v) {
        return add(std::span<const std::uint64_t>(coord.begin(), coord.size()), v);
    }

    Result<std::vector<double>> dense_values() const;
    Result<TensorValues> try_values() const;
    // As try_values, but an unmaterialisable sparse tensor gives no values.
    TensorValues values() const;

    bool operator==(const Tensor&) const = default;
};

// Row-major flat index of a coordinate (last axis fastest), checked for
// length, range and overflow.
std::optional<std::uint64_t> tensor_flat_index(std::span<const std::uint32_t> shape,
                                               std::span<const std::uint64_t> coord) noexcept;

// Binary search of sorted sparse entries; 0.0 when absent.
double sparse_lookup(std::span<const SparseEntry> entries, std::uint64_t index) noexcept;

}  // namespace quorvel
