// The merge of the master cuts: per row filter, the agglomerative merge of
// adjacent positions under the weighted Ward cost, in the narrowest key
// form the filter's groups allow (key slots with bitmaps, 64-bit keys, or
// whole keys); the boundaries in the order they are merged away, reversed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../error.hpp"
#include "cut_inputs.hpp"
#include "cut_runs.hpp"

namespace quorvel::banding {

// Increase of the weighted squared error when two group lists are pooled.
double merge_cost(std::span<const Group> a, std::span<const Group> b);

}  // namespace quorvel::banding

namespace quorvel::banding::cut_detail {

// One filter's groups as built: the runs of each part (a stretch of the
// tables, in table order).
using FilterParts = std::vector<GroupRuns*>;

// Dense key slots of one feature's tables: table t's codes below its
// product take the slots from offset[t] on, in table order, so a slot keeps
// the order of the key it stands for.
struct KeySlots {
    std::vector<std::uint64_t> offset, product;  // per table; product 0 for a table without the feature
    std::uint64_t total = 0;
};

KeySlots key_slots(const CutInputs& in, std::span<const std::size_t> tables, std::size_t raw);

// The merge of one filter's groups. Keys become slots with maps beside the
// lists when every key has its slot and the maps stay small; else 64-bit
// keys (table index in the high half, local code in the low) when every
// table index and code fits 32 bits; else the keys as they are. Each form
// keeps the key order. `in_range` says that every code is already known to
// lie below its table's product (every table built in the fused form), so
// that the groups need not be read to find their slots.
Result<std::vector<std::uint32_t>> merge_order(const FilterParts& groups, std::size_t c, const KeySlots& slots,
                                               bool in_range, Reuse& reuse);

}  // namespace quorvel::banding::cut_detail
