/*
 * Copies a binned matrix into row-major groups of axes and hands the copy out through a per-thread
 * chain of scopes. Opening a scope only records its matrix; the first lookup that finds the scope
 * decides whether to build, and later lookups reuse that outcome. A failed build surfaces as a
 * null pointer, not an error.
 */
#include "binblock.hpp"

#include "../util/parallel.hpp"
#include "hist.hpp"

namespace quorvel {

namespace {

// Columns this long no longer fit a core's caches.
constexpr std::size_t kRowBlockMinRows = std::size_t{1} << 18;

thread_local RowBlockScope* innermost_scope = nullptr;

}  // namespace

Result<RowBlocks> RowBlocks::try_from(const BinnedMatrix& matrix) {
    RowBlocks out;
    out.n_rows = matrix.n_rows;
    out.n_axes = matrix.n_axes();
    for (const auto& col : matrix.data) {
        // The copy loop reads n_rows bytes from each column without further checks.
        if (col.size() != out.n_rows) return err_shape("column len {} != n_rows {}", col.size(), out.n_rows);
    }
    // Ten axes take 2 groups, so 16 bytes per row.
    const std::size_t n_groups = chunk_count(out.n_axes, kRowBlockWidth);
    QM_TRY_ASSIGN(std::size_t row_bytes, Hist::checked_cell_count(out.n_rows, n_groups, kRowBlockWidth));
    QM_TRY(try_resize_for_overwrite(out.bytes, row_bytes, "row blocks"));
    each_row_chunk(out.n_rows, kRowChunk, [&](std::size_t, std::size_t lo, std::size_t hi) {
        for (std::size_t j = 0; j < n_groups; ++j) {
            std::uint8_t* group = out.bytes.data() + j * out.n_rows * kRowBlockWidth;
            for (std::size_t k = 0; k < kRowBlockWidth; ++k) {
                const std::size_t axis = j * kRowBlockWidth + k;
                std::uint8_t* dst = group + k;
                if (axis >= out.n_axes) {
                    // The buffer was resized without initialising it, so padding needs explicit
                    // zeros: with ten axes, bytes 2 to 7 of group 1.
                    for (std::size_t r = lo; r < hi; ++r) dst[r * kRowBlockWidth] = 0;
                    continue;
                }
                const std::uint8_t* src = matrix.data[axis].data();
                for (std::size_t r = lo; r < hi; ++r) dst[r * kRowBlockWidth] = src[r];
            }
        }
    });
    return out;
}

bool row_blocks_pay(const BinnedMatrix& matrix) {
    if (matrix.n_rows < kRowBlockMinRows || matrix.n_axes() < 2) return false;
    for (const auto& col : matrix.data) {
        if (col.size() != matrix.n_rows) return false;
    }
    return true;
}

RowBlockScope::RowBlockScope(const BinnedMatrix& matrix) : matrix_(&matrix), outer_(innermost_scope) {
    innermost_scope = this;
}

// Scopes must end in reverse order of opening, on the thread that opened them, or the chain would
// point at a dead scope.
RowBlockScope::~RowBlockScope() { innermost_scope = outer_; }

const RowBlocks* scoped_row_blocks(const BinnedMatrix& matrix) {
    RowBlockScope* s = innermost_scope;
    while (s != nullptr && s->matrix_ != &matrix) s = s->outer_;
    if (s == nullptr) return nullptr;
    if (!s->tried_) {
        // Set before the attempt, so a refused or failed copy is not retried by later lookups.
        s->tried_ = true;
        if (row_blocks_pay(matrix)) {
            Result<RowBlocks> made = RowBlocks::try_from(matrix);
            if (made) s->blocks_ = std::move(*made);
        }
    }
    return s->blocks_ ? &*s->blocks_ : nullptr;
}

}  // namespace quorvel
