#include "document_kind.hpp"

#include <cstring>

#include "json.hpp"

namespace quorvel {

namespace {

std::optional<DocumentKind> kind_of_tag(std::string_view tag) {
    if (tag == kMulticlassKind) return DocumentKind::Multiclass;
    if (tag == kTablesKind) return DocumentKind::Tables;
    if (tag == kMulticlassTablesKind) return DocumentKind::MulticlassTables;
    return std::nullopt;
}

bool has_magic(ByteSpan bytes, const char (&magic)[4]) {
    return bytes.size() >= 4 && std::memcmp(bytes.data(), magic, 4) == 0;
}

// The array form of an envelope lists its fields in order; a kinded one
// starts with its tag.
std::optional<DocumentKind> json_array_kind(JsonReader& r) {
    bool first = true;
    std::string_view tag;
    if (!r.enter_array() || r.array_step(first) != JsonReader::Step::Value || r.peek() != '"' ||
        !r.read_string_view(tag))
        return std::nullopt;
    return kind_of_tag(tag);
}

std::optional<DocumentKind> json_object_kind(JsonReader& r) {
    if (!r.enter_object()) return std::nullopt;
    bool first = true, format = false, schema = false, model = false;
    for (;;) {
        std::string_view key;
        const JsonReader::Step st = r.object_step(first, key);
        if (st == JsonReader::Step::Error) return std::nullopt;
        if (st == JsonReader::Step::End) break;
        if (key == "kind") {
            std::string_view tag;
            if (r.peek() != '"' || !r.read_string_view(tag)) return std::nullopt;
            return kind_of_tag(tag);
        }
        format = format || key == "format_version";
        schema = schema || key == "schema_version";
        model = model || key == "model";
        if (!r.skip_value()) return std::nullopt;
    }
    if (format && schema && model) return DocumentKind::Tree;
    return std::nullopt;
}

}  // namespace

std::string_view document_kind_name(DocumentKind kind) {
    switch (kind) {
        case DocumentKind::Tree: return "tree model";
        case DocumentKind::Multiclass: return "multiclass model";
        case DocumentKind::Tables: return "tables-only model";
        case DocumentKind::MulticlassTables: return "multiclass tables-only model";
    }
    return "model";
}

std::optional<DocumentKind> binary_document_kind(ByteSpan bytes) {
    if (has_magic(bytes, kMulticlassMagic)) return DocumentKind::Multiclass;
    if (has_magic(bytes, kTablesMagic)) return DocumentKind::Tables;
    if (has_magic(bytes, kMulticlassTablesMagic)) return DocumentKind::MulticlassTables;
    // A tree model's envelope: the varints format_version 1 and a schema
    // version in the supported range, each one byte.
    if (bytes.size() >= 2 && bytes[0] == kFormatVersion && bytes[1] >= kMinSchemaVersion &&
        bytes[1] <= kMaxSchemaVersion)
        return DocumentKind::Tree;
    return std::nullopt;
}

std::optional<DocumentKind> json_document_kind(std::string_view text) {
    try {
        JsonReader r(text);
        const int c = r.peek();
        if (c == '{') return json_object_kind(r);
        if (c == '[') return json_array_kind(r);
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        // Telling the kind is a courtesy to the caller's error text: without
        // memory for it the text stays the decoder's own.
        return std::nullopt;
    }
}

}  // namespace quorvel
