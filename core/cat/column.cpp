/*
 * Fits the encoder of each categorical channel and bins every row with it. Without a holdout mask
 * the encoder sees all rows; with one it sees a gathered copy of the unmasked rows, whose training
 * encodings are scattered back to their places while held-out rows are encoded by label. The
 * encoder's own grid turns the encodings into training bins, and a last pass encodes all rows by
 * label to see whether serving would bin them differently. Channels run as separate parallel
 * tasks.
 */
#include "column.hpp"

#include <string>

#include "../data/bin.hpp"
#include "../util/alloc.hpp"
#include "../util/parallel.hpp"
#include "fit.hpp"

namespace quorvel {

namespace {

// Copies the values whose mask entry is false, keeping row order. `kept` only sizes the
// reservation, and the mask must be at least as long as `values`; the caller checks that
// beforehand.
template <class T>
Result<std::vector<T>> gather(std::span<const T> values, std::span<const bool> holdout, std::size_t kept,
                              const char* name) {
    std::vector<T> out;
    QM_TRY(try_reserve(out, kept, name));
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!holdout[i]) out.push_back(values[i]);
    return out;
}

// A label's serving encoding: unseen labels take the base.
float served_encoding(const CatEncodingMap& map, const CatEncoder& encoder, std::string_view label) {
    // Member labels are keys as well, so a label pooled into the rare level gets that level's
    // encoding rather than the base.
    auto it = map.find(label);
    return it == map.end() ? encoder.base : it->second;
}

// Serving encodes every row with the full-data statistics of its label, while
// the trees were grown on leakage-free training encodings: the same row can sit
// in another bin when served. Kept only when some row moves.
Status add_serve_bins(CategoricalColumnFit& fit, std::span<const std::string> labels) {
    // Needs the encoder, grid and training bins of `fit` to be filled in already. The map borrows
    // label strings from fit.encoder, which is not changed here.
    const CatEncodingMap map = fit.encoder.encoding_map();
    QM_TRY_ASSIGN(std::vector<float> encodings, try_alloc<float>(labels.size(), "categorical serving encodings"));
    for (std::size_t i = 0; i < labels.size(); ++i) encodings[i] = served_encoding(map, fit.encoder, labels[i]);
    QM_TRY_ASSIGN(std::vector<std::uint8_t> bins, bin_values(encodings, fit.grid));
    if (bins != fit.bins) fit.serve_bins = std::move(bins);
    return {};
}

}  // namespace

Result<CategoricalColumnFit> fit_categorical_column(const CategoricalColumn& column, const CategoricalFitInputs& in) {
    return catch_allocation("categorical column", [&]() -> Result<CategoricalColumnFit> {
        CatChannelInputs ch;
        ch.config = column.config;
        ch.seed = in.seed;
        ch.raw = column.raw;
        ch.id = column.encoding;

        CategoricalColumnFit out;
        std::vector<float> encodings;
        if (!in.holdout) {
            ch.weights = in.weights;
            ch.exposures = in.exposures;
            QM_TRY_ASSIGN(CatEncoderFit fit, fit_cat_encoder(column.labels, in.y, ch));
            out.encoder = std::move(fit.encoder);
            // With no mask, the fit's training encodings already line up with the rows.
            encodings = std::move(fit.train_encodings);
        } else {
            const std::span<const bool> mask = *in.holdout;
            const std::size_t n = column.labels.size();
            // The driver settles these lengths; checked here so that a direct
            // call cannot read past a buffer while gathering.
            if (mask.size() != n) return err_shape("holdout mask len {} != n_rows {}", mask.size(), n);
            if (in.y.size() != n) return err_shape("categorical fit: levels={}, y={}", n, in.y.size());
            if (in.weights && in.weights->size() != n)
                return err_shape("categorical fit: y={}, weight={}", n, in.weights->size());
            if (in.exposures && in.exposures->size() != n)
                return err_shape("categorical fit: y={}, exposure={}", n, in.exposures->size());
            std::size_t kept = 0;
            for (bool h : mask) kept += h ? 0 : 1;
            QM_TRY_ASSIGN(std::vector<std::string> labels, gather(column.labels, mask, kept, "train-proper labels"));
            QM_TRY_ASSIGN(std::vector<float> y, gather(in.y, mask, kept, "train-proper targets"));
            // Declared outside the ifs because ch.weights and ch.exposures are spans into these
            // buffers, which must live until fit_cat_encoder has returned.
            std::vector<float> w, e;
            if (in.weights) {
                QM_TRY_ASSIGN(w, gather(*in.weights, mask, kept, "train-proper weights"));
                ch.weights = std::span<const float>(w);
            }
            if (in.exposures) {
                QM_TRY_ASSIGN(e, gather(*in.exposures, mask, kept, "train-proper exposures"));
                ch.exposures = std::span<const float>(e);
            }
            QM_TRY_ASSIGN(CatEncoderFit fit, fit_cat_encoder(labels, y, ch));
            out.encoder = std::move(fit.encoder);
            // Built from out.encoder because the levels have just been moved there out of `fit`.
            const CatEncodingMap map = out.encoder.encoding_map();
            QM_TRY_ASSIGN(encodings, try_alloc<float>(n, "categorical training encodings"));
            // `next` walks the compact training encodings while i walks all rows. With mask
            // {false, true, false}, row 0 takes entry 0, row 1 is encoded by its label, and row 2
            // takes entry 1.
            std::size_t next = 0;
            for (std::size_t i = 0; i < n; ++i) {
                if (!mask[i]) {
                    if (next >= fit.train_encodings.size()) return err_internal("holdout scatter exhausted train encodings");
                    encodings[i] = fit.train_encodings[next++];
                } else {
                    encodings[i] = served_encoding(map, out.encoder, column.labels[i]);
                }
            }
        }
        // The grid comes from the encoder's levels, not from the row encodings, so training and
        // serving values are cut at the same borders. add_serve_bins runs last because it reads
        // the encoder, grid and bins set before it.
        QM_TRY_ASSIGN(out.grid, out.encoder.border_grid());
        QM_TRY_ASSIGN(out.bins, bin_values(encodings, out.grid));
        QM_TRY(add_serve_bins(out, column.labels));
        return out;
    });
}

Result<std::vector<CategoricalColumnFit>> fit_categorical_columns(std::span<const CategoricalColumn> columns,
                                                                  const CategoricalFitInputs& in) {
    // Sized up front, and each task writes only its own slot, so the tasks need no lock and
    // channel order survives whatever order they finish in.
    std::vector<std::optional<CategoricalColumnFit>> slots(columns.size());
    QM_TRY(parallel_chunks(columns.size(), [&](std::size_t i) -> Status {
        QM_TRY_ASSIGN(CategoricalColumnFit fit, fit_categorical_column(columns[i], in));
        slots[i] = std::move(fit);
        return {};
    }));
    std::vector<CategoricalColumnFit> out;
    out.reserve(columns.size());
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
}

}  // namespace quorvel
