// Outer-bag training: each bag is one boosted fit on its own seeded draw of
// the fit rows; bags run in parallel, are merged into an equal-weight soup
// that records which rows each bag saw, and optionally get an out-of-bag
// cell correction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "../cat/encoder.hpp"
#include "../data/bin.hpp"
#include "../error.hpp"
#include "../model/config.hpp"
#include "../model/model.hpp"
#include "../util/alloc.hpp"
#include "../util/parallel.hpp"
#include "bags.hpp"

namespace quorvel {

// Bag k trains with seed_key(seed, k, 2, 0): the key of its first bootstrap
// draw and of its holdout mask, shared on purpose so a bag is reproducible
// from the seed and its index alone.
std::uint64_t bag_seed(std::uint64_t seed, std::uint32_t bag) noexcept;

// How every bag of a bagged fit draws its rows.
struct BagDrawPlan {
    const FitRequest* fit_request = nullptr;  // its seed, holdout mask, bag groups and weights
    std::optional<float> validation_fraction;
    std::uint64_t n_rows = 0;
    std::uint64_t m = 0;       // bag size
    bool subsampling = false;  // without replacement
    std::optional<std::vector<std::uint32_t>> strata;

    std::optional<std::span<const std::uint32_t>> strata_view() const {
        if (!strata) return std::nullopt;
        return std::span<const std::uint32_t>(*strata);
    }
};

// One bag's rows (fit-row indices, repeats allowed) and its early-stopping
// mask over them.
struct BagDraw {
    std::vector<std::uint32_t> rows;
    std::optional<std::vector<bool>> mask;
};

// A bag's own fit inputs: the parent's, with the bag's weights and exposure,
// its holdout mask (owned here), no bag groups and the bag's seed.
struct BagFitRequest {
    FitRequest fit_request;
    std::unique_ptr<bool[]> mask;
};

// Nearest integer to n * subsample, halves away from zero, saturating; at
// least one row and at most n.
std::uint64_t bag_size_of(std::uint64_t n, float subsample);

BagDrawPlan bag_draw_plan(const FitRequest& fit_request, std::optional<float> validation_fraction, std::uint64_t n_rows,
                          float bag_subsample, std::optional<std::vector<std::uint32_t>> strata);

// Bag `bag`'s rows: by groups, subagging or bootstrap; beside an explicit
// holdout (appended, every bag stopping early on it) when the fit has one;
// then repaired so that its training part has positive weight.
Result<BagDraw> draw_bag(const BagDrawPlan& plan, std::uint32_t bag);

BagFitRequest bag_fit_request(const FitRequest& fit_request, const OwnedFitData& data, const BagDraw& draw, std::uint64_t seed);

// One bag ready to fit: its draw, the drawn rows' data and its fit inputs
// (which point into the data and the mask they own).
struct BagFit {
    BagDraw draw;
    OwnedFitData data;
    BagFitRequest inputs;
};

// Bag `bag` of the plan's fit: drawn, its rows gathered (their exposure too
// when `with_exposure`) and its fit inputs under `seed`.
Result<BagFit> prepare_bag_fit(const BagDrawPlan& plan, const BinnedMatrix& x, std::span<const float> y,
                               std::uint32_t bag, std::uint64_t seed, bool with_exposure);

// Runs `run(bag)` for every bag on the current pool, each bag in its own
// slot; results in bag order.
template <class Run>
auto run_every_bag(std::uint16_t n_bags, const char* what, Run&& run)
    -> Result<std::vector<typename std::invoke_result_t<Run&, std::size_t>::value_type>> {
    using T = typename std::invoke_result_t<Run&, std::size_t>::value_type;
    std::vector<std::optional<T>> slots(n_bags);
    QM_TRY(parallel_chunks(n_bags, [&](std::size_t b) -> Status {
        QM_TRY_ASSIGN(slots[b], run(b));
        return {};
    }));
    std::vector<T> out;
    QM_TRY(try_reserve(out, n_bags, what));
    for (std::optional<T>& s : slots) out.push_back(std::move(*s));
    return out;
}

// Per fit row: whether the bag holds it.
Result<std::vector<bool>> in_bag_mask(std::uint64_t n_rows, std::span<const std::uint32_t> rows);
// The rows a bag does not hold, ascending.
Result<std::vector<std::uint32_t>> out_of_bag_rows(const std::vector<bool>& in_bag);

// A row group that every bag holds whole cannot leave anything out of bag:
// bag groups need a bag_subsample below 1.
Status check_group_subagging(const FitRequest& fit_request, float bag_subsample);

Result<Model> fit_outer_bag(const Config& config, const BinnedMatrix& x, std::span<const float> y,
                            const FitRequest& fit_request, float bag_subsample, std::uint16_t n_bags,
                            std::optional<CellRefit> cell_refit, const CatEncoderStore& cat_encoders);

}  // namespace quorvel
