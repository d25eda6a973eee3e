#include "contributions.hpp"

#include <algorithm>
#include <bit>

#include "../scoring/cell_maps.hpp"
#include "../util/alloc.hpp"
#include "../util/parallel.hpp"

namespace quorvel {

namespace {

// Rows whose cells are filled at once: the cell buffer stays in the
// first-level caches however many raw features there are.
constexpr std::size_t kCellBlock = 256;
// Effects computed by one task over one part of a row chunk. Columns are
// independent and every row's value stands alone, so neither the grouping
// nor the parts change a value; parts are whole cell blocks, so the blocks
// a row falls in are the chunk's own. A held-out fold is often a single
// chunk and a bank a few dozen effects: the small tasks are what spread it.
constexpr std::size_t kEffectGroup = 8;
constexpr std::size_t kChunkPart = 8 * kCellBlock;
static_assert(kRowChunk % kChunkPart == 0);

// A row's flat cell index as a sum of per-axis offsets, one load per axis;
// an offset of a cell eval refuses lifts the sum past every index.
struct OffsetIndex {
    std::span<const std::uint32_t> raw;
    std::span<const std::uint32_t> offsets;
    std::span<const std::uint32_t> begin;
    std::span<const std::uint32_t> len;
    std::span<const double> values;
};

// How one effect is read on a row: through an offset index (coded column),
// else by evaluation.
struct EffectReader {
    std::optional<PackedTable> table;
    std::optional<OffsetIndex> index;
    const EffectTable* direct_table = nullptr;
    const FactoredEffect* factored = nullptr;
    const PackedFactored* packed = nullptr;  // rows side by side, for an uncoded factored effect

    Result<double> eval(std::span<const std::uint32_t> cells) const {
        if (table) return table->eval(cells);
        if (direct_table) return direct_table->eval(cells);
        if (packed) return packed->eval(cells);
        return factored->eval(cells);
    }
};

template <class P>
std::optional<OffsetIndex> offset_index(const P& p, std::span<const double> values, std::size_t n_cells) {
    if (p.offsets.empty() || p.raw.size() > 8) return std::nullopt;
    // Every axis must lie inside the row's cells for the sum to stand for eval.
    for (std::uint32_t a : p.raw)
        if (a >= n_cells) return std::nullopt;
    return OffsetIndex{std::span<const std::uint32_t>(p.raw.data(), p.raw.size()), p.offsets,
                       std::span<const std::uint32_t>(p.offset_begin.data(), p.offset_begin.size()),
                       std::span<const std::uint32_t>(p.offset_len.data(), p.offset_len.size()), values};
}

std::vector<EffectReader> effect_readers(const TableBank& bank, const BankColumnPlan& plan, std::size_t n_cells) {
    std::vector<EffectReader> out(bank.tables.size() + bank.factored.size());
    for (std::size_t e = 0; e < bank.tables.size(); ++e) {
        EffectReader& r = out[e];
        r.table = PackedTable::pack(bank.tables[e]);
        if (!r.table) r.direct_table = &bank.tables[e];
        else r.index = offset_index(*r.table, r.table->values, n_cells);
    }
    for (std::size_t k = 0; k < bank.factored.size(); ++k) {
        EffectReader& r = out[bank.tables.size() + k];
        r.factored = &bank.factored[k];
        if (k < plan.dense.size() && plan.dense[k]) r.index = offset_index(*plan.dense[k], plan.dense[k]->values, n_cells);
        if (!r.index && k < plan.packed.size() && plan.packed[k]) r.packed = &*plan.packed[k];
    }
    return out;
}

Status alloc_column(const EffectReader& r, std::size_t rows, ContribColumn& c) {
    constexpr std::string_view kName = "prune contributions";
    if (!r.index) {
        QM_TRY_ASSIGN(c.value, try_alloc<double>(rows, kName));
        return {};
    }
    c.palette = r.index->values;
    if (c.palette.size() <= 0x100) {
        QM_TRY_ASSIGN(c.code8, try_alloc<std::uint8_t>(rows, kName));
    } else if (c.palette.size() <= 0x10000) {
        QM_TRY_ASSIGN(c.code16, try_alloc<std::uint16_t>(rows, kName));
    } else {
        QM_TRY_ASSIGN(c.code32, try_alloc<std::uint32_t>(rows, kName));
    }
    return {};
}

// Codes of rows [0, n) of a cell block; false at a row eval refuses.
template <class Code>
bool code_rows(const OffsetIndex& p, const std::uint32_t* cells, std::size_t stride, std::size_t n, Code* code) {
    const std::size_t d = p.raw.size();
    const std::uint64_t n_values = p.values.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t* row = cells + i * stride;
        std::uint64_t flat = 0;
        for (std::size_t k = 0; k < d; ++k) {
            const std::uint32_t c = row[p.raw[k]];
            flat += c < p.len[k] ? p.offsets[p.begin[k] + c] : PackedTable::kBadOffset;
        }
        if (flat >= n_values) return false;
        code[i] = static_cast<Code>(flat);
    }
    return true;
}

bool fill_column_rows(const EffectReader& r, ContribColumn& col, const std::uint32_t* cells, std::size_t stride,
                      std::size_t row0, std::size_t n, std::vector<std::uint8_t>& scratch) {
    if (!col.code8.empty()) return code_rows(*r.index, cells, stride, n, col.code8.data() + row0);
    if (!col.code16.empty()) return code_rows(*r.index, cells, stride, n, col.code16.data() + row0);
    if (!col.code32.empty()) return code_rows(*r.index, cells, stride, n, col.code32.data() + row0);
    if (r.packed) {
        // add_rows adds each row's value to what is there: -0.0 leaves every
        // value, a -0.0 one included, as eval gives it.
        const std::span<double> out(col.value.data() + row0, n);
        std::fill(out.begin(), out.end(), -0.0);
        return static_cast<bool>(r.packed->add_rows(std::span<const std::uint32_t>(cells, n * stride), stride, out, scratch));
    }
    for (std::size_t i = 0; i < n; ++i) {
        const Result<double> v = r.eval(std::span<const std::uint32_t>(cells + i * stride, stride));
        if (!v) return false;
        col.value[row0 + i] = *v;
    }
    return true;
}

// The row-wise evaluation of rows [lo, hi), for its error: run when the
// block pass met a row it could not read.
Status first_row_error(const BinnedMatrix& m, std::span<const RawCellMap> maps,
                       std::span<const EffectReader> readers, std::size_t lo, std::size_t hi) {
    std::vector<std::uint32_t> cells(maps.size());
    for (std::size_t r = lo; r < hi; ++r) {
        QM_TRY(fill_row_cells(m.data, maps, r, cells));
        for (const EffectReader& e : readers) QM_TRY(e.eval(cells));
    }
    return err_internal("prune fold scoring: a row failed in blocks but not row by row");
}

// Codes an uncoded column over its distinct values, by bit pattern so that
// every value (-0.0 and NaNs included) reads back as it was; kept as it is
// when 32-bit codes would not save memory.
Status code_by_value(ContribColumn& c) {
    constexpr std::string_view kName = "prune contributions";
    const std::size_t n = c.value.size();
    if (n == 0) return {};
    const std::size_t cap = std::bit_ceil(std::max<std::size_t>(2 * n, 16));
    QM_TRY_ASSIGN(std::vector<std::uint64_t> keys, try_alloc<std::uint64_t>(cap, kName));
    QM_TRY_ASSIGN(std::vector<std::uint32_t> slot_code, try_alloc<std::uint32_t>(cap, kName, UINT32_MAX));
    QM_TRY_ASSIGN(std::vector<std::uint32_t> codes, try_alloc<std::uint32_t>(n, kName));
    std::vector<double> distinct;
    for (std::size_t r = 0; r < n; ++r) {
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(c.value[r]);
        std::size_t at = static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> 20) & (cap - 1);
        while (slot_code[at] != UINT32_MAX && keys[at] != bits) at = (at + 1) & (cap - 1);
        if (slot_code[at] == UINT32_MAX) {
            keys[at] = bits;
            slot_code[at] = static_cast<std::uint32_t>(distinct.size());
            distinct.push_back(c.value[r]);
        }
        codes[r] = slot_code[at];
    }
    if (distinct.size() <= 0x100) {
        QM_TRY_ASSIGN(c.code8, try_alloc<std::uint8_t>(n, kName));
        std::copy(codes.begin(), codes.end(), c.code8.begin());
    } else if (distinct.size() <= 0x10000) {
        QM_TRY_ASSIGN(c.code16, try_alloc<std::uint16_t>(n, kName));
        std::copy(codes.begin(), codes.end(), c.code16.begin());
    } else if (distinct.size() <= n / 2) {
        c.code32 = std::move(codes);
    } else {
        return {};
    }
    c.distinct = std::move(distinct);
    c.palette = c.distinct;
    c.value = {};
    return {};
}

}  // namespace

Result<BankColumnPlan> BankColumnPlan::build(const TableBank& bank, std::size_t rows) {
    BankColumnPlan p;
    const std::size_t n = bank.factored.size();
    p.dense.resize(n);
    p.packed.resize(n);
    QM_TRY(parallel_chunks(n, [&](std::size_t k) -> Status {
        const FactoredEffect& f = bank.factored[k];
        QM_TRY_ASSIGN(p.dense[k], DenseFactored::build(f, std::min(rows, DenseFactored::kMaxCells)));
        if (!p.dense[k]) {
            QM_TRY_ASSIGN(p.packed[k], PackedFactored::pack(f));
        }
        return {};
    }));
    return p;
}

Status score_bank_columns(const TableBank& bank, const BankColumnPlan& plan, const CatEncoderStore& encoders,
                          const BinnedMatrix& m, std::span<ContribColumn> columns, std::vector<double>& score) {
    QM_TRY(check_cell_map_matrix(m));
    QM_TRY_ASSIGN(const std::vector<RawCellMap> maps,
                  build_cell_maps_for(bank.merged_grids, encoders, m.grids, m.provenance));
    const std::size_t stride = maps.size();
    const std::vector<EffectReader> readers = effect_readers(bank, plan, stride);
    if (columns.size() != readers.size()) return err_internal("prune fold scoring: column count escaped the bank");
    const std::size_t rows = m.n_rows;
    for (std::size_t e = 0; e < readers.size(); ++e) QM_TRY(alloc_column(readers[e], rows, columns[e]));
    QM_TRY_ASSIGN(score, try_alloc<double>(rows, "prune scores", bank.f0));
    // The columns, one task per part of a row chunk and group of effects, in
    // chunk order; any row that cannot be read sends its whole chunk through
    // the row-wise loop for the error that loop reports first, so the error
    // is that of the lowest failing chunk whichever part met it.
    const std::size_t n_chunks = chunk_count(rows, kRowChunk);
    const std::size_t n_parts = chunk_count(std::min(kRowChunk, rows), kChunkPart);
    const std::size_t n_groups = std::max<std::size_t>(chunk_count(readers.size(), kEffectGroup), 1);
    QM_TRY(parallel_chunks(n_chunks * n_parts * n_groups, [&](std::size_t t) -> Status {
        const std::size_t chunk = t / (n_parts * n_groups), part = t / n_groups % n_parts;
        const std::size_t c_lo = chunk * kRowChunk, c_hi = std::min(rows, c_lo + kRowChunk);
        const std::size_t lo = c_lo + part * kChunkPart, hi = std::min(c_hi, lo + kChunkPart);
        if (lo >= hi) return {};
        const std::size_t e0 = t % n_groups * kEffectGroup, e1 = std::min(readers.size(), e0 + kEffectGroup);
        std::vector<std::uint32_t> cells(kCellBlock * std::max<std::size_t>(stride, 1));
        std::vector<std::uint8_t> scratch;
        for (std::size_t b = lo; b < hi; b += kCellBlock) {
            const std::size_t n = std::min(hi, b + kCellBlock) - b;
            if (!fill_rows_cells(m.data, maps, b, n, stride, cells)) return first_row_error(m, maps, readers, c_lo, c_hi);
            for (std::size_t e = e0; e < e1; ++e)
                if (!fill_column_rows(readers[e], columns[e], cells.data(), stride, b, n, scratch))
                    return first_row_error(m, maps, readers, c_lo, c_hi);
        }
        return {};
    }));
    QM_TRY(parallel_chunks(columns.size(), [&](std::size_t e) { return code_by_value(columns[e]); }));
    // Each row's score adds its values in effect order, as the row-wise sum
    // does; rows stand alone, so they go in parts of chunks.
    each_row_chunk(rows, kChunkPart, [&](std::size_t, std::size_t lo, std::size_t hi) {
        for (const ContribColumn& c : columns)
            visit_column(c, [&](auto values) {
                for (std::size_t r = lo; r < hi; ++r) score[r] += values[r];
            });
    });
    return {};
}

}  // namespace quorvel
