// Serving binning: raw numeric and categorical columns binned against a
// fitted model's own grids, provenance and categorical encoders.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "../cat/encoder.hpp"
#include "../error.hpp"
#include "../data/bin.hpp"
#include "../data/grid.hpp"

namespace quorvel {

// Categorical serving input: label columns or code columns, one per
// categorical channel (all channels of one raw feature carry the same data).
struct ServeCategoricalInput {
    std::variant<std::vector<ServeCategoricalColumn>, std::vector<ServeCategoricalCodes>> columns;

    static ServeCategoricalInput labels(std::vector<ServeCategoricalColumn> cols) { return {std::move(cols)}; }
    static ServeCategoricalInput codes(std::vector<ServeCategoricalCodes> cols) { return {std::move(cols)}; }
    static ServeCategoricalInput none() { return {std::vector<ServeCategoricalColumn>{}}; }
};

// Hashes owned and borrowed label texts alike, so an owned map is searched
// with a borrowed label without copying it.
struct LabelHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Owned label -> encoding map of one categorical channel.
using CatLabelMap = std::unordered_map<std::string, float, LabelHash, std::equal_to<>>;

// Label maps of every axis of a model: an entry for each categorical axis,
// none for the others. Built once (a table model's serving cache keeps it)
// and then only read, so concurrent serving calls share it without locking.
struct CatServeMaps {
    std::vector<std::optional<CatLabelMap>> maps;  // one per provenance entry

    static Result<CatServeMaps> build(std::span<const AxisProvenance> provenance, const CatEncoderStore& store);
};

// Serving rows at or above this count bin one axis per task on the current
// pool; smaller batches stay on the calling thread.
inline constexpr std::size_t kServeParallelRows = 16384;

// Bins every axis of a model. The result's grids and provenance are copies of
// the model's. A label absent from its channel's map (never seen in
// training) takes the encoder's base encoding.
Result<BinnedMatrix> bin_serve_impl(std::span<const NumericColumn> numeric, const ServeCategoricalInput& categorical,
                                    std::span<const BorderGrid> grids, std::span<const AxisProvenance> provenance,
                                    const CatEncoderStore& encoders, const CatServeMaps* maps = nullptr);

}  // namespace quorvel
