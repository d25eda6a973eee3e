/*
 * Builds a library of boosted models over a hyperparameter grid and blends them by how well they
 * predict held-out rows. The rows are split first, then every member is fitted and scored on the
 * same held-out part. Repeated greedy selection over bootstrap draws of those rows turns the
 * stored scores into pick counts, and the averaged counts become the weights of the final soup.
 * Selection works on the stored raw scores alone, so no model is refitted or rescored while
 * picking.
 */
#include "greedy.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <numeric>
#include <optional>

#include "../data/exposure.hpp"
#include "../engine/boost/holdout.hpp"
#include "../engine/boost/loop.hpp"
#include "../engine/boost/update.hpp"
#include "../util/alloc.hpp"
#include "bags.hpp"
#include "fit_inputs.hpp"
#include "soup.hpp"

namespace quorvel {

namespace {

// The held-out rows and the rows the library trains on.
struct HoldoutSplit {
    std::vector<std::uint32_t> held;
    std::optional<std::vector<std::uint32_t>> train;  // absent: every row, with the caller's mask
};

// Held-out rows by the lowest seeded keys: the keys are those of selection
// bag 0's bootstrap draws, shared on purpose.
Result<HoldoutSplit> seeded_split(std::uint64_t seed, std::uint64_t n) {
    if (n < 2) return err_invalid_input("GreedySelect requires at least two rows for a held-out deviance split");
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
    QM_TRY(try_reserve(keyed, n, "holdout split"));
    for (std::uint64_t r = 0; r < n; ++r) keyed.emplace_back(seed_key(seed, 0, kTagRows, r), static_cast<std::uint32_t>(r));
    // Pairs compare by key and then by row, so equal keys still give one definite order.
    std::sort(keyed.begin(), keyed.end());
    // A fifth of the rows is held out, but at least one, and at least one stays for training: 12
    // rows hold out 2, while 3 rows give 3 / 5 = 0, raised to 1.
    const std::uint64_t n_hold = std::min(std::max<std::uint64_t>(n / 5, 1), n - 1);
    HoldoutSplit s;
    s.train.emplace();
    for (std::uint64_t i = 0; i < n; ++i) (i < n_hold ? s.held : *s.train).push_back(keyed[i].second);
    // Both parts are put back in ascending row order, since the key sort left them shuffled.
    std::sort(s.held.begin(), s.held.end());
    std::sort(s.train->begin(), s.train->end());
    return s;
}

Result<HoldoutSplit> holdout_rows(const FitRequest& fit_request, std::uint64_t n) {
    if (!fit_request.es_holdout) return seeded_split(fit_request.seed, n);
    QM_TRY_ASSIGN(RowPartition part, split_rows_by_mask(static_cast<std::uint32_t>(n), *fit_request.es_holdout));
    if (!part.valid)
        return err_invalid_input("GreedySelect requires at least one fixed_holdout row for a held-out deviance split");
    // The training part stays absent here, so members are fitted on the full design with the
    // caller's mask still in their request. The masked rows thus serve both as the members'
    // holdout and as the selection data.
    HoldoutSplit s;
    for (const std::size_t r : *part.valid) {
        if (r > std::numeric_limits<std::uint32_t>::max()) return err_internal("fixed_holdout row index exceeded u32");
        s.held.push_back(static_cast<std::uint32_t>(r));
    }
    return s;
}

// Held-out data H with its weights and offsets, and the training data T.
struct GreedyData {
    OwnedFitData hold;
    std::vector<float> hold_weight;
    std::optional<std::vector<float>> hold_offset;
    std::optional<OwnedFitData> train;  // absent: the caller's data
};

Result<GreedyData> greedy_data(const BinnedMatrix& matrix, std::span<const float> y, const FitRequest& fit_request,
                               const HoldoutSplit& split) {
    GreedyData d;
    QM_TRY_ASSIGN(d.hold, row_subset(matrix, y, fit_request.weight, fit_request.exposure, split.held));
    if (d.hold.weight) {
        // Later steps read hold_weight without asking whether weights were given; without any,
        // each held-out row counts as 1.
        d.hold_weight = *d.hold.weight;
    } else {
        QM_TRY_ASSIGN(d.hold_weight, try_alloc<float>(split.held.size(), "held-out weight", 1.0f));
    }
    if (split.train) {
        QM_TRY_ASSIGN(d.train, row_subset(matrix, y, fit_request.weight, fit_request.exposure, *split.train));
    }
    if (d.hold.exposure) {
        QM_TRY_ASSIGN(d.hold_offset, compute_offset(*d.hold.exposure, split.held.size()));
    }
    return d;
}

struct MemberChoice {
    std::uint16_t max_bin = 0;
    float lambda = 0.0f;
    float learning_rate = 0.0f;
    std::uint32_t n_trees = 0;
    std::uint8_t max_order = 0;
    float random_strength = 0.0f;
};

// Member i's grid point: a mixed-radix decomposition, max_bin fastest.
Result<MemberChoice> member_choice(const HpGrid& g, std::uint64_t i) {
    MemberChoice c;
    // The order of these calls defines the grid numbering, so swapping two would assign other
    // settings to the same index. With 2 max_bin values and 3 lambdas, index 3 takes max_bin entry
    // 3 % 2 = 1 and then lambda entry (3 / 2) % 3 = 1.
    QM_TRY_ASSIGN(c.max_bin, hp_choice_at::take(g.max_bin, i));
    QM_TRY_ASSIGN(c.lambda, hp_choice_at::take(g.lambda, i));
    QM_TRY_ASSIGN(c.learning_rate, hp_choice_at::take(g.learning_rate, i));
    QM_TRY_ASSIGN(c.n_trees, hp_choice_at::take(g.n_trees, i));
    QM_TRY_ASSIGN(c.max_order, hp_choice_at::take(g.max_interaction_order, i));
    QM_TRY_ASSIGN(c.random_strength, hp_choice_at::take(g.random_strength, i));
    return c;
}

// Borrowed views shared by all member fits; everything pointed to must outlive the library loop.
struct LibraryInputs {
    const Config* base = nullptr;
    const FitRequest* fit_request = nullptr;
    const BinnedMatrix* matrix = nullptr;
    std::span<const float> y;
    const CatEncoderStore* encoders = nullptr;
    const GreedyData* data = nullptr;
};

Result<LibraryMember> fit_member(const LibraryInputs& in, const HpGrid& grid, std::uint64_t i) {
    QM_TRY_ASSIGN(const MemberChoice c, member_choice(grid, i));
    Config config = *in.base;
    config.n_trees = c.n_trees;
    config.learning_rate = c.learning_rate;
    config.lambda = c.lambda;
    config.booster.random_strength = c.random_strength;
    // The grid values have replaced settings that were checked earlier, so the combined
    // configuration is checked again before training.
    QM_TRY(config.validate());

    const GreedyData& d = *in.data;
    FitRequest fit_request = *in.fit_request;
    fit_request.interaction.max_order = c.max_order;
    const BinnedMatrix* matrix = in.matrix;
    std::span<const float> y = in.y;
    // With a separate training part, the design, targets, weights and exposure must all switch
    // together, because per-row inputs of the full data would no longer line up with the subset's
    // rows.
    if (d.train) {
        matrix = &d.train->matrix;
        y = d.train->y;
        fit_request.weight = std::nullopt;
        fit_request.exposure = std::nullopt;
        if (d.train->weight) fit_request.weight = std::span<const float>(*d.train->weight);
        if (d.train->exposure) fit_request.exposure = std::span<const float>(*d.train->exposure);
        fit_request.es_holdout = std::nullopt;
    }
    // The member's index enters the key, so two members that land on the same grid point still
    // draw from different key inputs.
    fit_request.seed = seed_key(in.fit_request->seed, i, kTagRows, i + c.max_bin);

    LibraryMember member;
    QM_TRY_ASSIGN(member.model, fit_single(config, *matrix, y, fit_request, *in.encoders));
    QM_TRY_ASSIGN(member.raw, try_alloc<float>(d.hold.y.size(), "held-out raw", 0.0f));
    // The scoring call below relies on this check having been made.
    QM_TRY(member.model.validate_binned_matrix(d.hold.matrix));
    QM_TRY(member.model.score_trees_prevalidated(d.hold.matrix, std::nullopt, member.raw));
    // The trees were scored without an offset, so the exposure offset is added here; the stored
    // scores are then complete, and selection can mix them directly.
    if (d.hold_offset)
        for (std::size_t r = 0; r < member.raw.size(); ++r) member.raw[r] += (*d.hold_offset)[r];
    QM_TRY_ASSIGN(const float dev, in.fit_request->objective->deviance(d.hold.y, member.raw, d.hold_weight));
    member.deviance = static_cast<double>(dev);
    return member;
}

// Member indices by held-out deviance (total order), ties by index.
std::vector<std::size_t> rank_members(std::span<const LibraryMember> library) {
    std::vector<std::size_t> rank(library.size());
    std::iota(rank.begin(), rank.end(), std::size_t{0});
    // Strong ordering gives even NaN a fixed place, which keeps the comparison valid for sorting.
    // Deviances 0.5, 0.3, 0.5 rank as members 1, 0, 2.
    std::stable_sort(rank.begin(), rank.end(), [&](std::size_t a, std::size_t b) {
        return std::strong_order(library[a].deviance, library[b].deviance) == std::strong_ordering::less;
    });
    return rank;
}

struct SelectionInputs {
    std::span<const LibraryMember> library;
    std::span<const float> y;
    std::span<const float> w;
    const Loss* loss = nullptr;
    std::span<const std::size_t> rank;
    std::uint8_t seed_top_n = 0;
};

// One selection bag: n picks with replacement; returns the pick counts.
Result<std::vector<std::uint32_t>> selection_bag(const SelectionInputs& in, std::span<const std::uint32_t> boot) {
    const std::size_t n = in.library.size();
    std::vector<std::uint32_t> counts(n, 0);
    // The first pick is the best of the seed_top_n top-ranked members, judged again on this bag's
    // bootstrap rows. Candidates come in rank order, so a tie needs the explicit index test to go
    // to the lower index.
    std::optional<std::size_t> first;
    double first_dev = 0.0;
    for (std::size_t t = 0; t < in.seed_top_n; ++t) {
        const std::size_t j = in.rank[t];
        QM_TRY_ASSIGN(const double dev, deviance_for_rows(*in.loss, in.y, in.library[j].raw, in.w, boot));
        if (!first || dev < first_dev || (dev == first_dev && j < *first)) first = j, first_dev = dev;
    }
    // A first pick exists because the caller has rejected a seed_top_n of zero.
    ++counts[*first];
    std::vector<float> mix = in.library[*first].raw;
    std::vector<float> candidate, best_candidate;
    QM_TRY(try_resize(candidate, mix.size(), "GreedySelect raw mix"));
    // Each round adds the member whose inclusion gives the lowest deviance, even if that is higher
    // than the current mix's. Members may be picked again, and the counts end up summing to n.
    for (std::size_t k = 1; k < n; ++k) {
        std::optional<std::size_t> best;
        double best_dev = 0.0;
        const float fk = static_cast<float>(k);
        const float fk1 = static_cast<float>(k + 1);
        for (std::size_t j = 0; j < n; ++j) {
            const std::vector<float>& raw = in.library[j].raw;
            if (raw.size() != mix.size()) return err_shape("GreedySelect raw vectors have different lengths");
            for (std::size_t r = 0; r < mix.size(); ++r) {
                // The mix is the running mean of the k picks so far: with k = 2, mix 0.5 and a new
                // score of 2.0, the candidate is (0.5 * 2 + 2.0) / 3 = 1.0.
                candidate[r] = (mix[r] * fk + raw[r]) / fk1;
                if (!std::isfinite(candidate[r])) return err_invalid_input("GreedySelect mixed raw score is not finite");
            }
            QM_TRY_ASSIGN(const double dev, deviance_for_rows(*in.loss, in.y, candidate, in.w, boot));
            // Members are visited by ascending index, so the strict comparison leaves ties with
            // the lower one.
            if (!best || dev < best_dev) {
                best = j;
                best_dev = dev;
                best_candidate.swap(candidate);
                // The swap saves a copy but hands back the previous best buffer, which is empty
                // the first time, so it is sized again before the next member writes to it.
                QM_TRY(try_resize(candidate, mix.size(), "GreedySelect raw mix"));
            }
        }
        ++counts[*best];
        mix.swap(best_candidate);
    }
    return counts;
}

}  // namespace

Result<std::vector<double>> greedy_selection_weights(std::span<const LibraryMember> library,
                                                     std::span<const float> y_hold, std::span<const float> w_hold,
                                                     const Loss& loss, std::uint64_t seed,
                                                     std::uint16_t selection_bags, std::uint8_t seed_top_n) {
    const std::size_t n = library.size();
    if (n == 0) return err_config("GreedySelect requires at least one library member");
    // The upper bound on seed_top_n also keeps the first-pick loop from reading past the end of
    // the ranking.
    if (selection_bags == 0 || seed_top_n == 0 || seed_top_n > n)
        return err_config("GreedySelect selection_bags and seed_top_n are inconsistent");
    const std::vector<std::size_t> rank = rank_members(library);
    std::vector<double> weights(n, 0.0);
    const std::size_t n_hold = y_hold.size();
    if (n_hold == 0) return err_invalid_input("GreedySelect holdout set must be non-empty");
    if (n_hold > std::numeric_limits<std::uint32_t>::max())
        return err_invalid_input("GreedySelect bootstrap supports at most u32::MAX rows");
    const SelectionInputs in{library, y_hold, w_hold, &loss, rank, seed_top_n};
    QM_TRY_ASSIGN(std::vector<std::uint32_t> boot, try_alloc<std::uint32_t>(n_hold, "GreedySelect bootstrap"));
    for (std::uint16_t b = 0; b < selection_bags; ++b) {
        // Each bag draws as many held-out rows as there are, with replacement, from the seed, bag
        // number and position alone; the buffer is overwritten for each bag.
        for (std::size_t k = 0; k < n_hold; ++k)
            boot[k] = static_cast<std::uint32_t>(seed_key(seed, b, kTagRows, k) % n_hold);
        QM_TRY_ASSIGN(const std::vector<std::uint32_t> counts, selection_bag(in, boot));
        // Each bag adds shares that sum to 1, so after dividing by the number of bags the weights
        // do too, up to rounding. With 3 members and two bags counting 2, 1, 0 and 1, 2, 0, the
        // weights are 0.5, 0.5 and 0.
        for (std::size_t j = 0; j < n; ++j) weights[j] += static_cast<double>(counts[j]) / static_cast<double>(n);
    }
    for (double& w : weights) w /= static_cast<double>(selection_bags);
    return weights;
}

Result<Model> fit_greedy_select(const Config& config, const BinnedMatrix& matrix, std::span<const float> y,
                                const FitRequest& fit_request, const CatEncoderStore& cat_encoders) {
    QM_TRY(validate_ensemble_fit_inputs(config, matrix, y.size(), fit_request));
    // The configuration must hold greedy-select settings here, because the result is dereferenced
    // without a test.
    const EnsembleSpec::GreedySelect strategy = *config.booster.ensemble.greedy_select();
    Config base = config;
    // Members are single models, so their shared base configuration drops the ensemble setting.
    base.booster.ensemble = EnsembleSpec{};

    QM_TRY_ASSIGN(const HoldoutSplit split, holdout_rows(fit_request, matrix.n_rows));
    QM_TRY_ASSIGN(const GreedyData data, greedy_data(matrix, y, fit_request, split));
    const LibraryInputs inputs{&base, &fit_request, &matrix, y, &cat_encoders, &data};
    std::vector<LibraryMember> library;
    QM_TRY(try_reserve(library, strategy.library_size, "GreedySelect library"));
    for (std::uint64_t i = 0; i < strategy.library_size; ++i) {
        QM_TRY_ASSIGN(LibraryMember m, fit_member(inputs, strategy.grid, i));
        library.push_back(std::move(m));
    }
    QM_TRY_ASSIGN(const std::vector<double> weights,
                  greedy_selection_weights(library, data.hold.y, data.hold_weight, *fit_request.objective, fit_request.seed,
                                           strategy.selection_bags, strategy.seed_top_n));
    std::vector<WeightedModel> members;
    QM_TRY(try_reserve(members, library.size(), "GreedySelect soup"));
    // Members that were never picked are left out, and the kept weights still sum to 1. Every bag
    // picks at least one member, so the soup is not empty. The models are moved out, so the
    // library must not be used for scoring after this loop.
    for (std::size_t j = 0; j < library.size(); ++j)
        if (weights[j] > 0.0) members.push_back(WeightedModel{std::move(library[j].model), weights[j]});
    return soup_models(members);
}

}  // namespace quorvel
