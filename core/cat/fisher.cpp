/*
 * Gives fitted levels their bins and derives from them the grid and label maps used to encode and
 * bin rows. Levels are sorted by encoding and the ranks of distinct encodings are spread over bins
 * from 1 upwards, bin 0 being reserved. The grid is rebuilt from the stored levels under the same
 * ordering, with a border wherever the bin changes between neighbours.
 */
#include "fisher.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>

namespace quorvel {

// std::strong_order is total even for floats: it puts -0 before +0 and gives NaN a place, so
// sorting is well defined although finiteness is checked only afterwards.
bool cat_level_before(const CatLevel& a, const CatLevel& b) noexcept {
    const auto o = std::strong_order(a.encoding, b.encoding);
    if (o != 0) return o < 0;
    return a.label < b.label;
}

Status assign_fisher_bins(std::vector<CatLevel>& levels) {
    return catch_allocation("categorical bins", [&]() -> Status {
        std::stable_sort(levels.begin(), levels.end(), cat_level_before);
        std::uint64_t distinct = 0;
        for (std::size_t i = 0; i < levels.size(); ++i) {
            if (!std::isfinite(levels[i].encoding))
                return err_invalid_input("categorical level `{}` has non-finite encoding", levels[i].label);
            // Value equality: -0 and +0 are one encoding.
            if (i == 0 || levels[i].encoding != levels[i - 1].encoding) ++distinct;
        }
        // Leaves before levels[0] is touched and before n_bins and distinct, both zero here, are
        // used as divisors.
        if (levels.empty()) return {};
        const std::uint64_t n_bins = std::min<std::uint64_t>(distinct, kMaxCategoricalBins);
        std::uint64_t rank = 0;
        levels[0].bin = 1;
        for (std::size_t i = 1; i < levels.size(); ++i) {
            // Equal encodings keep the same rank and so share a bin; border_grid refuses an
            // encoder that splits such a tie, since no border could separate it.
            if (levels[i].encoding != levels[i - 1].encoding) {
                if (rank == std::numeric_limits<std::uint64_t>::max()) return err_internal("categorical rank overflow");
                ++rank;
            }
            if (rank > std::numeric_limits<std::uint64_t>::max() / n_bins)
                return err_internal("categorical bin rank*n_bins overflow");
            // While distinct is within the cap, n_bins equals it and this is rank + 1, a bin for
            // each encoding. Beyond the cap neighbours merge: 5 encodings into 3 bins would give
            // 1, 1, 2, 2, 3.
            const std::uint64_t bin = rank * n_bins / distinct + 1;
            if (bin > kMaxCategoricalBins) return err_internal("categorical Fisher bin exceeded u8");
            levels[i].bin = static_cast<std::uint8_t>(bin);
        }
        return {};
    });
}

Result<BorderGrid> CatEncoder::border_grid() const {
    return catch_allocation("categorical encoder grid", [&]() -> Result<BorderGrid> {
        // Sorts pointers so that this const method neither changes the levels nor depends on their
        // stored order.
        std::vector<const CatLevel*> order;
        order.reserve(levels.size());
        for (const CatLevel& l : levels) order.push_back(&l);
        std::stable_sort(order.begin(), order.end(),
                         [](const CatLevel* a, const CatLevel* b) { return cat_level_before(*a, *b); });
        for (const CatLevel* l : order) {
            if (!std::isfinite(l->encoding))
                return err_invalid_input("categorical encoder {}/{} has non-finite encoding for `{}`", raw, id, l->label);
            if (l->bin == 0)
                return err_invalid_input("categorical encoder {}/{} assigned reserved bin 0 to `{}`", raw, id, l->label);
        }
        BorderGrid grid;
        for (std::size_t i = 1; i < order.size(); ++i) {
            const CatLevel& prev = *order[i - 1];
            const CatLevel& cur = *order[i];
            if (cur.bin < prev.bin)
                return err_invalid_input("categorical encoder bins must be non-decreasing in encoding order");
            if (cur.bin == prev.bin) continue;
            if (prev.encoding >= cur.encoding)
                return err_invalid_input("categorical encoder split tied encodings across bins");
            // The midpoint is taken in double because the sum of two large floats could overflow.
            // Encodings 0.2 and 0.4 in bin 1 and 0.8 in bin 2 give a single border near 0.6.
            float border =
                static_cast<float>((static_cast<double>(prev.encoding) + static_cast<double>(cur.encoding)) * 0.5);
            if (!std::isfinite(border)) return err_invalid_input("categorical Fisher border is not finite");
            // An encoding equal to a border falls into the lower bin, so the
            // border must sit strictly below the upper level's encoding.
            if (!(border < cur.encoding)) border = std::nextafter(cur.encoding, -std::numeric_limits<float>::infinity());
            if (!grid.borders.empty() && !(grid.borders.back() < border))
                return err_invalid_input("categorical Fisher borders must be strictly ascending");
            grid.borders.push_back(border);
        }
        if (grid.borders.size() > 65533) return err_internal("categorical n_bins exceeded u16");
        // One more bin than borders for the values, plus bin 0 for missing: one border gives 3.
        // The limit above keeps the sum within 65535.
        grid.n_bins = static_cast<std::uint16_t>(grid.borders.size() + 2);
        grid.missing_bin = 0;
        return grid;
    });
}

CatEncodingMap CatEncoder::encoding_map() const {
    CatEncodingMap map;
    map.reserve(levels.size());
    for (const CatLevel& l : levels) {
        map.insert_or_assign(std::string_view(l.label), l.encoding);
        for (const std::string& m : l.members) map.insert_or_assign(std::string_view(m), l.encoding);
    }
    return map;
}

// Walks levels and members in the same order as encoding_map, with later entries overwriting
// earlier ones, so both maps agree on every label.
CatOwnedEncodingMap CatEncoder::owned_encoding_map() const {
    CatOwnedEncodingMap map;
    map.reserve(levels.size());
    for (const CatLevel& l : levels) {
        map.insert_or_assign(l.label, l.encoding);
        for (const std::string& m : l.members) map.insert_or_assign(m, l.encoding);
    }
    return map;
}

}  // namespace quorvel
