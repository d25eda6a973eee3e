/*
 * Turns a table bank into a rating export and writes that export as JSON. to_rating_export checks
 * its inputs first, then builds the tables and after them the factored effects in parallel, with
 * every worker reading one shared TableStep. Reference values taken out of tables are added to the
 * intercept serially, and only then are the tables sorted by share. The lower half describes the
 * fields of each record for the codecs that rating_export_text writes through.
 */
#include "rating_export.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <exception>
#include <map>

#include "../tables/table_model.hpp"
#include "../util/parallel.hpp"
#include "records_json.hpp"

namespace quorvel {

namespace {

// "[0, 2]": how a basis reference names its support in messages.
std::string id_list_text(std::span<const std::uint32_t> ids) { return feature_set_ids_text(FeatureSet::from_raw(ids)); }

// Compares position by position, so the order of ids matters: for a support whose ids run 0, 2,
// the list [2, 0] does not match.
bool same_support(const FeatureSet& u, std::span<const std::uint32_t> ids) {
    if (u.order() != ids.size()) return false;
    for (std::size_t k = 0; k < ids.size(); ++k)
        if (u[k].value != ids[k]) return false;
    return true;
}

// Every reference must name a dense table; a factored effect cannot be rebased.
Status check_basis(const TableBank& bank, const RatingBasis& basis) {
    for (const RatingReference& r : basis.reference) {
        auto names = [&](const auto& e) { return same_support(e.u, r.feature_set); };
        // Factored effects are searched first, so that a reference to one gets its own message and
        // is not reported as missing. Coordinates are not looked at here; reference_value checks
        // them once the table is at hand.
        if (std::any_of(bank.factored.begin(), bank.factored.end(), names))
            return err_config("rating basis cannot rebase factored high-order effect {}", id_list_text(r.feature_set));
        if (std::none_of(bank.tables.begin(), bank.tables.end(), names))
            return err_config("rating basis references support {} not present in the bank", id_list_text(r.feature_set));
    }
    return {};
}

// Null means the table keeps its values, either because there is no basis or because no reference
// names u. If two references name the same support, the first one counts. The pointer leads into
// basis and is valid only as long as that is.
const RatingReference* reference_for(const std::optional<RatingBasis>& basis, const FeatureSet& u) {
    if (!basis) return nullptr;
    for (const RatingReference& r : basis->reference)
        if (same_support(u, r.feature_set)) return &r;
    return nullptr;
}

// The table's value at the reference cell. A coordinate is a merged cell
// given by the user, so one outside its table is a configuration error.
Result<double> reference_value(const EffectTable& t, const RatingReference& r) {
    if (r.coord.size() != t.u.order())
        return err_shape("rating basis for order-{} table has {} coordinates", t.u.order(), r.coord.size());
    // The loop below indexes axes and shape by k, so both need as many entries as the coordinate
    // has.
    if (t.axes.size() != r.coord.size() || t.values.shape.size() != r.coord.size())
        return err_internal("rating basis coordinate escaped table");
    // Row-major position, folded axis by axis: for shape {3, 4} and coordinate (2, 1), flat goes
    // 0, then 0 * 3 + 2 = 2, then 2 * 4 + 1 = 9.
    std::uint64_t flat = 0;
    for (std::size_t k = 0; k < r.coord.size(); ++k) {
        const AxisId& axis = t.axes[k];
        std::uint64_t c = r.coord[k];
        // On a banded axis the merged cell is translated to its band, and its range is tested
        // before the lookup so that a bad cell never indexes the map. With band_of {0, 0, 1}, cell
        // 2 becomes band 1 and cell 3 is an error. The message quotes the cell as the user gave
        // it, along with the number of merged cells.
        const bool in_band_map = !axis.band_of || c < axis.band_of->size();
        if (in_band_map && axis.band_of) c = (*axis.band_of)[c];
        const std::uint32_t extent = t.values.shape[k];
        if (!in_band_map || c >= extent)
            return err_config("rating basis coordinate {} on axis {} of table {} is outside the table ({} cells)",
                              r.coord[k], k, id_list_text(r.feature_set),
                              axis.band_of ? axis.band_of->size() : std::size_t{extent});
        // Tested before the multiplication, because unsigned arithmetic would wrap silently to a
        // wrong cell. The division is defined: c < extent held above, so extent is not zero.
        if (flat > (UINT64_MAX - c) / extent) return err_internal("rating basis coordinate escaped table");
        flat = flat * extent + c;
    }
    if (const auto* d = t.values.dense()) {
        if (flat >= d->size()) return err_internal("rating basis coordinate escaped table");
        return (*d)[flat];
    }
    const auto& e = *t.values.sparse();
    // The binary search relies on entries sorted by ascending index. A cell without an entry has
    // the value 0.
    auto it = std::lower_bound(e.begin(), e.end(), flat,
                               [](const SparseEntry& s, std::uint64_t i) { return s.index < i; });
    return it != e.end() && it->index == flat ? it->value : 0.0;
}

Result<std::vector<double>> relativities_of(std::span<const double> values) {
    std::vector<double> rel(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        rel[i] = std::exp(values[i]);
        // Doubles underflow to 0 near exp(-800) and overflow to infinity near exp(800), and either
        // would make a useless factor. The negated comparison also catches NaN. One such cell
        // fails the whole table.
        if (!(rel[i] > 0.0) || !std::isfinite(rel[i]))
            return err_invalid_input("rating relativity cannot represent exp(component); use raw values");
    }
    return rel;
}

Result<std::vector<std::string>> names_of(const FeatureSet& u, const RatingExportInputs& in) {
    std::vector<std::string> names;
    for (FeatureId id : u) {
        QM_TRY_ASSIGN(std::string n, raw_feature_name(in.provenance, in.schema->feature_names, id));
        names.push_back(std::move(n));
    }
    return names;
}

// An effect without an entry in the shares is exported with share 0.
double share_of(const std::map<FeatureSet, double>& shares, const FeatureSet& u) {
    auto it = shares.find(u);
    return it == shares.end() ? 0.0 : it->second;
}

// Holds references only, so the inputs, the basis and the shares must outlive it. The parallel
// workers all read it at once, which is why everything in it is const.
struct TableStep {
    const RatingExportInputs& in;
    const std::optional<RatingBasis>& basis;
    const std::map<FeatureSet, double>& shares;
};

// A rating table and the reference value rebasing took out of it, which
// the intercept takes in.
struct RebasedTable {
    RatingTable table;
    // Empty when no reference names the table. It travels beside the table because tables are
    // built concurrently, and a worker must not add to the shared intercept.
    std::optional<double> taken;
};

Result<RebasedTable> rating_table(const EffectTable& t, const TableStep& step) {
    RebasedTable rebased;
    RatingTable& out = rebased.table;
    out.feature_set = t.u;
    QM_TRY_ASSIGN(out.values, t.values.dense_values());
    if (const RatingReference* ref = reference_for(step.basis, t.u)) {
        QM_TRY_ASSIGN(double r, reference_value(t, *ref));
        // With r = 0.2, values {0.2, 0.5} become {0, 0.3}; adding the same 0.2 to the intercept
        // keeps the sum of intercept and table value unchanged up to rounding.
        for (double& v : out.values) v -= r;
        rebased.taken = r;
    }
    QM_TRY_ASSIGN(out.feature_names, names_of(t.u, step.in));
    for (const AxisId& axis : t.axes) {
        QM_TRY_ASSIGN(AxisExport a, axis_export(axis, step.in.schema->feature_names, step.in.provenance,
                                                step.in.schema->cat_encoders));
        out.axes.push_back(std::move(a));
    }
    out.shape = t.values.shape;
    // Must follow the rebasing, since relativities are taken from the shifted values: the
    // reference cell then holds 0 and gets relativity exp(0) = 1. Band, support, variance and
    // share below are not shifted.
    if (step.in.link == Link::Log) {
        QM_TRY_ASSIGN(out.relativities, relativities_of(out.values));
    }
    if (t.se_band) {
        QM_TRY_ASSIGN(out.se_band, t.se_band->per_cell.dense_values());
    }
    QM_TRY_ASSIGN(out.support, t.support.dense_values());
    out.variance = t.variance;
    out.sobol = share_of(step.shares, t.u);
    return rebased;
}

// Uses no reference value, since check_basis has already refused a basis that names a factored
// effect.
Result<RatingFactored> rating_factored(const FactoredEffect& f, const TableStep& step) {
    RatingFactored out;
    out.feature_set = f.u;
    QM_TRY_ASSIGN(out.feature_names, names_of(f.u, step.in));
    QM_TRY_ASSIGN(out.boxes, export_boxes(f));
    out.variance = f.variance;
    out.sobol = share_of(step.shares, f.u);
    return out;
}

// make(i) for every i in [0, n), in parallel, each result in its own slot;
// the results in index order, or the failure the serial loop would meet
// first: the lowest index's error, or its exception thrown again.
template <class T, class F>
Result<std::vector<T>> each_in_order(std::size_t n, F&& make) {
    // Each index writes only its own elements of these two vectors, so the workers need no lock.
    // Exceptions are caught inside the worker and kept, to be judged in index order: if index 5
    // throws and index 2 returns an error, the caller gets the error of index 2.
    std::vector<std::optional<Result<T>>> slots(n);
    std::vector<std::exception_ptr> thrown(n);
    parallel_each(n, [&](std::size_t i) {
        try {
            slots[i].emplace(make(i));
        } catch (...) {
            thrown[i] = std::current_exception();
        }
    });
    std::vector<T> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Has to come before the slot is read: an index that threw left its slot empty, and
        // dereferencing that would be undefined.
        if (thrown[i]) std::rethrow_exception(thrown[i]);
        if (!*slots[i]) return fail(std::move(*slots[i]).error());
        out.push_back(std::move(**slots[i]));
    }
    return out;
}

void sort_by_share(std::vector<RatingTable>& tables) {
    std::stable_sort(tables.begin(), tables.end(), [](const RatingTable& a, const RatingTable& b) {
        // Swapping the arguments gives descending order, so 0.6 comes before 0.1. strong_order is
        // total even over NaN, where a plain < would break the ordering that the sort requires.
        const std::strong_ordering c = std::strong_order(b.sobol, a.sobol);
        if (c != 0) return c < 0;
        return a.feature_set < b.feature_set;
    });
}

}  // namespace

Result<RatingExport> to_rating_export(const TableBank& bank, const RatingExportInputs& in,
                                      const std::optional<RatingBasis>& basis) {
    if (!in.mode || !in.schema) return err_internal("rating export without its model's mode or schema");
    if (!in.mode->is_exact()) return fail(QmError::exactness_firewall(in.mode->reason));
    // The shares written into every table and effect come from bank.sobol() below, so a joint
    // measure without its measured variance is refused before they are asked for.
    if (bank.w.kind == RefMeasureKind::Joint && !bank.joint_variance)
        return err_invalid_input(
            "joint variance shares require aligned rows: call measure_joint_variance before export");
    if (basis) QM_TRY(check_basis(bank, *basis));
    // Filled completely before any worker starts; from then on it is only searched.
    std::map<FeatureSet, double> shares;
    for (auto& [u, s] : bank.sobol()) shares.emplace(u, s);

    RatingExport out;
    out.f0 = bank.f0;
    const TableStep step{in, basis, shares};
    auto table_at = [&](std::size_t i) { return rating_table(bank.tables[i], step); };
    QM_TRY_ASSIGN(std::vector<RebasedTable> rebased, each_in_order<RebasedTable>(bank.tables.size(), table_at));
    // The intercept takes the reference values in table order.
    out.tables.reserve(rebased.size());
    // Floating-point sums depend on the order of addition, so this runs serially and before the
    // sort, giving the same intercept however the workers were scheduled. An f0 of 1.0 with 0.2
    // and -0.5 taken out ends at 0.7.
    for (RebasedTable& r : rebased) {
        if (r.taken) out.f0 += *r.taken;
        out.tables.push_back(std::move(r.table));
    }
    sort_by_share(out.tables);
    auto factored_at = [&](std::size_t i) { return rating_factored(bank.factored[i], step); };
    QM_TRY_ASSIGN(out.factored, each_in_order<RatingFactored>(bank.factored.size(), factored_at));
    if (in.link == Link::Log) {
        // Checked only now because rebasing may have moved f0 in or out of range. The exponential
        // itself is not stored; the export carries f0.
        const double e = std::exp(out.f0);
        if (!(e > 0.0) || !std::isfinite(e))
            return err_invalid_input("rating intercept exponential cannot be represented; use raw values");
    }
    out.format_version = 1;
    out.schema_version = content_tables_version(bank);
    // Can be written as a constant, since a mode that is not exact has already returned an error
    // above.
    out.mode = ExactnessMode::exact();
    out.link = in.link;
    out.objective = in.schema->objective;
    out.reference_measure = bank.w;
    return out;
}

// ---------------------------------------------------------------------------
// JSON form.

namespace {

using L = CatLevelExport;
constexpr FieldDesc<L> kLevelFields[] = {
    field<&L::label>("label"),
    field<&L::cell>("cell"),
    field<&L::members>("members"),
    field<&L::synthetic>("synthetic"),
};
// The element count in the second text is written by hand, here and in the descriptors below, so
// adding or removing a field means changing it too.
constexpr RecordDesc<L> kLevel{"struct CatLevelExport", "struct CatLevelExport with 4 elements", kLevelFields};

using A = AxisExport;
constexpr FieldDesc<A> kAxisFields[] = {
    field<&A::raw>("raw"),
    field<&A::name>("name"),
    field<&A::borders>("borders"),
    field<&A::cells>("cells"),
    field<&A::levels>("levels"),
    field<&A::default_cell>("default_cell"),
};
constexpr RecordDesc<A> kAxis{"struct AxisExport", "struct AxisExport with 6 elements", kAxisFields};

using B = FactoredBoxExport;
constexpr FieldDesc<B> kBoxFields[] = {
    field<&B::thresholds>("thresholds"),
    field<&B::missing_left>("missing_left"),
    field<&B::categorical_low_cells>("categorical_low_cells"),
    field<&B::octants>("octants"),
};
constexpr RecordDesc<B> kBox{"struct FactoredBoxExport", "struct FactoredBoxExport with 4 elements", kBoxFields};

using T = RatingTable;
constexpr FieldDesc<T> kTableFields[] = {
    field<&T::feature_set>("feature_set"),
    field<&T::feature_names>("feature_names"),
    field<&T::axes>("axes"),
    field<&T::shape>("shape"),
    field<&T::values>("values"),
    field<&T::relativities>("relativities"),
    field<&T::support>("support"),
    field<&T::se_band>("se_band"),
    field<&T::variance>("variance"),
    field<&T::sobol>("sobol"),
};
constexpr RecordDesc<T> kTable{"struct RatingTable", "struct RatingTable with 10 elements", kTableFields};

using F = RatingFactored;
constexpr FieldDesc<F> kFactoredFields[] = {
    field<&F::feature_set>("feature_set"),
    field<&F::feature_names>("feature_names"),
    field<&F::boxes>("boxes"),
    field<&F::variance>("variance"),
    field<&F::sobol>("sobol"),
};
constexpr RecordDesc<F> kFactored{"struct RatingFactored", "struct RatingFactored with 5 elements", kFactoredFields};

using E = RatingExport;
// The two record lists name their codec explicitly; the other fields use the default one of field.
constexpr FieldDesc<E> kExportFields[] = {
    field<&E::format_version>("format_version"),
    field<&E::schema_version>("schema_version"),
    field<&E::mode>("mode"),
    field<&E::link>("link"),
    field<&E::objective>("objective"),
    field<&E::f0>("f0"),
    field<&E::reference_measure>("reference_measure"),
    field<&E::tables, ParallelListCodec<RatingTable>>("tables"),
    field<&E::factored, ParallelListCodec<RatingFactored>>("factored"),
};
constexpr RecordDesc<E> kExport{"struct RatingExport", "struct RatingExport with 9 elements", kExportFields};

}  // namespace

// Each line pairs with a QUORVEL_JSON_CODEC line in the header, so a new record needs both, plus a
// descriptor above. Nested records stand before the records that contain them.
QUORVEL_RECORD_CODEC(CatLevelExport, kLevel)
QUORVEL_RECORD_CODEC(AxisExport, kAxis)
QUORVEL_RECORD_CODEC(FactoredBoxExport, kBox)
QUORVEL_RECORD_CODEC(RatingTable, kTable)
QUORVEL_RECORD_CODEC(RatingFactored, kFactored)
QUORVEL_RECORD_CODEC(RatingExport, kExport)

namespace {

// About the length of the export's pretty text: every number, flag and
// name on an indented line of its own. An estimate to reserve the text by,
// not a bound (a longer text grows as any text does).
std::size_t text_size_estimate(const RatingExport& e) {
    constexpr std::size_t kLine = 48, kRecord = 512;
    std::size_t lines = 0, bytes = kRecord;
    auto names = [&](const std::vector<std::string>& list) {
        for (const std::string& n : list) bytes += kLine + n.size();
    };
    for (const RatingTable& t : e.tables) {
        bytes += kRecord;
        names(t.feature_names);
        // A 3 by 4 table with 12 values and 12 support cells counts 2 + 2 + 12 + 12 = 28 lines, or
        // 28 * 48 = 1344 bytes on top of its kRecord; a log link adds 12 lines more.
        lines += t.feature_set.order() + t.shape.size() + t.values.size() + t.support.size();
        if (t.relativities) lines += t.relativities->size();
        if (t.se_band) lines += t.se_band->size();
        for (const AxisExport& a : t.axes) {
            bytes += kRecord + a.name.size();
            lines += a.borders.size();
            if (a.levels)
                for (const CatLevelExport& l : *a.levels) {
                    bytes += kRecord + l.label.size();
                    names(l.members);
                }
        }
    }
    for (const RatingFactored& f : e.factored) {
        bytes += kRecord;
        names(f.feature_names);
        lines += f.feature_set.order();
        for (const FactoredBoxExport& b : f.boxes) {
            bytes += kRecord;
            lines += b.thresholds.size() + b.missing_left.size() + b.octants.size();
            // One line for the entry itself, whether null or a list, plus one per cell when the
            // list is present.
            for (const auto& low : b.categorical_low_cells) lines += 1 + (low ? low->size() : 0);
        }
    }
    return bytes + kLine * lines;
}

}  // namespace

std::string rating_export_text(const RatingExport& e) {
    JsonWriter w(JsonWriter::Layout::Pretty);
    // Comes before the first write, since reserving afterwards could not save the regrowth that
    // had already happened.
    w.reserve_text(text_size_estimate(e));
    JsonCodec<RatingExport>::write(w, e);
    return w.take();
}

JsonValue rating_export_value(const RatingExport& e) { return to_json_value(e); }

}  // namespace quorvel
