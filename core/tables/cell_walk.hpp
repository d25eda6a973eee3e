// Row-major walks over the cells of a tensor shape (last axis fastest).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvel {

// Steps `coord` to the next cell of `shape`; false once it has passed the
// last cell (coord is then all zeros again). An empty shape has one cell.
inline bool next_cell(std::span<std::uint64_t> coord, std::span<const std::uint32_t> shape) noexcept {
    for (std::size_t k = shape.size(); k-- > 0;) {
        if (++coord[k] < shape[k]) return true;
        coord[k] = 0;
    }
    return false;
}

}  // namespace quorvel
