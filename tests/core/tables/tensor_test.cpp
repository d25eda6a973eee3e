/*
 * Tests the tensor that holds table values, in dense and sparse form, and the feature set that
 * names a table's axes. Coordinates map to a flat row-major index, and the shape is checked before
 * any storage is made. Both forms answer the same calls but treat zeros differently: dense keeps
 * them, sparse drops the entry. Some tests write to the public fields directly to reach states the
 * constructors refuse.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "core/tables/feature_set.hpp"
#include "core/tables/tensor.hpp"

namespace tables_tensor_test {

using namespace quorvel;

namespace {
std::vector<std::uint64_t> S(std::initializer_list<std::uint64_t> v) { return v; }
}  // namespace

TEST(TablesTensor, ConstructorsCheckShape) {
    // A tensor without axes has one cell, since the product of no extents is 1, and its coordinate
    // is the empty span.
    auto scalar = Tensor::try_zeros({});
    ASSERT_TRUE(scalar);
    EXPECT_EQ(scalar->len(), 1u);
    EXPECT_EQ(scalar->at(std::span<const std::uint64_t>{}), 0.0);
    ASSERT_TRUE(scalar->set(std::span<const std::uint64_t>{}, 2.5));
    EXPECT_EQ(scalar->at(std::span<const std::uint64_t>{}), 2.5);

    struct Case {
        std::vector<std::uint64_t> shape;
        const char* text;
    };
    // The message names the first offending axis. 4294967296 is 2^32, one more than 32 bits can
    // hold. In the last case each extent fits, but the product of three is close to 2^96 and
    // overflows 64 bits.
    const Case bad[] = {
        {{2, 0}, "invalid input: tensor axis 1 has zero extent"},
        {{3, 0, 5}, "invalid input: tensor axis 1 has zero extent"},
        {{4294967296ULL}, "invalid input: tensor axis 0 extent 4294967296 exceeds u32"},
        {{4294967295ULL, 4294967295ULL, 4294967295ULL}, "internal bug: tensor shape overflows usize"},
    };
    for (const auto& c : bad) {
        // All three entry points must give the same error. `from_vec` receives no data at all and
        // still reports the shape, so the shape is checked before the data length.
        EXPECT_EQ(Tensor::checked_shape(c.shape).error().render(), c.text);
        EXPECT_EQ(Tensor::try_sparse_zeros(c.shape).error().render(), c.text);
        EXPECT_EQ(Tensor::from_vec(c.shape, {}).error().render(), c.text);
    }
    auto empty = Tensor::checked_shape({});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->first.empty());
    EXPECT_EQ(empty->second, 1u);

    EXPECT_EQ(Tensor::from_vec(S({2, 3}), {1, 2, 3, 4, 5}).error().render(),
              "shape mismatch: tensor data len 5 != product(shape) 6");

    // A stored shape holding a zero, or overflowing, has no cells (never an error).
    Tensor t;
    // Written straight into the field, past the constructor checks. `len()` answers 0 for such a
    // shape, while the checked function tells a zero extent from an overflow.
    t.shape = {2, 0};
    EXPECT_EQ(t.len(), 0u);
    EXPECT_EQ(Tensor::checked_shape_cells_u64(t.shape).error().render(), "invalid input: tensor has a zero extent");
    t.shape = {4294967295u, 4294967295u, 4294967295u};
    EXPECT_EQ(t.len(), 0u);
    EXPECT_EQ(Tensor::checked_shape_cells_u64(t.shape).error().render(), "internal bug: tensor shape overflows u64");
}

TEST(TablesTensor, DenseRowMajorAccess) {
    // Each value equals its flat index, which makes the layout visible: {1, 2} is 1 * 3 + 2 = 5
    // and {1, 0} is 3.
    auto t = Tensor::from_vec(S({2, 3}), {0, 1, 2, 3, 4, 5});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->at({1, 2}), 5.0);
    EXPECT_EQ(t->at({1, 0}), 3.0);
    // Reading outside the shape gives an empty optional, whereas `set` and `add` return an error.
    EXPECT_FALSE(t->at({1, 3}));     // component equal to its extent
    EXPECT_FALSE(t->at({1}));        // wrong length
    EXPECT_FALSE(t->at({0, 0, 0}));
    ASSERT_TRUE(t->add({0, 1}, 0.5));
    EXPECT_EQ(t->at({0, 1}), 1.5);
    ASSERT_TRUE(t->set({0, 1}, 0.0));  // dense keeps zeros
    EXPECT_EQ(t->dense()->size(), 6u);
    EXPECT_EQ(t->set({2, 0}, 1.0).error().render(), "shape mismatch: tensor set coord out of range");
    EXPECT_EQ(t->add({0, 3}, 1.0).error().render(), "shape mismatch: tensor add coord out of range");

    Tensor broken = *t;
    // Leaves the shape at 2 by 3 but cuts the buffer to four values, so the valid coordinate {1,
    // 2} leads to offset 5, past the end. Reads, writes and whole-tensor access must each detect
    // this.
    std::get<DenseData>(broken.data).values.resize(4);
    EXPECT_FALSE(broken.at({1, 2}));
    EXPECT_EQ(broken.set({1, 2}, 1.0).error().render(), "internal bug: tensor offset escaped buffer");
    EXPECT_EQ(broken.add({1, 2}, 1.0).error().render(), "shape mismatch: tensor add coord out of range");
    EXPECT_EQ(broken.dense_values().error().render(),
              "shape mismatch: tensor dense backing length does not match shape");

    // Dense values are lent, not copied.
    auto v = t->try_values();
    ASSERT_TRUE(v);
    // Equal pointers prove that no copy was made. The view therefore depends on `t` staying alive
    // with its buffer unchanged.
    EXPECT_EQ(v->span().data(), t->dense()->data());
}

// Follows one 3 by 4 tensor through insertions, removals and overwrites. The steps depend on the
// entries left by earlier ones.
TEST(TablesTensor, SparseZeroRemovesNanStored) {
    auto r = Tensor::try_sparse_zeros(S({3, 4}));
    ASSERT_TRUE(r);
    Tensor t = std::move(*r);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    ASSERT_TRUE(t.set({1, 2}, 2.0));
    ASSERT_TRUE(t.set({0, 3}, -1.0));
    // NaN is not equal to zero, so it is kept as an entry.
    ASSERT_TRUE(t.set({2, 0}, nan));
    EXPECT_EQ(t.sparse()->size(), 3u);
    // Entries stay sorted by flat index.
    EXPECT_EQ((*t.sparse())[0].index, 3u);
    // Written in the order 6, 3, 8 and found as 3, 6, 8: {0, 3} is 3, {1, 2} is 1 * 4 + 2 = 6 and
    // {2, 0} is 8.
    EXPECT_EQ((*t.sparse())[1].index, 6u);
    EXPECT_EQ((*t.sparse())[2].index, 8u);
    EXPECT_TRUE(std::isnan(*t.at({2, 0})));
    EXPECT_EQ(t.at({1, 1}), 0.0);  // in-range absent cell

    ASSERT_TRUE(t.set({1, 2}, 0.0));    // removes
    // Negative zero compares equal to zero and so counts as one; no entry appears.
    ASSERT_TRUE(t.set({1, 1}, -0.0));   // absent: nothing stored
    EXPECT_EQ(t.sparse()->size(), 2u);
    ASSERT_TRUE(t.add({0, 3}, 1.0));    // -1 + 1 = 0 removes
    EXPECT_EQ(t.sparse()->size(), 1u);
    ASSERT_TRUE(t.set({2, 0}, -0.0));   // NaN entry removed by a zero
    EXPECT_TRUE(t.sparse()->empty());
    // Adding to an absent cell starts from 0 and creates the entry, at 2 * 4 + 3 = 11.
    ASSERT_TRUE(t.add({2, 3}, 4.0));
    ASSERT_TRUE(t.set({2, 3}, 5.0));    // overwrite
    auto dense = t.dense_values();
    ASSERT_TRUE(dense);
    EXPECT_EQ(dense->size(), 12u);
    EXPECT_EQ((*dense)[11], 5.0);
    EXPECT_EQ(t.set({3, 0}, 1.0).error().render(), "shape mismatch: tensor set coord out of range");

    // An entry beyond the shape cannot be materialised.
    std::get<SparseData>(t.data).entries.push_back({12, 1.0});
    // Twelve cells have indices 0 to 11, so index 12 has no place. `values()` answers with an
    // empty result, while `try_values()` gives the reason.
    EXPECT_TRUE(t.values().empty());
    EXPECT_EQ(t.try_values().error().render(), "shape mismatch: sparse tensor index outside shape");
}

// Sets compare id by id, and a set that is a prefix of another comes first. Size alone does not
// decide: {0, 5} sorts before {1}.
TEST(TablesFeatureSet, OrderAndForms) {
    EXPECT_LT((FeatureSet{0, 5}), (FeatureSet{1}));
    EXPECT_LT((FeatureSet{1}), (FeatureSet{1, 2}));
    EXPECT_LT((FeatureSet{1, 2}), (FeatureSet{1, 3}));
    EXPECT_LT((FeatureSet{1, 3}), (FeatureSet{2}));
    EXPECT_LT((FeatureSet{}), (FeatureSet{0}));
    EXPECT_EQ((FeatureSet{3, 1}).raw_ids(), (std::vector<std::uint32_t>{3, 1}));  // kept as given
    // Ids are neither sorted nor made unique on construction, so code that needs ascending order
    // has to test for it. A repeated id fails the test as well.
    EXPECT_FALSE((FeatureSet{3, 1}).is_strictly_ascending());
    EXPECT_FALSE((FeatureSet{1, 1}).is_strictly_ascending());

    // Iteration order of an ordered map of supports.
    std::map<FeatureSet, int> m{{FeatureSet{2}, 0}, {FeatureSet{1, 3}, 1}, {FeatureSet{1}, 2}, {FeatureSet{1, 2}, 3}};
    std::vector<int> order;
    for (auto& [k, v] : m) order.push_back(v);
    // The values number the entries as inserted, so 2, 3, 1, 0 reads as {1}, {1, 2}, {1, 3}, {2}.
    EXPECT_EQ(order, (std::vector<int>{2, 3, 1, 0}));

    EXPECT_EQ(format("{}", FeatureSet{0, 3}), "FeatureSet([FeatureId(0), FeatureId(3)])");
    EXPECT_EQ(format("{}", FeatureSet{}), "FeatureSet([])");
    EXPECT_EQ(feature_set_ids_text(FeatureSet{0, 3, 5}), "[0, 3, 5]");

    // Past eight ids the set spills to the heap and still compares.
    FeatureSet big{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    FeatureSet copy = big;
    EXPECT_EQ(copy, big);
    EXPECT_EQ(copy.order(), 10u);
    // The sets first differ at position 8, where 8 is less than 9, so the longer set is the
    // smaller one.
    EXPECT_LT(big, (FeatureSet{0, 1, 2, 3, 4, 5, 6, 7, 9}));

    const FeatureSet sets[] = {FeatureSet{1}, FeatureSet{1, 2, 3}, FeatureSet{0, 4}};
    EXPECT_EQ(max_order(sets), 3u);
    // Without any sets there is no largest order, and the result is empty rather than 0.
    EXPECT_EQ(max_order(std::span<const FeatureSet>{}), std::nullopt);

    const std::vector<std::uint32_t> v{4, 7, 9};
    // The second argument is a position and not an id: position 1 removes 7. A position past the
    // end leaves the list as it was.
    EXPECT_EQ(drop_index(v, 1), (std::vector<std::uint32_t>{4, 9}));
    EXPECT_EQ(drop_index(v, 5), v);
}

}  // namespace tables_tensor_test
