#include <gtest/gtest.h>

#include "core/prune/driver.hpp"
#include "core/prune/report_json.hpp"
#include "core/serialize/records_json.hpp"
#include "explain_fit_fixture.hpp"
#include "prune_fixture.hpp"

namespace prune_driver_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

const Poisson kPoisson;
const SquaredError kSquared;

std::string bank_text(const TableBank& b) {
    JsonWriter w(JsonWriter::Layout::Compact);
    JsonCodec<TableBank>::write(w, b);
    return w.take();
}

struct Case {
    FittedCase fit;
    FitRows rows;
    std::vector<float> offset, weight;
    std::vector<std::uint64_t> sel;
};

Case make_case(Objective obj, bool categorical, std::uint8_t order = 3, std::uint32_t trees = 40) {
    auto fit = fit_case(obj, 3, order, trees, categorical, 4000, 21);
    EXPECT_TRUE(fit) << fit.error().render();
    Case c{std::move(*fit), make_fit_rows(4000, 21, obj), {}, {}, {}};
    for (float e : c.rows.exposure) c.offset.push_back(std::log(e));
    c.weight.assign(c.rows.y.size(), 1.0f);
    for (std::uint64_t i = 0; i < c.rows.y.size(); i += 5) c.sel.push_back(i);
    return c;
}

Result<PruneResult> run(const Case& c, const Loss& loss, bool reanchor, std::uint64_t folds,
                        const std::optional<FoldFidelity>& ff = std::nullopt,
                        std::optional<std::span<const std::uint64_t>> sel = std::nullopt) {
    return prune_model_to_tables_pinned({{c.fit.model, c.fit.design, c.rows.y, c.weight,
                                          std::span<const float>(c.offset), loss, RefMeasure::product_marginals(1.0f)},
                                         reanchor, sel.value_or(std::span<const std::uint64_t>(c.sel)), folds,
                                         PruneConfig{}, ff});
}

}  // namespace

TEST(PruneDriver, PoissonModelPrunesToValidatedTablesIdenticallyAcrossThreads) {
    const Case c = make_case(Objective::Poisson, true);
    auto one = in_arena(1, [&] { return run(c, kPoisson, true, 5); });
    auto eight = in_arena(8, [&] { return run(c, kPoisson, true, 5); });
    ASSERT_TRUE(one) << one.error().render();
    ASSERT_TRUE(eight);
    EXPECT_TRUE(one->model.validate());
    const PruneReport& rep = one->report;
    EXPECT_EQ(rep.kept.size(), one->model.bank.tables.size() + one->model.bank.factored.size());
    EXPECT_EQ(rep.kept.size() + rep.dropped.size(), rep.path.front().n_tables);
    EXPECT_LT(rep.kept.size(), rep.path.front().n_tables);
    EXPECT_EQ(*prune_report_json(one->report), *prune_report_json(eight->report));
    EXPECT_EQ(bank_text(one->model.bank), bank_text(eight->model.bank));
    // Re-anchored: the weighted predicted total equals the observed total.
    auto pred = one->model.predict_binned_with(c.fit.design, std::span<const float>(c.offset));
    ASSERT_TRUE(pred);
    double p = 0.0, y = 0.0;
    for (std::size_t i = 0; i < pred->size(); ++i) p += (*pred)[i], y += c.rows.y[i];
    EXPECT_NEAR(p / y, 1.0, 1e-4);
}

TEST(PruneDriver, InputErrors) {
    const Case c = make_case(Objective::Poisson, false);
    EXPECT_EQ(run(c, kPoisson, true, 1, std::nullopt, std::vector<std::uint64_t>{}).error().render(),
              "invalid input: prune_model_to_tables requires a non-empty held-out selection set");
    const std::vector<std::uint64_t> past{3, c.fit.design.n_rows};
    EXPECT_EQ(run(c, kPoisson, true, 1, std::nullopt, past).error().render(),
              "invalid input: prune selection row 4000 out of column range");
    Case short_y = make_case(Objective::Poisson, false);
    short_y.rows.y.resize(100);
    const std::vector<std::uint64_t> sel{1, 150};
    EXPECT_EQ(run(short_y, kPoisson, true, 2, std::nullopt, sel).error().render(),
              "invalid input: selection row 150 out of y range");
    Case approx = make_case(Objective::Poisson, false);
    approx.fit.model.mode = ExactnessMode::approximate("binned scores");
    EXPECT_EQ(run(approx, kPoisson, true, 2).error().kind, ErrorKind::ExactnessFirewall);
}

// The identity link is re-anchored like the others: the served total over
// all rows meets the observed one, and only the intercept moves.
TEST(PruneDriver, IdentityLinkIsReanchoredWhenAsked) {
    const Case c = make_case(Objective::Squared, false);
    auto on = run(c, kSquared, true, 3), off = run(c, kSquared, false, 3);
    ASSERT_TRUE(on && off);
    const std::optional<std::span<const float>> offset = std::span<const float>(c.offset);
    // The gap between the served and observed totals, per unit of Σ|y|.
    auto gap = [&](const TableModel& tm) {
        auto pred = tm.predict_binned_with(c.fit.design, offset);
        EXPECT_TRUE(pred);
        double p = 0.0, y = 0.0, scale = 0.0;
        for (std::size_t i = 0; i < pred->size(); ++i) {
            p += (*pred)[i];
            y += c.rows.y[i];
            scale += std::fabs(c.rows.y[i]);
        }
        return std::fabs(p - y) / scale;
    };
    EXPECT_LT(gap(on->model), 1e-8);
    EXPECT_GT(gap(off->model), 1e-5);
    TableBank shifted = off->model.bank;
    shifted.f0 = on->model.bank.f0;
    EXPECT_EQ(bank_text(on->model.bank), bank_text(shifted));
    // One fold when none is asked for; more folds than rows gives one row each.
    ASSERT_TRUE(run(c, kSquared, false, 0));
    const std::vector<std::uint64_t> three{0, 1, 2};
    auto many = run(c, kSquared, false, 50, std::nullopt, three);
    ASSERT_TRUE(many);
}

bool has_support(const PruneReport& rep, const FeatureSet& u) {
    for (const PruneTableScore& s : rep.table_scores)
        if (s.u == u) return true;
    return false;
}

std::string kept_text(const PruneReport& rep) {
    std::string out;
    for (const FeatureSet& u : rep.kept) out += feature_set_debug(u);
    return out;
}

TEST(PruneDriver, FoldFidelityDeclines) {
    // Enough trees that the four numeric axes are cut finely.
    Case c = make_case(Objective::Poisson, false, 2, 300);
    auto plain = run(c, kPoisson, true, 2);
    ASSERT_TRUE(plain);
    FoldFidelity ff;
    ff.fit_rows.assign(c.fit.design.n_rows, true);
    // Single features, orders above 8, ids past the axes, existing supports:
    // nothing to add, so the bank is pruned as explained.
    ff.candidates = {{1}, {0, 1, 2, 3, 0, 1, 2, 3, 4}, {0, 99}};
    for (const PruneTableScore& s : plain->report.table_scores) ff.candidates.push_back(s.u.raw_ids());
    // Too many cells, or more coarse cells than a correction design can index.
    ff.candidates.push_back({2, 0, 3});
    ff.max_cells = 100;
    auto declined = run(c, kPoisson, true, 2, ff);
    ASSERT_TRUE(declined) << declined.error().render();
    EXPECT_EQ(*prune_report_json(declined->report), *prune_report_json(plain->report));
    ff.max_cells = UINT64_MAX;
    ff.coarse_cells = 255;
    ff.candidates.back() = {0, 1, 2, 3};
    std::uint64_t cells = 1;
    for (std::uint32_t id = 0; id < 4; ++id) cells *= plain->model.bank.merged_grids[id].n_bins;
    ASSERT_GE(cells, 65536u);  // the fixture's four axes are fine enough
    auto wide = run(c, kPoisson, true, 2, ff);
    ASSERT_TRUE(wide) << wide.error().render();
    EXPECT_EQ(*prune_report_json(wide->report), *prune_report_json(plain->report));
    // No fit row: declined; the mask length is checked only once a candidate is admitted.
    ff.coarse_cells = 8;
    ff.fit_rows.assign(c.fit.design.n_rows, false);
    auto no_rows = run(c, kPoisson, true, 2, ff);
    ASSERT_TRUE(no_rows) << no_rows.error().render();
    EXPECT_EQ(*prune_report_json(no_rows->report), *prune_report_json(plain->report));
    FoldFidelity wrong = ff;
    wrong.fit_rows.pop_back();
    EXPECT_EQ(run(c, kPoisson, true, 2, wrong).error().render(),
              "shape mismatch: fold fidelity fit_rows len 3999 != serve rows 4000");
    // A model with a fit-time correction, or with a feature on two channel
    // axes, declines before looking at candidates.
    ff.fit_rows.assign(c.fit.design.n_rows, true);
    ff.candidates = {{0, 2, 3}};
    Case corrected = c;
    ASSERT_TRUE(attach_correction(corrected.fit.model, {{0, 1}}));
    auto with_corr = run(corrected, kPoisson, true, 2, ff);
    ASSERT_TRUE(with_corr);
    EXPECT_FALSE(has_support(with_corr->report, FeatureSet{0, 2, 3}));
    const Case channels = make_case(Objective::Poisson, true, 2);
    auto multi = run(channels, kPoisson, true, 2, ff);
    ASSERT_TRUE(multi);
    EXPECT_FALSE(has_support(multi->report, FeatureSet{0, 2, 3}));
}

// The generated rows carry a three-way interaction of features 0, 2 and 3
// that a pairwise model cannot hold: fold fidelity brings it into the bank
// from the fit rows, and the prune then judges it on the selection rows.
TEST(PruneDriver, FoldFidelityAddsCandidateSupportsIdenticallyAcrossThreads) {
    const Case c = make_case(Objective::Poisson, false, 2);
    FoldFidelity ff;
    ff.fit_rows.assign(c.fit.design.n_rows, true);
    for (std::uint64_t r : c.sel) ff.fit_rows[r] = false;
    ff.candidates = {{3, 2, 0}, {0, 2, 3}, {1}};
    auto one = in_arena(1, [&] { return run(c, kPoisson, true, 2, ff); });
    auto eight = in_arena(8, [&] { return run(c, kPoisson, true, 2, ff); });
    ASSERT_TRUE(one) << one.error().render();
    ASSERT_TRUE(eight);
    const FeatureSet triple{0, 2, 3};
    EXPECT_TRUE(has_support(one->report, triple));
    EXPECT_EQ(*prune_report_json(one->report), *prune_report_json(eight->report));
    EXPECT_EQ(bank_text(one->model.bank), bank_text(eight->model.bank));
    EXPECT_TRUE(one->model.validate());
    std::printf("kept with fold fidelity: %s\n", kept_text(one->report).c_str());
}

}  // namespace prune_driver_test
