// FeatureSet: the support of an effect, an ascending list of raw feature ids.
#pragma once

#include <algorithm>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../data/bin.hpp"
#include "../util/small_vec.hpp"

namespace quorvel {

// Ids are kept in the order given (callers that build a set from user input
// sort and deduplicate first). Sets order lexicographically, a proper prefix
// first: [1] < [1, 2] < [1, 3] < [2]. Supports up to order 8 stay inline.
class FeatureSet {
public:
    FeatureSet() = default;
    explicit FeatureSet(std::span<const FeatureId> ids) : ids_(ids) {}
    FeatureSet(std::initializer_list<std::uint32_t> ids) {
        for (std::uint32_t id : ids) ids_.push_back(FeatureId{id});
    }
    static FeatureSet from_raw(std::span<const std::uint32_t> ids) {
        FeatureSet s;
        for (std::uint32_t id : ids) s.ids_.push_back(FeatureId{id});
        return s;
    }

    std::size_t order() const noexcept { return ids_.size(); }
    bool empty() const noexcept { return ids_.empty(); }
    std::span<const FeatureId> ids() const noexcept { return ids_.span(); }
    FeatureId operator[](std::size_t k) const noexcept { return ids_[k]; }
    const FeatureId* begin() const noexcept { return ids_.begin(); }
    const FeatureId* end() const noexcept { return ids_.end(); }
    void push_back(FeatureId id) { ids_.push_back(id); }

    // The ids as plain unsigned 32-bit values.
    std::vector<std::uint32_t> raw_ids() const;
    // Whether the ids are strictly ascending (hence free of duplicates).
    bool is_strictly_ascending() const noexcept;

    friend bool operator==(const FeatureSet& a, const FeatureSet& b) { return a.ids_ == b.ids_; }
    friend std::strong_ordering operator<=>(const FeatureSet& a, const FeatureSet& b) {
        return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    SmallVec<FeatureId, 8> ids_;
};

// Debug form: FeatureSet([FeatureId(0), FeatureId(3)]).
void format_value(std::string& out, const FormatSpec& fmt_spec, const FeatureSet& s);
std::string feature_set_debug(const FeatureSet& s);
// Bare id list: [0, 3, 5].
std::string feature_set_ids_text(const FeatureSet& s);

// The largest order over a list of sets; absent for an empty list.
std::optional<std::size_t> max_order(std::span<const FeatureSet> sets);

// The list without the element at `pos`, order kept; a position past the end
// drops nothing.
template <std::integral T>
std::vector<T> drop_index(std::span<const T> v, std::size_t pos) {
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
        if (i != pos) out.push_back(v[i]);
    return out;
}
template <std::integral T>
std::vector<T> drop_index(const std::vector<T>& v, std::size_t pos) {
    return drop_index(std::span<const T>(v), pos);
}

}  // namespace quorvel
