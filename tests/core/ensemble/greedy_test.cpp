/*
 * Checks greedy ensemble selection, first as arithmetic and then as a full fit. The selection
 * tests feed hand-made libraries, that is raw predictions plus a deviance for ranking, to
 * greedy_selection_weights and compare the resulting weights or refusals. A separate test pins how
 * a running index is decoded into grid choices. The final tests run the whole path through fit,
 * where results depend on the data, so they check bounds, validity, repeatability and errors
 * instead of exact weights.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "boost_fit_fixture.hpp"
#include "core/ensemble/bags.hpp"
#include "core/ensemble/dispatch.hpp"
#include "core/ensemble/greedy.hpp"
#include "core/loss/objectives.hpp"

namespace ensemble_greedy_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

LibraryMember member(std::vector<float> raw, double deviance) {
    LibraryMember m;
    m.raw = std::move(raw);
    m.deviance = deviance;
    return m;
}

Config greedy_config(std::uint16_t library_size) {
    Config c;
    c.n_trees = 6;
    c.learning_rate = 0.2f;
    EnsembleSpec::GreedySelect g;
    // The lists span 2 * 2 * 1 * 2 * 1 * 1 = 8 combinations, so the library sizes of 5 and 2 used
    // below never run past the grid.
    g.grid.max_bin = {32, 64};
    g.grid.lambda = {1.0f, 20.0f};
    g.grid.learning_rate = {0.3f};
    g.grid.n_trees = {4, 8};
    g.grid.max_interaction_order = {2};
    g.grid.random_strength = {0.0f};
    g.library_size = library_size;
    g.selection_bags = 3;
    g.seed_top_n = 2;
    c.booster.ensemble.kind = g;
    return c;
}

}  // namespace

TEST(GreedySelect, WeightsOfAHandWorkedLibrary) {
    const Loss& loss = squared_error_loss();
    const std::vector<float> y = {0, 0, 0}, w = {1, 1, 1};
    // A and B tie on deviance, so A (lower index) ranks first. Picks: A; then
    // B (the mix of A and B is exact); then A and B tie again, A wins: 2:1:0.
    const std::vector<LibraryMember> lib = {member({1, 1, 1}, 1.0), member({-1, -1, -1}, 1.0),
                                            member({3, 3, 3}, 9.0)};
    // Within a member the three rows are equal, so resampling them changes no score and the
    // weights must be the same for any number of bags. At the third pick A gives a mean of 1/3 and
    // B of -1/3, both with squared error 1/9, while the third member gives 1.
    for (const std::uint16_t bags : {1, 3, 5}) {
        const std::vector<double> weights = *greedy_selection_weights(lib, y, w, loss, 11, bags, 1);
        EXPECT_NEAR(weights[0], 2.0 / 3.0, 1e-12);
        EXPECT_NEAR(weights[1], 1.0 / 3.0, 1e-12);
        EXPECT_EQ(weights[2], 0.0);
    }
    // Identical members: every tie goes to member 0.
    const std::vector<LibraryMember> same = {member({1, 2, 3}, 1.0), member({1, 2, 3}, 1.0)};
    EXPECT_EQ(*greedy_selection_weights(same, y, w, loss, 3, 2, 2), (std::vector<double>{1.0, 0.0}));
    const std::vector<LibraryMember> alone = {member({5, 5, 5}, 25.0)};
    EXPECT_EQ(*greedy_selection_weights(alone, y, w, loss, 3, 4, 1), std::vector<double>{1.0});
}

TEST(GreedySelect, WeightsSumToOneInTwelfths) {
    const Loss& loss = squared_error_loss();
    std::vector<float> y(40), w(40, 1.0f);
    std::vector<LibraryMember> lib(4);
    for (std::size_t r = 0; r < y.size(); ++r) {
        y[r] = std::sin(0.7f * static_cast<float>(r));
        // Members share the signal but their errors are shifted in phase, so blends can beat
        // single members and the weights are not trivial.
        for (std::size_t j = 0; j < 4; ++j) lib[j].raw.push_back(y[r] + 0.3f * std::cos(1.3f * (r + 5 * j)));
    }
    // Deviances are assigned rather than computed, which fixes the ranking as 0, 1, 2, 3 whatever
    // the raw values are.
    for (std::size_t j = 0; j < 4; ++j) lib[j].deviance = static_cast<double>(j);
    const std::vector<double> weights = *greedy_selection_weights(lib, y, w, loss, 21, 3, 2);
    EXPECT_NEAR(std::accumulate(weights.begin(), weights.end(), 0.0), 1.0, 1e-12);
    // Weights are pick counts over a common total: 3 bags times 4 members gives 12, so v * 12 must
    // be a whole number up to rounding.
    for (const double v : weights) EXPECT_NEAR(v * 12.0, std::round(v * 12.0), 1e-9);
    EXPECT_EQ(weights, *greedy_selection_weights(lib, y, w, loss, 21, 3, 2));
}

TEST(GreedySelect, SelectionRefusals) {
    const Loss& loss = squared_error_loss();
    const std::vector<float> y = {0}, w = {1};
    // The second member has two values for a single holdout row. This library also goes into the
    // two calls before the last, so the settings and the empty holdout must be checked before the
    // vector lengths.
    const std::vector<LibraryMember> lib = {member({1}, 1.0), member({1, 2}, 1.0)};
    EXPECT_EQ(err(greedy_selection_weights({}, y, w, loss, 0, 1, 1)),
              "invalid config: GreedySelect requires at least one library member");
    EXPECT_EQ(err(greedy_selection_weights(lib, y, w, loss, 0, 1, 3)),
              "invalid config: GreedySelect selection_bags and seed_top_n are inconsistent");
    EXPECT_EQ(err(greedy_selection_weights(lib, {}, {}, loss, 0, 1, 1)),
              "invalid input: GreedySelect holdout set must be non-empty");
    EXPECT_EQ(err(greedy_selection_weights(lib, y, w, loss, 0, 1, 1)),
              "shape mismatch: GreedySelect raw vectors have different lengths");
}

TEST(GreedySelect, GridDigits) {
    // Six members over lists of 2 and 3 candidates: max_bin is the fast digit.
    const std::vector<int> two = {10, 20}, three = {1, 2, 3};
    std::vector<std::pair<int, int>> seen;
    for (std::uint64_t i = 0; i < 7; ++i) {
        std::uint64_t q = i;
        // take uses up q: it picks the entry at q modulo the list size and leaves the quotient for
        // the next list, so call order decides which digit is fast. For i = 3, 3 % 2 = 1 gives 20
        // and leaves q = 1, which gives 2. At i = 6 the index wraps to the first pair.
        const int a = *hp_choice_at::take(two, q);
        const int b = *hp_choice_at::take(three, q);
        seen.emplace_back(a, b);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{10, 1}, {20, 1}, {10, 2}, {20, 2}, {10, 3}, {20, 3}, {10, 1}}));
    std::uint64_t q = 0;
    // An empty list has no valid modulus, so it must be refused before the division.
    EXPECT_EQ(err(hp_choice_at::take(std::vector<int>{}, q)), "invalid config: HpGrid candidate lists must be non-empty");
}

TEST(GreedySelect, FitsASoupOfTheSelectedMembers) {
    const Poisson poisson;
    const Portfolio p = make_portfolio(2000, 5);
    const BinnedMatrix m = bin_portfolio(p);
    FitRequest s;
    s.objective = &poisson;
    s.exposure = std::span<const float>(p.exposure);
    s.seed = 17;
    const Config c = greedy_config(5);
    const auto model = fit(c, m, p.y, s, CatEncoderStore{});
    ASSERT_TRUE(model) << err(model);
    ASSERT_TRUE(model->bag_partition);
    EXPECT_GE(model->bag_partition->size(), 1u);
    // Which members get weight depends on the data, so only the range is fixed: at least one
    // member, at most the library size.
    EXPECT_LE(model->bag_partition->size(), 5u);
    EXPECT_TRUE(model->validate());
    // Same request and seed, so the second fit must match the first exactly, not just closely.
    const auto again = fit(c, m, p.y, s, CatEncoderStore{});
    EXPECT_TRUE(*again == *model);

    // The explicit holdout path needs at least one marked row.
    const std::unique_ptr<bool[]> none = std::make_unique<bool[]>(p.y.size());
    s.es_holdout = std::span<const bool>(none.get(), p.y.size());
    EXPECT_EQ(err(fit(c, m, p.y, s, CatEncoderStore{})),
              "invalid input: GreedySelect requires at least one fixed_holdout row for a held-out deviance split");
    // The flags are still all false, so the length check has to come before the search for a
    // marked row.
    s.es_holdout = std::span<const bool>(none.get(), 10);
    EXPECT_EQ(err(fit(c, m, p.y, s, CatEncoderStore{})), "shape mismatch: fixed_holdout len 10 != n_rows 2000");
}

TEST(GreedySelect, TinyInputs) {
    const Portfolio p = make_portfolio(1, 5);
    const BinnedMatrix m = bin_portfolio(p);
    // With no fixed holdout the deviance split is carved from the rows themselves, and one row
    // cannot fill both sides.
    EXPECT_EQ(err(fit(greedy_config(2), m, p.y, FitRequest{}, CatEncoderStore{})),
              "invalid input: GreedySelect requires at least two rows for a held-out deviance split");
}

}  // namespace ensemble_greedy_test
