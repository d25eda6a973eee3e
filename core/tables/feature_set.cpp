/*
 * Converts feature sets to plain ids and text, checks their ordering and finds the largest order
 * in a list, without changing the sets.
 */
#include "feature_set.hpp"

#include <algorithm>

namespace quorvel {

std::vector<std::uint32_t> FeatureSet::raw_ids() const {
    std::vector<std::uint32_t> out;
    out.reserve(order());
    for (FeatureId id : *this) out.push_back(id.value);
    return out;
}

// Equal neighbours fail as well, so [1, 1] is rejected like [2, 1]; sets of order 0 or 1 pass
// because there is no pair to compare.
bool FeatureSet::is_strictly_ascending() const noexcept {
    for (std::size_t k = 1; k < order(); ++k)
        if (!(ids_[k - 1] < ids_[k])) return false;
    return true;
}

// Appends to `out`, keeping the text already there.
void format_value(std::string& out, const FormatSpec&, const FeatureSet& s) {
    out += "FeatureSet([";
    for (std::size_t k = 0; k < s.order(); ++k) {
        if (k) out += ", ";
        out += "FeatureId(";
        out += std::to_string(s[k].value);
        out += ')';
    }
    out += "])";
}

std::string feature_set_debug(const FeatureSet& s) {
    std::string out;
    format_value(out, FormatSpec{}, s);
    return out;
}

std::string feature_set_ids_text(const FeatureSet& s) {
    std::string out = "[";
    for (std::size_t k = 0; k < s.order(); ++k) {
        if (k) out += ", ";
        out += std::to_string(s[k].value);
    }
    out += ']';
    return out;
}

// An empty set counts as order 0, so a list of only empty sets gives 0, not an absent value.
std::optional<std::size_t> max_order(std::span<const FeatureSet> sets) {
    std::optional<std::size_t> best;
    for (const FeatureSet& s : sets)
        if (!best || s.order() > *best) best = s.order();
    return best;
}

}  // namespace quorvel
