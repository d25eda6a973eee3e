/*
 * Compiles an ensemble's weighted trees into one of three record layouts and scores single rows
 * from their bins. One pass over the splits and depths picks one layout for the whole bank, a
 * builder copies the trees into it, and a regular bank then gets its leaves multiplied by the tree
 * weights ahead of time. Row scoring reads the records themselves, not those products, so it also
 * works on banks marked irregular. Problems come back as error results, and the first one ends the
 * build or the row.
 */
#include "tree_scorer.hpp"

#include <algorithm>
#include <new>
#include <type_traits>

#include "../util/alloc.hpp"

namespace quorvel {

namespace {

constexpr std::size_t kPackedLevels = 3;
constexpr std::size_t kArenaLevels = 8;

// Copies each level's axis, threshold and missing bit into a record's arrays
// (the caller has checked the level count against the arrays). Byte-axis
// records refuse a wider axis, which the form choice already rules out.
template <class Rec>
Status copy_levels(Rec& rec, std::span<const Split> splits) {
    using Feat = std::remove_cvref_t<decltype(rec.feat[0])>;
    // Loops over the splits, not the depth, so the two may disagree here. Levels past the last
    // split keep the zeros the record was created with.
    for (std::size_t l = 0; l < splits.size(); ++l) {
        const Split& s = splits[l];
        if constexpr (sizeof(Feat) == 1) {
            if (s.axis > 255) return err_internal("packed_ok accepted a non-u8 axis");
        }
        rec.feat[l] = static_cast<Feat>(s.axis);
        rec.bin_le[l] = s.bin_le;
        if (s.missing_left) rec.missing_mask |= static_cast<std::uint8_t>(1u << l);
    }
    return {};
}

Result<ScoringBank> build_packed(std::span<const WeightedTree> trees) {
    PackedForm form;
    bool regular = true;
    QM_TRY(try_reserve(form.trees, trees.size(), "packed tree bank"));
    for (const auto& [alpha, tree] : trees) {
        PackedTree rec;
        // This form was chosen by depth, but copy_levels writes one slot per split, so the split
        // count needs its own check before the three-slot arrays are filled.
        if (tree.splits.size() > kPackedLevels) return err_internal("tree depth escaped packed feat array");
        QM_TRY(copy_levels(rec, tree.splits));
        rec.depth = tree.depth;
        rec.alpha = alpha;
        const std::size_t n = std::min<std::size_t>(tree.leaves.size(), 8);
        std::copy_n(tree.leaves.begin(), n, rec.leaves);
        // Only the level count decides regularity here. A short leaf list is harmless to the
        // kernels because the record holds eight slots: a depth-2 tree with 3 leaves reads 0.0 at
        // index 3.
        if (tree.depth != tree.splits.size()) regular = false;
        form.trees.push_back(rec);
    }
    ScoringBank bank;
    bank.trees = std::move(form);
    bank.regular = regular;
    return bank;
}

Result<ScoringBank> build_arena(std::span<const WeightedTree> trees) {
    ArenaForm form;
    QM_TRY(try_reserve(form.trees, trees.size(), "arena tree bank"));
    // Sizes the shared arena up front: depths 2 and 5 need 4 + 32 = 36 leaves. Trees deeper than
    // the cap are skipped to keep the shift small; the loop below rejects them.
    std::size_t total = 0;
    for (const auto& wt : trees) {
        const std::size_t d = wt.tree.depth;
        if (d <= kArenaLevels) total += std::size_t{1} << d;
    }
    QM_TRY(try_reserve(form.leaves, total, "scoring leaf arena"));
    for (const auto& [alpha, tree] : trees) {
        // Unlike the packed and wide builders, which keep a tree whose depth and split count
        // differ and mark the bank irregular, this one fails the build. A finished arena bank
        // therefore keeps the default regular = true.
        if (tree.depth > kArenaLevels || tree.depth != tree.splits.size())
            return err_internal("arena bank: tree depth {} inconsistent with {} splits (cap {})", tree.depth,
                                tree.splits.size(), kArenaLevels);
        const std::size_t n_leaves = std::size_t{1} << tree.depth;
        if (tree.leaves.size() < n_leaves) return err_internal("tree leaf table shorter than 2^depth");
        if (form.leaves.size() >= (std::size_t{1} << 32))
            return err_internal("scoring leaf arena exceeded u32 addressing");
        ArenaTree rec;
        QM_TRY(copy_levels(rec, tree.splits));
        rec.depth = tree.depth;
        rec.alpha = alpha;
        // Taken before the insert, while the arena's size is still the index of this tree's leaf
        // 0. The check above keeps it within 32 bits.
        rec.leaf_offset = static_cast<std::uint32_t>(form.leaves.size());
        QM_TRY(try_reserve(form.leaves, form.leaves.size() + n_leaves, "scoring leaf arena"));
        // Leaves beyond 2^depth are dropped, so each tree takes up exactly the room that was
        // counted for it.
        form.leaves.insert(form.leaves.end(), tree.leaves.begin(), tree.leaves.begin() + n_leaves);
        form.trees.push_back(rec);
    }
    ScoringBank bank;
    bank.trees = std::move(form);
    return bank;
}

Result<ScoringBank> build_wide(std::span<const WeightedTree> trees) {
    WideForm form;
    QM_TRY(try_reserve(form.trees, trees.size(), "wide tree bank"));
    bool regular = true;
    for (const auto& [alpha, tree] : trees) {
        WideTree rec;
        if (tree.splits.size() > kArenaLevels) return err_internal("tree depth escaped wide feat array");
        QM_TRY(copy_levels(rec, tree.splits));
        rec.depth = tree.depth;
        rec.alpha = alpha;
        // Copying the vector can throw when memory runs out; the wrapper turns that into a Status
        // like the other failures.
        QM_TRY(catch_allocation("wide tree leaves", [&]() -> Status {
            rec.leaves = tree.leaves;
            return {};
        }));
        // The depth cap is tested before the shift, so short-circuiting keeps 1 << depth in range.
        // A malformed tree is kept, and its rows report their own errors in score_row.
        if (rec.depth != tree.splits.size() || rec.depth > kArenaLevels ||
            rec.leaves.size() < (std::size_t{1} << rec.depth))
            regular = false;
        form.trees.push_back(std::move(rec));
    }
    ScoringBank bank;
    bank.trees = std::move(form);
    bank.regular = regular;
    return bank;
}

// Leaf index of one record for a row's bins; `what` names the form in the
// missing-axis message.
template <class Rec>
Result<std::size_t> record_leaf_index(const Rec& rec, std::span<const std::uint8_t> bins, std::size_t levels,
                                      const char* axis_msg, const char* level_msg) {
    // Level l supplies bit l, so a depth-3 row that goes left, right, left gets 1 + 4 = 5. A level
    // without a split compares axis 0 with threshold 0 and has no missing bit, so it adds 0,
    // though the row must still have axis 0.
    std::size_t index = 0;
    for (std::size_t l = 0; l < rec.depth; ++l) {
        if (l >= levels) return err_internal("{}", level_msg);
        const std::size_t a = rec.feat[l];
        if (a >= bins.size()) return err_shape(axis_msg, a);
        const std::uint8_t b = bins[a];
        // Bin 0 means missing and must be split off first, since it would pass any <= test. With
        // threshold 5, bins 1 to 5 set the bit, and bin 0 sets it only through the mask.
        const bool bit = b == 0 ? ((rec.missing_mask >> l) & 1u) != 0 : b <= rec.bin_le[l];
        index |= static_cast<std::size_t>(bit) << l;
    }
    return index;
}

// The weighted leaves of a regular bank (see ScoringBank::weighted).
Status weigh_leaves(ScoringBank& bank) {
    // Needs a regular bank: the depths are then at most 8, so the shifts are valid and the reads
    // below stay inside each tree's leaves.
    std::size_t total = 0;
    std::visit([&](const auto& f) {
        for (const auto& rec : f.trees) total += std::size_t{1} << rec.depth;
    }, bank.trees);
    if (total >= (std::size_t{1} << 32)) return err_internal("scoring leaf arena exceeded u32 addressing");
    QM_TRY(try_reserve(bank.weighted, total, "weighted leaves"));
    QM_TRY(try_reserve(bank.weighted_at, bank.tree_count(), "weighted leaves"));
    auto add = [&](const auto& rec, const float* leaves) {
        bank.weighted_at.push_back(static_cast<std::uint32_t>(bank.weighted.size()));
        // Both factors are widened before multiplying. The product of two 32-bit floats fits a
        // 64-bit float exactly, so adding the stored value equals multiplying at scoring time.
        const double alpha = static_cast<double>(rec.alpha);
        for (std::size_t i = 0; i < (std::size_t{1} << rec.depth); ++i)
            bank.weighted.push_back(static_cast<double>(leaves[i]) * alpha);
    };
    if (const auto* p = std::get_if<PackedForm>(&bank.trees)) {
        for (const PackedTree& rec : p->trees) add(rec, rec.leaves);
    } else if (const auto* a = std::get_if<ArenaForm>(&bank.trees)) {
        for (const ArenaTree& rec : a->trees) add(rec, a->leaves.data() + rec.leaf_offset);
    } else {
        for (const WideTree& rec : std::get<WideForm>(bank.trees).trees) add(rec, rec.leaves.data());
    }
    return {};
}

}  // namespace

Result<ScoringBank> ScoringBank::build(std::span<const WeightedTree> trees,
                                       const std::optional<CorrectionBank>& correction) {
    bool u8_axes = true;
    bool shallow = true;
    std::uint64_t axis_limit = 0;
    for (const auto& wt : trees) {
        for (const Split& s : wt.tree.splits) {
            if (s.axis > 255) u8_axes = false;
            // Widened before the 1 is added, so the largest 32-bit axis cannot wrap to 0.
            axis_limit = std::max<std::uint64_t>(axis_limit, std::uint64_t{s.axis} + 1);
        }
    }
    for (const auto& wt : trees)
        if (wt.tree.depth > 3) shallow = false;

    // One axis above 255 anywhere makes the whole bank wide, whatever the depths; otherwise a
    // single tree deeper than 3 moves all trees to the arena.
    Result<ScoringBank> bank = u8_axes ? (shallow ? build_packed(trees) : build_arena(trees)) : build_wide(trees);
    if (!bank) return bank;
    bank->axis_limit = axis_limit;
    // Irregular banks are left without weighted leaves, so code that reads them must test regular
    // first.
    if (bank->regular) QM_TRY(weigh_leaves(*bank));
    if (correction) {
        QM_TRY(catch_allocation("scoring correction tables", [&]() -> Status {
            bank->correction = *correction;
            return {};
        }));
    }
    return bank;
}

std::size_t ScoringBank::tree_count() const noexcept {
    return std::visit([](const auto& f) { return f.trees.size(); }, trees);
}

Result<double> correction_sum(std::span<const CorrectionTable> tables, std::span<const std::uint8_t> bins) {
    double sum = 0.0;
    for (const CorrectionTable& t : tables) {
        // Builds a row-major cell index with the last axis varying fastest: shape {4, 3} and cells
        // 2 and 1 give (0 * 4 + 2) * 3 + 1 = 7. A table without axes reads its value 0.
        std::uint64_t flat = 0;
        for (std::size_t k = 0; k < t.axes.size(); ++k) {
            const std::uint32_t axis = t.axes[k];
            if (axis >= bins.size()) return err_shape("row has no axis {} for correction lookup", axis);
            const std::uint8_t b = bins[axis];
            if (t.bin_to_cell.size() <= k) return err_internal("correction bin_to_cell shorter than axes");
            if (b >= t.bin_to_cell[k].size())
                return err_invalid_input("correction: model bin {} outside bin_to_cell for axis {}", b, axis);
            if (t.shape.size() <= k) return err_internal("correction shape shorter than axes");
            flat = flat * t.shape[k] + t.bin_to_cell[k][b];
        }
        if (flat >= t.values.size()) return err_internal("correction flat index escaped values");
        sum += t.values[flat];
    }
    return sum;
}

Result<double> ScoringBank::correction_delta(std::span<const std::uint8_t> bins) const {
    if (!correction) return 0.0;
    return correction_sum(correction->tables, bins);
}

Result<float> ScoringBank::score_row(std::span<const std::uint8_t> bins, float base) const {
    // The sum stays in 64 bits from here and is rounded once, at the return.
    double acc = static_cast<double>(base);
    if (const auto* p = std::get_if<PackedForm>(&trees)) {
        for (const PackedTree& rec : p->trees) {
            QM_TRY_ASSIGN(const std::size_t idx, record_leaf_index(rec, bins, kPackedLevels,
                                                                   "row has no axis {} for packed scoring",
                                                                   "packed tree level escaped feat array"));
            // idx < 2^depth <= 8 for a record of depth <= 3.
            acc += static_cast<double>(rec.leaves[idx & 7]) * static_cast<double>(rec.alpha);
        }
    } else if (const auto* a = std::get_if<ArenaForm>(&trees)) {
        for (const ArenaTree& rec : a->trees) {
            QM_TRY_ASSIGN(const std::size_t idx, record_leaf_index(rec, bins, kArenaLevels,
                                                                   "row has no axis {} for arena scoring",
                                                                   "arena tree level escaped feat array"));
            // Added in size_t, so a high offset cannot wrap around 32 bits.
            const std::size_t at = static_cast<std::size_t>(rec.leaf_offset) + idx;
            if (at >= a->leaves.size())
                return err_internal("arena leaf index {} escaped the leaf arena (len {})", at, a->leaves.size());
            acc += static_cast<double>(a->leaves[at]) * static_cast<double>(rec.alpha);
        }
    } else {
        for (const WideTree& rec : std::get<WideForm>(trees).trees) {
            QM_TRY_ASSIGN(const std::size_t idx, record_leaf_index(rec, bins, kArenaLevels,
                                                                   "row has no axis {} for wide scoring",
                                                                   "wide tree level escaped feat array"));
            // An irregular tree may have fewer than 2^depth leaves; only rows that land on an
            // absent one fail.
            if (idx >= rec.leaves.size()) return err_internal("wide leaf index escaped the tree's leaf table");
            acc += static_cast<double>(rec.leaves[idx]) * static_cast<double>(rec.alpha);
        }
    }
    // The correction is summed by itself and added last. Adding its tables to acc one at a time
    // could round differently from the tile kernels, which also add one finished sum.
    QM_TRY_ASSIGN(const double corr, correction_delta(bins));
    return static_cast<float>(acc + corr);
}

}  // namespace quorvel
