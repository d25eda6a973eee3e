// Reference weights are a tables service (tables/weights.hpp); this name
// still reaches them from the purification code.
#pragma once

#include "../tables/weights.hpp"
