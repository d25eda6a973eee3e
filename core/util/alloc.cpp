/*
 * Asks glibc to release free heap memory; elsewhere it does nothing.
 */
#include "alloc.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorvel {

void return_free_memory() noexcept {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace quorvel
