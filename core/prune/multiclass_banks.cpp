/*
 * Explains the class models of a softmax model into one table bank each, and pairs such banks with
 * their class models again to form a tables-only model. Bank c belongs to class model c by
 * position alone, so the class order has to survive each step in between. Supports from several
 * classes are merged through ordered containers, which is what leaves the returned lists ascending
 * and free of duplicates.
 */
#include "multiclass_banks.hpp"

#include <map>
#include <set>

#include "../engine/retention.hpp"
#include "../explain/driver.hpp"
#include "../explain/plan.hpp"
#include "../util/alloc.hpp"
#include "../util/parallel.hpp"
#include "output_banks.hpp"

namespace quorvel {

// The first bad row in row order is the one reported. With 3 classes the labels 0 to 2 pass and 3
// is refused; with no classes even label 0 is refused, so a caller that admits an empty model has
// to skip this check.
Status check_class_labels(std::span<const std::uint32_t> labels, std::size_t n_classes, std::string_view context) {
    for (std::size_t i = 0; i < labels.size(); ++i)
        if (labels[i] >= n_classes)
            return err_invalid_input("{}: label {} of row {} >= n_classes {}", context, labels[i], i, n_classes);
    return {};
}

// The softmax path has no offset to pass. The result owns the values that the later mass spans
// view, so it must outlive the explain call.
std::optional<std::vector<float>> class_row_mass(RefMeasure measure, std::span<const float> weights) {
    return measure_mass(measure, weights, std::nullopt);
}

Result<std::vector<TableBank>> explain_class_banks(const MultiClassModel& model, const BinnedMatrix& design,
                                                   RefMeasure measure, std::optional<std::span<const float>> mass) {
    const std::size_t k = model.classes.size();
    // Each task writes just the slot of its own class, so the tasks need no lock and the class
    // order does not depend on which one finishes first.
    std::vector<std::optional<TableBank>> slots(k);
    QM_TRY(parallel_chunks(k, [&](std::size_t c) -> Status {
        QM_TRY_ASSIGN(slots[c], explain_bank_with_mass(model.classes[c], design, measure,
                                                       TableBudget::engine_default(), false, mass));
        return {};
    }));
    std::vector<TableBank> banks;
    banks.reserve(k);
    // Dereferencing is valid because a failed task has already returned its error above, so each
    // slot holds a bank here.
    for (auto& b : slots) banks.push_back(std::move(*b));
    return banks;
}

std::vector<std::pair<FeatureSet, double>> summed_support_variances(std::span<const TableBank> banks) {
    std::map<FeatureSet, double> sum;
    for (const TableBank& b : banks) {
        // A new support starts at 0.0 and a known one keeps its sum: variances 0.2 in class 0 and
        // 0.3 in class 1 give one entry of 0.5. Tables and factored effects feed the same entry.
        for (const EffectTable& t : b.tables) sum.try_emplace(t.u, 0.0).first->second += t.variance;
        for (const FactoredEffect& f : b.factored) sum.try_emplace(f.u, 0.0).first->second += f.variance;
    }
    return {sum.begin(), sum.end()};
}

std::vector<FeatureSet> deployed_supports(const MultiClassTableModel& model) {
    std::set<FeatureSet> held;
    for (const TableModel& c : model.classes) {
        for (const EffectTable& t : c.bank.tables) held.insert(t.u);
        for (const FactoredEffect& f : c.bank.factored) held.insert(f.u);
    }
    return {held.begin(), held.end()};
}

Result<std::vector<std::pair<FeatureSet, double>>> multiclass_realized_supports(
    const MultiClassModel& model, const BinnedMatrix& design, RefMeasure measure,
    std::optional<std::span<const float>> weights) {
    return catch_allocation("multiclass supports", [&]() -> Result<std::vector<std::pair<FeatureSet, double>>> {
        std::optional<std::vector<float>> mass;
        if (weights) mass = class_row_mass(measure, *weights);
        QM_TRY_ASSIGN(const std::vector<TableBank> banks, explain_class_banks(model, design, measure, mass_span(mass)));
        return summed_support_variances(banks);
    });
}

Result<MultiClassTableModel> assemble_multiclass_tables(const MultiClassModel& model, std::vector<TableBank> banks) {
    // The loop below indexes the class models by bank position and relies on equal counts.
    if (banks.size() != model.classes.size())
        return err_internal("multiclass tables: {} banks for {} class models", banks.size(), model.classes.size());
    MultiClassTableModel out;
    out.class_labels = model.class_labels;
    out.schema_version = model.schema_version;
    for (std::size_t c = 0; c < banks.size(); ++c) {
        out.classes.push_back(TableModel::from_model_and_bank(model.classes[c], std::move(banks[c])));
        // The first class replaces the version copied from the model, and later ones can just
        // raise it: class versions 2, 4 and 3 give 4. The model's own version stays only when
        // there are no classes.
        out.schema_version = c == 0 ? out.classes[c].schema_version
                                    : std::max(out.schema_version, out.classes[c].schema_version);
    }
    QM_TRY(out.validate());
    return out;
}

Result<MultiClassTableModel> multiclass_full_tables(const MultiClassModel& model, const BinnedMatrix& design,
                                                    std::span<const float> weights, RefMeasure measure) {
    if (weights.size() != design.n_rows) return err_shape("full tables: w {} != serve rows {}", weights.size(), design.n_rows);
    return catch_allocation("multiclass full tables", [&]() -> Result<MultiClassTableModel> {
        const std::optional<std::vector<float>> mass = class_row_mass(measure, weights);
        QM_TRY_ASSIGN(std::vector<TableBank> banks, explain_class_banks(model, design, measure, mass_span(mass)));
        return assemble_multiclass_tables(model, std::move(banks));
    });
}

}  // namespace quorvel
