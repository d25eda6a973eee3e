// Re-purification of the tables a monotone repair clipped: a clipped table
// keeps content that belongs to its sub-tables, which is moved back down
// under the bank's own reference measure.
#pragma once

#include <cstddef>
#include <set>

#include "../error.hpp"
#include "../tables/bank.hpp"

namespace quorvel {

// Re-purifies every modified table together with every table whose support
// lies inside one of theirs, writes the result back by support (tables the
// bank lacks are appended) and moves the intercept shift into f0. Tables
// that share nothing with a modified table are untouched; on failure the
// bank is unchanged.
Status repurify_modified(TableBank& bank, const std::set<std::size_t>& modified);

}  // namespace quorvel
