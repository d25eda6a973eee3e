#include "shed.hpp"

#include <immintrin.h>

#include <unordered_map>

#include "../util/alloc.hpp"
#include "../util/cpu.hpp"
#include "../util/parallel.hpp"
#include "../tables/cell_walk.hpp"
#include "../tables/variance.hpp"

namespace quorvel {

namespace {

// The corner index whose bits other than e are those of h, bit e clear.
inline std::size_t spread_around(std::size_t h, std::size_t e) noexcept {
    const std::size_t low = h & ((std::size_t{1} << e) - 1);
    return low | ((h >> e) << (e + 1));
}

// Digest of a box's masks; it only narrows the search for equal masks.
std::uint64_t mask_digest(const std::vector<std::vector<bool>>& low) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    auto mix = [&](std::uint64_t v) { h = (h ^ v) * 0x100000001b3ULL; };
    for (const auto& mask : low) {
        mix(mask.size());
        std::uint64_t word = 0;
        for (std::size_t c = 0; c < mask.size(); ++c) {
            word = (word << 1) | (mask[c] ? 1u : 0u);
            if (c % 64 == 63) {
                mix(word);
                word = 0;
            }
        }
        mix(word);
    }
    return h;
}

// Folds every box into the first earlier box with the same masks, keeping
// first-appearance order.
std::vector<FactoredBox> merge_equal_masks(std::vector<FactoredBox> boxes) {
    std::vector<FactoredBox> kept;
    kept.reserve(boxes.size());
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_digest;
    for (FactoredBox& box : boxes) {
        std::vector<std::size_t>& same = by_digest[mask_digest(box.low)];
        FactoredBox* into = nullptr;
        for (std::size_t pos : same)
            if (kept[pos].low == box.low) {
                into = &kept[pos];
                break;
            }
        if (!into) {
            same.push_back(kept.size());
            kept.push_back(std::move(box));
            continue;
        }
        const std::size_t n = std::min(into->p.size(), box.p.size());
        for (std::size_t i = 0; i < n; ++i) into->p[i] += box.p[i];
    }
    return kept;
}

// The raw table of a pair support, created dense and empty when absent.
Result<RawTable*> pair_table(const FeatureSet& sub, const MergedGrids& grids, std::map<FeatureSet, RawTable>& raw) {
    if (raw.find(sub) == raw.end()) {
        RawTable t;
        t.u = sub;
        std::vector<std::uint64_t> shape;
        for (FeatureId r : sub) {
            QM_TRY_ASSIGN(std::uint64_t cells, raw_cell_count(grids, r));
            Result<AxisId> axis = grids.axis_id(r.value);
            if (!axis) return fail(std::move(axis).error());
            t.axes.push_back(std::move(*axis));
            shape.push_back(cells);
        }
        QM_TRY_ASSIGN(t.values, Tensor::try_zeros(shape));
        raw.emplace(sub, std::move(t));
    }
    auto it = raw.find(sub);
    if (it == raw.end()) return err_internal("factored shed target vanished");
    return &it->second;
}

// Hands the marginals of one centred order-k box one order down.
Status shed_marginals(const FeatureSet& u, const FactoredBox& box, std::vector<std::vector<double>> marginals,
                      const MergedGrids& grids, std::map<FeatureSet, RawTable>& raw, DepositMap& deposits) {
    const std::size_t k = u.order();
    for (std::size_t l = 0; l < k; ++l) {
        if (l >= marginals.size()) return err_internal("shed marginal axis escaped the support");
        const FeatureSet sub = support_without(u, l);
        if (k < 3)
            return err_internal(
                "the dense order-3 shed was reached at order {}: the two-axis mapping below is only valid at order "
                "{} (higher orders shed as boxes)",
                k, 3);
        if (k == 3) {
            const std::size_t a = l == 0 ? 1 : 0;
            const std::size_t b = l == 2 ? 1 : 2;
            QM_TRY_ASSIGN(RawTable * t, pair_table(sub, grids, raw));
            if (a >= box.low.size()) return err_internal("shed mask a missing");
            if (b >= box.low.size()) return err_internal("shed mask b missing");
            QM_TRY(add_marginal_pair(marginals[l], box.low[a], box.low[b], t->values));
            continue;
        }
        FactoredBox deposit;
        deposit.p = std::move(marginals[l]);
        deposit.low.reserve(k - 1);
        for (std::size_t j = 0; j < box.low.size(); ++j)
            if (j != l) deposit.low.push_back(box.low[j]);
        deposits[sub].push_back(std::move(deposit));
    }
    return {};
}

// Rows [lo, hi) of a pair table (rows of n cells at v), each plus one of a
// box's two rows (at r, or r + n where the box's mask holds the row).
void add_mask_rows(double* v, const double* r, const std::vector<bool>& mask, std::size_t lo, std::size_t hi,
                   std::size_t n) {
    for (std::size_t i = lo; i < hi; ++i) {
        const double* add = r + (mask[i] ? n : 0);
        double* row = v + i * n;
        for (std::size_t j = 0; j < n; ++j) row[j] += add[j];
    }
}

// add_mask_rows eight cells a step.
[[gnu::target("avx512f")]] void add_mask_rows_avx512(double* v, const double* r, const std::vector<bool>& mask,
                                                     std::size_t lo, std::size_t hi, std::size_t n) {
    const std::size_t full = n / 8 * 8;
    const __mmask8 tail = static_cast<__mmask8>((1u << (n - full)) - 1u);
    for (std::size_t i = lo; i < hi; ++i) {
        const double* add = r + (mask[i] ? n : 0);
        double* row = v + i * n;
        for (std::size_t j = 0; j < full; j += 8)
            _mm512_storeu_pd(row + j, _mm512_add_pd(_mm512_loadu_pd(row + j), _mm512_loadu_pd(add + j)));
        if (tail)
            _mm512_mask_storeu_pd(row + full, tail,
                                  _mm512_add_pd(_mm512_maskz_loadu_pd(tail, row + full),
                                                _mm512_maskz_loadu_pd(tail, add + full)));
    }
}

// Rows [lo, hi) of a pair table: every box in order adds one of its two
// rows (at rows + b * 2 * n, picked by the box's mask on the row's axis) to
// each row, through AddMaskRows (one of the two above).
template <auto AddMaskRows>
void add_box_rows(double* v, const double* rows, std::span<const FactoredBox> boxes, std::size_t axis, std::size_t lo,
                  std::size_t hi, std::size_t n) {
    for (std::size_t b = 0; b < boxes.size(); ++b) AddMaskRows(v, rows + b * 2 * n, boxes[b].low[axis], lo, hi, n);
}

// Rows of a pair table per task of the order-3 shed below.
constexpr std::size_t kShedRows = 8;

// The order-3 shed of a whole support at once, when every step of the box
// by box shed would succeed on dense pair tables: each pair table's rows go
// in blocks side by side, every box adding its marginal to a block in box
// order, so each cell receives the additions of the box-by-box shed in the
// same order. False when some step would fail or a table is sparse (the
// caller then sheds box by box); pair tables are created as that shed
// creates them, in the same order.
Result<bool> shed_order_three_by_rows(const FeatureSet& u, const std::vector<FactoredBox>& boxes,
                                      const std::vector<std::vector<std::vector<double>>>& marginals,
                                      const MergedGrids& grids, std::map<FeatureSet, RawTable>& raw) {
    const std::size_t n_boxes = marginals.size();
    if (n_boxes == 0 || u.order() != 3 || boxes.size() < n_boxes) return false;
    // Box 0 creates the three tables, l = 0, 1, 2, as the box-by-box shed does.
    std::vector<double>* values[3];
    for (std::size_t l = 0; l < 3; ++l) {
        if (marginals[0].size() <= l) return false;
        auto t = pair_table(support_without(u, l), grids, raw);
        if (!t) return false;
        Tensor& table = (*t)->values;
        auto* dense = std::get_if<DenseData>(&table.data);
        if (table.shape.size() != 2 || !dense || dense->values.size() != table.shape[0] * table.shape[1]) return false;
        values[l] = &dense->values;
    }
    std::size_t na[3], nb[3], first_block[4] = {0, 0, 0, 0};
    for (std::size_t l = 0; l < 3; ++l) {
        const Tensor& table = raw.find(support_without(u, l))->second.values;
        na[l] = table.shape[0];
        nb[l] = table.shape[1];
        first_block[l + 1] = first_block[l] + chunk_count(na[l], kShedRows);
    }
    for (std::size_t b = 0; b < n_boxes; ++b)
        for (std::size_t l = 0; l < 3; ++l) {
            const std::size_t a = l == 0 ? 1 : 0, c = l == 2 ? 1 : 2;
            if (marginals[b].size() <= l || marginals[b][l].size() < 4 || boxes[b].low.size() <= c ||
                boxes[b].low[a].size() < na[l] || boxes[b].low[c].size() < nb[l])
                return false;
        }
    // Box b's two possible rows (for x = 0 and 1) of table l at
    // rows[l][b * 2 * nb].
    std::vector<double> rows[3];
    for (std::size_t l = 0; l < 3; ++l) {
        const std::size_t c = l == 2 ? 1 : 2;
        QM_TRY_ASSIGN(rows[l], try_alloc<double>(n_boxes * 2 * nb[l], "pair marginal rows", 0.0));
        for (std::size_t b = 0; b < n_boxes; ++b) {
            const std::vector<double>& m = marginals[b][l];
            double* r = rows[l].data() + b * 2 * nb[l];
            for (std::size_t j = 0; j < nb[l]; ++j) {
                const std::size_t y = boxes[b].low[c][j] ? 2 : 0;
                r[j] = m[y];
                r[nb[l] + j] = m[1 + y];
            }
        }
    }
    // Blocks of the three tables' rows, side by side.
    const bool wide = cpu_has_avx512f();
    QM_TRY(parallel_chunks(first_block[3], [&](std::size_t k) -> Status {
        std::size_t l = 0;
        while (k >= first_block[l + 1]) ++l;
        const std::size_t a = l == 0 ? 1 : 0, n = nb[l];
        const std::size_t lo = (k - first_block[l]) * kShedRows, hi = std::min(na[l], lo + kShedRows);
        const std::span<const FactoredBox> shed(boxes.data(), n_boxes);
        if (wide)
            add_box_rows<add_mask_rows_avx512>(values[l]->data(), rows[l].data(), shed, a, lo, hi, n);
        else
            add_box_rows<add_mask_rows>(values[l]->data(), rows[l].data(), shed, a, lo, hi, n);
        return {};
    }));
    return true;
}

// Adds every box's value at every cell of the table (boxes in order).
Status add_boxes_into(const std::vector<FactoredBox>& boxes, Tensor& table) {
    std::vector<std::uint64_t> coord(table.shape.size(), 0);
    if (table.len() == 0) return {};
    do {
        double v = 0.0;
        for (const FactoredBox& b : boxes) {
            std::size_t corner = 0;
            for (std::size_t k = 0; k < coord.size(); ++k) {
                if (k >= b.low.size() || coord[k] >= b.low[k].size())
                    return err_internal("factored eval cell escaped low mask");
                if (b.low[k][coord[k]]) corner |= std::size_t{1} << k;
            }
            if (corner >= b.p.size()) return err_internal("factored eval box index escaped the box's corner table");
            v += b.p[corner];
        }
        QM_TRY(table.add(coord, v));
    } while (next_cell(coord, table.shape));
    return {};
}

}  // namespace

Result<std::pair<std::vector<double>, std::vector<double>>> side_weights(std::span<const std::vector<bool>> masks,
                                                                         std::span<const std::vector<double>> weights) {
    if (masks.size() != weights.size())
        return err_shape("side_weights: {} masks against {} weight vectors", masks.size(), weights.size());
    std::vector<double> lo(masks.size(), 0.0), hi(masks.size(), 0.0);
    for (std::size_t j = 0; j < masks.size(); ++j) {
        const std::size_t n = std::min(masks[j].size(), weights[j].size());
        for (std::size_t c = 0; c < n; ++c) (masks[j][c] ? lo[j] : hi[j]) += weights[j][c];
    }
    return std::pair{std::move(lo), std::move(hi)};
}

Result<std::vector<std::vector<double>>> center_box_capturing(std::span<double> p, std::span<const double> lo,
                                                              std::span<const double> hi) {
    const std::size_t k = lo.size();
    if (hi.size() != k || k >= 64 || p.size() != (std::size_t{1} << k))
        return err_internal("center_box_capturing shape mismatch: {} corners for {} axes", p.size(), k);
    std::vector<std::vector<double>> marginals(k);
    if (k == 0) return marginals;
    const std::size_t half = std::size_t{1} << (k - 1);
    for (std::size_t e = 0; e < k; ++e) {
        std::vector<double>& m = marginals[e];
        m.resize(half);
        const std::size_t bit = std::size_t{1} << e;
        for (std::size_t h = 0; h < half; ++h) {
            const std::size_t i = spread_around(h, e);
            const std::size_t j = i | bit;
            m[h] = p[j] * lo[e] + p[i] * hi[e];
            p[i] = p[i] - m[h];
            p[j] = p[j] - m[h];
        }
    }
    return marginals;
}

Status add_marginal_pair(std::span<const double> m, const std::vector<bool>& mask_a, const std::vector<bool>& mask_b,
                         Tensor& table) {
    if (m.size() < 4) return err_internal("shed marginal corner escaped the 2x2 pair");
    if (table.shape.size() != 2) return err_internal("add_marginal_pair requires a rank-2 tensor");
    const std::size_t na = table.shape[0], nb = table.shape[1];
    if (mask_a.size() < na || mask_b.size() < nb) return err_internal("add_marginal_pair mask shorter than tensor axis");
    if (auto* dense = std::get_if<DenseData>(&table.data)) {
        std::vector<double>& v = dense->values;
        if (v.size() != na * nb) return err_shape("add_marginal_pair dense backing length does not match shape");
        // The two possible rows of the marginal over axis b, for x = 0 and 1.
        QM_TRY_ASSIGN(auto rows, try_alloc<double>(2 * nb, "pair marginal rows", 0.0));
        for (std::size_t j = 0; j < nb; ++j) {
            const std::size_t y = mask_b[j] ? 2 : 0;
            rows[j] = m[y];
            rows[nb + j] = m[1 + y];
        }
        for (std::size_t i = 0; i < na; ++i) {
            const double* add = rows.data() + (mask_a[i] ? nb : 0);
            double* row = v.data() + i * nb;
            for (std::size_t j = 0; j < nb; ++j) row[j] += add[j];
        }
        return {};
    }
    for (std::uint64_t i = 0; i < na; ++i)
        for (std::uint64_t j = 0; j < nb; ++j)
            QM_TRY(table.add({i, j}, m[(mask_a[i] ? 1 : 0) + (mask_b[j] ? 2 : 0)]));
    return {};
}

CentredBoxes centre_boxes(const FeatureSet& u, std::vector<std::vector<double>> per_axis_w, std::vector<AxisId> axes,
                          std::vector<FactoredBox> boxes, bool merge) {
    CentredBoxes out;
    out.u = u;
    out.per_axis_w = std::move(per_axis_w);
    out.axes = std::move(axes);
    Status st = catch_allocation("factored shed", [&]() -> Status {
        out.boxes = merge ? merge_equal_masks(std::move(boxes)) : std::move(boxes);
        out.marginals.reserve(out.boxes.size());
        for (FactoredBox& box : out.boxes) {
            QM_TRY_ASSIGN(auto sides, side_weights(box.low, out.per_axis_w));
            QM_TRY_ASSIGN(auto marginals, center_box_capturing(box.p, sides.first, sides.second));
            out.marginals.push_back(std::move(marginals));
        }
        return {};
    });
    if (!st) out.failure = std::move(st).error();
    return out;
}

Result<FactoredEffect> shed_centred(CentredBoxes centred, const MergedGrids& grids,
                                    std::map<FeatureSet, RawTable>& raw, DepositMap& deposits) {
    return catch_allocation("factored shed", [&]() -> Result<FactoredEffect> {
        const FeatureSet& u = centred.u;
        std::vector<FactoredBox>& boxes = centred.boxes;
        QM_TRY_ASSIGN(const bool shed, shed_order_three_by_rows(u, boxes, centred.marginals, grids, raw));
        for (std::size_t b = 0; b < centred.marginals.size() && !shed; ++b)
            QM_TRY(shed_marginals(u, boxes[b], std::move(centred.marginals[b]), grids, raw, deposits));
        if (centred.failure) return fail(std::move(*centred.failure));
        // A raw table of u itself can only come from a folded correction
        // table: the centred boxes join it there (purification then centres
        // the whole table) instead of the correction being dropped.
        if (auto it = raw.find(u); it != raw.end()) {
            QM_TRY(add_boxes_into(boxes, it->second.values));
            boxes.clear();
        }
        FactoredEffect effect;
        effect.u = u;
        effect.axes = std::move(centred.axes);
        effect.per_axis_w = std::move(centred.per_axis_w);
        effect.boxes = std::move(boxes);
        effect.variance = 0.0;
        return effect;
    });
}

Result<FactoredEffect> shed_boxes_into_raw(const FeatureSet& u, std::vector<std::vector<double>> per_axis_w,
                                           std::vector<AxisId> axes, std::vector<FactoredBox> boxes, bool merge,
                                           const MergedGrids& grids, std::map<FeatureSet, RawTable>& raw,
                                           DepositMap& deposits) {
    return shed_centred(centre_boxes(u, std::move(per_axis_w), std::move(axes), std::move(boxes), merge), grids, raw,
                        deposits);
}

}  // namespace quorvel
