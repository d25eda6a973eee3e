/*
 * Pins the exact text of error values and the early return of the try macros. Messages are
 * compared whole, so a change of wording or punctuation fails here.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"

namespace error_test {

using namespace quorvel;

TEST(QmError, RendersEveryKind) {
    struct Case {
        QmError err;
        const char* text;
    };
    // The cell count is the largest 64-bit unsigned value, so it must not pass through a signed
    // type. An empty message keeps the prefix with its trailing space, and a failed allocation is
    // reported as an internal bug.
    const Case cases[] = {
        {QmError::invalid_input("x"), "invalid input: x"},
        {QmError::dtype_mismatch("float32"), "dtype mismatch: expected float32"},
        {QmError::shape_mismatch("weight len 3 != n_rows 4"), "shape mismatch: weight len 3 != n_rows 4"},
        {QmError::invalid_config("learning_rate must be finite and > 0, got NaN"),
         "invalid config: learning_rate must be finite and > 0, got NaN"},
        {QmError::exactness_firewall("bagged"), "exactness firewall: bagged"},
        {QmError::table_budget_exceeded("table {0, 1}", 18446744073709551615ULL, 2000000),
         "table budget exceeded: table {0, 1} would materialize 18446744073709551615 cells (budget 2000000)"},
        {QmError::serialization("bad magic"), "serialization: bad magic"},
        {QmError::internal_bug("scan g"), "internal bug: scan g"},
        {QmError::invalid_input(""), "invalid input: "},
        {QmError::allocation_failed("tensor"), "internal bug: tensor allocation failed"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.err.render(), c.text);
}

TEST(QmError, InvariantTextsKeepUtf8) {
    // The symbols are spelled as UTF-8 bytes. A hex escape takes in all hex digits that follow, so
    // the literal is split before the 3 that would otherwise join \xA4.
    const std::pair<Invariant, const char*> cases[] = {
        {Invariant::FeatureBudget, "FeatureBudget (I1: depth-3, \xE2\x89\xA4" "3 distinct raw features)"},
        {Invariant::Decomposability, "Decomposability (purity: every table slice has w-mean zero)"},
        {Invariant::MassConservation, "MassConservation (signed w-mass conserved)"},
        {Invariant::Reconstruction, "Reconstruction (ensemble == intercept + \xCE\xA3 tables)"},
        {Invariant::VarianceSum, "VarianceSum (\xCF\x83\xC2\xB2(F) == \xCE\xA3 \xCF\x83\xC2\xB2(f_u))"},
        {Invariant::ThreeWayEqual, "ThreeWayEqual (tree == table == Shapley sum)"},
    };
    for (auto [inv, text] : cases) {
        EXPECT_EQ(invariant_text(inv), text);
        EXPECT_EQ(QmError::invariant_violated(inv).render(), std::string("invariant violated: ") + text);
    }
}

namespace {
// The remainder of a negative odd number is -1, which also counts as true, so odd values are
// refused on both sides of zero.
Result<int> half(int v) {
    if (v % 2) return err_invalid_input("value {} is odd", v);
    return v / 2;
}
// Each macro either binds the value or returns the error from this function, so the second call
// runs only if the first succeeded.
Result<int> quarter(int v) {
    QM_TRY_ASSIGN(int h, half(v));
    QM_TRY_ASSIGN(int q, half(h));
    return q;
}
}  // namespace

TEST(QmError, TryMacrosPropagateFirstError) {
    EXPECT_EQ(*quarter(8), 2);
    auto r = quarter(6);
    // half(6) gives 3 and the second call fails, so the message names 3 and not the 6 passed in.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), "invalid input: value 3 is odd");
}

}  // namespace error_test
