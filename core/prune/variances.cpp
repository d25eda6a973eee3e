/*
 * Adds up effect variances by support across table banks, so a support found in several banks, or
 * as both a dense table and a factored effect, ends up with one total.
 */
#include "variances.hpp"

#include "driver.hpp"

namespace quorvel {

SupportValues box_variances(std::span<const TableBank* const> banks) {
    SupportValues out;
    // The map starts an unseen support at 0.0, so the first addition needs no special case.
    for (const TableBank* b : banks)
        for (const FactoredEffect& f : b->factored) out[f.u] += f.variance;
    return out;
}

SupportValues table_variances(std::span<const TableBank* const> banks) {
    SupportValues out;
    for (const TableBank* b : banks) {
        for (const EffectTable& t : b->tables) out[t.u] += t.variance;
        for (const FactoredEffect& f : b->factored) out[f.u] += f.variance;
    }
    return out;
}

Result<SupportValues> full_bank_table_variances(const Model& model, const BinnedMatrix& matrix,
                                                std::span<const float> weight,
                                                std::optional<std::span<const float>> offset, RefMeasure ref_measure) {
    QM_TRY_ASSIGN(const TableBank bank, explain_full_bank(model, matrix, weight, offset, ref_measure));
    // Wraps the single bank as a one-entry list of pointers to reuse the summing above.
    const TableBank* one[] = {&bank};
    return table_variances(one);
}

}  // namespace quorvel
