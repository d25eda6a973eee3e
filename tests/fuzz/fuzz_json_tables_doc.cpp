// libFuzzer target: the JSON tables document reader.
#include "core/serialize/json_documents.hpp"
#include "fuzz_json_common.hpp"

// Reader and writer both work on the same table model here, so the two calls are passed on without
// any unwrapping.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return quorvel::fuzz::check_json_document(
        data, size, [](std::string_view text) { return quorvel::decode_tables_json(text); },
        [](const auto& m) { return quorvel::encode_tables_json(m); });
}
