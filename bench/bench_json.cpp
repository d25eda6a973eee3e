// JSON document throughput: a tables-only model of about two million table
// cells (9 numeric raw features on 255-bin grids, their 9 mains and 31 of
// their pairs) written and read as a JSON tables document on one thread.
// Prints MB/s for the pretty document (what to_json/from_json use, model
// validation included) and for the bare record in both layouts.
#include <chrono>
#include <ctime>
#include <cstdio>
#include <string>
#include <vector>

#include "core/serialize/json_documents.hpp"
#include "core/util/rng.hpp"

using namespace quorvel;

namespace {

constexpr std::uint32_t kRaw = 9;
constexpr std::size_t kBorders = 253;  // 255 cells per axis
constexpr std::size_t kPairs = 31;
constexpr int kRepeats = 3;

struct Draws {
    std::uint64_t state;
    std::uint64_t next() { return splitmix64_mix(state += 0x9e3779b97f4a7c15ULL); }
    // Full-precision doubles: the worst case for the float text.
    double value() { return static_cast<double>(next() >> 11) * 0x1.0p-53 - 0.5; }
    double count() { return static_cast<double>(next() % 5000); }
};

// A dense effect over `raws` with full-precision values and integral support.
EffectTable table(const TableBank& bank, std::vector<std::uint32_t> raws, Draws& d) {
    EffectTable t;
    t.u = FeatureSet::from_raw(raws);
    std::vector<std::uint64_t> shape;
    std::uint64_t cells = 1;
    for (auto r : raws) {
        const std::vector<float>& borders = bank.merged_grids[r].borders;
        t.axes.push_back({FeatureId{r}, borders, static_cast<std::uint32_t>(borders.size() + 2), {}, {}});
        shape.push_back(borders.size() + 2);
        cells *= shape.back();
    }
    std::vector<double> values(cells), support(cells);
    for (std::uint64_t c = 0; c < cells; ++c) {
        values[c] = d.value();
        support[c] = d.count();
    }
    t.values = *Tensor::from_vec(shape, std::move(values));
    t.support = *Tensor::from_vec(shape, std::move(support));
    t.variance = 0.1;
    return t;
}

TableModel build_model() {
    TableModel m;
    Draws d{17};
    for (std::uint32_t r = 0; r < kRaw; ++r) {
        BorderGrid g;
        for (std::size_t b = 0; b < kBorders; ++b) g.borders.push_back(0.5f * static_cast<float>(b) + 0.1f * r);
        g.n_bins = static_cast<std::uint16_t>(kBorders + 2);
        m.grids.push_back(g);
        m.bank.merged_grids.push_back(g);
        m.provenance.push_back({FeatureId{r}, AxisKind::numeric()});
        m.schema.feature_names.push_back(format("feature_{}", r));
        m.schema.feature_kinds.push_back(AxisKind::numeric());
    }
    m.link = Link::Log;
    m.schema.objective = {Link::Log, LossId::Poisson, std::nullopt};
    m.bank.f0 = -2.25;
    m.bank.w = RefMeasure::product_marginals(1.0f);
    for (std::uint32_t r = 0; r < kRaw; ++r) m.bank.tables.push_back(table(m.bank, {r}, d));
    std::size_t pairs = 0;
    for (std::uint32_t a = 0; a < kRaw && pairs < kPairs; ++a)
        for (std::uint32_t b = a + 1; b < kRaw && pairs < kPairs; ++b, ++pairs)
            m.bank.tables.push_back(table(m.bank, {a, b}, d));
    return m;
}

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Best of a few runs: wall-clock seconds and this thread's CPU seconds (the
// per-core figure; the wall clock also counts time lost to other processes).
struct Timing {
    double wall = 1e30;
    double cpu = 1e30;
};

template <class F>
Timing best_seconds(F&& f) {
    Timing best;
    for (int i = 0; i < kRepeats; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = thread_cpu_seconds();
        f();
        const double cpu = thread_cpu_seconds() - c0;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (wall < best.wall) best.wall = wall;
        if (cpu < best.cpu) best.cpu = cpu;
    }
    return best;
}

void report(const char* what, std::size_t bytes, Timing t) {
    const double mb = static_cast<double>(bytes) / 1e6;
    std::printf("  %-26s %7.1f MB  wall %6.3f s %7.1f MB/s  cpu %6.3f s %7.1f MB/s\n", what, mb, t.wall,
                mb / t.wall, t.cpu, mb / t.cpu);
}

}  // namespace

int main() {
    const TableModel model = build_model();
    std::size_t cells = 0;
    for (const EffectTable& t : model.bank.tables) cells += t.values.len();
    std::printf("bench_json: %zu tables, %zu cells (values and support written for each), 1 thread\n",
                model.bank.tables.size(), cells);

    std::string doc;
    const Timing write_doc = best_seconds([&] { doc = encode_tables_json(model).value(); });
    report("write document (pretty)", doc.size(), write_doc);
    TableModel back;
    const Timing read_doc = best_seconds([&] { back = decode_tables_json(doc).value(); });
    report("read document (pretty)", doc.size(), read_doc);

    std::string pretty, compact;
    const Timing write_pretty = best_seconds([&] { pretty = to_json_text(model); });
    report("write record (pretty)", pretty.size(), write_pretty);
    const Timing write_compact = best_seconds([&] { compact = to_json_text(model, JsonWriter::Layout::Compact); });
    report("write record (compact)", compact.size(), write_compact);
    const Timing read_pretty = best_seconds([&] { back = from_json_text<TableModel>(pretty).value(); });
    report("read record (pretty)", pretty.size(), read_pretty);
    const Timing read_compact = best_seconds([&] { back = from_json_text<TableModel>(compact).value(); });
    report("read record (compact)", compact.size(), read_compact);

    const bool same = encode_tables_json(back).value() == doc;
    std::printf("  round trip gives the same document: %s\n", same ? "yes" : "NO");
    return same ? 0 : 1;
}
