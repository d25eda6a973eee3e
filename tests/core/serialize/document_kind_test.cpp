// Telling the four model documents apart before any of them is decoded.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/serialize/document_kind.hpp"
#include "core/serialize/json_documents.hpp"
#include "document_samples.hpp"
#include "serialize_test_support.hpp"

namespace serialize_document_kind_test {

using namespace quorvel;
using namespace quorvel::testing;

TEST(DocumentKind, EveryWrittenDocumentIsKnownInBothForms) {
    struct Case {
        DocumentKind kind;
        Bytes bytes;
        std::string json;
    };
    const std::vector<Case> cases{
        {DocumentKind::Tree, *encode_model(make_model()), *encode_model_json(make_model())},
        {DocumentKind::Multiclass, *encode_multiclass(sample_multiclass()),
         *encode_multiclass_json(sample_multiclass())},
        {DocumentKind::Tables, *encode_tables(make_table_model()), *encode_tables_json(make_table_model())},
        {DocumentKind::MulticlassTables, *encode_multiclass_tables(sample_multiclass_tables()),
         *encode_multiclass_tables_json(sample_multiclass_tables())},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(binary_document_kind(c.bytes), c.kind) << document_kind_name(c.kind);
        EXPECT_EQ(json_document_kind(c.json), c.kind) << document_kind_name(c.kind);
    }
}

// Only the head counts: a damaged body is still its kind (its decoder then
// names the damage), while a head of no kind is nobody's.
TEST(DocumentKind, BinaryHeads) {
    struct Case {
        Bytes bytes;
        std::optional<DocumentKind> kind;
    };
    const std::vector<Case> cases{
        {ascii("QVTM"), DocumentKind::Tables},
        {ascii("QVMCxyz"), DocumentKind::Multiclass},
        {ascii("QVMT\x19"), DocumentKind::MulticlassTables},
        {hex("01 02"), DocumentKind::Tree},
        {hex("01 07 ff"), DocumentKind::Tree},
        {hex("01 08"), std::nullopt},
        {hex("02 02"), std::nullopt},
        {hex("01"), std::nullopt},
        {ascii("QVM"), std::nullopt},
        {ascii("QVXX"), std::nullopt},
        {{}, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(binary_document_kind(cases[i].bytes), cases[i].kind) << i;
}

TEST(DocumentKind, JsonTagsAndKeys) {
    struct Case {
        std::string text;
        std::optional<DocumentKind> kind;
    };
    const std::vector<Case> cases{
        // The tag decides wherever it stands, and a damaged model after it
        // does not hide it.
        {R"({"format_version": 1, "kind": "quorvel-tables", "model": {"bank": [}})", DocumentKind::Tables},
        {R"( {"kind": "quorvel-multiclass"})", DocumentKind::Multiclass},
        {R"(["quorvel-multiclass-tables", 1, 7, {}])", DocumentKind::MulticlassTables},
        // Without a tag, the tree model's three fields.
        {R"({"schema_version": 2, "model": {"f0": 0}, "format_version": 1, "extra": [1, {"kind": 2}]})",
         DocumentKind::Tree},
        {R"({"format_version": 1, "schema_version": 2})", std::nullopt},
        {R"({"kind": "quorvel-forest", "format_version": 1, "schema_version": 2, "model": {}})", std::nullopt},
        {R"({"kind": 3})", std::nullopt},
        {R"({"format_version": 1, "schema_version": 2, "model": {)", std::nullopt},
        {R"([1, 2, {}])", std::nullopt},
        {"", std::nullopt},
        {"null", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(json_document_kind(c.text), c.kind) << c.text;
}

}  // namespace serialize_document_kind_test
