// The JSON form of records, driven by one field-descriptor table per record.
//
// A record is written as an object, its keys in declaration order, every
// field present (an absent optional as null) except an if-present field
// without a value, whose key is left out. It is read from that object (keys
// in any order, unknown keys skipped, a repeated key refused, the first
// missing required key in declaration order refused) or from an array of the
// field values in declaration order. Optional and if-present fields may be
// missing from the object form only; defaulted fields may also be cut from the
// end of the array form. One table per record serves the writer and both read
// forms.
//
// An enum is written by variant name: a bare string for a variant without
// data, else an object whose one key is the name.
//
// Readers fill a default-constructed record and return false on the first
// error, which the JsonReader keeps (with its position).
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json.hpp"
#include "../util/member_traits.hpp"
#include "../util/parallel.hpp"

namespace quorvel {

// JsonCodec<T>: static bool read(JsonReader&, T&); static void write(JsonWriter&, const T&).
template <class T>
struct JsonCodec;

// ---------------------------------------------------------------------------
// Primitives.

template <>
struct JsonCodec<bool> {
    static bool read(JsonReader& r, bool& v) { return r.read_bool(v); }
    static void write(JsonWriter& w, bool v) { w.boolean(v); }
};

template <class U>
    requires(std::is_unsigned_v<U> && !std::is_same_v<U, bool>)
struct JsonCodec<U> {
    static constexpr std::string_view type_name() {
        if constexpr (sizeof(U) == 1) return "u8";
        else if constexpr (sizeof(U) == 2) return "u16";
        else if constexpr (sizeof(U) == 4) return "u32";
        else return "u64";
    }
    static bool read(JsonReader& r, U& v) {
        std::uint64_t x = 0;
        if (!r.read_u64(x, std::numeric_limits<U>::max(), type_name())) return false;
        v = static_cast<U>(x);
        return true;
    }
    static void write(JsonWriter& w, U v) { w.uint(v); }
};

// A signed integer, read from an integer within its range.
template <class I>
    requires(std::is_integral_v<I> && std::is_signed_v<I>)
struct JsonCodec<I> {
    static constexpr std::string_view type_name() {
        if constexpr (sizeof(I) == 1) return "i8";
        else if constexpr (sizeof(I) == 2) return "i16";
        else if constexpr (sizeof(I) == 4) return "i32";
        else return "i64";
    }
    static bool read(JsonReader& r, I& v) {
        JsonNumber n;
        if (!r.read_number(n, type_name())) return false;
        if (n.kind == JsonNumber::Kind::Float) return r.invalid_number_type(n, type_name());
        const bool fits = n.kind == JsonNumber::Kind::UInt
                              ? n.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())
                              : n.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min());
        if (!fits) return r.invalid_number_value(n, type_name());
        v = n.kind == JsonNumber::Kind::UInt ? static_cast<I>(n.u) : static_cast<I>(n.i);
        return true;
    }
    static void write(JsonWriter& w, I v) { w.integer(v); }
};

template <>
struct JsonCodec<float> {
    static bool read(JsonReader& r, float& v) { return r.read_f32(v); }
    static void write(JsonWriter& w, float v) { w.number(v); }
};

template <>
struct JsonCodec<double> {
    static bool read(JsonReader& r, double& v) { return r.read_f64(v); }
    static void write(JsonWriter& w, double v) { w.number(v); }
};

template <>
struct JsonCodec<std::string> {
    static bool read(JsonReader& r, std::string& v) { return r.read_string(v); }
    static void write(JsonWriter& w, const std::string& v) { w.string(v); }
};

// A list: an array of any length, its elements through `Elem` (a record may
// be listed in another form than its own codec's).
template <class T, class Elem = JsonCodec<T>, class A = std::allocator<T>>
struct ListCodec {
    static bool read(JsonReader& r, std::vector<T, A>& v) {
        const int c = r.peek();
        if (c != '[') return r.invalid_type("a sequence");
        if (!r.enter_array()) return false;
        v.clear();  // a repeated key of the tree record replaces the list
        bool first = true;
        for (;;) {
            const JsonReader::Step st = r.array_step(first);
            if (st == JsonReader::Step::End) return true;
            if (st == JsonReader::Step::Error) return false;
            T x{};
            if (!Elem::read(r, x)) return false;
            v.push_back(std::move(x));
        }
    }
    static void write(JsonWriter& w, const std::vector<T, A>& v) {
        if constexpr ((std::is_same_v<T, float> || std::is_same_v<T, double>) && std::is_same_v<Elem, JsonCodec<T>>) {
            w.numbers(std::span<const T>(v.data(), v.size()));
        } else {
            w.begin_array();
            for (const auto& x : v) Elem::write(w, x);
            w.end_array();
        }
    }
};

template <class T, class A>
struct JsonCodec<std::vector<T, A>> : ListCodec<T, JsonCodec<T>, A> {};

// A list read as ListCodec reads it and written as the same text, its
// elements in parallel: each into its own text, joined in list order. For
// long lists of large records; an in-memory value is built serially.
template <class T, class Elem = JsonCodec<T>, class A = std::allocator<T>>
struct ParallelListCodec : ListCodec<T, Elem, A> {
    static void write(JsonWriter& w, const std::vector<T, A>& v) {
        // On one thread the elements go straight into the writer's text.
        const std::size_t threads = current_threads();
        if (!w.writes_text() || v.size() < 2 || threads <= 1) return ListCodec<T, Elem, A>::write(w, v);
        w.begin_array();
        std::vector<std::string> parts(v.size());
        // A run of elements is written through one buffer that keeps its
        // capacity, each element's text copied out at its own size, so no
        // text grows through a chain of reallocations. Runs only group the
        // elements: every text is the same however they are grouped.
        const std::size_t run = std::max<std::size_t>(1, v.size() / (4 * threads));
        each_row_chunk(v.size(), run, [&](std::size_t, std::size_t lo, std::size_t hi) {
            std::string buffer;
            for (std::size_t i = lo; i < hi; ++i) {
                JsonWriter part = w.continuation(i == 0, std::move(buffer));
                Elem::write(part, v[i]);
                buffer = part.take();
                parts[i].assign(buffer);
            }
        });
        w.append_elements(parts);
        w.end_array();
    }
};

// A fixed-size array: exactly N elements.
template <class T, std::size_t N>
struct JsonCodec<std::array<T, N>> {
    static bool read(JsonReader& r, std::array<T, N>& v) {
        if (r.peek() != '[') return r.invalid_type(expecting());
        if (!r.enter_array()) return false;
        bool first = true;
        for (std::size_t i = 0; i < N; ++i) {
            const JsonReader::Step st = r.array_step(first);
            if (st == JsonReader::Step::Error) return false;
            if (st == JsonReader::Step::End) return r.fail(format("invalid length {}, expected {}", i, expecting()));
            if (!JsonCodec<T>::read(r, v[i])) return false;
        }
        return r.close_fixed_array();
    }
    static void write(JsonWriter& w, const std::array<T, N>& v) {
        w.begin_array();
        for (const auto& x : v) JsonCodec<T>::write(w, x);
        w.end_array();
    }
    static std::string expecting() { return format("an array of length {}", N); }
};

// A map with unsigned integer or string keys: an object whose keys are the
// decimal numbers in ascending order, or the strings in byte order. A key
// given twice keeps the later value.
template <class K, class V, class C, class A>
    requires((std::is_unsigned_v<K> && !std::is_same_v<K, bool>) || std::is_same_v<K, std::string>)
struct JsonCodec<std::map<K, V, C, A>> {
    static bool read(JsonReader& r, std::map<K, V, C, A>& v) {
        if (r.peek() != '{') return r.invalid_type("a map");
        if (!r.enter_object()) return false;
        v.clear();
        bool first = true;
        std::string_view key;
        for (;;) {
            const JsonReader::Step st = r.object_step(first, key);
            if (st == JsonReader::Step::End) return true;
            if (st == JsonReader::Step::Error) return false;
            K k{};
            if constexpr (std::is_same_v<K, std::string>) {
                k = std::string(key);
            } else {
                const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), k);
                if (ec != std::errc{} || end != key.data() + key.size() || key.empty())
                    return r.fail("invalid map key `" + std::string(key) + "`, expected an integer");
            }
            V x{};
            if (!JsonCodec<V>::read(r, x)) return false;
            v.insert_or_assign(std::move(k), std::move(x));
        }
    }
    static void write(JsonWriter& w, const std::map<K, V, C, A>& v) {
        w.begin_object();
        for (const auto& [k, x] : v) {
            if constexpr (std::is_same_v<K, std::string>) {
                w.key(k);
            } else {
                char buf[24];
                const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, k);
                w.key(std::string_view(buf, static_cast<std::size_t>(end - buf)));
            }
            JsonCodec<V>::write(w, x);
        }
        w.end_object();
    }
};

// An optional value: null when absent.
template <class T>
struct JsonCodec<std::optional<T>> {
    static bool read(JsonReader& r, std::optional<T>& v) {
        if (r.take_null()) {
            v.reset();
            return true;
        }
        if (r.failed()) return false;
        T x{};
        if (!JsonCodec<T>::read(r, x)) return false;
        v = std::move(x);
        return true;
    }
    static void write(JsonWriter& w, const std::optional<T>& v) {
        if (v) JsonCodec<T>::write(w, *v);
        else w.null();
    }
};

// ---------------------------------------------------------------------------
// Records.

enum class Presence : std::uint8_t {
    Required,   // must be present in both forms
    Optional,   // may be missing from the object form (absent); present, maybe null, in the array form
    Defaulted,  // may be missing from the object form and cut from the end of the array form
    IfPresent,  // read as Optional; written only when it holds a value (see `field_if_present`)
};

template <class R>
struct FieldDesc {
    std::string_view name;
    bool (*read)(JsonReader&, R&);
    void (*write)(JsonWriter&, const R&);
    Presence presence = Presence::Required;
    bool (*present)(const R&) = nullptr;  // set for IfPresent: whether the key is written
};

template <class R>
struct RecordDesc {
    std::string_view expecting;        // "struct R": what a type error names
    std::string_view array_expecting;  // "struct R with N elements": what a length error names
    std::span<const FieldDesc<R>> fields;
    // The one record that refuses unknown keys and lets a repeated key
    // replace the earlier value.
    bool strict_keys = false;
};

namespace json_detail {

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

// "one of `a`, `b`, `c`" for three names or more, "`a` or `b`" for two.
std::string name_list(std::span<const std::string_view> names);

template <class R>
std::string field_names(const RecordDesc<R>& d) {
    std::vector<std::string_view> names;
    for (const auto& f : d.fields) names.push_back(f.name);
    return name_list(names);
}

template <class R>
bool read_object_form(JsonReader& r, R& out, const RecordDesc<R>& d) {
    if (!r.enter_object()) return false;
    std::uint64_t seen = 0;
    bool first = true;
    std::string_view key;
    for (;;) {
        const JsonReader::Step st = r.object_step(first, key);
        if (st == JsonReader::Step::Error) return false;
        if (st == JsonReader::Step::End) break;
        std::size_t i = 0;
        while (i < d.fields.size() && d.fields[i].name != key) ++i;
        if (i == d.fields.size()) {
            if (d.strict_keys)
                return r.fail("unknown field `" + std::string(key) + "`, expected " + field_names(d));
            if (!r.skip_value()) return false;
            continue;
        }
        const std::uint64_t bit = std::uint64_t{1} << i;
        if ((seen & bit) && !d.strict_keys) return r.fail("duplicate field `" + std::string(key) + "`");
        seen |= bit;
        if (!d.fields[i].read(r, out)) return false;
    }
    for (std::size_t i = 0; i < d.fields.size(); ++i)
        if (!(seen & (std::uint64_t{1} << i)) && d.fields[i].presence == Presence::Required)
            return r.fail("missing field `" + std::string(d.fields[i].name) + "`");
    return true;
}

template <class R>
bool read_array_form(JsonReader& r, R& out, const RecordDesc<R>& d) {
    if (!r.enter_array()) return false;
    bool first = true;
    for (std::size_t i = 0; i < d.fields.size(); ++i) {
        const JsonReader::Step st = r.array_step(first);
        if (st == JsonReader::Step::Error) return false;
        if (st == JsonReader::Step::End) {
            // Defaulted fields may be cut from the end; the first other
            // missing field is reported by its position.
            for (std::size_t j = i; j < d.fields.size(); ++j)
                if (d.fields[j].presence != Presence::Defaulted)
                    return r.fail(format("invalid length {}, expected {}", j, d.array_expecting));
            return true;
        }
        if (!d.fields[i].read(r, out)) return false;
    }
    return r.close_fixed_array();
}

}  // namespace json_detail

// A field whose value has its own codec.
template <auto Member, class Codec = JsonCodec<typename MemberTraits<decltype(Member)>::Type>>
constexpr auto field(std::string_view name, Presence presence = Presence::Required) {
    using R = typename MemberTraits<decltype(Member)>::Record;
    return FieldDesc<R>{name, [](JsonReader& r, R& rec) { return Codec::read(r, rec.*Member); },
                        [](JsonWriter& w, const R& rec) { Codec::write(w, rec.*Member); }, presence};
}

// An optional field whose key is written only when it holds a value (an
// absent value leaves no key, not a null); read as an optional field.
template <auto Member, class Codec = JsonCodec<typename MemberTraits<decltype(Member)>::Type>>
    requires json_detail::is_optional<typename MemberTraits<decltype(Member)>::Type>
constexpr auto field_if_present(std::string_view name) {
    using R = typename MemberTraits<decltype(Member)>::Record;
    FieldDesc<R> d = field<Member, Codec>(name, Presence::IfPresent);
    d.present = [](const R& rec) { return (rec.*Member).has_value(); };
    return d;
}

template <class R>
bool read_record(JsonReader& r, R& out, const RecordDesc<R>& d) {
    const int c = r.peek();
    if (c == '{') return json_detail::read_object_form(r, out, d);
    if (c == '[') return json_detail::read_array_form(r, out, d);
    return r.invalid_type(d.expecting);
}

template <class R>
void write_record(JsonWriter& w, const R& rec, const RecordDesc<R>& d) {
    w.begin_object();
    for (const auto& f : d.fields) {
        if (f.present && !f.present(rec)) continue;
        w.key(f.name);
        f.write(w, rec);
    }
    w.end_object();
}

// A codec declared in a header and defined from its descriptor in one source
// file: QUORVEL_JSON_CODEC(R) in the header, QUORVEL_RECORD_CODEC(R, desc) or
// QUORVEL_ENUM_CODEC(E, desc) in the source.
#define QUORVEL_JSON_CODEC(...)                                   \
    template <>                                                   \
    struct JsonCodec<__VA_ARGS__> {                               \
        static bool read(JsonReader& r, __VA_ARGS__& v);          \
        static void write(JsonWriter& w, const __VA_ARGS__& v);   \
    }
#define QUORVEL_RECORD_CODEC(T, DESC)                                                 \
    bool JsonCodec<T>::read(JsonReader& r, T& v) { return read_record(r, v, DESC); } \
    void JsonCodec<T>::write(JsonWriter& w, const T& v) { write_record(w, v, DESC); }
#define QUORVEL_ENUM_CODEC(T, DESC)                                                 \
    bool JsonCodec<T>::read(JsonReader& r, T& v) { return read_enum(r, v, DESC); } \
    void JsonCodec<T>::write(JsonWriter& w, const T& v) { write_enum(w, v, DESC); }

// A record codec from a descriptor: `struct JsonCodec<R> : RecordCodec<R, desc> {}`.
template <class R, const RecordDesc<R>& D>
struct RecordCodec {
    static bool read(JsonReader& r, R& v) { return read_record(r, v, D); }
    static void write(JsonWriter& w, const R& v) { write_record(w, v, D); }
};

// ---------------------------------------------------------------------------
// Enums.

enum class VariantShape : std::uint8_t { Unit, Struct, Newtype };

template <class E>
struct VariantDesc {
    std::string_view name;
    VariantShape shape = VariantShape::Unit;
    // Sets the variant in a fresh value and reads its content; for a variant
    // without data it only sets the variant (its null is read by read_enum).
    bool (*read)(JsonReader&, E&);
    // Writes the content of a variant with data.
    void (*write)(JsonWriter&, const E&);
};

template <class E>
struct EnumDesc {
    std::span<const VariantDesc<E>> variants;
    std::size_t (*index_of)(const E&);
};

template <class E>
void write_enum(JsonWriter& w, const E& v, const EnumDesc<E>& d) {
    const VariantDesc<E>& var = d.variants[d.index_of(v)];
    if (var.shape == VariantShape::Unit) {
        w.string(var.name);
        return;
    }
    w.begin_object();
    w.key(var.name);
    var.write(w, v);
    w.end_object();
}

namespace json_detail {

template <class E>
const VariantDesc<E>* find_variant(const EnumDesc<E>& d, std::string_view name) {
    for (const auto& v : d.variants)
        if (v.name == name) return &v;
    return nullptr;
}

template <class E>
bool unknown_variant(JsonReader& r, const EnumDesc<E>& d, std::string_view name) {
    std::vector<std::string_view> names;
    for (const auto& v : d.variants) names.push_back(v.name);
    return r.fail("unknown variant `" + std::string(name) + "`, expected " + name_list(names));
}

}  // namespace json_detail

template <class E>
bool read_enum(JsonReader& r, E& out, const EnumDesc<E>& d) {
    const int c = r.peek();
    if (c == '"') {
        std::string_view name;
        if (!r.read_string_view(name)) return false;
        const VariantDesc<E>* var = json_detail::find_variant(d, name);
        if (!var) return json_detail::unknown_variant(r, d, name);
        if (var->shape == VariantShape::Struct) return r.fail("invalid type: unit variant, expected struct variant");
        if (var->shape == VariantShape::Newtype) return r.fail("invalid type: unit variant, expected newtype variant");
        return var->read(r, out);  // a unit variant's reader only sets the variant
    }
    if (c != '{') {
        if (c < 0) return r.fail("EOF while parsing a value");
        return r.fail_here("expected value", "EOF while parsing a value");
    }
    if (!r.enter_object()) return false;
    bool first = true;
    std::string_view key;
    const JsonReader::Step st = r.object_step(first, key);
    if (st == JsonReader::Step::Error) return false;
    if (st == JsonReader::Step::End) return r.fail("expected value");
    const VariantDesc<E>* var = json_detail::find_variant(d, key);
    if (!var) return json_detail::unknown_variant(r, d, key);
    if (var->shape == VariantShape::Unit) {
        if (!r.read_unit()) return false;
    }
    if (!var->read(r, out)) return false;
    // The object holds the one variant and closes.
    const int close = r.peek();
    if (close == '}') return r.object_step(first, key) == JsonReader::Step::End;
    if (close < 0) return r.fail("EOF while parsing an object");
    return r.fail_here("expected value", "EOF while parsing an object");
}

template <class E, const EnumDesc<E>& D>
struct EnumCodec {
    static bool read(JsonReader& r, E& v) { return read_enum(r, v, D); }
    static void write(JsonWriter& w, const E& v) { write_enum(w, v, D); }
};

// ---------------------------------------------------------------------------
// Entry points.

template <class T>
std::string to_json_text(const T& v, JsonWriter::Layout layout = JsonWriter::Layout::Pretty) {
    JsonWriter w(layout);
    JsonCodec<T>::write(w, v);
    return w.take();
}

// A list of records as one array.
template <class T>
std::string list_to_json_text(std::span<const T> items, JsonWriter::Layout layout = JsonWriter::Layout::Pretty) {
    JsonWriter w(layout);
    w.begin_array();
    for (const T& x : items) JsonCodec<T>::write(w, x);
    w.end_array();
    return w.take();
}

// The in-memory value of the same form (object keys sorted, as every JSON
// value keeps them).
template <class T>
JsonValue to_json_value(const T& v) {
    JsonWriter w(JsonWriter::Layout::Value);
    JsonCodec<T>::write(w, v);
    return w.take_value();
}

template <class T>
Result<T> from_json_text(std::string_view text) {
    return read_json_text<T>(text, [](JsonReader& r, T& out) { return JsonCodec<T>::read(r, out); });
}

}  // namespace quorvel
