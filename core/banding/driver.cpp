#include "driver.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>

#include "../loss/row_checks.hpp"
#include "../purify/banded.hpp"
#include "../tables/weights.hpp"
#include "../format.hpp"
#include "../util/parallel.hpp"
#include "band_index.hpp"
#include "blocks.hpp"
#include "cuts.hpp"
#include "distill.hpp"
#include "fidelity.hpp"
#include "frontier.hpp"
#include "rows.hpp"

namespace quorvel {

namespace {

using namespace banding;
using Clock = std::chrono::steady_clock;

// Process processor time: beside the wall time it shows how much of a
// stage ran in parallel, and it is what a busy machine leaves comparable.
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Stage marks on standard error when profiling is on.
struct StageClock {
    bool on = false;
    Clock::time_point last = Clock::now();
    double last_cpu = 0.0;
    void start() {
        last = Clock::now();
        last_cpu = cpu_seconds();
    }
    void mark(const char* stage) {
        if (!on) return;
        const auto now = Clock::now();
        const double cpu = cpu_seconds();
        const double s = std::chrono::duration<double>(now - last).count();
        std::fprintf(stderr, "%s\n", format("[banding] {}: {:.2}s (cpu {:.2}s)", stage, s, cpu - last_cpu).c_str());
        last = now;
        last_cpu = cpu;
    }
};

// "{:.3e}" with an unpadded exponent: 0.0015 -> 1.500e-3.
std::string sci3(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3e", v);
    std::string s(buf);
    const auto e = s.find('e');
    std::string mant = s.substr(0, e), exp = s.substr(e + 1);
    const bool neg = exp[0] == '-';
    std::size_t i = (exp[0] == '-' || exp[0] == '+') ? 1 : 0;
    while (i + 1 < exp.size() && exp[i] == '0') ++i;
    return mant + "e" + (neg ? "-" : "") + exp.substr(i);
}

Result<double> check_budget(const BandingRows& rows, const BandingOptions& options, double& noise) {
    auto refuse = [&] {
        return err_invalid_input(
            "banding needs a finite, non-negative budget (sigma {}, mse_cap {}): with no noise scale and no deviance "
            "cap nothing bounds the move",
            rows.sigma, rows.mse_cap);
    };
    // A negative noise scale would square into a positive budget; +inf
    // (no noise scale) leaves the cap alone to bound the move.
    if (rows.sigma < 0.0) return err_invalid_input("banding sigma must be >= 0, got {}", rows.sigma);
    if (std::isnan(rows.sigma) || std::isnan(rows.mse_cap)) return refuse();
    const double st = rows.sigma * options.tolerance;
    noise = st * st;
    const double budget = std::isnan(noise) ? rows.mse_cap : (rows.mse_cap < noise ? rows.mse_cap : noise);
    if (!std::isfinite(budget) || budget < 0.0) return refuse();
    return budget;
}

// The rows are those of the cells; every caller's list holds one value per
// row, each finite, the curvature and the mass also >= 0 (the mass becomes
// the banded tables' supports, stored with the model). A NaN would
// otherwise pass every search step and surface only in the banded bank.
Status check_rows(const TableBank& bank, const BandingRows& rows) {
    const std::size_t n = rows.column_cells.empty() ? rows.h.size() : rows.column_cells.front().size();
    for (const auto& col : rows.column_cells)
        if (col.size() != n) return err_shape("banding row inputs have inconsistent lengths");
    if (rows.column_cells.size() != bank.merged_grids.size())
        return err_shape("banding cells has {} raw features, bank {}", rows.column_cells.size(), bank.merged_grids.size());
    const RowValues lists[] = {{"h", rows.h, true}, {"mass", rows.mass, true}, {"target", rows.target, false}};
    return check_row_values("banding", n, lists);
}

// With no curvature the move is 0/0: refused rather than read as meeting the budget.
Status check_curvature(double total, const char* which) {
    if (!(std::isfinite(total) && total > 0.0))
        return err_invalid_input("banding needs a finite, positive curvature total over {}, got {}", which, total);
    return {};
}

Result<std::vector<Inter>> build_inters(const TableBank& bank, const std::vector<std::size_t>& cells) {
    std::vector<Inter> out;
    auto fill = [&](Inter in, const FeatureSet& u, const std::vector<AxisId>& axes) -> Status {
        in.u = u;
        in.axes = axes;
        for (FeatureId r : u) {
            in.raw.push_back(r.value);
            QM_TRY_ASSIGN(const std::size_t c, ix(cells, r.value, "cell count"));
            in.cells.push_back(c);
        }
        out.push_back(std::move(in));
        return {};
    };
    for (const EffectTable& t : bank.tables)
        if (t.u.order() >= 2) {
            Inter in;
            in.dense = &t;
            QM_TRY(fill(std::move(in), t.u, t.axes));
        }
    for (const FactoredEffect& f : bank.factored) {
        Inter in;
        in.factored = &f;
        QM_TRY(fill(std::move(in), f.u, f.axes));
    }
    return out;
}

BandingReport start_report(const BandingOptions& options, const BandingRows& rows, double budget, double noise,
                           const std::vector<Inter>& inters) {
    BandingReport r;
    r.tolerance = options.tolerance;
    r.budget = budget;
    r.noise_budget = noise;
    r.deviance_budget = rows.mse_cap;
    r.tables = static_cast<std::uint32_t>(std::min<std::size_t>(inters.size(), UINT32_MAX));
    for (const Inter& in : inters) {
        auto& slot = r.cells_before[static_cast<std::uint8_t>(in.raw.size())];
        slot += count_product(in.cells);
    }
    return r;
}

std::vector<std::vector<std::size_t>> sub_tables(const std::vector<Inter>& inters) {
    std::vector<std::vector<std::size_t>> out(inters.size());
    for (std::size_t i = 0; i < inters.size(); ++i)
        for (std::size_t j = 0; j < inters.size(); ++j) {
            if (inters[j].raw.size() >= inters[i].raw.size()) continue;
            bool inside = true;
            for (std::size_t r : inters[j].raw)
                inside = inside && std::find(inters[i].raw.begin(), inters[i].raw.end(), r) != inters[i].raw.end();
            if (inside) out[i].push_back(j);
        }
    return out;
}

// Everything the search stages read, built by the setup steps.
struct Prepared {
    Measure measure;
    std::vector<std::size_t> cells;
    std::vector<Inter> inters;
    AxisTemplates templates;
    AxisOrder order;
    Selection selection;
    RowSet pseudo;
    std::vector<std::vector<float>> selection_values, pseudo_values;
    std::vector<std::size_t> raw_union;
    std::vector<std::vector<std::size_t>> raw_tables;
    std::array<CutTable, 3> cuts;
};

Status setup_rows(Prepared& p, const TableBank& bank, const BandingRows& rows, const BandingOptions& options) {
    QM_TRY_ASSIGN(p.templates, axis_templates(bank, p.inters));
    QM_TRY_ASSIGN(p.order, axis_order(p.templates, p.cells, rows));
    Pcg64 rng = banding_rng(options.seed);
    QM_TRY_ASSIGN(p.selection, select_rows(rng, rows, options.max_select_rows));
    QM_TRY(check_curvature(p.selection.h_all, "the selected rows"));
    QM_TRY_ASSIGN(p.pseudo, pseudo_rows(rng, p.measure, options, p.selection.h_all));
    return {};
}

Status compute_cuts(Prepared& p, const BandingOptions& options) {
    CutInputs in;
    in.selection = &p.selection.rows;
    in.pseudo = &p.pseudo;
    in.half = &p.selection.half;
    in.totals = {p.selection.h0, p.selection.h1, p.selection.h_all};
    in.pseudo_mass = options.pseudo_mass;
    in.pseudo_rows = options.pseudo_rows;
    in.cells = &p.cells;
    in.axis_order = &p.order.position;
    in.raw_tables = &p.raw_tables;
    in.inters = &p.inters;
    in.selection_values = &p.selection_values;
    in.pseudo_values = &p.pseudo_values;
    QM_TRY_ASSIGN(p.cuts, master_cuts(in, p.raw_union));
    return {};
}

// Factored tables that have fewer cells than there are rows to read are
// summed once per cell, the others once per class tuple where those are
// fewer than the rows; the values are the same box sums.
Status materialise_factored(std::vector<Inter>& inters, std::size_t n_rows) {
    const std::uint64_t cap = std::min<std::uint64_t>(n_rows, std::uint64_t{1} << 22);
    return parallel_chunks(inters.size(), [&](std::size_t t) -> Status {
        QM_TRY(inters[t].materialise(cap));
        return inters[t].summarise(n_rows);
    });
}

void build_fidelity(Fidelity& f, const Prepared& p, const BandingOptions& options) {
    f.inters = p.inters;
    f.selection_values = &p.selection_values;
    f.pseudo_values = &p.pseudo_values;
    f.selection = &p.selection.rows;
    f.pseudo = &p.pseudo;
    f.half = &p.selection.half;
    f.master_cuts = {&p.cuts[0], &p.cuts[1]};
    f.axis_order = &p.order.position;
    f.measure = &p.measure;
    const double per = static_cast<double>(std::max<std::uint64_t>(1, options.pseudo_rows));
    f.pseudo_weight = {options.pseudo_mass * p.selection.h0 / per, options.pseudo_mass * p.selection.h1 / per};
    f.weight_total = p.selection.h_all;
    f.reset_prefix_cache();
}

// The table map: main effects on one band per merged cell, then the block means.
Result<TableMap> start_table_map(const TableBank& bank, const Prepared& p, std::vector<Banded> banded) {
    TableMap map;
    for (const EffectTable& t : bank.tables) {
        if (t.u.order() != 1) continue;
        Banded b;
        b.u = t.u;
        b.raw = {t.u[0].value};
        QM_TRY_ASSIGN(const std::size_t c, ix(p.cells, t.u[0].value, "cell count"));
        // A main effect that is already banded keeps its bands.
        if (!t.axes.empty() && t.axes[0].band_of) {
            b.band_of = {*t.axes[0].band_of};
            b.bands = {t.axes[0].cells};
        } else {
            b.band_of = {identity_cells(c)};
            b.bands = {c};
        }
        QM_TRY_ASSIGN(b.values, t.values.dense_values());
        map.insert_or_assign(t.u, std::move(b));
    }
    for (Banded& b : banded) {
        FeatureSet u = b.u;
        map.insert_or_assign(std::move(u), std::move(b));
    }
    return map;
}

// The supports the block means found, by feature set (as the table map
// keeps the last table of a set).
using KnownSupports = std::map<FeatureSet, BlockSupport>;

KnownSupports known_supports(const std::vector<Banded>& banded, std::vector<BlockSupport>&& supports) {
    KnownSupports known;
    for (std::size_t t = 0; t < banded.size() && t < supports.size(); ++t)
        if (!supports[t].support.empty()) known.insert_or_assign(banded[t].u, std::move(supports[t]));
    return known;
}

// A banded table's support: the row mass of each of its band cells, rows
// added in row order. A support the block means found on the same band maps
// is that sum already; otherwise rows go in fixed chunks through the band
// steps, and any fault sends the table through the whole-set band index,
// which names it.
Result<std::vector<double>> band_support(const Banded& b, const BandingRows& rows, const KnownSupports& known) {
    if (auto it = known.find(b.u); it != known.end()) {
        const BlockSupport& k = it->second;
        if (k.band_of == b.band_of && k.bands == b.bands && k.support.size() == b.values.size()) return k.support;
    }
    std::vector<double> support(b.values.size(), 0.0);
    const std::size_t n = rows.mass.size();
    const std::optional<BandSteps> steps = band_steps(b, rows.column_cells, n);
    std::vector<std::uint64_t> cells(std::min(n, kRowChunk));
    bool fast = steps.has_value();
    for (std::size_t lo = 0; fast && lo < n; lo += kRowChunk) {
        const std::size_t m = std::min(n - lo, kRowChunk);
        fast = band_cells(*steps, lo, lo + m, cells.data());
        for (std::size_t r = 0; fast && r < m; ++r) {
            fast = cells[r] < support.size();
            if (fast) support[cells[r]] += rows.mass[lo + r];
        }
    }
    if (fast) return support;
    std::fill(support.begin(), support.end(), 0.0);
    QM_TRY_ASSIGN(auto idx, flat_band_index(b.raw, b.band_of, b.bands, rows.column_cells, n));
    for (std::size_t r = 0; r < idx.size(); ++r) {
        if (idx[r] >= support.size()) return err_index("support");
        support[idx[r]] += rows.mass[r];
    }
    return support;
}

// One banded table of the map as a dense table with its support; `order`
// and `cells` take its raw feature and band cell counts for the report.
Result<EffectTable> banded_table(const Prepared& p, Banded&& b, const BandingRows& rows, const KnownSupports& known,
                                 std::size_t& order, std::size_t& cells) {
    std::vector<AxisId> axes;
    for (std::size_t r : b.raw) {
        if (r >= p.templates.size() || !p.templates[r]) return err_internal("banding: missing axis template");
        axes.push_back(*p.templates[r]);
    }
    QM_TRY_ASSIGN(auto support, band_support(b, rows, known));
    order = b.raw.size();
    cells = support.size();
    return emit_table(std::move(b), axes, p.cells, p.measure, std::move(support));
}

// The banded bank: the input's grids and measure, the new intercept, and the
// map's tables in key order. Tables are built side by side; the first
// failing table's error is the call's, as in a loop over the map.
Result<TableBank> assemble(const TableBank& bank, const Prepared& p, TableMap& map, double f0, const BandingRows& rows,
                           const KnownSupports& known, BandingReport& report) {
    TableBank out;
    out.f0 = f0;
    out.merged_grids = bank.merged_grids;
    out.w = bank.w;
    out.joint_variance = bank.joint_variance;
    std::vector<Banded*> banded;
    for (auto& [u, b] : map) banded.push_back(&b);
    std::vector<EffectTable> tables(banded.size());
    std::vector<std::size_t> order(banded.size()), cells(banded.size());
    QM_TRY(parallel_chunks(banded.size(), [&](std::size_t i) -> Status {
        QM_TRY_ASSIGN(tables[i], banded_table(p, std::move(*banded[i]), rows, known, order[i], cells[i]));
        return {};
    }));
    for (std::size_t i = 0; i < tables.size(); ++i) {
        if (order[i] < 2) continue;
        report.cells_after[static_cast<std::uint8_t>(order[i])] += cells[i];
        report.largest_after = std::max<std::uint64_t>(report.largest_after, cells[i]);
    }
    out.tables = std::move(tables);
    return out;
}

Result<std::pair<TableBank, BandingReport>> run_banding(const TableBank& bank, const BandingRows& rows,
                                                        const BandingOptions& options, Prepared& p,
                                                        BandingReport report) {
    StageClock clock;
    clock.on = std::getenv("QUORVEL_PROFILE") != nullptr;
    clock.start();
    QM_TRY(setup_rows(p, bank, rows, options));
    report.reordered = p.order.reordered;
    clock.mark("selection + pseudo rows");
    QM_TRY(materialise_factored(p.inters, rows.h.size()));
    QM_TRY_ASSIGN(p.selection_values, row_values(p.inters, p.selection.rows));
    QM_TRY_ASSIGN(p.pseudo_values, row_values(p.inters, p.pseudo));
    p.raw_union = raw_union(p.inters);
    clock.mark("setup + row values");
    p.raw_tables = tables_with_raw(p.inters, bank.merged_grids.size());
    QM_TRY(compute_cuts(p, options));
    clock.mark("master cuts");
    Fidelity fidelity;
    build_fidelity(fidelity, p, options);
    const auto subs = sub_tables(p.inters);
    clock.mark("sub-table lattice");
    SearchContext cx{&fidelity, p.inters, &subs, report.budget,
                     report.budget / (10.0 * static_cast<double>(std::max<std::size_t>(p.inters.size(), 1)))};
    QM_TRY_ASSIGN(SearchOutcome found, search_bands(cx, clock.on, [&](const char* s) { clock.mark(s); }));
    report.calibration_rounds = found.rounds;
    if (!found.accepted) {
        report.combined_mse = found.finest_mse;
        report.skipped = format(
            "banding cannot meet its fidelity budget ({} > {}) even at the finest resolution; tables left unbanded",
            sci3(found.finest_mse), sci3(report.budget));
        return std::pair{bank, std::move(report)};
    }
    const Calibration& acc = *found.accepted;
    report.combined_mse = acc.mse;
    report.allocation_budget = acc.lambda;
    QM_TRY_ASSIGN(report.selected_mse, table_mse_sum(fidelity, acc.choices));
    double h_total = 0.0;
    for (double h : rows.h) h_total += h;
    clock.mark("calibration");
    BlockInputs bi{p.inters, acc.choices, &p.cuts[2], &p.order.position, &p.measure,
                   rows.column_cells, rows.h, options.pseudo_mass * h_total, rows.mass};
    std::vector<BlockSupport> supports;
    QM_TRY_ASSIGN(auto banded, all_block_means(bi, &supports));
    const KnownSupports known = known_supports(banded, std::move(supports));
    QM_TRY_ASSIGN(TableMap map, start_table_map(bank, p, std::move(banded)));
    clock.mark("block means");
    double f0 = bank.f0;
    QM_TRY(repurify(map, f0, p.measure));
    clock.mark("purify");
    QM_TRY(distill(map, f0, rows, p.measure, options));
    clock.mark("distil");
    QM_TRY(repurify(map, f0, p.measure));
    clock.mark("purify");
    QM_TRY_ASSIGN(TableBank out, assemble(bank, p, map, f0, rows, known, report));
    clock.mark("assemble");
    return std::pair{std::move(out), std::move(report)};
}

}  // namespace

Result<std::pair<TableBank, BandingReport>> band_bank(const TableBank& bank, const BandingRows& rows,
                                                      const BandingOptions& options) {
    double noise = 0.0;
    QM_TRY_ASSIGN(const double budget, check_budget(rows, options, noise));
    QM_TRY(check_rows(bank, rows));
    if (options.max_select_rows == 0) return err_invalid_input("banding needs max_select_rows >= 1, got 0");
    Prepared p;
    QM_TRY_ASSIGN(p.measure, normalized_measure_with(bank, nullptr));
    for (const auto& list : p.measure) p.cells.push_back(list.size());
    QM_TRY_ASSIGN(p.inters, build_inters(bank, p.cells));
    BandingReport report = start_report(options, rows, budget, noise, p.inters);
    if (p.inters.empty()) return std::pair{bank, std::move(report)};
    double h_total = 0.0;
    for (double h : rows.h) h_total += h;
    QM_TRY(check_curvature(h_total, "the training rows"));
    return run_banding(bank, rows, options, p, std::move(report));
}

}  // namespace quorvel
