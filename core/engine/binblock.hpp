// Row-major copies of a binned matrix's bytes for the histogram builds.
//
// The matrix keeps one byte column per axis, so a build that gathers rows
// lying far apart reads one cache line per axis for every row. Here the
// axes go in groups of 8 and a row's 8 bytes of a group sit together: one
// line per row and group. The copy is made once per fit, on first use, and
// only for matrices large enough to leave the caches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "../data/bin.hpp"
#include "../error.hpp"
#include "../util/alloc.hpp"

namespace quorvel {

// Axes per group, and bytes per row in each group.
inline constexpr std::size_t kRowBlockWidth = 8;

struct RowBlocks {
    // Group j holds axes [8j, 8j + 8); row r's byte of axis a is at
    // (a / 8) * n_rows * 8 + r * 8 + a % 8. Bytes past the last axis are 0.
    RawVector<std::uint8_t> bytes;
    std::size_t n_rows = 0;
    std::size_t n_axes = 0;

    // Axis a's byte of row 0; row r's is r * kRowBlockWidth further on.
    const std::uint8_t* axis_bytes(std::size_t axis) const {
        return bytes.data() + (axis / kRowBlockWidth) * n_rows * kRowBlockWidth + axis % kRowBlockWidth;
    }

    // The copy of a matrix whose columns all hold n_rows bytes.
    static Result<RowBlocks> try_from(const BinnedMatrix& matrix);
};

// Whether builds on `matrix` gain from a row-major copy: enough rows that
// gathered columns miss the caches, more than one axis, and columns of
// the matrix's own length.
bool row_blocks_pay(const BinnedMatrix& matrix);

// While alive, histogram builds on `matrix` on this thread may read its
// row-major copy, made by the first build that asks and kept until the
// scope ends. Scopes nest; the innermost one for a matrix serves it.
class RowBlockScope {
public:
    explicit RowBlockScope(const BinnedMatrix& matrix);
    ~RowBlockScope();
    RowBlockScope(const RowBlockScope&) = delete;
    RowBlockScope& operator=(const RowBlockScope&) = delete;

private:
    friend const RowBlocks* scoped_row_blocks(const BinnedMatrix& matrix);

    const BinnedMatrix* matrix_;
    RowBlockScope* outer_;
    std::optional<RowBlocks> blocks_;
    bool tried_ = false;
};

// The row-major copy of `matrix` in a scope on this thread, made now when
// it pays and was not tried yet; null when there is none (no scope, too
// small, or the copy could not be allocated: builds then read the columns).
const RowBlocks* scoped_row_blocks(const BinnedMatrix& matrix);

}  // namespace quorvel
