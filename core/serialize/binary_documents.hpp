// Binary form of the four model documents. Each decoder chooses the decode
// limit from the length of the bytes its record reader gets (the body after
// the 4-byte magic, or the whole input for the tree model), refuses bytes
// left over after the envelope record, and then runs the envelope checks of
// documents.hpp. Every codec failure is a serialization error.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "binary.hpp"
#include "documents.hpp"

namespace quorvel {

// Magic prefixes of the three documents that carry one.
inline constexpr char kMulticlassMagic[4] = {'Q', 'V', 'M', 'C'};
inline constexpr char kTablesMagic[4] = {'Q', 'V', 'T', 'M'};
inline constexpr char kMulticlassTablesMagic[4] = {'Q', 'V', 'M', 'T'};

// A binary codec failure as a QmError of the serialization kind.
QmError serialization_error(const BinError& e);

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// Tree model.
Result<Bytes> encode_model(const Model& model);
Result<Bytes> encode_doc(const ModelDoc& doc);
Result<ModelDoc> decode_doc(ByteSpan bytes);

// Multiclass tree model.
Result<Bytes> encode_multiclass(const MultiClassModel& model);
Result<MultiClassModel> decode_multiclass(ByteSpan bytes);

// Tables-only model.
Result<Bytes> encode_tables(const TableModel& model);
Result<TableModel> decode_tables(ByteSpan bytes);

// Multiclass tables-only model.
Result<Bytes> encode_multiclass_tables(const MultiClassTableModel& model);
Result<MultiClassTableModel> decode_multiclass_tables(ByteSpan bytes);

}  // namespace quorvel
