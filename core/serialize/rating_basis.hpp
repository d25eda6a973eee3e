// The rating basis: one reference cell per rebased dense table of a rating
// export. It reaches the system as JSON text and is only ever read.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "../error.hpp"

namespace quorvel {

struct RatingReference {
    std::vector<std::uint32_t> feature_set;  // the table's support, ascending
    std::vector<std::uint32_t> coord;        // one merged cell per axis, before banding
    bool operator==(const RatingReference&) const = default;
};

struct RatingBasis {
    std::vector<RatingReference> reference;
    bool operator==(const RatingBasis&) const = default;
};

// An object with the field "reference" (other fields skipped) or a
// one-element array holding the reference list; whitespace may follow.
// Failures are serialization errors carrying the reader's message and
// position.
Result<RatingBasis> read_rating_basis(std::string_view text);

}  // namespace quorvel
