/*
 * Maps coordinates to row-major flat indices and uses them to read and write table cells kept
 * either as a full list or as sorted entries. The factories run their extents through
 * checked_shape before building storage, and at, set and add run their coordinate through
 * tensor_flat_index before touching it. Sparse reads and writes find a cell by binary search, so
 * they depend on entries staying ascending by index; set keeps that order by inserting at the
 * position the search returned. Bulk readers go through dense_values or try_values, which give a
 * full row-major list for either storage.
 */
#include "tensor.hpp"

#include <algorithm>
#include <limits>


#include "../util/alloc.hpp"

namespace quorvel {

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

bool is_zero(double v) noexcept { return v == 0.0; }  // +0.0 or -0.0; NaN is not zero

// Position of the first entry whose index is not below `index`.
std::size_t lower_entry(std::span<const SparseEntry> entries, std::uint64_t index) noexcept {
    // When every entry lies below index the position is entries.size(), so callers test it before
    // reading the entry there.
    auto it = std::lower_bound(entries.begin(), entries.end(), index,
                               [](const SparseEntry& e, std::uint64_t i) { return e.index < i; });
    return static_cast<std::size_t>(it - entries.begin());
}

}  // namespace

// Folds in one axis at a time as f = f * extent + c. For shape {2, 3, 4} and coordinate {1, 2, 3}
// that runs 1, 1*3+2 = 5, 5*4+3 = 23, the last of 24 cells. An empty shape with an empty
// coordinate gives 0, the scalar's only cell.
std::optional<std::uint64_t> tensor_flat_index(std::span<const std::uint32_t> shape,
                                               std::span<const std::uint64_t> coord) noexcept {
    if (coord.size() != shape.size()) return std::nullopt;
    std::uint64_t f = 0;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (coord[k] >= shape[k]) return std::nullopt;
        std::uint64_t m = 0;
        if (__builtin_mul_overflow(f, static_cast<std::uint64_t>(shape[k]), &m)) return std::nullopt;
        if (__builtin_add_overflow(m, coord[k], &f)) return std::nullopt;
    }
    return f;
}

double sparse_lookup(std::span<const SparseEntry> entries, std::uint64_t index) noexcept {
    std::size_t p = lower_entry(entries, index);
    return p < entries.size() && entries[p].index == index ? entries[p].value : 0.0;
}

Result<std::pair<std::vector<std::uint32_t>, std::uint64_t>> Tensor::checked_shape(
    std::span<const std::uint64_t> extents) {
    std::vector<std::uint32_t> shape;
    QM_TRY(try_reserve(shape, extents.size(), "tensor shape"));
    std::uint64_t cells = 1;
    for (std::size_t i = 0; i < extents.size(); ++i) {
        std::uint64_t e = extents[i];
        if (e == 0) return err_invalid_input("tensor axis {} has zero extent", i);
        if (e > kU32Max) return err_invalid_input("tensor axis {} extent {} exceeds u32", i, e);
        shape.push_back(static_cast<std::uint32_t>(e));
        // The product is checked at each step because a wrapped count would look valid: four axes
        // of 65536 multiply to 2^64, which would wrap to 0 cells.
        if (__builtin_mul_overflow(cells, e, &cells)) return err_internal("tensor shape overflows usize");
    }
    return std::pair{std::move(shape), cells};
}

Result<std::uint64_t> Tensor::checked_shape_cells_u64(std::span<const std::uint32_t> shape) {
    std::uint64_t cells = 1;
    for (std::uint32_t e : shape) {
        if (e == 0) return err_invalid_input("tensor has a zero extent");
        if (__builtin_mul_overflow(cells, static_cast<std::uint64_t>(e), &cells))
            return err_internal("tensor shape overflows u64");
    }
    return cells;
}

Result<Tensor> Tensor::try_zeros(std::span<const std::uint64_t> shape) {
    QM_TRY_ASSIGN(auto checked, checked_shape(shape));
    // The cell count can fit 64 bits while its size in bytes does not fit size_t, so the bound is
    // taken on bytes before the count is narrowed.
    if (checked.second > std::numeric_limits<std::size_t>::max() / sizeof(double))
        return err_internal("tensor allocation failed");
    QM_TRY_ASSIGN(auto values, try_alloc<double>(static_cast<std::size_t>(checked.second), "tensor", 0.0));
    return Tensor{std::move(checked.first), DenseData{std::move(values)}};
}

// Allocates nothing per cell, so the shape may be far larger than a dense tensor could hold, as
// long as its cell product fits 64 bits.
Result<Tensor> Tensor::try_sparse_zeros(std::span<const std::uint64_t> shape) {
    QM_TRY_ASSIGN(auto checked, checked_shape(shape));
    return Tensor{std::move(checked.first), SparseData{}};
}

Result<Tensor> Tensor::from_vec(std::span<const std::uint64_t> shape, std::vector<double> values) {
    QM_TRY_ASSIGN(auto checked, checked_shape(shape));
    if (values.size() != checked.second)
        return err_shape("tensor data len {} != product(shape) {}", values.size(), checked.second);
    return Tensor{std::move(checked.first), DenseData{std::move(values)}};
}

// Computed from the shape on each call and not from the storage, so absent sparse cells are
// counted too.
std::uint64_t Tensor::len() const noexcept {
    auto r = checked_shape_cells_u64(shape);
    return r ? *r : 0;
}

std::vector<std::uint64_t> Tensor::shape_u64() const { return {shape.begin(), shape.end()}; }

std::optional<double> Tensor::at(std::span<const std::uint64_t> coord) const {
    auto flat = tensor_flat_index(shape, coord);
    if (!flat) return std::nullopt;
    if (const auto* d = dense()) {
        // shape and data are separate public fields, so an index valid for the shape can still lie
        // past the end of the list.
        if (*flat >= d->size()) return std::nullopt;
        return (*d)[static_cast<std::size_t>(*flat)];
    }
    return sparse_lookup(*sparse(), *flat);
}

// Sparse storage gains no zero entries here, so writing -0.0 reads back as +0.0, while dense
// storage keeps the sign.
Status Tensor::set(std::span<const std::uint64_t> coord, double v) {
    auto flat = tensor_flat_index(shape, coord);
    if (!flat) return err_shape("tensor set coord out of range");
    if (auto* d = std::get_if<DenseData>(&data)) {
        if (*flat >= d->values.size()) return err_internal("tensor offset escaped buffer");
        d->values[static_cast<std::size_t>(*flat)] = v;
        return {};
    }
    auto& entries = std::get<SparseData>(data).entries;
    std::size_t p = lower_entry(entries, *flat);
    bool found = p < entries.size() && entries[p].index == *flat;
    if (found) {
        if (is_zero(v))
            entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(p));
        else
            entries[p].value = v;
        return {};
    }
    if (is_zero(v)) return {};
    return catch_allocation("sparse tensor", [&]() -> Status {
        // p is the lower bound of the new index, so inserting there keeps the entries ascending
        // with one per index. Entries behind p shift by one, which makes filling in ascending
        // order the cheapest.
        entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(p), SparseEntry{*flat, v});
        return {};
    });
}

Status Tensor::add(std::span<const std::uint64_t> coord, double v) {
    auto flat = tensor_flat_index(shape, coord);
    if (!flat) return err_shape("tensor add coord out of range");
    double cur = 0.0;
    if (const auto* d = dense()) {
        if (*flat >= d->size()) return err_shape("tensor add coord out of range");
        cur = (*d)[static_cast<std::size_t>(*flat)];
    } else {
        cur = sparse_lookup(*sparse(), *flat);
    }
    // Going through set lets a sparse sum of zero drop its entry: adding -2.5 to a stored 2.5
    // removes the cell.
    return set(coord, v + cur);
}

Result<std::vector<double>> Tensor::dense_values() const {
    QM_TRY_ASSIGN(std::uint64_t cells, checked_shape_cells_u64(shape));
    if (cells > std::numeric_limits<std::size_t>::max() / sizeof(double))
        return err_internal("tensor allocation failed");
    QM_TRY_ASSIGN(auto out, try_alloc<double>(static_cast<std::size_t>(cells), "tensor", 0.0));
    if (const auto* s = sparse()) {
        for (const SparseEntry& e : *s) {
            if (e.index >= cells) return err_shape("sparse tensor index outside shape");
            // If an index occurs twice, the last entry wins here, whereas sparse_lookup finds the
            // first of them; validate_tensor compares both views.
            out[static_cast<std::size_t>(e.index)] = e.value;
        }
        return out;
    }
    const auto& d = *dense();
    if (d.size() != cells) return err_shape("tensor dense backing length does not match shape");
    std::copy(d.begin(), d.end(), out.begin());
    return out;
}

// A dense tensor is only viewed, so it must outlive the result and its list must not be resized
// meanwhile. Its length is not compared with the shape on this path.
Result<TensorValues> Tensor::try_values() const {
    if (const auto* d = dense()) return TensorValues::borrowed(*d);
    QM_TRY_ASSIGN(auto v, dense_values());
    return TensorValues::owned(std::move(v));
}

TensorValues Tensor::values() const {
    auto r = try_values();
    // The error is dropped, so a caller that needs to notice it compares the size with len(), as
    // validate_tensor does.
    if (!r) return TensorValues{};
    return std::move(*r);
}

}  // namespace quorvel
