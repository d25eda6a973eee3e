/*
 * Turns banding reports into compact JSON text, either one object or an array of them. One table
 * of field descriptors fixes the keys and their order, and the codec is built from that table.
 */
#include "report_json.hpp"

#include "../serialize/json_record.hpp"

namespace quorvel {

namespace {

using R = BandingReport;
constexpr FieldDesc<R> kReportFields[] = {
    field<&R::tolerance>("tolerance"),
    field<&R::budget>("budget"),
    field<&R::noise_budget>("noise_budget"),
    field<&R::deviance_budget>("deviance_budget"),
    field<&R::selected_mse>("selected_mse"),
    field<&R::combined_mse>("combined_mse"),
    field<&R::allocation_budget>("allocation_budget"),
    field<&R::calibration_rounds>("calibration_rounds"),
    field<&R::tables>("tables"),
    field<&R::cells_before>("cells_before"),
    field<&R::cells_after>("cells_after"),
    field<&R::largest_after>("largest_after"),
    field<&R::reordered>("reordered"),
    field<&R::skipped>("skipped"),
};
// The second string spells out the number of descriptors in the table above, 14 now, so adding or
// removing a field means changing it by hand.
constexpr RecordDesc<R> kReport{"struct BandingReport", "struct BandingReport with 14 elements", kReportFields};

}  // namespace

template <>
struct JsonCodec<BandingReport> : RecordCodec<BandingReport, kReport> {};

std::string banding_report_json(const BandingReport& r) { return to_json_text(r, JsonWriter::Layout::Compact); }

std::string banding_reports_json(std::span<const BandingReport> reports) {
    return list_to_json_text(reports, JsonWriter::Layout::Compact);
}

}  // namespace quorvel
