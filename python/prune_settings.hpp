// What the prune members of both tree-model classes pass the engine and hand
// back: the prune settings and the prune report as compact JSON text.
#pragma once

#include <string>

#include "core/error.hpp"
#include "core/prune/records.hpp"
#include "core/prune/report_json.hpp"

namespace qpy {

// The caller's se_rule and box penalty; no table penalty, tables of three or
// more raw features may be factored, and main effects are never dropped.
inline quorvel::PruneConfig python_prune_config(double se_rule, double lambda_boxes) {
    quorvel::PruneConfig config;
    config.se_rule = se_rule;
    config.lambda_boxes = lambda_boxes;
    config.lambda_tables = 0.0;
    config.table_min_arity = 3;
    config.prune_main_effects = false;
    return config;
}

// A writer failure is a Serialization error.
inline quorvel::Result<std::string> prune_report_text(const quorvel::PruneReport& report) {
    auto text = quorvel::prune_report_json(report);
    if (!text) return quorvel::err_serialization("could not serialize PruneReport: {}", text.error().text);
    return std::move(*text);
}

}  // namespace qpy
