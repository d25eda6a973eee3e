/*
 * Computes the penalised objective of a prune path point and writes the timing lines of the prune
 * steps.
 */
#include "records.hpp"

#include <cmath>

#include "../format.hpp"
#include "../util/profiler.hpp"

namespace quorvel {

double PruneConfig::objective(const PrunePoint& p) const {
    // A disabled penalty is left out of the sum altogether, because a NaN lambda times any count
    // would turn the objective into NaN.
    const bool box_pen = std::isfinite(lambda_boxes) && lambda_boxes > 0.0;
    const bool table_pen = std::isfinite(lambda_tables) && lambda_tables > 0.0;
    const double m = p.mean_deviance;
    if (!box_pen && !table_pen) return m;
    // Clamped to 1..8 so that a - 1 stays inside the eight counters. A minimum arity of 3 sums
    // indices 2 to 7; 0 counts every table.
    const std::size_t a0 = table_min_arity < 2 ? 1 : (table_min_arity > 8 ? 8 : table_min_arity);
    std::uint32_t t = 0;
    for (std::size_t a = a0; a <= 8; ++a) t = sat_add_u32(t, p.n_tables_by_arity[a - 1]);
    const double boxes = static_cast<double>(p.n_boxes);
    const double tables = static_cast<double>(t);
    if (box_pen && !table_pen) return lambda_boxes * boxes + m;
    if (!box_pen) return m + lambda_tables * tables;
    return (lambda_boxes * boxes + m) + lambda_tables * tables;
}

void prof_ms(std::chrono::steady_clock::time_point start, std::string_view label) {
    if (!prof::present_now()) return;
    const auto d = prof::elapsed(start, std::chrono::steady_clock::now());
    // Whole seconds and the remainder are converted separately: 1500000000 ns gives 1 + 0.5 s,
    // printed as 1500.00 ms.
    const double secs = static_cast<double>(d.count() / 1'000'000'000) +
                        static_cast<double>(d.count() % 1'000'000'000) / 1e9;
    prof::emit(format("[prune] {}: {:.2} ms\n", label, secs * 1000.0));
}

}  // namespace quorvel
