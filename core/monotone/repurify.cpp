#include "repurify.hpp"

#include <algorithm>
#include <vector>

#include "../purify/repurify.hpp"
#include "families.hpp"

namespace quorvel {

namespace {

bool subset_of(const FeatureSet& inner, const FeatureSet& outer) {
    return std::all_of(inner.begin(), inner.end(),
                       [&](FeatureId id) { return std::find(outer.begin(), outer.end(), id) != outer.end(); });
}

// The clipped tables and every table inside one of their supports, in bank order.
TableBank sub_bank(const TableBank& bank, std::span<const FeatureSet> clipped) {
    TableBank sub;
    sub.f0 = 0.0;
    for (const EffectTable& t : bank.tables)
        if (std::any_of(clipped.begin(), clipped.end(), [&](const FeatureSet& u) { return subset_of(t.u, u); }))
            sub.tables.push_back(t);
    sub.merged_grids = bank.merged_grids;
    sub.w = bank.w;
    return sub;
}

// A re-purified table keeps the standard-error band of the table it
// replaces only while its cells are the same.
void write_back(TableBank& bank, TableBank result) {
    bank.f0 += result.f0;
    for (EffectTable& t : result.tables) {
        auto it = std::find_if(bank.tables.begin(), bank.tables.end(), [&](const EffectTable& b) { return b.u == t.u; });
        if (it == bank.tables.end()) {
            bank.tables.push_back(std::move(t));
            continue;
        }
        if (t.values.shape == it->values.shape)
            t.se_band = std::move(it->se_band);
        else
            t.se_band.reset();
        *it = std::move(t);
    }
}

}  // namespace

Status repurify_modified(TableBank& bank, const std::set<std::size_t>& modified) {
    std::vector<FeatureSet> clipped;
    for (std::size_t k : modified) {
        if (k >= bank.tables.size()) return repair_bug("modified table");
        clipped.push_back(bank.tables[k].u);
    }
    QM_TRY_ASSIGN(TableBank result, repurify_bank_under_with(sub_bank(bank, clipped), bank.w, nullptr));
    write_back(bank, std::move(result));
    return {};
}

}  // namespace quorvel
