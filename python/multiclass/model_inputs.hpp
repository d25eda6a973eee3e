// What the members that turn a `_MultiClassModel` into tables copy under the
// interpreter lock before releasing it: the rows, their row weights, the
// reference measure and a handle to the model.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/model/model.hpp"
#include "core/tables/bank.hpp"
#include "python/support/measure_settings.hpp"
#include "python/multiclass/model.hpp"
#include "python/support/pools.hpp"
#include "python/support/serve_bin.hpp"
#include "python/support/ref.hpp"
#include "python/support/arrays.hpp"
#include "python/support/interrupt.hpp"

namespace qpy {

struct MulticlassRows {
    std::shared_ptr<const quorvel::MultiClassModel> model;
    std::vector<std::vector<float>> columns;
    std::optional<LabelColumns> cat_x;
    std::vector<std::uint32_t> labels;
    std::vector<float> weight;
    quorvel::RefMeasure measure;
};

// The class of every row, when the member takes one: float class indices
// (`y`) or uint32 ones (`labels`).
struct ClassesArg {
    const ReadArray<float, 1>* y = nullptr;
    const ReadArray<std::uint32_t, 1>* labels = nullptr;
};

// Copies the columns of `x`, then the classes, refusing one that names no
// class with the plain ValueError "label {} not in 0..{}" before anything
// is indexed by it, then `weight` ("weight must be contiguous: {}"); without
// a weight (null) every row of `x` weighs 1. Takes a handle to the model of `self`
// and builds the reference measure. nullopt with the Python error set.
std::optional<MulticlassRows> multiclass_rows(PyObject* self, const ReadArray<float, 2>& x, ClassesArg classes,
                                              const ReadArray<float, 1>* weight,
                                              std::optional<LabelColumns>&& cat_x,
                                              const MeasureSettings& measure);

// Lock released and interruptible: the rows binned once with class 0's
// model, then `step(rows, matrix)`, in the process-wide pool.
template <class F>
auto run_binned(MulticlassRows& in, F&& step) -> std::invoke_result_t<F&, const MulticlassRows&, const quorvel::BinnedMatrix&> {
    using Out = std::invoke_result_t<F&, const MulticlassRows&, const quorvel::BinnedMatrix&>;
    return interruptible([&] {
        Out out = pooled_call(std::nullopt, [&]() -> Out {
            QM_TRY_ASSIGN(quorvel::BinnedMatrix m, serve_binned_for_multiclass(*in.model, in.columns, in.cat_x));
            return step(in, m);
        });
        in.model.reset();
        return out;
    });
}

}  // namespace qpy
