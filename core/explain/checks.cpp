#include "checks.hpp"

#include <cmath>
#include <optional>
#include <set>

#include "../scoring/bank_scorer.hpp"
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
Status for_check_blocks(const Model& model, const MergedGrids& grids, std::span<const FeatureId> feats, Body&& body) {
    QM_TRY_ASSIGN(auto counts, check_cell_counts(grids, feats));
    const CheckPoints points(std::move(counts));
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

// Every effect of a bank (tables, then factored effects) at one point,
// through the scorer's packed forms where an effect has one.
class EffectReader {
public:
    static Result<EffectReader> build(const TableBank& bank) {
        EffectReader r;
        r.bank_ = &bank;
        for (const EffectTable& t : bank.tables) r.tables_.push_back(PackedTable::pack(t));
        for (const FactoredEffect& f : bank.factored) {
            QM_TRY_ASSIGN(auto packed, PackedFactored::pack(f));
            r.factored_.push_back(std::move(packed));
        }
        return r;
    }
    std::size_t size() const noexcept { return tables_.size() + factored_.size(); }
    const FeatureSet& support(std::size_t i) const {
        return i < tables_.size() ? bank_->tables[i].u : bank_->factored[i - tables_.size()].u;
    }
    Status values(std::span<const std::uint32_t> x, std::span<double> out) const {
        for (std::size_t i = 0; i < tables_.size(); ++i) {
            QM_TRY_ASSIGN(out[i], tables_[i] ? tables_[i]->eval(x) : bank_->tables[i].eval(x));
        }
        for (std::size_t i = 0; i < factored_.size(); ++i) {
            QM_TRY_ASSIGN(out[tables_.size() + i], factored_[i] ? factored_[i]->eval(x) : bank_->factored[i].eval(x));
        }
        return {};
    }

private:
    const TableBank* bank_ = nullptr;
    std::vector<std::optional<PackedTable>> tables_;
    std::vector<std::optional<PackedFactored>> factored_;
};

// Strictly above the tolerance fails; NaN never does.
inline bool beyond(double a, double b, double tol) noexcept { return std::abs(a - b) > tol; }

// The bank side of the point-wise checks, with or without the Shapley total.
Status check_bank_points(const Model& model, const TableBank& bank, bool with_shap, Invariant inv) {
    const double tol = check_tolerance(model);
    QM_TRY_ASSIGN(const MergedGrids grids, MergedGrids::from_model(model));
    QM_TRY_ASSIGN(const auto feats, gate_features(model, bank.tables));
    QM_TRY_ASSIGN(const EffectReader reader, EffectReader::build(bank));
    return for_check_blocks(model, grids, feats, [&](const PointBlock& blk) -> Status {
        QM_TRY_ASSIGN(auto vals, try_alloc<double>(reader.size(), "check effect values", 0.0));
        QM_TRY_ASSIGN(auto phi, try_alloc<double>(bank.merged_grids.size(), "check shap values", 0.0));
        for (std::size_t i = 0; i < blk.n; ++i) {
            QM_TRY(reader.values(blk.x_of(i), vals));
            double s = bank.f0;
            for (double v : vals) s = s + v;
            if (beyond(blk.value[i], s, tol)) return err_invariant(inv);
            if (!with_shap) continue;
            std::fill(phi.begin(), phi.end(), 0.0);
            for (std::size_t e = 0; e < vals.size(); ++e) QM_TRY(add_shap_shares(reader.support(e), vals[e], phi));
            double total = -0.0;
            for (double p : phi) total += p;
            if (beyond(s, bank.f0 + total, tol)) return err_invariant(inv);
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
    return for_check_blocks(model, grids, feats, [&](const PointBlock& blk) -> Status {
        for (std::size_t i = 0; i < blk.n; ++i) {
            const auto x = blk.x_of(i);
            double r = raw.f0;
            for (const auto& [u, t] : raw.tables) {
                QM_TRY_ASSIGN(const double v, raw_value_at(t, x));
                r = r + v;
            }
            for (const FactoredEffect& f : factored) {
                QM_TRY_ASSIGN(const double v, f.eval(x));
                r = r + v;
            }
            if (beyond(blk.value[i], r, tol)) return err_internal("raw accumulation does not reconstruct the ensemble");
        }
        return {};
    });
}

}  // namespace quorvel
