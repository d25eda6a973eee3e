#include "rating_export.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <map>

#include "../tables/table_model.hpp"
#include "records_json.hpp"

namespace quorvel {

namespace {

// "[0, 2]": how a basis reference names its support in messages.
std::string id_list_text(std::span<const std::uint32_t> ids) { return feature_set_ids_text(FeatureSet::from_raw(ids)); }

bool same_support(const FeatureSet& u, std::span<const std::uint32_t> ids) {
    if (u.order() != ids.size()) return false;
    for (std::size_t k = 0; k < ids.size(); ++k)
        if (u[k].value != ids[k]) return false;
    return true;
}

// Every reference must name a dense table; a factored effect cannot be rebased.
Status check_basis(const TableBank& bank, const RatingBasis& basis) {
    for (const RatingReference& r : basis.reference) {
        auto names = [&](const auto& e) { return same_support(e.u, r.feature_set); };
        if (std::any_of(bank.factored.begin(), bank.factored.end(), names))
            return err_config("rating basis cannot rebase factored high-order effect {}", id_list_text(r.feature_set));
        if (std::none_of(bank.tables.begin(), bank.tables.end(), names))
            return err_config("rating basis references support {} not present in the bank", id_list_text(r.feature_set));
    }
    return {};
}

const RatingReference* reference_for(const std::optional<RatingBasis>& basis, const FeatureSet& u) {
    if (!basis) return nullptr;
    for (const RatingReference& r : basis->reference)
        if (same_support(u, r.feature_set)) return &r;
    return nullptr;
}

// The table's value at the reference cell. A coordinate is a merged cell
// given by the user, so one outside its table is a configuration error.
Result<double> reference_value(const EffectTable& t, const RatingReference& r) {
    if (r.coord.size() != t.u.order())
        return err_shape("rating basis for order-{} table has {} coordinates", t.u.order(), r.coord.size());
    if (t.axes.size() != r.coord.size() || t.values.shape.size() != r.coord.size())
        return err_internal("rating basis coordinate escaped table");
    std::uint64_t flat = 0;
    for (std::size_t k = 0; k < r.coord.size(); ++k) {
        const AxisId& axis = t.axes[k];
        std::uint64_t c = r.coord[k];
        const bool in_band_map = !axis.band_of || c < axis.band_of->size();
        if (in_band_map && axis.band_of) c = (*axis.band_of)[c];
        const std::uint32_t extent = t.values.shape[k];
        if (!in_band_map || c >= extent)
            return err_config("rating basis coordinate {} on axis {} of table {} is outside the table ({} cells)",
                              r.coord[k], k, id_list_text(r.feature_set),
                              axis.band_of ? axis.band_of->size() : std::size_t{extent});
        if (flat > (UINT64_MAX - c) / extent) return err_internal("rating basis coordinate escaped table");
        flat = flat * extent + c;
    }
    if (const auto* d = t.values.dense()) {
        if (flat >= d->size()) return err_internal("rating basis coordinate escaped table");
        return (*d)[flat];
    }
    const auto& e = *t.values.sparse();
    auto it = std::lower_bound(e.begin(), e.end(), flat,
                               [](const SparseEntry& s, std::uint64_t i) { return s.index < i; });
    return it != e.end() && it->index == flat ? it->value : 0.0;
}

Result<std::vector<double>> relativities_of(std::span<const double> values) {
    std::vector<double> rel(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        rel[i] = std::exp(values[i]);
        if (!(rel[i] > 0.0) || !std::isfinite(rel[i]))
            return err_invalid_input("rating relativity cannot represent exp(component); use raw values");
    }
    return rel;
}

Result<std::vector<std::string>> names_of(const FeatureSet& u, const RatingExportInputs& in) {
    std::vector<std::string> names;
    for (FeatureId id : u) {
        QM_TRY_ASSIGN(std::string n, raw_feature_name(in.provenance, in.schema->feature_names, id));
        names.push_back(std::move(n));
    }
    return names;
}

double share_of(const std::map<FeatureSet, double>& shares, const FeatureSet& u) {
    auto it = shares.find(u);
    return it == shares.end() ? 0.0 : it->second;
}

struct TableStep {
    const RatingExportInputs& in;
    const std::optional<RatingBasis>& basis;
    const std::map<FeatureSet, double>& shares;
    double& f0;
};

Result<RatingTable> rating_table(const EffectTable& t, const TableStep& step) {
    RatingTable out;
    out.feature_set = t.u;
    QM_TRY_ASSIGN(out.values, t.values.dense_values());
    if (const RatingReference* ref = reference_for(step.basis, t.u)) {
        QM_TRY_ASSIGN(double r, reference_value(t, *ref));
        for (double& v : out.values) v -= r;
        step.f0 += r;
    }
    QM_TRY_ASSIGN(out.feature_names, names_of(t.u, step.in));
    for (const AxisId& axis : t.axes) {
        QM_TRY_ASSIGN(AxisExport a, axis_export(axis, step.in.schema->feature_names, step.in.provenance,
                                                step.in.schema->cat_encoders));
        out.axes.push_back(std::move(a));
    }
    out.shape = t.values.shape;
    if (step.in.link == Link::Log) {
        QM_TRY_ASSIGN(out.relativities, relativities_of(out.values));
    }
    if (t.se_band) {
        QM_TRY_ASSIGN(out.se_band, t.se_band->per_cell.dense_values());
    }
    QM_TRY_ASSIGN(out.support, t.support.dense_values());
    out.variance = t.variance;
    out.sobol = share_of(step.shares, t.u);
    return out;
}

Result<RatingFactored> rating_factored(const FactoredEffect& f, const TableStep& step) {
    RatingFactored out;
    out.feature_set = f.u;
    QM_TRY_ASSIGN(out.feature_names, names_of(f.u, step.in));
    QM_TRY_ASSIGN(out.boxes, export_boxes(f));
    out.variance = f.variance;
    out.sobol = share_of(step.shares, f.u);
    return out;
}

void sort_by_share(std::vector<RatingTable>& tables) {
    std::stable_sort(tables.begin(), tables.end(), [](const RatingTable& a, const RatingTable& b) {
        const std::strong_ordering c = std::strong_order(b.sobol, a.sobol);
        if (c != 0) return c < 0;
        return a.feature_set < b.feature_set;
    });
}

}  // namespace

Result<RatingExport> to_rating_export(const TableBank& bank, const RatingExportInputs& in,
                                      const std::optional<RatingBasis>& basis) {
    if (!in.mode || !in.schema) return err_internal("rating export without its model's mode or schema");
    if (!in.mode->is_exact()) return fail(QmError::exactness_firewall(in.mode->reason));
    if (bank.w.kind == RefMeasureKind::Joint && !bank.joint_variance)
        return err_invalid_input(
            "joint variance shares require aligned rows: call measure_joint_variance before export");
    if (basis) QM_TRY(check_basis(bank, *basis));
    std::map<FeatureSet, double> shares;
    for (auto& [u, s] : bank.sobol()) shares.emplace(u, s);

    RatingExport out;
    out.f0 = bank.f0;
    const TableStep step{in, basis, shares, out.f0};
    for (const EffectTable& t : bank.tables) {
        QM_TRY_ASSIGN(RatingTable rt, rating_table(t, step));
        out.tables.push_back(std::move(rt));
    }
    sort_by_share(out.tables);
    for (const FactoredEffect& f : bank.factored) {
        QM_TRY_ASSIGN(RatingFactored rf, rating_factored(f, step));
        out.factored.push_back(std::move(rf));
    }
    if (in.link == Link::Log) {
        const double e = std::exp(out.f0);
        if (!(e > 0.0) || !std::isfinite(e))
            return err_invalid_input("rating intercept exponential cannot be represented; use raw values");
    }
    out.format_version = 1;
    out.schema_version = content_tables_version(bank);
    out.mode = ExactnessMode::exact();
    out.link = in.link;
    out.objective = in.schema->objective;
    out.reference_measure = bank.w;
    return out;
}

// ---------------------------------------------------------------------------
// JSON writers.

namespace {

template <class T>
void write_list(JsonWriter& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& x : v) JsonCodec<T>::write(w, x);
    w.end_array();
}

template <class T>
void write_optional_list(JsonWriter& w, const std::optional<std::vector<T>>& v) {
    if (v) write_list(w, *v);
    else w.null();
}

void write_level(JsonWriter& w, const CatLevelExport& l) {
    w.begin_object();
    w.key("label");
    w.string(l.label);
    w.key("cell");
    w.uint(l.cell);
    w.key("members");
    write_list(w, l.members);
    w.key("synthetic");
    w.boolean(l.synthetic);
    w.end_object();
}

void write_box(JsonWriter& w, const FactoredBoxExport& b) {
    w.begin_object();
    w.key("thresholds");
    write_list(w, b.thresholds);
    w.key("missing_left");
    w.begin_array();
    for (bool m : b.missing_left) w.boolean(m);
    w.end_array();
    w.key("categorical_low_cells");
    w.begin_array();
    for (const auto& c : b.categorical_low_cells) write_optional_list(w, c);
    w.end_array();
    w.key("octants");
    write_list(w, b.octants);
    w.end_object();
}

void write_table(JsonWriter& w, const RatingTable& t) {
    w.begin_object();
    w.key("feature_set");
    JsonCodec<FeatureSet>::write(w, t.feature_set);
    w.key("feature_names");
    write_list(w, t.feature_names);
    w.key("axes");
    w.begin_array();
    for (const AxisExport& a : t.axes) write_axis_export(w, a);
    w.end_array();
    w.key("shape");
    write_list(w, t.shape);
    w.key("values");
    write_list(w, t.values);
    w.key("relativities");
    write_optional_list(w, t.relativities);
    w.key("support");
    write_list(w, t.support);
    w.key("se_band");
    write_optional_list(w, t.se_band);
    w.key("variance");
    w.number(t.variance);
    w.key("sobol");
    w.number(t.sobol);
    w.end_object();
}

void write_factored(JsonWriter& w, const RatingFactored& f) {
    w.begin_object();
    w.key("feature_set");
    JsonCodec<FeatureSet>::write(w, f.feature_set);
    w.key("feature_names");
    write_list(w, f.feature_names);
    w.key("boxes");
    w.begin_array();
    for (const FactoredBoxExport& b : f.boxes) write_box(w, b);
    w.end_array();
    w.key("variance");
    w.number(f.variance);
    w.key("sobol");
    w.number(f.sobol);
    w.end_object();
}

}  // namespace

void write_axis_export(JsonWriter& w, const AxisExport& a) {
    w.begin_object();
    w.key("raw");
    w.uint(a.raw);
    w.key("name");
    w.string(a.name);
    w.key("borders");
    write_list(w, a.borders);
    w.key("cells");
    w.uint(a.cells);
    w.key("levels");
    if (a.levels) {
        w.begin_array();
        for (const CatLevelExport& l : *a.levels) write_level(w, l);
        w.end_array();
    } else {
        w.null();
    }
    w.key("default_cell");
    if (a.default_cell) w.uint(*a.default_cell);
    else w.null();
    w.end_object();
}

void write_rating_export(JsonWriter& w, const RatingExport& e) {
    w.begin_object();
    w.key("format_version");
    w.uint(e.format_version);
    w.key("schema_version");
    w.uint(e.schema_version);
    w.key("mode");
    JsonCodec<ExactnessMode>::write(w, e.mode);
    w.key("link");
    JsonCodec<Link>::write(w, e.link);
    w.key("objective");
    JsonCodec<ObjectiveTag>::write(w, e.objective);
    w.key("f0");
    w.number(e.f0);
    w.key("reference_measure");
    JsonCodec<RefMeasure>::write(w, e.reference_measure);
    w.key("tables");
    w.begin_array();
    for (const RatingTable& t : e.tables) write_table(w, t);
    w.end_array();
    w.key("factored");
    w.begin_array();
    for (const RatingFactored& f : e.factored) write_factored(w, f);
    w.end_array();
    w.end_object();
}

std::string rating_export_text(const RatingExport& e) {
    JsonWriter w(JsonWriter::Layout::Pretty);
    write_rating_export(w, e);
    return w.take();
}

JsonValue rating_export_value(const RatingExport& e) {
    JsonWriter w(JsonWriter::Layout::Value);
    write_rating_export(w, e);
    return w.take_value();
}

}  // namespace quorvel
