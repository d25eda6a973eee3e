// The one check of an optional per-row mass: as many values as rows, each a
// zero of either sign or a finite positive number. The word names the
// operation in both messages ("explain", "weight", "support", ...).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "../error.hpp"

namespace quorvel {

Status check_row_mass(std::string_view word, std::optional<std::span<const float>> mass, std::size_t n_rows);

}  // namespace quorvel
