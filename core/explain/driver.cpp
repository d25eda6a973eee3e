#include "driver.hpp"

#include <chrono>
#include <map>
#include <set>

#include "../purify/purify.hpp"
#include "../scoring/cell_maps.hpp"
#include "../util/alloc.hpp"
#include "../util/parallel.hpp"
#include "../util/profiler.hpp"
#include "accumulate.hpp"
#include "boxes.hpp"
#include "checks.hpp"
#include "fold.hpp"
#include "measure_checks.hpp"
#include "supports.hpp"
#include "../tables/weights.hpp"

namespace quorvel {

namespace {

// One explain call's inputs, checked.
struct ExplainCall {
    const Model& model;
    const BinnedMatrix& matrix;
    RefMeasure measure;
    const TableBudget& budget;
    bool verify;
    const MergedGrids& grids;
    std::optional<std::span<const float>> mass;
    // The grids are the model's own (`MergedGrids::from_model`), the ones the
    // bank checks build: their points may then share the raw check's values.
    bool model_grids = false;
};

// Stage timing: one line per stage, each covering the work since the
// previous mark; the clock is read only when profiling is on.
class StageClock {
public:
    StageClock() : on_(prof::present_now()) {
        if (on_) mark_ = prof::Clock::now();
    }
    void lap(std::string_view stage) {
        if (!on_) return;
        const auto now = prof::Clock::now();
        const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(now - mark_);
        const double secs = static_cast<double>(d.count() / 1'000'000'000);
        const double nanos = static_cast<double>(d.count() % 1'000'000'000);
        prof::emit(format("[explain] {}: {:.1} ms\n", stage, (secs + nanos / 1e9) * 1000.0));
        mark_ = now;
    }

private:
    bool on_;
    prof::Clock::time_point mark_{};
};

Status firewall(const Model& model) {
    if (!model.mode.is_exact()) return fail(QmError::exactness_firewall(model.mode.reason));
    return {};
}

Status check_serve_matrix(const Model& model, const BinnedMatrix& m) {
    const std::size_t n = model.provenance.size();
    if (m.data.size() != n) return err_shape("serve matrix has {} columns, model has {} features", m.data.size(), n);
    if (m.grids.size() != n) return err_shape("serve matrix has {} grids, model has {} features", m.grids.size(), n);
    if (m.provenance.size() != n)
        return err_shape("serve matrix has {} provenance entries, model has {} features", m.provenance.size(), n);
    if (model.grids.size() != n || !same_grids(m.grids, model.grids))
        return err_shape("serve matrix grids do not match model grids");
    if (m.provenance != model.provenance) return err_shape("serve matrix provenance does not match model provenance");
    return {};
}

Status check_serve_columns(const Model& model, const BinnedMatrix& m) {
    for (std::size_t c = 0; c < m.data.size(); ++c) {
        const auto& col = m.data[c];
        if (col.size() != m.n_rows) return err_shape("serve column {} len {} != n_rows {}", c, col.size(), m.n_rows);
        if (c >= model.grids.size()) return err_internal("model grid disappeared during serve validation");
        const std::uint16_t n_bins = model.grids[c].n_bins;
        for (std::size_t r = 0; r < col.size(); ++r)
            if (col[r] >= n_bins)
                return err_invalid_input("serve column {} row {} bin {} outside model grid n_bins {}", c, r, col[r],
                                         n_bins);
    }
    return {};
}

// The raw bank and what shedding needs to turn the factored supports into
// effects.
struct Accumulated {
    RawBank raw;
    FactoredSupports factored;
    std::map<FeatureSet, std::vector<std::size_t>> trees_of;  // factored support -> its trees, ascending
};

Result<Accumulated> accumulate(const ExplainCall& call) {
    QM_TRY_ASSIGN(const auto supports, tree_supports(call.model));
    QM_TRY_ASSIGN(const AllocationPlan plan, table_allocation_plan(call.model, call.grids, call.budget, supports));
    QM_TRY_ASSIGN(Accumulation acc, accumulate_with_plan(call.model, call.grids, call.budget, supports, plan));
    Accumulated out{std::move(acc.bank), std::move(acc.factored), {}};
    return catch_allocation("factored tree index", [&]() -> Result<Accumulated> {
        for (std::size_t t = 0; t < supports.size(); ++t)
            if (out.factored.contains(supports[t])) out.trees_of[supports[t]].push_back(t);
        return std::move(out);
    });
}

// Orders 8 down to 3: the factored supports of the order and the deposits
// waiting at it, ascending; each pass may deposit for lower orders.
Result<std::vector<FactoredEffect>> shed_factored(const ExplainCall& call, Accumulated& acc, const WeightCache& cache) {
    std::vector<FactoredEffect> effects;
    QM_TRY(try_reserve(effects, acc.factored.size(), "factored effects"));
    DepositMap deposits;
    const std::vector<std::size_t> no_trees;
    for (std::size_t k = kFactoredMaxOrder; k >= kFactoredMinOrder; --k) {
        std::set<FeatureSet> pass;
        for (const FeatureSet& u : acc.factored)
            if (u.order() == k) pass.insert(u);
        for (const auto& [u, boxes] : deposits)
            if (u.order() == k) pass.insert(u);
        // Centring reads only the support's own boxes, so the supports of
        // one order are centred side by side; shedding then adds to shared
        // tables and runs in support order.
        const std::vector<FeatureSet> us(pass.begin(), pass.end());
        std::vector<std::vector<FactoredBox>> inherited(us.size());
        for (std::size_t i = 0; i < us.size(); ++i)
            if (auto node = deposits.extract(us[i])) inherited[i] = std::move(node.mapped());
        std::vector<std::optional<Result<CentredSupport>>> centred(us.size());
        QM_TRY(parallel_chunks(us.size(), [&](std::size_t i) -> Status {
            const auto it = acc.trees_of.find(us[i]);
            const std::vector<std::size_t>& trees = it == acc.trees_of.end() ? no_trees : it->second;
            centred[i] = centre_factored_for(call.model, us[i], trees, call.grids, cache, std::move(inherited[i]));
            return {};
        }));
        for (std::size_t i = 0; i < us.size(); ++i) {
            QM_TRY_ASSIGN(CentredSupport support, std::move(*centred[i]));
            centred[i].reset();
            QM_TRY_ASSIGN(FactoredEffect e, shed_centred_support(std::move(support), call.grids, acc.raw.tables, deposits));
            // A support that kept a raw table (a folded correction) is held
            // there, boxes included; the bank holds each support once.
            if (!acc.raw.tables.contains(us[i])) effects.push_back(std::move(e));
        }
    }
    if (!deposits.empty())
        return err_internal("factored shed left an undelivered deposit for {}", deposits.begin()->first);
    return effects;
}

Status factored_variances(std::vector<FactoredEffect>& effects) {
    return parallel_chunks(effects.size(), [&](std::size_t i) -> Status {
        effects[i].variance = effects[i].compute_variance();
        return {};
    });
}

// With the checks on, the raw bank is kept past purification: the raw check
// then reads its points in the same pass as the bank checks. nullopt when
// there is no memory for the copy (the raw check then runs at once).
std::optional<RawBank> keep_raw(const RawBank& raw) {
    auto copy = catch_allocation("raw bank", [&]() -> Result<RawBank> { return raw; });
    if (!copy) return std::nullopt;
    return std::move(*copy);
}

// A stage after accumulation failed: the raw check, which precedes every
// stage, is the error when it fails too.
QmError raw_check_first(const ExplainCall& call, const std::optional<RawBank>& kept,
                        std::span<const FactoredEffect> effects, QmError failed) {
    if (kept)
        if (Status raw = verify_raw_accumulation(call.model, *kept, effects, call.grids); !raw)
            return std::move(raw).error();
    return failed;
}

// Outcomes are reported in the checks' order: raw accumulation, mass
// conservation, reconstruction, the variance sum, three-way equality.
Status verify_bank(const ExplainCall& call, const TableBank& bank, const WeightCache& cache,
                   const std::optional<RawBank>& kept, StageClock& clock) {
    if (Status st = check_mass_conservation(call.model, cache.axis_weights, bank.f0); !st)
        return fail(raw_check_first(call, kept, bank.factored, std::move(st).error()));
    clock.lap("check_mass_conservation");
    // The raw check (when kept), reconstruction and three-way equality share
    // one pass over their points.
    ExplainPointOutcomes points =
        kept ? check_raw_and_bank_points(call.model, *kept, bank, call.grids, call.model_grids)
             : ExplainPointOutcomes{Status{}, check_reconstruction_and_three_way(call.model, bank)};
    QM_TRY(points.raw);
    QM_TRY_ASSIGN(const BankPointOutcomes outcomes, std::move(points.bank));
    QM_TRY(outcomes.reconstruction);
    clock.lap("check_reconstruction");
    QM_TRY(check_variance_sum(call.model, bank, cache));
    clock.lap("check_variance_sum");
    QM_TRY(outcomes.three_way);
    clock.lap("check_three_way_equal");
    return {};
}

Result<TableBank> run_stages(const ExplainCall& call) {
    StageClock clock;
    QM_TRY_ASSIGN(Accumulated acc, accumulate(call));
    clock.lap("accumulate");
    QM_TRY(fold_correction_into_raw(call.model, call.grids, acc.raw));
    QM_TRY_ASSIGN(const WeightCache cache, build_weights(call.matrix, call.grids, call.measure, call.mass));
    clock.lap("build_weights");
    QM_TRY_ASSIGN(std::vector<FactoredEffect> effects, shed_factored(call, acc, cache));
    clock.lap("factored_shed");
    QM_TRY(factored_variances(effects));
    clock.lap("factored_variance");
    // The raw check's pass runs with the reconstruction check; this line
    // covers keeping the raw bank for it.
    std::optional<RawBank> kept;
    if (call.verify) {
        kept = keep_raw(acc.raw);
        if (!kept) QM_TRY(verify_raw_accumulation(call.model, acc.raw, effects, call.grids));
        clock.lap("verify_raw");
    }
    Result<TableBank> purified = purify_with_budget(std::move(acc.raw), cache, call.grids, &call.budget);
    if (!purified) return fail(raw_check_first(call, kept, effects, std::move(purified).error()));
    TableBank bank = std::move(*purified);
    bank.factored = std::move(effects);
    clock.lap("purify");
    if (Status st = fill_support(bank.tables, call.grids, call.matrix, call.mass); !st)
        return fail(raw_check_first(call, kept, bank.factored, std::move(st).error()));
    clock.lap("fill_support");
    if (Status st = check_purity(call.model, bank, cache); !st)
        return fail(raw_check_first(call, kept, bank.factored, std::move(st).error()));
    clock.lap("check_purity");
    if (call.verify) QM_TRY(verify_bank(call, bank, cache, kept, clock));
    return bank;
}

}  // namespace

Status validate_mass(std::optional<std::span<const float>> mass, std::size_t n_rows) {
    return check_row_mass("explain", mass, n_rows);
}

namespace {

Result<TableBank> explain_checked(ExplainCall call) {
    QM_TRY(firewall(call.model));
    QM_TRY(check_serve_matrix(call.model, call.matrix));
    QM_TRY(check_serve_columns(call.model, call.matrix));
    QM_TRY(validate_mass(call.mass, call.matrix.n_rows));
    return run_stages(call);
}

}  // namespace

Result<TableBank> explain_bank_with_grids_and_mass(const Model& model, const BinnedMatrix& matrix, RefMeasure measure,
                                                   const TableBudget& budget, bool verify, const MergedGrids& grids,
                                                   std::optional<std::span<const float>> mass) {
    return explain_checked(ExplainCall{model, matrix, measure, budget, verify, grids, mass, false});
}

Result<TableBank> explain_bank_with_mass(const Model& model, const BinnedMatrix& matrix, RefMeasure measure,
                                         const TableBudget& budget, bool verify,
                                         std::optional<std::span<const float>> mass) {
    QM_TRY(firewall(model));
    QM_TRY_ASSIGN(const MergedGrids grids, MergedGrids::from_model(model));
    return explain_checked(ExplainCall{model, matrix, measure, budget, verify, grids, mass, true});
}

Result<std::vector<FeatureSet>> table_supports(const Model& model, const BinnedMatrix& matrix, RefMeasure measure,
                                               const TableBudget& budget) {
    QM_TRY_ASSIGN(const TableBank bank, explain_bank_with_mass(model, matrix, measure, budget, false));
    std::set<FeatureSet> all;
    for (const EffectTable& t : bank.tables) all.insert(t.u);
    for (const FactoredEffect& f : bank.factored) all.insert(f.u);
    return std::vector<FeatureSet>(all.begin(), all.end());
}

}  // namespace quorvel
