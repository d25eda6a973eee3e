// Small helpers shared by the objective and row-kernel tests.
#pragma once

#include <expected>
#include <limits>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/loss/objectives.hpp"

namespace quorvel::testing {

inline const float kNaN = std::numeric_limits<float>::quiet_NaN();
inline const float kInf = std::numeric_limits<float>::infinity();

// Dereferences the result unchecked, so rho has to be a power that try_new accepts.
inline Tweedie tweedie(float rho) { return *Tweedie::try_new(rho); }

// Success becomes a fixed marker text, so comparing with an expected error message fails plainly
// when no error occurred.
template <class T>
std::string err_of(const std::expected<T, QmError>& r) {
    return r ? std::string("<ok>") : r.error().render();
}

inline std::vector<float> ones(std::size_t n) { return std::vector<float>(n, 1.0f); }

}  // namespace quorvel::testing
