// TableModel: the tables-only serving model. A purified bank plus what it
// takes to turn new rows into scores without the trees: the model's grids and
// provenance (serving rows are binned exactly as in training), the link, the
// exactness mode, the schema and the schema version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../data/bin.hpp"
#include "../data/grid.hpp"
#include "../error.hpp"
#include "../loss/inverse_link.hpp"
#include "../loss/loss.hpp"
#include "../model/model.hpp"
#include "../scoring/cell_maps.hpp"
#include "bank.hpp"
#include "bank_scorer.hpp"

namespace quorvel {

// Every valid table model is stored under this schema version.
inline constexpr std::uint32_t kTablesSchemaVersion = 7;

// The schema version a bank's content needs: 6 under exposure marginals;
// else 5 when an effect has order above 4; 4 when the largest order is 4 or a
// factored effect exists; else 2.
std::uint32_t content_tables_version(const TableBank& bank);

struct TableModel {
    TableBank bank;
    std::vector<BorderGrid> grids;           // the tree model's grid per model axis
    std::vector<AxisProvenance> provenance;  // raw feature and kind per model axis
    Link link = Link::Identity;
    ExactnessMode mode;
    ModelSchema schema;
    std::uint32_t schema_version = kTablesSchemaVersion;

    // Copies grids, provenance, link, schema and mode; takes the bank. Not
    // validated here.
    static TableModel from_model_and_bank(const Model& model, TableBank bank);

    // 1 + the largest raw id in the provenance; 0 when it is empty.
    std::size_t raw_feature_count() const noexcept;

    Status validate() const;
    // The matrix was binned with exactly this model's grids and provenance.
    Status validate_binned_matrix(const BinnedMatrix& m) const;
    // Serving maps, built once per model and handed to every scoring call.
    Result<CellMaps> cell_maps() const;

    // The scoring form of the bank worth building once (serving caches keep it).
    Result<BankScorePlan> score_plan() const;
    // f0 + tables + factored effects per row (64 bits), rounded to 32 bits,
    // plus the row's offset (link scale). `plan`, when given, comes from
    // score_plan of this model and only makes scoring faster.
    Result<std::vector<float>> score_raw_with(const BinnedMatrix& m,
                                              std::optional<std::span<const float>> offset = std::nullopt,
                                              const CellMaps* maps = nullptr,
                                              const BankScorePlan* plan = nullptr) const;
    // score_raw_with, then the inverse link.
    Result<std::vector<float>> predict_binned_with(const BinnedMatrix& m,
                                                   std::optional<std::span<const float>> offset = std::nullopt,
                                                   const CellMaps* maps = nullptr,
                                                   const BankScorePlan* plan = nullptr) const;
    // Checks that prebuilt maps were built for this model.
    Status check_cell_maps(const CellMaps& maps) const;

    // Every row's merged cell on every raw feature: n_rows x width, row-major.
    struct RowCells {
        std::size_t n_rows = 0;
        std::size_t width = 0;  // the raw features
        std::vector<std::uint32_t> cells;
    };
    Result<RowCells> row_cells(const BinnedMatrix& m) const;
    // One list per raw feature: the merged cell of every row.
    Result<std::vector<std::vector<std::uint32_t>>> column_cells(const BinnedMatrix& m) const;
    // One list per dense table: n_rows x order coordinates, row-major; a
    // banded axis reports the band.
    Result<std::vector<std::vector<std::uint32_t>>> table_cells(const BinnedMatrix& m) const;
    // Raw ids of every effect: dense tables, then factored effects, in bank order.
    std::vector<std::vector<std::uint32_t>> effect_feature_sets() const;

    // Per-row decompositions (defined with the contributions).
    // n_rows x n_effects values of every effect, in effect_feature_sets order.
    Result<std::vector<double>> effect_contributions(const BinnedMatrix& m) const;
    // n_rows x n_raw Shapley values of every raw feature under `bank`, which
    // must share this model's merged grids.
    Result<std::vector<double>> feature_contributions_in(const TableBank& bank, const BinnedMatrix& m) const;
};

}  // namespace quorvel
