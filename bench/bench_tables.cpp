// Tables-only scoring throughput: one million binned rows through a table
// model whose bank has 30 mains, 60 pairs and 20 factored triples, scored with
// cached cell maps as the serving layer does (raw scores, 32-bit). Prints rows
// per second per core on one thread and on all threads.
#include <chrono>
#include <cstdio>
#include <vector>

#include <tbb/task_arena.h>

#include "core/tables/table_model.hpp"
#include "core/util/rng.hpp"

using namespace quorvel;

namespace {

constexpr std::uint32_t kRaw = 30;
constexpr std::uint32_t kRows = 1000000;
constexpr std::size_t kModelBorders = 64;
// Of the 64 model borders, 16 are kept (0, 4, ... 60), so a merged axis has 18 cells and a pair
// table 18 x 18 = 324.
constexpr std::size_t kMergedStride = 4;  // every 4th model border is a merged border
constexpr std::size_t kBoxesPerTriple = 24;

// A SplitMix64 stream: each call advances the state by a fixed step and mixes it. The same start
// gives the same bank and rows, as long as the calls keep their order.
struct Draws {
    std::uint64_t state;
    std::uint64_t next() { return splitmix64_mix(state += 0x9e3779b97f4a7c15ULL); }
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
    // Yields one of 2001 evenly spaced values from -1 to 1, in steps of 0.001.
    double value() { return static_cast<double>(below(2001)) / 1000.0 - 1.0; }
};

// Looks the raw feature up by index in merged_grids, so main must have added that feature's grid
// before any effect uses it. The cell count follows the same borders + 2 rule as n_bins.
AxisId axis_of(const TableBank& bank, std::uint32_t raw) {
    AxisId a;
    a.raw = FeatureId{raw};
    a.borders = bank.merged_grids[raw].borders;
    a.cells = static_cast<std::uint32_t>(a.borders.size() + 2);
    return a;
}

EffectTable table(const TableBank& bank, std::vector<std::uint32_t> raws, Draws& d) {
    EffectTable t;
    t.u = FeatureSet::from_raw(raws);
    std::vector<std::uint64_t> shape;
    for (auto r : raws) {
        // Axes and shape grow together, so dimension k of the tensor belongs to axis k, in the
        // order the ids were passed.
        t.axes.push_back(axis_of(bank, r));
        shape.push_back(t.axes.back().cells);
    }
    t.values = *Tensor::try_zeros(shape);
    // Expects the zero tensor to use dense storage; std::get throws if the variant holds anything
    // else.
    for (double& v : std::get<DenseData>(t.values.data).values) v = d.value();
    t.support = *Tensor::try_zeros(shape);
    return t;
}

FactoredEffect triple(const TableBank& bank, std::vector<std::uint32_t> raws, Draws& d) {
    FactoredEffect f;
    f.u = FeatureSet::from_raw(raws);
    for (auto r : raws) {
        f.axes.push_back(axis_of(bank, r));
        // Uniform weights that sum to 1 on each axis: 18 cells of 1/18.
        f.per_axis_w.push_back(std::vector<double>(f.axes.back().cells, 1.0 / f.axes.back().cells));
    }
    for (std::size_t b = 0; b < kBoxesPerTriple; ++b) {
        FactoredBox box;
        // Eight values, one for each low or high choice on three axes (2^3).
        for (int c = 0; c < 8; ++c) box.p.push_back(d.value());
        for (const AxisId& a : f.axes) {
            std::vector<bool> low(a.cells);
            const std::uint32_t cut = d.below(a.cells);
            // Cells up to the cut are low and the rest high. With 18 cells, a cut of 4 makes 0 to
            // 4 low; a cut of 17 makes the whole axis low. Cell 0 is low in every case.
            for (std::uint32_t c = 0; c < a.cells; ++c) low[c] = c <= cut;
            box.low.push_back(low);
        }
        f.boxes.push_back(box);
    }
    return f;
}

// Returns the best of three runs in seconds, or -1 on failure, which main tests for before
// dividing. The last run's scores are left in out.
double time_scoring(int threads, const TableModel& model, const CellMaps& maps, const BinnedMatrix& m,
                    std::vector<float>& out) {
    tbb::task_arena arena(threads);
    double best = 1e300;
    for (int rep = 0; rep < 3; ++rep) {
        auto t0 = std::chrono::steady_clock::now();
        Result<std::vector<float>> s;
        arena.execute([&] { s = model.score_raw_with(m, std::nullopt, &maps); });
        auto t1 = std::chrono::steady_clock::now();
        if (!s) {
            std::fprintf(stderr, "scoring failed: %s\n", s.error().render().c_str());
            return -1;
        }
        // Moved out after t1 was taken, so handing over the scores is not part of the measured
        // time.
        out = std::move(*s);
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

}  // namespace

int main() {
    Draws d{2024};
    BinnedMatrix m;
    m.n_rows = kRows;
    TableBank bank;
    bank.f0 = 0.1;
    for (std::uint32_t r = 0; r < kRaw; ++r) {
        BorderGrid g;
        for (std::size_t i = 0; i < kModelBorders; ++i) g.borders.push_back(static_cast<float>(i));
        g.n_bins = static_cast<std::uint16_t>(kModelBorders + 2);
        BorderGrid merged;
        // Merged borders are copied from the model's own grid, which makes each one exactly equal
        // to a model border, so no model bin straddles two merged cells.
        for (std::size_t i = 0; i < kModelBorders; i += kMergedStride) merged.borders.push_back(g.borders[i]);
        merged.n_bins = static_cast<std::uint16_t>(merged.borders.size() + 2);
        bank.merged_grids.push_back(merged);
        m.grids.push_back(g);
        m.provenance.push_back({FeatureId{r}, AxisKind::numeric()});
        std::vector<std::uint8_t> col(kRows);
        // Bins run from 0 to 65, within both the grid's 66 bins and the byte they are stored in.
        for (auto& b : col) b = static_cast<std::uint8_t>(d.below(g.n_bins));
        m.data.push_back(std::move(col));
    }
    for (std::uint32_t r = 0; r < kRaw; ++r) bank.tables.push_back(table(bank, {r}, d));
    for (std::uint32_t p = 0; p < 60; ++p) {
        // The first 30 pairs join neighbours and the next 30 join features 8 apart, both wrapping
        // at 30, so no pair repeats. p = 45 gives (15, 23); p = 29 gives 29 and 0, which the swap
        // turns into (0, 29).
        std::uint32_t a = p % kRaw, b = (a + 1 + p / kRaw * 7) % kRaw;
        if (a > b) std::swap(a, b);
        bank.tables.push_back(table(bank, {a, b}, d));
    }
    for (std::uint32_t t = 0; t < 20; ++t) {
        std::uint32_t a = t, b = (t + 5) % kRaw, c = (t + 11) % kRaw;
        std::vector<std::uint32_t> ids{a, b, c};
        // Wrapping can break the ascending order: t = 19 gives 19, 24, 0, sorted to 0, 19, 24.
        std::sort(ids.begin(), ids.end());
        bank.factored.push_back(triple(bank, ids, d));
    }

    TableModel model;
    // The bank is moved, so from here on it is read through model.bank. The grids and provenance
    // are copied, because the matrix still needs its own for scoring.
    model.bank = std::move(bank);
    model.grids = m.grids;
    model.provenance = m.provenance;
    for (std::uint32_t r = 0; r < kRaw; ++r) {
        model.schema.feature_names.push_back(format("x{}", r));
        model.schema.feature_kinds.push_back(AxisKind::numeric());
    }
    if (auto v = model.validate(); !v) {
        std::fprintf(stderr, "invalid model: %s\n", v.error().render().c_str());
        return 1;
    }
    // Built once and shared by every run, so their cost is not in the timings. They are derived
    // from this model, which must stay unchanged while they are in use.
    auto maps = model.cell_maps();
    if (!maps) {
        std::fprintf(stderr, "cell maps failed: %s\n", maps.error().render().c_str());
        return 1;
    }
    const TableBank& scored = model.bank;
    std::vector<float> out;
    const int all = tbb::this_task_arena::max_concurrency();
    std::printf("bank: %zu tables (30 mains, 60 pairs), %zu factored triples x %zu boxes, %u rows\n",
                scored.tables.size(), scored.factored.size(), kBoxesPerTriple, kRows);
    // Both passes score the same rows with the same maps, so perfect scaling would leave the rows
    // per second per core equal on the two lines.
    for (int threads : {1, all}) {
        double secs = time_scoring(threads, model, *maps, m, out);
        if (secs < 0) return 1;
        const double rps = kRows / secs;
        std::printf("threads %2d: %.3f s, %.0f rows/s, %.0f rows/s per core\n", threads, secs, rps, rps / threads);
    }
    double checksum = 0;
    // Sums the scores of the last run, a quick way to see whether a change altered the results and
    // not just the speed.
    for (float v : out) checksum += v;
    std::printf("checksum %.6f\n", checksum);
    return 0;
}
