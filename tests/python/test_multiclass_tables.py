import json

import numpy as np
import pytest

import _quorvel
from _quorvel import QuorvelValueError, _Booster, _MultiClassTableModel

LABELS = ["zero", "one", "two"]
# Per class: the supports of its hand-built bank (mains, pairs, a factored triple).
CLASS_SUPPORTS = [[[0], [2], [0, 2], [1, 2], [0, 1, 2]], [[1], [2], [0, 1]], [[0], [1], [2], [0, 1, 2]]]


def compose(class_models, labels=LABELS):
    """One multiclass tables document from single-class tables documents."""
    docs = [json.loads(tm.to_json()) for tm in class_models]
    version = docs[0]["schema_version"]
    return json.dumps(
        {
            "kind": "quorvel-multiclass-tables",
            "format_version": 1,
            "schema_version": version,
            "model": {"classes": [d["model"] for d in docs], "class_labels": labels, "schema_version": version},
        }
    )


@pytest.fixture(scope="module")
def mc():
    """Three classes over one fitted model's grids: raw 0, 1 numeric, raw 2 categorical on two channels."""
    rng = np.random.default_rng(3)
    n = 3000
    x = rng.normal(size=(n, 2)).astype(np.float32)
    levels = np.array([f"l{i}" for i in range(12)] + ["rare1", "rare2"])
    p = np.r_[np.full(12, 0.996 / 12), 0.002, 0.002]
    labels = rng.choice(levels, n, p=p)
    y = (rng.uniform(size=n) < 1 / (1 + np.exp(-x[:, 0]))).astype(np.float32)
    m = _Booster(
        objective="logistic", n_trees=6, learning_rate=0.3, cat_channels=["mean", "count"],
        cat_count_min_levels=2, cat_min_data_per_group=30.0,
    ).fit(x, y, cat_x=[list(labels)])
    tms = [_quorvel._test_tables(m, s, seed=k)[0] for k, s in enumerate(CLASS_SUPPORTS)]
    model = _MultiClassTableModel.from_json(compose(tms))
    return model, tms, x[:500], [list(labels[:500])]


def test_class_frame(mc):
    model, _, _, _ = mc
    all_ = _quorvel.__all__
    assert all_.index("_TableModel") < all_.index("_MultiClassTableModel") < all_.index("BUILD_PROFILE")
    with pytest.raises(TypeError):
        _MultiClassTableModel()
    with pytest.raises(TypeError):
        type("Sub", (_MultiClassTableModel,), {})
    assert not hasattr(model, "__dict__")
    with pytest.raises(AttributeError):
        model.n_classes = 4
    assert _MultiClassTableModel.__doc__.startswith(
        "Low-level Python tables-only K-class model: K per-class pruned banks combined by softmax."
    )


def test_persistence_round_trips_bit_identically(mc):
    model, _, x, cat_x = mc
    raw = model.predict_raw(x, cat_x=cat_x)
    proba = model.predict_proba(x, cat_x=cat_x)
    for back in (_MultiClassTableModel.from_json(model.to_json()), _MultiClassTableModel.from_bytes(model.to_bytes())):
        assert back.n_classes == 3 and back.class_labels == LABELS
        assert back.to_json() == model.to_json() and back.to_bytes() == model.to_bytes()
        np.testing.assert_array_equal(back.predict_raw(x, cat_x=cat_x), raw)
        np.testing.assert_array_equal(back.predict_proba(x, cat_x=cat_x), proba)
    assert model.to_bytes()[:4] == b"QVMT"


def test_document_refusals(mc):
    model, tms, _, _ = mc
    with pytest.raises(TypeError, match="bytes"):
        _MultiClassTableModel.from_bytes(bytearray(model.to_bytes()))
    with pytest.raises(TypeError, match="'s'"):
        _MultiClassTableModel.from_json(b"{}")
    with pytest.raises(_quorvel.SerializationError):
        _MultiClassTableModel.from_bytes(model.to_json().encode())
    # Rows are binned once through class 0's encoders: a class that encodes
    # a label differently is refused rather than scored wrongly.
    doc = json.loads(model.to_json())
    levels = doc["model"]["classes"][1]["schema"]["cat_encoders"]["encoders"][0]["levels"]
    levels[0]["encoding"] += 0.25
    with pytest.raises(QuorvelValueError) as info:
        _MultiClassTableModel.from_json(json.dumps(doc))
    assert str(info.value) == "shape mismatch: multiclass tables class 1 categorical encoders differ from class 0"
    with pytest.raises(QuorvelValueError, match="must have >= 2 classes, got 1"):
        _MultiClassTableModel.from_json(compose(tms[:1], ["only"]))


def test_prediction_is_the_softmax_of_the_class_logits(mc):
    model, tms, x, cat_x = mc
    raw = model.predict_raw(x, cat_x=cat_x, n_jobs=2)
    assert raw.shape == (len(x), 3) and raw.dtype == np.float32 and raw.flags.c_contiguous
    for k, tm in enumerate(tms):
        np.testing.assert_array_equal(raw[:, k], tm.predict_raw(x, cat_x=cat_x))
    proba = model.predict_proba(x, cat_x=cat_x)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, atol=2e-6)
    e = np.exp(raw.astype(np.float64) - raw.max(axis=1, keepdims=True))
    np.testing.assert_allclose(proba, e / e.sum(axis=1, keepdims=True), rtol=1e-5, atol=1e-7)
    assert model.predict_proba(x[:0], cat_x=[[]]).shape == (0, 3)
    assert model.predict_raw(x[:0], cat_x=[[]]).shape == (0, 3)


def test_accessors_follow_the_class_models(mc):
    model, tms, _, _ = mc
    tm0 = tms[0]
    assert model.n_features == tm0.n_features and model.feature_names == tm0.feature_names
    assert model.raw_feature_names() == tm0.raw_feature_names()
    assert model.categorical_labels() == tm0.categorical_labels()
    assert model.rare_labels() == tm0.rare_labels() and model.rare_labels()
    assert model.sobol() == [tm.sobol() for tm in tms]
    assert model.deployed_table_count() == sum(tm.deployed_table_count() for tm in tms)
    census = model.deployed_census()
    assert census["banks"] == 3
    assert sum(census["tables"].values()) == model.deployed_table_count()
    assert model.merged_axes() == tm0.merged_axes()
    assert model.merged_axes(class_index=2) == tms[2].merged_axes()


def test_cells_of_each_class(mc):
    model, tms, x, cat_x = mc
    for k, tm in enumerate(tms):
        np.testing.assert_array_equal(model.cell_indices(x, cat_x=cat_x, class_index=k), tm.cell_indices(x, cat_x=cat_x))
    empty = model.cell_indices(x[:0], cat_x=[[]], cat_codes=[], class_index=1)
    assert empty.shape == (0, 3) and empty.dtype == np.uint32


def test_effect_contributions_add_up_to_each_class_logit(mc):
    model, tms, x, cat_x = mc
    raw = model.predict_raw(x, cat_x=cat_x)
    per_class = model.effect_contributions(x, cat_x=cat_x, n_jobs=2)
    assert len(per_class) == 3
    for k, ((f0, values, sets), tm) in enumerate(zip(per_class, tms)):
        f0_1, values_1, sets_1 = tm.effect_contributions(x, cat_x=cat_x)
        assert f0 == f0_1 and sets == sets_1
        np.testing.assert_array_equal(values, values_1)
        total = np.full(len(x), f0)
        for e in range(values.shape[1]):
            total = total + values[:, e]
        np.testing.assert_array_equal(total.astype(np.float32), raw[:, k])
    # Tables first, then the factored triple.
    assert per_class[0][2][-1] == [0, 1, 2]


def test_feature_contributions_of_each_class(mc):
    model, tms, x, cat_x = mc
    w = np.linspace(0.5, 2.0, len(x)).astype(np.float32)
    for kw in ({}, {"weight": w}):
        per_class = model.feature_contributions(x, cat_x=cat_x, **kw)
        for (f0, values), tm in zip(per_class, tms):
            f0_1, values_1 = tm.feature_contributions(x, cat_x=cat_x, **kw)
            assert f0 == f0_1 and values.shape == (len(x), 3)
            np.testing.assert_array_equal(values, values_1)
    (f0, values) = model.feature_contributions(x, cat_x=cat_x)[1]
    np.testing.assert_allclose(f0 + values.sum(axis=1), model.predict_raw(x, cat_x=cat_x)[:, 1], atol=1e-5)


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda m, x, c: m.cell_indices(x, class_index=3), ValueError, "class_index 3 out of range for 3 classes"),
        (lambda m, x, c: m.cell_indices(x[:0], cat_x=[[]], cat_codes=[], class_index=3), ValueError,
         "class_index 3 out of range for 3 classes"),
        (lambda m, x, c: m.merged_axes(3), ValueError, "class_index 3 out of range for 3 classes"),
        (lambda m, x, c: m.cell_indices(x, class_index=-1), OverflowError, None),
        (lambda m, x, c: m.cell_indices(x, cat_x=c, cat_codes=[]), ValueError,
         "pass categorical columns as cat_x or as cat_codes, not both"),
        (lambda m, x, c: m.effect_contributions(x, cat_x=c, cat_codes=[]), ValueError,
         "pass categorical columns as cat_x or as cat_codes, not both"),
        (lambda m, x, c: m.feature_contributions(x, cat_x=c, cat_codes=[]), ValueError,
         "pass categorical columns as cat_x or as cat_codes, not both"),
        (lambda m, x, c: m.predict_proba(x, cat_x=c, cat_codes=[]), ValueError,
         "pass categorical columns as cat_x or as cat_codes, not both"),
        (lambda m, x, c: m.feature_contributions(x, cat_x=c, weight=np.ones(3, np.float32),
                                                 exposure=np.ones(4, np.float32)),
         QuorvelValueError, "shape mismatch: weight len 3 != exposure len 4"),
        (lambda m, x, c: m.effect_contributions(x, cat_x=c, n_jobs=0), QuorvelValueError,
         "invalid config: n_jobs must be >= 1 when set"),
        (lambda m, x, c: m.feature_contributions(x, cat_x=c, n_jobs=0), QuorvelValueError,
         "invalid config: n_jobs must be >= 1 when set"),
        (lambda m, x, c: m.predict_raw(x, cat_x=c, n_jobs=0), QuorvelValueError,
         "invalid config: n_jobs must be >= 1 when set"),
        (lambda m, x, c: m.feature_contributions(x, cat_x=c, ref_measure="nope"), QuorvelValueError,
         "invalid config: unknown reference measure `nope`"),
    ],
)
def test_refusals(mc, call, exc, text):
    model, _, x, cat_x = mc
    with pytest.raises(exc) as info:
        call(model, x, cat_x)
    if text is not None:
        assert str(info.value) == text


# ---------------------------------------------------------------------------
# Tables from a fitted multiclass tree model.


@pytest.fixture(scope="module")
def fitted():
    """Three classes driven by a main effect of u and a u-v interaction; every fifth row held out."""
    rng = np.random.default_rng(5)
    n = 2500
    x = rng.normal(size=(n, 3)).astype(np.float32)
    logits = np.stack([np.zeros(n), 1.2 * x[:, 0], -0.8 * x[:, 1] + 0.6 * x[:, 0] * x[:, 1]], axis=1)
    p = np.exp(logits) / np.exp(logits).sum(axis=1, keepdims=True)
    y = (rng.uniform(size=(n, 1)) > np.cumsum(p, axis=1)).sum(axis=1).astype(np.float32)
    held = np.arange(n) % 5 == 0
    m = _Booster(n_trees=20, learning_rate=0.3).fit_multiclass(x[~held], y[~held], 3, LABELS)
    return m, x, y, np.flatnonzero(held)


def test_prune_to_tables_shares_one_keepset(fitted):
    m, x, y, sel = fitted
    w = np.ones(len(x), np.float32)
    tables, report = m.prune_to_tables(x, y.astype(np.uint32), w, list(sel), n_folds=3)
    assert isinstance(tables, _MultiClassTableModel)
    assert tables.class_labels == LABELS and tables.n_classes == 3
    assert report == json.dumps(json.loads(report), separators=(",", ":"))
    proba = tables.predict_proba(x)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, atol=2e-6)
    # Pruned tables still rank the held-out rows about as well as the trees.
    def deviance(p):
        return -2 * np.mean(np.log(np.maximum(p[sel, y[sel].astype(int)], 1e-12)))
    assert deviance(proba) < deviance(m.predict_proba(x)) + 0.05
    # The persisted form scores identically, and each class's effects add up
    # to its logit on real pruned banks.
    back = _MultiClassTableModel.from_bytes(tables.to_bytes())
    np.testing.assert_array_equal(back.predict_proba(x), proba)
    raw = tables.predict_raw(x[:200])
    for k, (f0, values, sets) in enumerate(tables.effect_contributions(x[:200])):
        total = np.full(200, f0)
        for e in range(values.shape[1]):
            total = total + values[:, e]
        np.testing.assert_array_equal(total.astype(np.float32), raw[:, k])
    # Each class's cells index that class's own merged axes.
    for k in range(3):
        axes = json.loads(tables.merged_axes(k))
        cells = tables.cell_indices(x[:200], class_index=k)
        assert cells.shape == (200, len(axes))
        assert all(cells[:, j].max() < axis["cells"] for j, axis in enumerate(axes))
    # Serving pool or calling thread: the same tables.
    again, report_2 = m.prune_to_tables(x, y.astype(np.uint32), w, list(sel), n_folds=3, n_jobs=2)
    assert again.to_bytes() == tables.to_bytes() and report_2 == report


def test_supports_and_keepset(fitted):
    m, x, y, _ = fitted
    supports = m.mc_supports(x)
    assert supports == m.mc_supports(x, weight=np.ones(len(x), np.float32))
    keys = [s for s, _ in supports]
    assert keys == sorted(keys) and all(s == sorted(set(s)) for s in keys)
    assert [0] in keys and [0, 1] in keys and all(v >= 0 for _, v in supports)
    full = m.mc_apply_keepset(x, y, np.ones(len(x), np.float32), keys)
    deployed = {tuple(s) for per_class in full.sobol() for s, _ in per_class}
    assert deployed <= {tuple(s) for s in keys}
    mains = m.mc_apply_keepset(x, y, np.ones(len(x), np.float32), [[1, 1], [0]])
    assert {tuple(s) for per_class in mains.sobol() for s, _ in per_class} <= {(0,), (1,)}
    # The class label 2 given as 2.0 is class 2.
    y2 = np.where(y == 2, np.float32(2.0), y)
    assert m.mc_apply_keepset(x, y2, np.ones(len(x), np.float32), [[0]]).n_classes == 3


def test_fork_guard_of_the_multiclass_members(fitted, in_forked_child):
    m, x, y, sel = fitted
    w = np.ones(len(x), np.float32)
    m.predict_raw(x[:5])
    fork_text = (
        "invalid input: native worker state was inherited through fork; use multiprocessing's spawn or "
        "forkserver start method"
    )
    assert in_forked_child(lambda: m.prune_to_tables(x, y.astype(np.uint32), w, list(sel))) == fork_text
    # The supports and the keep-set run on the calling thread without a guard.
    assert in_forked_child(lambda: m.mc_supports(x[:300])) == "served"
    assert in_forked_child(lambda: m.mc_apply_keepset(x[:300], y[:300], w[:300], [[0]])) == "served"


def multiclass_refusal_cases():
    n = 2500
    u32 = np.zeros(n, np.uint32)
    w = np.ones(n, np.float32)
    bad_label = u32.copy()
    bad_label[7] = 3
    cases = [
        ("label of K", lambda m, x: m.prune_to_tables(x, bad_label, w, [0, 1]), ValueError, "label 3 not in 0..3"),
        ("float labels", lambda m, x: m.prune_to_tables(x, w, w, [0, 1]), TypeError, None),
        ("str sel_rows", lambda m, x: m.prune_to_tables(x, u32, w, "01"), TypeError, None),
        ("empty sel_rows", lambda m, x: m.prune_to_tables(x, u32, w, []), QuorvelValueError,
         "invalid input: prune_multiclass_to_tables requires a non-empty held-out selection set"),
        ("sel row past labels", lambda m, x: m.prune_to_tables(x, u32, w, [0, n]), QuorvelValueError,
         f"invalid input: selection row {n} out of labels range"),
        ("sel row past x", lambda m, x: m.prune_to_tables(x, np.zeros(n + 1, np.uint32), np.ones(n + 1, np.float32),
                                                          [0, n]),
         QuorvelValueError, f"invalid input: prune selection row {n} out of column range"),
        ("n_jobs 0", lambda m, x: m.prune_to_tables(x, u32, w, [0], n_jobs=0), QuorvelValueError,
         "invalid config: n_jobs must be >= 1 when set"),
        ("strided weight", lambda m, x: m.prune_to_tables(x, u32, np.ones(2 * n, np.float32)[::2], [0]), ValueError,
         "weight must be contiguous: The given array is not contiguous or is misaligned."),
        ("unknown measure", lambda m, x: m.mc_supports(x, ref_measure="nope"), QuorvelValueError,
         "invalid config: unknown reference measure `nope`"),
        # The weight is refused even under the measure that never reads it.
        ("supports weight length", lambda m, x: m.mc_supports(x, weight=w[:-1]), QuorvelValueError,
         f"shape mismatch: explain mass len {n - 1} != n_rows {n}"),
        ("keepset str keep", lambda m, x: m.mc_apply_keepset(x, w * 0, w, "0"), TypeError, None),
    ]
    for bad, shown in ((2.5, "2.5"), (-1.0, "-1"), (3.0, "3"), (float("nan"), "NaN")):
        y = np.zeros(n, np.float32)
        y[3] = bad
        cases.append((f"keepset label {shown}", lambda m, x, y=y: m.mc_apply_keepset(x, y, w, [[0]]), ValueError,
                      f"label {shown} not in 0..3"))
    return cases


@pytest.mark.parametrize("name, call, exc, text", multiclass_refusal_cases(), ids=lambda c: c if isinstance(c, str) else "")
def test_multiclass_model_refusals(fitted, name, call, exc, text):
    m, x, _, _ = fitted
    with pytest.raises(exc) as info:
        call(m, x)
    if text is not None:
        assert str(info.value) == text


# ---------------------------------------------------------------------------
# Rating tables of a multiclass tables-only model.


def _sorted_keys_everywhere(pairs):
    keys = [k for k, _ in pairs]
    assert keys == sorted(keys, key=lambda k: k.encode()), keys
    return dict(pairs)


def _same_export(multi, single, widened):
    """`multi` is `single` with every number as the multiclass document prints
    it: a 32-bit value widened to 64 bits before printing."""
    if isinstance(single, dict):
        assert list(multi) == sorted(single) and all(_same_export(multi[k], single[k], widened) for k in single)
    elif isinstance(single, list):
        assert len(multi) == len(single) and all(_same_export(a, b, widened) for a, b in zip(multi, single))
    elif isinstance(single, float):
        assert multi == single or multi == float(np.float32(single)), (multi, single)
        widened.append(multi != single)
    else:
        assert multi == single
    return True


def test_tables_keyed_by_label_match_each_class_export(mc):
    model, tms, x, cat_x = mc
    text = model.tables()
    assert text.startswith('{\n  "one": {\n    "f0": ') and model.tables() == text
    doc = json.loads(text, object_pairs_hook=_sorted_keys_everywhere)
    assert list(doc) == ["one", "two", "zero"]
    assert next(iter(json.loads(tms[0].tables()))) == "format_version"
    w = np.linspace(0.5, 2.0, len(x)).astype(np.float32)
    # Each class member is that class's own export under the same arguments:
    # the stored bank, a re-purified one, and one re-centred on weighted rows.
    for kw in ({}, {"x": x, "cat_x": cat_x}, {"cat_x": [["l0"]]}, {"overflow": "anything"},
               {"ref_measure": "product_marginals", "laplace": 3.0}, {"x": x, "cat_x": cat_x, "weight": w}):
        doc = json.loads(model.tables(**kw))
        widened = []
        for label, tm in zip(LABELS, tms):
            _same_export(doc[label], json.loads(tm.tables(**kw)), widened)
        # Merged borders are single precision: some print with more digits.
        assert any(widened), kw
    assert json.loads(model.tables(ref_measure="product_marginals", laplace=3.0)) != json.loads(text)


def test_tables_label_order_is_by_bytes(mc):
    _, tms, _, _ = mc
    numbered = _MultiClassTableModel.from_json(compose(tms, ["9", "10", "2"]))
    doc = json.loads(numbered.tables())
    assert list(doc) == ["10", "2", "9"]
    assert doc["10"] == json.loads(_MultiClassTableModel.from_json(compose(tms)).tables())["one"]


def test_tables_refusals(mc):
    model, _, x, cat_x = mc
    ones = np.ones(len(x), np.float32)
    cases = [
        (dict(weight=ones), QuorvelValueError,
         "invalid input: a call-time weight or exposure needs the rows it weights"),
        (dict(weight=ones, ref_measure="joint"), QuorvelValueError,
         "invalid input: a joint export requires aligned rows"),
        (dict(x=x, cat_x=cat_x, weight=ones[:10], exposure=ones[:9]), QuorvelValueError,
         "shape mismatch: weight len 10 != exposure len 9"),
        (dict(ref_measure="flat"), QuorvelValueError, "invalid config: unknown reference measure `flat`"),
        (dict(x=x[:, :1].copy(), cat_x=cat_x), QuorvelValueError, None),
        (dict(basis_json="["), _quorvel.SerializationError, None),
        (dict(overflow=3), TypeError, None),
    ]
    for kw, exc, text in cases:
        with pytest.raises(exc) as info:
            model.tables(**kw)
        if text is not None:
            assert str(info.value) == text, kw
    with pytest.raises(_quorvel.SerializationError, match="^could not parse RatingBasis JSON: "):
        model.tables(basis_json="[")
