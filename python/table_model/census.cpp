/*
 * Summarises what table banks hold by walking their dense tables and factored effects. The census
 * gathers its counts in ordered maps keyed by interaction order, then copies them to Python dicts,
 * which keep that ascending order. The other two functions list a bank's distinct supports and
 * count its effects.
 */
#include "python/table_model/census.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "python/support/ref.hpp"
#include "python/support/results.hpp"

namespace qpy {

namespace {

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t s = 0;
    return __builtin_add_overflow(a, b, &s) ? kSaturated : s;
}

// Product of the extents: {3, 4} gives 12, while four extents of 65536 reach 2^64 and return
// kSaturated. An empty shape gives 1, the empty product, so the census tests for it before
// calling.
std::uint64_t saturating_cells(std::span<const std::uint32_t> shape) {
    std::uint64_t n = 1;
    for (std::uint32_t e : shape)
        if (__builtin_mul_overflow(n, static_cast<std::uint64_t>(e), &n)) return kSaturated;
    return n;
}

PyObject* order_dict(const std::map<std::size_t, std::uint64_t>& m) {
    Ref d = Ref::steal(PyDict_New());
    if (!d) return nullptr;
    for (const auto& [order, count] : m) {
        Ref k = Ref::steal(PyLong_FromSize_t(order));
        Ref v = Ref::steal(PyLong_FromUnsignedLongLong(count));
        // PyDict_SetItem takes its own references, so k and v still release theirs.
        if (!k || !v || PyDict_SetItem(d.get(), k.get(), v.get()) < 0) return nullptr;
    }
    return d.release();
}

}  // namespace

PyObject* deployed_census_dict(std::span<const quorvel::TableBank* const> banks, std::size_t n) {
    std::map<std::size_t, std::uint64_t> tables;
    std::map<std::size_t, std::uint64_t> cells;
    for (const quorvel::TableBank* bank : banks) {
        for (const quorvel::EffectTable& t : bank->tables) {
            const std::size_t order = t.u.order();
            tables[order] = saturating_add(tables[order], 1);
            // A table without a shape is counted above but adds no cells, so its order can be
            // present in "tables" and absent from "cells".
            if (!t.values.shape.empty())
                cells[order] = saturating_add(cells[order], saturating_cells(t.values.shape));
        }
        for (const quorvel::FactoredEffect& f : bank->factored) {
            const std::size_t order = f.u.order();
            tables[order] = saturating_add(tables[order], 1);
        }
    }
    DictBuilder d;
    if (!d) return nullptr;
    // "banks" reports n as the caller passed it, not the length of the span.
    if (!d.put("banks", PyLong_FromSize_t(n)) || !d.put("tables", order_dict(tables)) ||
        !d.put("cells", order_dict(cells)))
        return nullptr;
    return d.release();
}

std::vector<std::vector<std::uint32_t>> deployed_supports(const quorvel::TableBank& bank) {
    std::vector<std::vector<std::uint32_t>> out;
    for (const quorvel::EffectTable& t : bank.tables)
        if (!t.u.empty()) out.push_back(t.u.raw_ids());
    for (const quorvel::FactoredEffect& f : bank.factored)
        if (!f.u.empty()) out.push_back(f.u.raw_ids());
    // unique drops only adjacent duplicates, so the sort must come first. Order is lexicographic:
    // {1}, {0, 2}, {0}, {1} becomes {0}, {0, 2}, {1}.
    std::stable_sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Includes empty and repeated supports, so it can exceed the size of deployed_supports.
std::size_t deployed_table_count(const quorvel::TableBank& bank) { return bank.tables.size() + bank.factored.size(); }

}  // namespace qpy
