// The interaction envelope of a constrained family: per step, the smallest
// sum of the interaction tables' signed steps over every joint cell of their
// partner features, exactly where affordable and otherwise as a lower bound.
//
// Tables that share no partner take their worst cells independently, so the
// tables are grouped into components linked by shared partners and only a
// component's own joint cells are enumerated.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "../error.hpp"
#include "../tables/bank.hpp"
#include "families.hpp"

namespace quorvel {

// Largest work (terms x joint partner cells x steps) a component may cost to
// be enumerated; above it the members' floors are summed as a bound.
inline constexpr std::uint64_t kEnvelopeExactWork = 50'000'000;

struct Envelope {
    std::vector<double> env;  // one entry per step
    bool exact = true;        // false when some component was only bounded
};

Result<Envelope> envelope(std::uint64_t n_steps, std::span<const Steps> steps);

struct FamilyWorst {
    double worst = 0.0;  // smallest main step + envelope; +inf without steps
    bool exact = true;
};

// The family's worst total signed step; NaN sums are skipped.
Result<FamilyWorst> family_worst(const Family& family, const TableBank& bank);
// The same from the family's steps already measured on that bank
// (family_steps): measuring a factored effect's steps is the costly part.
Result<FamilyWorst> family_worst(const Family& family, const TableBank& bank, std::span<const Steps> steps);

}  // namespace quorvel
