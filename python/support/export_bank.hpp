// The bank a table model's explanations and exports are read from: the
// stored bank, or one re-expressed for the call (another reference measure,
// or re-centred on call-time rows and their mass), so that feature
// contributions agree with the tables exported under the same arguments.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/data/bin.hpp"
#include "core/error.hpp"
#include "core/serialize/json_record.hpp"
#include "core/serialize/rating_export.hpp"
#include "core/tables/table_model.hpp"
#include "python/support/arrays.hpp"

namespace qpy {

// The stored bank (borrowed, no copy) or a bank owned by the call.
class ExportedBank {
public:
    static ExportedBank stored(const quorvel::TableBank& bank) { return ExportedBank(&bank, std::nullopt); }
    static ExportedBank owned(quorvel::TableBank bank) { return ExportedBank(nullptr, std::move(bank)); }
    const quorvel::TableBank& get() const { return owned_ ? *owned_ : *stored_; }
    bool is_stored() const { return !owned_; }

private:
    ExportedBank(const quorvel::TableBank* s, std::optional<quorvel::TableBank> o) : stored_(s), owned_(std::move(o)) {}
    const quorvel::TableBank* stored_;
    std::optional<quorvel::TableBank> owned_;
};

// Chooses the bank for `measure` (the call-time measure; none keeps the
// stored one), the optional rows and their optional mass. `floor` is the
// exposure-marginal floor a joint target re-centres under.
quorvel::Result<ExportedBank> export_bank(const quorvel::TableModel& model, const quorvel::BinnedMatrix* rows,
                                          const std::optional<std::vector<float>>& mass,
                                          const std::optional<quorvel::RefMeasure>& measure, float floor);

// The rating export of `bank` under the model's link, mode, schema and axis
// provenance, rebased on `basis` when given.
template <class M>
quorvel::Result<quorvel::RatingExport> rating_export_of(const quorvel::TableBank& bank, const M& model,
                                                        const std::optional<quorvel::RatingBasis>& basis) {
    const quorvel::RatingExportInputs in{model.link, &model.mode, &model.schema, model.provenance};
    return quorvel::to_rating_export(bank, in, basis);
}

// The pretty JSON rating export of `bank` (keys in declaration order).
template <class M>
quorvel::Result<std::string> rating_tables_text(const quorvel::TableBank& bank, const M& model,
                                                const std::optional<quorvel::RatingBasis>& basis) {
    QM_TRY_ASSIGN(quorvel::RatingExport e, rating_export_of(bank, model, basis));
    return quorvel::rating_export_text(e);
}

// One rating export per class as one pretty JSON object keyed by class
// label, for tree and table multiclass models alike. Every object has its
// keys in ascending byte order (labels too, so "10" precedes "9") and 32-bit
// floats print widened; a label given twice keeps the later class.
// `bank_of(class model)` gives the `Result<ExportedBank>` that class is
// exported from; the first failing class ends the loop.
template <class M, class BankOf>
quorvel::Result<std::string> multiclass_rating_tables_text(std::span<const M> classes,
                                                           std::span<const std::string> labels,
                                                           const std::optional<quorvel::RatingBasis>& basis,
                                                           BankOf&& bank_of) {
    std::map<std::string, quorvel::RatingExport> by_label;
    const std::size_t n = std::min(classes.size(), labels.size());
    for (std::size_t i = 0; i < n; ++i) {
        QM_TRY_ASSIGN(const ExportedBank bank, bank_of(classes[i]));
        QM_TRY_ASSIGN(quorvel::RatingExport e, rating_export_of(bank.get(), classes[i], basis));
        by_label.insert_or_assign(labels[i], std::move(e));
    }
    return quorvel::to_json_value(by_label).pretty();
}

// One optional row mass from the optional `weight` and `exposure` arrays:
// their product when both are given (equal lengths), the one given, or none.
// nullopt with the Python error set on refusal.
std::optional<std::optional<std::vector<float>>> combined_explain_weight(
    const std::optional<ReadArray<float, 1>>& weight, const std::optional<ReadArray<float, 1>>& exposure);

// The row mass an explanation under `measure` needs: only the exposure
// marginals weigh rows, by `combined_explain_weight`; under every other
// measure both arrays are left unread and there is no mass.
std::optional<std::optional<std::vector<float>>> measure_mass_py(
    const quorvel::RefMeasure& measure, const std::optional<ReadArray<float, 1>>& weight,
    const std::optional<ReadArray<float, 1>>& exposure);

}  // namespace qpy
