// Categorical encoder records: the per-channel settings, the row-term pair
// every target statistic is summed from, fitted levels, fitted encoders and
// the store of all encoders of a model.
//
// A categorical raw feature enters the trees as one ordered numeric axis per
// channel: channel 0 encodes the mean target statistic, channel 1 a log-scaled
// level count, channel 2 + k the frequency of class k. Every fitted encoder is
// immutable once built.
#pragma once

#include <cstdint>
#include <map>
#include <new>
#include <stdexcept>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "../data/bin.hpp"
#include "../data/grid.hpp"
#include "../error.hpp"

namespace quorvel {

// Label of the pooled rare level. Never accepted as a user label.
inline constexpr std::string_view kRareLabel = "__quorvel_rare__";

// ---------------------------------------------------------------------------
// Settings of one channel.

enum class LeakageKind : std::uint8_t { Ordered = 0, KFold = 1, LeaveOneOut = 2 };

// How the training-time encodings of a target channel are kept free of each
// row's own target. `n_perms` belongs to Ordered, `k` to KFold.
struct LeakageScheme {
    LeakageKind kind = LeakageKind::KFold;
    std::uint32_t n_perms = 0;
    std::uint32_t k = 5;

    static LeakageScheme ordered(std::uint32_t n_perms) { return {LeakageKind::Ordered, n_perms, 0}; }
    static LeakageScheme kfold(std::uint32_t k) { return {LeakageKind::KFold, 0, k}; }
    static LeakageScheme leave_one_out() { return {LeakageKind::LeaveOneOut, 0, 0}; }

    bool operator==(const LeakageScheme& o) const {
        if (kind != o.kind) return false;
        if (kind == LeakageKind::Ordered) return n_perms == o.n_perms;
        if (kind == LeakageKind::KFold) return k == o.k;
        return true;
    }
};

enum class SmoothKind : std::uint8_t { Fixed = 0, Auto = 1 };

// Shrinkage strength: a pseudo-weight given to the base. `m` belongs to Fixed.
struct Smooth {
    SmoothKind kind = SmoothKind::Auto;
    float m = 0.0f;

    static Smooth fixed(float m) { return {SmoothKind::Fixed, m}; }
    static Smooth automatic() { return {SmoothKind::Auto, 0.0f}; }
    bool is_auto() const { return kind == SmoothKind::Auto; }

    bool operator==(const Smooth& o) const { return kind == o.kind && (kind == SmoothKind::Auto || m == o.m); }
};

enum class CatTargetKind : std::uint8_t { Mean = 0, LogMean = 1, Count = 2, ClassFreq = 3 };

// The statistic a channel encodes per level. `class_index` (the class of a
// multiclass target) belongs to ClassFreq.
struct CatTarget {
    CatTargetKind kind = CatTargetKind::Mean;
    std::uint32_t class_index = 0;

    static CatTarget mean() { return {CatTargetKind::Mean, 0}; }
    static CatTarget log_mean() { return {CatTargetKind::LogMean, 0}; }
    static CatTarget count() { return {CatTargetKind::Count, 0}; }
    static CatTarget class_freq(std::uint32_t k) { return {CatTargetKind::ClassFreq, k}; }

    bool operator==(const CatTarget& o) const {
        return kind == o.kind && (kind != CatTargetKind::ClassFreq || class_index == o.class_index);
    }
};

struct TsConfig {
    LeakageScheme leakage = LeakageScheme::kfold(5);
    Smooth smooth = Smooth::automatic();
    CatTarget target = CatTarget::mean();
    std::uint32_t target_borders = 16;   // > 0; not read by the fitting
    std::uint32_t one_hot_max_size = 16;  // pooled level counts 3..=this take the direct path
    float min_data_per_group = 10.0f;     // rare-pooling mass threshold; 0 disables pooling

    // First failing check as an InvalidConfig error.
    Status validate() const;

    bool operator==(const TsConfig&) const = default;
};

// ---------------------------------------------------------------------------
// Row terms and fitted records.

// One row's (or a sum of rows') contribution to a level statistic
// sum_wy / sum_w.
struct CatRowTerm {
    double sum_wy = 0.0;
    double sum_w = 0.0;
    bool operator==(const CatRowTerm&) const = default;
};

struct CatLevel {
    std::string label;                 // a raw label, or kRareLabel
    std::vector<std::string> members;  // raw labels mapping here (ascending bytes for the rare level)
    float encoding = 0.0f;             // finite
    std::uint8_t bin = 0;              // 1..=254 once bins are assigned
    float weight = 0.0f;               // the level's fitting mass

    bool operator==(const CatLevel&) const = default;
};

// Label text -> encoding, borrowing the encoder's strings.
using CatEncodingMap = std::unordered_map<std::string_view, float>;

// The same map owning its keys (for caches that outlive or move with the
// encoder); looked up by string_view without a copy.
struct CatLabelHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using CatOwnedEncodingMap = std::unordered_map<std::string, float, CatLabelHash, std::equal_to<>>;

struct CatEncoder {
    FeatureId raw;
    TsEncodingId id;
    std::vector<CatLevel> levels;  // sorted by encoding (total order), ties by label bytes
    float base = 0.0f;             // prior encoding; also the encoding of unseen labels
    TsConfig config;               // a target channel stores the strength actually used

    // The channel's grid, rebuilt from the levels; refuses an encoder that
    // breaks the record invariants.
    Result<BorderGrid> border_grid() const;
    // Every level label and member label -> its level's encoding. The map
    // borrows the encoder's strings and is valid while the encoder lives.
    CatEncodingMap encoding_map() const;
    CatOwnedEncodingMap owned_encoding_map() const;

    bool operator==(const CatEncoder&) const = default;
};

struct CatEncoderStore {
    std::vector<CatEncoder> encoders;  // one per (raw feature, channel), in training-binning order

    // First encoder with this raw feature and channel, or null.
    const CatEncoder* find(FeatureId raw, TsEncodingId id) const;

    // Per raw id (ascending): every raw label the model knows, in first-seen
    // order. The reserved rare label is never listed; labels pooled into it are.
    static std::map<std::uint32_t, std::vector<std::string>> known_labels(const CatEncoderStore& store);
    // Per raw id: the members of its rare level, from the first encoder of the
    // feature that has a non-empty one.
    static std::map<std::uint32_t, std::vector<std::string>> rare_members(const CatEncoderStore& store);

    bool operator==(const CatEncoderStore&) const = default;
};

// One categorical channel handed to the training binning (borrowed for one
// call). Every channel of one raw feature carries the same labels and raw id.
struct CategoricalColumn {
    std::span<const std::string> labels;
    TsConfig config;
    FeatureId raw;
    TsEncodingId encoding;
};

// Runs f() (returning a Result or Status), turning an allocation failure
// inside a standard container into the engine's "{name} allocation failed"
// error: no exception leaves the engine.
template <class F>
auto catch_allocation(std::string_view name, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return fail(QmError::allocation_failed(name));
    } catch (const std::length_error&) {
        return fail(QmError::allocation_failed(name));
    }
}

// (sum_wy + base*m) / (sum_w + m) rounded to f32, with the input checks every
// level encoding of a target channel goes through. `smooth` must be Fixed.
Result<float> shrunken_encoding(Smooth smooth, double sum_wy, double sum_w, float base);

}  // namespace quorvel
