/*
 * Turns the raw columns of one fit into a binned design plus the fitted categorical encoders. The
 * training function checks lengths first, bins the numeric axes into the leading slots, then fits
 * the categorical channels and moves their results into the slots behind them, so data, grids and
 * provenance share one axis index. The second function takes such a design with its encoders and
 * copies out the bin columns of categorical axes where levels share a bin. Both report failures as
 * Results, container allocation failures included.
 */
#include "bin_train.hpp"

#include <limits>
#include <set>

#include "../cat/column.hpp"
#include "../util/alloc.hpp"
#include "../util/parallel.hpp"

namespace quorvel {

Result<FittedBinnedData> bin_train_columns_with_holdout(const TrainColumns& cols, const BinConfig& cfg,
                                                        std::uint64_t seed) {
    const auto& [numeric, categorical, y, weights, exposures, holdout] = cols;
    return catch_allocation("categorical training binning", [&]() -> Result<FittedBinnedData> {
        QM_TRY(cfg.validate());
        const std::size_t n_rows = y.size();
        if (holdout) {
            if (holdout->size() != n_rows) return err_shape("holdout mask len {} != n_rows {}", holdout->size(), n_rows);
            // A mask that is true everywhere would leave the encoders nothing to fit on. An empty
            // mask over zero rows is refused here too, because any_train never becomes true.
            bool any_train = false;
            for (bool h : *holdout) any_train = any_train || !h;
            if (!any_train) return err_invalid_input("holdout mask leaves no train-proper rows");
        }
        if (weights && weights->size() != n_rows) return err_shape("weight len {} != n_rows {}", weights->size(), n_rows);
        if (exposures && exposures->size() != n_rows)
            return err_shape("exposure len {} != n_rows {}", exposures->size(), n_rows);
        // The narrowing of n_rows to 32 bits at the end relies on this bound.
        if (n_rows > kMaxRows) return err_invalid_input("more than u32::MAX rows is out of scope for v1");

        const std::size_t n_num = numeric.size();
        const std::size_t n_cat = categorical.size();
        FittedBinnedData out;
        BinnedMatrix& m = out.design;
        // Data and grids are resized because results are written by axis index; provenance is only
        // reserved because it is appended in axis order, numeric axes first.
        QM_TRY(try_resize(m.data, n_num + n_cat, "binned matrix"));
        QM_TRY(try_resize(m.grids, n_num + n_cat, "binned matrix"));
        QM_TRY(try_reserve(m.provenance, n_num + n_cat, "binned matrix"));

        // Numeric axes over every row: holdout rows shape the borders too.
        QM_TRY(bin_numeric_axes(numeric, n_rows, weights, cfg, seed, m.data, m.grids));

        // Keyed by raw feature and channel together: a feature may come back with another channel,
        // but a repeated pair could not be told apart by CatEncoderStore::find, which returns the
        // first match.
        std::set<std::pair<std::uint32_t, std::uint8_t>> seen;
        for (const CategoricalColumn& col : categorical) {
            if (col.labels.size() != n_rows)
                return err_shape("categorical raw {} len {} != n_rows {}", col.raw, col.labels.size(), n_rows);
            if (!seen.insert({col.raw.value, col.encoding.value}).second)
                return err_config("duplicate categorical encoder {} for raw {}", col.encoding, col.raw);
        }

        CategoricalFitInputs in;
        in.y = y;
        in.weights = weights;
        in.exposures = exposures;
        in.holdout = holdout;
        in.seed = seed;
        QM_TRY_ASSIGN(std::vector<CategoricalColumnFit> fits, fit_categorical_columns(categorical, in));

        for (const NumericColumn& col : numeric) m.provenance.push_back({col.raw, AxisKind::numeric()});
        QM_TRY(try_reserve(out.encoders.encoders, n_cat, "categorical encoder store"));
        for (std::size_t j = 0; j < n_cat; ++j) {
            // Column j becomes axis n_num + j while its encoder is stored at j: with 3 numeric
            // columns, the first categorical column is axis 3 and encoder 0.
            m.data[n_num + j] = std::move(fits[j].bins);
            if (!fits[j].serve_bins.empty())
                out.serve_cat_bins.emplace_back(static_cast<std::uint32_t>(n_num + j), std::move(fits[j].serve_bins));
            m.grids[n_num + j] = std::move(fits[j].grid);
            m.provenance.push_back({categorical[j].raw, AxisKind::categorical(categorical[j].encoding)});
            out.encoders.encoders.push_back(std::move(fits[j].encoder));
        }
        m.n_rows = static_cast<std::uint32_t>(n_rows);
        return out;
    });
}

Result<std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>> training_categorical_bins(
    const BinnedMatrix& design, const CatEncoderStore& encoders) {
    return catch_allocation("categorical fit-design columns", [&]() -> Result<std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>> {
        std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> out;
        for (std::size_t k = 0; k < design.provenance.size(); ++k) {
            const AxisProvenance& prov = design.provenance[k];
            if (!prov.kind.is_categorical()) continue;
            if (axes_for_raw(design.provenance, prov.raw).size() != 1) continue;
            const CatEncoder* enc = encoders.find(prov.raw, prov.kind.encoding);
            if (!enc) return err_internal("categorical encoder {} for raw feature {} not found", prov.kind.encoding, prov.raw);
            std::set<std::uint8_t> bins;
            for (const CatLevel& l : enc->levels) bins.insert(l.bin);
            // Levels in bins 1, 2, 2 give a set of two against three levels, so the axis is kept;
            // bins 1, 2, 3 match the level count and the axis is skipped.
            if (bins.size() == enc->levels.size()) continue;  // every level has a bin of its own
            // k counts provenance entries, so a design with fewer data columns must stop here,
            // before data[k] is read.
            if (k >= design.data.size()) return err_internal("categorical axis {} is missing from the fit design", k);
            if (k > std::numeric_limits<std::uint32_t>::max()) return err_internal("axis index exceeded u32");
            std::vector<std::uint8_t> column;
            QM_TRY(try_reserve(column, design.data[k].size(), "categorical fit-design column"));
            column.assign(design.data[k].begin(), design.data[k].end());
            out.emplace_back(static_cast<std::uint32_t>(k), std::move(column));
        }
        return out;
    });
}

}  // namespace quorvel
