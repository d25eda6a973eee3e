/*
 * Scans a store's encoders and regroups their level labels by raw feature id. One function merges
 * the labels of a feature's encoders into one list without duplicates, in order of first
 * appearance; the other copies the members of the pooled level from a single encoder per feature.
 */
#include "labels.hpp"

#include <set>

namespace quorvel {

std::map<std::uint32_t, std::vector<std::string>> CatEncoderStore::known_labels(const CatEncoderStore& store) {
    std::map<std::uint32_t, std::vector<std::string>> out;
    std::map<std::uint32_t, std::set<std::string>> seen;
    for (const CatEncoder& e : store.encoders) {
        std::vector<std::string>& list = out[e.raw.value];
        std::set<std::string>& have = seen[e.raw.value];
        auto add = [&](const std::string& label) {
            if (label == kRareLabel) return;
            if (have.insert(label).second) list.push_back(label);
        };
        for (const CatLevel& l : e.levels) {
            if (l.members.empty()) {
                add(l.label);
            } else {
                for (const std::string& m : l.members) add(m);
            }
        }
    }
    return out;
}

std::map<std::uint32_t, std::vector<std::string>> CatEncoderStore::rare_members(const CatEncoderStore& store) {
    std::map<std::uint32_t, std::vector<std::string>> out;
    for (const CatEncoder& e : store.encoders) {
        // The first encoder with a non-empty rare level supplies the feature's entry. One without
        // such a level adds nothing, so later encoders still get their turn.
        if (out.contains(e.raw.value)) continue;
        for (const CatLevel& l : e.levels) {
            if (l.label == kRareLabel && !l.members.empty()) {
                out.emplace(e.raw.value, l.members);
                break;
            }
        }
    }
    return out;
}

}  // namespace quorvel
