#include "cuts.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "../util/parallel.hpp"
#include "cut_cells.hpp"
#include "cut_fused.hpp"
#include "cut_groups.hpp"
#include "cut_merge.hpp"

namespace quorvel::banding {

using namespace cut_detail;

namespace {

double pseudo_weight_of(const CutInputs& in, std::size_t k) {
    return in.totals[k] * in.pseudo_mass / static_cast<double>(std::max<std::uint64_t>(1, in.pseudo_rows));
}

using CutLists = std::array<std::vector<std::uint32_t>, 3>;

// Tables whose groups one task builds, in table order: each task's groups
// are its own, and the merge reads the tasks' groups in task order, so the
// lists do not depend on how the tasks were run.
constexpr std::size_t kTablesPerTask = 4;

// What every task of one feature reads, built before the tasks start: the
// rows of each filter in bucket order (none when every table is summed by
// whole cell, those of the halves only when some table is built filter by
// filter), each table's whole cells with the
// feature's axis where they serve, else the bucket view and the fused form
// of each table that allows it.
struct TaskInputs {
    std::size_t c = 0;  // the feature's positions
    std::array<std::optional<Buckets>, 3> buckets;
    BucketView view;
    std::vector<const TableCells*> cells;           // per table of the feature; null where not summed
    std::vector<std::size_t> axis;                  // the feature's axis in each summed table
    std::vector<std::optional<FusedTable>> fused;   // per table of the feature
};

// Whether a feature's groups can be read off whole cells: its order gives
// each cell a position below c, and no two cells the same one past 0.
bool cells_serve(std::span<const std::uint32_t> order, std::size_t c) {
    std::vector<std::uint8_t> seen(c, 0);
    for (std::uint32_t p : order) {
        if (p >= c || (p != 0 && seen[p] != 0)) return false;
        seen[p] = 1;
    }
    return true;
}

Result<TaskInputs> task_inputs(const CutInputs& in, std::size_t raw, std::span<const std::size_t> tables,
                               std::span<const std::uint32_t> top, std::size_t c,
                               std::span<const std::optional<TableCells>> summed) {
    TaskInputs ti;
    ti.c = c;
    const auto& order = (*in.axis_order)[raw];
    const bool serve = cells_serve(order, c);
    bool all_served = !tables.empty();
    for (std::size_t t : tables) {
        const TableCells* tc = nullptr;
        std::size_t axis = 0;
        if (serve && t < summed.size() && summed[t]) {
            const auto& raws = (*in.inters)[t].raw;
            axis = static_cast<std::size_t>(std::find(raws.begin(), raws.end(), raw) - raws.begin());
            if (axis < raws.size() && summed[t]->cells[axis] <= order.size()) tc = &*summed[t];
        }
        ti.cells.push_back(tc);
        ti.axis.push_back(axis);
        all_served = all_served && tc != nullptr;
    }
    ti.fused.resize(tables.size());
    // A table summed by whole cell holds the feature's cells in full, each
    // below the order's length, and a served order puts every cell below c:
    // when every table is summed, no row can fail the bucketing, which is
    // then left out.
    if (all_served && in.selection->n_rows() + in.pseudo->n_rows() <= UINT32_MAX) return ti;
    QM_TRY_ASSIGN(ti.buckets[2], bucket_rows(in, 2, raw, c));
    bool per_filter = false, viewed = false;
    for (std::size_t i = 0; i < tables.size(); ++i) {
        if (ti.cells[i] != nullptr) continue;
        if (!viewed) ti.view = bucket_view(in, *ti.buckets[2]);
        viewed = true;
        ti.fused[i] = fused_table(in, tables[i], raw, *ti.buckets[2], ti.view, top);
        per_filter = per_filter || !ti.fused[i];
    }
    for (std::size_t k = 0; k < 2 && per_filter; ++k) {
        QM_TRY_ASSIGN(ti.buckets[k], bucket_rows(in, k, raw, c));
    }
    return ti;
}

// The groups of one task's tables [lo, lo + n) for the three filters: read
// off whole cells or in the fused form where the table allows it, filter by
// filter otherwise.
Status task_groups(const CutInputs& in, std::size_t raw, std::span<const std::size_t> tables, const TaskInputs& ti,
                   std::size_t lo, std::size_t n, const std::array<double, 3>& pw, std::array<GroupRuns, 3>& groups) {
    FilterAcc fused_acc;
    DenseAcc acc;
    CellOrder cell_order;
    const std::size_t c = ti.c;
    for (std::size_t i = lo; i < lo + n; ++i) {
        if (ti.cells[i] != nullptr) {
            add_table_groups_cells(*ti.cells[i], tables[i], ti.axis[i], (*in.axis_order)[raw], c, groups, cell_order);
            continue;
        }
        if (ti.fused[i]) {
            add_table_groups_fused(*ti.fused[i], *ti.buckets[2], ti.view, pw, groups, fused_acc);
            continue;
        }
        for (std::size_t k = 0; k < 3; ++k)
            QM_TRY(add_table_groups(in, tables[i], raw, *ti.buckets[k], pw[k], groups[k], acc));
    }
    return {};
}

// The cut lists of one raw feature under the three filters. The tables'
// groups are built by tasks of a few tables each (read off the tables'
// whole cells, or every table read for the three filters at once where it
// allows it), then the three merges run side by side.
Result<CutLists> cut_lists(const CutInputs& in, std::size_t raw, std::span<const std::uint32_t> top,
                           std::span<const std::optional<TableCells>> summed, Reuse& reuse) {
    CutLists out;
    if (in.half->size() < in.selection->n_rows()) {
        for (std::size_t k = 0; k < 3; ++k) {
            QM_TRY_ASSIGN(out[k], master_cut_list(in, k, raw));
        }
        return out;
    }
    QM_TRY_ASSIGN(const std::size_t c, ix(*in.cells, raw, "cell count"));
    if (raw >= in.axis_order->size()) return err_index("axis order");
    QM_TRY_ASSIGN(const auto* tables, ix_ref(*in.raw_tables, raw, "raw tables"));
    if (c <= 2) return out;
    // Two positions leave one boundary, which the merge ranks alone whatever
    // the groups. When every table takes the fused form nothing in building
    // or merging the groups can fail, so only the rows' positions are checked.
    if (c == 3 && std::all_of(tables->begin(), tables->end(),
                              [&](std::size_t t) { return fused_shape(in, t, raw, top).has_value(); })) {
        QM_TRY(bucket_rows(in, 2, raw, c));
        for (auto& cuts : out) cuts = {2};
        return out;
    }
    const std::array<double, 3> pw{pseudo_weight_of(in, 0), pseudo_weight_of(in, 1), pseudo_weight_of(in, 2)};
    QM_TRY_ASSIGN(const TaskInputs ti, task_inputs(in, raw, *tables, top, c, summed));
    std::vector<std::array<GroupRuns, 3>> groups(chunk_count(tables->size(), kTablesPerTask));
    for (auto& task : groups)
        for (GroupRuns& g : task) g.reuse = &reuse;
    QM_TRY(parallel_chunks(groups.size(), [&](std::size_t j) {
        const std::size_t lo = j * kTablesPerTask;
        return task_groups(in, raw, *tables, ti, lo, std::min(kTablesPerTask, tables->size() - lo), pw, groups[j]);
    }));
    const KeySlots slots = key_slots(in, *tables, raw);
    bool in_range = true;
    for (std::size_t i = 0; i < tables->size(); ++i) in_range = in_range && (ti.cells[i] != nullptr || ti.fused[i]);
    QM_TRY(parallel_chunks(3, [&](std::size_t k) -> Status {
        FilterParts parts;
        for (auto& g : groups) parts.push_back(&g[k]);
        QM_TRY_ASSIGN(out[k], merge_order(parts, c, slots, in_range, reuse));
        return {};
    }));
    return out;
}

// Every table some feature of raw_union holds, summed by whole cell where
// it allows it (indexed by table).
Result<std::vector<std::optional<TableCells>>> summed_tables(const CutInputs& in,
                                                             std::span<const std::size_t> raw_union,
                                                             std::span<const std::uint32_t> top) {
    std::vector<std::optional<TableCells>> out(in.inters->size());
    std::vector<std::uint8_t> wanted(in.inters->size(), 0);
    for (std::size_t raw : raw_union)
        if (raw < in.raw_tables->size())
            for (std::size_t t : (*in.raw_tables)[raw])
                if (t < wanted.size()) wanted[t] = 1;
    std::vector<std::size_t> list;
    for (std::size_t t = 0; t < wanted.size(); ++t)
        if (wanted[t] != 0) list.push_back(t);
    const std::array<double, 3> pw{pseudo_weight_of(in, 0), pseudo_weight_of(in, 1), pseudo_weight_of(in, 2)};
    // A task's accumulation is sized for its largest slice and reused over
    // its tables; it stays small, so tasks of a few tables keep the threads
    // evenly loaded.
    QM_TRY(parallel_chunks(chunk_count(list.size(), kTablesPerTask), [&](std::size_t j) -> Status {
        FilterAcc acc;
        for (std::size_t i = j * kTablesPerTask; i < std::min(list.size(), (j + 1) * kTablesPerTask); ++i)
            out[list[i]] = table_cells(in, list[i], top, pw, acc);
        return {};
    }));
    return out;
}

// Per raw feature, one more than its largest cell over the selection and
// pseudo rows (0 for a feature no row set holds in full).
std::vector<std::uint32_t> cell_tops(const CutInputs& in) {
    std::vector<std::uint32_t> top(in.cells->size(), 0);
    for (std::size_t r = 0; r < top.size(); ++r) {
        const RowSet* sets[2] = {in.selection, in.pseudo};
        bool full = true;
        std::uint64_t most = 0;
        for (const RowSet* set : sets) {
            if (r >= set->cells.size() || set->cells[r].size() < set->n_rows()) {
                full = false;
                break;
            }
            for (std::size_t i = 0; i < set->n_rows(); ++i) most = std::max<std::uint64_t>(most, set->cells[r][i] + std::uint64_t{1});
        }
        top[r] = full ? static_cast<std::uint32_t>(std::min<std::uint64_t>(most, UINT32_MAX)) : UINT32_MAX;
    }
    return top;
}

}  // namespace

Result<std::vector<std::uint32_t>> master_cut_list(const CutInputs& in, std::size_t k, std::size_t raw) {
    if (k > 2) return err_index("cut pass");
    QM_TRY_ASSIGN(const std::size_t c, ix(*in.cells, raw, "cell count"));
    if (raw >= in.axis_order->size()) return err_index("axis order");
    QM_TRY_ASSIGN(const auto* tables, ix_ref(*in.raw_tables, raw, "raw tables"));
    if (c <= 2) return std::vector<std::uint32_t>{};
    QM_TRY_ASSIGN(Buckets b, bucket_rows(in, k, raw, c));
    GroupRuns groups;
    DenseAcc acc;
    for (std::size_t t : *tables) QM_TRY(add_table_groups(in, t, raw, b, pseudo_weight_of(in, k), groups, acc));
    const KeySlots slots = key_slots(in, *tables, raw);
    Reuse reuse;
    return merge_order(FilterParts{&groups}, c, slots, false, reuse);
}

Result<std::array<CutTable, 3>> master_cuts(const CutInputs& in, std::span<const std::size_t> raw_union) {
    struct Item {
        std::size_t raw, n_tables;
    };
    std::vector<Item> items;
    for (std::size_t raw : raw_union)
        items.push_back({raw, raw < in.raw_tables->size() ? (*in.raw_tables)[raw].size() : 0});
    // Features held by many tables cost most: start them first.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        if (a.n_tables != b.n_tables) return a.n_tables > b.n_tables;
        return a.raw < b.raw;
    });
    const std::vector<std::uint32_t> top = cell_tops(in);
    std::vector<std::array<std::vector<std::uint32_t>, 3>> results(items.size());
    QM_TRY_ASSIGN(const std::vector<std::optional<TableCells>> summed, summed_tables(in, raw_union, top));
    Reuse reuse;
    QM_TRY(parallel_chunks(items.size(), [&](std::size_t i) -> Status {
        QM_TRY_ASSIGN(results[i], cut_lists(in, items[i].raw, top, summed, reuse));
        return {};
    }));
    std::array<CutTable, 3> out;
    for (auto& t : out) t.resize(in.cells->size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].raw >= in.cells->size()) return err_index("cut pass");
        for (std::size_t k = 0; k < 3; ++k) out[k][items[i].raw] = std::move(results[i][k]);
    }
    return out;
}

}  // namespace quorvel::banding
