// `_Booster`: the training settings of every fit, validated once at
// construction and never changed afterwards.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/cat/encoder.hpp"
#include "core/data/grid.hpp"
#include "core/model/config.hpp"
#include "python/support/parsers.hpp"

namespace qpy {

// The native record behind `_Booster`.
struct PyBooster {
    quorvel::Config config;  // observer empty, bag index 0
    std::optional<std::size_t> n_jobs;
    std::optional<std::size_t> fit_pool_width;
    quorvel::InteractionPolicy interaction;
    Objective objective;
    quorvel::CredibilityFloor credibility;
    std::uint64_t seed = 0;
    quorvel::TsConfig ts_mean;
    std::optional<quorvel::TsConfig> ts_count;
    std::optional<quorvel::TsConfig> ts_class_freq;
    quorvel::BinConfig bin;
    std::uint32_t cat_count_min_levels = 20;
    std::uint32_t cat_class_freq_min_levels = 3;
    ChannelFlags channels;

    // The private copy a fit works on: the configuration deep-copied (an
    // observer, when present, shared), every other field copied.
    PyBooster clone() const;
};

// The Python object.
struct BoosterObject {
    PyObject_HEAD
    PyBooster* booster;  // owned; never null once constructed
};

// The class object, created once per process on first use; nullptr with the
// Python error set on failure.
PyObject* booster_type();

// The record of a `_Booster` instance, or nullptr (with a TypeError set)
// when `o` is not one.
const PyBooster* booster_of(PyObject* o);

}  // namespace qpy
