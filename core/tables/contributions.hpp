// Exact per-row decompositions of a table model's score, on rows binned with
// the model's grids (declared as TableModel members):
//  - effect contributions: the value of every deployed effect; f0 plus a
//    row's values, added left to right in 64 bits, is exactly the sum
//    score_raw_with rounds to 32 bits;
//  - feature contributions: each effect's value shared equally among the raw
//    features of its support (the Shapley split of an additive bank).
#pragma once

#include "table_model.hpp"
