/*
 * Maps the model records to and from JSON by way of constant descriptor tables. A record's table
 * pairs JSON keys with members; a variant type's table pairs names with functions that read and
 * write the variant's content. The codec macros near the end tie these tables to their types,
 * while ids, feature sets and trees have hand-written codecs. Writing picks a variant's entry by
 * its numeric tag, so the entries must stand in tag order. A tree, read as an object or as an
 * array, passes through finish_oblivious_tree before the caller receives it.
 */
#include "records_json.hpp"

#include <limits>
#include <type_traits>

namespace quorvel {

namespace {

// A variant without data: the value V (an enum, or a record whose tag names
// the variant).
template <auto V, class E = std::remove_cv_t<decltype(V)>>
constexpr VariantDesc<E> unit(std::string_view name) {
    // The lambdas capture nothing, since V arrives as a template argument; that is what lets them
    // sit in a constexpr table as plain function pointers. The write slot is null because a unit
    // variant has no content to write.
    return {name, VariantShape::Unit, [](JsonReader&, E& v) {
                v = V;
                // Assigning the whole of V, not just its tag, also clears data left in v by an
                // earlier variant.
                return true;
            },
            nullptr};
}

// A variant with named fields: the value V (the variant with default
// fields) read through the content record D.
template <auto V, const RecordDesc<std::remove_cv_t<decltype(V)>>& D, class E = std::remove_cv_t<decltype(V)>>
constexpr VariantDesc<E> with_fields(std::string_view name) {
    // D is a reference template parameter, so the content descriptor must be a namespace-scope
    // constant declared before the variant table that names it.
    return {name, VariantShape::Struct,
            [](JsonReader& r, E& v) {
                // This must come before read_record: the content record lists only the variant's
                // own fields and not the tag, so the tag and the remaining members get their
                // values here.
                v = V;
                return read_record(r, v, D);
            },
            [](JsonWriter& w, const E& v) { write_record(w, v, D); }};
}

// Index function for plain enums. It returns the enumerator's numeric value, which is then the
// position in the variant table, so a table must list its enumerators from 0 upwards without gaps.
template <class E>
std::size_t enum_index(const E& v) {
    return static_cast<std::size_t>(v);
}

// ---------------------------------------------------------------------------
// Objective records.

constexpr VariantDesc<Link> kLinkVariants[] = {unit<Link::Identity>("Identity"), unit<Link::Log>("Log"),
                                               unit<Link::Logit>("Logit")};
// With three entries, Link::Logit must have the value 2 to be written as "Logit". A new link needs
// an entry here at its numeric position and, in the binary codec, a new last enumerator if it goes
// at the end.
constexpr EnumDesc<Link> kLink{kLinkVariants, &enum_index<Link>};

// Softmax closes this table just as it closes the binary codec's range; both have to be extended
// together when a loss is added.
constexpr VariantDesc<LossId> kLossVariants[] = {
    unit<LossId::SquaredError>("SquaredError"), unit<LossId::Logistic>("Logistic"), unit<LossId::Poisson>("Poisson"),
    unit<LossId::Gamma>("Gamma"),               unit<LossId::Tweedie>("Tweedie"),   unit<LossId::Softmax>("Softmax")};
constexpr EnumDesc<LossId> kLoss{kLossVariants, &enum_index<LossId>};

// The Optional mark on tweedie_rho concerns JSON only. The binary layout writes this field for any
// objective, with no notion of a missing key.
constexpr FieldDesc<ObjectiveTag> kObjectiveTagFields[] = {
    field<&ObjectiveTag::link>("link"),
    field<&ObjectiveTag::loss>("loss"),
    field<&ObjectiveTag::tweedie_rho>("tweedie_rho", Presence::Optional),
};
// The element count in the second text is typed by hand, here and in the descriptors below. Adding
// or removing a field means correcting it as well, as nothing derives it from the table.
constexpr RecordDesc<ObjectiveTag> kObjectiveTag{"struct ObjectiveTag", "struct ObjectiveTag with 3 elements",
                                                 kObjectiveTagFields};

// ---------------------------------------------------------------------------
// Grids, axes, exactness.

constexpr FieldDesc<BorderGrid> kBorderGridFields[] = {
    field<&BorderGrid::borders>("borders"),
    field<&BorderGrid::n_bins>("n_bins"),
    field<&BorderGrid::missing_bin>("missing_bin"),
};
constexpr RecordDesc<BorderGrid> kBorderGrid{"struct BorderGrid", "struct BorderGrid with 3 elements",
                                             kBorderGridFields};

// Only the encoding is listed, as the tag is already given by the variant's name. The binary codec
// likewise carries the encoding for this kind alone.
constexpr FieldDesc<AxisKind> kCategoricalTsFields[] = {field<&AxisKind::encoding>("encoding")};
constexpr RecordDesc<AxisKind> kCategoricalTs{"struct variant AxisKind::CategoricalTS",
                                              "struct variant AxisKind::CategoricalTS with 1 element",
                                              kCategoricalTsFields};

// Whole AxisKind values serve as template arguments here, which C++20 allows only for structural
// types: their members must be public and not mutable, and themselves structural. A member such as
// std::string would stop this table from compiling.
constexpr VariantDesc<AxisKind> kAxisKindVariants[] = {
    unit<AxisKind{AxisKindTag::Numeric, {}}>("Numeric"),
    with_fields<AxisKind{AxisKindTag::CategoricalTS, {}}, kCategoricalTs>("CategoricalTS"),
    unit<AxisKind{AxisKindTag::Missing, {}}>("Missing"),
};
// Tagged records cannot be cast to an index the way a plain enum can, so they supply a lambda that
// casts their tag.
constexpr EnumDesc<AxisKind> kAxisKind{kAxisKindVariants,
                                       [](const AxisKind& v) { return static_cast<std::size_t>(v.tag); }};

constexpr FieldDesc<AxisProvenance> kAxisProvenanceFields[] = {
    field<&AxisProvenance::raw>("raw"),
    field<&AxisProvenance::kind>("kind"),
};
constexpr RecordDesc<AxisProvenance> kAxisProvenance{"struct AxisProvenance", "struct AxisProvenance with 2 elements",
                                                     kAxisProvenanceFields};

constexpr FieldDesc<ExactnessMode> kApproximateFields[] = {field<&ExactnessMode::reason>("reason")};
constexpr RecordDesc<ExactnessMode> kApproximate{"struct variant ExactnessMode::Approximate",
                                                 "struct variant ExactnessMode::Approximate with 1 element",
                                                 kApproximateFields};

// Spelled out instead of using unit and with_fields: the starting values come from the factory
// functions when the lambda runs, not from a template argument. Exact must stay first and
// Approximate second to match ExactnessKind.
constexpr VariantDesc<ExactnessMode> kExactnessVariants[] = {
    {"Exact", VariantShape::Unit,
     [](JsonReader&, ExactnessMode& v) {
         v = ExactnessMode::exact();
         return true;
     },
     nullptr},
    {"Approximate", VariantShape::Struct,
     [](JsonReader& r, ExactnessMode& v) {
         // Sets the kind with an empty reason, then lets the content record fill the reason in.
         // Without this step v would keep whatever kind it had before the read.
         v = ExactnessMode::approximate({});
         return read_record(r, v, kApproximate);
     },
     [](JsonWriter& w, const ExactnessMode& v) { write_record(w, v, kApproximate); }},
};
constexpr EnumDesc<ExactnessMode> kExactness{kExactnessVariants,
                                             [](const ExactnessMode& v) { return static_cast<std::size_t>(v.kind); }};

// ---------------------------------------------------------------------------
// Schema and categorical encoders.

constexpr FieldDesc<LeakageScheme> kOrderedFields[] = {field<&LeakageScheme::n_perms>("n_perms")};
// The content of Ordered is n_perms alone; k is not a key here and keeps the 0 set by the variant
// table.
constexpr RecordDesc<LeakageScheme> kOrdered{"struct variant LeakageScheme::Ordered",
                                             "struct variant LeakageScheme::Ordered with 1 element", kOrderedFields};
constexpr FieldDesc<LeakageScheme> kKFoldFields[] = {field<&LeakageScheme::k>("k")};
constexpr RecordDesc<LeakageScheme> kKFold{"struct variant LeakageScheme::KFold",
                                           "struct variant LeakageScheme::KFold with 1 element", kKFoldFields};

// The starting values hold 0 for both numbers, so reading KFold with k equal to 5 gives the kind
// KFold, n_perms 0 and k 5. Nothing from an earlier scheme in the same object survives.
constexpr VariantDesc<LeakageScheme> kLeakageVariants[] = {
    with_fields<LeakageScheme{LeakageKind::Ordered, 0, 0}, kOrdered>("Ordered"),
    with_fields<LeakageScheme{LeakageKind::KFold, 0, 0}, kKFold>("KFold"),
    unit<LeakageScheme{LeakageKind::LeaveOneOut, 0, 0}>("LeaveOneOut"),
};
constexpr EnumDesc<LeakageScheme> kLeakage{kLeakageVariants,
                                           [](const LeakageScheme& v) { return static_cast<std::size_t>(v.kind); }};

constexpr FieldDesc<Smooth> kFixedFields[] = {field<&Smooth::m>("m")};
constexpr RecordDesc<Smooth> kFixed{"struct variant Smooth::Fixed", "struct variant Smooth::Fixed with 1 element",
                                    kFixedFields};
// Reading "Auto" sets m to 0.0, while writing it leaves m out. Only Fixed carries the number, as
// in the binary codec.
constexpr VariantDesc<Smooth> kSmoothVariants[] = {
    with_fields<Smooth{SmoothKind::Fixed, 0.0f}, kFixed>("Fixed"),
    unit<Smooth{SmoothKind::Auto, 0.0f}>("Auto"),
};
constexpr EnumDesc<Smooth> kSmooth{kSmoothVariants, [](const Smooth& v) { return static_cast<std::size_t>(v.kind); }};

// The JSON key differs from the member name because "class" is a C++ keyword. Renaming the key to
// match the member would change the stored format.
constexpr FieldDesc<CatTarget> kClassFreqFields[] = {field<&CatTarget::class_index>("class")};
constexpr RecordDesc<CatTarget> kClassFreq{"struct variant CatTarget::ClassFreq",
                                           "struct variant CatTarget::ClassFreq with 1 element", kClassFreqFields};
// ClassFreq is the only target with content: a "class" of 2 yields the kind ClassFreq with
// class_index 2. The other three reset class_index to 0.
constexpr VariantDesc<CatTarget> kTargetVariants[] = {
    unit<CatTarget{CatTargetKind::Mean, 0}>("Mean"),
    unit<CatTarget{CatTargetKind::LogMean, 0}>("LogMean"),
    unit<CatTarget{CatTargetKind::Count, 0}>("Count"),
    with_fields<CatTarget{CatTargetKind::ClassFreq, 0}, kClassFreq>("ClassFreq"),
};
constexpr EnumDesc<CatTarget> kTarget{kTargetVariants,
                                      [](const CatTarget& v) { return static_cast<std::size_t>(v.kind); }};

// Leakage, smooth and target are variant types, so these fields nest the tables above; the codecs
// that link them are defined by the macros further down.
constexpr FieldDesc<TsConfig> kTsConfigFields[] = {
    field<&TsConfig::leakage>("leakage"),
    field<&TsConfig::smooth>("smooth"),
    field<&TsConfig::target>("target"),
    field<&TsConfig::target_borders>("target_borders"),
    field<&TsConfig::one_hot_max_size>("one_hot_max_size"),
    field<&TsConfig::min_data_per_group>("min_data_per_group"),
};
constexpr RecordDesc<TsConfig> kTsConfig{"struct TsConfig", "struct TsConfig with 6 elements", kTsConfigFields};

// Key order matches the field order of the binary codec for this record. The two lists are
// separate, so a new member has to be added to both or it will be lost in one of the formats.
constexpr FieldDesc<CatLevel> kCatLevelFields[] = {
    field<&CatLevel::label>("label"),       field<&CatLevel::members>("members"), field<&CatLevel::encoding>("encoding"),
    field<&CatLevel::bin>("bin"),           field<&CatLevel::weight>("weight"),
};
constexpr RecordDesc<CatLevel> kCatLevel{"struct CatLevel", "struct CatLevel with 5 elements", kCatLevelFields};

constexpr FieldDesc<CatEncoder> kCatEncoderFields[] = {
    field<&CatEncoder::raw>("raw"),   field<&CatEncoder::id>("id"),         field<&CatEncoder::levels>("levels"),
    field<&CatEncoder::base>("base"), field<&CatEncoder::config>("config"),
};
constexpr RecordDesc<CatEncoder> kCatEncoder{"struct CatEncoder", "struct CatEncoder with 5 elements",
                                             kCatEncoderFields};

// A store with a single member is still a record with a named key, not a bare array of encoders.
constexpr FieldDesc<CatEncoderStore> kCatEncoderStoreFields[] = {field<&CatEncoderStore::encoders>("encoders")};
constexpr RecordDesc<CatEncoderStore> kCatEncoderStore{"struct CatEncoderStore", "struct CatEncoderStore with 1 element",
                                                       kCatEncoderStoreFields};

// Only class_labels is marked Optional. In the binary layout its place is fixed between the
// encoders and the objective, whatever its value.
constexpr FieldDesc<ModelSchema> kModelSchemaFields[] = {
    field<&ModelSchema::feature_names>("feature_names"),
    field<&ModelSchema::feature_kinds>("feature_kinds"),
    field<&ModelSchema::cat_encoders>("cat_encoders"),
    field<&ModelSchema::class_labels>("class_labels", Presence::Optional),
    field<&ModelSchema::objective>("objective"),
};
constexpr RecordDesc<ModelSchema> kModelSchema{"struct ModelSchema", "struct ModelSchema with 5 elements",
                                               kModelSchemaFields};

// ---------------------------------------------------------------------------
// Effect components and the correction bank.

constexpr FieldDesc<AxisId> kAxisIdFields[] = {
    field<&AxisId::raw>("raw"),
    field<&AxisId::borders>("borders"),
    field<&AxisId::cells>("cells"),
    field<&AxisId::joint_channels>("joint_channels", Presence::Defaulted),
    field<&AxisId::band_of>("band_of", Presence::Defaulted),
};
// The last two fields, joint_channels and band_of, are marked Defaulted, unlike raw, borders and
// cells. Removing the mark would change how documents without those keys are treated.
constexpr RecordDesc<AxisId> kAxisId{"struct AxisId", "struct AxisId with 5 elements", kAxisIdFields};

constexpr FieldDesc<SparseEntry> kSparseEntryFields[] = {
    field<&SparseEntry::index>("index"),
    field<&SparseEntry::value>("value"),
};
constexpr RecordDesc<SparseEntry> kSparseEntry{"struct SparseEntry", "struct SparseEntry with 2 elements",
                                               kSparseEntryFields};

// The content of both variants is a bare sequence instead of a record, hence the Newtype shape and
// the direct calls to the vector codecs. The entries must follow the order of alternatives in
// TensorData.
constexpr VariantDesc<TensorData> kTensorDataVariants[] = {
    {"Dense", VariantShape::Newtype,
     [](JsonReader& r, TensorData& v) {
         // Makes DenseData the active alternative first. std::get on the next line throws
         // std::bad_variant_access if v still holds the sparse form.
         v = DenseData{{}};
         return JsonCodec<std::vector<double>>::read(r, std::get<DenseData>(v).values);
     },
     [](JsonWriter& w, const TensorData& v) { JsonCodec<std::vector<double>>::write(w, std::get<DenseData>(v).values); }},
    {"Sparse", VariantShape::Newtype,
     [](JsonReader& r, TensorData& v) {
         // Switches to the sparse alternative for the same reason, starting from an empty entry
         // list.
         v = SparseData{};
         return JsonCodec<std::vector<SparseEntry>>::read(r, std::get<SparseData>(v).entries);
     },
     [](JsonWriter& w, const TensorData& v) {
         JsonCodec<std::vector<SparseEntry>>::write(w, std::get<SparseData>(v).entries);
     }},
};
// The position of the active alternative is the table index: 0 selects Dense and 1 Sparse. The
// binary reader treats 0 as dense too, so reordering the alternatives affects both formats.
constexpr EnumDesc<TensorData> kTensorData{kTensorDataVariants, [](const TensorData& v) { return v.index(); }};

constexpr FieldDesc<Tensor> kTensorFields[] = {
    field<&Tensor::shape>("shape"),
    field<&Tensor::data>("data"),
};
constexpr RecordDesc<Tensor> kTensor{"struct Tensor", "struct Tensor with 2 elements", kTensorFields};

constexpr FieldDesc<FactoredBox> kFactoredBoxFields[] = {
    field<&FactoredBox::p>("p"),
    field<&FactoredBox::low>("low"),
};
constexpr RecordDesc<FactoredBox> kFactoredBox{"struct FactoredBox", "struct FactoredBox with 2 elements",
                                               kFactoredBoxFields};

constexpr FieldDesc<FactoredEffect> kFactoredEffectFields[] = {
    field<&FactoredEffect::u>("u"),         field<&FactoredEffect::axes>("axes"),
    field<&FactoredEffect::per_axis_w>("per_axis_w"), field<&FactoredEffect::boxes>("boxes"),
    field<&FactoredEffect::variance>("variance"),
};
constexpr RecordDesc<FactoredEffect> kFactoredEffect{"struct FactoredEffect", "struct FactoredEffect with 5 elements",
                                                     kFactoredEffectFields};

constexpr FieldDesc<CorrectionTable> kCorrectionTableFields[] = {
    field<&CorrectionTable::axes>("axes"),
    field<&CorrectionTable::shape>("shape"),
    field<&CorrectionTable::bin_to_cell>("bin_to_cell"),
    field<&CorrectionTable::values>("values"),
};
constexpr RecordDesc<CorrectionTable> kCorrectionTable{"struct CorrectionTable", "struct CorrectionTable with 4 elements",
                                                       kCorrectionTableFields};

constexpr FieldDesc<CorrectionBank> kCorrectionBankFields[] = {field<&CorrectionBank::tables>("tables")};
constexpr RecordDesc<CorrectionBank> kCorrectionBank{"struct CorrectionBank", "struct CorrectionBank with 1 element",
                                                     kCorrectionBankFields};

// ---------------------------------------------------------------------------
// Banks, table models and the multiclass containers.

constexpr FieldDesc<SeBand> kSeBandFields[] = {field<&SeBand::per_cell>("per_cell")};
constexpr RecordDesc<SeBand> kSeBand{"struct SeBand", "struct SeBand with 1 element", kSeBandFields};

// The keys follow the binary order, but only se_band has a Presence mark; there the binary codec
// has to write it regardless.
constexpr FieldDesc<EffectTable> kEffectTableFields[] = {
    field<&EffectTable::u>("u"),
    field<&EffectTable::axes>("axes"),
    field<&EffectTable::values>("values"),
    field<&EffectTable::support>("support"),
    field<&EffectTable::se_band>("se_band", Presence::Defaulted),
    field<&EffectTable::variance>("variance"),
};
constexpr RecordDesc<EffectTable> kEffectTable{"struct EffectTable", "struct EffectTable with 6 elements",
                                               kEffectTableFields};

// One member, param, is stored under a key that depends on the kind: "laplace" here and "floor"
// for ExposureMarginals. Hence two content records over the same field.
constexpr FieldDesc<RefMeasure> kProductMarginalsFields[] = {field<&RefMeasure::param>("laplace")};
constexpr RecordDesc<RefMeasure> kProductMarginals{"struct variant RefMeasure::ProductMarginals",
                                                   "struct variant RefMeasure::ProductMarginals with 1 element",
                                                   kProductMarginalsFields};
constexpr FieldDesc<RefMeasure> kExposureMarginalsFields[] = {field<&RefMeasure::param>("floor")};
constexpr RecordDesc<RefMeasure> kExposureMarginals{"struct variant RefMeasure::ExposureMarginals",
                                                    "struct variant RefMeasure::ExposureMarginals with 1 element",
                                                    kExposureMarginalsFields};

// A "floor" of 0.5 under ExposureMarginals gives that kind with param 0.5. Uniform and Joint have
// no content and leave param at 0.0, so a number held by such a value is not written.
constexpr VariantDesc<RefMeasure> kRefMeasureVariants[] = {
    with_fields<RefMeasure{RefMeasureKind::ProductMarginals, 0.0f}, kProductMarginals>("ProductMarginals"),
    unit<RefMeasure{RefMeasureKind::Uniform, 0.0f}>("Uniform"),
    unit<RefMeasure{RefMeasureKind::Joint, 0.0f}>("Joint"),
    with_fields<RefMeasure{RefMeasureKind::ExposureMarginals, 0.0f}, kExposureMarginals>("ExposureMarginals"),
};
constexpr EnumDesc<RefMeasure> kRefMeasure{kRefMeasureVariants,
                                           [](const RefMeasure& v) { return static_cast<std::size_t>(v.kind); }};

// The factored effects are the one Defaulted field of the bank; the binary layout has them as its
// last field.
constexpr FieldDesc<TableBank> kTableBankFields[] = {
    field<&TableBank::f0>("f0"),
    field<&TableBank::tables>("tables"),
    field<&TableBank::merged_grids>("merged_grids"),
    field<&TableBank::w>("w"),
    field<&TableBank::factored>("factored", Presence::Defaulted),
};
constexpr RecordDesc<TableBank> kTableBank{"struct TableBank", "struct TableBank with 5 elements", kTableBankFields};

constexpr FieldDesc<TableModel> kTableModelFields[] = {
    field<&TableModel::bank>("bank"),   field<&TableModel::grids>("grids"),   field<&TableModel::provenance>("provenance"),
    field<&TableModel::link>("link"),   field<&TableModel::mode>("mode"),     field<&TableModel::schema>("schema"),
    field<&TableModel::schema_version>("schema_version"),
};
constexpr RecordDesc<TableModel> kTableModel{"struct TableModel", "struct TableModel with 7 elements",
                                             kTableModelFields};

// Per-class bodies, labels and version form the same three keys as in MultiClassModel below,
// though the element type of classes belongs to the model in question.
constexpr FieldDesc<MultiClassTableModel> kMultiClassTableModelFields[] = {
    field<&MultiClassTableModel::classes>("classes"),
    field<&MultiClassTableModel::class_labels>("class_labels"),
    field<&MultiClassTableModel::schema_version>("schema_version"),
};
constexpr RecordDesc<MultiClassTableModel> kMultiClassTableModel{
    "struct MultiClassTableModel", "struct MultiClassTableModel with 3 elements", kMultiClassTableModelFields};

// ---------------------------------------------------------------------------
// Tree models.

constexpr FieldDesc<Split> kSplitFields[] = {
    field<&Split::axis>("axis"),
    field<&Split::bin_le>("bin_le"),
    field<&Split::missing_left>("missing_left"),
};
constexpr RecordDesc<Split> kSplit{"struct Split", "struct Split with 3 elements", kSplitFields};

// The object form refuses unknown keys and lets a repeated key replace the
// earlier value; the array form is read by read_tree_array.
constexpr FieldDesc<ObliviousTree> kTreeFields[] = {
    field<&ObliviousTree::splits>("splits"),
    field<&ObliviousTree::leaves>("leaves"),
    field<&ObliviousTree::depth>("depth"),
};
// Gives no element count, unlike the other records, because this descriptor serves only the object
// form. strict_keys is set for this record alone.
constexpr RecordDesc<ObliviousTree> kTree{"struct ObliviousTree", "struct ObliviousTree", kTreeFields,
                                          /*strict_keys=*/true};

// The correction is marked Defaulted and the other eight keys are not. The binary codec stores it
// last, in the same position as here.
constexpr FieldDesc<Model> kModelFields[] = {
    field<&Model::f0>("f0"),
    field<&Model::trees>("trees"),
    field<&Model::grids>("grids"),
    field<&Model::provenance>("provenance"),
    field<&Model::link>("link"),
    field<&Model::mode>("mode"),
    field<&Model::schema>("schema"),
    field<&Model::schema_version>("schema_version"),
    field<&Model::correction>("correction", Presence::Defaulted),
};
constexpr RecordDesc<Model> kModel{"struct Model", "struct Model with 9 elements", kModelFields};

constexpr FieldDesc<MultiClassModel> kMultiClassModelFields[] = {
    field<&MultiClassModel::classes>("classes"),
    field<&MultiClassModel::class_labels>("class_labels"),
    field<&MultiClassModel::schema_version>("schema_version"),
};
constexpr RecordDesc<MultiClassModel> kMultiClassModel{"struct MultiClassModel",
                                                       "struct MultiClassModel with 3 elements",
                                                       kMultiClassModelFields};

// Here n is the number of elements read before the array ended, not an index of the bad element:
// [splits] on its own reports length 1.
bool tree_length_error(JsonReader& r, std::size_t n) {
    return r.fail(format("invalid length {}, expected struct ObliviousTree", n));
}

// [leaf, ...] with exactly `slots` numbers, room reserved up front.
bool read_leaf_tuple(JsonReader& r, std::vector<float>& leaves, std::size_t slots) {
    // Built before the first check because both the type error and the length error quote it. With
    // 4 slots it reads "4 oblivious-tree leaf values".
    const std::string expecting = format("{} oblivious-tree leaf values", slots);
    if (r.peek() != '[') return r.invalid_type(expecting);
    if (!r.enter_array()) return false;
    // The room depends on the caller's slot count, not on the input, so slots must already be
    // bounded; read_tree_array does that by limiting the split count first.
    leaves.reserve(slots);
    bool first = true;
    for (std::size_t m = 0; m < slots; ++m) {
        const JsonReader::Step st = r.array_step(first);
        if (st == JsonReader::Step::Error) return false;
        // At this point m leaves have been read. Three numbers where four are due end the loop at
        // m = 3 with "invalid length 3, expected 4 oblivious-tree leaf values".
        if (st == JsonReader::Step::End) return r.fail(format("invalid length {}, expected {}", m, expecting));
        float v = 0.0f;
        if (!r.read_f32(v)) return false;
        leaves.push_back(v);
    }
    // The loop stops after the last due leaf without looking for the bracket, so the end of the
    // array still has to be consumed here.
    return r.close_fixed_array();
}

// [splits, leaves, depth]: the split count is checked before any leaf is read.
bool read_tree_array(JsonReader& r, ObliviousTree& t) {
    // One `first` flag serves the steps of this outer array; the nested leaf array keeps its own,
    // so the two element sequences do not mix.
    if (!r.enter_array()) return false;
    bool first = true;
    JsonReader::Step st = r.array_step(first);
    if (st == JsonReader::Step::Error) return false;
    if (st == JsonReader::Step::End) return tree_length_error(r, 0);
    // The splits come first because their number decides how many leaves to expect. Changing the
    // element order would remove the basis for that count.
    if (!JsonCodec<std::vector<Split>>::read(r, t.splits)) return false;
    const std::size_t n = t.splits.size();
    // The stored depth is only the third element, so the split count stands in for it. Nine splits
    // fail with "oblivious tree depth 9 outside 1..=8" before slot_count or the reserve sees the
    // number. The limit equals kMaxTreeDepth in the binary reader and has to change with it.
    if (n == 0 || n > 8) return r.fail(format("oblivious tree depth {} outside 1..={}", n, 8));
    if ((st = r.array_step(first)) == JsonReader::Step::Error) return false;
    if (st == JsonReader::Step::End) return tree_length_error(r, 1);
    if (!read_leaf_tuple(r, t.leaves, ObliviousTree::slot_count(n))) return false;
    if ((st = r.array_step(first)) == JsonReader::Step::Error) return false;
    if (st == JsonReader::Step::End) return tree_length_error(r, 2);
    // Depth is read at 8-bit width and not compared with the splits here; the caller passes both
    // to finish_oblivious_tree.
    if (!JsonCodec<std::uint8_t>::read(r, t.depth)) return false;
    return r.close_fixed_array();
}

}  // namespace

// Binds descriptors to codecs. A type that needs a special form must not be listed here as well,
// or its codec would be defined twice; that is why FeatureId, TsEncodingId, FeatureSet,
// ObliviousTree and WeightedTree are absent.
QUORVEL_ENUM_CODEC(Link, kLink)
QUORVEL_ENUM_CODEC(LossId, kLoss)
QUORVEL_RECORD_CODEC(ObjectiveTag, kObjectiveTag)
QUORVEL_RECORD_CODEC(BorderGrid, kBorderGrid)
QUORVEL_ENUM_CODEC(AxisKind, kAxisKind)
QUORVEL_RECORD_CODEC(AxisProvenance, kAxisProvenance)
QUORVEL_ENUM_CODEC(ExactnessMode, kExactness)
QUORVEL_ENUM_CODEC(LeakageScheme, kLeakage)
QUORVEL_ENUM_CODEC(Smooth, kSmooth)
QUORVEL_ENUM_CODEC(CatTarget, kTarget)
QUORVEL_RECORD_CODEC(TsConfig, kTsConfig)
QUORVEL_RECORD_CODEC(CatLevel, kCatLevel)
QUORVEL_RECORD_CODEC(CatEncoder, kCatEncoder)
QUORVEL_RECORD_CODEC(CatEncoderStore, kCatEncoderStore)
QUORVEL_RECORD_CODEC(ModelSchema, kModelSchema)
QUORVEL_RECORD_CODEC(AxisId, kAxisId)
QUORVEL_RECORD_CODEC(SparseEntry, kSparseEntry)
QUORVEL_ENUM_CODEC(TensorData, kTensorData)
QUORVEL_RECORD_CODEC(Tensor, kTensor)
QUORVEL_RECORD_CODEC(SeBand, kSeBand)
QUORVEL_RECORD_CODEC(EffectTable, kEffectTable)
QUORVEL_RECORD_CODEC(FactoredBox, kFactoredBox)
QUORVEL_RECORD_CODEC(FactoredEffect, kFactoredEffect)
QUORVEL_ENUM_CODEC(RefMeasure, kRefMeasure)
QUORVEL_RECORD_CODEC(TableBank, kTableBank)
QUORVEL_RECORD_CODEC(CorrectionTable, kCorrectionTable)
QUORVEL_RECORD_CODEC(CorrectionBank, kCorrectionBank)
QUORVEL_RECORD_CODEC(Split, kSplit)
QUORVEL_RECORD_CODEC(Model, kModel)
QUORVEL_RECORD_CODEC(MultiClassModel, kMultiClassModel)
QUORVEL_RECORD_CODEC(TableModel, kTableModel)
QUORVEL_RECORD_CODEC(MultiClassTableModel, kMultiClassTableModel)

bool JsonCodec<FeatureId>::read(JsonReader& r, FeatureId& v) {
    // An id is a bare number in JSON, without a wrapping object, just as the binary codec stores
    // only its value.
    return JsonCodec<std::uint32_t>::read(r, v.value);
}
void JsonCodec<FeatureId>::write(JsonWriter& w, const FeatureId& v) { w.uint(v.value); }

bool JsonCodec<TsEncodingId>::read(JsonReader& r, TsEncodingId& v) {
    // Read through the 8-bit codec, matching the width of the wrapped value, where a feature id
    // uses 32 bits.
    return JsonCodec<std::uint8_t>::read(r, v.value);
}
void JsonCodec<TsEncodingId>::write(JsonWriter& w, const TsEncodingId& v) { w.uint(v.value); }

bool JsonCodec<FeatureSet>::read(JsonReader& r, FeatureSet& v) {
    // Ids are gathered in a local list first, so v is replaced only once the whole array has been
    // read; a failure midway leaves the caller's set as it was.
    std::vector<std::uint32_t> ids;
    if (!JsonCodec<std::vector<std::uint32_t>>::read(r, ids)) return false;
    v = FeatureSet::from_raw(ids);
    return true;
}
// Writes the ids in the set's own iteration order as plain numbers, the array form that read takes
// back. An empty set becomes an empty array.
void JsonCodec<FeatureSet>::write(JsonWriter& w, const FeatureSet& v) {
    w.begin_array();
    for (FeatureId id : v) w.uint(id.value);
    w.end_array();
}

JsonValue feature_set_value(const FeatureSet& s) { return to_json_value(s); }

// Accepts two forms, chosen by the first character, and holds both to the same final step. The
// result is built in a local tree, so v changes only on success.
bool JsonCodec<ObliviousTree>::read(JsonReader& r, ObliviousTree& v) {
    ObliviousTree t;
    const int c = r.peek();
    if (c == '{') {
        // Keys of an object may come in any order, so leaves can arrive before the splits that
        // determine their number. The early count check of the array form is therefore not
        // possible on this path.
        if (!read_record(r, t, kTree)) return false;
    } else if (c == '[') {
        if (!read_tree_array(r, t)) return false;
    } else {
        return r.invalid_type("struct ObliviousTree");
    }
    // Splits and leaves are moved out, so t must not be used after this call; v takes the tree
    // that comes back. The binary reader ends in the same function.
    Result<ObliviousTree> done = finish_oblivious_tree(std::move(t.splits), std::move(t.leaves), t.depth);
    // A refusal becomes an ordinary reader failure carrying the text of the error, so callers
    // handle bad structure and bad syntax alike.
    if (!done) return r.fail(done.error().text);
    v = std::move(*done);
    return true;
}
// Written from the kTree descriptor, the one the object branch of read uses, so the array form is
// accepted on input but not produced here.
void JsonCodec<ObliviousTree>::write(JsonWriter& w, const ObliviousTree& v) { write_record(w, v, kTree); }

// Reads the pair [alpha, tree]. Unlike the tree codec it fills v in place, so when the tree fails,
// alpha may already hold the new value.
bool JsonCodec<WeightedTree>::read(JsonReader& r, WeightedTree& v) {
    constexpr std::string_view kPair = "a tuple of size 2";
    if (r.peek() != '[') return r.invalid_type(kPair);
    if (!r.enter_array()) return false;
    bool first = true;
    for (std::size_t i = 0; i < 2; ++i) {
        const JsonReader::Step st = r.array_step(first);
        if (st == JsonReader::Step::Error) return false;
        // i counts the elements already read: an array holding only alpha fails with "invalid
        // length 1, expected a tuple of size 2".
        if (st == JsonReader::Step::End) return r.fail(format("invalid length {}, expected {}", i, kPair));
        // The conditional evaluates just one of the two reads, so alpha is taken on the first pass
        // and the tree on the second.
        if (!(i == 0 ? r.read_f32(v.alpha) : JsonCodec<ObliviousTree>::read(r, v.tree))) return false;
    }
    return r.close_fixed_array();
}
// Must emit alpha before the tree, since the reader tells the two apart by position alone.
void JsonCodec<WeightedTree>::write(JsonWriter& w, const WeightedTree& v) {
    w.begin_array();
    w.number(v.alpha);
    JsonCodec<ObliviousTree>::write(w, v.tree);
    w.end_array();
}

}  // namespace quorvel
