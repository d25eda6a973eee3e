/*
 * Translates binned model columns into merged table cells, one cell per raw feature for each row.
 * build_cell_maps_for turns grids and provenance into one RawCellMap per raw feature: a plain
 * lookup table when one axis serves the feature, a JointCatAxis when two or more do. The fill
 * functions and column_cells then apply those maps to the uint8 bin columns, by single row, by
 * block of rows or by whole feature. The maps store axis indices, so the columns they are applied
 * to must be in the axis order of the provenance the maps were built from.
 */
#include "cell_maps.hpp"

#include <array>
#include <bit>
#include <limits>

#include "../util/alloc.hpp"
#include "../util/parallel.hpp"
#include "../util/small_vec.hpp"

namespace quorvel {

namespace {

// Model axes of a joint map's channels, in channel order.
SmallVec<std::size_t, 8> joint_axes(const JointCatAxis& j) {
    SmallVec<std::size_t, 8> out;
    for (const auto& ch : j.channels) out.push_back(ch.axis);
    return out;
}

// Locates each merged border in the model grid, then gives every model bin the cell 1 + (merged
// borders at or below its lower border). With model borders 1, 2, 3, five model bins and the
// single merged border 2, positions is {1}: bins 1 and 2 go to cell 1, bins 3 and 4 to cell 2, and
// bin 0 stays at cell 0.
Result<SingleAxisCellMap> build_single(std::size_t axis, const BorderGrid& merged, const BorderGrid& model) {
    if (merged.missing_bin != 0 || model.missing_bin != 0)
        return err_invalid_input("axis {} missing_bin must be 0 for table scoring", axis);
    if (merged.n_bins == 0 || model.n_bins == 0) return err_invalid_input("axis {} has zero bins", axis);
    SmallVec<std::int64_t, 16> positions;
    for (float mb : merged.borders) {
        std::int64_t p = -1;
        // Borders match on their bits, not by float comparison, so a merged border must be an
        // exact copy of a model border; 0.0 and -0.0 count as different.
        const auto bits = std::bit_cast<std::uint32_t>(mb);
        for (std::size_t i = 0; i < model.borders.size(); ++i)
            if (std::bit_cast<std::uint32_t>(model.borders[i]) == bits) {
                p = static_cast<std::int64_t>(i);
                break;
            }
        if (p < 0) return err_invalid_input("merged border {} for axis {} is absent from model grid", mb, axis);
        positions.push_back(p);
    }
    SingleAxisCellMap map;
    map.axis = axis;
    // The loop below starts at bin 1, so the missing bin 0 keeps the cell 0 given here.
    QM_TRY_ASSIGN(map.bin_to_cell, try_alloc<std::uint32_t>(model.n_bins, "cell map", 0));
    for (std::size_t m = 1; m < model.n_bins; ++m) {
        std::uint32_t cell = 1;
        // Model bin m starts at border m - 2. The type is signed because bin 1 has no lower border
        // and gets -1, which no position can be at or below.
        const auto lower = static_cast<std::int64_t>(m) - 2;
        for (std::int64_t p : positions) cell += p <= lower ? 1 : 0;
        // Ties the border count to n_bins: without this test, a merged grid with more borders than
        // its bins allow would produce cells past the end of the table.
        if (cell >= merged.n_bins)
            return err_invalid_input("axis {} model bin {} maps to merged cell {}, outside {}", axis, m, cell,
                                     merged.n_bins);
        map.bin_to_cell[m] = cell;
    }
    return map;
}

// Collects the row's bin on each channel axis, in channel order because cell_for_channel_bins
// receives them by position, and lets the joint axis resolve the tuple. Both the axis and the row
// are checked on every call, so callers may pass unchecked indices.
Result<std::uint32_t> joint_cell(std::span<const std::vector<std::uint8_t>> columns, const JointCatAxis& j,
                                 std::size_t row) {
    const auto axes = joint_axes(j);
    SmallVec<std::uint8_t, 16> bins;
    for (std::size_t a : axes) {
        if (a >= columns.size()) return err_internal("joint channel axis escaped matrix columns");
        if (row >= columns[a].size()) return err_internal("joint channel row escaped column");
        bins.push_back(columns[a][row]);
    }
    return j.cell_for_channel_bins(bins.span());
}

}  // namespace

std::size_t raw_feature_count(std::span<const AxisProvenance> provenance) noexcept {
    std::size_t n = 0;
    // Widened before adding 1, so the largest 32-bit id does not wrap to 0. Ids need not be dense
    // here: ids 0 and 2 give a count of 3, and build_cell_maps_for then rejects feature 1 for
    // having no axis.
    for (const AxisProvenance& p : provenance) n = std::max<std::size_t>(n, std::size_t{p.raw.value} + 1);
    return n;
}

Status check_cell_map_matrix(const BinnedMatrix& m) {
    if (m.data.size() != m.grids.size() || m.data.size() != m.provenance.size())
        return err_shape(
            "matrix has {} data column(s), {} grid(s), {} provenance entries \xE2\x80\x94 all three must be "
            "axis-indexed and equal",
            m.data.size(), m.grids.size(), m.provenance.size());
    for (std::size_t a = 0; a < m.data.size(); ++a)
        if (m.data[a].size() != m.n_rows)
            return err_shape("matrix column {} len {} != n_rows {}", a, m.data[a].size(), m.n_rows);
    return {};
}

Result<std::vector<RawCellMap>> build_cell_maps_for(std::span<const BorderGrid> merged_grids,
                                                    const CatEncoderStore& encoders,
                                                    std::span<const BorderGrid> grids,
                                                    std::span<const AxisProvenance> provenance) {
    if (grids.size() != provenance.size())
        return err_shape("{} grid(s) but {} provenance entries \xE2\x80\x94 both must be axis-indexed and equal",
                         grids.size(), provenance.size());
    const std::size_t n_raw = raw_feature_count(provenance);
    // merged_grids is indexed by raw feature, while grids and provenance are indexed by axis, so
    // its length is compared with the raw count and not with the axis count.
    if (merged_grids.size() != n_raw)
        return err_shape("table bank has {} merged grid(s), matrix provenance implies {} raw feature(s)",
                         merged_grids.size(), n_raw);
    std::vector<RawCellMap> maps;
    QM_TRY(try_reserve(maps, n_raw, "cell maps"));
    for (std::size_t r = 0; r < n_raw; ++r) {
        if (r > std::numeric_limits<std::uint32_t>::max())
            return err_internal("raw feature index exceeded u32 building cell maps");
        const FeatureId raw{static_cast<std::uint32_t>(r)};
        std::vector<std::size_t> axes = axes_for_raw(provenance, raw);
        // A joint feature takes its cells from the channel grids and encoders; its entry in
        // merged_grids is counted above but not read here.
        if (axes.size() >= 2) {
            QM_TRY_ASSIGN(JointCatAxis joint,
                          JointCatAxis::build(raw, channel_axes_for_raw(provenance, raw), grids, encoders.encoders));
            // The in-place index must follow the alternative order of RawCellMap, and the maps
            // must be appended in raw feature order, since entry r is read as feature r.
            maps.emplace_back(std::in_place_index<1>, std::move(joint));
            continue;
        }
        if (axes.empty()) return err_internal("raw feature {} has no axis", r);
        const std::size_t a = axes[0];
        if (a >= grids.size()) return err_internal("matrix missing grid for axis {}", a);
        QM_TRY_ASSIGN(SingleAxisCellMap single, build_single(a, merged_grids[r], grids[a]));
        maps.emplace_back(std::in_place_index<0>, std::move(single));
    }
    return maps;
}

Status fill_row_cells(std::span<const std::vector<std::uint8_t>> columns, std::span<const RawCellMap> maps,
                      std::size_t row, std::span<std::uint32_t> cells) {
    const std::size_t n = std::min(maps.size(), cells.size());
    for (std::size_t r = 0; r < n; ++r) {
        if (const auto* s = std::get_if<SingleAxisCellMap>(&maps[r])) {
            if (s->axis >= columns.size() || row >= columns[s->axis].size())
                return err_internal("validated binned row escaped column");
            const std::uint8_t b = columns[s->axis][row];
            if (b >= s->bin_to_cell.size()) return err_invalid_input("raw feature {} bin {} outside cell map", r, b);
            cells[r] = s->bin_to_cell[b];
        } else {
            QM_TRY_ASSIGN(cells[r], joint_cell(columns, std::get<JointCatAxis>(maps[r]), row));
        }
    }
    return {};
}

Status fill_rows_cells(std::span<const std::vector<std::uint8_t>> columns, std::span<const RawCellMap> maps,
                       std::size_t row_begin, std::size_t n, std::size_t stride, std::span<std::uint32_t> cells) {
    const std::size_t width = std::min(maps.size(), stride);
    bool ok = cells.size() >= n * stride;
    for (std::size_t r = 0; ok && r < width; ++r) {
        if (const auto* s = std::get_if<SingleAxisCellMap>(&maps[r])) {
            // Checks the whole row range once, so that the loops below can read the column through
            // a raw pointer.
            if (s->axis >= columns.size() || columns[s->axis].size() < row_begin + n) {
                ok = false;
                break;
            }
            const std::uint8_t* col = columns[s->axis].data() + row_begin;
            const std::uint32_t* map = s->bin_to_cell.data();
            const std::size_t map_len = s->bin_to_cell.size();
            // Writes go down one feature's slot, stride apart: with stride 3, feature 1 of row 2
            // lands in cells[7].
            std::uint32_t* out = cells.data() + r;
            // A uint8 bin is at most 255, so a map of 256 or more entries covers every possible
            // bin and the test per row can be dropped.
            if (map_len >= 256) {
                for (std::size_t i = 0; i < n; ++i) out[i * stride] = map[col[i]];
            } else {
                for (std::size_t i = 0; i < n && ok; ++i) {
                    const std::uint8_t b = col[i];
                    if (b >= map_len) ok = false;
                    else out[i * stride] = map[b];
                }
            }
        } else {
            const auto& j = std::get<JointCatAxis>(maps[r]);
            for (std::size_t i = 0; i < n; ++i) {
                auto c = joint_cell(columns, j, row_begin + i);
                if (!c) {
                    // The error itself is discarded; the replay below finds the one to report,
                    // which may belong to an earlier row and another feature.
                    ok = false;
                    break;
                }
                cells[i * stride + r] = *c;
            }
        }
    }
    if (ok) return {};
    // Replay row by row so the error is the one the row-wise fill reports.
    for (std::size_t i = 0; i < n; ++i) {
        // A row that does not fit in the buffer gets an empty span, for which fill_row_cells does
        // nothing and succeeds. A bad bin in a row that fits is therefore reported ahead of the
        // short buffer, which is tested only after the loop.
        std::span<std::uint32_t> row_cells =
            i * stride + width <= cells.size() ? cells.subspan(i * stride, width) : std::span<std::uint32_t>{};
        QM_TRY(fill_row_cells(columns, maps, row_begin + i, row_cells));
    }
    if (cells.size() < n * stride) return err_internal("cell buffer too short for its rows");
    return {};
}

Result<std::vector<std::vector<std::uint32_t>>> column_cells(std::span<const RawCellMap> maps, const BinnedMatrix& m) {
    std::vector<std::vector<std::uint32_t>> out;
    // Sized before the parallel part so that the outer vector never reallocates; each task then
    // writes only its own out[r] and needs no lock.
    QM_TRY(try_resize(out, maps.size(), "column cells"));
    const std::size_t n = m.n_rows;
    QM_TRY(parallel_chunks(maps.size(), [&](std::size_t r) -> Status {
        QM_TRY_ASSIGN(out[r], try_alloc<std::uint32_t>(n, "column cells", 0));
        if (const auto* s = std::get_if<SingleAxisCellMap>(&maps[r])) {
            // The length test covers all n rows at once, leaving only the bin value to check
            // inside the loop.
            if (s->axis >= m.data.size() || m.data[s->axis].size() < n)
                return err_internal("validated binned row escaped column");
            const auto& col = m.data[s->axis];
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint8_t b = col[i];
                if (b >= s->bin_to_cell.size()) return err_invalid_input("raw feature {} bin {} outside cell map", r, b);
                out[r][i] = s->bin_to_cell[b];
            }
            return {};
        }
        const auto& j = std::get<JointCatAxis>(maps[r]);
        // Tests every channel column up front, so a short column fails before any row of this
        // feature is resolved.
        for (std::size_t a : joint_axes(j))
            if (a >= m.data.size() || m.data[a].size() < n)
                return err_internal("joint channel axis escaped matrix columns");
        for (std::size_t i = 0; i < n; ++i) {
            QM_TRY_ASSIGN(out[r][i], joint_cell(m.data, j, i));
        }
        return {};
    }));
    return out;
}

Result<std::vector<std::vector<std::uint32_t>>> column_cells(std::span<const BorderGrid> merged_grids,
                                                             const CatEncoderStore& encoders, const BinnedMatrix& m) {
    // Has to come first: build_cell_maps_for compares grids with provenance but never sees the
    // data columns, so a wrong column count or length would otherwise surface only during the
    // lookups.
    QM_TRY(check_cell_map_matrix(m));
    QM_TRY_ASSIGN(auto maps, build_cell_maps_for(merged_grids, encoders, m.grids, m.provenance));
    return column_cells(maps, m);
}

}  // namespace quorvel
