/*
 * Feeds valid and deliberately broken inputs to validate_fit_request, validate_binned_matrix and
 * resolve_monotone and compares the outcome with the full expected text, which fixes both the
 * wording of an error and which of several errors wins. The table tests start from a valid value,
 * apply one case's edit to a fresh copy and turn the outcome into a string, with "ok" for success.
 * Reordering two checks or rewording a message therefore shows up as a failed comparison. The
 * remaining tests cover the choice of error in a large matrix under different thread counts, and
 * the mapping from feature names to one byte per model axis.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "core/engine/boost/inputs.hpp"

namespace engine_boost_inputs_test {

using namespace quorvel;

namespace {

// Folds success and failure into one string, so a table row needs a single expected value and a
// mismatch prints the real message.
std::string config_error(const Config& cfg, const FitRequest& fit_request) {
    auto s = validate_fit_request(cfg, fit_request);
    return s ? std::string("ok") : s.error().render();
}

// The valid starting point for the matrix cases. Each grid has n_bins equal to its border count
// plus 2 (1 border gives 3 bins, 2 borders give 4), and the columns stay inside those ranges.
// Edits rely on these exact sizes, so changing them changes the expected messages.
BinnedMatrix small_matrix() {
    BinnedMatrix m;
    m.n_rows = 3;
    m.data = {{0, 1, 2}, {1, 3, 0}};
    m.grids = {BorderGrid{{0.5f}, 3, 0}, BorderGrid{{1.0f, 2.0f}, 4, 0}};
    m.provenance = {AxisProvenance{FeatureId{0}, AxisKind::numeric()}, AxisProvenance{FeatureId{1}, AxisKind::numeric()}};
    return m;
}

}  // namespace

TEST(BoostInputs, FitRequestChecksInOrder) {
    Config ridge;
    ridge.booster.refit = RidgeRefit{};
    Config bag_refit;
    // The two bag configs differ in the cell refit alone, so the monotone case that fails and the
    // one that passes isolate the refit as the cause.
    bag_refit.booster.ensemble.kind = EnsembleSpec::OuterBag{CellRefit{1.0, 2.0}, 1.0f, 2};
    Config bag_plain;
    bag_plain.booster.ensemble.kind = EnsembleSpec::OuterBag{std::nullopt, 1.0f, 2};

    struct Case {
        const char* name;
        Config cfg;
        std::function<void(FitRequest&)> edit;
        std::string want;
    };
    // The untouched request passes with ridge, so the default depth must be 3: the range starts
    // there and ridge rejects more. For beta, -0.0 passes because it is not below zero, while NaN
    // needs a test of its own, since NaN < 0 is false.
    const Case cases[] = {
        {"defaults pass", {}, [](FitRequest&) {}, "ok"},
        {"cell refit with monotone", bag_refit,
         [](FitRequest& s) {
             // Two rules are broken at once, monotone with a cell refit and order 0. The expected
             // text names the cell refit, so that check has to come before the range checks.
             s.monotone["f0"] = MonoSign::Increasing;
             s.interaction.max_order = 0;
         },
         "invalid config: cell_refit is incompatible with monotone constraints"},
        {"bagging without cell refit allows monotone", bag_plain,
         [](FitRequest& s) { s.monotone["f0"] = MonoSign::Increasing; }, "ok"},
        {"order 0", {}, [](FitRequest& s) { s.interaction.max_order = 0; },
         "invalid config: interaction.max_order must be in 1..=8, got 0"},
        {"order 9", {}, [](FitRequest& s) { s.interaction.max_order = 9; },
         "invalid config: interaction.max_order must be in 1..=8, got 9"},
        {"depth 2 fails at the depth check", {}, [](FitRequest& s) { s.interaction.max_depth = 2; },
         "invalid config: interaction.max_depth must be in 3..=8, got 2"},
        {"depth 9", {}, [](FitRequest& s) { s.interaction.max_depth = 9; },
         "invalid config: interaction.max_depth must be in 3..=8, got 9"},
        {"order above depth", {},
         [](FitRequest& s) {
             // Order 5 and depth 4 are both inside their own ranges, so only the comparison
             // between the two can reject this request.
             s.interaction.max_order = 5;
             s.interaction.max_depth = 4;
         },
         "invalid config: interaction.max_order 5 exceeds interaction.max_depth 4: an oblivious tree needs one level "
         "per distinct raw feature, so order 5 is unreachable at depth 4"},
        {"ridge at depth 3 passes", ridge, [](FitRequest&) {}, "ok"},
        {"ridge at depth 4", ridge, [](FitRequest& s) { s.interaction.max_depth = 4; },
         "invalid config: ridge_refit_l2 is not supported with max_depth 4 > 3: the fully-corrective refit assumes a "
         "fixed 8-leaf-column stride per tree (the design would grow 2x and be rank-deficient, since a depth-4 tree on "
         "k distinct raws realizes only prod(k_i) of its 16 leaves). Set ridge_refit_l2=None or max_depth=3."},
        {"empty group list", {},
         [](FitRequest& s) { s.interaction.groups = std::vector<std::vector<FeatureId>>{}; },
         "invalid config: interaction groups must be non-empty when set"},
        {"oversized group", {},
         [](FitRequest& s) {
             // The second group has four features and the third has none. The error reports 4, so
             // groups are checked in list order and the first bad one wins.
             s.interaction.groups = std::vector<std::vector<FeatureId>>{
                 {FeatureId{0}}, {FeatureId{0}, FeatureId{1}, FeatureId{2}, FeatureId{3}}, {}};
         },
         "invalid config: interaction group order must be in 1..=3, got 4"},
        {"empty group", {},
         [](FitRequest& s) { s.interaction.groups = std::vector<std::vector<FeatureId>>{{FeatureId{1}}, {}}; },
         "invalid config: interaction group order must be in 1..=3, got 0"},
        {"negative zero beta passes", {}, [](FitRequest& s) { s.interaction.table_budget_beta = -0.0f; }, "ok"},
        {"NaN beta", {}, [](FitRequest& s) { s.interaction.table_budget_beta = std::nanf(""); },
         "invalid config: interaction.table_budget_beta must be finite and >= 0, got NaN"},
        {"negative beta", {}, [](FitRequest& s) { s.interaction.table_budget_beta = -0.25f; },
         "invalid config: interaction.table_budget_beta must be finite and >= 0, got -0.25"},
        {"zero cells", {}, [](FitRequest& s) { s.interaction.table_budget_cells = 0; },
         "invalid config: interaction.table_budget_cells must be > 0"},
        {"credibility floor", {}, [](FitRequest& s) { s.credibility.path_smooth = -1.0f; },
         "invalid config: CredibilityFloor.path_smooth must be finite and >= 0, got -1"},
    };
    // The request is built anew for each case, so no edit leaks into the next, and EXPECT rather
    // than ASSERT lets the later cases run after a mismatch.
    for (const auto& c : cases) {
        FitRequest fit_request;
        c.edit(fit_request);
        EXPECT_EQ(config_error(c.cfg, fit_request), c.want) << c.name;
    }
}

TEST(BoostInputs, BinnedMatrixChecksInOrder) {
    struct Case {
        const char* name;
        std::function<void(BinnedMatrix&)> edit;
        std::string want;
    };
    // Some cases break two rules to fix the order. Borders {3, NaN} are reported as not finite,
    // never as out of order, because a comparison with NaN could not settle the order anyway.
    const Case cases[] = {
        {"valid", [](BinnedMatrix&) {}, "ok"},
        {"grid count", [](BinnedMatrix& m) { m.grids.pop_back(); },
         "shape mismatch: BinnedMatrix grids len 1 != data len 2"},
        {"provenance count", [](BinnedMatrix& m) { m.provenance.push_back(m.provenance[0]); },
         "shape mismatch: BinnedMatrix provenance len 3 != data len 2"},
        {"column length", [](BinnedMatrix& m) { m.data[1].push_back(0); },
         "shape mismatch: BinnedMatrix column 1 len 4 != n_rows 3"},
        {"missing bin", [](BinnedMatrix& m) { m.grids[0].missing_bin = 1; },
         "invalid input: BinnedMatrix grid 0 missing_bin must be 0, got 1"},
        {"zero bins", [](BinnedMatrix& m) { m.grids[0].n_bins = 0; },
         "invalid input: BinnedMatrix grid 0 n_bins must be in 1..=255, got 0"},
        {"256 bins", [](BinnedMatrix& m) { m.grids[0].n_bins = 256; },
         "invalid input: BinnedMatrix grid 0 n_bins must be in 1..=255, got 256"},
        {"one bin with borders", [](BinnedMatrix& m) { m.grids[0].n_bins = 1; },
         "invalid input: BinnedMatrix grid 0 has n_bins=1 but 1 borders"},
        {"two bins, no borders", [](BinnedMatrix& m) {
             // Without borders the count must be 0 + 2 = 2 bins, numbered 0 and 1. The column is
             // replaced as well, because its original bin 2 would now lie outside the grid.
             m.grids[0] = BorderGrid{{}, 2, 0};
             m.data[0] = {0, 1, 1};
         }, "ok"},
        {"three bins, no borders", [](BinnedMatrix& m) { m.grids[0].borders.clear(); },
         "invalid input: BinnedMatrix grid 0 n_bins 3 != borders.len()+2 (2)"},
        {"infinite border", [](BinnedMatrix& m) { m.grids[1].borders[1] = INFINITY; },
         "invalid input: BinnedMatrix grid 1 border 1 must be finite"},
        {"NaN before disorder", [](BinnedMatrix& m) { m.grids[1].borders = {3.0f, std::nanf("")}; },
         "invalid input: BinnedMatrix grid 1 border 1 must be finite"},
        {"equal borders", [](BinnedMatrix& m) { m.grids[1].borders = {1.0f, 1.0f}; },
         "invalid input: BinnedMatrix grid 1 borders must be strictly ascending"},
        {"bin outside", [](BinnedMatrix& m) { m.data[1] = {1, 4, 9}; },
         "invalid input: BinnedMatrix column 1 row 1 bin 4 outside grid n_bins 4"},
        {"first column first", [](BinnedMatrix& m) {
             // Both columns are bad, and column 1 is already wrong at row 0. Column 0 at row 2
             // must still be reported: the lower column wins over the lower row.
             m.data[1] = {9, 9, 9};
             m.data[0] = {0, 0, 3};
         }, "invalid input: BinnedMatrix column 0 row 2 bin 3 outside grid n_bins 3"},
    };
    for (const auto& c : cases) {
        BinnedMatrix m = small_matrix();
        c.edit(m);
        auto s = validate_binned_matrix(m);
        EXPECT_EQ(s ? std::string("ok") : s.error().render(), c.want) << c.name;
    }
    // No rows and no columns is a valid matrix, not a shape error.
    EXPECT_TRUE(validate_binned_matrix(BinnedMatrix{}).has_value());
}

// Puts bad bins in columns 12 and 31 of a matrix large enough to share out among threads.
// Whichever thread meets a bad bin first, the answer must be column 12 at its first bad row,
// 15000, not row 17000 or column 31.
TEST(BoostInputs, MatrixErrorIsTheLowestColumnWithAnyThreadCount) {
    BinnedMatrix m;
    m.n_rows = 20000;
    for (int a = 0; a < 40; ++a) {
        m.data.emplace_back(m.n_rows, std::uint8_t{1});
        m.grids.push_back(BorderGrid{{0.0f}, 3, 0});
        m.provenance.push_back({FeatureId{static_cast<std::uint32_t>(a)}, AxisKind::numeric()});
    }
    m.data[31][19999] = 7;
    m.data[12][15000] = 3;
    m.data[12][17000] = 5;
    for (int threads : {1, 8}) {
        tbb::task_arena arena(threads);
        Status s;
        // Running inside the arena caps the threads that parallel work started by the call can
        // use, here at 1 and then 8.
        arena.execute([&] { s = validate_binned_matrix(m); });
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().render(), "invalid input: BinnedMatrix column 12 row 15000 bin 3 outside grid n_bins 3");
    }
}

TEST(BoostInputs, MonotoneBytes) {
    FitRequest fit_request;
    fit_request.monotone["f0"] = MonoSign::Increasing;
    fit_request.monotone["f+2"] = MonoSign::Decreasing;
    auto bytes = resolve_monotone(fit_request, 4);
    ASSERT_TRUE(bytes.has_value());
    // One byte per axis: 0 for increasing, 1 for decreasing and 0xFF for an axis without a
    // constraint. The name "f+2" sets axis 2, so a leading plus sign is accepted.
    EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{0, 0xFF, 1, 0xFF}));

    // A later name for the same axis overwrites (map order: "f+1" < "f1").
    FitRequest dup;
    dup.monotone["f+1"] = MonoSign::Decreasing;
    dup.monotone["f1"] = MonoSign::Increasing;
    EXPECT_EQ(*resolve_monotone(dup, 2), (std::vector<std::uint8_t>{0xFF, 0}));
    EXPECT_EQ(*resolve_monotone(FitRequest{}, 3), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF}));

    // Rejected names include a bare prefix, a minus sign, a capital F, a trailing space and a
    // number too large for 64 bits. The last must be reported as an unknown name instead of
    // wrapping round to some small axis.
    for (const char* bad : {"f", "f+", "f-1", "fa", "x1", "F1", "f1 ", "f99999999999999999999999"}) {
        FitRequest s;
        s.monotone[bad] = MonoSign::Increasing;
        auto r = resolve_monotone(s, 3);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().render(), std::string("invalid config: unknown monotone feature `") + bad +
                                          "`; expected default name f{axis}");
    }
    // The name is well formed, but axis 0 is not below an axis count of 0, so the range error
    // appears and not the unknown-name one.
    FitRequest outside;
    outside.monotone["f0"] = MonoSign::Increasing;
    EXPECT_EQ(resolve_monotone(outside, 0).error().render(),
              "invalid config: monotone feature `f0` is outside 0 model axes");
}

}  // namespace engine_boost_inputs_test
