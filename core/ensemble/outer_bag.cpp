/*
 * Trains the bags of an outer-bagged model and merges them into one. fit_outer_bag builds a shared
 * BagPlan, and run_bag then draws rows, gathers their data, fits a model and records which rows
 * the bag held. When a cell refit is requested, each bag also scores the rows it missed, and those
 * scores feed apply_oob_correction after the merge. Draws depend on the seed and the bag index,
 * not on the order in which bags run. The drawing helpers are exposed separately, so a bag can be
 * prepared without going through fit_outer_bag.
 */
#include "outer_bag.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

#include "../engine/boost/holdout.hpp"
#include "../engine/boost/loop.hpp"
#include "../util/alloc.hpp"
#include "../format.hpp"
#include "../util/parallel.hpp"
#include "../util/profiler.hpp"
#include "bags.hpp"
#include "fit_inputs.hpp"
#include "oob_correction.hpp"
#include "soup.hpp"

namespace quorvel {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// What every bag task reads; shared read-only except the scoring clock.
struct BagPlan {
    BagDrawPlan draw;
    // The pointers here are borrowed from fit_outer_bag's arguments and locals, which must stay
    // alive until the last bag has finished.
    const Config* bag_config = nullptr;
    const BinnedMatrix* x = nullptr;
    std::span<const float> y;
    const FitRequest* fit_request = nullptr;
    const CatEncoderStore* encoders = nullptr;
    std::uint64_t n_rows = 0;
    bool score_oob = false;
    bool profiling = false;
    double weight = 0.0;
    // Bags add to this concurrently, hence the atomic; it also makes the plan non-copyable, so
    // tasks take it by reference.
    std::atomic<std::uint64_t> oob_ns{0};
};

// oob stays empty unless a refit was requested, while in_bag is filled for each bag because the
// merged model records it.
struct BagResult {
    WeightedModel member;
    std::optional<BagOob> oob;
    std::vector<bool> in_bag;
};

// The bag's own scores at the rows it did not see.
Result<BagOob> score_out_of_bag(BagPlan& p, const Model& model, const std::vector<bool>& in_bag) {
    const auto t0 = Clock::now();
    QM_TRY_ASSIGN(const std::vector<std::uint32_t> outside, out_of_bag_rows(in_bag));
    BagOob oob;
    // Sized to all fit rows so that oob_scores can index it by fit row; entries at in-bag rows
    // carry no meaning.
    QM_TRY_ASSIGN(oob.raw, try_alloc<float>(p.n_rows, "out-of-bag raw", 0.0f));
    QM_TRY(model.score_trees_rows(*p.x, outside, oob.raw));
    // Copied rather than moved, because the caller still needs the mask for the merged model's
    // membership record.
    oob.in_bag = in_bag;
    if (p.profiling)
        p.oob_ns.fetch_add(static_cast<std::uint64_t>(
                               std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()),
                           std::memory_order_relaxed);
    return oob;
}

Result<BagResult> run_bag(BagPlan& p, std::size_t index) {
    // Seeds and draws take a 32-bit bag index, and a silent wrap would make two bags draw the same
    // rows.
    if (index > std::numeric_limits<std::uint32_t>::max()) return err_internal("OuterBag bag index exceeded u32");
    const auto k = static_cast<std::uint32_t>(index);
    QM_TRY_ASSIGN(const BagFit bag, prepare_bag_fit(p.draw, *p.x, p.y, k, bag_seed(p.fit_request->seed, k), true));
    Config bag_config = *p.bag_config;
    // Each task changes its own copy of the config, so concurrent bags do not overwrite each
    // other's index.
    bag_config.bag_index = k;

    BagResult out;
    QM_TRY_ASSIGN(out.member.model,
                  fit_single(bag_config, bag.data.matrix, bag.data.y, bag.inputs.fit_request, *p.encoders));
    out.member.weight = p.weight;
    // Built from the full draw, including rows set aside for early stopping. These influenced
    // where the fit stopped, so they do not count as out of bag; an explicit holdout row is
    // therefore in every bag.
    QM_TRY_ASSIGN(out.in_bag, in_bag_mask(p.n_rows, bag.draw.rows));
    if (p.score_oob) {
        QM_TRY_ASSIGN(out.oob, score_out_of_bag(p, out.member.model, out.in_bag));
    }
    return out;
}

}  // namespace

std::uint64_t bag_seed(std::uint64_t seed, std::uint32_t bag) noexcept { return seed_key(seed, bag, kTagRows, 0); }

// Nearest integer to n * subsample, halves away from zero, saturating; at
// least one row and at most n.
std::uint64_t bag_size_of(std::uint64_t n, float subsample) {
    // For example, 10 rows at 0.25 give 2.5, which rounds to 3.
    const double r = std::round(static_cast<double>(n) * static_cast<double>(subsample));
    std::uint64_t m = 0;
    // The literal becomes 2^64 as a double. Converting a value that large to a 64-bit integer is
    // undefined, so it is caught before the cast.
    if (r >= 18446744073709551615.0)
        m = std::numeric_limits<std::uint64_t>::max();
    else if (r > 0.0)
        m = static_cast<std::uint64_t>(r);
    // A zero, negative or NaN product leaves m at 0 and ends up as one row.
    return m == 0 ? 1 : std::min(m, n);
}

namespace {

// Bag groups take precedence over plain subsampling. The bootstrap ignores p.m and draws as many
// rows as the fit has, with repeats.
Result<BagDraw> draw_all_rows(const BagDrawPlan& p, std::uint32_t k) {
    const FitRequest& fit_request = *p.fit_request;
    const std::uint64_t seed = fit_request.seed;
    BagDraw d;
    if (fit_request.bag_groups) {
        QM_TRY_ASSIGN(d.rows, group_subagging_rows(seed, k, *fit_request.bag_groups, p.strata_view(), p.m));
    } else if (p.subsampling) {
        QM_TRY_ASSIGN(d.rows, subagging_rows_dispatch(seed, k, p.n_rows, p.strata_view(), p.m));
    } else {
        QM_TRY_ASSIGN(d.rows, bootstrap_rows(seed, k, p.n_rows, p.n_rows));
    }
    // A bag drawn without replacement gets no mask here, so its fit request carries no es_holdout.
    // The bootstrap mask is built from the drawn rows, repeats included.
    if (!p.subsampling) {
        QM_TRY_ASSIGN(d.mask, bootstrap_holdout_mask(d.rows, p.validation_fraction, seed, k,
                                                     p.strata_view()));
    }
    return d;
}

// With an explicit holdout, bags draw among the other rows and every bag
// stops early on the whole holdout.
Result<BagDraw> draw_beside_holdout(const BagDrawPlan& p, std::uint32_t k) {
    const FitRequest& fit_request = *p.fit_request;
    const std::span<const bool> held = *fit_request.es_holdout;
    std::vector<std::uint32_t> eligible;
    QM_TRY(try_reserve(eligible, p.n_rows, "bag eligible rows"));
    for (std::uint64_t i = 0; i < p.n_rows; ++i)
        if (!held[i]) eligible.push_back(static_cast<std::uint32_t>(i));
    const std::uint64_t e = eligible.size();
    // Shrinks the bag size to the eligible part of the rows: with 100 rows, m = 50 and 20 held
    // out, the bag draws ceil(50 * 80 / 100) = 40. The maximum below keeps at least one.
    const double scaled = std::ceil(static_cast<double>(p.m) * static_cast<double>(e) / static_cast<double>(p.n_rows));
    const std::uint64_t m = std::max<std::uint64_t>(1, scaled > 0.0 ? static_cast<std::uint64_t>(scaled) : 0);
    std::optional<std::vector<std::uint32_t>> strata;
    if (p.strata) {
        // The draws work on positions within eligible, so strata, and groups further down, must be
        // re-indexed to the same positions.
        QM_TRY_ASSIGN(strata, gather_strata(*p.strata, eligible));
    }
    std::optional<std::span<const std::uint32_t>> strata_view;
    if (strata) strata_view = std::span<const std::uint32_t>(*strata);
    std::vector<std::uint32_t> picks;
    if (fit_request.bag_groups) {
        QM_TRY_ASSIGN(const std::vector<std::uint32_t> groups, gather_strata(*fit_request.bag_groups, eligible));
        QM_TRY_ASSIGN(picks, group_subagging_rows(fit_request.seed, k, groups, strata_view, m));
    } else if (p.subsampling) {
        QM_TRY_ASSIGN(picks, subagging_rows_dispatch(fit_request.seed, k, e, strata_view, m));
    } else {
        QM_TRY_ASSIGN(picks, bootstrap_rows(fit_request.seed, k, e, e));
    }
    BagDraw d;
    d.rows = std::move(picks);
    // Turns positions back into fit-row indices. With rows 1 and 3 of 5 held out, eligible is {0,
    // 2, 4} and picks {2, 0} become {4, 0}. Appending the holdout gives rows {4, 0, 1, 3} with
    // mask {0, 0, 1, 1}.
    for (std::uint32_t& r : d.rows) r = eligible[r];
    d.mask = std::vector<bool>(d.rows.size(), false);
    for (std::uint64_t i = 0; i < p.n_rows; ++i)
        if (held[i]) {
            d.rows.push_back(static_cast<std::uint32_t>(i));
            d.mask->push_back(true);
        }
    return d;
}


}  // namespace

// Keeps a pointer to fit_request, which must outlive the plan; strata are owned by the plan.
BagDrawPlan bag_draw_plan(const FitRequest& fit_request, std::optional<float> validation_fraction, std::uint64_t n_rows,
                          float bag_subsample, std::optional<std::vector<std::uint32_t>> strata) {
    BagDrawPlan p;
    p.fit_request = &fit_request;
    p.validation_fraction = validation_fraction;
    p.n_rows = n_rows;
    p.m = bag_size_of(n_rows, bag_subsample);
    p.subsampling = bag_subsample < 1.0f;
    p.strata = std::move(strata);
    return p;
}

Result<BagDraw> draw_bag(const BagDrawPlan& p, std::uint32_t bag) {
    BagDraw draw;
    if (p.fit_request->es_holdout) {
        QM_TRY_ASSIGN(draw, draw_beside_holdout(p, bag));
    } else {
        QM_TRY_ASSIGN(draw, draw_all_rows(p, bag));
    }
    // Runs last because it needs the finished rows together with their mask.
    QM_TRY(ensure_bag_training_mass(draw.rows, draw.mask, *p.fit_request));
    return draw;
}

// Replaces the row-indexed fields of the parent request, since the bag's matrix is indexed by
// drawn position and not by fit row. The result points into data, whose buffers must outlive it.
BagFitRequest bag_fit_request(const FitRequest& fit_request, const OwnedFitData& data, const BagDraw& draw, std::uint64_t seed) {
    BagFitRequest out;
    out.fit_request = fit_request;
    out.fit_request.weight = std::nullopt;
    out.fit_request.exposure = std::nullopt;
    if (data.weight) out.fit_request.weight = std::span<const float>(*data.weight);
    if (data.exposure) out.fit_request.exposure = std::span<const float>(*data.exposure);
    out.fit_request.es_holdout = std::nullopt;
    if (draw.mask) {
        // std::vector<bool> packs bits and cannot back a span of bool, so the mask is copied into
        // a plain array. Its heap address survives a move of the request, which keeps the span
        // valid.
        out.mask = std::make_unique<bool[]>(draw.mask->size());
        for (std::size_t i = 0; i < draw.mask->size(); ++i) out.mask[i] = (*draw.mask)[i];
        out.fit_request.es_holdout = std::span<const bool>(out.mask.get(), draw.mask->size());
    }
    out.fit_request.bag_groups = std::nullopt;
    out.fit_request.seed = seed;
    return out;
}

Result<BagFit> prepare_bag_fit(const BagDrawPlan& plan, const BinnedMatrix& x, std::span<const float> y,
                               std::uint32_t bag, std::uint64_t seed, bool with_exposure) {
    const FitRequest& fit_request = *plan.fit_request;
    BagFit out;
    QM_TRY_ASSIGN(out.draw, draw_bag(plan, bag));
    const std::optional<std::span<const float>> exposure = with_exposure ? fit_request.exposure : std::nullopt;
    QM_TRY_ASSIGN(out.data, row_subset(x, y, fit_request.weight, exposure, out.draw.rows));
    // Comes after the data is in its final member, because the request takes spans into it. Moving
    // the BagFit later keeps the vectors' heap buffers, and with them the spans.
    out.inputs = bag_fit_request(fit_request, out.data, out.draw, seed);
    return out;
}

Result<std::vector<bool>> in_bag_mask(std::uint64_t n_rows, std::span<const std::uint32_t> rows) {
    std::vector<bool> mask;
    QM_TRY(catch_allocation("in-bag mask", [&]() -> Status {
        mask.assign(n_rows, false);
        return {};
    }));
    for (const std::uint32_t r : rows) {
        if (r >= mask.size()) return err_oob("bag row escaped the fit rows");
        // Repeated rows from a bootstrap set the same entry again, so the mask records presence
        // and not multiplicity.
        mask[r] = true;
    }
    return mask;
}

Result<std::vector<std::uint32_t>> out_of_bag_rows(const std::vector<bool>& in_bag) {
    std::vector<std::uint32_t> outside;
    QM_TRY(catch_allocation("out-of-bag rows", [&]() -> Status {
        for (std::size_t i = 0; i < in_bag.size(); ++i)
            if (!in_bag[i]) outside.push_back(static_cast<std::uint32_t>(i));
        return {};
    }));
    return outside;
}

// A row group that every bag holds whole cannot leave anything out of bag.
Status check_group_subagging(const FitRequest& fit_request, float bag_subsample) {
    if (fit_request.bag_groups && !(bag_subsample < 1.0f))
        return err_config(
            "OuterBag with bag_groups draws whole groups without replacement, so bag_subsample {} puts every "
            "group in every bag; set bag_subsample below 1",
            bag_subsample);
    return {};
}


Result<Model> fit_outer_bag(const Config& config, const BinnedMatrix& x, std::span<const float> y,
                            const FitRequest& fit_request, float bag_subsample, std::uint16_t n_bags,
                            std::optional<CellRefit> cell_refit, const CatEncoderStore& cat_encoders) {
    QM_TRY(validate_ensemble_fit_inputs(config, x, y.size(), fit_request));
    Config bag_config = config;
    // Clears the ensemble settings so that the inner fits use the defaults instead of this bagging
    // setup.
    bag_config.booster.ensemble = EnsembleSpec{};
    // A single bag is a plain fit on all rows: no draw, no membership record and no cell refit,
    // even if one was requested.
    if (n_bags == 1) return fit_single(bag_config, x, y, fit_request, cat_encoders);
    QM_TRY(check_group_subagging(fit_request, bag_subsample));

    BagPlan plan;
    plan.draw = bag_draw_plan(fit_request, config.validation_fraction, x.n_rows, bag_subsample,
                              es_strata_for_loss(fit_request.objective->objective_tag().loss, y));
    plan.bag_config = &bag_config;
    plan.x = &x;
    plan.y = y;
    plan.fit_request = &fit_request;
    plan.encoders = &cat_encoders;
    plan.n_rows = x.n_rows;
    plan.score_oob = cell_refit.has_value();
    plan.profiling = prof::detail::env_present();
    // Equal weights sum to 1 up to rounding, as soup_models requires.
    plan.weight = 1.0 / static_cast<double>(n_bags);
    if (plan.profiling) {
        const double cols = static_cast<double>(x.data.size());
        prof::line(format("[mem] structures: shared X {:.0} MB ({} rows x {} feats, u8) | per-bag X ~{:.0} MB x {} "
                          "bags run concurrently\n",
                          cols * static_cast<double>(plan.n_rows) / 1e6, plan.n_rows, x.data.size(),
                          cols * static_cast<double>(plan.draw.m) / 1e6, n_bags));
        prof::mem("fit start");
    }

    auto t0 = Clock::now();
    QM_TRY_ASSIGN(std::vector<BagResult> bags,
                  run_every_bag(n_bags, "outer bags", [&](std::size_t k) { return run_bag(plan, k); }));
    const double loop_s = seconds_since(t0);
    prof::mem("after bag_loop");

    std::vector<WeightedModel> members;
    std::vector<BagOob> oob;
    std::vector<std::vector<bool>> masks;
    // Results arrive in bag order, so members, out-of-bag scores and masks stay aligned by bag
    // index.
    for (BagResult& b : bags) {
        members.push_back(std::move(b.member));
        if (b.oob) oob.push_back(std::move(*b.oob));
        masks.push_back(std::move(b.in_bag));
    }
    t0 = Clock::now();
    QM_TRY_ASSIGN(Model merged, soup_models(members));
    merged.bag_membership = std::move(masks);
    const double soup_s = seconds_since(t0);
    if (!cell_refit) {
        if (plan.profiling)
            prof::line(format("[outer-bag] bag_loop {:.2}s | soup {:.2}s | no cell_refit\n", loop_s, soup_s));
        return merged;
    }
    t0 = Clock::now();
    // Runs on the merged model because the supports come from the trees of all bags, while the
    // residuals use each bag's own scores at rows it missed.
    QM_TRY(apply_oob_correction(merged, oob, x, y, fit_request, *cell_refit));
    prof::mem("after cell_refit");
    if (plan.profiling)
        prof::line(format("[outer-bag] bag_loop {:.2}s (OOB-predict cpu-sum {:.2}s, overlaps fit) | soup {:.2}s | "
                          "cell_refit attach {:.2}s\n",
                          loop_s, static_cast<double>(plan.oob_ns.load()) / 1e9, soup_s, seconds_since(t0)));
    return merged;
}

}  // namespace quorvel
