// A Poisson frequency model on a real motor portfolio, explained and exported
// as rating tables; every held-out row's score is rebuilt from the export's
// JSON text alone (read back through the export's own codec) and must match
// the served score.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "core/binning/bin_serve.hpp"
#include "core/binning/bin_train.hpp"
#include "core/engine/boost/loop.hpp"
#include "core/explain/driver.hpp"
#include "core/explain/recentre.hpp"
#include "core/joint.hpp"
#include "core/loss/objectives.hpp"
#include "core/serialize/rating_export.hpp"
#include "core/tables/table_model.hpp"
#include "gzip_reader.hpp"

namespace serialize_rating_export_data_test {

using namespace quorvel;
using quorvel::testing::GzipReader;

namespace {

// The portfolio beside the repository, wherever the tests run from.
const std::string kPath = std::string(QUORVEL_SOURCE_ROOT) + "/../shared/data/beMTPL97.csv.gz";

// ---- The portfolio. ----
struct Portfolio {
    std::vector<std::vector<float>> num{4};          // ageph, bm, power, agec
    std::vector<std::string> postcode, coverage;
    std::vector<float> expo, y;
};

std::vector<std::string> split_csv(const std::string& line) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    for (char c : line) {
        if (c == '"') quoted = !quoted;
        else if (c == ',' && !quoted) out.push_back(std::move(cur)), cur.clear();
        else cur += c;
    }
    out.push_back(cur);
    return out;
}

void append_row(Portfolio& p, const std::vector<std::string>& c) {
    p.expo.push_back(std::stof(c[1]));
    p.y.push_back(std::stof(c[3]));
    p.coverage.push_back(c[6]);
    p.num[0].push_back(std::stof(c[7]));
    p.num[1].push_back(std::stof(c[9]));
    p.num[2].push_back(std::stof(c[10]));
    p.num[3].push_back(std::stof(c[11]));
    p.postcode.push_back(c[15]);
}

// One pass over the file: every 16th row to fit on, and every 64th row,
// offset by 3, held out (a subsample keeps the test quick).
std::pair<Portfolio, Portfolio> read_fit_and_held() {
    Portfolio fit, held;
    GzipReader f(kPath);
    char buf[1024];
    f.line(buf, sizeof buf);  // header
    for (std::size_t r = 0; f.line(buf, sizeof buf); ++r) {
        if (r % 16 != 0 && r % 64 != 3) continue;
        std::string line(buf);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        append_row(r % 16 == 0 ? fit : held, split_csv(line));
    }
    return {std::move(fit), std::move(held)};
}

std::vector<NumericColumn> numeric(const Portfolio& p) {
    std::vector<NumericColumn> out;
    for (std::uint32_t c = 0; c < 4; ++c) out.push_back({p.num[c], FeatureId{c}});
    return out;
}

// ---- Scoring a row from the export read back from its text. ----
std::uint32_t numeric_cell(const AxisExport& axis, float v) {
    if (std::isnan(v)) return 0;
    std::uint32_t below = 0;
    for (const float b : axis.borders)
        if (b < v) ++below;
    return 1 + below;
}

std::uint32_t categorical_cell(const AxisExport& axis, const std::string& label) {
    for (const CatLevelExport& l : *axis.levels) {
        if (l.label == label) return l.cell;
        for (const std::string& m : l.members)
            if (m == label) return l.cell;
    }
    return *axis.default_cell;
}

double export_score(const RatingExport& doc, const Portfolio& p, std::size_t r) {
    double s = doc.f0;
    for (const RatingTable& t : doc.tables) {
        std::size_t flat = 0;
        for (std::size_t k = 0; k < t.axes.size(); ++k) {
            const AxisExport& axis = t.axes[k];
            std::uint32_t cell = 0;
            if (axis.raw < 4) cell = numeric_cell(axis, p.num[axis.raw][r]);
            else cell = categorical_cell(axis, axis.raw == 4 ? p.postcode[r] : p.coverage[r]);
            flat = flat * t.shape[k] + cell;
        }
        s += t.values[flat];
    }
    return s;
}

}  // namespace

TEST(RatingExportData, HeldOutRowsScoreFromTheExportTextAlone) {
    if (!std::filesystem::exists(kPath)) GTEST_SKIP() << "portfolio data not present";
    const auto [fit, held] = read_fit_and_held();
    ASSERT_GT(fit.y.size(), 9000u);
    ASSERT_GT(held.y.size(), 2000u);

    TsConfig mean, count;
    count.target = CatTarget::count();
    // Postcode on one channel (its thin postcodes pool into the rare level);
    // coverage on two channels, a joint categorical axis.
    const std::vector<CategoricalColumn> cat{{fit.postcode, mean, FeatureId{4}, TsEncodingId{0}},
                                             {fit.coverage, mean, FeatureId{5}, TsEncodingId{0}},
                                             {fit.coverage, count, FeatureId{5}, TsEncodingId{1}}};
    BinConfig bins;
    bins.max_bin = 32;
    auto data =
        bin_train_columns_with_holdout({numeric(fit), cat, fit.y, std::nullopt, fit.expo, std::nullopt}, bins, 5);
    ASSERT_TRUE(data) << data.error().render();
    static const Poisson poisson;
    FitRequest fit_request;
    fit_request.objective = &poisson;
    fit_request.exposure = fit.expo;
    fit_request.interaction.max_depth = 3;
    fit_request.interaction.max_order = 2;
    fit_request.seed = 5;
    Config config;
    config.n_trees = 30;
    config.learning_rate = 0.1f;
    auto model = fit_single(config, data->design, fit.y, fit_request, data->encoders);
    ASSERT_TRUE(model) << model.error().render();

    auto bank = explain_bank_with_mass(*model, data->design, RefMeasure::product_marginals(1.0f),
                                       TableBudget::engine_default(), /*verify=*/false);
    ASSERT_TRUE(bank) << bank.error().render();
    bool rare = false;
    for (const CatEncoder& e : model->schema.cat_encoders.encoders)
        for (const CatLevel& l : e.levels) rare = rare || l.label == kRareLabel;
    EXPECT_TRUE(rare);

    std::vector<ServeCategoricalColumn> serve_cat;
    for (const AxisProvenance& pv : model->provenance)
        if (pv.kind.is_categorical())
            serve_cat.push_back({pv.raw.value == 4 ? std::span<const std::string>(held.postcode)
                                                   : std::span<const std::string>(held.coverage),
                                 pv.raw, pv.kind.encoding});
    auto rows = bin_serve_impl(numeric(held), ServeCategoricalInput::labels(std::move(serve_cat)), model->grids,
                               model->provenance, model->schema.cat_encoders);
    ASSERT_TRUE(rows) << rows.error().render();
    TableModel tm = TableModel::from_model_and_bank(*model, *bank);
    auto served = tm.score_raw_with(*rows);
    ASSERT_TRUE(served) << served.error().render();

    const RatingExportInputs in{model->link, &model->mode, &model->schema, model->provenance};
    // Rebase the first main effect at cell 2 and every other main effect at cell 1.
    RatingBasis basis;
    for (const EffectTable& t : bank->tables)
        if (t.u.order() == 1) basis.reference.push_back({t.u.raw_ids(), {basis.reference.empty() ? 2u : 1u}});
    for (const std::optional<RatingBasis>& b : {std::optional<RatingBasis>(), std::optional<RatingBasis>(basis)}) {
        auto exported = to_rating_export(*bank, in, b);
        ASSERT_TRUE(exported) << exported.error().render();
        const std::string text = rating_export_text(*exported);
        auto read_back = from_json_text<RatingExport>(text);
        ASSERT_TRUE(read_back) << read_back.error().render();
        const RatingExport& doc = *read_back;
        bool joint_axis = false;
        for (const RatingTable& t : doc.tables)
            for (const AxisExport& a : t.axes) joint_axis = joint_axis || (a.raw == 5 && a.levels);
        EXPECT_TRUE(joint_axis);
        for (std::size_t r = 0; r < held.y.size(); ++r) {
            const double want = (*served)[r];
            ASSERT_NEAR(export_score(doc, held, r), want, 0x1.0p-20 * std::max(1.0, std::abs(want))) << "row " << r;
        }
    }

    // Another bank of the same model scores every held-out row as served.
    const auto keeps_every_row = [&](const TableBank& other) {
        auto rescored = TableModel::from_model_and_bank(*model, other).score_raw_with(*rows);
        ASSERT_TRUE(rescored);
        for (std::size_t r = 0; r < held.y.size(); ++r)
            ASSERT_NEAR((*rescored)[r], (*served)[r], 1e-5 * std::max(1.0, std::abs(double((*served)[r])))) << r;
    };
    // Re-projected under the joint measure, every row keeps its sum.
    auto joint = rejoint(*bank, JointOptions{});
    ASSERT_TRUE(joint) << joint.error().render();
    keeps_every_row(*joint);
    // Re-centred on the held-out rows and their exposure under another
    // measure, every row keeps its score.
    auto recentred = recentred_bank(tm, *rows, std::span<const float>(held.expo), RefMeasure::exposure_marginals(0.001f));
    ASSERT_TRUE(recentred) << recentred.error().render();
    keeps_every_row(*recentred);
}

}  // namespace serialize_rating_export_data_test
