// The blocks of rows at a half's band maps: through the table's own
// row-major copy of its cells, else the whole set's, else the columns.

#include <algorithm>
#include <array>

#include "../util/alloc.hpp"
#include "fidelity_kernels.hpp"

namespace quorvel::banding {

// The block of every selection and pseudo row at the half's band maps.
Status Fidelity::index_half(std::size_t t, HalfState& hs) const {
    BlockScratch& scratch = *hs.scratch;
    const std::span<const std::size_t> raw(inters[t].raw.data(), hs.maps.size());
    QM_TRY(index_all(0, t, raw, hs, scratch.selection_blocks));
    return index_all(1, t, raw, hs, scratch.pseudo_blocks);
}

Result<std::shared_ptr<const PackedCells>> Fidelity::packed_of(std::size_t set) const {
    if (set > 1) return err_index("row set");
    {
        std::lock_guard lock(packed_mutex_);
        if (packed_[set]) return packed_[set];
    }
    // Made outside the lock; a copy stored first by another thread wins
    // (both hold the same cells).
    const RowSet& rs = set == 0 ? *selection : *pseudo;
    QM_TRY_ASSIGN(PackedCells made, pack_cells(rs.cells, rs.n_rows()));
    auto fresh = std::make_shared<const PackedCells>(std::move(made));
    std::lock_guard lock(packed_mutex_);
    if (!packed_[set]) packed_[set] = std::move(fresh);
    return packed_[set];
}

std::shared_ptr<const PackedCells> Fidelity::table_packed_of(std::size_t set, std::size_t t) const {
    if (set > 1 || t >= inters.size() || inters[t].raw.size() > PackedPlan::kAxes) return nullptr;
    const RowSet& rs = set == 0 ? *selection : *pseudo;
    const std::size_t n = rs.n_rows();
    const auto& raw = inters[t].raw;
    {
        std::lock_guard lock(packed_mutex_);
        if (t >= table_packed_.size()) return nullptr;
        if (table_packed_[t][set]) return table_packed_[t][set];
        if (table_packed_bytes_ + n * raw.size() * 2 > table_copy_bytes) return nullptr;
    }
    // Made outside the lock; a copy stored first by another thread wins
    // (both hold the same cells). One that cannot be made is left to the
    // whole-set copy.
    std::array<const std::vector<std::uint32_t>*, PackedPlan::kAxes> columns{};
    for (std::size_t k = 0; k < raw.size(); ++k) {
        if (raw[k] >= rs.cells.size()) return nullptr;
        columns[k] = &rs.cells[raw[k]];
    }
    auto made = pack_cells(std::span<const std::vector<std::uint32_t>* const>(columns.data(), raw.size()), n);
    if (!made) return nullptr;
    auto fresh = std::make_shared<const PackedCells>(std::move(*made));
    std::lock_guard lock(packed_mutex_);
    if (!table_packed_[t][set]) {
        table_packed_bytes_ += fresh->narrow.size() + 2 * fresh->wide.size();
        table_packed_[t][set] = std::move(fresh);
    }
    return table_packed_[t][set];
}

namespace {

// Axis k of a table's own copy is its column k.
std::span<const std::size_t> own_columns(std::size_t axes) {
    static constexpr std::array<std::size_t, PackedPlan::kAxes> kColumns{0, 1, 2, 3, 4, 5, 6, 7};
    return std::span<const std::size_t>(kColumns.data(), std::min(axes, kColumns.size()));
}

}  // namespace

// The table's own packed cells, else the whole set's, when they vouch for
// every row; the columns otherwise.
Status Fidelity::index_all(std::size_t set, std::size_t t, std::span<const std::size_t> raw, HalfState& hs,
                           std::vector<std::size_t>& out) const {
    const RowSet& rs = set == 0 ? *selection : *pseudo;
    QM_TRY(try_resize(out, rs.n_rows(), "band index"));
    auto& terms = hs.scratch->band_terms;
    const auto own = table_packed_of(set, t);
    if (own && fill_band_index_packed_all(*own, own_columns(raw.size()), hs.maps, hs.counts, terms, out.data()))
        return {};
    QM_TRY_ASSIGN(const auto packed, packed_of(set));
    if (fill_band_index_packed_all(*packed, raw, hs.maps, hs.counts, terms, out.data())) return {};
    return fill_band_index(raw, hs.maps, hs.counts, rs.cells, rs.n_rows(), out);
}

Result<bool> Fidelity::index_listed(std::size_t set, std::size_t t, std::span<const std::size_t> raw, HalfState& hs,
                                    std::span<const std::uint32_t> rows, std::size_t* out) const {
    const RowSet& rs = set == 0 ? *selection : *pseudo;
    auto& terms = hs.scratch->band_terms;
    const auto own = table_packed_of(set, t);
    if (own && fill_band_index_packed_rows(*own, own_columns(raw.size()), hs.maps, hs.counts, rows, terms, out))
        return true;
    QM_TRY_ASSIGN(const auto packed, packed_of(set));
    if (fill_band_index_packed_rows(*packed, raw, hs.maps, hs.counts, rows, terms, out)) return true;
    return fill_band_index_rows(raw, hs.maps, hs.counts, rs.cells, rows, out);
}

// A plan over the table's own packed cells of a set, else the whole set's,
// that vouches for every listed row; `last` is the largest of them. `cells`
// keeps the copy the plan reads.
Result<bool> Fidelity::plan_listed(std::size_t set, std::size_t t, const HalfState& hs, std::size_t last,
                                   std::vector<std::size_t>& terms, PackedPlan& plan,
                                   std::shared_ptr<const PackedCells>& cells) const {
    const std::span<const std::size_t> raw(inters[t].raw.data(), hs.maps.size());
    cells = table_packed_of(set, t);
    if (cells && last < cells->rows && plan_packed(*cells, own_columns(raw.size()), hs.maps, hs.counts, terms, plan))
        return true;
    QM_TRY_ASSIGN(cells, packed_of(set));
    return last < cells->rows && plan_packed(*cells, raw, hs.maps, hs.counts, terms, plan);
}

}  // namespace quorvel::banding
