// The joint move of all tables under one choice each, with the moves of
// the choices the calibration meets again kept per table.

#include <algorithm>
#include <optional>

#include "../util/parallel.hpp"
#include "fidelity.hpp"

namespace quorvel::banding {

namespace {

// The axis on which `choice` and `base` differ when they differ on that
// axis alone.
std::optional<std::size_t> one_axis_apart(std::span<const std::uint8_t> base, std::span<const std::uint8_t> choice) {
    if (base.size() != choice.size()) return std::nullopt;
    std::optional<std::size_t> axis;
    for (std::size_t k = 0; k < choice.size(); ++k) {
        if (choice[k] == base[k]) continue;
        if (axis) return std::nullopt;
        axis = k;
    }
    return axis;
}

}  // namespace

// Moves of table t at a choice, from the cache when combined_mse has met
// the choice lately; at most `keep` choices per table are kept. A choice
// that differs from a cached one on one axis alone is taken from it, reading
// again only the rows of the bands that split between the two.
Result<Fidelity::SharedMoves> Fidelity::cached_moves(std::size_t t, std::span<const std::uint8_t> choice,
                                                     std::size_t keep) const {
    auto* slot = t < moves_cache_.size() ? &moves_cache_[t] : nullptr;
    const std::pair<Choice, SharedMoves>* base = nullptr;
    std::size_t axis = 0;
    if (slot)
        for (const auto& entry : *slot) {
            const auto& [c, moves] = entry;
            if (std::equal(c.begin(), c.end(), choice.begin(), choice.end())) return moves;
            if (base) continue;
            if (auto k = one_axis_apart(c, choice)) {
                base = &entry;
                axis = *k;
            }
        }
    auto scratch = scratches.take();
    std::vector<double> computed;
    Status s = base ? refined_moves_into(t, base->first, *base->second, axis, choice, *scratch, computed)
                    : moves_into(t, choice, *scratch, computed);
    scratches.give(std::move(scratch));
    if (!s) return fail(std::move(s).error());
    auto moves = std::make_shared<const std::vector<double>>(std::move(computed));
    if (keep == 0 || !slot) return moves;
    if (slot->size() >= keep) slot->erase(slot->begin());
    slot->emplace_back(Choice(choice.begin(), choice.end()), moves);
    return moves;
}

void Fidelity::retain_cached(std::span<const std::span<const Choice>> sets) const {
    for (std::size_t t = 0; t < moves_cache_.size(); ++t) {
        auto kept = [&](const Choice& c) {
            return std::any_of(sets.begin(), sets.end(), [&](std::span<const Choice> set) { return t < set.size() && set[t] == c; });
        };
        std::erase_if(moves_cache_[t], [&](const auto& entry) { return !kept(entry.first); });
    }
}

Result<Fidelity::SharedMoves> Fidelity::moves_at(std::size_t t, std::span<const std::uint8_t> choice) const {
    return cached_moves(t, choice, 0);
}

// Three choices per table (the bracket's two ends and the newest), fewer
// when that would pass the memory bound.
std::size_t Fidelity::cache_keep(std::size_t tables) const {
    constexpr std::size_t kCacheBytes = std::size_t{256} << 20;
    const std::size_t n = selection ? selection->n_rows() : 0;
    const std::size_t per_choice = std::max<std::size_t>(1, n) * sizeof(double) * std::max<std::size_t>(1, tables);
    return std::min<std::size_t>(3, kCacheBytes / per_choice);
}

void Fidelity::offer_moves(std::size_t t, std::span<const std::uint8_t> choice, std::span<const double> moves) const {
    const std::size_t keep = cache_keep(inters.size());
    if (keep < 3 || t >= moves_cache_.size() || !selection || moves.size() != selection->n_rows()) return;
    auto& slot = moves_cache_[t];
    for (const auto& entry : slot)
        if (std::equal(entry.first.begin(), entry.first.end(), choice.begin(), choice.end())) return;
    if (slot.size() >= keep) slot.erase(slot.begin());
    slot.emplace_back(Choice(choice.begin(), choice.end()), std::make_shared<const std::vector<double>>(moves.begin(), moves.end()));
}

Result<double> Fidelity::combined_mse(std::span<const Choice> choices) const {
    const std::size_t n = selection->n_rows();
    const std::size_t keep = cache_keep(choices.size());
    if (moves_cache_.size() != inters.size()) moves_cache_.assign(inters.size(), {});
    std::vector<double> total(n, 0.0);
    // Tables are added into the total in table order, so the chunk size and
    // the thread count leave the sum unchanged.
    constexpr std::size_t kChunk = 64;
    constexpr std::size_t kTotalRows = 4096;
    std::vector<SharedMoves> lists;
    for (std::size_t lo = 0; lo < choices.size(); lo += kChunk) {
        const std::size_t hi = std::min(choices.size(), lo + kChunk);
        lists.assign(hi - lo, nullptr);
        QM_TRY(parallel_chunks(hi - lo, [&](std::size_t i) -> Status {
            QM_TRY_ASSIGN(lists[i], cached_moves(lo + i, choices[lo + i], keep));
            return {};
        }));
        // Each row adds the tables in table order, whichever chunk of rows
        // it falls in.
        each_row_chunk(n, kTotalRows, [&](std::size_t, std::size_t row_lo, std::size_t row_hi) {
            for (const auto& l : lists) {
                const std::size_t end = std::min(row_hi, l->size());
                const double* src = l->data();
                for (std::size_t i = row_lo; i < end; ++i) total[i] += src[i];
            }
        });
    }
    return move_mse(total);
}

}  // namespace quorvel::banding
