/*
 * Accumulates, for each row, the scores given by the bags that left it out. Membership is
 * validated first, then each bag with left-out rows has its bank rebuilt, split into one bank per
 * group, scored into a flat buffer and added to the running sums. The multiclass entry point does
 * this for each class in parallel and requires the per-row bag counts to agree. Results are sums,
 * not means: a reader must divide by the count and handle rows whose count is zero.
 */
#include "oob_group_sums.hpp"

#include "../tables/bank_scorer.hpp"
#include "../tables/merged_grids.hpp"
#include "../util/alloc.hpp"
#include "../util/parallel.hpp"
#include "../explain/bag_banks.hpp"
#include "rebalance.hpp"
#include "../engine/retention.hpp"

namespace quorvel {

namespace {

// The bag loop takes its length from the partition but indexes the membership, so both must have
// the same number of bags.
Status check_bag_parts(const Model& soup, std::size_t n_rows) {
    if (!soup.bag_partition)
        return err_invalid_input(
            "out-of-bag evidence needs the outer-bag soup's runtime bag partition (single fit or deserialized model?)");
    if (!soup.bag_membership)
        return err_invalid_input(
            "out-of-bag evidence needs the outer-bag soup's runtime bag membership (single fit or deserialized model?)");
    const auto& members = *soup.bag_membership;
    if (members.size() != soup.bag_partition->size())
        return err_internal("bag membership has {} bags but the partition has {}", members.size(),
                            soup.bag_partition->size());
    // Equal lengths keep left-out row ids within the sums. Only length is tested, so the caller
    // must keep the rows in fit order.
    for (std::size_t b = 0; b < members.size(); ++b)
        if (members[b].size() != n_rows)
            return err_shape(
                "out-of-bag evidence must be scored on the FIT design: bag {} membership covers {} rows but serve has {}",
                b, members[b].size(), n_rows);
    return {};
}

// Each group gets a full-length vector up front, so the result has the same shape even if no bag
// leaves a row out.
Result<BagOobGroupSums> zero_sums(std::size_t n, std::size_t n_groups) {
    BagOobGroupSums out;
    QM_TRY_ASSIGN(out.full_sum, try_alloc<double>(n, "out-of-bag sums"));
    QM_TRY_ASSIGN(out.f0_sum, try_alloc<double>(n, "out-of-bag sums"));
    QM_TRY_ASSIGN(out.counts, try_alloc<std::uint32_t>(n, "out-of-bag sums"));
    out.group_sums.reserve(n_groups);
    for (std::size_t g = 0; g < n_groups; ++g) {
        QM_TRY_ASSIGN(std::vector<double> s, try_alloc<double>(n, "out-of-bag sums"));
        out.group_sums.push_back(std::move(s));
    }
    return out;
}

// The banks one bag scores: its full bank (when asked for), then one
// intercept-free bank per group.
std::vector<TableBank> scored_banks(const TableBank& bag, std::span<const SupportGroup> groups, bool with_full) {
    std::vector<TableBank> out;
    out.reserve(groups.size() + (with_full ? 1 : 0));
    // The full bank must come first, because add_bag reads it from column 0 and shifts the groups
    // by one.
    if (with_full) out.push_back(bag);
    for (const SupportGroup& g : groups) {
        out.push_back(retain_tables(bag, g));
        // The intercept is summed separately in f0_sum. Left in the group banks, it would be
        // counted once per group when groups are combined: two groups with f0 = 0.2 would add 0.4.
        out.back().f0 = 0.0;
    }
    return out;
}

// Adds one bag's scores (row-major over its out-of-bag rows) into the sums.
Status add_bag(BagOobGroupSums& out, std::span<const std::uint32_t> rows, std::span<const double> scores,
               double f0, std::size_t n_banks, bool with_full) {
    const std::size_t first_group = with_full ? 1 : 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Checks the end of row i before reading it: with 3 banks, row 1 uses entries 3 to 5 and
        // needs at least 6 scores. With zero banks an empty buffer passes.
        if ((i + 1) * n_banks > scores.size()) return err_internal("out-of-bag score chunk escaped the flat buffer");
        const double* s = scores.data() + i * n_banks;
        const std::uint32_t r = rows[i];
        out.counts[r] += 1;
        out.f0_sum[r] += f0;
        if (with_full) out.full_sum[r] += s[0];
        // Adding first_group on the left avoids an unsigned subtraction that could wrap.
        for (std::size_t g = 0; g + first_group < n_banks; ++g) out.group_sums[g][r] += s[first_group + g];
    }
    return {};
}

// Position i in the result is also row i of the score buffer, which is how add_bag maps scores
// back to design rows.
std::vector<std::uint32_t> out_of_bag_rows(const std::vector<bool>& in_bag) {
    std::vector<std::uint32_t> rows;
    for (std::size_t r = 0; r < in_bag.size(); ++r)
        if (!in_bag[r]) rows.push_back(static_cast<std::uint32_t>(r));
    return rows;
}

}  // namespace

Result<BagOobGroupSums> bag_oob_group_sums_with(const Model& soup, const BinnedMatrix& design, RefMeasure measure,
                                                std::optional<std::span<const float>> mass,
                                                std::span<const SupportGroup> groups, bool with_full) {
    QM_TRY(check_bag_parts(soup, design.n_rows));
    return catch_allocation("out-of-bag evidence", [&]() -> Result<BagOobGroupSums> {
        QM_TRY_ASSIGN(BagOobGroupSums out, zero_sums(design.n_rows, groups.size()));
        QM_TRY_ASSIGN(const MergedGrids grids, MergedGrids::from_model(soup));
        QM_TRY_ASSIGN(const std::optional<BinnedMatrix> fit_design, fit_rows_matrix(soup, design));
        // Scoring uses the converted matrix when there is one, while bag_bank below still receives
        // the original design. The same row ids index either, so both must share row order.
        const BinnedMatrix& scoring = fit_design ? *fit_design : design;
        const auto n_bags = static_cast<std::uint32_t>(soup.bag_partition->size());
        for (std::uint32_t b = 0; b < n_bags; ++b) {
            const std::vector<std::uint32_t> rows = out_of_bag_rows((*soup.bag_membership)[b]);
            // A bag that left nothing out adds nothing, so building its bank is skipped.
            if (rows.empty()) continue;
            QM_TRY_ASSIGN(const TableBank bank, bag_bank(soup, design, measure, mass, grids, b, true));
            const std::vector<TableBank> banks = scored_banks(bank, groups, with_full);
            // With no groups and no full score requested there is nothing to score, but the counts
            // and intercept sums must still include this bag.
            if (banks.empty()) {
                QM_TRY(add_bag(out, rows, {}, bank.f0, 0, false));
                continue;
            }
            // One entry per row and bank: 4 rows with 3 banks need 12, and row i starts at 3i.
            QM_TRY_ASSIGN(std::vector<double> scores, try_alloc<double>(rows.size() * banks.size(), "out-of-bag scores"));
            QM_TRY(score_banks_rows(banks, soup.schema.cat_encoders, scoring, rows, scores));
            QM_TRY(add_bag(out, rows, scores, bank.f0, banks.size(), with_full));
        }
        return out;
    });
}

Result<MulticlassOobEvidence> multiclass_bag_oob_group_sums_with(const MultiClassModel& model,
                                                                 const BinnedMatrix& design, RefMeasure measure,
                                                                 std::optional<std::span<const float>> mass,
                                                                 std::span<const SupportGroup> groups, bool with_full) {
    if (model.classes.empty()) return err_invalid_input("multiclass out-of-bag evidence needs at least one class");
    return catch_allocation("multiclass out-of-bag evidence", [&]() -> Result<MulticlassOobEvidence> {
        const std::size_t k = model.classes.size();
        std::vector<std::optional<BagOobGroupSums>> slots(k);
        QM_TRY(parallel_chunks(k, [&](std::size_t c) -> Status {
            // Each task writes only its own slot, so the classes need no locking and come out in
            // class order.
            QM_TRY_ASSIGN(slots[c], bag_oob_group_sums_with(model.classes[c], design, measure, mass, groups, with_full));
            return {};
        }));
        MulticlassOobEvidence out;
        for (auto& s : slots) out.classes.push_back(std::move(*s));
        if (out.classes.empty()) return err_internal("multiclass out-of-bag evidence lost its first class");
        out.counts = out.classes[0].counts;
        // Callers get one shared count vector as the divisor for every class, so a class whose
        // counts differ from class 0 is an error rather than a source of wrongly scaled means.
        for (std::size_t c = 1; c < k; ++c)
            if (out.classes[c].counts != out.counts)
                return err_internal(
                    "multiclass out-of-bag jury for class {} disagrees with class 0: the K classes of a bag share one "
                    "row draw, so their membership must match",
                    c);
        return out;
    });
}

}  // namespace quorvel
