/*
 * Makes and checks the envelopes around the four kinds of model. On a save, a make function
 * validates the caller's model, copies it and settles the envelope version. On a load, a validate
 * function works inwards: the kind where there is one, the format version, the schema version, the
 * model's own validation, and last the values a score is served from. The first failing step
 * decides which error the caller sees, so the order of the steps is part of the behaviour.
 */
#include "documents.hpp"

#include <utility>

#include "../tables/validate.hpp"
#include "../util/alloc.hpp"

namespace quorvel {

std::uint32_t multiclass_tables_doc_version(const MultiClassTableModel& model) {
    return model.classes.empty() ? kMinSchemaVersion : kTablesSchemaVersion;
}

QmError unsupported_schema_error(std::string_view label, std::uint32_t s) {
    return QmError::serialization(format("unsupported {} schema_version {} (this build supports {}..={}); {}", label, s,
                                         kMinSchemaVersion, kMaxSchemaVersion, kVersionHint));
}

QmError below_content_error(std::string_view label, std::uint32_t s, std::uint32_t required) {
    // The last number is the top of the supported range, whatever `required` is.
    return QmError::serialization(
        format("{} schema_version {} is below the {} its contents require (a tree deeper than the legacy cap needs "
               "schema_version {})",
               label, s, required, kMaxSchemaVersion));
}

// The range test comes first, so version 1 is reported as unsupported even if the content needs 7,
// while version 2 with such content gets the below-content error.
Status check_schema_range(std::string_view label, std::uint32_t s, std::uint32_t required) {
    if (s < kMinSchemaVersion || s > kMaxSchemaVersion) return fail(unsupported_schema_error(label, s));
    if (s < required) return fail(below_content_error(label, s, required));
    return {};
}

// ---------------------------------------------------------------------------
// Saving: copies are made under catch_allocation so that a model too large
// to copy fails cleanly. A tree model's copy takes the stored fields only
// (the same list write_model writes); its run-time fit records can be large
// and are never saved.

Result<ModelDoc> make_model_doc(const Model& model) {
    // A model that fails here is refused before any memory is spent on its copy.
    QM_TRY(model.validate());
    return catch_allocation("document model copy", [&]() -> Result<ModelDoc> {
        // The fields are copied one by one, so a new stored field of Model must be added here too,
        // or the saved document holds its default value.
        ModelDoc doc;
        doc.model.f0 = model.f0;
        doc.model.trees = model.trees;
        doc.model.grids = model.grids;
        doc.model.provenance = model.provenance;
        doc.model.link = model.link;
        doc.model.mode = model.mode;
        doc.model.schema = model.schema;
        doc.model.correction = model.correction;
        // Computed from the copy once its content is in place. Envelope and model get the same
        // number because validate_doc rejects a document where the two differ.
        doc.schema_version = doc.model.schema_version = doc.model.required_schema_version();
        return doc;
    });
}

Result<MultiClassDoc> make_multiclass_doc(const MultiClassModel& model) {
    QM_TRY(model.validate());
    return catch_allocation("document model copy", [&]() -> Result<MultiClassDoc> {
        MultiClassDoc doc;
        doc.model.classes = model.classes;
        doc.model.class_labels = model.class_labels;
        const std::uint32_t v = doc.model.required_schema_version();
        // Each class is stamped with the version computed for the whole model, not with one of its
        // own.
        for (Model& c : doc.model.classes) c.schema_version = v;
        doc.schema_version = doc.model.schema_version = v;
        return doc;
    });
}

Result<TablesDoc> make_tables_doc(const TableModel& model) {
    QM_TRY(model.validate());
    return catch_allocation("document model copy", [&]() -> Result<TablesDoc> {
        TablesDoc doc;
        // Copied whole and not restamped: the envelope keeps the schema version its type starts
        // with, kTablesSchemaVersion.
        doc.model = model;
        return doc;
    });
}

Result<MultiClassTablesDoc> make_multiclass_tables_doc(const MultiClassTableModel& model) {
    QM_TRY(model.validate());
    return catch_allocation("document model copy", [&]() -> Result<MultiClassTablesDoc> {
        MultiClassTablesDoc doc;
        // The envelope's starting version suits a model with classes; for one without classes this
        // lowers it to kMinSchemaVersion.
        doc.schema_version = multiclass_tables_doc_version(model);
        doc.model = model;
        return doc;
    });
}

// ---------------------------------------------------------------------------
// Loading.

namespace {

// A tree model's cell correction must hold only values a score can be
// served from.
Status correction_servable(const Model& model) {
    // A model without a correction has nothing to check and passes.
    if (!model.correction) return {};
    return validate_servable_range(*model.correction);
}

}  // namespace

Status validate_doc(const ModelDoc& doc) {
    if (doc.format_version != kFormatVersion)
        return err_serialization("unsupported format_version {} (this build supports exactly {}); {}",
                                 doc.format_version, kFormatVersion, kVersionHint);
    // Compared before the range check, so a document whose two versions differ is reported as
    // inconsistent even when one of them is also unsupported.
    if (doc.schema_version != doc.model.schema_version)
        return err_serialization("envelope schema_version {} disagrees with model schema_version {}",
                                 doc.schema_version, doc.model.schema_version);
    // The required version is derived from content that model.validate() has not seen yet, so
    // required_schema_version must cope with whatever the decoder accepted.
    QM_TRY(check_schema_range(kModelLabel, doc.schema_version, doc.model.required_schema_version()));
    QM_TRY(doc.model.validate());
    return correction_servable(doc.model);
}

Status validate_multiclass_doc(const MultiClassDoc& doc) {
    if (doc.kind != kMulticlassKind)
        return err_serialization("not a multiclass envelope: kind {:?} != {:?}", doc.kind, kMulticlassKind);
    if (doc.format_version != kFormatVersion)
        return err_serialization("unsupported multiclass format_version {} (this build supports exactly {})",
                                 doc.format_version, kFormatVersion);
    if (doc.schema_version != doc.model.schema_version)
        return err_serialization("multiclass envelope schema_version {} disagrees with model schema_version {}",
                                 doc.schema_version, doc.model.schema_version);
    QM_TRY(check_schema_range(kMulticlassLabel, doc.schema_version, doc.model.required_schema_version()));
    QM_TRY(doc.model.validate());
    // Runs after the whole model has validated; the first class with an unservable correction ends
    // the load.
    for (const Model& c : doc.model.classes) QM_TRY(correction_servable(c));
    return {};
}

// A tables document's banks must also hold only values a score can be
// served from.
Status validate_tables_doc(const TablesDoc& doc) {
    if (doc.kind != kTablesKind)
        return err_serialization("not a tables-only envelope: kind {:?} != {:?}", doc.kind, kTablesKind);
    if (doc.format_version != kFormatVersion)
        return err_serialization("unsupported tables format_version {} (this build supports exactly {})",
                                 doc.format_version, kFormatVersion);
    // A table model is only ever stored at the top version.
    QM_TRY(check_schema_range(kTablesLabel, doc.schema_version, kTablesSchemaVersion));
    QM_TRY(doc.model.validate());
    return validate_servable_range(doc.model.bank);
}

Status validate_multiclass_tables_doc(const MultiClassTablesDoc& doc) {
    if (doc.kind != kMulticlassTablesKind)
        return err_serialization("not a multiclass-tables envelope: kind {:?} != {:?}", doc.kind,
                                 kMulticlassTablesKind);
    if (doc.format_version != kFormatVersion)
        return err_serialization("unsupported multiclass-tables format_version {} (this build supports {})",
                                 doc.format_version, kFormatVersion);
    // The requirement follows the content: a model with classes needs 7, one without passes with
    // anything from 2 to 7. The model's own schema_version is not compared with the envelope's
    // here.
    QM_TRY(check_schema_range(kTablesLabel, doc.schema_version, multiclass_tables_doc_version(doc.model)));
    QM_TRY(doc.model.validate());
    for (const TableModel& c : doc.model.classes) QM_TRY(validate_servable_range(c.bank));
    return {};
}

}  // namespace quorvel
