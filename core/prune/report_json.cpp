#include "report_json.hpp"

#include <span>
#include <string_view>
#include <vector>

#include "../util/alloc.hpp"

namespace quorvel {

namespace {

using ValueBuilder = JsonValueBuilder;

template <class Out>
void put_feature_set(Out& o, const FeatureSet& u) {
    o.begin_array();
    for (FeatureId id : u) o.uint(id.value);
    o.end_array();
}

// The one writer of a support list under a key.
template <class Out>
void put_feature_sets(Out& o, std::string_view key, std::span<const FeatureSet> list) {
    o.key(key);
    o.begin_array();
    for (const FeatureSet& u : list) put_feature_set(o, u);
    o.end_array();
}

template <class Out>
void put_counts(Out& o, std::string_view key, const ArityCounts& a) {
    o.key(key);
    o.begin_array();
    for (std::uint32_t c : a) o.uint(c);
    o.end_array();
}

template <class Out>
void put_u(Out& o, std::string_view key, std::uint64_t v) {
    o.key(key);
    o.uint(v);
}
template <class Out>
void put_f(Out& o, std::string_view key, double v) {
    o.key(key);
    o.number(v);
}
template <class Out>
void put_b(Out& o, std::string_view key, bool v) {
    o.key(key);
    o.boolean(v);
}

template <class Out>
void emit(Out& o, const PrunePoint& p) {
    o.begin_object();
    put_u(o, "n_tables", p.n_tables);
    put_u(o, "n_boxes", p.n_boxes);
    put_counts(o, "n_tables_by_arity", p.n_tables_by_arity);
    o.key("dropped");
    if (p.dropped)
        put_feature_set(o, *p.dropped);
    else
        o.null();
    put_f(o, "mean_deviance", p.mean_deviance);
    put_f(o, "se", p.se);
    o.end_object();
}

template <class Out>
void emit(Out& o, const PruneTableScore& s) {
    o.begin_object();
    o.key("u");
    put_feature_set(o, s.u);
    put_u(o, "order", s.order);
    put_f(o, "mean_gain", s.mean_gain);
    put_f(o, "se_gain", s.se_gain);
    put_f(o, "variance", s.variance);
    put_b(o, "sticky", s.sticky);
    put_b(o, "selected", s.selected);
    o.end_object();
}

template <class Out>
void emit(Out& o, const PruneReport& r) {
    o.begin_object();
    put_feature_sets(o, "kept", r.kept);
    put_feature_sets(o, "dropped", r.dropped);
    put_u(o, "effective_order", r.effective_order);
    o.key("path");
    o.begin_array();
    for (const PrunePoint& p : r.path) emit(o, p);
    o.end_array();
    o.key("table_scores");
    o.begin_array();
    for (const PruneTableScore& s : r.table_scores) emit(o, s);
    o.end_array();
    put_f(o, "delta_vs_full", r.delta_vs_full);
    o.end_object();
}

template <class Out>
void emit(Out& o, const BoxBudgetReport& r) {
    o.begin_object();
    put_u(o, "max_boxes", r.max_boxes);
    put_u(o, "boxes_before", r.boxes_before);
    put_u(o, "boxes_after", r.boxes_after);
    put_u(o, "effects_before", r.effects_before);
    put_u(o, "effects_after", r.effects_after);
    put_b(o, "engaged", r.engaged);
    put_feature_sets(o, "dropped", r.dropped);
    put_feature_sets(o, "cascade_dropped", r.cascade_dropped);
    o.end_object();
}

template <class Out>
void emit(Out& o, const TableBudgetReport& r) {
    o.begin_object();
    put_u(o, "max_tables", r.max_tables);
    put_u(o, "min_arity", r.min_arity);
    put_u(o, "tables_before", r.tables_before);
    put_u(o, "tables_after", r.tables_after);
    put_counts(o, "arity_before", r.arity_before);
    put_counts(o, "arity_after", r.arity_after);
    put_b(o, "engaged", r.engaged);
    put_feature_sets(o, "dropped", r.dropped);
    put_feature_sets(o, "cascade_dropped", r.cascade_dropped);
    o.end_object();
}

template <class Out>
void emit(Out& o, const RebalanceReport& r) {
    o.begin_object();
    put_b(o, "adopted", r.adopted);
    put_f(o, "step", r.step);
    put_u(o, "supports", r.supports);
    put_feature_sets(o, "excluded", r.excluded);
    put_u(o, "holdout_rows", r.holdout_rows);
    for (auto [key, v] : {std::pair<std::string_view, const std::optional<double>*>{"holdout_deviance_before",
                                                                                   &r.holdout_deviance_before},
                          {"holdout_deviance_after", &r.holdout_deviance_after}}) {
        o.key(key);
        if (*v)
            o.number(**v);
        else
            o.null();
    }
    o.end_object();
}

template <class R>
Result<std::string> compact_text(const R& r) {
    return catch_allocation("report json", [&]() -> Result<std::string> {
        JsonWriter w(JsonWriter::Layout::Compact);
        emit(w, r);
        return w.take();
    });
}

template <class R>
Result<JsonValue> value_of(const R& r) {
    return catch_allocation("report json", [&]() -> Result<JsonValue> {
        ValueBuilder b;
        emit(b, r);
        return b.take();
    });
}

}  // namespace

Result<std::string> prune_report_json(const PruneReport& r) { return compact_text(r); }
Result<std::string> box_budget_report_json(const BoxBudgetReport& r) { return compact_text(r); }
Result<std::string> table_budget_report_json(const TableBudgetReport& r) { return compact_text(r); }
Result<std::string> rebalance_report_json(const RebalanceReport& r) { return compact_text(r); }

Result<JsonValue> prune_report_value(const PruneReport& r) { return value_of(r); }
Result<JsonValue> box_budget_report_value(const BoxBudgetReport& r) { return value_of(r); }
Result<JsonValue> table_budget_report_value(const TableBudgetReport& r) { return value_of(r); }
Result<JsonValue> rebalance_report_value(const RebalanceReport& r) { return value_of(r); }

}  // namespace quorvel
