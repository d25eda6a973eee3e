#include "checks.hpp"

#include <cmath>
#include <optional>
#include <set>

#include "../tables/bank_scorer.hpp"
#include "../util/alloc.hpp"
#include "../util/parallel.hpp"
#include "../util/small_vec.hpp"
#include "check_points.hpp"
#include "supports.hpp"

namespace quorvel {

namespace {

// Points per parallel task.
constexpr std::size_t kCheckBlock = 4096;

// Runs body(block) over every check point of `feats`, the ensemble value of
// each point already computed, blocks in parallel (lowest failing block wins).
template <class Body>
Status for_check_blocks(const Model& model, const MergedGrids& grids, std::span<const FeatureId> feats,
                        const CheckPoints& points, Body&& body) {
    QM_TRY_ASSIGN(const ScoringBank scorer, ScoringBank::build(model.trees, model.correction));
    const std::uint64_t n = points.size();
    return parallel_chunks(chunk_count(n, kCheckBlock), [&](std::size_t c) -> Status {
        const std::uint64_t first = std::uint64_t{c} * kCheckBlock;
        const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kCheckBlock, n - first));
        PointBlock blk;
        auto cells = [&](std::uint64_t s, std::span<std::uint32_t> out) -> Status {
            points.cells(s, out);
            return {};
        };
        QM_TRY(fill_point_block(grids, feats, first, len, cells, blk));
        QM_TRY(ensemble_values(model, scorer, EnsembleStart::AtIntercept, blk));
        return body(std::as_const(blk));
    });
}

// A factored effect materialised on its own cells: each cell holds the
// effect's eval there, so a read gives exactly the value eval would.
struct FactoredCells {
    std::vector<std::uint32_t> raw;      // the axes' raw features
    std::vector<std::uint64_t> cells;    // cells per axis
    std::vector<std::uint64_t> strides;  // row-major
    std::vector<double> values;
};

// An effect read as values[sum of stride_k * cell_k] over its raw features'
// cells; every point's cells are checked against the extents.
struct Gather {
    std::span<const std::uint32_t> raw;
    std::span<const std::uint64_t> extents;
    std::span<const std::uint64_t> strides;
    std::span<const double> values;
};

// Reads the effect at every point of the block into out; a point whose cells
// escape the extents is marked in `escaped` (the caller evaluates it).
bool gather_points(const Gather& g, const PointBlock& blk, std::span<double> out) {
    bool escaped = false;
    const std::size_t n = blk.n;
    std::uint64_t flat[kCheckBlock];
    std::fill(flat, flat + n, 0);
    for (std::size_t k = 0; k < g.raw.size(); ++k) {
        if (g.raw[k] >= blk.n_raw) return true;
        const std::uint32_t* c = blk.cells_of_raw(g.raw[k]);
        const std::uint64_t e = g.extents[k], st = g.strides[k];
        for (std::size_t i = 0; i < n; ++i) {
            escaped |= c[i] >= e;
            flat[i] += st * c[i];
        }
    }
    if (escaped) return true;
    for (std::size_t i = 0; i < n; ++i) {
        if (flat[i] >= g.values.size()) return true;
        out[i] = g.values[flat[i]];
    }
    return false;
}

// Effects worth materialising: many boxes over few cells against the points
// that read them (a cell costs one evaluation, a point read one lookup), most
// boxes first, within a bound on the cells held in all.
constexpr std::uint64_t kMaterialiseCells = std::uint64_t{1} << 20;
constexpr std::uint64_t kMaterialiseTotal = std::uint64_t{1} << 23;
constexpr std::size_t kMaterialiseChunk = 4096;

Result<FactoredCells> materialise(const FactoredEffect& f, std::uint64_t n_cells) {
    FactoredCells out;
    std::uint32_t top = 0;
    for (const AxisId& a : f.axes) {
        out.raw.push_back(a.raw.value);
        out.cells.push_back(a.cells);
        top = std::max(top, a.raw.value);
    }
    out.strides.assign(out.cells.size(), 1);
    for (std::size_t k = out.cells.size(); k-- > 1;) out.strides[k - 1] = out.strides[k] * out.cells[k];
    QM_TRY_ASSIGN(out.values, try_alloc<double>(static_cast<std::size_t>(n_cells), "materialised factored effect", 0.0));
    QM_TRY(parallel_chunks(chunk_count(out.values.size(), kMaterialiseChunk), [&](std::size_t c) -> Status {
        std::vector<std::uint32_t> x(std::size_t{top} + 1, 0);
        const std::size_t begin = c * kMaterialiseChunk;
        const std::size_t end = std::min(out.values.size(), begin + kMaterialiseChunk);
        for (std::size_t flat = begin; flat < end; ++flat) {
            std::uint64_t rest = flat;
            for (std::size_t k = out.raw.size(); k-- > 0;) {
                x[out.raw[k]] = static_cast<std::uint32_t>(rest % out.cells[k]);
                rest /= out.cells[k];
            }
            QM_TRY_ASSIGN(out.values[flat], f.eval(x));
        }
        return {};
    }));
    return out;
}

// Every effect (tables, then factored effects) at one point: tables through
// the scorer's packed forms, factored effects materialised when that pays
// for itself over `n_points` reads, else bit-sliced, else evaluated.
class EffectReader {
public:
    static Result<EffectReader> build(std::span<const EffectTable> tables, std::span<const FactoredEffect> factored,
                                      std::uint64_t n_points) {
        EffectReader r;
        r.tables_ = tables;
        r.factored_ = factored;
        for (const EffectTable& t : tables) r.packed_tables_.push_back(PackedTable::pack(t));
        r.cells_.resize(factored.size());
        r.packed_factored_.resize(factored.size());
        std::vector<std::size_t> order(factored.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return factored[a].boxes.size() > factored[b].boxes.size();
        });
        std::uint64_t held = 0;
        for (std::size_t i : order) {
            std::uint64_t n = 1;
            for (const AxisId& a : factored[i].axes)
                if (__builtin_mul_overflow(n, std::uint64_t{a.cells}, &n)) n = ~std::uint64_t{0};
            const bool pays = n <= kMaterialiseCells && n < n_points / 16 && factored[i].boxes.size() >= 8;
            if (pays && held + n <= kMaterialiseTotal) {
                QM_TRY_ASSIGN(r.cells_[i], materialise(factored[i], n));
                held += n;
                continue;
            }
            QM_TRY_ASSIGN(r.packed_factored_[i], PackedFactored::pack(factored[i]));
        }
        return r;
    }
    std::size_t size() const noexcept { return tables_.size() + factored_.size(); }
    const FeatureSet& support(std::size_t i) const {
        return i < tables_.size() ? tables_[i].u : factored_[i - tables_.size()].u;
    }
    // Effect e at every point of the block. Points are read effect by effect
    // so that one table stays in cache across the block.
    Status at_points(std::size_t e, const PointBlock& blk, std::span<double> out,
                     std::vector<std::uint8_t>& scratch) const {
        if (e < tables_.size()) {
            const auto& packed = packed_tables_[e];
            if (packed && !banded(*packed) &&
                !gather_points({packed->raw.span(), packed->extents.span(), packed->strides.span(), packed->values},
                               blk, out))
                return {};
            for (std::size_t i = 0; i < blk.n; ++i) {
                QM_TRY_ASSIGN(out[i], packed ? packed->eval(blk.x_of(i)) : tables_[e].eval(blk.x_of(i)));
            }
            return {};
        }
        const std::size_t f = e - tables_.size();
        if (const auto& c = cells_[f]; c && !gather_points({c->raw, c->cells, c->strides, c->values}, blk, out))
            return {};
        if (const auto& p = packed_factored_[f]) {
            std::fill(out.begin(), out.begin() + blk.n, 0.0);
            return p->add_rows(blk.x, blk.n_raw, out.first(blk.n), scratch);
        }
        for (std::size_t i = 0; i < blk.n; ++i) {
            QM_TRY_ASSIGN(out[i], factored_[f].eval(blk.x_of(i)));
        }
        return {};
    }

private:
    static bool banded(const PackedTable& p) {
        for (const auto* b : p.band_of)
            if (b) return true;
        return false;
    }
    std::span<const EffectTable> tables_;
    std::span<const FactoredEffect> factored_;
    std::vector<std::optional<PackedTable>> packed_tables_;
    std::vector<std::optional<PackedFactored>> packed_factored_;
    std::vector<std::optional<FactoredCells>> cells_;
};

// Strictly above the tolerance fails; NaN never does.
inline bool beyond(double a, double b, double tol) noexcept { return std::abs(a - b) > tol; }

// The bank side of the point-wise checks, with or without the Shapley total.
Status check_bank_points(const Model& model, const TableBank& bank, bool with_shap, Invariant inv) {
    const double tol = check_tolerance(model);
    QM_TRY_ASSIGN(const MergedGrids grids, MergedGrids::from_model(model));
    QM_TRY_ASSIGN(const auto feats, gate_features(model, bank.tables));
    QM_TRY_ASSIGN(auto counts, check_cell_counts(grids, feats));
    const CheckPoints points(std::move(counts));
    QM_TRY_ASSIGN(const EffectReader reader, EffectReader::build(bank.tables, bank.factored, points.size()));
    const std::size_t n_phi = bank.merged_grids.size();
    for (std::size_t e = 0; e < reader.size() && with_shap; ++e)
        for (FeatureId r : reader.support(e))
            if (r.value >= n_phi) return err_internal("shap raw index escaped phi");
    return for_check_blocks(model, grids, feats, points, [&](const PointBlock& blk) -> Status {
        // Every point's sum and Shapley shares taken effect by effect, each
        // point adding its effects in bank order; shares held raw by raw.
        const std::size_t n = blk.n;
        QM_TRY_ASSIGN(auto v, try_alloc<double>(n, "check effect values", 0.0));
        QM_TRY_ASSIGN(auto s, try_alloc<double>(n, "check table sums", bank.f0));
        std::vector<double> phi;
        if (with_shap) {
            QM_TRY_ASSIGN(phi, try_alloc<double>(n * n_phi, "check shap values", 0.0));
        }
        std::vector<std::uint8_t> scratch;
        for (std::size_t e = 0; e < reader.size(); ++e) {
            QM_TRY(reader.at_points(e, blk, v, scratch));
            for (std::size_t i = 0; i < n; ++i) s[i] = s[i] + v[i];
            if (!with_shap) continue;
            const FeatureSet& u = reader.support(e);
            const double k = u.empty() ? 1.0 : static_cast<double>(u.order());
            for (FeatureId r : u) {
                double* col = phi.data() + std::size_t{r.value} * n;
                for (std::size_t i = 0; i < n; ++i) col[i] += v[i] / k;
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (beyond(blk.value[i], s[i], tol)) return err_invariant(inv);
            if (!with_shap) continue;
            double total = -0.0;
            for (std::size_t r = 0; r < n_phi; ++r) total += phi[r * n + i];
            if (beyond(s[i], bank.f0 + total, tol)) return err_invariant(inv);
        }
        return {};
    });
}

Result<double> raw_value_at(const RawTable& t, std::span<const std::uint32_t> x) {
    SmallVec<std::uint64_t, 8> coord;
    for (const AxisId& a : t.axes) {
        if (a.raw.value >= x.size()) return err_internal("raw checkpoint x_cells missing raw");
        coord.push_back(x[a.raw.value]);
    }
    const auto flat = tensor_flat_index(t.values.shape, coord.span());
    if (!flat) return err_internal("raw checkpoint coord out of range");
    if (const auto* d = t.values.dense()) {
        if (*flat >= d->size()) return err_internal("raw checkpoint coord out of range");
        return (*d)[static_cast<std::size_t>(*flat)];
    }
    return sparse_lookup(*t.values.sparse(), *flat);
}

// A raw table read at points: gathered when dense, else looked up.
struct RawRead {
    const RawTable* table = nullptr;
    std::vector<std::uint32_t> raw;
    std::vector<std::uint64_t> extents, strides;
    std::optional<Gather> gather;
};

Result<std::vector<RawRead>> raw_readers(const RawBank& raw) {
    return catch_allocation("raw table readers", [&]() -> Result<std::vector<RawRead>> {
        std::vector<RawRead> out(raw.tables.size());
        std::size_t i = 0;
        for (const auto& [u, t] : raw.tables) {
            RawRead& r = out[i++];
            r.table = &t;
            const auto* d = t.values.dense();
            if (!d || d->size() != t.values.len() || t.axes.size() != t.values.shape.size()) continue;
            for (std::size_t k = 0; k < t.axes.size(); ++k) {
                r.raw.push_back(t.axes[k].raw.value);
                r.extents.push_back(t.values.shape[k]);
            }
            r.strides.assign(r.extents.size(), 1);
            for (std::size_t k = r.extents.size(); k-- > 1;) r.strides[k - 1] = r.strides[k] * r.extents[k];
            r.gather = Gather{r.raw, r.extents, r.strides, *d};
        }
        return out;
    });
}

}  // namespace

Status check_reconstruction(const Model& model, const TableBank& bank) {
    return check_bank_points(model, bank, false, Invariant::Reconstruction);
}

Status check_three_way_equal(const Model& model, const TableBank& bank) {
    return check_bank_points(model, bank, true, Invariant::ThreeWayEqual);
}

Status verify_raw_accumulation(const Model& model, const RawBank& raw, std::span<const FactoredEffect> factored,
                               const MergedGrids& grids) {
    const double tol = check_tolerance(model);
    QM_TRY_ASSIGN(const auto split_feats, model_features(model));
    std::set<FeatureId> ids(split_feats.begin(), split_feats.end());
    for (const auto& [u, t] : raw.tables) ids.insert(u.begin(), u.end());
    for (const FactoredEffect& f : factored) ids.insert(f.u.begin(), f.u.end());
    const std::vector<FeatureId> feats(ids.begin(), ids.end());
    QM_TRY_ASSIGN(auto counts, check_cell_counts(grids, feats));
    const CheckPoints points(std::move(counts));
    QM_TRY_ASSIGN(const EffectReader reader, EffectReader::build({}, factored, points.size()));
    QM_TRY_ASSIGN(const auto raw_reads, raw_readers(raw));
    return for_check_blocks(model, grids, feats, points, [&](const PointBlock& blk) -> Status {
        QM_TRY_ASSIGN(auto v, try_alloc<double>(blk.n, "check effect values", 0.0));
        std::vector<std::uint8_t> scratch;
        QM_TRY_ASSIGN(auto r, try_alloc<double>(blk.n, "check raw sums", raw.f0));
        for (const RawRead& t : raw_reads) {
            if (!t.gather || gather_points(*t.gather, blk, v))
                for (std::size_t i = 0; i < blk.n; ++i) {
                    QM_TRY_ASSIGN(v[i], raw_value_at(*t.table, blk.x_of(i)));
                }
            for (std::size_t i = 0; i < blk.n; ++i) r[i] = r[i] + v[i];
        }
        for (std::size_t e = 0; e < reader.size(); ++e) {
            QM_TRY(reader.at_points(e, blk, v, scratch));
            for (std::size_t i = 0; i < blk.n; ++i) r[i] = r[i] + v[i];
        }
        for (std::size_t i = 0; i < blk.n; ++i)
            if (beyond(blk.value[i], r[i], tol)) return err_internal("raw accumulation does not reconstruct the ensemble");
        return {};
    });
}

}  // namespace quorvel
