#include "python/support/serve_args.hpp"

#include <utility>

#include "python/support/export_bank.hpp"
#include "python/support/measure_settings.hpp"
#include "python/support/errors.hpp"

namespace qpy {

bool from_py(PyObject* o, CodesArg& out) {
    if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 2) {
        const std::string msg = "expected a (codes, labels) tuple, got '" + type_name(o) + "'";
        PyErr_SetString(PyExc_TypeError, msg.c_str());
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
std::optional<Rows> take_rows(const ReadArray<float, 2>& x, std::optional<LabelDictColumns>&& cat_x,
                              const std::optional<CodesArgs>& cat_codes) {
    return take_rows_of(x, std::move(cat_x), cat_codes);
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
