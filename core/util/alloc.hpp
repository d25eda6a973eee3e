// Fallible allocation of data-sized buffers: failure is the engine's
// "{} allocation failed" error instead of an exception or an abort.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <string_view>
#include <utility>
#include <vector>

#include "../error.hpp"

namespace quorvel {


// An allocator whose containers default-initialise: a list of numbers grown
// with resize(n) is left unset, for buffers whose first pass writes every
// element that is read.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    using std::allocator<T>::allocator;

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        std::construct_at(p, std::forward<Args>(args)...);
    }
};

template <class T>
using RawVector = std::vector<T, DefaultInitAllocator<T>>;

// Hands the heap's free pages back to the system, where the C library can
// (glibc's heaps keep what a thread frees for that thread's later blocks):
// for the point where a large buffer allocated by another thread, such as a
// caller's copy, has just been freed.
void return_free_memory() noexcept;

// Runs f() (returning a Result or Status), turning an allocation failure
// inside a standard container into the engine's "{name} allocation failed"
// error: no exception leaves the engine.
template <class F>
auto catch_allocation(std::string_view name, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return fail(QmError::allocation_failed(name));
    } catch (const std::length_error&) {
        return fail(QmError::allocation_failed(name));
    }
}

template <class T>
Result<std::vector<T>> try_alloc(std::size_t n, std::string_view name, const T& fill = T{}) {
    return catch_allocation(name, [&]() -> Result<std::vector<T>> { return std::vector<T>(n, fill); });
}

// A data-sized buffer whose first pass fills it whole: not zeroed first.
template <class T>
Result<std::unique_ptr<T[]>> try_alloc_for_overwrite(std::size_t n, std::string_view name) {
    return catch_allocation(name, [&]() -> Result<std::unique_ptr<T[]>> {
        return std::make_unique_for_overwrite<T[]>(n);
    });
}

template <class T, class A>
Status try_reserve(std::vector<T, A>& v, std::size_t n, std::string_view name) {
    return catch_allocation(name, [&]() -> Status {
        v.reserve(n);
        return {};
    });
}

template <class T, class A>
Status try_resize(std::vector<T, A>& v, std::size_t n, std::string_view name, const T& fill = T{}) {
    return catch_allocation(name, [&]() -> Status {
        v.resize(n, fill);
        return {};
    });
}

// Grows v to n elements left as the allocator constructs them: unset with
// a DefaultInitAllocator.
template <class T, class A>
Status try_resize_for_overwrite(std::vector<T, A>& v, std::size_t n, std::string_view name) {
    return catch_allocation(name, [&]() -> Status {
        v.resize(n);
        return {};
    });
}


}  // namespace quorvel
