// The reference-measure keywords that every explanation, export, prune and
// banding member takes, always together and in the same order: their
// defaults, their place in an argument table and the measure they name.
#pragma once

#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/tables/bank.hpp"
#include "python/support/args.hpp"

namespace qpy {

inline constexpr float kDefaultLaplace = 1.0f;
inline constexpr float kDefaultMeasureFloor = 0.001f;

struct MeasureSettings {
    std::optional<std::string> ref_measure;      // None: the product marginals
    float laplace = kDefaultLaplace;             // pseudo-count of the product marginals
    float measure_floor = kDefaultMeasureFloor;  // floor of the exposure marginals
};

// The measure `ref_measure` names ("product", "uniform", "joint",
// "exposure", ...; case and '-' ignored), with `laplace` or `measure_floor`
// as its parameter; both are range-checked where the measure is used.
quorvel::Result<quorvel::RefMeasure> parse_ref_measure(const MeasureSettings& s);

// "ref_measure, laplace, measure_floor" for a record held along `Path` (a
// member of the argument record, or deeper), with the record's defaults.
template <auto... Path>
constexpr auto measure_params() {
    return group(setting<Path..., &MeasureSettings::ref_measure>("ref_measure"),
                 setting<Path..., &MeasureSettings::laplace>("laplace"),
                 setting<Path..., &MeasureSettings::measure_floor>("measure_floor"));
}

}  // namespace qpy
