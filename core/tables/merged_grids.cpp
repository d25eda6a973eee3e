/*
 * Builds one merged axis per raw feature and translates between the model's bins and the cells of
 * that axis. Built from a model, a feature with one model axis keeps only the borders its trees
 * split on, together with their indices in the model grid, while a feature with several axes gets
 * a joint axis over its channels. The model axes are first grouped by raw feature, then the used
 * borders are collected, then the axes are appended in raw id order, so a raw id indexes its own
 * axis. Cell 0 stands for bin 0, the missing bin, on both kinds of axis. Code that reads borders
 * or positions has to check for a joint axis first, since those stay empty there.
 */
#include "merged_grids.hpp"

#include <set>

#include "../model/model.hpp"
#include "../scoring/cell_maps.hpp"
#include "../util/alloc.hpp"

namespace quorvel {

namespace {

// Model axes per raw feature, in axis order.
Result<std::vector<std::vector<std::size_t>>> axes_per_raw(std::span<const AxisProvenance> provenance,
                                                           std::size_t n_raw) {
    std::vector<std::vector<std::size_t>> out;
    QM_TRY(try_resize(out, n_raw, "merged grid axis lists"));
    for (std::size_t j = 0; j < provenance.size(); ++j) {
        const AxisProvenance& p = provenance[j];
        if (p.kind.tag == AxisKindTag::Missing)
            return err_config("explain does not support a standalone Missing axis kind");
        if (p.raw.value >= n_raw) return err_config("raw feature id {} out of range 0..{} (v1 explain)", p.raw.value, n_raw);
        out[p.raw.value].push_back(j);
    }
    // A gap in the raw ids would leave a feature with nothing to build its axis from, so it is
    // refused here and later code can count on at least one entry per list.
    for (std::size_t r = 0; r < n_raw; ++r)
        if (out[r].empty()) return err_config("raw feature {} has no axis", r);
    return out;
}

// Per raw feature, the indices of the model borders some split uses.
Result<std::vector<std::set<std::size_t>>> used_borders(const Model& model, std::size_t n_raw) {
    // Keyed by raw feature, not by axis: a feature with several axes mixes indices from different
    // grids in one set. This does no harm because from_model reads the sets of single-axis
    // features only.
    std::vector<std::set<std::size_t>> used;
    QM_TRY(try_resize(used, n_raw, "merged grid border sets"));
    for (const auto& [alpha, tree] : model.trees) {
        (void)alpha;
        for (const Split& s : tree.splits) {
            if (s.axis >= model.provenance.size()) return err_internal("split axis {} absent from provenance", s.axis);
            if (s.bin_le == 0) continue;  // separates only the missing bin: no border used
            if (s.axis >= model.grids.size()) return err_internal("split axis {} absent from grids", s.axis);
            // A split sends bins up to bin_le one way, so bin_le 3 uses border index 2, the one
            // between bins 3 and 4.
            const std::size_t border = s.bin_le - 1u;
            if (border >= model.grids[s.axis].borders.size())
                return err_internal("split bin_le {} escapes grid borders", s.bin_le);
            const std::uint32_t r = model.provenance[s.axis].raw.value;
            if (r >= n_raw) return err_internal("raw feature escaped border-index table");
            // Inserting into the set allocates a node, so it runs inside the wrapper that reports
            // allocation failure as a status.
            QM_TRY(catch_allocation("merged grid border sets", [&]() -> Status {
                used[r].insert(border);
                return {};
            }));
        }
    }
    return used;
}

Result<MergedAxis> single_axis(const BorderGrid& grid, std::size_t t, const std::set<std::size_t>& used) {
    if (grid.n_bins == 0) return err_invalid_input("model grid {} has n_bins=0", t);
    MergedAxis a;
    QM_TRY(try_reserve(a.positions, used.size(), "merged grid positions"));
    QM_TRY(try_reserve(a.borders, used.size(), "merged grid borders"));
    // The set yields indices ascending and without repeats, which gives `positions` the order
    // model_bin_to_cell depends on; borders[k] is the value at positions[k].
    for (std::size_t p : used) {
        if (p >= grid.borders.size()) return err_internal("merged border index escaped grid borders");
        a.positions.push_back(p);
        a.borders.push_back(grid.borders[p]);
    }
    a.model_axis = t;
    // This stays the bin count of the model grid, not of the merged axis, because it bounds the
    // model bins that callers pass in.
    a.n_bins = grid.n_bins;
    return a;
}

}  // namespace

// A single axis has the missing cell plus one more interval than it has borders: two borders give
// cells 0 to 3.
std::uint64_t MergedAxis::cell_count() const noexcept {
    return joint ? std::uint64_t{joint->cell_count} : static_cast<std::uint64_t>(borders.size()) + 2;
}

// Merges the model bins that no kept border separates. With positions {2, 5}, bins 1 to 3 go to
// cell 1, bins 4 to 6 to cell 2 and bins from 7 up to cell 3.
Result<std::uint32_t> MergedAxis::model_bin_to_cell(std::uint8_t bin) const {
    if (joint)
        return err_internal(
            "model_bin_to_cell called on a P1 multi-channel joint axis; use cell_for_row_bins or "
            "cell_for_every_row instead");
    if (bin >= n_bins) return err_invalid_input("model bin {} outside grid n_bins {} for axis {}", bin, n_bins, model_axis);
    if (bin == 0) return std::uint32_t{0};
    // Positions ascend, so the count of positions <= bin - 2 is a partition point.
    const long long limit = static_cast<long long>(bin) - 2;
    // For bin 1 the limit is -1, which is why the comparison is signed: no position qualifies and
    // the bin lands in cell 1.
    std::size_t below = 0;
    while (below < positions.size() && static_cast<long long>(positions[below]) <= limit) ++below;
    const std::uint64_t cell = 1 + static_cast<std::uint64_t>(below);
    if (cell > 0xFFFFFFFFull) return err_internal("merged cell id exceeded u32");
    return static_cast<std::uint32_t>(cell);
}

// Gives the lowest model bin of a cell, so mapping it back yields the same cell. With positions
// {2, 5}, cell 2 gives bin 4 and cell 3 gives bin 7.
Result<std::uint8_t> MergedAxis::rep_model_bin(std::uint32_t cell) const {
    if (joint)
        return err_internal(
            "rep_model_bin called on a P1 multi-channel joint axis; use rep_model_bin_for_axis or "
            "write_rep_bins instead");
    // Cell 0 is the missing bin and cell 1 begins at bin 1, below any border, so both ids equal
    // their bins.
    if (cell < 2) return static_cast<std::uint8_t>(cell);
    if (cell - 2 >= positions.size()) return err_internal("merged cell escaped border index");
    const std::size_t b = positions[cell - 2] + 2;
    // Position 253 is the last that fits, giving bin 255; a larger one would wrap in the cast.
    if (b > 255) return err_internal("representative model bin exceeded u8");
    return static_cast<std::uint8_t>(b);
}

Result<std::uint8_t> MergedAxis::rep_model_bin_for_axis(std::uint32_t cell, std::size_t axis) const {
    if (!joint) {
        if (axis != model_axis) return err_internal("rep_model_bin_for_axis: model axis {} != this axis's {}", axis, model_axis);
        return rep_model_bin(cell);
    }
    // Cell 0 means bin 0 on each channel, so it is answered before the axis is looked up among the
    // channels.
    if (cell == 0) return std::uint8_t{0};
    std::size_t pos = joint->channels.size();
    for (std::size_t i = 0; i < joint->channels.size(); ++i)
        if (joint->channels[i].axis == axis) {
            pos = i;
            break;
        }
    if (pos == joint->channels.size()) return err_internal("joint categorical axis: model axis {} is not a channel", axis);
    if (cell >= joint->cell_to_tuple.size()) return err_internal("joint categorical axis: cell escaped cell_to_tuple");
    // The tuple holds one bin per channel in channel order, so the channel's position also indexes
    // the tuple.
    const auto& tuple = joint->cell_to_tuple[cell];
    if (pos >= tuple.size()) return err_internal("joint categorical axis: channel position escaped tuple");
    return tuple[pos];
}

// Writes only the entries of the model axes behind this merged axis, so calls for different raw
// features can fill one row between them. On an error, some channels may already have been
// written.
Status MergedAxis::write_rep_bins(std::uint32_t cell, std::span<std::uint8_t> row_bins) const {
    if (!joint) {
        QM_TRY_ASSIGN(std::uint8_t b, rep_model_bin(cell));
        if (model_axis >= row_bins.size()) return err_internal("write_rep_bins: axis escaped rep_bins");
        row_bins[model_axis] = b;
        return {};
    }
    // Stays null for cell 0, which then writes bin 0 to the channels without reading a tuple.
    const std::vector<std::uint8_t>* tuple = nullptr;
    if (cell != 0) {
        if (cell >= joint->cell_to_tuple.size()) return err_internal("joint categorical axis: cell escaped cell_to_tuple");
        tuple = &joint->cell_to_tuple[cell];
    }
    const std::size_t n = tuple ? std::min(tuple->size(), joint->channels.size()) : joint->channels.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t a = joint->channels[i].axis;
        if (a >= row_bins.size()) return err_internal("joint categorical axis: channel model axis escaped rep_bins");
        row_bins[a] = tuple ? (*tuple)[i] : std::uint8_t{0};
    }
    return {};
}

Result<std::vector<std::uint32_t>> MergedAxis::cell_for_every_row(const BinnedMatrix& m) const {
    if (!joint) {
        // Bins are passed on as 8-bit values, so with more than 256 of them bin 256 would wrap to
        // 0 and get the missing cell.
        if (n_bins > 256) return err_internal("model_n_bins exceeded u8 building bin-to-cell map");
        // Translating each bin once up front leaves one lookup per row.
        std::vector<std::uint32_t> map(n_bins);
        for (std::size_t b = 0; b < n_bins; ++b) {
            QM_TRY_ASSIGN(map[b], model_bin_to_cell(static_cast<std::uint8_t>(b)));
        }
        if (model_axis >= m.data.size()) return err_shape("serve matrix missing column {} for merged axis", model_axis);
        const auto& col = m.data[model_axis];
        QM_TRY_ASSIGN(auto out, try_alloc<std::uint32_t>(col.size(), "merged cell column"));
        for (std::size_t i = 0; i < col.size(); ++i) {
            // A bin beyond the model grid has no map entry, so the matrix value is checked before
            // it is used as an index.
            if (col[i] >= map.size()) return err_internal("row escaped bin-to-cell map");
            out[i] = map[col[i]];
        }
        return out;
    }
    // Columns are collected in channel order because the joint lookup receives its bins by
    // position.
    std::vector<const std::vector<std::uint8_t>*> cols;
    for (const ChannelAxis& ch : joint->channels) {
        if (ch.axis >= m.data.size()) return err_shape("serve matrix missing column {} for joint axis", ch.axis);
        cols.push_back(&m.data[ch.axis]);
    }
    QM_TRY_ASSIGN(auto out, try_alloc<std::uint32_t>(m.n_rows, "merged cell column"));
    std::vector<std::uint8_t> bins(cols.size());
    for (std::size_t row = 0; row < m.n_rows; ++row) {
        for (std::size_t i = 0; i < cols.size(); ++i) {
            // The output is sized by the matrix's row count, so a shorter channel column is
            // reported instead of read past its end.
            if (row >= cols[i]->size()) return err_internal("joint axis row escaped column");
            bins[i] = (*cols[i])[row];
        }
        QM_TRY_ASSIGN(out[row], joint->cell_for_channel_bins(bins));
    }
    return out;
}

Result<MergedGrids> MergedGrids::from_model(const Model& model) {
    const std::size_t n_raw = raw_feature_count(model.provenance);
    QM_TRY_ASSIGN(auto per_raw, axes_per_raw(model.provenance, n_raw));
    QM_TRY_ASSIGN(auto used, used_borders(model, n_raw));
    MergedGrids g;
    g.n_model_axes = model.provenance.size();
    QM_TRY(try_reserve(g.axes, n_raw, "merged axes"));
    for (std::size_t r = 0; r < n_raw; ++r) {
        // The number of model axes alone decides the kind of axis: one axis stays single, two or
        // more become joint.
        if (per_raw[r].size() == 1) {
            const std::size_t t = per_raw[r][0];
            if (t >= model.grids.size()) return err_internal("merged-grid axis absent from model grids");
            QM_TRY_ASSIGN(MergedAxis a, single_axis(model.grids[t], t, used[r]));
            g.axes.push_back(std::move(a));
            continue;
        }
        if (r > 0xFFFFFFFFull) return err_internal("raw feature index exceeded u32");
        const FeatureId raw{static_cast<std::uint32_t>(r)};
        QM_TRY_ASSIGN(JointCatAxis j, JointCatAxis::build(raw, channel_axes_for_raw(model.provenance, raw), model.grids,
                                                          model.schema.cat_encoders.encoders));
        MergedAxis a;
        a.joint = std::move(j);
        g.axes.push_back(std::move(a));
    }
    return g;
}

// Keeps every border of each grid, used by a split or not, so position k is simply border k and
// grid i becomes the axis of raw feature i.
MergedGrids MergedGrids::from_border_grids(std::span<const BorderGrid> grids) {
    MergedGrids g;
    g.n_model_axes = grids.size();
    g.axes.reserve(grids.size());
    for (std::size_t i = 0; i < grids.size(); ++i) {
        const BorderGrid& bg = grids[i];
        MergedAxis a;
        // A grid with 5 bins and no borders gets synthetic borders 0, 1 and 2, and cell_count then
        // returns 3 + 2 = 5. With fewer than 3 bins none are added and the axis has two cells.
        if (bg.borders.empty() && bg.n_bins >= 3) {
            // Placeholder grid of a joint categorical feature: synthetic borders
            // give it as many cells as its bin count.
            for (std::size_t k = 0; k + 3 <= bg.n_bins; ++k) {
                a.borders.push_back(static_cast<float>(k));
                a.positions.push_back(k);
            }
        } else {
            a.borders = bg.borders;
            for (std::size_t k = 0; k < bg.borders.size(); ++k) a.positions.push_back(k);
        }
        a.model_axis = i;
        a.n_bins = bg.n_bins;
        g.axes.push_back(std::move(a));
    }
    return g;
}

// Describes a single axis by its border values and a joint axis, which has none, by its channel
// codes in channel order; both also carry the cell count.
Result<AxisId> MergedGrids::axis_id(std::uint32_t raw) const {
    if (raw >= axes.size()) return err_internal("merged grid missing raw feature {}", raw);
    const MergedAxis& a = axes[raw];
    AxisId id;
    id.raw = FeatureId{raw};
    if (a.joint) {
        id.cells = a.joint->cell_count;
        std::vector<std::uint8_t> codes;
        for (const ChannelAxis& ch : a.joint->channels) codes.push_back(ch.channel.value);
        id.joint_channels = std::move(codes);
        return id;
    }
    const std::uint64_t cells = static_cast<std::uint64_t>(a.borders.size()) + 2;
    if (cells > 0xFFFFFFFFull) return err_internal("merged cell count exceeded u32");
    id.borders = a.borders;
    id.cells = static_cast<std::uint32_t>(cells);
    return id;
}

Result<std::uint64_t> raw_cell_count(const MergedGrids& grids, FeatureId raw) {
    if (raw.value >= grids.axes.size()) return err_internal("merged grid missing raw feature {}", raw.value);
    return grids.axes[raw.value].cell_count();
}

// Multiplies the cell counts of the set's features: axes of 4 and 5 cells give 20. An empty set
// gives 1, the single cell of an empty shape, and a product beyond 64 bits is an error instead of
// a wrapped size.
Result<std::uint64_t> support_cell_count(const MergedGrids& grids, const FeatureSet& u) {
    std::uint64_t p = 1;
    for (FeatureId r : u) {
        QM_TRY_ASSIGN(std::uint64_t c, raw_cell_count(grids, r));
        if (__builtin_mul_overflow(p, c, &p)) return err_internal("merged tensor cell count overflowed u64");
    }
    return p;
}

}  // namespace quorvel
