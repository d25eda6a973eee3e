// Gradients of the exp-link objectives eight rows at a time.
//
// The scalar row loops spend most of their time in the C library's exp, one
// call per row. These kernels evaluate exp in vector lanes instead, with the
// same algorithm in double precision that gives correctly rounded results on
// the clamped range [-30, 30] in all but very rare cases, and otherwise the
// same f32 operations in the same order as the scalar policies, so that every
// gradient and hessian is the value the scalar loop stores.
#pragma once

#include <cstddef>

namespace quorvel::loss_kernels {

enum class ExpLink { Poisson, Gamma, Tweedie, Logistic };

struct ExpRows {
    const float* y;
    const float* r;
    const float* w;
    float* g;
    float* h;
    std::size_t n;
    float c1 = 0.0f;  // Tweedie: 1 - rho
    float c2 = 0.0f;  // Tweedie: 2 - rho
};

// Fills g and h of all n rows. True when every row passed the row checks and
// got a finite gradient and floored hessian; false when some row did not, or
// when this CPU has no 256-bit vectors with fused multiply-add: the caller
// then runs its checked scalar loop over the rows, which names the first
// failing row and writes every value again.
bool exp_link_grad_rows(ExpLink link, const ExpRows& rows);

// exp(min(max(x, -30), 30)) of n values by the lane algorithm, the values
// the C library's exp gives; false (and nothing written) without the vector
// instructions.
bool exp_clamp30_lanes(const float* x, float* out, std::size_t n);

}  // namespace quorvel::loss_kernels
