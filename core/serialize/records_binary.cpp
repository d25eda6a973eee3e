#include "records_binary.hpp"

#include <optional>
#include <utility>

#include "../util/member_traits.hpp"

namespace quorvel {

namespace {

constexpr std::uint32_t kMaxTreeDepth = 8;

// How each stored type is written and read. A record is its fields in
// declaration order (`BinFields`); a tagged record its kind, then the fields
// that kind carries (`Tagged`). One entry per type serves the writer and the
// reader, so the two cannot drift apart.
template <class T>
struct BinCodec;

template <class T, void (ByteWriter::*Write)(T), BinResult<T> (ByteReader::*Read)()>
struct BinPrimitive {
    static void write(ByteWriter& w, T v) { (w.*Write)(v); }
    static BinResult<T> read(ByteReader& r) { return (r.*Read)(); }
};

// Integers wider than a byte are varints, read back at their own width.
template <class T, BinResult<T> (ByteReader::*Read)()>
struct BinVarint {
    static void write(ByteWriter& w, T v) { w.varint(v); }
    static BinResult<T> read(ByteReader& r) { return (r.*Read)(); }
};

template <>
struct BinCodec<std::uint8_t> : BinPrimitive<std::uint8_t, &ByteWriter::u8, &ByteReader::u8> {};
template <>
struct BinCodec<bool> : BinPrimitive<bool, &ByteWriter::boolean, &ByteReader::boolean> {};
template <>
struct BinCodec<float> : BinPrimitive<float, &ByteWriter::f32, &ByteReader::f32> {};
template <>
struct BinCodec<double> : BinPrimitive<double, &ByteWriter::f64, &ByteReader::f64> {};
template <>
struct BinCodec<std::uint16_t> : BinVarint<std::uint16_t, &ByteReader::u16> {};
template <>
struct BinCodec<std::uint32_t> : BinVarint<std::uint32_t, &ByteReader::u32> {};
template <>
struct BinCodec<std::uint64_t> : BinVarint<std::uint64_t, &ByteReader::u64> {};

template <>
struct BinCodec<std::string> {
    static void write(ByteWriter& w, const std::string& v) { w.str(v); }
    static BinResult<std::string> read(ByteReader& r) { return r.str(); }
};

// A sequence: its length, then each element.
template <class T>
struct BinCodec<std::vector<T>> {
    static void write(ByteWriter& w, const std::vector<T>& v) {
        w.len(v.size());
        for (const T& x : v) BinCodec<T>::write(w, x);
    }
    static BinResult<std::vector<T>> read(ByteReader& r) { return read_seq<T>(r, BinCodec<T>::read); }
};

// Float sequences move as one block of raw values.
template <class T>
struct BinFloats {
    static void write(ByteWriter& w, const std::vector<T>& v) {
        w.len(v.size());
        if constexpr (sizeof(T) == 4) {
            w.f32s(v);
        } else {
            w.f64s(v);
        }
    }
    static BinResult<std::vector<T>> read(ByteReader& r) {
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
};
template <>
struct BinCodec<std::vector<float>> : BinFloats<float> {};
template <>
struct BinCodec<std::vector<double>> : BinFloats<double> {};

// An optional: a 0/1 tag, then the value when present.
template <class T>
struct BinCodec<std::optional<T>> {
    static void write(ByteWriter& w, const std::optional<T>& v) {
        w.option_tag(v);
        if (v) BinCodec<T>::write(w, *v);
    }
    static BinResult<std::optional<T>> read(ByteReader& r) {
        QB_TRY_ASSIGN(bool present, r.option_tag());
        if (!present) return std::optional<T>{};
        QB_TRY_ASSIGN(T v, BinCodec<T>::read(r));
        return std::optional<T>{std::move(v)};
    }
};

// A one-number wrapper stored as its number.
template <class W, auto Value>
struct BinWrapped {
    using T = typename MemberTraits<decltype(Value)>::Type;
    static void write(ByteWriter& w, const W& v) { BinCodec<T>::write(w, v.*Value); }
    static BinResult<W> read(ByteReader& r) {
        W v;
        QB_TRY_ASSIGN(v.*Value, BinCodec<T>::read(r));
        return v;
    }
};
template <>
struct BinCodec<FeatureId> : BinWrapped<FeatureId, &FeatureId::value> {};
template <>
struct BinCodec<TsEncodingId> : BinWrapped<TsEncodingId, &TsEncodingId::value> {};

// An enum is stored as its variant index; its variants run from 0 to `Last`.
template <auto Last>
struct BinEnum {
    using E = decltype(Last);
    static constexpr std::uint32_t kVariants = static_cast<std::uint32_t>(Last) + 1;
    static void write(ByteWriter& w, E v) { w.varint(static_cast<std::uint32_t>(v)); }
    static BinResult<E> read(ByteReader& r) {
        QB_TRY_ASSIGN(std::uint32_t v, r.variant(kVariants));
        return static_cast<E>(v);
    }
};
template <>
struct BinCodec<Link> : BinEnum<Link::Logit> {};
template <>
struct BinCodec<LossId> : BinEnum<LossId::Softmax> {};

// Reads one field into `v`; false, with the error in `failed`, when that
// fails. (An error is built only on failure: records are read by the
// thousand, and their success path stays as lean as a hand-written reader.)
template <auto Field>
bool read_field(ByteReader& r, typename MemberTraits<decltype(Field)>::Record& v, std::optional<BinError>& failed) {
    auto got = BinCodec<typename MemberTraits<decltype(Field)>::Type>::read(r);
    if (!got) {
        failed.emplace(std::move(got).error());
        return false;
    }
    v.*Field = std::move(*got);
    return true;
}

// A record as its fields, in this order; a read stops at the first failing
// field.
template <auto First, auto... Rest>
struct BinFields {
    using R = typename MemberTraits<decltype(First)>::Record;
    static void write(ByteWriter& w, const R& v) {
        BinCodec<typename MemberTraits<decltype(First)>::Type>::write(w, v.*First);
        (BinCodec<typename MemberTraits<decltype(Rest)>::Type>::write(w, v.*Rest), ...);
    }
    static BinResult<R> read(ByteReader& r) {
        R v;
        std::optional<BinError> failed;
        const bool read = (read_field<First>(r, v, failed) && ... && read_field<Rest>(r, v, failed));
        if (!read) return bin_fail(std::move(*failed));
        return v;
    }
};

// The field `Field` that a tagged record carries when its kind is `Kind`.
template <auto Kind, auto Field>
struct Carried {
    using R = typename MemberTraits<decltype(Field)>::Record;
    using T = typename MemberTraits<decltype(Field)>::Type;
    static void write(ByteWriter& w, const R& v, decltype(Kind) kind) {
        if (kind == Kind) BinCodec<T>::write(w, v.*Field);
    }
    static bool read(ByteReader& r, R& v, decltype(Kind) kind, std::optional<BinError>& failed) {
        return kind != Kind || read_field<Field>(r, v, failed);
    }
};

// A tagged record: the variant index of its kind (whose variants run to
// `Last`), then the fields that kind carries. A read starts from the record
// `Start()` returns and fills in what the stream holds.
template <auto KindField, auto Last, auto Start, class... Carries>
struct Tagged {
    using R = typename MemberTraits<decltype(KindField)>::Record;
    static void write(ByteWriter& w, const R& v) {
        BinEnum<Last>::write(w, v.*KindField);
        (Carries::write(w, v, v.*KindField), ...);
    }
    static BinResult<R> read(ByteReader& r) {
        R v = Start();
        QB_TRY_ASSIGN(v.*KindField, BinEnum<Last>::read(r));
        std::optional<BinError> failed;
        if (!(Carries::read(r, v, v.*KindField, failed) && ...)) return bin_fail(std::move(*failed));
        return v;
    }
};

// The start of a tagged read whose other fields keep the record's defaults.
template <class R>
constexpr R value_initialised() {
    return R{};
}

// ---------------------------------------------------------------------------
// Tree-model records.

template <>
struct BinCodec<Split> : BinFields<&Split::axis, &Split::bin_le, &Split::missing_left> {};
template <>
struct BinCodec<BorderGrid> : BinFields<&BorderGrid::borders, &BorderGrid::n_bins, &BorderGrid::missing_bin> {};
template <>
struct BinCodec<AxisKind> : Tagged<&AxisKind::tag, AxisKindTag::Missing, &value_initialised<AxisKind>,
                                   Carried<AxisKindTag::CategoricalTS, &AxisKind::encoding>> {};
template <>
struct BinCodec<AxisProvenance> : BinFields<&AxisProvenance::raw, &AxisProvenance::kind> {};
template <>
struct BinCodec<ExactnessMode> : Tagged<&ExactnessMode::kind, ExactnessKind::Approximate, &ExactnessMode::exact,
                                        Carried<ExactnessKind::Approximate, &ExactnessMode::reason>> {};
template <>
struct BinCodec<ObjectiveTag> : BinFields<&ObjectiveTag::link, &ObjectiveTag::loss, &ObjectiveTag::tweedie_rho> {};

// A read scheme keeps the fold count of leave-one-out (none) where the
// stream carries none.
template <>
struct BinCodec<LeakageScheme>
    : Tagged<&LeakageScheme::kind, LeakageKind::LeaveOneOut, &LeakageScheme::leave_one_out,
             Carried<LeakageKind::Ordered, &LeakageScheme::n_perms>, Carried<LeakageKind::KFold, &LeakageScheme::k>> {};
template <>
struct BinCodec<Smooth>
    : Tagged<&Smooth::kind, SmoothKind::Auto, &Smooth::automatic, Carried<SmoothKind::Fixed, &Smooth::m>> {};
template <>
struct BinCodec<CatTarget> : Tagged<&CatTarget::kind, CatTargetKind::ClassFreq, &value_initialised<CatTarget>,
                                    Carried<CatTargetKind::ClassFreq, &CatTarget::class_index>> {};
template <>
struct BinCodec<TsConfig> : BinFields<&TsConfig::leakage, &TsConfig::smooth, &TsConfig::target,
                                      &TsConfig::target_borders, &TsConfig::one_hot_max_size,
                                      &TsConfig::min_data_per_group> {};
template <>
struct BinCodec<CatLevel>
    : BinFields<&CatLevel::label, &CatLevel::members, &CatLevel::encoding, &CatLevel::bin, &CatLevel::weight> {};
template <>
struct BinCodec<CatEncoder>
    : BinFields<&CatEncoder::raw, &CatEncoder::id, &CatEncoder::levels, &CatEncoder::base, &CatEncoder::config> {};
template <>
struct BinCodec<CatEncoderStore> : BinFields<&CatEncoderStore::encoders> {};
template <>
struct BinCodec<ModelSchema>
    : BinFields<&ModelSchema::feature_names, &ModelSchema::feature_kinds, &ModelSchema::cat_encoders,
                &ModelSchema::class_labels, &ModelSchema::objective> {};

// Leaves carry no count: their number follows from the splits.
template <>
struct BinCodec<ObliviousTree> {
    static void write(ByteWriter& w, const ObliviousTree& t) {
        BinCodec<std::vector<Split>>::write(w, t.splits);
        w.f32s(t.leaves);
        w.u8(t.depth);
    }
    static BinResult<ObliviousTree> read(ByteReader& r) {
        QB_TRY_ASSIGN(std::vector<Split> splits, BinCodec<std::vector<Split>>::read(r));
        // An impossible split count must stop the read before any leaf.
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
};
template <>
struct BinCodec<WeightedTree> : BinFields<&WeightedTree::alpha, &WeightedTree::tree> {};
template <>
struct BinCodec<CorrectionTable> : BinFields<&CorrectionTable::axes, &CorrectionTable::shape,
                                             &CorrectionTable::bin_to_cell, &CorrectionTable::values> {};
template <>
struct BinCodec<CorrectionBank> : BinFields<&CorrectionBank::tables> {};
template <>
struct BinCodec<Model> : BinFields<&Model::f0, &Model::trees, &Model::grids, &Model::provenance, &Model::link,
                                   &Model::mode, &Model::schema, &Model::schema_version, &Model::correction> {};
template <>
struct BinCodec<MultiClassModel>
    : BinFields<&MultiClassModel::classes, &MultiClassModel::class_labels, &MultiClassModel::schema_version> {};

// ---------------------------------------------------------------------------
// Table-model records.

// Order and uniqueness of a feature set are the validator's business, not
// the reader's.
template <>
struct BinCodec<FeatureSet> {
    static void write(ByteWriter& w, const FeatureSet& u) {
        w.len(u.order());
        for (FeatureId id : u) w.varint(id.value);
    }
    static BinResult<FeatureSet> read(ByteReader& r) {
        QB_TRY_ASSIGN(std::uint64_t n, r.len());
        FeatureSet u;
        for (std::uint64_t i = 0; i < n; ++i) {
            QB_TRY_ASSIGN(std::uint32_t id, r.u32());
            u.push_back(FeatureId{id});
        }
        return u;
    }
};
template <>
struct BinCodec<SparseEntry> : BinFields<&SparseEntry::index, &SparseEntry::value> {};

// A tensor's data is the variant index of dense or sparse, then its values.
template <>
struct BinCodec<Tensor> {
    static void write(ByteWriter& w, const Tensor& t) {
        BinCodec<std::vector<std::uint32_t>>::write(w, t.shape);
        w.varint(t.data.index());
        if (const auto* dense = t.dense()) {
            BinCodec<std::vector<double>>::write(w, *dense);
        } else {
            BinCodec<std::vector<SparseEntry>>::write(w, *t.sparse());
        }
    }
    static BinResult<Tensor> read(ByteReader& r) {
        Tensor t;
        QB_TRY_ASSIGN(t.shape, BinCodec<std::vector<std::uint32_t>>::read(r));
        QB_TRY_ASSIGN(std::uint32_t v, r.variant(std::variant_size_v<TensorData>));
        if (v == 0) {
            QB_TRY_ASSIGN(std::vector<double> values, BinCodec<std::vector<double>>::read(r));
            t.data = DenseData{std::move(values)};
        } else {
            QB_TRY_ASSIGN(std::vector<SparseEntry> entries, BinCodec<std::vector<SparseEntry>>::read(r));
            t.data = SparseData{std::move(entries)};
        }
        return t;
    }
};
template <>
struct BinCodec<AxisId>
    : BinFields<&AxisId::raw, &AxisId::borders, &AxisId::cells, &AxisId::joint_channels, &AxisId::band_of> {};
template <>
struct BinCodec<SeBand> : BinFields<&SeBand::per_cell> {};
template <>
struct BinCodec<EffectTable> : BinFields<&EffectTable::u, &EffectTable::axes, &EffectTable::values,
                                         &EffectTable::support, &EffectTable::se_band, &EffectTable::variance> {};
template <>
struct BinCodec<FactoredBox> : BinFields<&FactoredBox::p, &FactoredBox::low> {};
template <>
struct BinCodec<FactoredEffect> : BinFields<&FactoredEffect::u, &FactoredEffect::axes, &FactoredEffect::per_axis_w,
                                            &FactoredEffect::boxes, &FactoredEffect::variance> {};
template <>
struct BinCodec<RefMeasure>
    : Tagged<&RefMeasure::kind, RefMeasureKind::ExposureMarginals, &value_initialised<RefMeasure>,
             Carried<RefMeasureKind::ProductMarginals, &RefMeasure::param>,
             Carried<RefMeasureKind::ExposureMarginals, &RefMeasure::param>> {};
template <>
struct BinCodec<TableBank> : BinFields<&TableBank::f0, &TableBank::tables, &TableBank::merged_grids, &TableBank::w,
                                       &TableBank::factored> {};
template <>
struct BinCodec<TableModel> : BinFields<&TableModel::bank, &TableModel::grids, &TableModel::provenance,
                                        &TableModel::link, &TableModel::mode, &TableModel::schema,
                                        &TableModel::schema_version> {};
template <>
struct BinCodec<MultiClassTableModel>
    : BinFields<&MultiClassTableModel::classes, &MultiClassTableModel::class_labels,
                &MultiClassTableModel::schema_version> {};

}  // namespace

// The named entry points of the records other layers write and read alone.
#define QUORVEL_BIN_RECORD(T, write_name, read_name)                                  \
    void write_name(ByteWriter& w, const T& v) { BinCodec<T>::write(w, v); }          \
    BinResult<T> read_name(ByteReader& r) { return BinCodec<T>::read(r); }

QUORVEL_BIN_RECORD(Split, write_split, read_split)
QUORVEL_BIN_RECORD(ObliviousTree, write_tree, read_tree)
QUORVEL_BIN_RECORD(BorderGrid, write_border_grid, read_border_grid)
QUORVEL_BIN_RECORD(AxisProvenance, write_axis_provenance, read_axis_provenance)
QUORVEL_BIN_RECORD(ObjectiveTag, write_objective_tag, read_objective_tag)
QUORVEL_BIN_RECORD(ExactnessMode, write_exactness_mode, read_exactness_mode)
QUORVEL_BIN_RECORD(ModelSchema, write_model_schema, read_model_schema)
QUORVEL_BIN_RECORD(Model, write_model, read_model)
QUORVEL_BIN_RECORD(MultiClassModel, write_multiclass_model, read_multiclass_model)
QUORVEL_BIN_RECORD(Tensor, write_tensor, read_tensor)
QUORVEL_BIN_RECORD(AxisId, write_axis_id, read_axis_id)
QUORVEL_BIN_RECORD(FeatureSet, write_feature_set, read_feature_set)
QUORVEL_BIN_RECORD(RefMeasure, write_ref_measure, read_ref_measure)
QUORVEL_BIN_RECORD(TableBank, write_table_bank, read_table_bank)
QUORVEL_BIN_RECORD(TableModel, write_table_model, read_table_model)
QUORVEL_BIN_RECORD(MultiClassTableModel, write_multiclass_table_model, read_multiclass_table_model)

#undef QUORVEL_BIN_RECORD

}  // namespace quorvel
