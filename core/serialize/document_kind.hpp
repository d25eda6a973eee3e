// Which of the four model documents a byte string or a text is, told from
// what each kind carries before its model: the magic prefix of a binary
// document (a tree model's has none, and begins with its format version 1
// and a schema version), and the kind tag of a JSON envelope (a tree model's
// has none, only its two versions and the model). A loader asks this to
// refuse a document of another kind by name instead of failing somewhere
// inside the wrong model record.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "binary_documents.hpp"

namespace quorvel {

enum class DocumentKind : std::uint8_t { Tree, Multiclass, Tables, MulticlassTables };

// "tree model", "multiclass model", "tables-only model", "multiclass tables-only model".
std::string_view document_kind_name(DocumentKind kind);

// No value when the bytes begin like none of the four.
std::optional<DocumentKind> binary_document_kind(ByteSpan bytes);
// No value when the text is not an envelope of one of the four. A tree
// model's is known only once every top-level key has been seen.
std::optional<DocumentKind> json_document_kind(std::string_view text);

}  // namespace quorvel
