/*
 * Checks that binning a batch at serving time gives the bins the fitted grids and encoders call
 * for. A Batch owns raw numbers and labels and lends them out as column records; bin_serve_impl
 * matches those to the model's axes by raw feature and encoding id. The same rows are sent as
 * plain labels, as codes over distinct labels and through cached maps, and must agree. The
 * remaining tests cover thread counts, surplus columns, empty input and the exact text of errors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <tbb/task_arena.h>

#include "core/binning/bin_serve.hpp"
#include "model_fixture.hpp"

namespace binning_serve_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Raw inputs of a served batch, owning what the column records borrow.
struct Batch {
    std::vector<std::vector<float>> numeric;  // raw features 0..4
    std::vector<std::string> labels;          // categorical raw 5, one per row

    std::vector<NumericColumn> numeric_cols() const {
        std::vector<NumericColumn> cols;
        // The position in numeric is the raw feature id. The record refers to the batch's own
        // storage, so the batch must outlive the returned columns.
        for (std::uint32_t r = 0; r < numeric.size(); ++r) cols.push_back({numeric[r], FeatureId{r}});
        return cols;
    }
    // The same labels are sent twice, once per encoding id, because the model has two channels on
    // this raw feature.
    ServeCategoricalInput label_input() const {
        return ServeCategoricalInput::labels({{labels, FeatureId{kCatRaw}, TsEncodingId{0}},
                                              {labels, FeatureId{kCatRaw}, TsEncodingId{1}}});
    }
};

Batch make_batch(std::size_t n) {
    // The mix covers labels with their own level, pooled ones, the rare level's own name and ones
    // the encoder never saw, such as "A", which differs from "a" by case.
    const std::vector<std::string> pool = {"a", "b", "x", "y", "__quorvel_rare__", "never-seen", "", "A"};
    // Holds both infinities, NaN, negative zero, and 1 with the next float above it, so a border
    // at 1 would be met from both sides.
    const std::vector<float> values = {kNaN, -kInf, kInf, 1.0f, std::nextafter(1.0f, 2.0f), 2.5f, -0.0f, 3.0f, 7.0f};
    Batch b;
    b.numeric.resize(kNumericAxes);
    for (std::size_t r = 0; r < n; ++r) {
        // Each feature starts one value further on, so a row mixes different special values;
        // feature 0 gets NaN, -inf and +inf in rows 0 to 2.
        for (std::size_t f = 0; f < kNumericAxes; ++f) b.numeric[f].push_back(values[(r + f) % values.size()]);
        // The pool index is (7r + r / 3) mod 8, so rows 0 to 4 get "a", "A", "", "" and
        // "never-seen".
        b.labels.push_back(pool[(r * 7 + r / 3) % pool.size()]);
    }
    return b;
}

Result<BinnedMatrix> serve(const Model& m, const Batch& b, const CatServeMaps* maps = nullptr) {
    // Kept in a named variable so that the column records last through the call.
    const auto num = b.numeric_cols();
    return bin_serve_impl(num, b.label_input(), m.grids, m.provenance, m.schema.cat_encoders, maps);
}

// The expected bin of a label on one channel: its level's fitted bin, or the
// grid bin of the encoder's base for a label the encoder never saw.
std::uint8_t expected_cat_bin(const CatEncoder& enc, const BorderGrid& grid, const std::string& label) {
    // A label can match a level's own name or one of the members pooled into it; both give that
    // level's bin.
    for (const CatLevel& lv : enc.levels) {
        if (lv.label == label) return lv.bin;
        for (const auto& mem : lv.members)
            if (mem == label) return lv.bin;
    }
    return *bin(enc.base, grid);
}

}  // namespace

TEST(BinServe, LabelsMatchTrainingBins) {
    const Model m = make_model();
    const Batch b = make_batch(40);
    auto x = serve(m, b);
    ASSERT_TRUE(x) << x.error().render();
    ASSERT_TRUE(m.validate_binned_matrix(*x));
    EXPECT_EQ(x->n_rows, 40u);
    EXPECT_EQ(x->grids, m.grids);
    EXPECT_EQ(x->provenance, m.provenance);
    for (std::size_t r = 0; r < 40; ++r) {
        // Axes 0 to 4 are the numeric ones in raw order; the two categorical channels follow at 5
        // and 6.
        for (std::size_t f = 0; f < kNumericAxes; ++f) EXPECT_EQ(x->data[f][r], *bin(b.numeric[f][r], m.grids[f]));
        for (std::size_t ch = 0; ch < 2; ++ch) {
            const CatEncoder& enc = m.schema.cat_encoders.encoders[ch];
            EXPECT_EQ(x->data[5 + ch][r], expected_cat_bin(enc, m.grids[5 + ch], b.labels[r])) << b.labels[r];
        }
    }
    // The spot checks behind the loop: pooled labels bin like the rare level,
    // an unseen label (the empty one included) takes the base's bin, never 0.
    const CatEncoder& enc0 = m.schema.cat_encoders.encoders[0];
    EXPECT_EQ(expected_cat_bin(enc0, m.grids[5], "x"), 2);
    EXPECT_EQ(expected_cat_bin(enc0, m.grids[5], "y"), 2);
    const std::uint8_t base_bin = *bin(enc0.base, m.grids[5]);
    // Bin 0 is where NaN goes, so an unseen label must not be mistaken for a missing number.
    EXPECT_NE(base_bin, 0);
    std::size_t unseen_rows = 0;
    for (std::size_t r = 0; r < 40; ++r)
        if (b.labels[r] == "never-seen" || b.labels[r].empty() || b.labels[r] == "A") {
            EXPECT_EQ(x->data[5][r], base_bin);
            ++unseen_rows;
        }
    // Makes sure the loop above met at least one unseen label and did not pass by checking
    // nothing.
    EXPECT_GT(unseen_rows, 0u);
    // NaN bins to 0, -inf to 1, +inf to the top value bin.
    EXPECT_EQ(x->data[0][0], 0);
    EXPECT_EQ(x->data[0][1], 1);
    // Infinity lands in bin 4 of axis 0, a real value bin and not an error.
    EXPECT_EQ(x->data[0][2], 4);
}

TEST(BinServe, CodesAndCachedMapsMatchLabels) {
    const Model m = make_model();
    const Batch b = make_batch(50);
    auto want = serve(m, b);
    ASSERT_TRUE(want);

    // The same rows as codes over a list of distinct labels.
    std::vector<std::string> distinct;
    std::vector<std::uint32_t> codes;
    for (const auto& l : b.labels) {
        auto it = std::find(distinct.begin(), distinct.end(), l);
        // insert may move the storage, so the iterator it returns replaces the old one before the
        // code is computed from it. Labels "a", "A", "", "" become codes 0, 1, 2, 2.
        if (it == distinct.end()) it = distinct.insert(distinct.end(), l);
        codes.push_back(static_cast<std::uint32_t>(it - distinct.begin()));
    }
    const auto num = b.numeric_cols();
    // The label list is complete by now, so nothing added to it can disturb the columns built
    // here.
    auto code_input = ServeCategoricalInput::codes({{codes, distinct, FeatureId{kCatRaw}, TsEncodingId{0}},
                                                    {codes, distinct, FeatureId{kCatRaw}, TsEncodingId{1}}});
    auto by_codes = bin_serve_impl(num, code_input, m.grids, m.provenance, m.schema.cat_encoders);
    ASSERT_TRUE(by_codes) << by_codes.error().render();
    EXPECT_EQ(by_codes->data, want->data);

    auto maps = CatServeMaps::build(m.provenance, m.schema.cat_encoders);
    ASSERT_TRUE(maps);
    // One slot per axis, numeric ones included; their slots stay empty, as slot 0 shows.
    ASSERT_EQ(maps->maps.size(), 7u);
    EXPECT_FALSE(maps->maps[0]);
    ASSERT_TRUE(maps->maps[5]);
    // The map holds encoded values, not bins, and a pooled label such as "x" has an entry of its
    // own.
    EXPECT_EQ(maps->maps[5]->at("x"), 0.3f);
    EXPECT_EQ(maps->maps[6]->at("__quorvel_rare__"), 1.3f);
    auto cached = serve(m, b, &*maps);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->data, want->data);
    auto cached_codes = bin_serve_impl(num, code_input, m.grids, m.provenance, m.schema.cat_encoders, &*maps);
    ASSERT_TRUE(cached_codes);
    EXPECT_EQ(cached_codes->data, want->data);

    // Labels kept once per distinct label bin as the plain labels do, and
    // their lengths are checked as label lengths.
    const std::span<const std::uint32_t> rows(codes);
    auto dict_input = ServeCategoricalInput::labels({{distinct, FeatureId{kCatRaw}, TsEncodingId{0}, rows},
                                                     {distinct, FeatureId{kCatRaw}, TsEncodingId{1}, rows}});
    // The casts give both entries the same pointer type, which the braced list needs. A null
    // pointer means no cached maps.
    for (const CatServeMaps* with : {static_cast<const CatServeMaps*>(nullptr), static_cast<const CatServeMaps*>(&*maps)}) {
        auto by_dict = bin_serve_impl(num, dict_input, m.grids, m.provenance, m.schema.cat_encoders, with);
        ASSERT_TRUE(by_dict) << by_dict.error().render();
        EXPECT_EQ(by_dict->data, want->data);
        // The row count has to come from the 50 row entries, not from the label list, which has at
        // most 8.
        EXPECT_EQ(by_dict->n_rows, want->n_rows);
    }
    // Both columns have equally long label lists, so the mismatch of 50 against 9 shows only in
    // the row entries.
    auto dict_short = ServeCategoricalInput::labels({{distinct, FeatureId{kCatRaw}, TsEncodingId{0}, rows},
                                                     {distinct, FeatureId{kCatRaw}, TsEncodingId{1}, rows.first(9)}});
    EXPECT_EQ(render(bin_serve_impl(num, dict_short, m.grids, m.provenance, m.schema.cat_encoders)),
              "shape mismatch: serve categorical columns have unequal lengths");

    // A code equal to the label count is refused.
    std::vector<std::uint32_t> bad = codes;
    // With n labels the valid codes are 0 to n - 1, so n is the first invalid one. The first
    // column stays valid, so the check must reach the second.
    bad[7] = static_cast<std::uint32_t>(distinct.size());
    auto bad_input = ServeCategoricalInput::codes({{codes, distinct, FeatureId{kCatRaw}, TsEncodingId{0}},
                                                   {bad, distinct, FeatureId{kCatRaw}, TsEncodingId{1}}});
    EXPECT_EQ(render(bin_serve_impl(num, bad_input, m.grids, m.provenance, m.schema.cat_encoders)),
              format("invalid input: categorical raw FeatureId(5) code {} outside its {} labels", distinct.size(),
                     distinct.size()));
}

TEST(BinServe, ParallelThresholdAndThreadsGiveSameBins) {
    const Model m = make_model();
    // 16384 rows and, below, one row fewer put the two batches on either side of that size.
    const Batch big = make_batch(16384);
    Batch small = big;
    // The last row goes from the numeric columns and the labels alike, as unequal lengths would be
    // refused.
    for (auto& col : small.numeric) col.pop_back();
    small.labels.pop_back();
    for (int threads : {1, 8}) {
        tbb::task_arena arena(threads);
        arena.execute([&] {
            auto a = serve(m, small);
            auto c = serve(m, big);
            ASSERT_TRUE(a);
            ASSERT_TRUE(c);
            for (std::size_t ax = 0; ax < 7; ++ax) {
                ASSERT_EQ(a->data[ax].size(), 16383u);
                // The small batch is a prefix of the big one, so its bins must equal the first
                // 16383 of the big result.
                EXPECT_TRUE(std::equal(a->data[ax].begin(), a->data[ax].end(), c->data[ax].begin())) << ax;
            }
        });
    }
}

TEST(BinServe, ExtraColumnsIgnored) {
    const Model m = make_model();
    const Batch b = make_batch(12);
    auto want = serve(m, b);
    ASSERT_TRUE(want);
    auto num = b.numeric_cols();
    // Raw 9 is named by no axis, even when repeated.
    std::vector<float> extra(12, 5.0f);
    // Added twice: a duplicate is an error for a raw feature that an axis uses, but not for one
    // that none uses.
    num.push_back({extra, FeatureId{9}});
    num.push_back({extra, FeatureId{9}});
    std::vector<std::string> other(12, "q");
    // The surplus columns cover an unused raw feature, a duplicate of it, and an unused encoding
    // id on the raw feature that is used. They sit between the needed ones, so matching cannot go
    // by position.
    auto cats = ServeCategoricalInput::labels({{b.labels, FeatureId{kCatRaw}, TsEncodingId{0}},
                                               {other, FeatureId{7}, TsEncodingId{0}},
                                               {other, FeatureId{7}, TsEncodingId{0}},
                                               {b.labels, FeatureId{kCatRaw}, TsEncodingId{1}},
                                               {other, FeatureId{kCatRaw}, TsEncodingId{2}}});
    auto got = bin_serve_impl(num, cats, m.grids, m.provenance, m.schema.cat_encoders);
    ASSERT_TRUE(got) << got.error().render();
    EXPECT_EQ(got->data, want->data);
}

// Starts from valid inputs for 6 rows and spoils one thing per call, so the expected text belongs
// to that fault.
TEST(BinServe, Errors) {
    const Model m = make_model();
    const Batch b = make_batch(6);
    const auto num = b.numeric_cols();
    const auto& enc = m.schema.cat_encoders;
    std::vector<float> short_vals(5, 1.0f);
    std::vector<std::string> short_labels(5, "a");

    // Serving maps and grids that do not cover the provenance.
    CatServeMaps three;
    three.maps.resize(3);
    EXPECT_EQ(render(bin_serve_impl(num, b.label_input(), m.grids, m.provenance, enc, &three)),
              "shape mismatch: categorical serve maps cover 3 axes, provenance has 7");
    std::vector<BorderGrid> grids6(m.grids.begin(), m.grids.end() - 1);
    EXPECT_EQ(render(bin_serve_impl(num, b.label_input(), grids6, m.provenance, enc)),
              "shape mismatch: serve grids len 6 != provenance len 7");

    // Unequal lengths, reported per input form.
    auto num_short = num;
    // Points the copied record at 5 values while the others have 6; num itself is left intact for
    // the later calls.
    num_short[3].values = short_vals;
    EXPECT_EQ(render(bin_serve_impl(num_short, b.label_input(), m.grids, m.provenance, enc)),
              "shape mismatch: serve numeric columns have unequal lengths");
    auto labels_short = ServeCategoricalInput::labels({{b.labels, FeatureId{kCatRaw}, TsEncodingId{0}},
                                                       {short_labels, FeatureId{kCatRaw}, TsEncodingId{1}}});
    EXPECT_EQ(render(bin_serve_impl(num, labels_short, m.grids, m.provenance, enc)),
              "shape mismatch: serve categorical columns have unequal lengths");
    std::vector<std::string> distinct = {"a", "b"};
    std::vector<std::uint32_t> codes(6, 1);
    auto code_input = ServeCategoricalInput::codes({{codes, distinct, FeatureId{kCatRaw}, TsEncodingId{0}},
                                                    {codes, distinct, FeatureId{kCatRaw}, TsEncodingId{1}}});
    // The same short numeric column as before, but with codes the message speaks of columns in
    // general, not numeric ones.
    EXPECT_EQ(render(bin_serve_impl(num_short, code_input, m.grids, m.provenance, enc)),
              "shape mismatch: serve columns have unequal lengths");

    // Column presence.
    auto dup = num;
    // Raw 2 is read by an axis, so a second column for it is refused even though its values are
    // identical.
    dup.push_back(num[2]);
    EXPECT_EQ(render(bin_serve_impl(dup, b.label_input(), m.grids, m.provenance, enc)),
              "shape mismatch: duplicate numeric raw column FeatureId(2)");
    auto missing = num;
    missing.erase(missing.begin() + 4);
    EXPECT_EQ(render(bin_serve_impl(missing, b.label_input(), m.grids, m.provenance, enc)),
              "shape mismatch: missing numeric raw column FeatureId(4)");
    auto dup_cat = ServeCategoricalInput::labels({{b.labels, FeatureId{kCatRaw}, TsEncodingId{0}},
                                                  {b.labels, FeatureId{kCatRaw}, TsEncodingId{0}},
                                                  {b.labels, FeatureId{kCatRaw}, TsEncodingId{1}}});
    EXPECT_EQ(render(bin_serve_impl(num, dup_cat, m.grids, m.provenance, enc)),
              "shape mismatch: duplicate categorical raw/id column FeatureId(5)/TsEncodingId(0)");
    auto one_cat = ServeCategoricalInput::labels({{b.labels, FeatureId{kCatRaw}, TsEncodingId{0}}});
    EXPECT_EQ(render(bin_serve_impl(num, one_cat, m.grids, m.provenance, enc)),
              "shape mismatch: missing categorical raw/id column FeatureId(5)/TsEncodingId(1)");
    // With no categorical columns at all, the first axis lacking one is reported, encoding id 0.
    auto no_cats = ServeCategoricalInput::none();
    EXPECT_EQ(render(bin_serve_impl(num, no_cats, m.grids, m.provenance, enc)),
              "shape mismatch: missing categorical raw/id column FeatureId(5)/TsEncodingId(0)");

    // Encoder absent from the store: with and without cached maps.
    CatEncoderStore one_encoder = enc;
    // Removes the second encoder, so axis 6 names an encoding the store no longer holds. The text
    // is the same whether it is found while binning or while building the maps.
    one_encoder.encoders.pop_back();
    EXPECT_EQ(render(bin_serve_impl(num, b.label_input(), m.grids, m.provenance, one_encoder)),
              "internal bug: categorical encoder TsEncodingId(1) for raw feature FeatureId(5) not found");
    EXPECT_EQ(render(CatServeMaps::build(m.provenance, one_encoder)),
              "internal bug: categorical encoder TsEncodingId(1) for raw feature FeatureId(5) not found");

    // A standalone Missing axis refuses every call, naming the axis.
    std::vector<AxisProvenance> prov = m.provenance;
    // The kind is changed on a copy, so columns and grids still fit and the axis kind alone causes
    // the refusal.
    prov[3].kind = AxisKind::missing();
    EXPECT_EQ(render(bin_serve_impl(num, b.label_input(), m.grids, prov, enc)),
              "invalid input: serve axis 3 is a standalone Missing axis; unsupported in v1");
}

TEST(BinServe, NoColumnsNoAxes) {
    auto x = bin_serve_impl({}, ServeCategoricalInput::none(), {}, {}, CatEncoderStore{});
    ASSERT_TRUE(x);
    EXPECT_EQ(x->n_rows, 0u);
    EXPECT_TRUE(x->data.empty());
    // Rows come from the first categorical column when there is no numeric one.
    Model m = make_model();
    std::vector<std::string> labels = {"a", "b", "q"};
    // Dropping the first five entries leaves the two categorical axes, so no numeric column is
    // needed. Grids are cut at the same point to keep the two lists aligned.
    std::vector<AxisProvenance> prov(m.provenance.begin() + 5, m.provenance.end());
    std::vector<BorderGrid> grids(m.grids.begin() + 5, m.grids.end());
    auto cats = ServeCategoricalInput::labels(
        {{labels, FeatureId{kCatRaw}, TsEncodingId{0}}, {labels, FeatureId{kCatRaw}, TsEncodingId{1}}});
    auto y = bin_serve_impl({}, cats, grids, prov, m.schema.cat_encoders);
    ASSERT_TRUE(y) << y.error().render();
    EXPECT_EQ(y->n_rows, 3u);
    // "a" goes to bin 1 and "b" to bin 3; "q" was never seen and takes the bin of the encoder's
    // base, which is also 3.
    EXPECT_EQ(y->data[0], (std::vector<std::uint8_t>{1, 3, 3}));
}

}  // namespace binning_serve_test
