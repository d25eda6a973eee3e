// Byte helpers for the binary codec and document tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/serialize/binary.hpp"

namespace quorvel::testing {

// "FB 2C 01" -> {0xFB, 0x2C, 0x01}; blanks and commas separate bytes.
inline std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    int hi = -1;
    for (char c : text) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (v < 0) continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

inline std::vector<std::uint8_t> ascii(std::string_view s) { return {s.begin(), s.end()}; }

inline std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The bytes one record writer produces.
template <class F>
std::vector<std::uint8_t> written(F&& write) {
    std::vector<std::uint8_t> out;
    ByteWriter w(out);
    write(w);
    return out;
}

// Runs a record reader over the whole input under a limit; "ok" when it
// succeeds and consumes every byte, else the failure text.
template <class F>
std::string read_text(const std::vector<std::uint8_t>& bytes, F&& read, std::uint64_t limit = 1u << 20) {
    ByteReader r(bytes, limit);
    auto v = read(r);
    if (!v) return v.error().describe();
    return r.consumed() == bytes.size() ? std::string("ok") : "consumed " + std::to_string(r.consumed());
}

}  // namespace quorvel::testing
