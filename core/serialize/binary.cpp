/*
 * Writes and reads the primitive values that records are built from, and turns failures into text.
 * Reads share one position and one running charge: a read charges the value's in-memory size, then
 * checks that the bytes are there, then advances. That order decides which failure is reported
 * when both limits are hit. Integers, lengths, variant indexes and string sizes all go through the
 * same varint routine, while floats are copied as raw bits. A failed read does not restore the
 * earlier position or charge.
 */
#include "binary.hpp"

#include <limits>

#include "../format.hpp"

namespace quorvel {

namespace {

std::string_view width_name(IntWidth w) {
    switch (w) {
        case IntWidth::U16: return "U16";
        case IntWidth::U32: return "U32";
        case IntWidth::U64: return "U64";
        case IntWidth::U128: return "U128";
        case IntWidth::Usize: return "Usize";
        case IntWidth::Reserved: return "Reserved";
    }
    // Reached only by a value outside the enumerators.
    return "Reserved";
}

// Bytes 0 to 250 stand for themselves, so markers start at 251. The 128-bit marker is never
// written here and is recognised on reading just to name the width in the failure.
constexpr std::uint8_t kMarker16 = 0xFB;
constexpr std::uint8_t kMarker32 = 0xFC;
constexpr std::uint8_t kMarker64 = 0xFD;
constexpr std::uint8_t kMarker128 = 0xFE;
constexpr std::uint8_t kMaxSingleByte = 250;

// Length of the first bad sequence, Rust-style: 1 to 3 for a bad sequence,
// 0 when the input ends inside an otherwise valid one. Returns the index of
// the first bad byte, or npos when all is valid.
std::size_t first_bad_utf8(std::span<const std::uint8_t> s, std::uint64_t& error_len) {
    auto cont = [](std::uint8_t b) { return (b & 0xC0) == 0x80; };
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t b0 = s[i];
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        std::size_t width = 0;
        if (b0 >= 0xC2 && b0 <= 0xDF) width = 2;
        else if (b0 >= 0xE0 && b0 <= 0xEF) width = 3;
        else if (b0 >= 0xF0 && b0 <= 0xF4) width = 4;
        // No valid sequence starts with this byte: a stray continuation byte, 0xC0, 0xC1, or
        // anything above 0xF4.
        if (width == 0) {
            error_len = 1;
            return start;
        }
        // The input ends right after a valid lead byte, so the sequence is cut short rather than
        // wrong.
        if (start + 1 >= s.size()) {
            error_len = 0;
            return start;
        }
        // The second byte has narrower ranges after some leads: 0xE0 and 0xF0 exclude overlong
        // forms, 0xED excludes surrogates, and 0xF4 stops at U+10FFFF. Later bytes need only be
        // continuations.
        const std::uint8_t b1 = s[start + 1];
        bool ok1 = false;
        if (width == 2) ok1 = cont(b1);
        else if (width == 3)
            ok1 = (b0 == 0xE0 && b1 >= 0xA0 && b1 <= 0xBF) || (b0 >= 0xE1 && b0 <= 0xEC && cont(b1)) ||
                  (b0 == 0xED && b1 >= 0x80 && b1 <= 0x9F) || (b0 >= 0xEE && cont(b1));
        else
            ok1 = (b0 == 0xF0 && b1 >= 0x90 && b1 <= 0xBF) || (b0 >= 0xF1 && b0 <= 0xF3 && cont(b1)) ||
                  (b0 == 0xF4 && b1 >= 0x80 && b1 <= 0x8F);
        if (!ok1) {
            error_len = 1;
            return start;
        }
        for (std::size_t k = 2; k < width; ++k) {
            if (start + k >= s.size()) {
                error_len = 0;
                return start;
            }
            if (!cont(s[start + k])) {
                // The k bytes before this one were a valid prefix: E2 82 28 gives length 2, while
                // E2 82 at the end of input gives 0 above.
                error_len = k;
                return start;
            }
        }
        i = start + width;
    }
    return std::string_view::npos;
}

}  // namespace

std::string BinError::describe() const {
    switch (kind) {
        case BinErrorKind::UnexpectedEnd: return format("UnexpectedEnd {{ additional: {} }}", a);
        case BinErrorKind::LimitExceeded: return "LimitExceeded";
        case BinErrorKind::InvalidIntegerType:
            return format("InvalidIntegerType {{ expected: {}, found: {} }}", width_name(expected), width_name(found));
        case BinErrorKind::InvalidBooleanValue: return format("InvalidBooleanValue({})", a);
        case BinErrorKind::BadOptionTag:
            return format(
                "UnexpectedVariant {{ type_name: \"Option<T>\", allowed: Range {{ min: 0, max: 1 }}, found: {} }}", a);
        case BinErrorKind::Utf8:
            // Here b is zero when the input ended inside a sequence, shown as None; otherwise it
            // is the length, as in Some(2).
            return format("Utf8 {{ inner: Utf8Error {{ valid_up_to: {}, error_len: {} }} }}", a,
                          b == 0 ? std::string("None") : format("Some({})", b));
        case BinErrorKind::Message: return format("OtherString({:?})", message);
    }
    return "OtherString(\"unknown failure\")";
}

BinError bad_variant(std::uint32_t index, std::uint32_t n_variants) {
    return BinError::message_text(
        format("invalid value: integer `{}`, expected variant index 0 <= i < {}", index, n_variants));
}

// Rounds n up to a power of 16, then multiplies by 16: 0 to 4096 give 65536, and 5000 rounds to
// 65536 and gives 1048576.
std::uint64_t decode_limit(std::uint64_t n) noexcept {
    constexpr std::uint64_t kTopPower = std::uint64_t{1} << 56;
    // Past this point the next power is 2^60 and sixteen times that no longer fits 64 bits; for
    // still larger n the loop's shift would reach zero and never end.
    if (n > kTopPower) return std::numeric_limits<std::uint64_t>::max();
    std::uint64_t p = std::uint64_t{1} << 12;  // the 2^16 floor is 16 * 2^12
    while (p < n) p <<= 4;
    return p << 4;
}

// ---------------------------------------------------------------------------
// Writer

void ByteWriter::varint(std::uint64_t v) {
    // Picks the shortest form: 250 is the single byte FA, 251 becomes FB FB 00, and 70000 becomes
    // FC 70 11 01 00.
    if (v <= kMaxSingleByte) {
        put(static_cast<std::uint8_t>(v));
    } else if (v <= 0xFFFF) {
        put(kMarker16);
        raw(static_cast<std::uint16_t>(v));
    } else if (v <= 0xFFFFFFFFu) {
        put(kMarker32);
        raw(static_cast<std::uint32_t>(v));
    } else {
        put(kMarker64);
        raw(v);
    }
}

void ByteWriter::f32s(std::span<const float> v) {
    // On little-endian machines the array already has the stored layout, so it goes out in one
    // append; otherwise each value is swapped on its own, with the same bytes as result.
    if constexpr (std::endian::native == std::endian::little) {
        bytes(v.data(), v.size_bytes());
    } else {
        for (float x : v) f32(x);
    }
}

void ByteWriter::f64s(std::span<const double> v) {
    if constexpr (std::endian::native == std::endian::little) {
        bytes(v.data(), v.size_bytes());
    } else {
        for (double x : v) f64(x);
    }
}

// ---------------------------------------------------------------------------
// Reader

BinResult<std::uint8_t> ByteReader::u8() {
    QB_TRY(charge(1));
    QB_TRY(need(1));
    return in_[pos_++];
}

BinResult<bool> ByteReader::boolean() {
    QB_TRY(charge(1));
    QB_TRY(need(1));
    const std::uint8_t b = in_[pos_++];
    // The byte is already consumed when this fails, so the position stands just after it.
    if (b > 1) return bin_fail(BinError::make(BinErrorKind::InvalidBooleanValue, b));
    return b == 1;
}

BinResult<bool> ByteReader::option_tag() {
    QB_TRY(charge(1));
    QB_TRY(need(1));
    const std::uint8_t b = in_[pos_++];
    if (b > 1) return bin_fail(BinError::make(BinErrorKind::BadOptionTag, b));
    return b == 1;
}

// charge_n is the size in memory, not the bytes used: a u64 stored in one byte still charges 8.
// The width sets the widest marker accepted and is named in a wrong-width failure.
BinResult<std::uint64_t> ByteReader::varint(std::uint64_t charge_n, IntWidth width) {
    QB_TRY(charge(charge_n));
    QB_TRY(need(1));
    const std::size_t left_before = left();
    // Only peeked at, so a refused marker or a truncated value leaves the position on the marker.
    const std::uint8_t m = in_[pos_];
    if (m <= kMaxSingleByte) {
        ++pos_;
        return m;
    }
    const int max_bytes = width == IntWidth::U16 ? 2 : width == IntWidth::U32 ? 4 : 8;
    int announced = 0;
    IntWidth found = IntWidth::Reserved;
    switch (m) {
        case kMarker16: announced = 2; found = IntWidth::U16; break;
        case kMarker32: announced = 4; found = IntWidth::U32; break;
        case kMarker64: announced = 8; found = IntWidth::U64; break;
        case kMarker128: announced = 16; found = IntWidth::U128; break;
        default: announced = 0; found = IntWidth::Reserved; break;
    }
    // Checked before the byte count, so an oversized marker reports its width even when its
    // payload is missing too. A narrower marker passes: a u64 may sit behind the 16-bit one.
    if (announced == 0 || announced > max_bytes) {
        return bin_fail(BinError::wrong_width(width, found));
    }
    // The marker counts as part of the need: a 32-bit marker with 2 bytes left in total reports 1
    // + 4 - 2 = 3 missing.
    if (left_before < 1 + static_cast<std::size_t>(announced))
        return bin_fail(BinError::unexpected_end(1 + announced - left_before));
    ++pos_;
    if (announced == 2) return take_raw<std::uint16_t>();
    if (announced == 4) return take_raw<std::uint32_t>();
    return take_raw<std::uint64_t>();
}

BinResult<std::uint16_t> ByteReader::u16() {
    QB_TRY_ASSIGN(std::uint64_t v, varint(2, IntWidth::U16));
    // Lossless, since varint refuses markers wider than two bytes for this width.
    return static_cast<std::uint16_t>(v);
}

BinResult<std::uint32_t> ByteReader::u32() {
    QB_TRY_ASSIGN(std::uint64_t v, varint(4, IntWidth::U32));
    return static_cast<std::uint32_t>(v);
}

BinResult<std::uint64_t> ByteReader::u64() { return varint(8, IntWidth::U64); }

// Differs from u64 just in the width named when a marker is refused.
BinResult<std::uint64_t> ByteReader::len() { return varint(8, IntWidth::Usize); }

BinResult<std::uint32_t> ByteReader::variant(std::uint32_t n_variants) {
    QB_TRY_ASSIGN(std::uint32_t v, u32());
    if (v >= n_variants) return bin_fail(bad_variant(v, n_variants));
    return v;
}

BinResult<float> ByteReader::f32() {
    QB_TRY(charge(4));
    QB_TRY(need(4));
    return std::bit_cast<float>(take_raw<std::uint32_t>());
}

BinResult<double> ByteReader::f64() {
    QB_TRY(charge(8));
    QB_TRY(need(8));
    return std::bit_cast<double>(take_raw<std::uint64_t>());
}

BinResult<std::string> ByteReader::str() {
    // A string's length is read at the width of a 64-bit integer.
    QB_TRY_ASSIGN(std::uint64_t n, varint(8, IntWidth::U64));
    // Charged before looking at the bytes left, so a huge declared length fails with the limit.
    // The 8 for the length itself is already charged.
    QB_TRY(charge(n));
    if (left() < n) return bin_fail(BinError::unexpected_end(n - left()));
    const auto bytes = in_.subspan(pos_, static_cast<std::size_t>(n));
    std::uint64_t error_len = 0;
    const std::size_t bad = first_bad_utf8(bytes, error_len);
    if (bad != std::string_view::npos) return bin_fail(BinError::make(BinErrorKind::Utf8, bad, error_len));
    // Moves only after the text has passed the UTF-8 check; a bad string leaves the position at
    // its first byte.
    pos_ += bytes.size();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

template <class T>
BinStatus ByteReader::floats(std::uint64_t n, std::vector<T>& out) {
    // Exactly the outcome of n one-by-one reads: the values before the first
    // failing one are accepted, and at that value the limit is checked
    // before the bytes.
    constexpr std::uint64_t size = sizeof(T);
    // charge() never lets the charge pass the limit, so this subtraction cannot wrap.
    const std::uint64_t by_limit = (limit_ - charge_) / size;
    const std::uint64_t by_bytes = left() / size;
    // Bounding by the bytes present also bounds the resize, whatever count was declared. With n =
    // 10 floats, 14 bytes left and ample limit, 3 are taken.
    const std::uint64_t ok = std::min(n, std::min(by_limit, by_bytes));
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(ok));
    if constexpr (std::endian::native == std::endian::little) {
        // The guard matters because memcpy must not be given null pointers even for zero bytes,
        // and an empty vector's data may be null.
        if (ok > 0) std::memcpy(out.data() + at, in_.data() + pos_, static_cast<std::size_t>(ok * size));
        pos_ += static_cast<std::size_t>(ok * size);
    } else {
        using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
        for (std::size_t i = 0; i < ok; ++i) out[at + i] = std::bit_cast<T>(take_raw<U>());
    }
    charge_ += ok * size;
    if (ok == n) return {};
    // One of these two checks must now fail, since fewer than n values fitted. In the example
    // above, 2 bytes remain, the charge passes and need reports 2 missing; the 3 values read stay
    // in out.
    QB_TRY(charge(size));
    return need(static_cast<std::size_t>(size));
}

// The template body lives in this source file, so these two wrappers are what instantiate it, for
// float and double.
BinStatus ByteReader::f32s(std::uint64_t n, std::vector<float>& out) { return floats(n, out); }
BinStatus ByteReader::f64s(std::uint64_t n, std::vector<double>& out) { return floats(n, out); }

}  // namespace quorvel
