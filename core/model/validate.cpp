#include "validate.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel {

namespace {

constexpr std::size_t kMaxDepth = 8;
constexpr std::size_t kMaxTreeFeatures = 8;
constexpr std::size_t kMaxBorders = 65533;

// The structural form of an axis kind used in messages.
std::string kind_debug(const AxisKind& k) {
    switch (k.tag) {
        case AxisKindTag::Numeric: return "Numeric";
        case AxisKindTag::Missing: return "Missing";
        case AxisKindTag::CategoricalTS: return format("CategoricalTS {{ encoding: {} }}", k.encoding);
    }
    return "Unknown";
}

// Distinct raw features with inline room for the 8 a tree may use.
struct RawSet {
    std::uint32_t inline_ids[kMaxTreeFeatures];
    std::size_t n = 0;
    std::vector<std::uint32_t> overflow;

    void add(std::uint32_t id) {
        for (std::size_t i = 0; i < std::min(n, kMaxTreeFeatures); ++i)
            if (inline_ids[i] == id) return;
        if (std::find(overflow.begin(), overflow.end(), id) != overflow.end()) return;
        if (n < kMaxTreeFeatures)
            inline_ids[n] = id;
        else
            overflow.push_back(id);
        ++n;
    }
};

Status validate_grid(std::size_t g, const BorderGrid& grid) {
    if (grid.missing_bin != 0) return err_invalid_input("grid {} missing_bin must be 0, got {}", g, grid.missing_bin);
    if (grid.n_bins < 1 || grid.n_bins > 255)
        return err_invalid_input("grid {} n_bins must be in 1..=255, got {}", g, grid.n_bins);
    if (grid.borders.size() > kMaxBorders) return err_invalid_input("grid {} has too many borders", g);
    if (grid.n_bins == grid.borders.size() + 2) {
        for (std::size_t i = 0; i < grid.borders.size(); ++i)
            if (!std::isfinite(grid.borders[i])) return err_invalid_input("grid {} border {} must be finite", g, i);
    } else if (!(grid.n_bins == 1 && grid.borders.empty())) {
        return err_invalid_input("grid {} n_bins {} inconsistent with {} borders", g, grid.n_bins,
                                 grid.borders.size());
    }
    for (std::size_t i = 0; i + 1 < grid.borders.size(); ++i)
        if (!(grid.borders[i] < grid.borders[i + 1]))
            return err_invalid_input("grid {} borders must be strictly ascending", g);
    return {};
}

Status validate_tree(std::size_t t, float alpha, const ObliviousTree& tree, std::span<const BorderGrid> grids,
                     std::span<const AxisProvenance> provenance) {
    if (!std::isfinite(alpha)) return err_invalid_input("tree {} alpha must be finite, got {}", t, alpha);
    if (tree.depth < 1 || tree.depth > kMaxDepth || tree.depth != tree.splits.size())
        return err_invariant(Invariant::FeatureBudget);
    RawSet raws;
    for (const Split& s : tree.splits) {
        if (s.axis >= grids.size()) return err_shape("tree {} split axis {} absent from provenance", t, s.axis);
        const BorderGrid& g = grids[s.axis];
        if (s.bin_le >= g.n_bins)
            return err_invalid_input("tree {} split bin_le {} outside grid {} n_bins {}", t, s.bin_le, s.axis,
                                     g.n_bins);
        raws.add(provenance[s.axis].raw.value);
    }
    if (raws.n > kMaxTreeFeatures || raws.n < 1 || raws.n > tree.depth) return err_invariant(Invariant::FeatureBudget);
    const std::size_t expected = ObliviousTree::slot_count(tree.depth);
    if (tree.leaves.size() != expected)
        return err_shape("tree {} at depth {} needs {} leaf slots, got {}", t, tree.depth, expected,
                         tree.leaves.size());
    for (std::size_t i = 0; i < tree.leaves.size(); ++i)
        if (!std::isfinite(tree.leaves[i]))
            return err_invalid_input("tree {} leaf {} must be finite, got {}", t, i, tree.leaves[i]);
    return {};
}

Status validate_correction(const CorrectionBank& bank, std::span<const BorderGrid> grids) {
    for (std::size_t c = 0; c < bank.tables.size(); ++c) {
        const CorrectionTable& t = bank.tables[c];
        const std::size_t order = t.axes.size();
        if (order < 1 || order > kMaxDepth)
            return err_invalid_input("correction table {} order {} not in 1..={}", c, order, kMaxDepth);
        if (t.shape.size() != order || t.bin_to_cell.size() != order)
            return err_shape("correction table {}: axes {}, shape {}, bin_to_cell {}", c, order, t.shape.size(),
                             t.bin_to_cell.size());
        for (std::size_t j = 0; j < order; ++j) {
            const std::uint32_t axis = t.axes[j];
            if (j > 0 && axis <= t.axes[j - 1]) return err_invalid_input("correction table {} axes not strictly ascending", c);
            if (axis >= grids.size()) return err_shape("correction table {} axis {} absent from grids", c, axis);
            const auto& map = t.bin_to_cell[j];
            if (map.size() != grids[axis].n_bins)
                return err_shape("correction table {} axis {} bin_to_cell len {} != n_bins {}", c, axis, map.size(),
                                 grids[axis].n_bins);
            for (std::uint32_t cell : map)
                if (cell >= t.shape[j])
                    return err_invalid_input("correction table {} axis {} cell {} >= shape {}", c, axis, cell,
                                             t.shape[j]);
        }
        std::uint64_t cells = 1;
        for (std::uint32_t s : t.shape)
            if (__builtin_mul_overflow(cells, std::uint64_t{s}, &cells))
                return err_internal("correction table {} shape product overflow", c);
        if (t.values.size() != cells)
            return err_shape("correction table {} values len {} != cell count {}", c, t.values.size(), cells);
        for (std::size_t i = 0; i < t.values.size(); ++i)
            if (!std::isfinite(t.values[i]))
                return err_invalid_input("correction table {} value {} must be finite, got {}", c, i, t.values[i]);
    }
    return {};
}

}  // namespace

bool same_provenance(std::span<const AxisProvenance> a, std::span<const AxisProvenance> b) noexcept {
    return std::ranges::equal(a, b);
}

std::uint32_t tree_required_schema_version(std::size_t depth, std::size_t raw_features) noexcept {
    if (raw_features > 4 || depth > 6) return 5;
    if (raw_features == 4) return 4;
    if (depth > 3) return 3;
    return 2;
}

std::uint32_t Model::required_schema_version() const {
    std::uint32_t v = kMinSchemaVersion;
    for (const auto& wt : trees) {
        const std::size_t r = distinct_raw_count(wt.tree.splits, provenance);
        const std::uint32_t need = tree_required_schema_version(wt.tree.depth, r);
        if (need == 5) return 5;
        v = std::max(v, need);
    }
    return v;
}

std::uint32_t MultiClassModel::required_schema_version() const {
    std::uint32_t v = kMinSchemaVersion;
    for (const Model& m : classes) v = std::max(v, m.required_schema_version());
    return v;
}

Status validate_encoder_labels(const CatEncoderStore& store) {
    std::unordered_map<std::string_view, std::size_t> owner;
    for (const CatEncoder& enc : store.encoders) {
        owner.clear();
        for (std::size_t li = 0; li < enc.levels.size(); ++li) {
            const CatLevel& level = enc.levels[li];
            auto claim = [&](const std::string& label) -> Status {
                auto [it, inserted] = owner.try_emplace(label, li);
                if (!inserted && it->second != li)
                    return err_invalid_input("categorical encoder {}/{} has duplicate label `{}`", enc.raw, enc.id,
                                             label);
                return {};
            };
            QM_TRY(claim(level.label));
            for (const std::string& member : level.members) QM_TRY(claim(member));
        }
    }
    return {};
}

Status validate_class_labels(std::span<const std::string> labels) {
    std::vector<std::string_view> sorted(labels.begin(), labels.end());
    std::sort(sorted.begin(), sorted.end());
    const auto dup = std::adjacent_find(sorted.begin(), sorted.end());
    if (dup != sorted.end()) return err_invalid_input("class label `{}` occurs more than once", *dup);
    return {};
}

Status Model::validate() const {
    const std::uint32_t required = required_schema_version();
    if (schema_version > kMaxSchemaVersion || schema_version < required)
        return err_serialization("model schema_version {} outside {}..={} for this model's contents", schema_version,
                                 required, kMaxSchemaVersion);
    if (!std::isfinite(f0)) return err_invalid_input("model f0 must be finite, got {}", f0);
    if (schema.class_labels) QM_TRY(validate_class_labels(*schema.class_labels));
    if (grids.size() != provenance.size())
        return err_shape("model grids len {} != provenance len {}", grids.size(), provenance.size());
    if (schema.feature_names.size() != grids.size())
        return err_shape("schema feature_names len {} != grid count {}", schema.feature_names.size(), grids.size());
    if (schema.feature_kinds.size() != grids.size())
        return err_shape("schema feature_kinds len {} != grid count {}", schema.feature_kinds.size(), grids.size());
    if (schema.objective.link != link) return err_invalid_input("schema objective link does not match model link");
    for (std::size_t k = 0; k < provenance.size(); ++k) {
        const AxisKind& sk = schema.feature_kinds[k];
        const AxisProvenance& p = provenance[k];
        if (!(sk == p.kind))
            return err_shape("schema feature_kinds[{}] {} != provenance kind {}", k, kind_debug(sk), kind_debug(p.kind));
        if (p.kind.is_categorical() && schema.cat_encoders.find(p.raw, p.kind.encoding) == nullptr)
            return err_invalid_input("categorical axis {} references missing encoder {}/{}", k, p.raw, p.kind.encoding);
    }
    // One label claimed by two levels would bin differently through the
    // serving map and through the joint categorical axis.
    QM_TRY(validate_encoder_labels(schema.cat_encoders));
    for (std::size_t g = 0; g < grids.size(); ++g) QM_TRY(validate_grid(g, grids[g]));
    for (std::size_t t = 0; t < trees.size(); ++t)
        QM_TRY(validate_tree(t, trees[t].alpha, trees[t].tree, grids, provenance));
    if (correction) QM_TRY(validate_correction(*correction, grids));
    return {};
}

Status MultiClassModel::validate() const {
    const std::uint32_t required = required_schema_version();
    if (schema_version < required || schema_version > kMaxSchemaVersion)
        return err_serialization("multiclass schema_version {} outside {}..={} for this model's contents",
                                 schema_version, required, kMaxSchemaVersion);
    return validate_classes(std::span<const Model>(classes), class_labels, "multiclass");
}

Status Model::validate_binned_matrix(const BinnedMatrix& matrix) const {
    if (matrix.data.size() != grids.size())
        return err_shape("matrix has {} columns, model has {} features", matrix.data.size(), grids.size());
    if (!same_grids(matrix.grids, grids)) return err_shape("matrix grids do not match model grids");
    if (!same_provenance(matrix.provenance, provenance))
        return err_shape("matrix provenance does not match model provenance");
    for (std::size_t i = 0; i < matrix.data.size(); ++i) {
        const auto& col = matrix.data[i];
        if (col.size() != matrix.n_rows) return err_shape("column {} len {} != n_rows {}", i, col.size(), matrix.n_rows);
        if (i >= grids.size()) return err_internal("model grid disappeared during score validation");
        const std::uint16_t n_bins = grids[i].n_bins;
        // Branch-free maximum first; the offending row is searched only on failure.
        std::uint8_t top = 0;
        for (std::uint8_t b : col) top = b > top ? b : top;
        if (top >= n_bins) {
            const auto it = std::find_if(col.begin(), col.end(), [n_bins](std::uint8_t b) { return b >= n_bins; });
            return err_invalid_input("column {} row {} bin {} outside grid n_bins {}", i, it - col.begin(), *it, n_bins);
        }
    }
    return {};
}

}  // namespace quorvel
