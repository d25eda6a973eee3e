/*
 * Turns the prune, box budget, table budget and rebalance reports into compact JSON text or a
 * JsonValue. Each record type has a table of fields, a descriptor that wraps the table, and a
 * JsonCodec specialisation that binds the descriptor to the type. The exported functions choose
 * the report type and pass it to compact_text or value_of, which do the conversion inside
 * catch_allocation. The order in the file matters: the codecs of the records nested in PruneReport
 * come before its own, and all codecs come before the conversions.
 */
#include "report_json.hpp"

#include "../serialize/json_record.hpp"
#include "../serialize/records_json.hpp"
#include "../util/alloc.hpp"

namespace quorvel {

namespace {

using P = PrunePoint;
// Each entry pairs a member with its JSON key. The key is a separate string, so renaming a member
// does not rename the key, and a new member stays out of this table until it is listed.
constexpr FieldDesc<P> kPointFields[] = {
    field<&P::n_tables>("n_tables"),
    field<&P::n_boxes>("n_boxes"),
    field<&P::n_tables_by_arity>("n_tables_by_arity"),
    field<&P::dropped>("dropped"),
    field<&P::mean_deviance>("mean_deviance"),
    field<&P::se>("se"),
};
// The element count is plain text that nothing here ties to the table, so adding a field means
// changing the 6 by hand as well.
constexpr RecordDesc<P> kPoint{"struct PrunePoint", "struct PrunePoint with 6 elements", kPointFields};

using S = PruneTableScore;
constexpr FieldDesc<S> kScoreFields[] = {
    field<&S::u>("u"),
    field<&S::order>("order"),
    field<&S::mean_gain>("mean_gain"),
    field<&S::se_gain>("se_gain"),
    field<&S::variance>("variance"),
    field<&S::sticky>("sticky"),
    field<&S::selected>("selected"),
};
constexpr RecordDesc<S> kScore{"struct PruneTableScore", "struct PruneTableScore with 7 elements", kScoreFields};

}  // namespace

// The unnamed namespace is closed around the specialisations because a template cannot be
// specialised inside a namespace that does not enclose it. These two come first because
// PruneReport holds vectors of both types, and a specialisation must be declared before anything
// instantiates it.
template <>
struct JsonCodec<PrunePoint> : RecordCodec<PrunePoint, kPoint> {};
template <>
struct JsonCodec<PruneTableScore> : RecordCodec<PruneTableScore, kScore> {};

namespace {

using R = PruneReport;
constexpr FieldDesc<R> kReportFields[] = {
    field<&R::kept>("kept"),
    field<&R::dropped>("dropped"),
    field<&R::effective_order>("effective_order"),
    field<&R::path>("path"),
    field<&R::table_scores>("table_scores"),
    field<&R::delta_vs_full>("delta_vs_full"),
};
constexpr RecordDesc<R> kReport{"struct PruneReport", "struct PruneReport with 6 elements", kReportFields};

using B = BoxBudgetReport;
// In a KeepsetCut, boxes_after and effects_after are overwritten by cut_keepset and describe the
// keep-set after the table budget too; the other fields stay as the box budget left them.
constexpr FieldDesc<B> kBoxFields[] = {
    field<&B::max_boxes>("max_boxes"),
    field<&B::boxes_before>("boxes_before"),
    field<&B::boxes_after>("boxes_after"),
    field<&B::effects_before>("effects_before"),
    field<&B::effects_after>("effects_after"),
    field<&B::engaged>("engaged"),
    field<&B::dropped>("dropped"),
    field<&B::cascade_dropped>("cascade_dropped"),
};
constexpr RecordDesc<B> kBox{"struct BoxBudgetReport", "struct BoxBudgetReport with 8 elements", kBoxFields};

using T = TableBudgetReport;
constexpr FieldDesc<T> kTableFields[] = {
    field<&T::max_tables>("max_tables"),
    field<&T::min_arity>("min_arity"),
    field<&T::tables_before>("tables_before"),
    field<&T::tables_after>("tables_after"),
    field<&T::arity_before>("arity_before"),
    field<&T::arity_after>("arity_after"),
    field<&T::engaged>("engaged"),
    field<&T::dropped>("dropped"),
    field<&T::cascade_dropped>("cascade_dropped"),
};
constexpr RecordDesc<T> kTable{"struct TableBudgetReport", "struct TableBudgetReport with 9 elements", kTableFields};

using RB = RebalanceReport;
// The two holdout deviances are optional in the struct, unlike the other fields here.
constexpr FieldDesc<RB> kRebalanceFields[] = {
    field<&RB::adopted>("adopted"),
    field<&RB::step>("step"),
    field<&RB::supports>("supports"),
    field<&RB::excluded>("excluded"),
    field<&RB::holdout_rows>("holdout_rows"),
    field<&RB::holdout_deviance_before>("holdout_deviance_before"),
    field<&RB::holdout_deviance_after>("holdout_deviance_after"),
};
constexpr RecordDesc<RB> kRebalance{"struct RebalanceReport", "struct RebalanceReport with 7 elements",
                                    kRebalanceFields};

}  // namespace

template <>
struct JsonCodec<PruneReport> : RecordCodec<PruneReport, kReport> {};
template <>
struct JsonCodec<BoxBudgetReport> : RecordCodec<BoxBudgetReport, kBox> {};
template <>
struct JsonCodec<TableBudgetReport> : RecordCodec<TableBudgetReport, kTable> {};
template <>
struct JsonCodec<RebalanceReport> : RecordCodec<RebalanceReport, kRebalance> {};

namespace {

// The template parameter R hides the alias R for PruneReport declared above, so this works for
// each of the four reports.
template <class R>
Result<std::string> compact_text(const R& r) {
    return catch_allocation("report json",
                            [&]() -> Result<std::string> { return to_json_text(r, JsonWriter::Layout::Compact); });
}

template <class R>
Result<JsonValue> value_of(const R& r) {
    // Same path as compact_text, but it yields a value tree instead of a string.
    return catch_allocation("report json", [&]() -> Result<JsonValue> { return to_json_value(r); });
}

}  // namespace

// The codecs are defined in this source file, so these plain functions let other code serialise a
// report without seeing them.
Result<std::string> prune_report_json(const PruneReport& r) { return compact_text(r); }
Result<std::string> box_budget_report_json(const BoxBudgetReport& r) { return compact_text(r); }
Result<std::string> table_budget_report_json(const TableBudgetReport& r) { return compact_text(r); }
Result<std::string> rebalance_report_json(const RebalanceReport& r) { return compact_text(r); }

Result<JsonValue> prune_report_value(const PruneReport& r) { return value_of(r); }
Result<JsonValue> box_budget_report_value(const BoxBudgetReport& r) { return value_of(r); }
Result<JsonValue> table_budget_report_value(const TableBudgetReport& r) { return value_of(r); }
Result<JsonValue> rebalance_report_value(const RebalanceReport& r) { return value_of(r); }

}  // namespace quorvel
