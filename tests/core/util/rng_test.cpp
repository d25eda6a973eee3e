/*
 * Pins the seeded generator to fixed reference values and checks that its streams depend on the
 * arguments alone. A change to the seeding or to the output step shows up as a mismatch in state,
 * increment or draws.
 */
#include <gtest/gtest.h>

#include "core/util/rng.hpp"

namespace util_rng_test {

using namespace quorvel;

namespace {
// The cast comes first because shifting a 64-bit value by 64 is undefined.
u128 hex128(std::uint64_t hi, std::uint64_t lo) { return (static_cast<u128>(hi) << 64) | lo; }
}  // namespace

// Reference states and draws come from an independent implementation of the
// seeding steps, with the resulting state loaded into NumPy's PCG64 (same
// multiplier and XSL-RR output) to produce the raw draws.
TEST(QmRng, MatchesReferenceGenerator) {
    struct Case {
        std::uint64_t seed;
        std::uint32_t s1;
        std::uint8_t s2;
        std::uint32_t s3;
        u128 state, inc;
        std::uint64_t draws[4];
    };
    // The second and fourth cases differ only in s2, 3 against 4, yet their states, increments and
    // draws all differ.
    const Case cases[] = {
        {0, 0, 0, 0, hex128(0x85ad5b8977eaa32b, 0x44921103aebf30c2), hex128(0xfe7d8ad772ea9bf2, 0x67e71733e3a3d0d1),
         {0x20ae25dad4e2bc53, 0x58f938e12bbf69fb, 0xb5b235d60cf8e231, 0x09f71ee2b019a7da}},
        {42, 7, 3, 11, hex128(0x25c83d1d71489048, 0xaa18d566283efefd), hex128(0x8218d58ef8d61d97, 0xdfee4be8a42314b5),
         {0x22911c251430d1b5, 0xae2bb923093ae0be, 0xf2aa4ad81061acd0, 0x1c417a5282a73243}},
        {0xDEADBEEFCAFEBABE, 1, 0, 5, hex128(0x33898e001d1c84ee, 0x18e023b4c09b3cc8),
         hex128(0x4ee0780e9d8a8b20, 0xb16c4ca8b9c43587),
         {0x3c1ea6a46c09ff05, 0x775078feb463bf74, 0x71934c356c34d246, 0x47c13cd9703ef7b8}},
        {42, 7, 4, 11, hex128(0x2b69a95ce1fe037c, 0x638bf2b97dcc0c82), hex128(0xf314717302cde2c7, 0x7cdd90387c8b78b7),
         {0xe23d16b49de86bb1, 0x4425a637d330705e, 0xca648c18117b2e61, 0x1b8b620cb1d6e1f1}},
    };
    for (const auto& c : cases) {
        Pcg64 g = qm_rng(c.seed, c.s1, c.s2, c.s3);
        // State and increment are compared before any draw, since drawing advances the state. A
        // mismatch here points to the seeding; one in the draws alone points to the stepping or
        // output.
        EXPECT_TRUE(g.state == c.state);
        EXPECT_TRUE(g.increment == c.inc);
        for (auto d : c.draws) EXPECT_EQ(g.next_u64(), d);
    }
}

// Only the third argument differs between a and b, so that salt alone must change the first draw.
TEST(QmRng, EqualArgumentsEqualStreamsAndSaltsSeparate) {
    EXPECT_EQ(qm_rng(9, 1, 2, 3), qm_rng(9, 1, 2, 3));
    Pcg64 a = qm_rng(9, 1, 2, 3), b = qm_rng(9, 1, 3, 3);
    EXPECT_NE(a.next_u64(), b.next_u64());
}

}  // namespace util_rng_test
