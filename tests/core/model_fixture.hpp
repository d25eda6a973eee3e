// A small hand-built model shared by the model, prediction and serving tests.
//
// Axes 0..4 are numeric raw features 0..4 (grid borders 1, 2, 3: bins 0..4);
// axes 5 and 6 are channels 0 and 1 of categorical raw feature 5.
#pragma once

#include <string>
#include <vector>

#include "core/model/model.hpp"

namespace quorvel::testing {

inline constexpr std::size_t kNumericAxes = 5;
inline constexpr std::uint32_t kCatRaw = 5;

// Levels sorted by encoding with bins 1..=3; the rare level pools x and y.
inline CatEncoder make_encoder(TsEncodingId id, float shift = 0.0f) {
    CatEncoder e;
    e.raw = FeatureId{kCatRaw};
    e.id = id;
    e.levels = {
        {"a", {"a"}, 0.1f + shift, 1, 4.0f},
        {"__quorvel_rare__", {"x", "y"}, 0.3f + shift, 2, 2.0f},
        {"b", {"b"}, 0.5f + shift, 3, 5.0f},
    };
    e.base = 0.45f + shift;
    e.config.smooth = Smooth::fixed(1.0f);
    return e;
}

inline BorderGrid numeric_grid() { return BorderGrid{{1.0f, 2.0f, 3.0f}, 5, 0}; }

inline ObliviousTree make_tree(std::vector<Split> splits) {
    ObliviousTree t;
    t.depth = static_cast<std::uint8_t>(splits.size());
    t.splits = std::move(splits);
    t.leaves.assign(ObliviousTree::slot_count(t.depth), 0.0f);
    for (std::size_t i = 0; i < (std::size_t{1} << t.depth); ++i)
        t.leaves[i] = 0.125f * static_cast<float>(i) - 0.25f;
    return t;
}

// A valid model; `link` also sets the schema objective.
inline Model make_model(Link link = Link::Identity) {
    Model m;
    m.f0 = 0.5f;
    for (std::uint32_t r = 0; r < kNumericAxes; ++r) {
        m.grids.push_back(numeric_grid());
        m.provenance.push_back({FeatureId{r}, AxisKind::numeric()});
        m.schema.feature_names.push_back(format("x{}", r));
        m.schema.feature_kinds.push_back(AxisKind::numeric());
    }
    for (std::uint8_t ch = 0; ch < 2; ++ch) {
        const CatEncoder enc = make_encoder(TsEncodingId{ch}, ch * 1.0f);
        auto grid = enc.border_grid();
        m.grids.push_back(grid ? *grid : BorderGrid{});
        m.provenance.push_back({FeatureId{kCatRaw}, AxisKind::categorical(TsEncodingId{ch})});
        m.schema.feature_names.push_back("c");
        m.schema.feature_kinds.push_back(AxisKind::categorical(TsEncodingId{ch}));
        m.schema.cat_encoders.encoders.push_back(enc);
    }
    m.link = link;
    m.schema.objective.link = link;
    m.schema.objective.loss = link == Link::Log ? LossId::Poisson
                              : link == Link::Logit ? LossId::Logistic
                                                    : LossId::SquaredError;
    m.trees.emplace_back(1.0f, make_tree({{0, 2, true}, {5, 1, false}}));
    m.trees.emplace_back(0.5f, make_tree({{1, 3, false}, {1, 1, true}, {6, 2, false}}));
    m.schema_version = m.required_schema_version();
    return m;
}

// A matrix binned with the model's grids and provenance.
inline BinnedMatrix matrix_for(const Model& m, std::vector<std::vector<std::uint8_t>> data) {
    BinnedMatrix x;
    x.n_rows = data.empty() ? 0 : static_cast<std::uint32_t>(data[0].size());
    x.data = std::move(data);
    x.grids = m.grids;
    x.provenance = m.provenance;
    return x;
}

inline std::string render(const Status& s) { return s ? std::string("ok") : s.error().render(); }
template <class T>
std::string render(const Result<T>& r) {
    return r ? std::string("ok") : r.error().render();
}

}  // namespace quorvel::testing
