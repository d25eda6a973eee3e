// The row-major cell walk lives with the tensors (tables/cell_walk.hpp);
// this name still reaches it from the purity check.
#pragma once

#include "../tables/cell_walk.hpp"
