// Serving caches of table-model objects. Scoring needs the cell maps (model
// bin to merged table cell, per raw feature), the categorical serve maps
// (label to encoded value, per categorical axis) and the bank's score plan
// (factored effects summed out over their cells); all depend only on the
// immutable model, so each Python object builds them once, on the first call
// that needs them, and every later call reads them by reference.
//
// The cell is filled by a compare-and-swap of a shared pointer: builds run
// outside any lock, concurrent readers never wait for a build, and when two
// first calls race the second value to arrive is dropped (both are equal).
// Nothing here touches a Python object.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "core/binning/bin_serve.hpp"
#include "core/error.hpp"
#include "core/scoring/cell_maps.hpp"
#include "core/tables/multiclass_table_model.hpp"
#include "core/tables/table_model.hpp"

namespace qpy {

struct TableServe {
    quorvel::CellMaps cell_maps;
    quorvel::CatServeMaps cat_maps;
    quorvel::BankScorePlan plan;
};

// A once-filled cell, shared between its Python object and every call in
// flight on it.
template <class T>
class ServeCell {
public:
    std::shared_ptr<const T> get() const { return value_.load(std::memory_order_acquire); }

    // Stores `fresh` unless the cell is already filled; returns the value the
    // cell holds afterwards.
    std::shared_ptr<const T> fill(std::shared_ptr<const T> fresh) {
        std::shared_ptr<const T> expected;
        if (value_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel, std::memory_order_acquire))
            return fresh;
        return expected;
    }

private:
    std::atomic<std::shared_ptr<const T>> value_;
};

using TableServeCell = ServeCell<TableServe>;

// One cell map set per class, in class order; the categorical serve maps are
// built from class 0's encoders and shared by every class (all classes carry
// the same encoders).
struct MultiClassTableServe {
    std::vector<quorvel::CellMaps> cell_maps;
    quorvel::CatServeMaps cat_maps;
    std::vector<quorvel::BankScorePlan> plans;  // one per class
};

using MultiClassTableServeCell = ServeCell<MultiClassTableServe>;

// The cache value of `model`, building and storing it when the cell is empty.
// A failed build leaves the cell empty.
quorvel::Result<std::shared_ptr<const TableServe>> table_serve(const quorvel::TableModel& model,
                                                               TableServeCell& cell);
quorvel::Result<std::shared_ptr<const MultiClassTableServe>> multiclass_table_serve(
    const quorvel::MultiClassTableModel& model, MultiClassTableServeCell& cell);

}  // namespace qpy
