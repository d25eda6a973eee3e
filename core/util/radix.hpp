// Stable LSD radix sort by an unsigned 32- or 64-bit key, in 11-bit digits.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "../error.hpp"
#include "alloc.hpp"

namespace quorvel {

// Sorts `a` stably by key(x), an unsigned integer of 32 or 64 bits, in
// passes of 11 bits; passes where every key shares the digit are skipped and
// short spans take an insertion sort. `tmp` is the scratch buffer, grown on
// demand. Returns true when the sorted sequence ended up in tmp[0, a.size())
// rather than in `a`.
template <class T, class Key>
Result<bool> radix_sort_span(std::span<T> a, std::vector<T>& tmp, Key key, std::string_view name) {
    using K = std::invoke_result_t<Key&, const T&>;
    static_assert(std::is_same_v<K, std::uint32_t> || std::is_same_v<K, std::uint64_t>);
    constexpr unsigned kDigitBits = 11;
    constexpr int kPasses = static_cast<int>((sizeof(K) * 8 + kDigitBits - 1) / kDigitBits);
    constexpr K kMask = (K{1} << kDigitBits) - 1;
    const std::size_t n = a.size();
    if (n < 2) return false;
    if (n <= 64) {  // stable insertion sort, no scratch
        for (std::size_t i = 1; i < n; ++i) {
            const T x = a[i];
            const K kx = key(x);
            std::size_t j = i;
            for (; j > 0 && kx < key(a[j - 1]); --j) a[j] = a[j - 1];
            a[j] = x;
        }
        return false;
    }
    std::array<std::array<std::size_t, std::size_t{1} << kDigitBits>, kPasses> counts{};
    for (const T& x : a) {
        const K k = key(x);
        for (int p = 0; p < kPasses; ++p) ++counts[p][(k >> (kDigitBits * p)) & kMask];
    }
    const K k0 = key(a.front());
    bool needed[kPasses];
    bool any = false;
    for (int p = 0; p < kPasses; ++p) {
        needed[p] = counts[p][(k0 >> (kDigitBits * p)) & kMask] != n;
        any = any || needed[p];
    }
    if (!any) return false;
    if (tmp.size() < n) QM_TRY(try_resize(tmp, n, name));
    T* src = a.data();
    T* dst = tmp.data();
    bool in_tmp = false;
    for (int p = 0; p < kPasses; ++p) {
        if (!needed[p]) continue;
        auto& c = counts[p];
        std::size_t sum = 0;
        for (auto& v : c) {
            const std::size_t here = v;
            v = sum;
            sum += here;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const K k = key(src[i]);
            dst[c[(k >> (kDigitBits * p)) & kMask]++] = src[i];
        }
        std::swap(src, dst);
        in_tmp = !in_tmp;
    }
    return in_tmp;
}

// Sorts a whole vector, swapping buffers instead of copying back.
template <class T, class Key>
Status radix_sort(std::vector<T>& a, std::vector<T>& tmp, Key key, std::string_view name) {
    QM_TRY_ASSIGN(const bool in_tmp, radix_sort_span(std::span<T>(a), tmp, key, name));
    if (in_tmp) {
        if (tmp.size() == a.size())
            a.swap(tmp);
        else
            std::copy(tmp.begin(), tmp.begin() + static_cast<std::ptrdiff_t>(a.size()), a.begin());
    }
    return {};
}

}  // namespace quorvel
