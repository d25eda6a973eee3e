// Fallible allocation of data-sized buffers: failure is the engine's
// "{} allocation failed" error instead of an exception or an abort.
#pragma once

#include <cstddef>
#include <new>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "../error.hpp"

namespace quorvel {

template <class T>
Result<std::vector<T>> try_alloc(std::size_t n, std::string_view name, const T& fill = T{}) {
    try {
        return std::vector<T>(n, fill);
    } catch (const std::bad_alloc&) {
        return fail(QmError::allocation_failed(name));
    } catch (const std::length_error&) {
        return fail(QmError::allocation_failed(name));
    }
}

template <class T>
Status try_reserve(std::vector<T>& v, std::size_t n, std::string_view name) {
    try {
        v.reserve(n);
        return {};
    } catch (const std::bad_alloc&) {
        return fail(QmError::allocation_failed(name));
    } catch (const std::length_error&) {
        return fail(QmError::allocation_failed(name));
    }
}

template <class T>
Status try_resize(std::vector<T>& v, std::size_t n, std::string_view name, const T& fill = T{}) {
    try {
        v.resize(n, fill);
        return {};
    } catch (const std::bad_alloc&) {
        return fail(QmError::allocation_failed(name));
    } catch (const std::length_error&) {
        return fail(QmError::allocation_failed(name));
    }
}

}  // namespace quorvel
