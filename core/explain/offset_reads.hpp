// Effects read at a tile of check points in one fused sweep: a point's flat
// index is one small-table load per axis (stride times the cell, or its
// class, precomputed per cell), its value one load, and the value goes at
// once into every sum that takes it (the table sum, the raw sum, the Shapley
// shares) instead of a pass per sum over the block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../util/small_vec.hpp"

namespace quorvel {

// An effect whose value at cells (c_k) is values[sum_k offsets_k[c_k]].
struct OffsetRead {
    // Entry `len` of every axis list: a cell at or past the axis's length.
    // Every in-range offset, and every flat index, is below it.
    static constexpr std::uint32_t kEscape = 0x80000000u;

    SmallVec<std::uint32_t, 8> raw;                  // raw feature of each axis
    std::vector<std::vector<std::uint32_t>> offsets;  // per axis: one entry per cell, then kEscape
    // Per axis: the stride when the axis has no map (its offset is then the
    // cell times the stride), else 0.
    SmallVec<std::uint32_t, 8> linear;
    std::span<const double> values;
    std::uint64_t top = 0;  // the largest flat index

    // The read values[sum_k strides_k * map_k(cell_k)] (map_k the identity
    // over extents_k cells when absent). Absent when some index could leave
    // the values or 31 bits, an axis has no cells or more than 8 axes.
    static std::optional<OffsetRead> build(std::span<const std::uint32_t> raw, std::span<const std::uint64_t> extents,
                                           std::span<const std::uint64_t> strides, std::span<const double> values,
                                           std::span<const std::vector<std::uint32_t>> maps, std::size_t n_raw);
};

// Where the values of one effect go, point by point, in this order:
// sum += v, raw_sum += v, then v becomes its share (v / k, or v * (1 / k)
// for a power of two k, or v itself) and every share list += it.
struct ReadSinks {
    enum class Share : std::uint8_t { Whole, Divide, Multiply };
    double* sum = nullptr;
    double* raw_sum = nullptr;
    Share share = Share::Whole;
    double k = 1.0;
    SmallVec<double*, 8> shares;
};

// Adds effect `e` at points [0, n), cells_of_raw[r] holding raw feature r's
// cells of those points. False when some point's cell escapes its axis: the
// sinks are then partly written and must be discarded.
bool add_offset_read(const OffsetRead& e, std::span<const std::uint32_t* const> cells_of_raw, std::size_t n,
                     const ReadSinks& sinks);
// The same for `e` and a twin effect over the same axes and offsets whose
// values are `twin_values`: one index per point, read from both; each
// point's sinks of `e` are written before those of the twin.
bool add_offset_read_twin(const OffsetRead& e, std::span<const double> twin_values,
                          std::span<const std::uint32_t* const> cells_of_raw, std::size_t n, const ReadSinks& sinks,
                          const ReadSinks& twin_sinks);

}  // namespace quorvel
