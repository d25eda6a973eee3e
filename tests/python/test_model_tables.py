"""Tree models into tables from Python: documents, explanation, pruning,
keep-sets, budgets and table variances."""
import inspect
import json

import numpy as np
import pytest

from _quorvel import (
    QuorvelValueError,
    SerializationError,
    _Booster,
    _Model,
    _TableBank,
    _TableModel,
)

FORK_TEXT = (
    "invalid input: native worker state was inherited through fork; "
    "use multiprocessing's spawn or forkserver start method"
)
N_JOBS_TEXT = "invalid config: n_jobs must be >= 1 when set"
EXPOSURE_TEXT = "invalid input: exposure entries must be finite and > 0"


@pytest.fixture(scope="module")
def road():
    """A Poisson model on three numeric features with exposure; rows split
    into fitting rows and selection rows."""
    rng = np.random.default_rng(5)
    n = 3000
    x = rng.normal(size=(n, 3)).astype(np.float32)
    e = rng.uniform(0.2, 1.0, n).astype(np.float32)
    mu = e * np.exp(0.5 * x[:, 0] - 0.3 * x[:, 1] + 0.2 * x[:, 0] * x[:, 2])
    y = rng.poisson(mu).astype(np.float32)
    fit_rows = np.arange(n) < 2000
    m = _Booster(objective="poisson", n_trees=25, learning_rate=0.2, max_depth=3, seed=1).fit(
        x[fit_rows], y[fit_rows], exposure=e[fit_rows]
    )
    w = np.ones(n, np.float32)
    sel = [int(i) for i in np.flatnonzero(~fit_rows)]
    return m, x, y, w, e, sel


# ---------------------------------------------------------------------------
# Class frame and documents


def test_text_signatures():
    sigs = {
        "to_bytes": "($self)",
        "to_json": "($self)",
        "from_bytes": "(bytes)",
        "from_json": "(s)",
        "explain": "($self, x, ref_measure=None, laplace=1.0, measure_floor=0.001, cat_x=None, overflow=None, "
        "weight=None, exposure=None)",
        "table_supports": "($self, x, ref_measure=None, laplace=1.0, measure_floor=0.001, cat_x=None, "
        "overflow=None)",
        "table_variances": "($self, x, weight, ref_measure=None, laplace=1.0, measure_floor=0.001, cat_x=None, "
        "exposure=None, n_jobs=None)",
        "prune_to_tables": "($self, x, y, weight, sel_rows, ref_measure=None, laplace=1.0, measure_floor=0.001, "
        "se_rule=1.0, lambda_boxes=0.0, n_folds=5, reanchor=True, exposure=None, cat_x=None)",
        "apply_keepset": "($self, x, y, weight, keep, ref_measure=None, laplace=1.0, measure_floor=0.001, "
        "reanchor=True, rebalance=False, n_jobs=None, exposure=None, cat_x=None)",
        "apply_keepset_budgeted": "($self, x, y, weight, keep, box_budget, box_rank=None, ref_measure=None, "
        "laplace=1.0, measure_floor=0.001, reanchor=True, rebalance=False, n_jobs=None, exposure=None, "
        "cat_x=None, table_budget=0, table_min_arity=3)",
    }
    for name, sig in sigs.items():
        assert getattr(_Model, name).__text_signature__ == sig, name
        inspect.signature(getattr(_Model, name))


def test_documents_round_trip(road):
    m, x, *_ = road
    raw = m.predict_raw(x)
    assert m.fit_report() is not None
    for back in (_Model.from_bytes(m.to_bytes()), _Model.from_json(m.to_json())):
        assert np.array_equal(back.predict_raw(x), raw)
        assert back.fit_report() is None and back.delta_step_gate is None
        assert (back.n_trees, back.n_features, back.feature_names, back.class_labels) == (
            m.n_trees, m.n_features, m.feature_names, m.class_labels)
    doc = json.loads(m.to_json())
    assert list(doc) == ["format_version", "schema_version", "model"]
    # A bytes subclass is a bytes object.
    assert np.array_equal(_Model.from_bytes(type("B", (bytes,), {})(m.to_bytes())).predict_raw(x), raw)


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda b, j: _Model.from_bytes(bytearray(b)), TypeError, "bytes"),
        (lambda b, j: _Model.from_bytes(memoryview(b)), TypeError, "bytes"),
        (lambda b, j: _Model.from_json(j.encode()), TypeError, "s"),
        (lambda b, j: _Model.from_bytes(b[:-3]), SerializationError, None),
        (lambda b, j: _Model.from_bytes(b + b"\0"), SerializationError, None),
        (lambda b, j: _Model.from_json(j[:-2]), SerializationError, None),
    ],
)
def test_document_refusals(road, call, exc, text):
    m = road[0]
    with pytest.raises(exc, match=text):
        call(m.to_bytes(), m.to_json())


def test_duplicate_class_labels_are_refused():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(400, 2)).astype(np.float32)
    y = (x[:, 0] > 0).astype(np.float32)
    booster = _Booster(objective="logistic", n_trees=3)
    with pytest.raises(QuorvelValueError, match="^invalid input: class label `yes` occurs more than once$"):
        booster.fit(x, y, class_labels=["yes", "yes"])
    m = booster.fit(x, y, class_labels=["no", "yes"])
    doc = json.loads(m.to_json())
    doc["model"]["schema"]["class_labels"] = ["no", "no"]
    with pytest.raises(Exception, match="class label `no` occurs more than once"):
        _Model.from_json(json.dumps(doc))


# ---------------------------------------------------------------------------
# Explanation


def test_explain_and_supports(road):
    m, x, _, w, e, _ = road
    bank = m.explain(x)
    assert isinstance(bank, _TableBank)
    supports = m.table_supports(x)
    assert supports == sorted(supports) and [0] in supports and [0, 2] in supports
    assert m.table_supports(x) == supports
    assert m.table_supports(x, ref_measure="PRODUCT-marginals") == supports
    # The row mass reaches the explanation; mismatched lengths are refused first.
    assert m.explain(x, weight=w, exposure=e).f0 != bank.f0
    assert m.explain(x, ref_measure="Exposure-Marginals", overflow="Sparse").n_tables == bank.n_tables


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda m, x: m.explain(x, ref_measure="joint"),
         "invalid config: Joint reference measure is a v1.5 fork; v1 supports "
         "ProductMarginals/ExposureMarginals/Uniform"),
        (lambda m, x: m.table_supports(x, ref_measure="joint"), "Joint reference measure is a v1.5 fork"),
        (lambda m, x: m.explain(x, ref_measure="median"), "invalid config: unknown reference measure `median`"),
        (lambda m, x: m.explain(x, overflow="dense"),
         "invalid config: overflow must be 'factored', 'error', or 'sparse', got `dense`"),
        (lambda m, x: m.explain(x, weight=np.ones(10, np.float32), exposure=np.ones(9, np.float32)),
         "shape mismatch: weight len 10 != exposure len 9"),
        (lambda m, x: m.explain(x, laplace=0.0), "invalid config: ProductMarginals laplace must be finite and > 0"),
        (lambda m, x: m.explain(x, ref_measure="exposure", measure_floor=-1.0),
         "invalid config: ExposureMarginals floor must be finite and > 0"),
        (lambda m, x: m.explain(x[:, :2].copy()), "shape mismatch: x has 2 columns, model has 3 features"),
    ],
)
def test_explain_refusals(road, call, text):
    m, x = road[:2]
    with pytest.raises(QuorvelValueError) as info:
        call(m, x)
    assert str(info.value) == text or text in str(info.value)


# ---------------------------------------------------------------------------
# Pruning, keep-sets and budgets


def test_prune_to_tables(road):
    m, x, y, w, e, sel = road
    tm, report = m.prune_to_tables(x, y, w, sel, exposure=e)
    assert isinstance(tm, _TableModel) and isinstance(report, str)
    assert " " not in report and "\n" not in report
    json.loads(report)
    # Main effects are never dropped; the report names what was kept.
    assert sorted(tm.deployed_supports()) == sorted(json.loads(report)["kept"])
    assert {(0,), (1,), (2,)} <= {tuple(s) for s in tm.deployed_supports()}
    # Deterministic, and exposure=None is the same as leaving it out.
    again, report2 = m.prune_to_tables(x, y, w, sel, exposure=e)
    assert report2 == report and np.array_equal(again.predict_raw(x), tm.predict_raw(x))
    a, _ = m.prune_to_tables(x, y, w, sel, exposure=None, n_folds=0)
    b, _ = m.prune_to_tables(x, y, w, sel, n_folds=0)
    assert np.array_equal(a.predict_raw(x), b.predict_raw(x))


def test_keepset_and_budgets(road):
    m, x, y, w, e, _ = road
    keep = [[0], [1], [2], [2, 0, 2]]
    tm = m.apply_keepset(x, y, w, keep, exposure=e)
    assert sorted(tm.deployed_supports()) == [[0], [0, 2], [1], [2]]
    raw = tm.predict_raw(x)
    # Keeping every support gives back the trees' scores.
    full = m.apply_keepset(x, y, w, m.table_supports(x), exposure=e)
    assert np.abs(full.predict_raw(x) - m.predict_raw(x)).max() < 1e-2
    assert np.array_equal(m.apply_keepset(x, y, w, keep, exposure=e, n_jobs=2).predict_raw(x), raw)
    out = m.apply_keepset_budgeted(x, y, w, keep, 0, exposure=e)
    assert len(out) == 4 and out[3] is None
    assert np.array_equal(out[0].predict_raw(x), raw)
    box, tables = json.loads(out[1]), json.loads(out[2])
    assert list(box) == ["max_boxes", "boxes_before", "boxes_after", "effects_before", "effects_after", "engaged",
                         "dropped", "cascade_dropped"]
    assert not box["engaged"] and not box["dropped"] and not tables["engaged"] and not tables["cascade_dropped"]
    # A table budget of three tables of arity >= 1 drops a support and the
    # kept supports above it.
    cut = m.apply_keepset_budgeted(x, y, w, keep, 0, [([3, 1], 1.0), ([1, 3, 3], 2.0)], exposure=e,
                                   table_budget=3, table_min_arity=1)
    report = json.loads(cut[2])
    assert report["engaged"] and report["tables_before"] == 4 and report["dropped"]
    assert len(cut[0].deployed_supports()) == report["tables_after"] <= 3


def test_zero_targets_leave_the_intercept_unshifted(road):
    # No claims at all: there is no total to re-anchor to, so the intercept
    # stays as fitted rather than the call failing.
    m, x, _, w, e, sel = road
    zero = np.zeros(len(x), np.float32)
    full = m.apply_keepset(x, zero, w, m.table_supports(x), exposure=e)
    assert np.abs(full.predict_raw(x) - m.predict_raw(x)).max() < 1e-5
    tm, _ = m.prune_to_tables(x, zero, w, sel, exposure=e)
    assert np.isfinite(tm.predict_raw(x)).all()


def test_keepset_rebalance(road):
    m, x, y, w, e, _ = road
    keep = [[0], [1], [2], [0, 2]]
    plain = m.apply_keepset(x, y, w, keep, exposure=e)
    out = m.apply_keepset_budgeted(x, y, w, keep, 0, exposure=e, rebalance=True)
    report = json.loads(out[3])
    assert list(report) == ["adopted", "step", "supports", "excluded", "holdout_rows", "holdout_deviance_before",
                            "holdout_deviance_after"]
    assert report["supports"] == 4 and report["excluded"] == [] and report["holdout_rows"] > 0
    # The interaction the kept cells miss is there in every row: the slice confirms the correction.
    assert report["adopted"] and report["step"] == 1.0
    assert report["holdout_deviance_after"] <= report["holdout_deviance_before"]
    balanced = m.apply_keepset(x, y, w, keep, exposure=e, rebalance=True)
    assert np.array_equal(balanced.predict_raw(x), out[0].predict_raw(x))
    assert np.array_equal(m.apply_keepset(x, y, w, keep, exposure=e, rebalance=True, n_jobs=3).predict_raw(x),
                          balanced.predict_raw(x))
    assert not np.array_equal(balanced.predict_raw(x), plain.predict_raw(x))
    # Re-anchored after the correction: the predicted total is the observed one.
    assert np.isclose((np.exp(balanced.predict_raw(x)) * e * w).sum(), (y * w).sum(), rtol=1e-4)


def test_table_variances(road):
    m, x, _, w, e, _ = road
    v = m.table_variances(x, w)
    supports = [s for s, _ in v]
    assert supports == sorted(supports) and all(isinstance(val, float) and val >= 0 for _, val in v)
    assert supports.index([0]) < supports.index([0, 2]) < supports.index([1])
    # Outside exposure marginals the row mass changes nothing.
    assert m.table_variances(x, 2 * w, exposure=e, n_jobs=2) == v
    assert m.table_variances(x, w, ref_measure="exposure", exposure=e) != v


def _members(x, y, w, sel, **kw):
    """One call per member taking targets or weights, with extra keywords."""
    return {
        "prune_to_tables": lambda m: m.prune_to_tables(x, y, w, sel, **kw),
        "apply_keepset": lambda m: m.apply_keepset(x, y, w, [[0]], **kw),
        "apply_keepset_budgeted": lambda m: m.apply_keepset_budgeted(x, y, w, [[0]], 0, **kw),
        "table_variances": lambda m: m.table_variances(x, w, **kw),
    }


@pytest.mark.parametrize("bad", [0.0, -1.0, np.nan, np.inf])
def test_exposures_that_are_not_finite_and_positive_are_refused(road, bad):
    m, x, y, w, e, sel = road
    e = e.copy()
    e[7] = bad
    for name, call in _members(x, y, w, sel, exposure=e).items():
        with pytest.raises(QuorvelValueError) as info:
            call(m)
        assert str(info.value) == EXPOSURE_TEXT, name


def test_prune_refusals(road):
    m, x, y, w, e, sel = road
    strided = np.ones(2 * len(y), np.float32)[::2]
    cases = [
        (lambda: m.prune_to_tables(x, y, w, []), QuorvelValueError,
         "invalid input: prune_model_to_tables requires a non-empty held-out selection set"),
        (lambda: m.prune_to_tables(x, y, w, [len(y)]), QuorvelValueError,
         f"invalid input: prune selection row {len(y)} out of column range"),
        (lambda: m.prune_to_tables(x, y[:10].copy(), w, [20]), QuorvelValueError,
         "invalid input: selection row 20 out of y range"),
        (lambda: m.prune_to_tables(x, np.zeros(0, np.float32), w, [0]), QuorvelValueError,
         "invalid input: selection row 0 out of y range"),
        (lambda: m.prune_to_tables(x, strided, w, sel), ValueError,
         "y must be contiguous: The given array is not contiguous or is misaligned."),
        (lambda: m.prune_to_tables(x, y, strided, sel), ValueError,
         "weight must be contiguous: The given array is not contiguous or is misaligned."),
        (lambda: m.prune_to_tables(x, y, w, sel, exposure=strided), ValueError,
         "exposure must be contiguous: The given array is not contiguous or is misaligned."),
        (lambda: m.prune_to_tables(x, y, w, sel, ref_measure="flat"), QuorvelValueError,
         "invalid config: unknown reference measure `flat`"),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc) as info:
            call()
        assert type(info.value) is exc and str(info.value) == text
    for call, exc in [
        (lambda: m.prune_to_tables(x, y, w, "12"), TypeError),
        (lambda: m.prune_to_tables(x, y, w, sel, n_folds=-1), OverflowError),
        (lambda: m.prune_to_tables(x, y.astype(np.float64), w, sel), TypeError),
    ]:
        with pytest.raises(exc):
            call()


def test_keepset_refusals(road):
    m, x, y, w, e, sel = road
    narrow = x[:, :2].copy()
    cases = [
        # n_jobs 0 is refused only after the rows were binned.
        (lambda: m.apply_keepset(x, y, w, [[0]], n_jobs=0), N_JOBS_TEXT),
        (lambda: m.apply_keepset(narrow, y, w, [[0]], n_jobs=0),
         "shape mismatch: x has 2 columns, model has 3 features"),
        (lambda: m.apply_keepset_budgeted(x, y, w, [[0]], 0, n_jobs=0), N_JOBS_TEXT),
        (lambda: m.table_variances(x, w, n_jobs=0), N_JOBS_TEXT),
        (lambda: m.table_variances(narrow, w, n_jobs=0), "shape mismatch: x has 2 columns, model has 3 features"),
        (lambda: m.apply_keepset(x, y, w, [[0]], ref_measure="flat"),
         "invalid config: unknown reference measure `flat`"),
    ]
    for call, text in cases:
        with pytest.raises(QuorvelValueError) as info:
            call()
        assert str(info.value) == text
    for call, exc in [
        (lambda: m.apply_keepset(x, y, w, "01"), TypeError),
        (lambda: m.apply_keepset(x, y, w, [[-1]]), OverflowError),
        (lambda: m.apply_keepset(x, y, w, [[0]], n_jobs=-1), OverflowError),
        (lambda: m.apply_keepset_budgeted(x, y, w, [[0]], -1), OverflowError),
        (lambda: m.apply_keepset_budgeted(x, y, w, [[0]], 0, table_min_arity=256), OverflowError),
        (lambda: m.apply_keepset_budgeted(x, y, w, [[0]], 0, box_rank="01"), TypeError),
        (lambda: m.apply_keepset_budgeted(x, y, w, [[0]], 0, box_rank=[([0], 1.0, 2)]), TypeError),
        (lambda: m.apply_keepset_budgeted(x, y, w, [[0]], 0, box_rank=[[[0], 1.0]]), TypeError),
    ]:
        with pytest.raises(exc):
            call()


def test_members_in_a_forked_child(road, in_forked_child):
    # After this process used its pools, a forked child either completes on
    # its own thread or is refused with the fork message; it never hangs.
    m, x, y, w, e, sel = road
    m.predict(x[:2])
    expected = m.table_supports(x)

    def child():
        assert m.table_supports(x) == expected
        m.prune_to_tables(x, y, w, sel, exposure=e)
        m.apply_keepset(x, y, w, [[0]], n_jobs=2)

    assert in_forked_child(child) == "served"
    assert in_forked_child(lambda: m.predict(x[:2], n_jobs=2)) == FORK_TEXT


# ---------------------------------------------------------------------------
# Rating tables


def test_tree_model_rating_tables(road):
    m, x, _, w, e, _ = road
    text = m.tables(x)
    export = json.loads(text)
    assert list(export) == ["format_version", "schema_version", "mode", "link", "objective", "f0",
                            "reference_measure", "tables", "factored"]
    assert text.startswith('{\n  "format_version": 1,')
    assert m.tables(x, ref_measure="PRODUCT-marginals") == text
    # Every table's relativities are the exponentials of its values (log link).
    t = export["tables"][0]
    assert np.allclose(t["relativities"], np.exp(t["values"]))
    joint = json.loads(m.tables(x, ref_measure="joint", weight=w, exposure=e))
    assert joint["reference_measure"] == "Joint"
    # Shares measured on the rows: not those of the product measure.
    shares = {tuple(t["feature_set"]): t["sobol"] for t in joint["tables"]}
    assert shares != {tuple(t["feature_set"]): t["sobol"] for t in export["tables"]}
    assert all(np.isfinite(v) for v in shares.values())
    # A basis rebases a table onto its reference cell; predictions do not move.
    basis = json.dumps({"reference": [{"feature_set": [0], "coord": [3]}]})
    rebased = json.loads(m.tables(x, basis_json=basis))
    main0 = next(t for t in rebased["tables"] if t["feature_set"] == [0])
    assert main0["values"][3] == 0.0 and rebased["f0"] != export["f0"]


def test_long_rating_texts_whole_with_and_without_non_ascii_names():
    # Texts of a megabyte and more reach Python by another copy than short
    # ones; a name outside ASCII must still arrive as its characters.
    rng = np.random.default_rng(0)
    x = rng.normal(size=(20_000, 4)).astype(np.float32)
    y = rng.poisson(np.exp(0.3 * x[:, 0] * x[:, 1] + 0.2 * x[:, 2] * x[:, 3])).astype(np.float32)
    texts = {}
    for name in ["rXgion", "r\u00e9gion"]:
        m = _Booster(objective="poisson", n_trees=60, max_depth=4, seed=0).fit(x, y, feature_names=[name, "b", "c", "d"])
        texts[name] = m.tables(x)
    ascii_text, other = texts["rXgion"], texts["r\u00e9gion"]
    assert len(ascii_text) > 1 << 20 and ascii_text.isascii()
    assert json.loads(ascii_text)["tables"] and not other.isascii()
    assert other.replace("r\u00e9gion", "rXgion") == ascii_text


def test_tree_model_rating_table_refusals(road):
    m, x = road[:2]
    cases = [
        # An unreadable basis is refused before the rows are looked at.
        (lambda: m.tables(x[:, :1].copy(), basis_json="{"), SerializationError, "could not parse RatingBasis JSON"),
        (lambda: m.tables(x, basis_json=json.dumps({"reference": [{"feature_set": [0, 1, 2], "coord": [1, 1, 1]}]})),
         Exception, "rating basis"),
        (lambda: m.tables(x, weight=np.ones(10, np.float32), exposure=np.ones(9, np.float32)), QuorvelValueError,
         "shape mismatch: weight len 10 != exposure len 9"),
        (lambda: m.tables(x, overflow="dense"), QuorvelValueError, "overflow must be"),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc, match=text):
            call()


def test_table_model_rating_tables(road):
    m, x, y, w, e, sel = road
    tm = m.apply_keepset(x, y, w, [[0], [1], [2], [0, 2]], exposure=e)
    text = tm.tables()
    assert tm.tables() == text and tm.tables.__doc__ is None
    export = json.loads(text)
    assert sorted(t["feature_set"] for t in export["tables"]) == [[0], [0, 2], [1], [2]]
    # Rows without mass, the stored measure by name, a string overflow and a
    # cat_x without rows all export the stored bank.
    for kw in ({"x": x}, {"ref_measure": "product", "laplace": 1.0}, {"overflow": "anything"},
               {"cat_x": [["a"]]}, {"x": x, "ref_measure": "product_marginals"}):
        assert tm.tables(**kw) == text, kw
    # The table values give back the model's scores cell by cell.
    cells = tm.cell_indices(x)
    supports = tm.deployed_supports()
    by_support = {tuple(t["feature_set"]): t for t in export["tables"]}
    raw = np.full(len(x), export["f0"])
    for k, s in enumerate(supports):
        t = by_support[tuple(s)]
        raw += np.asarray(t["values"])[np.ravel_multi_index([cells[:, j] for j in s], t["shape"])]
    assert np.allclose(raw, tm.predict_raw(x), atol=1e-5)

    ones = np.ones(len(x), np.float32)
    cases = [
        (lambda: tm.tables(weight=ones), "invalid input: a call-time weight or exposure needs the rows it weights"),
        (lambda: tm.tables(weight=ones, ref_measure="joint"), "invalid input: a joint export requires aligned rows"),
        (lambda: tm.tables(ref_measure="joint"), "invalid input: a joint export requires aligned rows"),
        (lambda: tm.tables(x, weight=ones[:10], exposure=ones[:9]), "shape mismatch: weight len 10 != exposure len 9"),
        (lambda: tm.tables(ref_measure="flat"), "invalid config: unknown reference measure `flat`"),
        (lambda: tm.tables(x[:, :2].copy()), "shape mismatch"),
    ]
    for call, text in cases:
        with pytest.raises(QuorvelValueError) as info:
            call()
        assert str(info.value).startswith(text), str(info.value)
    with pytest.raises(TypeError):
        tm.tables(overflow=3)
    with pytest.raises(SerializationError, match="could not parse RatingBasis JSON"):
        tm.tables(basis_json="[")


def _export_raw(export, cells):
    """A row's raw score rebuilt from an export's intercept and tables."""
    raw = np.full(len(cells), export["f0"])
    for t in export["tables"]:
        idx = np.ravel_multi_index([cells[:, j] for j in t["feature_set"]], t["shape"])
        raw += np.asarray(t["values"])[idx]
    return raw


def test_table_model_exports_re_expressed_banks(road):
    """Another measure, a call-time mass or the joint measure moves mass
    between the intercept and the tables; every row keeps its score, and the
    feature contributions read the bank the export shows."""
    m, x, y, w, e, _ = road
    tm = m.apply_keepset(x, y, w, [[0], [1], [2], [0, 2]], exposure=e)
    cells = tm.cell_indices(x)
    want = tm.predict_raw(x).astype(np.float64)
    stored = json.loads(tm.tables())
    cases = [
        {"ref_measure": "uniform"},
        {"ref_measure": "exposure", "measure_floor": 0.01},
        {"x": x, "weight": e},
        {"x": x, "weight": w, "exposure": e, "ref_measure": "uniform"},
        {"x": x, "ref_measure": "joint"},
        {"x": x, "ref_measure": "joint", "exposure": e, "measure_floor": 0.01},
    ]
    for kw in cases:
        export = json.loads(tm.tables(**kw))
        assert export["f0"] != stored["f0"], kw
        assert np.allclose(_export_raw(export, cells), want, atol=1e-5), kw
        rest = {k: v for k, v in kw.items() if k != "x"}
        f0, phi = tm.feature_contributions(x, n_jobs=2, **rest)
        assert f0 == export["f0"], kw
        assert np.allclose(f0 + phi.sum(axis=1), want, atol=1e-5), kw
    # Re-centred on the rows and their mass, every support holds that mass.
    weighted = json.loads(tm.tables(x, weight=e))
    for t in weighted["tables"]:
        assert np.isclose(sum(t["support"]), e.sum(dtype=np.float64)), t["feature_set"]
    # The joint export re-projects under the rows' joint cell measure.
    joint = json.loads(tm.tables(x, ref_measure="joint"))
    assert joint["reference_measure"] != stored["reference_measure"]
    assert tm.tables(ref_measure="uniform") == tm.tables(x, ref_measure="uniform")


def test_table_model_re_expression_refusals(road):
    m, x, y, w, e, _ = road
    tm = m.apply_keepset(x, y, w, [[0], [1], [2], [0, 2]], exposure=e)
    negative = e.copy()
    negative[3] = -1.0
    not_support = (
        "invalid input: joint export rows do not reproduce stored support; supply explicit weight/exposure "
        "(or unit weights for a new unweighted reference)"
    )
    cases = [
        ({"ref_measure": "joint"}, x[:100], not_support),
        ({"weight": negative}, x, "invalid input: recentre mass row 3 must be finite and >= 0, got -1"),
        ({"exposure": negative, "ref_measure": "joint"}, x,
         "invalid input: recentre mass row 3 must be finite and >= 0, got -1"),
        ({"weight": e[:10]}, x, "shape mismatch: recentre mass len 10 != n_rows 3000"),
    ]
    for kw, rows, text in cases:
        for call in (lambda: tm.tables(rows, **kw), lambda: tm.feature_contributions(rows, **kw)):
            with pytest.raises(QuorvelValueError) as info:
                call()
            assert str(info.value) == text, kw
