/*
 * Splits a soup of bagged models back into its bags and reads out tables, scores or score variance
 * per bag. bag_model cuts one bag's trees out by its span, bag_bank explains that model into a
 * table bank, and two visitor loops run this over all bags in order. The read-outs differ in what
 * they keep: whole banks, score vectors or two running sums. All of them need the soup's bag
 * partition.
 */
#include "bag_banks.hpp"

#include <string_view>

#include "../engine/retention.hpp"
#include "driver.hpp"
#include "plan.hpp"
#include "../tables/bank_scorer.hpp"
#include "../util/alloc.hpp"

namespace quorvel {

namespace {

std::unexpected<QmError> no_bag_partition(std::string_view what) {
    return err_invalid_input("{} need the outer-bag soup's runtime bag partition (single fit or deserialized model?)",
                             what);
}

// Refuses a soup whose bags cannot be told apart, or whose cell correction
// belongs to no single bag; `what` names the read-out ("per-bag banks").
Status check_bag_parts(const Model& soup, std::string_view what) {
    if (!soup.bag_partition) return no_bag_partition(what);
    if (soup.correction) return err_invalid_input("{} cannot attribute a §G1 cell correction to a bag", what);
    return {};
}

// Calls visit(b, bank) with every bag's bank, cut to the keep-set when one
// is given, in bag order; one bag bank alive at a time.
template <class Visit>
Status for_each_bag_bank(const Model& soup, const BinnedMatrix& design, RefMeasure measure,
                         std::optional<std::span<const float>> mass, std::optional<std::span<const FeatureSet>> keep,
                         Visit&& visit) {
    // The merged grids come from the whole soup and are built once, so every bag's tables use the
    // same cells and can be compared cell by cell.
    QM_TRY_ASSIGN(const MergedGrids grids, MergedGrids::from_model(soup));
    const auto n_bags = static_cast<std::uint32_t>(soup.bag_partition->size());
    for (std::uint32_t b = 0; b < n_bags; ++b) {
        QM_TRY_ASSIGN(TableBank bank, bag_bank(soup, design, measure, mass, grids, b, false));
        if (keep) bank = retain_tables(bank, *keep);
        // The visitor takes ownership. Memory stays at one bank only if it lets go of it, as the
        // scoring loop does; bag_banks_for_keepset stores them all.
        QM_TRY(visit(b, std::move(bank)));
    }
    return {};
}

// Calls visit(b, scores) with every bag's scores at the listed rows.
template <class Visit>
Status for_each_bag_score(const Model& soup, const BinnedMatrix& design, RefMeasure measure,
                          std::optional<std::span<const float>> mass, std::optional<std::span<const FeatureSet>> keep,
                          std::span<const std::uint32_t> rows, Visit&& visit) {
    return for_each_bag_bank(soup, design, measure, mass, keep, [&](std::uint32_t b, TableBank bank) -> Status {
        // Sized by the row list, not by the design.
        QM_TRY_ASSIGN(std::vector<double> scores, try_alloc<double>(rows.size(), "bag scores"));
        QM_TRY(score_banks_rows(std::span<const TableBank>(&bank, 1), soup.schema.cat_encoders, design, rows, scores));
        visit(b, std::move(scores));
        return {};
    });
}

}  // namespace

Result<Model> bag_model(const Model& soup, std::uint32_t b, bool with_correction) {
    if (!soup.bag_partition) return no_bag_partition("per-bag banks");
    const std::vector<BagRange>& spans = *soup.bag_partition;
    // Callers may pass any bag number, so it is checked before the span is read.
    if (b >= spans.size()) return err_internal("bag {} escapes {} bag spans", b, spans.size());
    const auto [start, end] = spans[b];
    // Spans are half-open, so start equal to end is valid and gives a model with no trees. Both
    // bounds must hold before the iterators below are formed.
    if (end < start || end > soup.trees.size())
        return err_internal("bag span {}..{} escapes {} trees", start, end, soup.trees.size());
    Model m;
    // Falls back to the soup's intercept when no per-bag intercepts are recorded or the list is
    // too short for this bag.
    m.f0 = soup.bag_f0 && b < soup.bag_f0->size() ? (*soup.bag_f0)[b] : soup.f0;
    const double n_bags = static_cast<double>(spans.size());
    m.trees.assign(soup.trees.begin() + start, soup.trees.begin() + end);
    // Undoes an equal 1/n share per bag: with 5 bags, an alpha of 0.02 becomes 0.1. If the spans
    // cover each tree once, the mean of the bags' tree sums is then the soup's tree sum, up to
    // rounding. The product is formed in double and rounded to float once.
    for (WeightedTree& t : m.trees) t.alpha = static_cast<float>(static_cast<double>(t.alpha) * n_bags);
    // Grids and provenance stay those of the soup, so split axes keep their meaning and the soup's
    // binned design still fits the bag model.
    m.grids = soup.grids;
    m.provenance = soup.provenance;
    m.link = soup.link;
    m.mode = soup.mode;
    m.schema = soup.schema;
    m.schema_version = soup.schema_version;
    if (with_correction) m.correction = soup.correction;
    return m;
}

// grids must be the merged grids of the same soup; a caller looping over bags builds them once and
// passes them in.
Result<TableBank> bag_bank(const Model& soup, const BinnedMatrix& design, RefMeasure measure,
                           std::optional<std::span<const float>> mass, const MergedGrids& grids, std::uint32_t b,
                           bool with_correction) {
    QM_TRY_ASSIGN(const Model m, bag_model(soup, b, with_correction));
    return explain_bank_with_grids_and_mass(m, design, measure, TableBudget::engine_default(), false, grids, mass);
}

Result<std::vector<TableBank>> bag_banks_for_keepset(const Model& soup, const BinnedMatrix& design, RefMeasure measure,
                                                     std::optional<std::span<const float>> mass,
                                                     std::span<const FeatureSet> keep) {
    // Checked first, because the loop dereferences the partition without testing it and builds the
    // banks without the correction.
    QM_TRY(check_bag_parts(soup, "per-bag banks"));
    return catch_allocation("per-bag banks", [&]() -> Result<std::vector<TableBank>> {
        std::vector<TableBank> out;
        QM_TRY(for_each_bag_bank(soup, design, measure, mass, keep, [&](std::uint32_t, TableBank bank) -> Status {
            out.push_back(std::move(bank));
            return {};
        }));
        return out;
    });
}

Result<std::vector<std::vector<double>>> bag_raw_scores_for_rows(const Model& soup, const BinnedMatrix& design,
                                                                 RefMeasure measure,
                                                                 std::optional<std::span<const float>> mass,
                                                                 std::optional<std::span<const FeatureSet>> keep,
                                                                 std::span<const std::uint32_t> rows) {
    QM_TRY(check_bag_parts(soup, "per-bag raw scores"));
    return catch_allocation("per-bag raw scores", [&]() -> Result<std::vector<std::vector<double>>> {
        // Outer index is the bag, inner index the position in rows.
        std::vector<std::vector<double>> out;
        QM_TRY(for_each_bag_score(soup, design, measure, mass, keep, rows,
                                  [&](std::uint32_t, std::vector<double> s) { out.push_back(std::move(s)); }));
        return out;
    });
}

Result<std::vector<double>> bag_score_variance_for_rows(const Model& soup, const BinnedMatrix& design,
                                                        RefMeasure measure,
                                                        std::optional<std::span<const float>> mass,
                                                        std::optional<std::span<const FeatureSet>> keep,
                                                        std::span<const std::uint32_t> rows) {
    // Does its own check instead of calling check_bag_parts: a soup with a correction is accepted
    // here, and the correction stays out of the bag scores.
    if (!soup.bag_partition) return err_invalid_input("bag noise needs the outer-bag soup's runtime bag partition");
    // The variance divides by the number of bags minus one, which would be zero for a single bag.
    if (soup.bag_partition->size() < 2) return err_invalid_input("bag noise needs at least two bags");
    return catch_allocation("bag score variance", [&]() -> Result<std::vector<double>> {
        QM_TRY_ASSIGN(std::vector<double> sum, try_alloc<double>(rows.size(), "bag score variance"));
        QM_TRY_ASSIGN(std::vector<double> sq, try_alloc<double>(rows.size(), "bag score variance"));
        // Two sums per row are enough for the variance, so each bag's scores are dropped once
        // added.
        QM_TRY(for_each_bag_score(soup, design, measure, mass, keep, rows, [&](std::uint32_t, std::vector<double> s) {
            for (std::size_t i = 0; i < s.size(); ++i) {
                sum[i] += s[i];
                sq[i] += s[i] * s[i];
            }
        }));
        const double b = static_cast<double>(soup.bag_partition->size());
        for (std::size_t i = 0; i < sum.size(); ++i) {
            // Sample variance from the sums. Bag scores 1, 2 and 6 give sum 9 and squares 41, so
            // (41 - 81 / 3) / 2 = 7.
            const double v = (sq[i] - sum[i] * sum[i] / b) / (b - 1.0);
            sum[i] = v > 0.0 ? v : 0.0;  // rounding below 0 and NaN both become 0
        }
        // The buffer of sums was overwritten with the variances above and now serves as the
        // result.
        return sum;
    });
}

}  // namespace quorvel
