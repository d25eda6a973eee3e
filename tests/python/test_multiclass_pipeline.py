"""The multiclass fit-and-prune pipeline from Python: entry checks, the three
keep-set selectors with their fallbacks, budgets, rebalance and banding, the
report, and the deployed tables-only model."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

from _quorvel import QuorvelValueError, _Booster

LABELS = ["a", "b", "c"]


def design(n=900, seed=5):
    """Three classes driven by two features and their interaction."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3)).astype(np.float32)
    logits = np.stack([np.zeros(n), 0.8 * x[:, 0] + 0.6 * x[:, 0] * x[:, 1], -0.7 * x[:, 1] + 0.3 * x[:, 2]], axis=1)
    p = np.exp(logits)
    p /= p.sum(axis=1, keepdims=True)
    y = np.array([rng.choice(3, p=row) for row in p], dtype=np.float32)
    return x, y


@pytest.fixture(scope="module")
def data():
    return design()


def booster(**kw):
    settings = dict(n_trees=20, learning_rate=0.3, max_depth=3, seed=3, validation_fraction=None)
    settings.update(kw)
    return _Booster(**settings)


def sel_rows(n):
    return [i for i in range(n) if i % 4 == 0]


def test_signature():
    assert _Booster.fit_multiclass_pruned.__text_signature__ == (
        "($self, x, y, n_classes, class_labels, sel_rows, weight=None, feature_names=None, monotone=None, "
        "cat_x=None, ref_measure=None, laplace=1.0, measure_floor=0.001, se_rule=0.0, lambda_boxes=0.0, n_folds=5, "
        "es_holdout=None, deploy_es_holdout=None, prune_guard_min_rows=500, sel_bags=1, box_budget=0, "
        "lambda_tables=0.0, table_budget=0, table_min_arity=3, fold_of=None, k_folds=0, fold_es_holdout=None, "
        "fold_es_patience=None, min_stability=0.5, min_mean_gain=0.0, drop_z=None, keep_budget=0, bag_groups=None, "
        "ranked_path=False, path_steps=32, path_fraction=1.0, band_tolerance=None, band_deviance_cap=0.001, "
        "path_tolerance=0.0, prune_main_effects=False, path_min_share=0.0, rebalance=False)")


X10 = np.zeros((10, 2), dtype=np.float32)
Y10 = np.array([0, 1, 2, 0, 1, 2, 0, 1, 2, 0], dtype=np.float32)
FOLDS10 = np.arange(10, dtype=np.int64) % 3


def with_y(value):
    y = Y10.copy()
    y[4] = value
    return y


# (case, positional overrides, keywords, expected text); every case fails
# before any fit starts.
ENTRY_CASES = [
    ("no rows", dict(x=np.zeros((0, 2), np.float32), y=np.zeros(0, np.float32), sel=[]), {},
     "invalid input: multiclass fit-and-prune requires at least one row"),
    ("no feature", dict(x=np.zeros((10, 0), np.float32)), {},
     "invalid input: x must contain at least one feature (numeric or categorical)"),
    ("no feature, empty cat_x", dict(x=np.zeros((10, 0), np.float32)), dict(cat_x=[]),
     "invalid input: x must contain at least one feature (numeric or categorical)"),
    ("x rows", dict(x=np.zeros((9, 2), np.float32)), {}, "shape mismatch: x column 0 len 9 != y len 10"),
    ("weight", {}, dict(weight=np.ones(11, np.float32)), "shape mismatch: weight len 11 != y len 10"),
    ("cat_x", {}, dict(cat_x=[["u"] * 10, ["v"] * 4]), "shape mismatch: categorical column 1 len 4 != y len 10"),
    ("sel empty", dict(sel=[]), {},
     "invalid input: selection rows must be non-empty and leave training data (got 0 of 10)"),
    ("sel all", dict(sel=list(range(10))), {},
     "invalid input: selection rows must be non-empty and leave training data (got 10 of 10)"),
    ("sel repeat", dict(sel=[3, 3]), {}, "invalid input: selection row 3 appears more than once"),
    ("sel range", dict(sel=[10]), {}, "invalid input: selection row 10 out of range for 10 rows"),
    ("fold_of empty", {}, dict(fold_of=np.zeros(0, np.int64), k_folds=3),
     "shape mismatch: fold_of len 0 != n_rows 10"),
    ("k_folds", {}, dict(fold_of=np.full(10, -1, np.int64)),
     "invalid input: k_folds must be >= 2 for CV selection, got 0"),
    ("fold id -1", {}, dict(fold_of=np.where(np.arange(10) == 2, -1, FOLDS10), k_folds=3),
     "invalid input: fold_of values must be in 0..k_folds (3); an out-of-range value matches no fold id and "
     "would silently train on every fold, held out by none"),
    ("fold id k", {}, dict(fold_of=np.where(np.arange(10) == 2, 3, FOLDS10), k_folds=3),
     "invalid input: fold_of values must be in 0..k_folds (3); an out-of-range value matches no fold id and "
     "would silently train on every fold, held out by none"),
    ("fold es", {}, dict(fold_of=FOLDS10, k_folds=3, fold_es_holdout=[False] * 9),
     "shape mismatch: fold_es_holdout len 9 != n_rows 10"),
    ("fold road sel repeat", dict(sel=[3, 3]), dict(fold_of=FOLDS10, k_folds=3),
     "invalid input: selection row 3 appears more than once"),
    ("label 2.5", dict(y=with_y(2.5)), {}, "invalid input: multiclass label[4] must be an integer in 0..3, got 2.5"),
    ("label -1", dict(y=with_y(-1.0)), {}, "invalid input: multiclass label[4] must be an integer in 0..3, got -1"),
    ("label NaN", dict(y=with_y(np.nan)), {}, "invalid input: multiclass label[4] must be an integer in 0..3, got NaN"),
    ("label K", dict(y=with_y(3.0)), {}, "invalid input: multiclass label[4] must be an integer in 0..3, got 3"),
    ("unknown measure", {}, dict(ref_measure="nope"), "invalid config: unknown reference measure `nope`"),
]


@pytest.mark.parametrize("case,over,kw,text", ENTRY_CASES, ids=[c[0] for c in ENTRY_CASES])
def test_entry_checks(case, over, kw, text):
    x = over.get("x", X10)
    y = over.get("y", Y10)
    with pytest.raises(QuorvelValueError) as e:
        booster().fit_multiclass_pruned(x, y, 3, LABELS, over.get("sel", [1, 4]), **kw)
    assert str(e.value) == text


def test_fold_count_beyond_memory_is_an_allocation_failure():
    with pytest.raises(MemoryError, match="^prune fold slots allocation failed$"):
        booster(n_trees=2).fit_multiclass_pruned(X10, Y10, 3, LABELS, [], fold_of=FOLDS10, k_folds=2**63)


def test_fold_of_layout_is_a_plain_value_error():
    strided = np.zeros(20, np.int64)[::2]
    with pytest.raises(ValueError) as e:
        booster().fit_multiclass_pruned(X10, Y10, 3, LABELS, [1], fold_of=strided, k_folds=2)
    assert not isinstance(e.value, QuorvelValueError)
    assert str(e.value).startswith("fold_of must be contiguous int64: ")


def test_minus_zero_is_class_zero_and_fold_road_takes_any_selection(data):
    x, y = data
    y = y.copy()
    y[y == 0] = -0.0
    # With fold ids an empty selection (and one listing every row) passes.
    fold_of = (np.arange(len(y)) % 3).astype(np.int64)
    for sel in ([], list(range(len(y)))):
        model, report = booster().fit_multiclass_pruned(x, y, 3, LABELS, sel, fold_of=fold_of, k_folds=3)
        assert json.loads(report)["selector"] == "cv_fold_vote"


def run(data, **kw):
    x, y = data
    b = kw.pop("booster", None) or booster()
    model, text = b.fit_multiclass_pruned(x, y, 3, LABELS, kw.pop("sel", sel_rows(len(y))), **kw)
    assert " " not in text and "\n" not in text
    return model, json.loads(text), text


def keys_sorted(value):
    if isinstance(value, dict):
        assert list(value) == sorted(value)
        for v in value.values():
            keys_sorted(v)
    elif isinstance(value, list):
        for v in value:
            keys_sorted(v)


def test_default_single_split(data):
    model, report, _ = run(data)
    keys_sorted(report)
    assert report["selector"] == "single_split_walk"
    assert report["cv_folds"] == 0 and report["main_effect_policy"] == "sticky"
    assert report["path"] and report["path"][0]["dropped"] is None
    for absent in ("selection", "box_budget", "table_budget", "rebalance", "banding"):
        assert absent not in report
    assert {"kept", "deployed", "dropped", "effective_order", "table_scores", "delta_vs_full"} <= set(report)
    x, _ = data
    proba = model.predict_proba(x)
    assert proba.shape == (len(x), 3)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=1e-5)


def test_fold_vote_and_its_report(data):
    x, y = data
    fold_of = (np.arange(len(y)) % 4).astype(np.int64)
    fold_of[fold_of == 3] = 0  # fold 3 holds no row: it gives no report, the vote still runs
    _, report, _ = run(data, fold_of=fold_of, k_folds=4, sel=[])
    keys_sorted(report)
    assert report["selector"] == "cv_fold_vote"
    assert report["cv_folds"] == 4 and report["delta_vs_full"] is None and report["path"] == []
    assert isinstance(report["selection"], dict) and report["selection"]["main_effect_policy"] == "sticky"
    kept = {tuple(u) for u in report["kept"]}
    assert all(s["selected"] == (tuple(s["u"]) in kept) for s in report["table_scores"])


def test_ranked_path_and_its_fallbacks(data):
    x, y = data
    bagged = booster(n_bags=4, bag_subsample=0.7)
    _, ranked, _ = run(data, booster=bagged, ranked_path=True, prune_guard_min_rows=50)
    assert ranked["selector"] == "ranked_path"
    assert ranked["dropped"] == [] and ranked["delta_vs_full"] == 0.0
    assert ranked["selection"]["dropped_low_share"] == [] and ranked["selection"]["min_variance_share"] == 0.0
    assert ranked["fit_report"] and len(ranked["fit_report"]) == 4
    # An unbagged deploy model has no out-of-bag rows: no ranked keep-set,
    # so the single split, or the fold vote with fold ids, chooses instead.
    _, split, _ = run(data, ranked_path=True)
    assert split["selector"] == "single_split_walk"
    fold_of = (np.arange(len(y)) % 3).astype(np.int64)
    _, vote, _ = run(data, ranked_path=True, fold_of=fold_of, k_folds=3)
    assert vote["selector"] == "cv_fold_vote" and vote["cv_folds"] == 3
    # With fold ids given the ranked path still names itself.
    _, both, _ = run(data, booster=bagged, ranked_path=True, prune_guard_min_rows=50, fold_of=fold_of, k_folds=3)
    assert both["selector"] == "ranked_path" and both["cv_folds"] == 3


@pytest.mark.parametrize("kw,present", [
    (dict(box_budget=6), "box_budget"),
    (dict(table_budget=2, table_min_arity=1), "table_budget"),
    (dict(rebalance=True), "rebalance"),
    (dict(band_tolerance=1.0), "banding"),
])
def test_budgets_rebalance_and_banding(data, kw, present):
    model, report, _ = run(data, **kw)
    keys_sorted(report)
    assert present in report
    if present == "banding":
        assert len(report["banding"]) == 3
    x, _ = data
    assert model.predict_proba(x).shape == (len(x), 3)


def supports_held(model):
    return sorted({tuple(u) for per_class in model.sobol() for u, _ in per_class})


# "kept" is the selection's keep-set; "deployed" is what the returned model's
# class banks hold: the refit on every design row need not realise each kept
# support, and a table budget drops some.
@pytest.mark.parametrize("kw", [dict(), dict(rebalance=True), dict(table_budget=2, table_min_arity=1)],
                         ids=["default", "rebalance", "table budget"])
def test_deployed_lists_the_supports_of_the_returned_model(data, kw):
    model, report, _ = run(data, **kw)
    deployed = [tuple(u) for u in report["deployed"]]
    assert deployed == supports_held(model)
    assert set(deployed) <= {tuple(u) for u in report["kept"]}
    if "table_budget" in kw:
        assert len(deployed) < len(report["kept"])


def test_deployed_leaves_out_kept_supports_the_refit_did_not_realise():
    """Noise labels and a few trees: the deploy fit on every row grows other
    trees than the selection fit did and realises fewer supports, among them
    an order-3 one the selection kept."""
    rng = np.random.default_rng(6)
    x = rng.normal(size=(400, 6)).astype(np.float32)
    y = rng.integers(0, 3, 400).astype(np.float32)
    model, text = booster(n_trees=6).fit_multiclass_pruned(x, y, 3, LABELS, sel_rows(400))
    report = json.loads(text)
    deployed = [tuple(u) for u in report["deployed"]]
    assert deployed == supports_held(model)
    lost = [tuple(u) for u in report["kept"] if tuple(u) not in deployed]
    assert set(deployed) <= {tuple(u) for u in report["kept"]}
    assert any(len(u) == 3 for u in lost)


def test_model_round_trips_and_runs_are_repeatable(data):
    x, _ = data
    model, _, text = run(data)
    cls = type(model)
    assert cls.__name__ == "_MultiClassTableModel"
    for again in (cls.from_bytes(model.to_bytes()), cls.from_json(model.to_json())):
        assert again.class_labels == LABELS
        np.testing.assert_array_equal(again.predict_proba(x), model.predict_proba(x))
    # A pool of its own changes nothing.
    wide, _, wide_text = run(data, booster=booster(n_jobs=3))
    assert wide_text == text
    np.testing.assert_array_equal(wide.predict_proba(x), model.predict_proba(x))


def test_es_holdout_is_over_the_complement(data):
    x, y = data
    with pytest.raises(QuorvelValueError) as e:
        run(data, es_holdout=[False] * len(y))
    n_sel = len(sel_rows(len(y)))
    assert str(e.value) == (
        f"shape mismatch: es_holdout len {len(y)} != complement rows {len(y) - n_sel} (mask is over the "
        "complement of sel_rows, in ascending original-row order)")
    # One flag per complement row is accepted; the deploy mask is over every
    # row and is checked by the deploy fit.
    _, report, _ = run(data, es_holdout=[i % 5 == 0 for i in range(len(y) - n_sel)])
    assert report["selector"] == "single_split_walk"
    with pytest.raises(QuorvelValueError) as e:
        run(data, deploy_es_holdout=[False] * (len(y) - 1))
    assert str(e.value) == f"shape mismatch: es_holdout len {len(y) - 1} != y len {len(y)}"


PROFILE_SCRIPT = """
import numpy as np, sys
sys.path[:0] = {path!r}
from _quorvel import _Booster
rng = np.random.default_rng(1)
x = rng.normal(size=(300, 2)).astype(np.float32)
y = (rng.integers(0, 3, 300)).astype(np.float32)
b = _Booster(n_trees=5, max_depth=3, seed=1)
b.fit_multiclass_pruned(x, y, 3, ["a", "b", "c"], list(range(0, 300, 4)), {kw})
"""

FOLDS2 = "fold_of=np.arange(300, dtype=np.int64) % 2, k_folds=2"


@pytest.mark.parametrize("env,kw,stages", [
    (None, "", []),
    # The default road times only the keep-set application.
    ("", "", ["keepset_apply"]),
    ("1", FOLDS2 + ", band_tolerance=1.0",
     ["banding", "deploy_fit", "deploy_supports", "fold_fit", "fold_fit", "fold_walk", "fold_walk", "folds_total",
      "keepset_apply"]),
])
def test_profile_lines(env, kw, stages):
    child_env = {k: v for k, v in os.environ.items() if k != "QUORVEL_PROFILE"}
    if env is not None:
        child_env["QUORVEL_PROFILE"] = env
    out = subprocess.run([sys.executable, "-c", PROFILE_SCRIPT.format(path=sys.path, kw=kw)], env=child_env,
                         capture_output=True, text=True, check=True)
    # Banding writes sub-stage lines of its own ("banding.logits", ...).
    lines = [ln for ln in out.stderr.splitlines() if ln.startswith("[mc-prune] ") and "." not in ln.split()[1]]
    assert sorted(ln.split()[1] for ln in lines) == stages
    for ln in lines:
        seconds = ln.split()[2]
        assert seconds.endswith("s") and len(seconds[:-1].split(".")[1]) == 2


def selection_part(report):
    return {k: report[k] for k in ("kept", "dropped", "path", "table_scores", "delta_vs_full")}


def test_selection_fits_ignore_the_boosters_bags(data):
    # sel_bags 0 and 1 select with one boosted model, as an unbagged booster
    # would; 3 bags select differently.
    bagged = booster(n_bags=4, bag_subsample=0.7)
    _, plain, _ = run(data)
    _, zero, _ = run(data, booster=bagged, sel_bags=0)
    _, one, _ = run(data, booster=bagged, sel_bags=1)
    _, three, _ = run(data, booster=bagged, sel_bags=3)
    assert selection_part(zero) == selection_part(one) == selection_part(plain)
    assert selection_part(three) != selection_part(one)
    assert len(one["fit_report"]) == 4  # the deploy fit keeps the booster's own bags


def test_native_categorical_columns(data):
    x, y = data
    cat = [["p" if v > 0 else "q" for v in x[:, 2]]]
    xn = np.ascontiguousarray(x[:, :2])
    model, text = booster().fit_multiclass_pruned(xn, y, 3, LABELS, sel_rows(len(y)), cat_x=cat)
    # The label column is raw feature 2 and can be kept like any other.
    assert [2] in json.loads(text)["kept"]
    proba = model.predict_proba(xn, cat_x=cat)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=1e-5)


def test_short_bag_groups_name_the_first_missing_row(data):
    # The single split gathers the groups at its complement rows (1, 2, 3,
    # 5, ...) before any fit; the deploy-first road meets the deploy fit's
    # own length check.
    x, y = data
    groups = np.zeros(10, np.uint32)
    with pytest.raises(QuorvelValueError) as e:
        run(data, booster=booster(n_bags=2), bag_groups=groups)
    assert str(e.value) == "shape mismatch: bag_groups len 10 has no row 10"
    fold_of = (np.arange(len(y)) % 3).astype(np.int64)
    with pytest.raises(QuorvelValueError):
        run(data, booster=booster(n_bags=2), bag_groups=groups, fold_of=fold_of, k_folds=3)


def test_fold_vote_without_any_fold_report_is_refused(data):
    # Every row in fold 0 of 2: fold 0 has no training rows, fold 1 no
    # held-out rows. Nothing was evaluated, so nothing may be deployed as
    # if the vote had kept only the main effects.
    _, y = data
    with pytest.raises(QuorvelValueError) as e:
        run(data, fold_of=np.zeros(len(y), np.int64), k_folds=2, sel=[])
    assert str(e.value) == (
        "invalid input: no fold produced a prune report: every fold needs held-out rows (its fold id) and "
        "training rows (other fold ids)")
