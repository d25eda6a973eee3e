/*
 * Tests a multiclass model made of one table model per class. Validation requires the classes to
 * share grids, provenance and categorical encoders, because a single binned matrix is scored
 * against all of them. Raw scores come out row by row with one logit per class, and softmax turns
 * each row into probabilities. The tests compare the joint scoring with scoring each class alone,
 * with and without precomputed maps and plans, and check that decoding a document applies the same
 * agreement rules.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "core/loss/softmax.hpp"
#include "core/serialize/binary_documents.hpp"
#include "core/serialize/json_documents.hpp"
#include "core/tables/multiclass_table_model.hpp"
#include "tables_fixture.hpp"

namespace tables_multiclass_test {

using namespace quorvel;
using namespace quorvel::testing;

namespace {

// The classes share their inputs, while the second argument varies with the class. This gives k
// models that validate together.
MultiClassTableModel make_multiclass(std::size_t k) {
    MultiClassTableModel mc;
    for (std::size_t c = 0; c < k; ++c) {
        mc.classes.push_back(make_table_model(Link::Identity, 40 + c));
        mc.class_labels.push_back(format("class{}", c));
    }
    return mc;
}

// Takes the row by value because the tested function overwrites its argument; a braced list can
// then be passed and the result compared directly.
std::vector<float> softmax(std::vector<float> row) {
    softmax_row_in_place(row);
    return row;
}

}  // namespace

// The expected values repeat the arithmetic of the function step by step, since equality is exact.
// Each logit is taken relative to the largest one and held within -30..30 before the exponential.
TEST(TablesMulticlass, SoftmaxRules) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float third = 1.0f / 3.0f;
    EXPECT_EQ(softmax({0, 0, 0}), (std::vector<float>{third, third, third}));
    // One NaN makes the whole row uniform, so the output still sums to about 1 instead of
    // spreading NaN.
    EXPECT_EQ(softmax({1, nan, 2}), (std::vector<float>{third, third, third}));
    const float e30 = std::exp(-30.0f);
    // The gap of -100 is cut to -30, so the weaker class keeps a small share above zero.
    EXPECT_EQ(softmax({0, -100}), (std::vector<float>{1.0f / (1.0f + e30), e30 / (1.0f + e30)}));
    // The largest logit +inf: shift by 0, the +inf class gets exp(30).
    const float big = std::exp(30.0f), one = std::exp(0.0f);
    EXPECT_EQ(softmax({inf, 0}), (std::vector<float>{big / (big + one), one / (big + one)}));
    // Subtracting -inf from -inf would give NaN; the row has to come out as an even split instead.
    EXPECT_EQ(softmax({-inf, -inf}), (std::vector<float>{0.5f, 0.5f}));
    auto p = softmax({1.0f, 2.0f, 3.0f});
    // Relative to the maximum 3 the exponents are -2, -1 and 0. The sum runs from left to right,
    // as another order could round differently.
    const float e1 = std::exp(-2.0f), e2 = std::exp(-1.0f), e3 = 1.0f;
    const float s = e1 + e2 + e3;
    EXPECT_EQ(p, (std::vector<float>{e1 / s, e2 / s, e3 / s}));
}

TEST(TablesMulticlass, Validation) {
    MultiClassTableModel mc = make_multiclass(3);
    EXPECT_TRUE(mc.validate());
    struct Case {
        std::function<void(MultiClassTableModel&)> edit;
        const char* text;
    };
    // Class 0 is the reference, and the message names the first class that departs from it. The
    // case with all classes cleared also sets version 2, yet the text speaks of the class count,
    // so for an empty model the count is reported before the version. A wrong version inside a
    // class surfaces with the message of the single model.
    const Case cases[] = {
        {[](MultiClassTableModel& m) { m.schema_version = 6; },
         "serialization: multiclass tables schema_version 6 outside 7..=7"},
        {[](MultiClassTableModel& m) { m.classes.resize(1); m.class_labels.resize(1); },
         "invalid input: multiclass tables model must have >= 2 classes, got 1"},
        {[](MultiClassTableModel& m) { m.classes.clear(); m.class_labels.clear(); m.schema_version = 2; },
         "invalid input: multiclass tables model must have >= 2 classes, got 0"},
        {[](MultiClassTableModel& m) { m.class_labels.pop_back(); },
         "shape mismatch: multiclass tables class_labels len 2 != class count 3"},
        // A repeated label would let a per-class export keep one class only.
        {[](MultiClassTableModel& m) { m.class_labels[2] = m.class_labels[0]; },
         "invalid input: class label `class0` occurs more than once"},
        {[](MultiClassTableModel& m) { m.classes[1].schema_version = 5; },
         "serialization: tables model schema_version 5 outside 7..=7"},
        {[](MultiClassTableModel& m) { m.classes[2].grids[0].borders[0] = 0.5f; },
         "shape mismatch: multiclass tables class 2 grids differ from class 0"},
        {[](MultiClassTableModel& m) {
             // Changes what one axis stands for and leaves its borders alone, so equal grids are
             // not enough for classes to agree.
             m.classes[1].provenance[0].kind = AxisKind::missing();
         },
         "shape mismatch: multiclass tables class 1 provenance differ from class 0"},
    };
    for (const auto& c : cases) {
        MultiClassTableModel m = mc;
        c.edit(m);
        auto s = m.validate();
        // Stops before `error()` is read if the edit was accepted by mistake, and prints the text
        // that was expected.
        ASSERT_FALSE(s) << c.text;
        EXPECT_EQ(s.error().render(), c.text);
    }
}

namespace {

// Two classes over one categorical feature whose level "b" is renamed
// "bravo", so that the label can be found in a written document.
MultiClassTableModel joint_multiclass() {
    MultiClassTableModel mc;
    for (int c = 0; c < 2; ++c) {
        TableModel t = make_joint_model();
        // Both loops go by reference, so the rename reaches the model itself. It is applied to
        // both classes, which therefore still agree.
        for (CatEncoder& e : t.schema.cat_encoders.encoders)
            for (CatLevel& l : e.levels)
                if (l.label == "b") l.label = "bravo";
        mc.classes.push_back(std::move(t));
        mc.class_labels.push_back(format("class{}", c));
    }
    return mc;
}

// Every occurrence of `from` in the second half of `doc` (class 1's record)
// replaced by `to`, of the same length.
template <class Doc>
Doc relabel_second_class(Doc doc, std::string_view from, std::string_view to) {
    // All positions are collected before anything is written, because the number of matches
    // decides where the second half begins. Both classes hold the same label equally often, so
    // with four matches the last two belong to class 1.
    std::vector<std::size_t> at;
    auto it = doc.begin();
    while ((it = std::search(it, doc.end(), from.begin(), from.end())) != doc.end()) {
        at.push_back(static_cast<std::size_t>(it - doc.begin()));
        // Steps past the start of the match; without it the search would find the same place
        // forever.
        ++it;
    }
    // Overwrites in place. Equal length keeps the document's size and all later positions
    // unchanged, so nothing but the label differs.
    for (std::size_t i = at.size() / 2; i < at.size(); ++i) std::copy(to.begin(), to.end(), doc.begin() + at[i]);
    return doc;
}

}  // namespace

// Scoring bins a category once for all classes, so a level must mean the same in each of them. The
// rule is checked on a model in memory and again on the JSON and binary forms.
TEST(TablesMulticlass, EveryClassEncodesLabelsLikeClassZero) {
    const char* text = "shape mismatch: multiclass tables class 1 categorical encoders differ from class 0";
    MultiClassTableModel mc = joint_multiclass();
    ASSERT_TRUE(mc.validate());
    MultiClassTableModel edited = mc;
    // The labels still agree here; a different encoding value for one level is enough to be
    // refused.
    edited.classes[1].schema.cat_encoders.encoders[0].levels[0].encoding = 0.3f;
    EXPECT_EQ(edited.validate().error().render(), text);

    // A document written by another build, whose class 1 learned "brava"
    // where class 0 learned "bravo", is refused in both forms.
    auto json = encode_multiclass_tables_json(mc);
    ASSERT_TRUE(json);
    // The altered document is still well formed, so the error has to come from comparing the
    // classes after reading and not from parsing.
    auto bad_json = decode_multiclass_tables_json(relabel_second_class(*json, "bravo", "brava"));
    ASSERT_FALSE(bad_json);
    EXPECT_EQ(bad_json.error().render(), text);
    auto bytes = encode_multiclass_tables(mc);
    ASSERT_TRUE(bytes);
    auto bad_bytes = decode_multiclass_tables(relabel_second_class(*bytes, "bravo", "brava"));
    ASSERT_FALSE(bad_bytes);
    EXPECT_EQ(bad_bytes.error().render(), text);
    // The untouched bytes decode, which ties the refusal above to the changed label.
    EXPECT_TRUE(decode_multiclass_tables(*bytes));
}

// Runs the same matrix through each combination of precomputed input and then checks how failures
// are reported. Maps and plans may save work but must not alter the result.
TEST(TablesMulticlass, LogitsAndProbabilities) {
    MultiClassTableModel mc = make_multiclass(3);
    BinnedMatrix m = random_matrix(make_tables_fixture(), 700, 3);
    auto maps = mc.cell_maps();
    ASSERT_TRUE(maps);
    auto plans = mc.score_plans();
    ASSERT_TRUE(plans);
    auto raw = mc.predict_raw_with(m);
    auto raw_cached = mc.predict_raw_with(m, *maps);
    auto raw_planned = mc.predict_raw_with(m, *maps, *plans);
    auto proba = mc.predict_proba_with(m, *maps);
    ASSERT_TRUE(raw && raw_cached && raw_planned && proba);
    // Compares raw bytes, which is stricter than float equality.
    EXPECT_EQ(std::memcmp(raw->data(), raw_cached->data(), raw->size() * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(raw->data(), raw_planned->data(), raw->size() * sizeof(float)), 0);
    ASSERT_EQ(raw->size(), 700u * 3);
    for (std::size_t k = 0; k < 3; ++k) {
        auto class_scores = mc.classes[k].score_raw_with(m);
        // Logits are stored by row with the class varying fastest: row 10 of class 2 is at 10 * 3
        // + 2 = 32.
        for (std::size_t i = 0; i < 700; ++i) EXPECT_EQ((*raw)[i * 3 + k], (*class_scores)[i]);
    }
    for (std::size_t i = 0; i < 700; ++i) {
        // Probabilities must equal softmax of the very logits returned by the raw call, bit
        // rounding included.
        auto expect = softmax({(*raw)[i * 3], (*raw)[i * 3 + 1], (*raw)[i * 3 + 2]});
        EXPECT_EQ((*proba)[i * 3], expect[0]);
        EXPECT_EQ((*proba)[i * 3 + 1], expect[1]);
        EXPECT_EQ((*proba)[i * 3 + 2], expect[2]);
    }
    // Maps are matched to classes by position, so a shorter list is refused before any class could
    // go without its own.
    std::span<const CellMaps> two(maps->data(), 2);
    EXPECT_EQ(mc.predict_proba_with(m, two).error().render(), "shape mismatch: 2 cell map set(s) for 3 class(es)");
    BinnedMatrix none = random_matrix(make_tables_fixture(), 0, 3);
    EXPECT_TRUE(mc.predict_proba_with(none)->empty());

    // Classes are scored together, but a failure is the one class-by-class
    // scoring meets first: class 0's broken table before class 1's maps.
    MultiClassTableModel broken = mc;
    // Cuts each band map on a first axis to a single entry, so any merged cell above 0 lies
    // outside it. The maps can still be built from this model; the failure appears during scoring.
    for (EffectTable& t : broken.classes[0].bank.tables)
        if (t.axes[0].band_of) t.axes[0].band_of->resize(1);
    auto broken_maps = broken.cell_maps();
    ASSERT_TRUE(broken_maps);
    (*broken_maps)[1].merged_grids[2].borders[0] = 99.0f;
    // Class 1 has unusable maps at the same time, yet the error belongs to class 0. Joint scoring
    // has to keep this order, so that the reported error does not depend on how the work is
    // arranged.
    EXPECT_EQ(broken.predict_raw_with(m, *broken_maps).error().render(),
              "internal bug: effect-table merged cell outside its band map");
    auto fixed_maps = mc.cell_maps();
    (*fixed_maps)[1].merged_grids[2].borders[0] = 99.0f;
    // Passing ready plans does not skip the comparison of the maps with the model.
    EXPECT_EQ(mc.predict_raw_with(m, *fixed_maps, *plans).error().render(),
              "invalid input: cell maps were built for different grids, provenance, or categorical encoders");
}

}  // namespace tables_multiclass_test
