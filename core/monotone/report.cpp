/*
 * Turns a monotone report into compact JSON from two static field tables, one per struct. The
 * tables fix the key order, and the codec built on the inner struct's table serves the elements of
 * the outer struct's features list.
 */
#include "report.hpp"

#include "../serialize/json_record.hpp"
#include "../util/alloc.hpp"

namespace quorvel {

namespace {

using F = FeatureReport;
// The element count in the descriptor text below is written by hand, so a field added here must
// change it too.
constexpr FieldDesc<F> kFeatureFields[] = {
    field<&F::feature>("feature"),
    field<&F::sign>("sign"),
    field<&F::tables>("tables"),
    field<&F::certificate>("certificate"),
    field<&F::worst_step_before>("worst_step_before"),
    field<&F::worst_step_after>("worst_step_after"),
    field<&F::main_change>("main_change"),
    field<&F::clipped>("clipped"),
    field<&F::clip_change>("clip_change"),
};
constexpr RecordDesc<F> kFeature{"struct FeatureReport", "struct FeatureReport with 9 elements", kFeatureFields};

}  // namespace

// Specialized outside the unnamed namespace, as the language requires, and ahead of the outer
// table, whose features field holds values of this type.
template <>
struct JsonCodec<FeatureReport> : RecordCodec<FeatureReport, kFeature> {};

namespace {

using R = MonotoneReport;
constexpr FieldDesc<R> kReportFields[] = {
    field<&R::features>("features"),
    field<&R::certified>("certified"),
    field<&R::deviance_before>("deviance_before"),
    field<&R::deviance_after>("deviance_after"),
};
constexpr RecordDesc<R> kReport{"struct MonotoneReport", "struct MonotoneReport with 4 elements", kReportFields};

}  // namespace

template <>
struct JsonCodec<MonotoneReport> : RecordCodec<MonotoneReport, kReport> {};

Result<std::string> monotone_report_json(const MonotoneReport& report) {
    auto text = catch_allocation("monotone report", [&]() -> Result<std::string> {
        return to_json_text(report, JsonWriter::Layout::Compact);
    });
    // Allocation and writer failures both leave as one serialization error that carries the inner
    // message.
    if (!text) return err_serialization("could not serialize monotone report: {}", text.error().render());
    return text;
}

}  // namespace quorvel
