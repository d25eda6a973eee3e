#include "records_binary.hpp"

#include <utility>

namespace quorvel {

namespace {

constexpr std::uint32_t kMaxTreeDepth = 8;

// Enum variant counts.
constexpr std::uint32_t kAxisKindVariants = 3;
constexpr std::uint32_t kLinkVariants = 3;
constexpr std::uint32_t kLossVariants = 6;
constexpr std::uint32_t kModeVariants = 2;
constexpr std::uint32_t kLeakageVariants = 3;
constexpr std::uint32_t kSmoothVariants = 2;
constexpr std::uint32_t kCatTargetVariants = 4;
constexpr std::uint32_t kTensorDataVariants = 2;
constexpr std::uint32_t kRefMeasureVariants = 4;

template <class T, class F>
void write_seq(ByteWriter& w, const std::vector<T>& v, F&& write_one) {
    w.len(v.size());
    for (const T& x : v) write_one(w, x);
}

void write_u32s(ByteWriter& w, const std::vector<std::uint32_t>& v) {
    w.len(v.size());
    for (std::uint32_t x : v) w.varint(x);
}

void write_f32_seq(ByteWriter& w, const std::vector<float>& v) {
    w.len(v.size());
    w.f32s(v);
}

void write_f64_seq(ByteWriter& w, const std::vector<double>& v) {
    w.len(v.size());
    w.f64s(v);
}

void write_strings(ByteWriter& w, const std::vector<std::string>& v) {
    w.len(v.size());
    for (const std::string& s : v) w.str(s);
}

BinResult<std::vector<std::uint32_t>> read_u32s(ByteReader& r) {
    return read_seq<std::uint32_t>(r, [](ByteReader& rr) { return rr.u32(); });
}

BinResult<std::vector<std::string>> read_strings(ByteReader& r) {
    return read_seq<std::string>(r, [](ByteReader& rr) { return rr.str(); });
}

template <class T>
BinResult<std::vector<T>> read_float_seq(ByteReader& r) {
    QB_TRY_ASSIGN(std::uint64_t n, r.len());
    std::vector<T> out;
    out.reserve(seq_reserve<T>(n));
    if constexpr (sizeof(T) == 4) {
        QB_TRY(r.f32s(n, out));
    } else {
        QB_TRY(r.f64s(n, out));
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tree-model records: writers

void write_split(ByteWriter& w, const Split& s) {
    w.varint(s.axis);
    w.u8(s.bin_le);
    w.boolean(s.missing_left);
}

void write_tree(ByteWriter& w, const ObliviousTree& t) {
    write_seq(w, t.splits, write_split);
    w.f32s(t.leaves);
    w.u8(t.depth);
}

void write_border_grid(ByteWriter& w, const BorderGrid& g) {
    write_f32_seq(w, g.borders);
    w.varint(g.n_bins);
    w.u8(g.missing_bin);
}

namespace {

void write_axis_kind(ByteWriter& w, const AxisKind& k) {
    w.varint(static_cast<std::uint32_t>(k.tag));
    if (k.tag == AxisKindTag::CategoricalTS) w.u8(k.encoding.value);
}

void write_ts_config(ByteWriter& w, const TsConfig& c) {
    w.varint(static_cast<std::uint32_t>(c.leakage.kind));
    if (c.leakage.kind == LeakageKind::Ordered) w.varint(c.leakage.n_perms);
    if (c.leakage.kind == LeakageKind::KFold) w.varint(c.leakage.k);
    w.varint(static_cast<std::uint32_t>(c.smooth.kind));
    if (c.smooth.kind == SmoothKind::Fixed) w.f32(c.smooth.m);
    w.varint(static_cast<std::uint32_t>(c.target.kind));
    if (c.target.kind == CatTargetKind::ClassFreq) w.varint(c.target.class_index);
    w.varint(c.target_borders);
    w.varint(c.one_hot_max_size);
    w.f32(c.min_data_per_group);
}

void write_cat_level(ByteWriter& w, const CatLevel& l) {
    w.str(l.label);
    write_strings(w, l.members);
    w.f32(l.encoding);
    w.u8(l.bin);
    w.f32(l.weight);
}

void write_cat_encoder(ByteWriter& w, const CatEncoder& e) {
    w.varint(e.raw.value);
    w.u8(e.id.value);
    write_seq(w, e.levels, write_cat_level);
    w.f32(e.base);
    write_ts_config(w, e.config);
}

void write_correction_table(ByteWriter& w, const CorrectionTable& t) {
    write_u32s(w, t.axes);
    write_u32s(w, t.shape);
    write_seq(w, t.bin_to_cell, write_u32s);
    write_f64_seq(w, t.values);
}

}  // namespace

void write_axis_provenance(ByteWriter& w, const AxisProvenance& p) {
    w.varint(p.raw.value);
    write_axis_kind(w, p.kind);
}

void write_objective_tag(ByteWriter& w, const ObjectiveTag& t) {
    w.varint(static_cast<std::uint32_t>(t.link));
    w.varint(static_cast<std::uint32_t>(t.loss));
    w.option_tag(t.tweedie_rho);
    if (t.tweedie_rho) w.f32(*t.tweedie_rho);
}

void write_exactness_mode(ByteWriter& w, const ExactnessMode& m) {
    w.varint(static_cast<std::uint32_t>(m.kind));
    if (m.kind == ExactnessKind::Approximate) w.str(m.reason);
}

void write_model_schema(ByteWriter& w, const ModelSchema& s) {
    write_strings(w, s.feature_names);
    write_seq(w, s.feature_kinds, write_axis_kind);
    write_seq(w, s.cat_encoders.encoders, write_cat_encoder);
    w.option_tag(s.class_labels);
    if (s.class_labels) write_strings(w, *s.class_labels);
    write_objective_tag(w, s.objective);
}

namespace {

// The serving fields a tree model and a tables-only model both store after
// their own payload, in this order.
template <class M>
void write_serving_fields(ByteWriter& w, const M& m) {
    write_seq(w, m.grids, write_border_grid);
    write_seq(w, m.provenance, write_axis_provenance);
    w.varint(static_cast<std::uint32_t>(m.link));
    write_exactness_mode(w, m.mode);
    write_model_schema(w, m.schema);
    w.varint(m.schema_version);
}

// A K-class model: the class models, the class labels, the schema version.
template <class M, class F>
void write_class_models(ByteWriter& w, const M& m, F&& write_one) {
    write_seq(w, m.classes, write_one);
    write_strings(w, m.class_labels);
    w.varint(m.schema_version);
}

}  // namespace

void write_model(ByteWriter& w, const Model& m) {
    w.f32(m.f0);
    w.len(m.trees.size());
    for (const WeightedTree& wt : m.trees) {
        w.f32(wt.alpha);
        write_tree(w, wt.tree);
    }
    write_serving_fields(w, m);
    w.option_tag(m.correction);
    if (m.correction) write_seq(w, m.correction->tables, write_correction_table);
}

void write_multiclass_model(ByteWriter& w, const MultiClassModel& m) { write_class_models(w, m, write_model); }

// ---------------------------------------------------------------------------
// Tree-model records: readers

BinResult<Split> read_split(ByteReader& r) {
    Split s;
    QB_TRY_ASSIGN(s.axis, r.u32());
    QB_TRY_ASSIGN(s.bin_le, r.u8());
    QB_TRY_ASSIGN(s.missing_left, r.boolean());
    return s;
}

BinResult<ObliviousTree> read_tree(ByteReader& r) {
    QB_TRY_ASSIGN(std::vector<Split> splits, read_seq<Split>(r, read_split));
    // Leaves carry no count: their number follows from the splits, so an
    // impossible split count must stop the read before any leaf.
    const std::size_t n = splits.size();
    if (n == 0 || n > kMaxTreeDepth)
        return bin_fail(BinError::message_text(format("oblivious tree depth {} outside 1..={}", n, kMaxTreeDepth)));
    std::vector<float> leaves;
    const std::size_t slots = ObliviousTree::slot_count(n);
    leaves.reserve(slots);
    QB_TRY(r.f32s(slots, leaves));
    QB_TRY_ASSIGN(std::uint8_t depth, r.u8());
    auto tree = finish_oblivious_tree(std::move(splits), std::move(leaves), depth);
    if (!tree) return bin_fail(BinError::message_text(std::move(tree.error().text)));
    return std::move(*tree);
}

BinResult<BorderGrid> read_border_grid(ByteReader& r) {
    BorderGrid g;
    QB_TRY_ASSIGN(g.borders, read_float_seq<float>(r));
    QB_TRY_ASSIGN(g.n_bins, r.u16());
    QB_TRY_ASSIGN(g.missing_bin, r.u8());
    return g;
}

namespace {

BinResult<AxisKind> read_axis_kind(ByteReader& r) {
    QB_TRY_ASSIGN(std::uint32_t v, r.variant(kAxisKindVariants));
    AxisKind k;
    k.tag = static_cast<AxisKindTag>(v);
    if (k.tag == AxisKindTag::CategoricalTS) { QB_TRY_ASSIGN(k.encoding.value, r.u8()); }
    return k;
}

BinResult<LeakageScheme> read_leakage(ByteReader& r) {
    QB_TRY_ASSIGN(std::uint32_t v, r.variant(kLeakageVariants));
    LeakageScheme s = LeakageScheme::leave_one_out();
    s.kind = static_cast<LeakageKind>(v);
    if (s.kind == LeakageKind::Ordered) { QB_TRY_ASSIGN(s.n_perms, r.u32()); }
    if (s.kind == LeakageKind::KFold) { QB_TRY_ASSIGN(s.k, r.u32()); }
    return s;
}

BinResult<Smooth> read_smooth(ByteReader& r) {
    QB_TRY_ASSIGN(std::uint32_t v, r.variant(kSmoothVariants));
    Smooth s = Smooth::automatic();
    s.kind = static_cast<SmoothKind>(v);
    if (s.kind == SmoothKind::Fixed) { QB_TRY_ASSIGN(s.m, r.f32()); }
    return s;
}

BinResult<CatTarget> read_cat_target(ByteReader& r) {
    QB_TRY_ASSIGN(std::uint32_t v, r.variant(kCatTargetVariants));
    CatTarget t;
    t.kind = static_cast<CatTargetKind>(v);
    if (t.kind == CatTargetKind::ClassFreq) { QB_TRY_ASSIGN(t.class_index, r.u32()); }
    return t;
}

BinResult<TsConfig> read_ts_config(ByteReader& r) {
    TsConfig c;
    QB_TRY_ASSIGN(c.leakage, read_leakage(r));
    QB_TRY_ASSIGN(c.smooth, read_smooth(r));
    QB_TRY_ASSIGN(c.target, read_cat_target(r));
    QB_TRY_ASSIGN(c.target_borders, r.u32());
    QB_TRY_ASSIGN(c.one_hot_max_size, r.u32());
    QB_TRY_ASSIGN(c.min_data_per_group, r.f32());
    return c;
}

BinResult<CatLevel> read_cat_level(ByteReader& r) {
    CatLevel l;
    QB_TRY_ASSIGN(l.label, r.str());
    QB_TRY_ASSIGN(l.members, read_strings(r));
    QB_TRY_ASSIGN(l.encoding, r.f32());
    QB_TRY_ASSIGN(l.bin, r.u8());
    QB_TRY_ASSIGN(l.weight, r.f32());
    return l;
}

BinResult<CatEncoder> read_cat_encoder(ByteReader& r) {
    CatEncoder e;
    QB_TRY_ASSIGN(e.raw.value, r.u32());
    QB_TRY_ASSIGN(e.id.value, r.u8());
    QB_TRY_ASSIGN(e.levels, read_seq<CatLevel>(r, read_cat_level));
    QB_TRY_ASSIGN(e.base, r.f32());
    QB_TRY_ASSIGN(e.config, read_ts_config(r));
    return e;
}

BinResult<CorrectionTable> read_correction_table(ByteReader& r) {
    CorrectionTable t;
    QB_TRY_ASSIGN(t.axes, read_u32s(r));
    QB_TRY_ASSIGN(t.shape, read_u32s(r));
    QB_TRY_ASSIGN(t.bin_to_cell, read_seq<std::vector<std::uint32_t>>(r, read_u32s));
    QB_TRY_ASSIGN(t.values, read_float_seq<double>(r));
    return t;
}

BinResult<WeightedTree> read_weighted_tree(ByteReader& r) {
    QB_TRY_ASSIGN(float weight, r.f32());
    QB_TRY_ASSIGN(ObliviousTree tree, read_tree(r));
    return WeightedTree{weight, std::move(tree)};
}

BinResult<Link> read_link(ByteReader& r) {
    QB_TRY_ASSIGN(std::uint32_t v, r.variant(kLinkVariants));
    return static_cast<Link>(v);
}

}  // namespace

BinResult<AxisProvenance> read_axis_provenance(ByteReader& r) {
    AxisProvenance p;
    QB_TRY_ASSIGN(p.raw.value, r.u32());
    QB_TRY_ASSIGN(p.kind, read_axis_kind(r));
    return p;
}

BinResult<ObjectiveTag> read_objective_tag(ByteReader& r) {
    ObjectiveTag t;
    QB_TRY_ASSIGN(t.link, read_link(r));
    QB_TRY_ASSIGN(std::uint32_t loss, r.variant(kLossVariants));
    t.loss = static_cast<LossId>(loss);
    QB_TRY_ASSIGN(bool has_rho, r.option_tag());
    if (has_rho) { QB_TRY_ASSIGN(t.tweedie_rho, r.f32()); }
    return t;
}

BinResult<ExactnessMode> read_exactness_mode(ByteReader& r) {
    QB_TRY_ASSIGN(std::uint32_t v, r.variant(kModeVariants));
    if (v == 0) return ExactnessMode::exact();
    QB_TRY_ASSIGN(std::string reason, r.str());
    return ExactnessMode::approximate(std::move(reason));
}

BinResult<ModelSchema> read_model_schema(ByteReader& r) {
    ModelSchema s;
    QB_TRY_ASSIGN(s.feature_names, read_strings(r));
    QB_TRY_ASSIGN(s.feature_kinds, read_seq<AxisKind>(r, read_axis_kind));
    QB_TRY_ASSIGN(s.cat_encoders.encoders, read_seq<CatEncoder>(r, read_cat_encoder));
    QB_TRY_ASSIGN(bool has_labels, r.option_tag());
    if (has_labels) { QB_TRY_ASSIGN(s.class_labels, read_strings(r)); }
    QB_TRY_ASSIGN(s.objective, read_objective_tag(r));
    return s;
}

namespace {

// The readers of the two shared runs above.
template <class M>
BinStatus read_serving_fields(ByteReader& r, M& m) {
    QB_TRY_ASSIGN(m.grids, read_seq<BorderGrid>(r, read_border_grid));
    QB_TRY_ASSIGN(m.provenance, read_seq<AxisProvenance>(r, read_axis_provenance));
    QB_TRY_ASSIGN(m.link, read_link(r));
    QB_TRY_ASSIGN(m.mode, read_exactness_mode(r));
    QB_TRY_ASSIGN(m.schema, read_model_schema(r));
    QB_TRY_ASSIGN(m.schema_version, r.u32());
    return {};
}

template <class M, class F>
BinResult<M> read_class_models(ByteReader& r, F&& read_one) {
    M m;
    QB_TRY_ASSIGN(m.classes, read_seq<typename decltype(M::classes)::value_type>(r, read_one));
    QB_TRY_ASSIGN(m.class_labels, read_strings(r));
    QB_TRY_ASSIGN(m.schema_version, r.u32());
    return m;
}

}  // namespace

BinResult<Model> read_model(ByteReader& r) {
    Model m;
    QB_TRY_ASSIGN(m.f0, r.f32());
    QB_TRY_ASSIGN(m.trees, read_seq<WeightedTree>(r, read_weighted_tree));
    QB_TRY(read_serving_fields(r, m));
    QB_TRY_ASSIGN(bool has_correction, r.option_tag());
    if (has_correction) {
        CorrectionBank bank;
        QB_TRY_ASSIGN(bank.tables, read_seq<CorrectionTable>(r, read_correction_table));
        m.correction = std::move(bank);
    }
    return m;
}

BinResult<MultiClassModel> read_multiclass_model(ByteReader& r) {
    return read_class_models<MultiClassModel>(r, read_model);
}

// ---------------------------------------------------------------------------
// Table-model records: writers

namespace {

void write_sparse_entry(ByteWriter& w, const SparseEntry& e) {
    w.varint(e.index);
    w.f64(e.value);
}

void write_se_band(ByteWriter& w, const std::optional<SeBand>& band) {
    w.option_tag(band);
    if (band) write_tensor(w, band->per_cell);
}

void write_effect_table(ByteWriter& w, const EffectTable& t) {
    write_feature_set(w, t.u);
    write_seq(w, t.axes, write_axis_id);
    write_tensor(w, t.values);
    write_tensor(w, t.support);
    write_se_band(w, t.se_band);
    w.f64(t.variance);
}

void write_factored_box(ByteWriter& w, const FactoredBox& b) {
    write_f64_seq(w, b.p);
    w.len(b.low.size());
    for (const std::vector<bool>& flags : b.low) {
        w.len(flags.size());
        for (bool f : flags) w.boolean(f);
    }
}

void write_factored_effect(ByteWriter& w, const FactoredEffect& f) {
    write_feature_set(w, f.u);
    write_seq(w, f.axes, write_axis_id);
    write_seq(w, f.per_axis_w, write_f64_seq);
    write_seq(w, f.boxes, write_factored_box);
    w.f64(f.variance);
}

}  // namespace

void write_tensor(ByteWriter& w, const Tensor& t) {
    write_u32s(w, t.shape);
    w.varint(t.data.index());
    if (const auto* dense = t.dense()) {
        write_f64_seq(w, *dense);
    } else {
        write_seq(w, *t.sparse(), write_sparse_entry);
    }
}

void write_axis_id(ByteWriter& w, const AxisId& a) {
    w.varint(a.raw.value);
    write_f32_seq(w, a.borders);
    w.varint(a.cells);
    w.option_tag(a.joint_channels);
    if (a.joint_channels) {
        w.len(a.joint_channels->size());
        w.bytes(a.joint_channels->data(), a.joint_channels->size());
    }
    w.option_tag(a.band_of);
    if (a.band_of) write_u32s(w, *a.band_of);
}

void write_feature_set(ByteWriter& w, const FeatureSet& u) {
    w.len(u.order());
    for (FeatureId id : u) w.varint(id.value);
}

void write_ref_measure(ByteWriter& w, const RefMeasure& m) {
    w.varint(static_cast<std::uint32_t>(m.kind));
    if (m.kind == RefMeasureKind::ProductMarginals || m.kind == RefMeasureKind::ExposureMarginals) w.f32(m.param);
}

void write_table_bank(ByteWriter& w, const TableBank& b) {
    w.f64(b.f0);
    write_seq(w, b.tables, write_effect_table);
    write_seq(w, b.merged_grids, write_border_grid);
    write_ref_measure(w, b.w);
    write_seq(w, b.factored, write_factored_effect);
}

void write_table_model(ByteWriter& w, const TableModel& m) {
    write_table_bank(w, m.bank);
    write_serving_fields(w, m);
}

void write_multiclass_table_model(ByteWriter& w, const MultiClassTableModel& m) {
    write_class_models(w, m, write_table_model);
}

// ---------------------------------------------------------------------------
// Table-model records: readers

namespace {

BinResult<SparseEntry> read_sparse_entry(ByteReader& r) {
    SparseEntry e;
    QB_TRY_ASSIGN(e.index, r.u64());
    QB_TRY_ASSIGN(e.value, r.f64());
    return e;
}

BinResult<std::optional<SeBand>> read_se_band(ByteReader& r) {
    QB_TRY_ASSIGN(bool present, r.option_tag());
    if (!present) return std::optional<SeBand>{};
    QB_TRY_ASSIGN(Tensor t, read_tensor(r));
    return std::optional<SeBand>{SeBand{std::move(t)}};
}

BinResult<EffectTable> read_effect_table(ByteReader& r) {
    EffectTable t;
    QB_TRY_ASSIGN(t.u, read_feature_set(r));
    QB_TRY_ASSIGN(t.axes, read_seq<AxisId>(r, read_axis_id));
    QB_TRY_ASSIGN(t.values, read_tensor(r));
    QB_TRY_ASSIGN(t.support, read_tensor(r));
    QB_TRY_ASSIGN(t.se_band, read_se_band(r));
    QB_TRY_ASSIGN(t.variance, r.f64());
    return t;
}

BinResult<std::vector<bool>> read_flags(ByteReader& r) {
    QB_TRY_ASSIGN(std::uint64_t n, r.len());
    std::vector<bool> out;
    out.reserve(seq_reserve<std::uint8_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
        QB_TRY_ASSIGN(bool f, r.boolean());
        out.push_back(f);
    }
    return out;
}

BinResult<FactoredBox> read_factored_box(ByteReader& r) {
    FactoredBox b;
    QB_TRY_ASSIGN(b.p, read_float_seq<double>(r));
    QB_TRY_ASSIGN(b.low, read_seq<std::vector<bool>>(r, read_flags));
    return b;
}

BinResult<FactoredEffect> read_factored_effect(ByteReader& r) {
    FactoredEffect f;
    QB_TRY_ASSIGN(f.u, read_feature_set(r));
    QB_TRY_ASSIGN(f.axes, read_seq<AxisId>(r, read_axis_id));
    QB_TRY_ASSIGN(f.per_axis_w, read_seq<std::vector<double>>(r, read_float_seq<double>));
    QB_TRY_ASSIGN(f.boxes, read_seq<FactoredBox>(r, read_factored_box));
    QB_TRY_ASSIGN(f.variance, r.f64());
    return f;
}

BinResult<std::vector<std::uint8_t>> read_u8s(ByteReader& r) {
    return read_seq<std::uint8_t>(r, [](ByteReader& rr) { return rr.u8(); });
}

}  // namespace

BinResult<Tensor> read_tensor(ByteReader& r) {
    Tensor t;
    QB_TRY_ASSIGN(t.shape, read_u32s(r));
    QB_TRY_ASSIGN(std::uint32_t v, r.variant(kTensorDataVariants));
    if (v == 0) {
        QB_TRY_ASSIGN(std::vector<double> values, read_float_seq<double>(r));
        t.data = DenseData{std::move(values)};
    } else {
        QB_TRY_ASSIGN(std::vector<SparseEntry> entries, read_seq<SparseEntry>(r, read_sparse_entry));
        t.data = SparseData{std::move(entries)};
    }
    return t;
}

BinResult<AxisId> read_axis_id(ByteReader& r) {
    AxisId a;
    QB_TRY_ASSIGN(a.raw.value, r.u32());
    QB_TRY_ASSIGN(a.borders, read_float_seq<float>(r));
    QB_TRY_ASSIGN(a.cells, r.u32());
    QB_TRY_ASSIGN(bool has_channels, r.option_tag());
    if (has_channels) { QB_TRY_ASSIGN(a.joint_channels, read_u8s(r)); }
    QB_TRY_ASSIGN(bool has_bands, r.option_tag());
    if (has_bands) { QB_TRY_ASSIGN(a.band_of, read_u32s(r)); }
    return a;
}

BinResult<FeatureSet> read_feature_set(ByteReader& r) {
    // Order and uniqueness are the validator's business, not the reader's.
    QB_TRY_ASSIGN(std::uint64_t n, r.len());
    FeatureSet u;
    for (std::uint64_t i = 0; i < n; ++i) {
        QB_TRY_ASSIGN(std::uint32_t id, r.u32());
        u.push_back(FeatureId{id});
    }
    return u;
}

BinResult<RefMeasure> read_ref_measure(ByteReader& r) {
    QB_TRY_ASSIGN(std::uint32_t v, r.variant(kRefMeasureVariants));
    RefMeasure m;
    m.kind = static_cast<RefMeasureKind>(v);
    if (m.kind == RefMeasureKind::ProductMarginals || m.kind == RefMeasureKind::ExposureMarginals) {
        QB_TRY_ASSIGN(m.param, r.f32());
    }
    return m;
}

BinResult<TableBank> read_table_bank(ByteReader& r) {
    TableBank b;
    QB_TRY_ASSIGN(b.f0, r.f64());
    QB_TRY_ASSIGN(b.tables, read_seq<EffectTable>(r, read_effect_table));
    QB_TRY_ASSIGN(b.merged_grids, read_seq<BorderGrid>(r, read_border_grid));
    QB_TRY_ASSIGN(b.w, read_ref_measure(r));
    QB_TRY_ASSIGN(b.factored, read_seq<FactoredEffect>(r, read_factored_effect));
    return b;
}

BinResult<TableModel> read_table_model(ByteReader& r) {
    TableModel m;
    QB_TRY_ASSIGN(m.bank, read_table_bank(r));
    QB_TRY(read_serving_fields(r, m));
    return m;
}

BinResult<MultiClassTableModel> read_multiclass_table_model(ByteReader& r) {
    return read_class_models<MultiClassTableModel>(r, read_table_model);
}

}  // namespace quorvel
