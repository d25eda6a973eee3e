// Writes and reads two binary model documents: a 1000-tree depth-6 tree
// model and a tables-only model of 2 million cells (two dense triples of
// 100 x 100 x 100, values and support), and compares reading the tables-only
// document with a plain memcpy of the same bytes. Best of several runs, in
// the thread's CPU time (user and kernel, page faults included), so that a
// busy shared machine does not count other processes' time.
#include <ctime>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "core/serialize/binary_documents.hpp"
#include "core/serialize/records_binary.hpp"
#include "core/util/rng.hpp"

using namespace quorvel;

namespace {

// Builds a tree model and a tables-only model from fixed seeds, then times encoding and decoding
// each of them and sets the tables read against plain copies of the same bytes. main validates
// each model before timing it, and the bytes left by the last timed write are the input of the
// reads. Each timing goes through best_seconds, so the printed ratios compare the fastest runs of
// this many repeats.
constexpr int kRepeats = 15;

// The clock covers the calling thread only, so time spent on other threads, or waiting, is not
// counted.
double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double best_seconds(const std::function<void()>& f) {
    double best = 1e30;
    for (int i = 0; i < kRepeats; ++i) {
        const double t0 = thread_seconds();
        f();
        const double s = thread_seconds() - t0;
        if (s < best) best = s;
    }
    return best;
}

// Megabytes are decimal here: 32,000,000 bytes in 0.008 s are 4000 MB/s.
double mb_per_s(std::size_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

// A small seeded generator, so that a model is the same on every run. unit() lies in [0, 1), and
// below(n) gives 0 to n - 1 and needs n above zero.
struct Draw {
    std::uint64_t state;
    std::uint64_t next() { return splitmix64_mix(state += 0x9e3779b97f4a7c15ULL); }
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

BorderGrid grid_with(std::size_t n_borders) {
    BorderGrid g;
    // The borders 0.5, 1.5, 2.5 and so on are strictly ascending.
    for (std::size_t i = 0; i < n_borders; ++i) g.borders.push_back(static_cast<float>(i) + 0.5f);
    // The bin count is two more than the border count, so 62 borders give 64 bins and 98 give 100.
    // axis_over uses the same rule for its cells, and the two must stay in step.
    g.n_bins = static_cast<std::uint16_t>(n_borders + 2);
    return g;
}

Model tree_model(std::size_t n_trees, std::size_t depth, std::uint32_t n_axes) {
    Draw d{1};
    Model m;
    m.f0 = -1.5f;
    // Grid, provenance, name and kind are pushed together, so index a means the same axis in all
    // four lists.
    for (std::uint32_t a = 0; a < n_axes; ++a) {
        m.grids.push_back(grid_with(62));
        m.provenance.push_back({FeatureId{a}, AxisKind::numeric()});
        m.schema.feature_names.push_back("factor" + std::to_string(a));
        m.schema.feature_kinds.push_back(AxisKind::numeric());
    }
    m.link = Link::Log;
    m.schema.objective = {Link::Log, LossId::Poisson, std::nullopt};
    for (std::size_t t = 0; t < n_trees; ++t) {
        ObliviousTree tree;
        tree.depth = static_cast<std::uint8_t>(depth);
        // Split bins run from 1 to 62, matching the 62 borders given to each grid above.
        for (std::size_t l = 0; l < depth; ++l)
            tree.splits.push_back({d.below(n_axes), static_cast<std::uint8_t>(1 + d.below(62)), d.below(2) == 1});
        tree.leaves.resize(ObliviousTree::slot_count(depth));
        for (float& v : tree.leaves) v = static_cast<float>(d.unit() - 0.5) * 0.1f;
        m.trees.emplace_back(1.0f, std::move(tree));
    }
    // Asked for last, once the trees and the objective are in place, because the version is
    // derived from the model itself.
    m.schema_version = m.required_schema_version();
    return m;
}

AxisId axis_over(std::uint32_t raw, const BorderGrid& merged) {
    AxisId a;
    a.raw = FeatureId{raw};
    a.borders = merged.borders;
    a.cells = static_cast<std::uint32_t>(merged.borders.size() + 2);
    return a;
}

// Raw features 0..5, each with 98 borders (100 merged cells); two dense
// triples (0,1,2) and (3,4,5) of 10^6 cells each.
TableModel tables_model() {
    Draw d{2};
    TableModel t;
    const BorderGrid g = grid_with(98);
    for (std::uint32_t r = 0; r < 6; ++r) {
        t.grids.push_back(g);
        t.provenance.push_back({FeatureId{r}, AxisKind::numeric()});
        t.schema.feature_names.push_back("factor" + std::to_string(r));
        t.schema.feature_kinds.push_back(AxisKind::numeric());
        // The merged grid is the raw grid unchanged, so the table axes built from g below have the
        // same borders as the bank's grids.
        t.bank.merged_grids.push_back(g);
    }
    t.link = Link::Log;
    t.schema.objective = {Link::Log, LossId::Poisson, std::nullopt};
    t.bank.f0 = -2.0;
    t.bank.w = RefMeasure::uniform();
    for (std::uint32_t first : {0u, 3u}) {
        EffectTable e;
        e.u = FeatureSet{first, first + 1, first + 2};
        for (std::uint32_t r = first; r < first + 3; ++r) e.axes.push_back(axis_over(r, g));
        const std::vector<std::uint64_t> shape = {100, 100, 100};
        // The length must equal the product of the shape, 100 * 100 * 100. Two tables with two
        // such tensors of 8-byte doubles make 32 MB of cell data.
        std::vector<double> values(1000000), support(1000000);
        for (double& v : values) v = d.unit() - 0.5;
        for (double& v : support) v = d.unit();
        // The vectors are moved in, so their million doubles need not be copied, and they are not
        // used again.
        e.values = *Tensor::from_vec(shape, std::move(values));
        e.support = *Tensor::from_vec(shape, std::move(support));
        e.variance = 0.01;
        t.bank.tables.push_back(std::move(e));
    }
    return t;
}

void report(const char* name, std::size_t bytes, double write_s, double read_s) {
    std::printf("%-26s %10zu bytes  write %8.2f ms %8.0f MB/s  read %8.2f ms %8.0f MB/s\n", name, bytes,
                write_s * 1e3, mb_per_s(bytes, write_s), read_s * 1e3, mb_per_s(bytes, read_s));
}

}  // namespace

int main() {
    const Model model = tree_model(1000, 6, 12);
    if (auto v = model.validate(); !v) {
        std::fprintf(stderr, "tree model: %s\n", v.error().render().c_str());
        return 1;
    }
    Bytes tree_bytes;
    // Each repeat replaces the bytes and the last result stays, so the write has to be timed
    // before the read that decodes it.
    const double tw = best_seconds([&] { tree_bytes = *encode_model(model); });
    const double tr = best_seconds([&] {
        auto doc = decode_doc(tree_bytes);
        // A failed decode stops the program, so the time of an early error return cannot be taken
        // for a fast read.
        if (!doc) std::abort();
    });
    report("tree model (1000 x d6)", tree_bytes.size(), tw, tr);

    const TableModel tables = tables_model();
    if (auto v = tables.validate(); !v) {
        std::fprintf(stderr, "tables model: %s\n", v.error().render().c_str());
        return 1;
    }
    Bytes table_bytes;
    const double w = best_seconds([&] { table_bytes = *encode_tables(tables); });
    const double r = best_seconds([&] {
        auto back = decode_tables(table_bytes);
        if (!back) std::abort();
    });
    report("tables model (2M cells)", table_bytes.size(), w, r);

    // The record read alone (no envelope checks, no model validation).
    const ByteSpan body = ByteSpan(table_bytes).subspan(4);
    const double raw = best_seconds([&] {
        // Reading advances the reader, so each repeat needs a new one at the start of the body.
        ByteReader reader(body, decode_limit(body.size()));
        // The string and the two integers stand before the table record and must be consumed in
        // this order; || evaluates from left to right and stops at the first failed read.
        if (!reader.str() || !reader.u32() || !reader.u32() || !read_table_model(reader)) std::abort();
    });
    // memcpy of the same bytes into a fresh buffer (allocation included),
    // and into a buffer already touched.
    const double fresh = best_seconds([&] {
        // The vector is allocated and zero-filled inside the timed function, so this figure covers
        // the first touch of the pages as well as the copy.
        std::vector<std::uint8_t> copy(table_bytes.size());
        std::memcpy(copy.data(), table_bytes.data(), table_bytes.size());
        // Reads from the copy so that its contents are used. The document is far longer than 3
        // bytes, so the abort is not reached.
        if (copy[7] == 0xAB && copy.size() == 3) std::abort();
    });
    // Built before the timing, and its zero fill has already touched the pages, so the copies
    // below measure the transfer alone.
    std::vector<std::uint8_t> warm(table_bytes.size());
    const double hot = best_seconds(
        [&] { std::memcpy(warm.data(), table_bytes.data(), table_bytes.size()); });
    std::printf("memcpy of the tables bytes: fresh buffer %.2f ms (%.0f MB/s), warm buffer %.2f ms (%.0f MB/s)\n",
                fresh * 1e3, mb_per_s(table_bytes.size(), fresh), hot * 1e3, mb_per_s(table_bytes.size(), hot));
    // The first two ratios use the full decode and the last one the record read alone, so the gap
    // between them shows what the envelope and validation cost.
    std::printf("tables read / memcpy: %.2fx (fresh buffer), %.2fx (warm buffer); record read alone %.2f ms (%.2fx fresh)\n",
                r / fresh, r / hot, raw * 1e3, raw / fresh);
    return 0;
}
