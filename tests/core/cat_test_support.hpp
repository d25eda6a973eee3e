// Helpers shared by the categorical tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <compare>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/cat/encoder.hpp"

namespace quorvel::cat_test {

inline std::string numbered(const char* prefix, long i) {
    std::string s = prefix;
    s += std::to_string(i);
    return s;
}

// The record invariants every fitted encoder must meet; `raw_labels` are the
// labels of the fitting rows.
inline void expect_encoder_invariants(const CatEncoder& e, const std::vector<std::string>& raw_labels) {
    std::set<std::uint8_t> bins;
    std::set<std::string> labels;
    // Counts are taken over all levels, so a label listed in two levels reaches 2. Below,
    // `operator[]` gives 0 for a label in no level, so both mistakes fail the comparison with 1.
    std::map<std::string, int> member_count;
    for (std::size_t i = 0; i < e.levels.size(); ++i) {
        const CatLevel& l = e.levels[i];
        EXPECT_TRUE(std::isfinite(l.encoding)) << l.label;
        EXPECT_GE(l.bin, 1) << l.label;
        EXPECT_LE(l.bin, 254) << l.label;
        bins.insert(l.bin);
        EXPECT_TRUE(labels.insert(l.label).second) << "duplicate level " << l.label;
        for (const std::string& m : l.members) ++member_count[m];
        if (i == 0) continue;
        const CatLevel& p = e.levels[i - 1];
        // `strong_order` puts -0.0 before 0.0, where plain `<` sees a tie. Labels break ties only
        // between identical encodings.
        const auto o = std::strong_order(p.encoding, l.encoding);
        EXPECT_TRUE(o < 0 || (o == 0 && p.label < l.label)) << p.label << " before " << l.label;
        EXPECT_LE(p.bin, l.bin);
        // Plain equality is meant here: -0.0 and 0.0 are ordered apart above but must still share
        // a bin. The converse isn't required, as different encodings may share one too.
        if (p.encoding == l.encoding) {
            EXPECT_EQ(p.bin, l.bin);
        }
    }
    EXPECT_LE(bins.size(), 254u);
    for (const std::string& raw : raw_labels) EXPECT_EQ(member_count[raw], 1) << "label " << raw;
    EXPECT_TRUE(e.border_grid().has_value());
}

}  // namespace quorvel::cat_test
