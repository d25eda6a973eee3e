// libFuzzer target: the binary multiclass tree-model document reader.
#include <utility>

#include "core/serialize/binary_documents.hpp"
#include "fuzz_common.hpp"

// The decoded value goes straight to the encoder, so the round trip covers everything the reader
// returns.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return quorvel::fuzz::check_document(
        data, size,
        [](std::span<const std::uint8_t> b) { return quorvel::decode_multiclass(b); },
        [](const auto& m) { return quorvel::encode_multiclass(m); });
}
