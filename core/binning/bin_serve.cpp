/*
 * Bins raw serving columns into a matrix with one column of bins per provenance axis. The row
 * count is settled and checked against every input column first; then each axis looks up its own
 * column by raw id, plus encoding id if categorical, and is binned on the grid at the same index.
 * Categorical labels are first turned into floats, so both kinds end in the same binning step.
 * Label maps can be built once beforehand and passed to each call; otherwise the encoder's map is
 * fetched for each categorical axis. Axes run in parallel and write only their own slot.
 */
#include "bin_serve.hpp"

#include "../util/alloc.hpp"
#include "../util/parallel.hpp"

namespace quorvel {

namespace {

using LabelCols = std::vector<ServeCategoricalColumn>;
using CodeCols = std::vector<ServeCategoricalCodes>;

// Encodes labels through either an owned serving map or a borrowed
// encoder map; a label absent from the map takes the encoder's base.
template <class Map>
struct Encoder {
    // Held by reference, so the map must outlive the encoder; bin_categorical_axis keeps it alive
    // for the whole visit.
    const Map& map;
    float base;
    float operator()(std::string_view label) const {
        const auto it = map.find(label);
        return it == map.end() ? base : it->second;
    }
};

// Gives one bin per label passed in, in the same order. The labels may be one per row or a
// column's distinct list; the caller knows which.
Result<std::vector<std::uint8_t>> bin_encoded(std::span<const std::string> labels, const auto& encode,
                                              const BorderGrid& grid) {
    QM_TRY_ASSIGN(std::vector<float> enc, try_alloc<float>(labels.size(), "serve categorical encodings"));
    for (std::size_t j = 0; j < labels.size(); ++j) enc[j] = encode(labels[j]);
    return bin_values(enc, grid);
}

Result<std::vector<std::uint8_t>> bin_categorical_axis(std::size_t axis, FeatureId raw, TsEncodingId id,
                                                       const BorderGrid& grid, std::size_t n_rows,
                                                       const ServeCategoricalInput& input,
                                                       const CatEncoderStore& encoders, const CatServeMaps* maps) {
    // Needed even when a prepared map exists, because the base value for unknown labels is read
    // from the encoder and not from the map.
    const CatEncoder* enc = encoders.find(raw, id);
    if (enc == nullptr) return err_internal("categorical encoder {} for raw feature {} not found", id, raw);
    const CatLabelMap* owned = nullptr;
    // Prepared maps are found by axis position, not by raw id. An axis without one falls back to
    // the encoder's own map.
    if (maps && axis < maps->maps.size() && maps->maps[axis]) owned = &*maps->maps[axis];
    CatEncodingMap borrowed;
    if (owned == nullptr) borrowed = enc->encoding_map();

    // The input holds either label columns or code columns, and the visit compiles the same search
    // for both.
    return std::visit(
        [&](const auto& cols) -> Result<std::vector<std::uint8_t>> {
            using Col = typename std::decay_t<decltype(cols)>::value_type;
            const Col* found = nullptr;
            for (const Col& c : cols) {
                // Both ids must match, as one raw feature may appear under several encodings. The
                // scan goes on after a hit so that a duplicate is reported instead of the first
                // column silently winning.
                if (!(c.raw == raw) || !(c.encoding == id)) continue;
                if (found) return err_shape("duplicate categorical raw/id column {}/{}", raw, id);
                found = &c;
            }
            if (!found) return err_shape("missing categorical raw/id column {}/{}", raw, id);
            auto run = [&](const auto& encode) -> Result<std::vector<std::uint8_t>> {
                // Each distinct label is encoded and binned once; rows index it.
                auto by_code = [&](std::span<const std::uint32_t> codes) -> Result<std::vector<std::uint8_t>> {
                    // Label bins {3, 0, 7} with codes {2, 0, 0} give {7, 3, 3}. The cost of map
                    // lookups and border searches thus grows with the labels, not the rows.
                    QM_TRY_ASSIGN(const std::vector<std::uint8_t> label_bins, bin_encoded(found->labels, encode, grid));
                    QM_TRY_ASSIGN(std::vector<std::uint8_t> out, try_alloc<std::uint8_t>(n_rows, "serve column"));
                    for (std::size_t j = 0; j < n_rows; ++j) {
                        // Reads n_rows codes without a bound check, which is why both branches
                        // below compare the column's length first.
                        const std::uint32_t code = codes[j];
                        // A code equal to the label count is already out of range, and with an
                        // empty label list every code is refused.
                        if (code >= label_bins.size())
                            return err_invalid_input("categorical raw {} code {} outside its {} labels", raw, code,
                                                     label_bins.size());
                        out[j] = label_bins[code];
                    }
                    return out;
                };
                if constexpr (std::is_same_v<Col, ServeCategoricalColumn>) {
                    if (found->rows() != n_rows)
                        return err_shape("categorical raw {}/{} len {} != n_rows {}", raw, id, found->rows(), n_rows);
                    // With codes present, the labels are a list that the codes index; without
                    // them, the labels are the rows themselves and are encoded one by one.
                    if (found->codes) return by_code(*found->codes);
                    return bin_encoded(found->labels, encode, grid);
                } else {
                    if (found->codes.size() != n_rows)
                        return err_shape("categorical raw {}/{} len {} != n_rows {}", raw, id, found->codes.size(),
                                         n_rows);
                    return by_code(found->codes);
                }
            };
            // The two map types differ, so each gets its own instance of the lambda; the fallback
            // value is the same in both.
            if (owned) return run(Encoder<CatLabelMap>{*owned, enc->base});
            return run(Encoder<CatEncodingMap>{borrowed, enc->base});
        },
        input.columns);
}

Result<std::vector<std::uint8_t>> bin_axis(std::size_t axis, std::span<const NumericColumn> numeric,
                                           const ServeCategoricalInput& input, const BorderGrid& grid,
                                           const AxisProvenance& prov, std::size_t n_rows,
                                           const CatEncoderStore& encoders, const CatServeMaps* maps) {
    switch (prov.kind.tag) {
        case AxisKindTag::Numeric: {
            const NumericColumn* found = nullptr;
            // Looks through all columns even after a match, so that two columns for one raw id are
            // an error and not a choice by order.
            for (const NumericColumn& c : numeric) {
                if (!(c.raw == prov.raw)) continue;
                if (found) return err_shape("duplicate numeric raw column {}", prov.raw);
                found = &c;
            }
            if (!found) return err_shape("missing numeric raw column {}", prov.raw);
            if (found->values.size() != n_rows)
                return err_shape("numeric raw {} len {} != n_rows {}", prov.raw, found->values.size(), n_rows);
            return bin_values(found->values, grid);
        }
        case AxisKindTag::Missing:
            return err_invalid_input("serve axis {} is a standalone Missing axis; unsupported in v1", axis);
        case AxisKindTag::CategoricalTS:
            return bin_categorical_axis(axis, prov.raw, prov.kind.encoding, grid, n_rows, input, encoders, maps);
    }
    // Reached only if the tag holds a value that the cases above do not name.
    return err_internal("unknown axis kind");
}

}  // namespace

// The result has one slot per axis, in provenance order, and slots of non-categorical axes stay
// empty. A missing encoder fails here, before any rows are binned.
Result<CatServeMaps> CatServeMaps::build(std::span<const AxisProvenance> provenance, const CatEncoderStore& store) {
    CatServeMaps out;
    QM_TRY(try_resize(out.maps, provenance.size(), "categorical serve maps"));
    for (std::size_t i = 0; i < provenance.size(); ++i) {
        const AxisProvenance& p = provenance[i];
        if (!p.kind.is_categorical()) continue;
        const CatEncoder* enc = store.find(p.raw, p.kind.encoding);
        if (enc == nullptr)
            return err_internal("categorical encoder {} for raw feature {} not found", p.kind.encoding, p.raw);
        CatLabelMap map;
        // Each label is copied into a string for the map, since the encoder's map is only
        // borrowed.
        for (const auto& [label, value] : enc->encoding_map()) map.emplace(std::string(label), value);
        out.maps[i] = std::move(map);
    }
    return out;
}

Result<BinnedMatrix> bin_serve_impl(std::span<const NumericColumn> numeric, const ServeCategoricalInput& categorical,
                                    std::span<const BorderGrid> grids, std::span<const AxisProvenance> provenance,
                                    const CatEncoderStore& encoders, const CatServeMaps* maps) {
    // Only the length is compared. Maps are used by position, so they must come from build with
    // this same provenance, or an axis would read another one's encodings.
    if (maps && maps->maps.size() != provenance.size())
        return err_shape("categorical serve maps cover {} axes, provenance has {}", maps->maps.size(),
                         provenance.size());
    if (grids.size() != provenance.size())
        return err_shape("serve grids len {} != provenance len {}", grids.size(), provenance.size());

    // Taken from the first numeric column, or from the first categorical one if there are none.
    // With no columns at all it stays 0, and any numeric or categorical axis then fails as
    // missing.
    std::size_t n_rows = 0;
    if (!numeric.empty()) {
        n_rows = numeric.front().values.size();
    } else if (const auto* l = std::get_if<LabelCols>(&categorical.columns); l && !l->empty()) {
        n_rows = l->front().rows();
    } else if (const auto* c = std::get_if<CodeCols>(&categorical.columns); c && !c->empty()) {
        n_rows = c->front().codes.size();
    }
    // Every column given is checked, including those that no axis uses. The two branches differ in
    // how a column's rows are counted and in the error text.
    if (const auto* l = std::get_if<LabelCols>(&categorical.columns)) {
        for (const NumericColumn& c : numeric)
            if (c.values.size() != n_rows) return err_shape("serve numeric columns have unequal lengths");
        for (const ServeCategoricalColumn& c : *l)
            if (c.rows() != n_rows) return err_shape("serve categorical columns have unequal lengths");
    } else {
        for (const NumericColumn& c : numeric)
            if (c.values.size() != n_rows) return err_shape("serve columns have unequal lengths");
        for (const ServeCategoricalCodes& c : std::get<CodeCols>(categorical.columns))
            if (c.codes.size() != n_rows) return err_shape("serve columns have unequal lengths");
    }

    std::vector<std::vector<std::uint8_t>> data;
    QM_TRY(try_resize(data, provenance.size(), "serve columns"));
    QM_TRY(parallel_chunks(
        provenance.size(),
        [&](std::size_t i) -> Status {
            // Writes only slot i, which was sized before the parallel run, so the axes need no
            // lock.
            QM_TRY_ASSIGN(data[i], bin_axis(i, numeric, categorical, grids[i], provenance[i], n_rows, encoders, maps));
            return {};
        },
        n_rows < kServeParallelRows));
    // Has to precede the narrowing of n_rows to 32 bits below, which would otherwise drop the high
    // bits.
    if (n_rows > kMaxRows) return err_invalid_input("more than u32::MAX rows is out of scope for v1");

    BinnedMatrix m;
    m.data = std::move(data);
    // Grids and provenance arrive as borrowed spans, so the matrix takes its own copies; the
    // wrapper covers the allocations these copies make.
    QM_TRY(catch_allocation("serve matrix grids", [&]() -> Status {
        m.grids.assign(grids.begin(), grids.end());
        m.provenance.assign(provenance.begin(), provenance.end());
        return {};
    }));
    m.n_rows = static_cast<std::uint32_t>(n_rows);
    return m;
}

}  // namespace quorvel
