// The compact binary record encoding every model document is written in.
//
// A record is its fields one after another: no names, tags, alignment or
// padding. Integers are varints (one byte up to 250; else a marker 0xFB,
// 0xFC or 0xFD and 2, 4 or 8 little-endian bytes), floats their raw
// little-endian IEEE bits, strings and sequences a length then the content,
// optionals a 0/1 tag, enums a variant index then the payload.
//
// Reading is defensive: the reader keeps a running charge (the in-memory
// size of what it decoded, not the bytes consumed) and refuses a value whose
// charge would pass the decode limit before consuming or reserving anything
// for it, and it never reserves more than 1 MiB per sequence on the strength
// of a declared count. So a short hostile input fails with a truncation or
// the limit, never by exhausting memory.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../error.hpp"

namespace quorvel {

// Integer widths named in a wrong-width failure.
enum class IntWidth : std::uint8_t { U16, U32, U64, U128, Usize, Reserved };

enum class BinErrorKind : std::uint8_t {
    UnexpectedEnd,        // a: bytes missing
    LimitExceeded,
    InvalidIntegerType,   // expected, found
    InvalidBooleanValue,  // a: the byte
    BadOptionTag,         // a: the tag
    Utf8,                 // a: valid_up_to, b: error_len (0 = the input ends inside a sequence)
    Message,              // message: a record's own failure text
};

// A failure of the binary reader or writer. `describe()` is the text the
// document layer shows after "serialization: ".
struct BinError {
    BinErrorKind kind = BinErrorKind::Message;
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    IntWidth expected = IntWidth::U64;
    IntWidth found = IntWidth::U64;
    std::string message;

    static BinError make(BinErrorKind kind, std::uint64_t a = 0, std::uint64_t b = 0) {
        BinError e;
        e.kind = kind;
        e.a = a;
        e.b = b;
        return e;
    }
    static BinError unexpected_end(std::uint64_t missing) { return make(BinErrorKind::UnexpectedEnd, missing); }
    static BinError limit_exceeded() { return make(BinErrorKind::LimitExceeded); }
    static BinError wrong_width(IntWidth expected, IntWidth found) {
        BinError e = make(BinErrorKind::InvalidIntegerType);
        e.expected = expected;
        e.found = found;
        return e;
    }
    static BinError message_text(std::string m) {
        BinError e;
        e.message = std::move(m);
        return e;
    }

    std::string describe() const;
};

template <class T>
using BinResult = std::expected<T, BinError>;
using BinStatus = std::expected<void, BinError>;

inline std::unexpected<BinError> bin_fail(BinError e) { return std::unexpected<BinError>(std::move(e)); }

// Record message "invalid value: integer `{}`, expected variant index 0 <= i < {}".
BinError bad_variant(std::uint32_t index, std::uint32_t n_variants);

// The decode limit for `n` bytes handed to a record reader: sixteen times the
// smallest power of 16 that is at least n, never below 2^16, unlimited above
// 2^56. Fixed before the first byte is read.
std::uint64_t decode_limit(std::uint64_t n) noexcept;

// Sequences reserve storage for at most this many bytes of elements ahead
// of reading them.
inline constexpr std::size_t kMaxSeqReserveBytes = std::size_t{1} << 20;

// ---------------------------------------------------------------------------
// Writing. Appends to a growing buffer owned by the caller; never fails
// (an allocation failure surfaces as std::bad_alloc to the document layer,
// which turns it into an error).

class ByteWriter {
public:
    explicit ByteWriter(std::vector<std::uint8_t>& out) : out_(&out) {}
    // A writer that only counts the bytes it would append, so that a
    // document's buffer can be sized exactly before it is written.
    static ByteWriter counting() { return ByteWriter(); }
    std::size_t counted() const noexcept { return counted_; }

    void u8(std::uint8_t v) { put(v); }
    void boolean(bool v) { put(v ? 1 : 0); }
    void varint(std::uint64_t v);
    void f32(float v) { raw(std::bit_cast<std::uint32_t>(v)); }
    void f64(double v) { raw(std::bit_cast<std::uint64_t>(v)); }
    void len(std::size_t n) { varint(n); }
    void str(std::string_view s) {
        len(s.size());
        bytes(s.data(), s.size());
    }
    template <class T>
    void option_tag(const T& opt) { put(opt.has_value() ? 1 : 0); }
    void f32s(std::span<const float> v);   // raw values, no count
    void f64s(std::span<const double> v);  // raw values, no count
    void bytes(const void* p, std::size_t n) {
        if (out_) {
            const auto* b = static_cast<const std::uint8_t*>(p);
            out_->insert(out_->end(), b, b + n);
        } else {
            counted_ += n;
        }
    }

private:
    ByteWriter() = default;
    void put(std::uint8_t b) {
        if (out_) out_->push_back(b);
        else ++counted_;
    }
    template <class U>
    void raw(U bits) {
        if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
        bytes(&bits, sizeof bits);
    }
    std::vector<std::uint8_t>* out_ = nullptr;
    std::size_t counted_ = 0;
};

// ---------------------------------------------------------------------------
// Reading. A position over a borrowed byte slice, with the bytes left and
// the running charge against the decode limit.

class ByteReader {
public:
    ByteReader(std::span<const std::uint8_t> in, std::uint64_t limit) : in_(in), limit_(limit) {}

    std::size_t consumed() const noexcept { return pos_; }
    std::size_t left() const noexcept { return in_.size() - pos_; }
    std::uint64_t charged() const noexcept { return charge_; }

    // Adds `n` to the running charge, or fails with the limit (also when the
    // sum overflows) without consuming anything.
    BinStatus charge(std::uint64_t n) noexcept {
        if (n > limit_ - charge_) return bin_fail(BinError::limit_exceeded());
        charge_ += n;
        return {};
    }

    BinResult<std::uint8_t> u8();
    BinResult<bool> boolean();
    BinResult<bool> option_tag();  // true when the value is present
    BinResult<std::uint16_t> u16();
    BinResult<std::uint32_t> u32();
    BinResult<std::uint64_t> u64();
    BinResult<std::uint64_t> len();  // a sequence's element count
    BinResult<std::uint32_t> variant(std::uint32_t n_variants);
    BinResult<float> f32();
    BinResult<double> f64();
    BinResult<std::string> str();
    // `n` raw values appended to `out`, each charged as it would be alone;
    // the first value that does not fit fails exactly as a one-by-one read.
    BinStatus f32s(std::uint64_t n, std::vector<float>& out);
    BinStatus f64s(std::uint64_t n, std::vector<double>& out);

private:
    BinResult<std::uint64_t> varint(std::uint64_t charge, IntWidth width);
    BinStatus need(std::size_t n) const noexcept {
        if (left() < n) return bin_fail(BinError::unexpected_end(n - left()));
        return {};
    }
    template <class U>
    U take_raw() noexcept {
        U bits;
        std::memcpy(&bits, in_.data() + pos_, sizeof bits);
        pos_ += sizeof bits;
        if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
        return bits;
    }
    template <class T>
    BinStatus floats(std::uint64_t n, std::vector<T>& out);

    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
    std::uint64_t charge_ = 0;
    std::uint64_t limit_;
};

// Storage to reserve ahead of reading `count` elements of T.
template <class T>
std::size_t seq_reserve(std::uint64_t count) noexcept {
    constexpr std::uint64_t cap = kMaxSeqReserveBytes / sizeof(T) > 0 ? kMaxSeqReserveBytes / sizeof(T) : 1;
    return static_cast<std::size_t>(count < cap ? count : cap);
}

// Reads a sequence: the count, storage for at most 1 MiB reserved, then
// each element by `read_one(reader) -> BinResult<T>`.
template <class T, class F>
BinResult<std::vector<T>> read_seq(ByteReader& r, F&& read_one) {
    auto count = r.len();
    if (!count) return bin_fail(std::move(count).error());
    std::vector<T> out;
    out.reserve(seq_reserve<T>(*count));
    for (std::uint64_t i = 0; i < *count; ++i) {
        auto v = read_one(r);
        if (!v) return bin_fail(std::move(v).error());
        out.push_back(std::move(*v));
    }
    return out;
}

}  // namespace quorvel

// Propagate the failure of a BinResult/BinStatus expression.
#define QB_TRY(expr)                                                             \
    do {                                                                         \
        auto&& qb_try_r_ = (expr);                                               \
        if (!qb_try_r_) return ::quorvel::bin_fail(std::move(qb_try_r_).error()); \
    } while (0)

// Declare-or-assign `lhs` from a BinResult expression, or propagate.
#define QB_TRY_ASSIGN(lhs, expr) QB_TRY_ASSIGN_(QM_CAT(qb_try_v_, __LINE__), lhs, expr)
#define QB_TRY_ASSIGN_(tmp, lhs, expr)                              \
    auto tmp = (expr);                                              \
    if (!tmp) return ::quorvel::bin_fail(std::move(tmp).error());   \
    lhs = std::move(*tmp)
