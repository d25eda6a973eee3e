// JSON forms of the pruning reports: compact text (keys in declaration
// order) and in-memory values (keys sorted, as every JSON value keeps them).
#pragma once

#include <string>

#include "../error.hpp"
#include "../serialize/json.hpp"
#include "budgets.hpp"
#include "rebalance.hpp"
#include "records.hpp"

namespace quorvel {

Result<std::string> prune_report_json(const PruneReport& r);
Result<std::string> box_budget_report_json(const BoxBudgetReport& r);
Result<std::string> table_budget_report_json(const TableBudgetReport& r);
Result<std::string> rebalance_report_json(const RebalanceReport& r);

Result<JsonValue> prune_report_value(const PruneReport& r);
Result<JsonValue> box_budget_report_value(const BoxBudgetReport& r);
Result<JsonValue> table_budget_report_value(const TableBudgetReport& r);
Result<JsonValue> rebalance_report_value(const RebalanceReport& r);

}  // namespace quorvel
