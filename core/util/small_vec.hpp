// A vector of trivially copyable values with inline room for N of them.
//
// Supports, packed scoring forms and per-row coordinates hold at most eight
// entries in practice; keeping those inline means evaluating or copying them
// allocates nothing. Longer contents spill to the heap transparently.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <type_traits>
#include <vector>

namespace quorvel {

template <class T, std::size_t N>
class SmallVec {
    static_assert(std::is_trivially_copyable_v<T>, "SmallVec holds trivially copyable values");

public:
    SmallVec() = default;
    SmallVec(std::initializer_list<T> init) { assign(std::span<const T>(init.begin(), init.size())); }
    explicit SmallVec(std::span<const T> init) { assign(init); }

    // Picks the storage afresh from the new length: with N = 8, a span of 8 stays inline and one
    // of 9 goes to the heap. src must not view this vector's own heap storage, since clear() runs
    // first.
    void assign(std::span<const T> src) {
        clear();
        if (src.size() <= N) {
            std::copy(src.begin(), src.end(), inline_.begin());
            size_ = src.size();
        } else {
            heap_.assign(src.begin(), src.end());
            on_heap_ = true;
            size_ = src.size();
        }
    }
    // heap_ keeps its capacity, so a later spill can reuse the block.
    void clear() {
        heap_.clear();
        on_heap_ = false;
        size_ = 0;
    }
    // With N = 8 the ninth push copies the eight inline values to the heap, and further pushes go
    // there until clear() or assign().
    void push_back(const T& v) {
        if (!on_heap_) {
            if (size_ < N) {
                inline_[size_++] = v;
                return;
            }
            heap_.assign(inline_.begin(), inline_.begin() + static_cast<std::ptrdiff_t>(size_));
            on_heap_ = true;
        }
        heap_.push_back(v);
        ++size_;
    }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // The live storage is looked up on each call: a pointer taken before a spill still shows the
    // old inline array.
    T* data() noexcept { return on_heap_ ? heap_.data() : inline_.data(); }
    const T* data() const noexcept { return on_heap_ ? heap_.data() : inline_.data(); }
    T& operator[](std::size_t i) noexcept { return data()[i]; }
    const T& operator[](std::size_t i) const noexcept { return data()[i]; }
    T* begin() noexcept { return data(); }
    T* end() noexcept { return data() + size_; }
    const T* begin() const noexcept { return data(); }
    const T* end() const noexcept { return data() + size_; }
    std::span<const T> span() const noexcept { return {data(), size_}; }
    std::span<T> span() noexcept { return {data(), size_}; }

    // Compares live elements only; inline values left over beyond size_ play no part.
    friend bool operator==(const SmallVec& a, const SmallVec& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    std::array<T, N> inline_{};
    std::vector<T> heap_;
    // push_back and assign keep this in step with heap_.size() while on_heap_ is set.
    std::size_t size_ = 0;
    bool on_heap_ = false;
};

}  // namespace quorvel
