#include "export_bank.hpp"

#include "support/errors.hpp"

namespace qpy {

using quorvel::RefMeasure;
using quorvel::RefMeasureKind;

namespace {

// Re-centring and re-purification under another measure belong to the
// rating export; until the engine offers them the call is refused plainly.
quorvel::Result<ExportedBank> not_yet(const char* what) {
    return quorvel::err_invalid_input("{} is not available in this build: the bank cannot be re-expressed yet", what);
}

}  // namespace

quorvel::Result<ExportedBank> export_bank(const quorvel::TableModel& model, const quorvel::BinnedMatrix* rows,
                                          const std::optional<std::vector<float>>& mass,
                                          const std::optional<RefMeasure>& measure, float floor) {
    (void)floor;
    const RefMeasure target = measure ? *measure : model.bank.w;
    if (target.kind == RefMeasureKind::Joint) {
        if (!rows) return quorvel::err_invalid_input("a joint export requires aligned rows");
        return not_yet("a joint export");
    }
    if (mass) {
        if (!rows) return quorvel::err_invalid_input("a call-time weight or exposure needs the rows it weights");
        return not_yet("re-centring on call-time weight or exposure");
    }
    if (!measure || *measure == model.bank.w) return ExportedBank::stored(model.bank);
    return not_yet("a call-time reference measure other than the stored one");
}

std::optional<std::optional<std::vector<float>>> combined_explain_weight(
    const std::optional<ReadArray<float, 1>>& weight, const std::optional<ReadArray<float, 1>>& exposure) {
    std::optional<std::vector<float>> w;
    std::optional<std::vector<float>> e;
    if (weight) {
        w = array1_to_vec(*weight, "weight");
        if (!w) return std::nullopt;
    }
    if (exposure) {
        e = array1_to_vec(*exposure, "exposure");
        if (!e) return std::nullopt;
    }
    if (w && e) {
        if (w->size() != e->size()) {
            py_err(quorvel::QmError::shape_mismatch(
                quorvel::format("weight len {} != exposure len {}", w->size(), e->size())));
            return std::nullopt;
        }
        for (std::size_t i = 0; i < w->size(); ++i) (*w)[i] *= (*e)[i];
        return std::optional<std::vector<float>>(std::move(w));
    }
    if (w) return std::optional<std::vector<float>>(std::move(w));
    return std::optional<std::vector<float>>(std::move(e));
}

}  // namespace qpy
