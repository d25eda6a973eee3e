/*
 * Prunes a single-output bank against held-out folds, and splits and checks lists of selection
 * rows. prune_bank turns the bank's effects into walk supports, scores them into columns for each
 * fold, and gives both to a DropWalk that measures its steps through LossDeviance. The walk has to
 * run in order: initial scores, removals, report; the bank is then cut to the report's kept
 * effects. Index e stands for the same effect in the supports, variances, box counts and columns.
 * The selection functions work on row lists alone and share no state with the walk.
 */
#include "path.hpp"

#include <algorithm>
#include <chrono>

#include "../engine/retention.hpp"
#include "../loss/objectives.hpp"
#include "../util/alloc.hpp"
#include "../util/parallel.hpp"

namespace quorvel {

namespace {

// The effects in bank order (dense tables, then factored effects), one
// column each.
WalkSupports bank_walk_supports(const TableBank& bank) {
    WalkSupports s;
    // The two loops below must append in the order of this list, because effect e is found by the
    // same index in list, variance and boxes.
    s.list = bank_supports(bank);
    for (const EffectTable& t : bank.tables) {
        s.variance.push_back(t.variance);
        // A dense table has no boxes, but it still needs an entry to keep the indices aligned.
        s.boxes.push_back(0);
    }
    for (const FactoredEffect& f : bank.factored) {
        s.variance.push_back(f.variance);
        // The count is capped before it is narrowed; a plain cast would wrap 4294967296 boxes to
        // 0.
        s.boxes.push_back(static_cast<std::uint32_t>(std::min<std::size_t>(f.boxes.size(), 0xFFFF'FFFFu)));
    }
    // With one output the mapping is plain: effect e owns column e, and that column belongs to
    // output 0.
    for (std::uint32_t e = 0; e < s.list.size(); ++e) {
        s.columns.push_back({e});
        s.column_output.push_back(0);
    }
    return s;
}

// Fold deviance per unit weight: Loss::deviance of the narrowed scores
// divided by the fold's weight (by 1 when that is not positive). With row
// terms, the weight sum that finalises a fold is taken as the deviance takes
// it: in row order per chunk, then chunk by chunk from 0.0.
class LossDeviance final : public FoldDeviance {
public:
    LossDeviance(std::span<const PruneFold> folds, const Loss& loss) : folds_(folds), loss_(loss) {
        for (const PruneFold& f : folds) {
            // Adding x to -0.0 gives exactly x, even for x = -0.0. A fold without weights keeps
            // -0.0, which fails the > 0 test in per_weight just as 0.0 does.
            double w = -0.0;
            for (float x : f.w) w += static_cast<double>(x);
            weight_.push_back(w);
            double total = 0.0;
            // Floating-point sums depend on grouping, so this total can differ from w in its last
            // bits, and both are kept. If kRowChunk were 4, ten rows would be summed as rows 0-3,
            // 4-7 and 8-9, and then those three sums added.
            for (std::size_t lo = 0; lo < f.w.size(); lo += kRowChunk) {
                double chunk = 0.0;
                for (std::size_t r = lo; r < std::min(f.w.size(), lo + kRowChunk); ++r) chunk += static_cast<double>(f.w[r]);
                total += chunk;
            }
            term_weight_.push_back(total);
        }
    }
    Result<double> operator()(std::size_t f, std::span<const std::vector<float>> raw,
                              std::vector<double>&) const override {
        // raw holds one score vector per output, and a single-output bank has just raw[0].
        QM_TRY_ASSIGN(const float d, loss_.deviance(folds_[f].y, raw[0], folds_[f].w));
        return per_weight(f, d);
    }
    bool has_row_terms() const override { return loss_.has_deviance_terms(); }
    void row_terms(std::size_t f, std::size_t row0, std::size_t m, std::span<const float* const> raw,
                   std::span<double* const> terms, std::span<bool> ok) const override {
        const PruneFold& fold = folds_[f];
        // Only y and w are cut to the window of m rows from row0; raw, terms and ok are passed on
        // as given, with no offset applied here.
        loss_.deviance_terms(fold.y.subspan(row0, m), fold.w.subspan(row0, m), raw, terms, ok);
    }
    Result<double> from_term_sum(std::size_t f, double term_sum) const override {
        // The chunked weight finalises the deviance, while per_weight still divides by the
        // straight sum, as operator() does.
        QM_TRY_ASSIGN(const float d, loss_.deviance_total(term_weight_[f], term_sum));
        return per_weight(f, d);
    }
    std::optional<BoundRows> poisson_rows(std::size_t f) const override {
        // Only a Poisson loss hands out its rows; with any other loss the caller gets nullopt.
        if (!poisson_) return std::nullopt;
        return BoundRows{folds_[f].y, folds_[f].w};
    }

private:
    double per_weight(std::size_t f, float d) const {
        const double dev = static_cast<double>(d);
        // A deviance of 6 over weight 4 gives 1.5; with weight 0, negative or NaN the comparison
        // fails and the 6 comes back undivided.
        return weight_[f] > 0.0 ? dev / weight_[f] : dev / 1.0;
    }

    // The folds and the loss are borrowed, so both must outlive this object.
    std::span<const PruneFold> folds_;
    const Loss& loss_;
    // Members are initialised in declaration order, so this has to stay below loss_, which it
    // reads.
    bool poisson_ = dynamic_cast<const Poisson*>(&loss_) != nullptr;
    std::vector<double> weight_;
    std::vector<double> term_weight_;
};

Result<std::vector<WalkFold>> score_folds(const TableBank& bank, const BankColumnPlan& plan,
                                          const CatEncoderStore& encoders, std::span<const PruneFold> folds,
                                          std::size_t n_effects) {
    std::vector<WalkFold> out;
    for (const PruneFold& fold : folds) {
        const std::size_t rows = fold.matrix->n_rows;
        // Checked before scoring because row_terms later cuts y and w by row ranges, and a shorter
        // span would be cut out of bounds.
        if (fold.y.size() != rows || fold.w.size() != rows)
            return err_shape("prune fold: y={} w={} but matrix n_rows={}", fold.y.size(), fold.w.size(), rows);
        WalkFold fd;
        fd.rows = rows;
        fd.offset = fold.offset;
        fd.score.resize(1);
        // One column for each support, matching the column numbers that bank_walk_supports
        // assigns.
        fd.columns.resize(n_effects);
        QM_TRY(score_bank_columns(bank, plan, encoders, *fold.matrix, fd.columns, fd.score[0]));
        out.push_back(std::move(fd));
    }
    return out;
}

}  // namespace

std::vector<std::vector<std::uint64_t>> split_selection(std::span<const std::uint64_t> selection,
                                                        std::uint64_t n_folds) {
    // The cap at the number of rows means that a non-empty selection leaves no fold empty. Five
    // rows in two folds put positions 0, 2 and 4 in the first and 1 and 3 in the second. An empty
    // selection gives no folds, or one empty fold when n_folds is 0; the loop does not run then,
    // so i % k never divides by zero.
    const std::size_t k =
        n_folds == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(n_folds, selection.size()));
    std::vector<std::vector<std::uint64_t>> out(k);
    for (std::size_t i = 0; i < selection.size(); ++i) out[i % k].push_back(selection[i]);
    return out;
}

namespace {

bool only_zeros_and_ones(std::span<const std::uint64_t> selection) {
    // An empty selection also yields true, which is harmless to refuse_row_mask: it has no entry
    // to repeat.
    return std::ranges::all_of(selection, [](std::uint64_t r) { return r <= 1; });
}

QmError selection_repeat(std::uint64_t r, std::span<const std::uint64_t> selection) {
    // {0, 1, 1} gets the hint about masks, while {5, 7, 5} gets the plain text.
    if (only_zeros_and_ones(selection))
        return QmError::invalid_input(format(
            "selection row {} appears more than once; sel_rows holds only 0s and 1s, so it looks like a boolean "
            "mask: pass the row indices numpy.flatnonzero(mask) instead",
            r));
    return QmError::invalid_input(format("selection row {} appears more than once", r));
}

}  // namespace

Status mark_selection_row(std::vector<bool>& mask, std::uint64_t r, std::span<const std::uint64_t> selection) {
    if (mask[r]) return std::unexpected(selection_repeat(r, selection));
    mask[r] = true;
    return {};
}

Status refuse_row_mask(std::span<const std::uint64_t> selection) {
    if (!only_zeros_and_ones(selection)) return {};
    // Two flags are enough, since every entry is 0 or 1 from here on. {0, 1} passes as two
    // distinct rows, {1, 0, 0} is refused at its third entry, and three or more entries must
    // repeat one.
    bool seen[2] = {false, false};
    for (const std::uint64_t r : selection) {
        if (seen[r]) return std::unexpected(selection_repeat(r, selection));
        seen[r] = true;
    }
    return {};
}

Status check_distinct_selection(std::span<const std::uint64_t> selection, std::size_t n_rows) {
    QM_TRY_ASSIGN(std::vector<bool> seen, try_alloc<bool>(n_rows, "selection rows"));
    // The range test also guards the index into seen. With n_rows = 10, {3, 12, 12, 3} skips both
    // 12s and is refused at the second 3.
    for (const std::uint64_t r : selection)
        if (r < n_rows) QM_TRY(mark_selection_row(seen, r, selection));
    return {};
}

Result<std::pair<TableBank, PruneReport>> prune_bank(const TableBank& bank, const CatEncoderStore& encoders,
                                                     std::span<const PruneFold> folds, const Loss& loss,
                                                     const PruneConfig& config) {
    if (folds.empty()) return err_invalid_input("prune_bank requires at least one held-out fold");
    return catch_allocation("prune path", [&]() -> Result<std::pair<TableBank, PruneReport>> {
        const WalkSupports sup = bank_walk_supports(bank);
        auto t0 = std::chrono::steady_clock::now();
        // One column plan serves all folds, so it is built for their total number of rows.
        std::size_t rows = 0;
        for (const PruneFold& f : folds) rows += f.matrix->n_rows;
        QM_TRY_ASSIGN(const BankColumnPlan plan, BankColumnPlan::build(bank, rows));
        QM_TRY_ASSIGN(std::vector<WalkFold> data, score_folds(bank, plan, encoders, folds, sup.list.size()));
        prof_ms(t0, "  contributions (fold scoring)");
        const LossDeviance deviance(folds, loss);
        // The supports, fold data and deviance are declared before the walk, so they are still
        // alive when it is destroyed.
        DropWalk walk(sup, data, deviance, config);
        t0 = std::chrono::steady_clock::now();
        QM_TRY(walk_initial_scores(walk));
        prof_ms(t0, "  initial scores (every effect dropped once)");
        t0 = std::chrono::steady_clock::now();
        QM_TRY(walk_removals(walk));
        prof_ms(t0, "  greedy walk (deviance path)");
        QM_TRY_ASSIGN(PruneReport rep, walk_report(walk, "prune path unexpectedly empty"));
        // The bank is cut while rep still holds its kept list; moving the report first would take
        // that list away.
        TableBank kept = retain_tables(bank, rep.kept);
        return std::pair<TableBank, PruneReport>(std::move(kept), std::move(rep));
    });
}

}  // namespace quorvel
