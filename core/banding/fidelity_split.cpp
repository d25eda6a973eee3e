// The split rows of a one-axis change: the selection and pseudo rows whose
// band splits between two levels of a feature, listed once per half,
// feature and pair of levels and kept within a memory bound.

#include <algorithm>
#include <bit>
#include <optional>

#include "../util/alloc.hpp"
#include "fidelity.hpp"

namespace quorvel::banding {

// The split rows of a one-axis step of table t under half h's cuts; nullptr
// when the listing cannot vouch for them (the caller then reads every row).
Result<Fidelity::SharedSplit> Fidelity::step_split(std::size_t t, std::span<const std::uint8_t> base,
                                                   std::size_t axis, std::span<const std::uint8_t> choice,
                                                   std::size_t h) const {
    const Inter& inter = inters[t];
    if (axis >= std::min(inter.raw.size(), choice.size()) || axis >= base.size() || base[axis] > kMaxLevel ||
        choice[axis] > kMaxLevel)
        return nullptr;
    const std::size_t n_sel = selection->n_rows(), n_ps = pseudo->n_rows();
    if (half->size() < n_sel || (*selection_values)[t].size() < n_sel || (*pseudo_values)[t].size() < n_ps)
        return nullptr;
    const auto [coarse, fine] = std::minmax(base[axis], choice[axis]);
    return split_rows(h, inter.raw[axis], coarse, fine);
}

Result<bool> Fidelity::same_blocks(std::size_t t, std::span<const std::uint8_t> base, std::size_t axis,
                                   std::span<const std::uint8_t> choice) const {
    if (t >= inters.size() || t >= selection_values->size() || t >= pseudo_values->size()) return false;
    bool one_axis = base.size() == choice.size() && axis < choice.size();
    for (std::size_t k = 0; one_axis && k < choice.size(); ++k) one_axis = k == axis || choice[k] == base[k];
    if (!one_axis) return false;
    for (std::size_t h = 0; h < 2; ++h) {
        QM_TRY_ASSIGN(const SharedSplit split, step_split(t, base, axis, choice, h));
        if (!split || !split->selection.empty() || !split->pseudo.empty()) return false;
    }
    return true;
}

namespace {

// Keeps `made` in a bounded cache (its lock held) unless that would take
// the cache's bytes past `bound`; an entry another thread stored first
// wins. The entry to use, or nothing when `made` was not kept.
template <class Map>
std::optional<typename Map::mapped_type> keep_bounded(Map& cache, const typename Map::key_type& key,
                                                      const typename Map::mapped_type& made, std::size_t bytes,
                                                      std::size_t& used, std::size_t bound) {
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    if (used + bytes > bound) return std::nullopt;
    used += bytes;
    cache.emplace(key, made);
    return made;
}

}  // namespace

// The split rows of raw feature r from level `from` to level `to` under
// half h's cuts, from the cache or listed (and kept while the bound allows).
Result<Fidelity::SharedSplit> Fidelity::split_rows(std::size_t h, std::size_t r, std::uint8_t from,
                                                   std::uint8_t to) const {
    const std::array<std::size_t, 4> key{h, r, from, to};
    {
        std::lock_guard lock(split_mutex_);
        if (auto it = split_cache_.find(key); it != split_cache_.end()) return it->second;
    }
    // Listed outside the lock; a list stored first by another thread wins
    // (both are the same rows).
    QM_TRY_ASSIGN(SharedSplit listed, list_split(h, r, from, to));
    constexpr std::size_t kSplitBytes = std::size_t{64} << 20;
    const std::size_t bytes =
        listed ? (listed->selection.size() + listed->pseudo.size()) * sizeof(std::uint32_t) +
                     (listed->selection_bits.size() + listed->pseudo_bits.size()) * sizeof(std::uint64_t)
               : 0;
    std::lock_guard lock(split_mutex_);
    return keep_bounded(split_cache_, key, listed, bytes, split_bytes_, kSplitBytes).value_or(listed);
}

namespace {

// Cells past this many are not grouped: their counts would outweigh the rows.
constexpr std::uint64_t kGroupedCells = std::uint64_t{1} << 24;

// The first n rows of a column grouped by cell (a counting sort, each
// cell's rows ascending); nothing when a cell passes kGroupedCells.
std::optional<CellRows> group_rows(const std::vector<std::uint32_t>& column, std::size_t n) {
    std::uint64_t top = 0;
    for (std::size_t i = 0; i < n; ++i) top = std::max<std::uint64_t>(top, std::uint64_t{column[i]} + 1);
    if (top > kGroupedCells) return std::nullopt;
    CellRows g;
    if (!try_resize(g.start, static_cast<std::size_t>(top) + 1, "band rows") || !try_resize(g.rows, n, "band rows"))
        return std::nullopt;
    for (std::size_t i = 0; i < n; ++i) ++g.start[column[i] + 1];
    for (std::size_t c = 1; c < g.start.size(); ++c) g.start[c] += g.start[c - 1];
    std::vector<std::uint32_t> at;
    if (!try_resize(at, static_cast<std::size_t>(top), "band rows")) return std::nullopt;
    std::copy(g.start.begin(), g.start.end() - 1, at.begin());
    for (std::size_t i = 0; i < n; ++i) g.rows[at[column[i]]++] = static_cast<std::uint32_t>(i);
    return g;
}

// Marks as bits the rows of every marked cell, from rows grouped by cell;
// false when some row's cell lies past the marks.
bool mark_grouped(const CellRows& g, std::span<const std::uint8_t> marked, std::vector<std::uint64_t>& bits) {
    const std::size_t cells = g.start.size() - 1;
    if (cells > marked.size()) return false;
    for (std::size_t c = 0; c < cells; ++c) {
        if (!marked[c]) continue;
        for (std::uint32_t k = g.start[c]; k < g.start[c + 1]; ++k)
            bits[g.rows[k] >> 6] |= std::uint64_t{1} << (g.rows[k] & 63);
    }
    return true;
}

std::size_t count_bits(const std::vector<std::uint64_t>& bits) {
    std::size_t count = 0;
    for (const std::uint64_t w : bits) count += static_cast<std::size_t>(std::popcount(w));
    return count;
}

// The rows whose bit is set (and set in `mask`, when given), ascending,
// into out from position m; the position after them.
std::size_t read_bits(const std::vector<std::uint64_t>& bits, const std::uint64_t* mask, std::uint32_t* out,
                      std::size_t m) {
    for (std::size_t w = 0; w < bits.size(); ++w)
        for (std::uint64_t x = mask ? bits[w] & mask[w] : bits[w]; x != 0; x &= x - 1)
            out[m++] = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(x)));
    return m;
}

}  // namespace

std::shared_ptr<const CellRows> Fidelity::cell_rows_of(std::size_t set, std::size_t r) const {
    const std::array<std::size_t, 2> key{set, r};
    {
        std::lock_guard lock(split_mutex_);
        if (auto it = cell_rows_.find(key); it != cell_rows_.end()) return it->second;
    }
    const RowSet& rs = set == 0 ? *selection : *pseudo;
    const std::size_t n = rs.n_rows();
    if (set > 1 || r >= rs.cells.size() || rs.cells[r].size() < n) return nullptr;
    // Grouped outside the lock; a grouping stored first by another thread
    // wins (both hold the same rows).
    auto grouped = group_rows(rs.cells[r], n);
    std::shared_ptr<const CellRows> made;
    if (grouped) made = std::make_shared<const CellRows>(std::move(*grouped));
    const std::size_t bytes = made ? (made->start.size() + made->rows.size()) * sizeof(std::uint32_t) : 0;
    std::lock_guard lock(split_mutex_);
    return keep_bounded(cell_rows_, key, made, bytes, cell_rows_bytes_, grouped_rows_bytes).value_or(nullptr);
}

Result<const std::array<std::vector<std::uint64_t>, 3>*> Fidelity::half_bits() const {
    // Made once under the lock; read without it once made.
    if (half_bits_made_.load(std::memory_order_acquire)) return &half_bits_;
    std::lock_guard lock(split_mutex_);
    if (!half_bits_made_.load(std::memory_order_relaxed)) {
        const std::size_t n = std::min(selection->n_rows(), half->size());
        for (auto& bits : half_bits_) QM_TRY(try_resize(bits, (selection->n_rows() + 63) / 64, "band rows"));
        const std::uint8_t* hv = half->data();
        for (std::size_t i = 0; i < n; ++i)
            half_bits_[std::min<std::size_t>(hv[i], 2)][i >> 6] |= std::uint64_t{1} << (i & 63);
        for (std::size_t i = 0; i < n;) {
            std::size_t end = i + 1;
            while (end < n && hv[end] == hv[i]) ++end;
            if (hv[i] < 2) half_runs_[hv[i]].emplace_back(i, end);
            i = end;
        }
        half_bits_made_.store(true, std::memory_order_release);
    }
    return &half_bits_;
}

Result<const std::array<Fidelity::RowRuns, 2>*> Fidelity::half_runs() const {
    QM_TRY(half_bits());
    return &half_runs_;
}

// Lists the split rows: a base band splits when its cells fall in more than
// one finer band; a finer band must lie inside one base band. nullptr when
// they do not, or some row's cell is out of range.
Result<Fidelity::SharedSplit> Fidelity::list_split(std::size_t h, std::size_t r, std::uint8_t from,
                                                   std::uint8_t to) const {
    const CutTable& cuts = *master_cuts[h];
    if (r >= cuts.size() || r >= axis_order->size()) return nullptr;
    auto coarse = labels(cuts[r], kLevelCuts[from], (*axis_order)[r]);
    auto fine = labels(cuts[r], kLevelCuts[to], (*axis_order)[r]);
    if (!coarse || !fine) return nullptr;
    const auto& old_map = coarse->first;
    const auto& new_map = fine->first;
    const std::size_t n_old = coarse->second, n_new = fine->second;
    if (old_map.size() != new_map.size()) return nullptr;
    std::vector<std::uint32_t> first(n_old, UINT32_MAX), owner(n_new, UINT32_MAX);
    std::vector<std::uint8_t> split(n_old, 0);
    for (std::size_t c = 0; c < new_map.size(); ++c) {
        const std::uint32_t o = old_map[c], f = new_map[c];
        if (o >= n_old || f >= n_new) return nullptr;
        if (owner[f] == UINT32_MAX) owner[f] = o;
        if (owner[f] != o) return nullptr;
        if (first[o] == UINT32_MAX) first[o] = f;
        if (first[o] != f) split[o] = 1;
    }
    std::vector<std::uint8_t> cell_split(new_map.size());
    for (std::size_t c = 0; c < new_map.size(); ++c) cell_split[c] = split[old_map[c]];
    // Each set's split rows as bits: through its rows grouped by cell when
    // at hand, else by reading every row's cell.
    auto mark_rows = [&](std::size_t set_index, const RowSet& set, std::vector<std::uint64_t>& bits) -> Result<bool> {
        const std::size_t n = set.n_rows();
        if (r >= set.cells.size() || set.cells[r].size() < n || n > UINT32_MAX) return false;
        QM_TRY(try_resize(bits, (n + 63) / 64, "band rows"));
        if (const auto grouped = cell_rows_of(set_index, r)) return mark_grouped(*grouped, cell_split, bits);
        const std::uint32_t* col = set.cells[r].data();
        const std::size_t n_cells = cell_split.size();
        bool bad = false;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t c = col[i];
            const bool in = c < n_cells;
            bad |= !in;
            bits[i >> 6] |= std::uint64_t{in ? cell_split[c] : std::uint8_t{0}} << (i & 63);
        }
        return !bad;
    };
    SplitRows rows;
    QM_TRY_ASSIGN(const bool sel_ok, mark_rows(0, *selection, rows.selection_bits));
    QM_TRY_ASSIGN(const bool ps_ok, mark_rows(1, *pseudo, rows.pseudo_bits));
    if (!sel_ok || !ps_ok || half->size() < selection->n_rows()) return nullptr;
    // Each half's rows in a run of their own: the sums then read the fitting
    // half's run and the moves the other's, with no test of the half per row.
    QM_TRY_ASSIGN(const auto* halves, half_bits());
    QM_TRY(try_resize(rows.selection, count_bits(rows.selection_bits), "band rows"));
    std::size_t m = 0;
    for (std::size_t g = 0; g < 3; ++g) {
        m = read_bits(rows.selection_bits, (*halves)[g].data(), rows.selection.data(), m);
        if (g < 2) rows.ends[g] = m;
    }
    QM_TRY(try_resize(rows.pseudo, count_bits(rows.pseudo_bits), "band rows"));
    read_bits(rows.pseudo_bits, nullptr, rows.pseudo.data(), 0);
    return std::make_shared<const SplitRows>(std::move(rows));
}

}  // namespace quorvel::banding
