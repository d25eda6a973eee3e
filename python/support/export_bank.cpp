/*
 * Chooses the table bank an export is written from: the stored one, one recomputed under another
 * measure, one re-centred on weighted rows, or a joint projection. export_bank makes the choice,
 * and the two mass functions below prepare row weights from Python arrays. A joint target is
 * handled before all other cases because it needs rows whether or not a mass is given.
 */
#include "python/support/export_bank.hpp"

#include "core/explain/recentre.hpp"
#include "core/joint.hpp"
#include "python/support/errors.hpp"

namespace qpy {

using quorvel::RefMeasure;
using quorvel::RefMeasureKind;

namespace {

using Mass = std::optional<std::vector<float>>;

// The span views the vector inside `mass`, which must outlive it.
std::optional<std::span<const float>> span_of(const Mass& mass) {
    if (!mass) return std::nullopt;
    return std::span<const float>(*mass);
}

// A support equal cell for cell, stored the same way.
bool same_support(const quorvel::Tensor& a, const quorvel::Tensor& b) {
    // Once the storage forms are known to agree, the dereferences of `b` below are valid.
    if (a.shape != b.shape || a.is_dense() != b.is_dense()) return false;
    if (const auto* d = a.dense()) return *d == *b.dense();
    const auto& x = *a.sparse();
    const auto& y = *b.sparse();
    if (x.size() != y.size()) return false;
    // Sparse entries are compared by position, so the same cells in another order count as
    // different.
    for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i].index != y[i].index || !(x[i].value == y[i].value)) return false;
    return true;
}

// Rows given without a mass must be the rows the stored supports were
// counted on, or the re-centred tables would describe another portfolio.
quorvel::Status check_rows_reproduce_support(const quorvel::TableBank& stored, const quorvel::TableBank& recentred) {
    for (const quorvel::EffectTable& t : stored.tables) {
        // Stays false both when no re-centred table has the same `u` and when the first one that
        // does has a different support; either way the rows are refused.
        bool found = false;
        for (const quorvel::EffectTable& r : recentred.tables)
            if (r.u == t.u) {
                found = same_support(r.support, t.support);
                break;
            }
        if (!found)
            return quorvel::err_invalid_input(
                "joint export rows do not reproduce stored support; supply explicit weight/exposure (or unit weights "
                "for a new unweighted reference)");
    }
    return {};
}

// Re-centred on the rows under exposure marginals, re-projected on the
// joint cell measure, its joint variance measured on the same rows.
quorvel::Result<ExportedBank> joint_export(const quorvel::TableModel& model, const quorvel::BinnedMatrix* rows,
                                           const Mass& mass, float floor) {
    if (!rows) return quorvel::err_invalid_input("a joint export requires aligned rows");
    QM_TRY_ASSIGN(quorvel::TableBank recentred,
                  quorvel::recentred_bank(model, *rows, span_of(mass), RefMeasure::exposure_marginals(floor)));
    // An explicit mass skips this check, even one of all ones, because it defines a new reference.
    if (!mass) QM_TRY(check_rows_reproduce_support(model.bank, recentred));
    quorvel::JointOptions options;
    options.floor = 0.001;
    options.ridge = 1e-6;
    QM_TRY_ASSIGN(quorvel::TableBank joint, quorvel::rejoint(recentred, options));
    QM_TRY(joint.measure_joint_variance(model.schema.cat_encoders, *rows, span_of(mass)));
    return ExportedBank::owned(std::move(joint));
}

}  // namespace

quorvel::Result<ExportedBank> export_bank(const quorvel::TableModel& model, const quorvel::BinnedMatrix* rows,
                                          const std::optional<std::vector<float>>& mass,
                                          const std::optional<RefMeasure>& measure, float floor) {
    // With no measure given the stored one applies, so a model stored under a joint measure still
    // needs rows here.
    const RefMeasure target = measure ? *measure : model.bank.w;
    if (target.kind == RefMeasureKind::Joint) return joint_export(model, rows, mass, floor);
    // A mass forces re-centring even when the target equals the stored measure.
    if (mass) {
        if (!rows) return quorvel::err_invalid_input("a call-time weight or exposure needs the rows it weights");
        QM_TRY_ASSIGN(quorvel::TableBank bank, quorvel::recentred_bank(model, *rows, span_of(mass), target));
        return ExportedBank::owned(std::move(bank));
    }
    if (!measure || *measure == model.bank.w) return ExportedBank::stored(model.bank);
    // Works from the stored bank alone; rows passed without a mass are not used on this path.
    QM_TRY_ASSIGN(quorvel::TableBank bank, quorvel::recompute_under_with(model.bank, *measure, nullptr));
    return ExportedBank::owned(std::move(bank));
}

// The outer optional is empty on failure, the inner one when neither array was given. Weight [2,
// 3] with exposure [0.5, 1] gives [1, 3]; a single array is used as it is.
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
        // Checked first because the product loop indexes `e` by the length of `w`.
        if (w->size() != e->size()) {
            py_err(quorvel::QmError::shape_mismatch(
                quorvel::format("weight len {} != exposure len {}", w->size(), e->size())));
            return std::nullopt;
        }
        for (std::size_t i = 0; i < w->size(); ++i) (*w)[i] *= (*e)[i];
        return std::optional<std::vector<float>>(std::move(w));
    }
    if (w) return std::optional<std::vector<float>>(std::move(w));
    // If neither array was given, this wraps an empty inner optional in a filled outer one;
    // returning nullopt instead would read as a failure.
    return std::optional<std::vector<float>>(std::move(e));
}

std::optional<std::optional<std::vector<float>>> measure_mass_py(
    const RefMeasure& measure, const std::optional<ReadArray<float, 1>>& weight,
    const std::optional<ReadArray<float, 1>>& exposure) {
    // For other measures the arrays are ignored unread, so a length mismatch between them goes
    // unreported.
    if (measure.kind != RefMeasureKind::ExposureMarginals) return std::optional<std::vector<float>>();
    return combined_explain_weight(weight, exposure);
}

}  // namespace qpy
