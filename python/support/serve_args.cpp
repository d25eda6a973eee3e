#include "python/support/serve_args.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include "core/util/parallel.hpp"
#include "core/util/pool_owner.hpp"
#include "python/support/export_bank.hpp"
#include "python/support/measure_settings.hpp"
#include "python/support/errors.hpp"

namespace qpy {

bool from_py(PyObject* o, LabelsArg& out) {
    out.obj = Ref::borrow(o);
    return true;
}

namespace {

// Distinct label texts in order of first appearance, each a view of a str
// object's text (alive while the call holds its arguments), found by an
// open-addressed hash. A text of at most 8 bytes is found by a key made of
// its bytes (and its length) alone, so finding it reads no text twice.
class TextCodes {
public:
    TextCodes() : slots_(64, 0), short_(64) {}

    std::size_t size() const noexcept { return texts_.size(); }
    std::string_view text(std::uint32_t code) const noexcept { return texts_[code]; }

    // The text's code, a new one (the next) for a text not seen before. The
    // search of a short text seen before is inlined into the row loops; the
    // rest is out of line.
    std::uint32_t code_of(std::string_view label) {
        if (label.size() > 8) return long_code(label);
        const std::uint64_t key = short_key(label);
        const auto len = static_cast<std::uint32_t>(label.size());
        const std::size_t mask = short_.size() - 1;
        std::size_t at = short_hash(key, len) & mask;
        for (;; at = (at + 1) & mask) {
            const ShortSlot& s = short_[at];
            if (s.code_plus_one == 0) break;
            if (s.key == key && s.len == len) return s.code_plus_one - 1;
        }
        return add_short(label, key, at);
    }

private:
    struct ShortSlot {
        std::uint64_t key = 0;
        std::uint32_t code_plus_one = 0;  // 0: empty
        std::uint32_t len = 0;
    };

    // One word that tells apart every text of one length up to 8 bytes: from
    // 4 bytes on, the first four and the last four (overlapping, they cover
    // the text), below that the first, middle and last byte. Fixed-size loads,
    // so no copy call sits on the path of every row.
    static std::uint64_t short_key(std::string_view s) noexcept {
        const char* p = s.data();
        const std::size_t len = s.size();
        if (len >= 4) {
            std::uint32_t head = 0, tail = 0;
            std::memcpy(&head, p, 4);
            std::memcpy(&tail, p + len - 4, 4);
            return head | (std::uint64_t{tail} << 32);
        }
        if (len == 0) return 0;
        const auto* b = reinterpret_cast<const unsigned char*>(p);
        return b[0] | (std::uint64_t{b[len >> 1]} << 8) | (std::uint64_t{b[len - 1]} << 16);
    }
    static std::size_t short_hash(std::uint64_t key, std::size_t len) noexcept {
        return static_cast<std::size_t>(((key ^ len) * 0x9E3779B97F4A7C15ULL) >> 32);
    }

    // A short text not seen before, whose search ended at the free slot `at`.
    [[gnu::noinline]] std::uint32_t add_short(std::string_view label, std::uint64_t key, std::size_t at) {
        const auto len = static_cast<std::uint32_t>(label.size());
        const std::uint32_t code = add(label);
        if (2 * ++short_count_ > short_.size()) {
            std::vector<ShortSlot> old(2 * short_.size());
            old.swap(short_);
            for (const ShortSlot& s : old)
                if (s.code_plus_one != 0) put_short(s);
            put_short({key, code + 1, len});
        } else {
            short_[at] = {key, code + 1, len};
        }
        return code;
    }
    [[gnu::noinline]] std::uint32_t long_code(std::string_view label) {
        const std::uint64_t h = hash(label);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = h & mask;; at = (at + 1) & mask) {
            const std::uint32_t slot = slots_[at];
            if (slot == 0) break;
            if (texts_[slot - 1] == label) return slot - 1;
        }
        const std::uint32_t code = add(label);
        if (2 * ++long_count_ > slots_.size()) {
            rehash(slots_.size() * 2);
        } else {
            place(code);
        }
        return code;
    }
    void put_short(const ShortSlot& s) {
        const std::size_t mask = short_.size() - 1;
        std::size_t at = short_hash(s.key, s.len) & mask;
        while (short_[at].code_plus_one != 0) at = (at + 1) & mask;
        short_[at] = s;
    }

    std::uint32_t add(std::string_view label) {
        texts_.push_back(label);
        return static_cast<std::uint32_t>(texts_.size() - 1);
    }
    static std::uint64_t hash(std::string_view s) noexcept {
        std::uint64_t h = 0xcbf29ce484222325ULL;
        for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ULL;
        return h ^ (h >> 29);
    }
    void place(std::uint32_t code) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t at = hash(texts_[code]) & mask;
        while (slots_[at] != 0) at = (at + 1) & mask;
        slots_[at] = code + 1;
    }
    void rehash(std::size_t size) {
        slots_.assign(size, 0);
        for (std::uint32_t c = 0; c < texts_.size(); ++c)
            if (texts_[c].size() > 8) place(c);
    }

    std::vector<std::string_view> texts_;
    std::vector<std::uint32_t> slots_;  // code + 1 of a text longer than 8 bytes; 0 is empty
    std::size_t long_count_ = 0;
    std::vector<ShortSlot> short_;
    std::size_t short_count_ = 0;
};

// Rows per chunk of a label column; a column of fewer than two chunks is
// read on the calling thread.
constexpr std::size_t kLabelChunkRows = 8192;
// A row left to the calling thread (see plain_text).
constexpr std::uint32_t kLeftOver = 0xFFFFFFFFu;

// The text of a str read with plain loads only, so any thread may read it
// while the interpreter lock is held for it: ASCII text as it is stored,
// other text through the UTF-8 form the object already caches. Anything else
// (another type, text whose UTF-8 form is not made yet) is left to the
// calling thread.
inline bool plain_text(PyObject* item, std::string_view& out) noexcept {
    if (item == nullptr || !PyUnicode_Check(item)) return false;
#if PY_VERSION_HEX < 0x030C0000
    if (!PyUnicode_IS_READY(item)) return false;
#endif
    const auto* head = reinterpret_cast<const PyASCIIObject*>(item);
    if (head->state.ascii) {
        out = std::string_view(static_cast<const char*>(PyUnicode_DATA(item)), static_cast<std::size_t>(head->length));
        return true;
    }
    const auto* compact = reinterpret_cast<const PyCompactUnicodeObject*>(item);
    if (compact->utf8 == nullptr) return false;
    out = std::string_view(compact->utf8, static_cast<std::size_t>(compact->utf8_length));
    return true;
}

// The items of one label column, alive while `holder` is.
struct ColumnItems {
    Ref holder;
    PyObject* const* items = nullptr;
    std::size_t n = 0;
};

// One label column while it is read: its items and its rows' codes.
struct ColumnRead {
    PyObject* const* items = nullptr;
    std::size_t n = 0;
    std::uint32_t* codes = nullptr;
};

// What one stretch of rows of one column read: the codes of its rows index
// `labels`; `left` of its rows were left to the calling thread.
struct StretchLabels {
    TextCodes labels;
    std::size_t left = 0;
};

// A direct-mapped memory of recently seen objects: a column that repeats one
// object is spared both the hash and the read of its text. Where every row
// holds its own object it never hits and only costs, so after a block of
// rows with few hits it rests for a while, then looks again. An entry stays
// true while resting (the objects outlive the call), so the codes do not
// depend on when it looks.
class SeenObjects {
public:
    static constexpr std::size_t kBlockRows = 512;

    bool on() const noexcept { return rest_ == 0; }
    std::size_t at(PyObject* item) const noexcept {
        return (reinterpret_cast<std::uintptr_t>(item) >> 4) & (kSize - 1);
    }
    bool find(PyObject* item, std::size_t at, std::uint32_t& code) noexcept {
        if (obj_[at] != item || item == nullptr) return false;
        ++hits_;
        code = code_[at];
        return true;
    }
    void keep(PyObject* item, std::size_t at, std::uint32_t code) noexcept {
        obj_[at] = item;
        code_[at] = code;
    }
    // After each block of rows: rest when fewer than one in 16 rows hit.
    void end_block() noexcept {
        if (rest_ > 0) {
            --rest_;
        } else if (hits_ * 16 < kBlockRows) {
            rest_ = kRestBlocks;
        }
        hits_ = 0;
    }

private:
    static constexpr std::size_t kSize = 256;
    static constexpr std::size_t kRestBlocks = 15;
    PyObject* obj_[kSize] = {};
    std::uint32_t code_[kSize] = {};
    std::size_t hits_ = 0;
    std::size_t rest_ = 0;
};

// The code of one item of a column in `labels`, kLeftOver for an item the
// calling thread reads.
inline std::uint32_t item_code(PyObject* item, SeenObjects& seen, StretchLabels& labels) {
    std::uint32_t code = kLeftOver;
    if (!seen.on()) {
        std::string_view text;
        if (plain_text(item, text)) return labels.labels.code_of(text);
        ++labels.left;
        return code;
    }
    const std::size_t at = seen.at(item);
    if (seen.find(item, at, code)) {
        labels.left += code == kLeftOver;
        return code;
    }
    std::string_view text;
    if (plain_text(item, text)) {
        code = labels.labels.code_of(text);
    } else {
        ++labels.left;
    }
    seen.keep(item, at, code);
    return code;
}

// Rows [lo, hi) of every column: the codes of their labels into `out[j]`'s
// labels (the column's own when one stretch reads all its rows), kLeftOver
// for the rows the calling thread reads. The rows are visited across the
// columns, row by row: objects made together (one row's fields) lie
// together, so each stretch of memory is read once.
void read_label_rows(std::span<const ColumnRead> cols, std::size_t lo, std::size_t hi,
                     std::span<StretchLabels> out) {
    std::vector<SeenObjects> seen(cols.size());
    // The str objects lie scattered in memory and each read costs a miss:
    // ask for both lines of every object a few rows ahead. Further ahead
    // only queues more requests than the core keeps in flight.
    constexpr std::size_t kAhead = 8;
    for (std::size_t block = lo; block < hi; block += SeenObjects::kBlockRows) {
        const std::size_t block_end = std::min(hi, block + SeenObjects::kBlockRows);
        for (std::size_t i = block; i < block_end; ++i) {
            for (std::size_t j = 0; j < cols.size(); ++j) {
                const ColumnRead& col = cols[j];
                if (i + kAhead < std::min(hi, col.n)) {
                    const char* next = reinterpret_cast<const char*>(col.items[i + kAhead]);
                    __builtin_prefetch(next);
                    __builtin_prefetch(next + 63);
                }
                if (i < col.n) col.codes[i] = item_code(col.items[i], seen[j], out[j]);
            }
        }
        for (SeenObjects& s : seen) s.end_block();
    }
}

// Rows [lo, hi) of column `col` moved from a stretch's codes onto the
// column's through `map`.
void to_column_codes(const ColumnRead& col, const std::vector<std::uint32_t>& map, std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < std::min(hi, col.n); ++i)
        if (col.codes[i] != kLeftOver) col.codes[i] = map[col.codes[i]];
}

// Rows read on this thread before the chunks: every chunk starts from their
// labels, so that a chunk holding no other label already writes the
// column's codes and its rows need no second pass.
constexpr std::size_t kFirstRows = 1024;

void read_first_rows(std::span<const ColumnRead> cols, std::span<StretchLabels> columns) {
    for (std::size_t j = 0; j < cols.size(); ++j) {
        for (std::size_t i = 0; i < std::min(cols[j].n, kFirstRows); ++i) {
            std::string_view text;
            if (plain_text(cols[j].items[i], text)) columns[j].labels.code_of(text);
        }
    }
}

// Chunk c's labels merged into the columns' labels: per column, each chunk
// code's column code; empty where they are the same.
std::vector<std::vector<std::uint32_t>> merge_chunk_labels(std::span<const StretchLabels> chunk,
                                                           std::span<StretchLabels> columns) {
    std::vector<std::vector<std::uint32_t>> to_column(chunk.size());
    for (std::size_t j = 0; j < chunk.size(); ++j) {
        const TextCodes& labels = chunk[j].labels;
        std::vector<std::uint32_t> map(labels.size());
        bool same = true;
        for (std::uint32_t k = 0; k < labels.size(); ++k) {
            map[k] = columns[j].labels.code_of(labels.text(k));
            same = same && map[k] == k;
        }
        if (!same) to_column[j] = std::move(map);
        columns[j].left += chunk[j].left;
    }
    return to_column;
}

// Chunks of rows read in parallel, each into its own labels (starting from
// those of the first rows), then merged in chunk order into the columns'
// labels; the rows of a chunk whose codes differ from the column's are moved
// onto them.
void read_label_chunks(std::span<const ColumnRead> cols, std::size_t n_max, std::span<StretchLabels> columns) {
    const std::size_t n_chunks = quorvel::chunk_count(n_max, kLabelChunkRows);
    const std::size_t width = cols.size();
    std::vector<StretchLabels> chunks(n_chunks * width);
    for (std::size_t c = 0; c < n_chunks; ++c)
        for (std::size_t j = 0; j < width; ++j) chunks[c * width + j].labels = columns[j].labels;
    quorvel::each_row_chunk(n_max, kLabelChunkRows, [&](std::size_t c, std::size_t lo, std::size_t hi) {
        read_label_rows(cols, lo, hi, std::span(chunks).subspan(c * width, width));
    });
    std::vector<std::vector<std::vector<std::uint32_t>>> to_column(n_chunks);
    bool moved = false;
    for (std::size_t c = 0; c < n_chunks; ++c) {
        to_column[c] = merge_chunk_labels(std::span(chunks).subspan(c * width, width), columns);
        for (const auto& map : to_column[c]) moved = moved || !map.empty();
    }
    if (!moved) return;
    quorvel::each_row_chunk(n_max, kLabelChunkRows, [&](std::size_t c, std::size_t lo, std::size_t hi) {
        for (std::size_t j = 0; j < width; ++j)
            if (!to_column[c][j].empty()) to_column_codes(cols[j], to_column[c][j], lo, hi);
    });
}

// The rows of column j left over, read in row order on the calling thread
// (so the first refused row is the one reported).
bool read_left_over(const ColumnRead& col, std::size_t j, std::size_t left_over, TextCodes& column_codes) {
    for (std::size_t i = 0; left_over > 0 && i < col.n; ++i) {
        if (!no_signal_at(i)) return false;
        if (col.codes[i] != kLeftOver) continue;
        --left_over;
        // An object array may hold a null item, which reads as None.
        PyObject* item = col.items[i] ? col.items[i] : Py_None;
        if (!PyUnicode_Check(item)) return label_type_error(j, static_cast<Py_ssize_t>(i), item);
        Py_ssize_t len = 0;
        const char* text = PyUnicode_AsUTF8AndSize(item, &len);
        if (!text) return false;
        col.codes[i] = column_codes.code_of(std::string_view(text, static_cast<std::size_t>(len)));
    }
    return true;
}

// The columns of `items`: their rows read (in parallel chunks on `pool`),
// then per column in column order its left-over rows read (so the first
// refused row of the first column holding one is the one reported).
bool read_label_items(std::span<const ColumnItems> items, tbb::task_arena* pool, const Beside& beside,
                      std::vector<LabelDictColumn>& out) {
    std::vector<ColumnRead> cols(items.size());
    std::size_t n_max = 0;
    for (std::size_t j = 0; j < items.size(); ++j) {
        ColumnRead& col = cols[j];
        col.n = items[j].n;
        col.items = items[j].items;
        out[j].codes.resize(col.n);
        col.codes = out[j].codes.data();
        n_max = std::max(n_max, col.n);
    }
    std::vector<StretchLabels> columns(cols.size());
    // Only these loops run in the pool (no Python call in them); everything
    // that calls into Python stays on this thread, which holds the lock.
    // Read on this thread, one stretch holds every row: its codes are the
    // columns' own from the start.
    if (pool == nullptr || quorvel::chunk_count(n_max, kLabelChunkRows) < 2) {
        // With the lock held: a pending signal is looked for between blocks.
        for (std::size_t lo = 0; lo < n_max; lo += kSignalItems) {
            if (lo > 0 && PyErr_CheckSignals() != 0) return false;
            read_label_rows(cols, lo, std::min(n_max, lo + kSignalItems), columns);
        }
        if (beside) beside();
    } else {
        read_first_rows(cols, columns);
        auto read = [&] { read_label_chunks(cols, n_max, columns); };
        if (beside) {
            run_in_beside(*pool, read, beside);
        } else {
            run_in(*pool, read);
        }
    }
    for (std::size_t j = 0; j < cols.size(); ++j) {
        TextCodes& labels = columns[j].labels;
        if (!read_left_over(cols[j], j, columns[j].left, labels)) return false;
        out[j].labels.reserve(labels.size());
        for (std::uint32_t k = 0; k < labels.size(); ++k) out[j].labels.emplace_back(labels.text(k));
    }
    return true;
}

// Column j's items: those of a one-dimensional object array as it stores
// them (no list is made, so no item is touched before it is read), else the
// items of the sequence as iteration gives them.
bool column_items(PyObject* column, std::size_t j, ColumnItems& out) {
    // Exactly an array: a subclass may give other items when iterated.
    if (PyArray_CheckExact(column)) {
        auto* a = reinterpret_cast<PyArrayObject*>(column);
        if (PyArray_NDIM(a) == 1 && PyArray_TYPE(a) == NPY_OBJECT &&
            (PyArray_DIM(a, 0) <= 1 || PyArray_STRIDE(a, 0) == static_cast<npy_intp>(sizeof(PyObject*)))) {
            out.holder = Ref::borrow(column);
            out.items = static_cast<PyObject* const*>(PyArray_DATA(a));
            out.n = static_cast<std::size_t>(PyArray_DIM(a, 0));
            return true;
        }
    }
    out.holder = label_items_of(column, j);
    if (!out.holder) return false;
    out.items = PySequence_Fast_ITEMS(out.holder.get());
    out.n = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(out.holder.get()));
    return true;
}

bool read_label_columns(PyObject* cat_x, tbb::task_arena* pool, const Beside& beside, LabelDictColumns& out) {
    Ref fast = label_columns_of(cat_x);
    if (!fast) return false;
    const auto n = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(fast.get()));
    // Columns up to the first that is no sequence are read; that column's
    // error is the call's only when none of them holds a refused row.
    std::vector<ColumnItems> items;
    items.reserve(n);
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    for (std::size_t j = 0; j < n; ++j) {
        ColumnItems column;
        if (!column_items(PySequence_Fast_GET_ITEM(fast.get(), static_cast<Py_ssize_t>(j)), j, column)) {
            PyErr_Fetch(&type, &value, &trace);
            break;
        }
        items.push_back(std::move(column));
    }
    std::vector<LabelDictColumn> columns(items.size());
    if (!read_label_items(items, pool, beside, columns)) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(trace);
        return false;
    }
    if (type != nullptr) {
        PyErr_Restore(type, value, trace);
        return false;
    }
    out.columns = std::move(columns);
    return true;
}

// The pool a serving call of n_jobs will run in, when this call may use it
// to read labels: none for a refused width or in a forked process.
std::optional<Pool> label_pool(std::optional<std::size_t> n_jobs) {
    if (n_jobs && *n_jobs <= 1) return std::nullopt;
    if (!quorvel::pools_usable() || !fork_guard()) return std::nullopt;
    if (!n_jobs) return Pool();
    // The serving pools' mutex is only ever taken with the lock released.
    ReleaseGil unlocked;
    auto pool = serve_pool(*n_jobs);
    if (!pool) return std::nullopt;
    return *pool;
}

}  // namespace

std::optional<LabelDictColumns> read_labels(const LabelsArg& cat_x, std::optional<std::size_t> n_jobs,
                                            const Beside& beside) {
    LabelDictColumns out;
    // Parallel loops with the lock held: the workers never ask for it.
    const std::optional<Pool> pool = label_pool(n_jobs);
    tbb::task_arena* arena = pool ? (*pool ? pool->get() : &default_pool()) : nullptr;
    if (!read_label_columns(cat_x.obj.get(), arena, beside, out)) {
        note_processing("cat_x");
        return std::nullopt;
    }
    return out;
}

std::optional<std::optional<LabelDictColumns>> read_labels(const std::optional<LabelsArg>& cat_x,
                                                           std::optional<std::size_t> n_jobs) {
    if (!cat_x) return std::optional<LabelDictColumns>{};
    auto labels = read_labels(*cat_x, n_jobs, {});
    if (!labels) return std::nullopt;
    return std::optional<LabelDictColumns>{std::move(*labels)};
}

PyObject* labels_error_first(const std::optional<LabelsArg>& cat_x) {
    if (!cat_x) return nullptr;
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    LabelDictColumns ignored;
    if (!read_label_columns(cat_x->obj.get(), nullptr, {}, ignored)) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(trace);
        note_processing("cat_x");
        return nullptr;
    }
    PyErr_Restore(type, value, trace);
    return nullptr;
}

bool from_py(PyObject* o, CodesArg& out) {
    if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 2) {
        const std::string msg = "expected a (codes, labels) tuple, got '" + type_name(o) + "'";
        set_error(PyExc_TypeError, msg);
        return false;
    }
    CodesArg v;
    if (!from_py(PyTuple_GET_ITEM(o, 0), v.codes) || !from_py(PyTuple_GET_ITEM(o, 1), v.labels)) return false;
    out = std::move(v);
    return true;
}

namespace {

bool both_given(bool cat_x, const std::optional<CodesArgs>& cat_codes) {
    if (!cat_x || !cat_codes) return false;
    PyErr_SetString(PyExc_ValueError, "pass categorical columns as cat_x or as cat_codes, not both");
    return true;
}

std::optional<std::vector<CodeColumn>> code_columns(const CodesArgs& cat_codes) {
    std::vector<CodeColumn> columns;
    columns.reserve(cat_codes.size());
    for (const CodesArg& c : cat_codes) {
        auto codes = array1_to_vec_u32(c.codes, "cat_codes");
        if (!codes) return std::nullopt;
        columns.push_back({std::move(*codes), c.labels});
    }
    return columns;
}

}  // namespace

std::optional<ServeCatsInput> serve_cats(std::optional<LabelDictColumns>&& cat_x,
                                         const std::optional<CodesArgs>& cat_codes) {
    if (both_given(cat_x.has_value(), cat_codes)) return std::nullopt;
    if (cat_x) return ServeCatsInput{std::move(*cat_x)};
    if (!cat_codes) return ServeCatsInput{std::optional<LabelColumns>{}};
    auto columns = code_columns(*cat_codes);
    if (!columns) return std::nullopt;
    return ServeCatsInput{std::move(*columns)};
}

std::optional<ServeCatsInput> serve_cats(std::optional<LabelColumns>&& cat_x, const std::optional<CodesArgs>& cat_codes) {
    if (both_given(cat_x.has_value(), cat_codes)) return std::nullopt;
    if (!cat_codes) return ServeCatsInput{std::move(cat_x)};
    auto columns = code_columns(*cat_codes);
    if (!columns) return std::nullopt;
    return ServeCatsInput{std::move(*columns)};
}

namespace {

template <class Labels>
std::optional<Rows> take_rows_of(const ReadArray<float, 2>& x, std::optional<Labels>&& cat_x,
                                 const std::optional<CodesArgs>& cat_codes) {
    auto columns = raw_columns_from_array(x);
    if (!columns) return std::nullopt;
    auto cats = serve_cats(std::move(cat_x), cat_codes);
    if (!cats) return std::nullopt;
    return Rows{std::move(*columns), std::move(*cats), static_cast<std::size_t>(PyArray_DIM(x.get(), 0))};
}

}  // namespace

std::optional<Rows> take_rows(const ReadArray<float, 2>& x, std::optional<LabelColumns>&& cat_x,
                              const std::optional<CodesArgs>& cat_codes) {
    return take_rows_of(x, std::move(cat_x), cat_codes);
}

std::optional<TiledRows> take_tiled_rows(const ReadArray<float, 2>& x, std::optional<LabelDictColumns>&& cat_x,
                                         const std::optional<CodesArgs>& cat_codes) {
    auto layout = x_layout(x);
    if (!layout) return std::nullopt;
    auto cats = serve_cats(std::move(cat_x), cat_codes);
    if (!cats) return std::nullopt;
    return TiledRows{*layout, std::move(*cats)};
}

namespace {

// cat_x read on the pool while this thread makes what `make` makes of x
// (its copy or its layout, or nothing, with a Python error set); x's error,
// kept aside meanwhile, comes after any error in cat_x.
template <class Made, class Make>
std::optional<std::pair<LabelDictColumns, Made>> labels_beside(const LabelsArg& cat_x, std::optional<std::size_t> n_jobs,
                                                               Make&& make) {
    std::optional<Made> made;
    bool ran = false;
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    const Beside beside = [&] {
        ran = true;
        made = make();
        if (!made) PyErr_Fetch(&type, &value, &trace);
    };
    auto labels = read_labels(cat_x, n_jobs, beside);
    if (labels && !ran) beside();
    if (!labels || !made) {
        if (labels) {
            PyErr_Restore(type, value, trace);
        } else {
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(trace);
        }
        return std::nullopt;
    }
    return std::pair{std::move(*labels), std::move(*made)};
}

}  // namespace

std::optional<TiledRows> take_tiled_rows(const ReadArray<float, 2>& x, const std::optional<LabelsArg>& cat_x,
                                         const std::optional<CodesArgs>& cat_codes, std::optional<std::size_t> n_jobs) {
    if (!cat_x) return take_tiled_rows(x, std::optional<LabelDictColumns>{}, cat_codes);
    auto read = labels_beside<XLayout>(*cat_x, n_jobs, [&] { return x_layout(x); });
    if (!read) return std::nullopt;
    auto cats = serve_cats(std::optional<LabelDictColumns>{std::move(read->first)}, cat_codes);
    if (!cats) return std::nullopt;
    return TiledRows{read->second, std::move(*cats)};
}
std::optional<Rows> take_rows(const ReadArray<float, 2>& x, std::optional<LabelDictColumns>&& cat_x,
                              const std::optional<CodesArgs>& cat_codes) {
    return take_rows_of(x, std::move(cat_x), cat_codes);
}
std::optional<Rows> take_rows(const ReadArray<float, 2>& x, const std::optional<LabelsArg>& cat_x,
                              const std::optional<CodesArgs>& cat_codes, std::optional<std::size_t> n_jobs) {
    if (!cat_x) return take_rows_of(x, std::optional<LabelDictColumns>{}, cat_codes);
    auto read = labels_beside<std::vector<std::vector<float>>>(*cat_x, n_jobs, [&] { return raw_columns_from_array(x); });
    if (!read) return std::nullopt;
    auto cats = serve_cats(std::optional<LabelDictColumns>{std::move(read->first)}, cat_codes);
    if (!cats) return std::nullopt;
    return Rows{std::move(read->second), std::move(*cats), static_cast<std::size_t>(PyArray_DIM(x.get(), 0))};
}

std::optional<ExplainMeasure> explain_measure(const MeasureSettings& measure,
                                              const std::optional<ReadArray<float, 1>>& weight,
                                              const std::optional<ReadArray<float, 1>>& exposure) {
    ExplainMeasure out;
    if (measure.ref_measure) {
        auto parsed = parse_ref_measure(measure);
        if (!parsed) {
            py_err(std::move(parsed).error());
            return std::nullopt;
        }
        out.measure = *parsed;
    }
    auto mass = combined_explain_weight(weight, exposure);
    if (!mass) return std::nullopt;
    out.mass = std::move(*mass);
    return out;
}

}  // namespace qpy
