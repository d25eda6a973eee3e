/*
 * Reads rating basis JSON from text in its accepted spellings, then feeds in malformed text and
 * checks the error kind, the start of the message and the reported position.
 */
#include <gtest/gtest.h>

#include "core/serialize/rating_basis.hpp"

namespace serialize_rating_basis_test {

using namespace quorvel;

TEST(RatingBasis, ObjectAndArrayForms) {
    const RatingBasis want{{{{0}, {3}}, {{0, 2}, {3, 1}}}};
    // The unknown key "other" is skipped, and the second entry swaps its keys, so neither may
    // affect the result.
    auto obj = read_rating_basis(
        R"({"other": 1, "reference": [{"feature_set": [0], "coord": [3]}, {"coord": [3, 1], "feature_set": [0, 2]}]} )");
    ASSERT_TRUE(obj) << obj.error().render();
    EXPECT_EQ(*obj, want);
    // The outer array stands for the struct and its single element is the reference list;
    // positional and keyed entries may be mixed in that list.
    auto arr = read_rating_basis(R"([[[[0], [3]], {"feature_set": [0, 2], "coord": [3, 1]}]])");
    ASSERT_TRUE(arr) << arr.error().render();
    EXPECT_EQ(*arr, want);
    // One struct element holding no references, unlike "[]", which has no element and is refused
    // below.
    auto empty = read_rating_basis("[[]]");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->reference.empty());
}

TEST(RatingBasis, Refusals) {
    const std::vector<std::pair<const char*, const char*>> cases{
        {"{}", "missing field `reference`"},
        {R"({"reference": [], "reference": []})", "duplicate field `reference`"},
        {"[]", "invalid length 0, expected struct RatingBasis with 1 element"},
        {"[[], []]", "trailing characters"},
        {"3", "invalid type"},
        {R"({"reference": [{"feature_set": [0]}]})", "missing field `coord`"},
        {R"({"reference": [{"feature_set": [-1], "coord": [0]}]})", "invalid value"},
        {R"({"reference": []} x)", "trailing characters"},
    };
    for (const auto& [text, start] : cases) {
        auto r = read_rating_basis(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().kind, ErrorKind::Serialization) << text;
        // rfind with position 0 matches only at the start, so the message must begin with this
        // text.
        EXPECT_EQ(r.error().render().rfind(std::string("serialization: ") + start, 0), 0u)
            << text << " -> " << r.error().render();
        EXPECT_NE(r.error().render().find(" at line 1 column "), std::string::npos) << text;
    }
}

}  // namespace serialize_rating_basis_test
