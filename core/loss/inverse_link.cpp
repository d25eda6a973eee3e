#include "inverse_link.hpp"

#include <cmath>

namespace quorvel {

namespace {

constexpr float kClamp = 30.0f;

// Clamps written out so that a NaN falls through both tests unchanged.
inline float clamp_keep_nan(float x, float lo, float hi) noexcept { return x > hi ? hi : (x < lo ? lo : x); }
inline float min_keep_nan(float x, float hi) noexcept { return x > hi ? hi : x; }
inline float max_keep_nan(float x, float lo) noexcept { return x < lo ? lo : x; }

}  // namespace

float inverse_link(Link link, float raw) noexcept {
    switch (link) {
        case Link::Identity: return raw;
        case Link::Log: return std::exp(clamp_keep_nan(raw, -kClamp, kClamp));
        case Link::Logit:
            if (raw >= 0.0f) return 1.0f / (1.0f + std::exp(-min_keep_nan(raw, kClamp)));
            {
                // Reached by negative and NaN scores; e / (1 + e) never overflows.
                const float e = std::exp(max_keep_nan(raw, -kClamp));
                return e / (1.0f + e);
            }
    }
    return raw;
}

void apply_inverse_link(Link link, std::span<float> values) noexcept {
    if (link == Link::Identity) return;
    for (float& v : values) v = inverse_link(link, v);
}

}  // namespace quorvel
