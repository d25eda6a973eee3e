import inspect
import json

import numpy as np
import pytest

import _quorvel
from _quorvel import InternalError, QuorvelValueError, SerializationError, _Booster, _MultiClassModel

LABELS = ["zebra", "apple", "mango"]


def three_class_data(n=1500, seed=0, cats=False):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 2)).astype(np.float32)
    logits = np.stack([np.zeros(n), 1.2 * x[:, 0], -0.8 * x[:, 1] + 0.5 * x[:, 0] * x[:, 1]], axis=1)
    cat = None
    if cats:
        cat = [list(rng.choice(["a", "b", "c", "d"], n))]
        logits[:, 2] += np.array(cat[0]) == "a"
    p = np.exp(logits) / np.exp(logits).sum(axis=1, keepdims=True)
    y = np.array([rng.choice(3, p=row) for row in p], dtype=np.float32)
    return x, y, cat


def softmax(raw):
    e = np.exp(raw - raw.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


@pytest.fixture(scope="module")
def numeric_fit():
    x, y, _ = three_class_data()
    m = _Booster(n_trees=15, learning_rate=0.3).fit_multiclass(x, y, 3, LABELS, feature_names=["u", "v"])
    return m, x, y


@pytest.fixture(scope="module")
def cat_fit():
    x, y, cat = three_class_data(seed=1, cats=True)
    m = _Booster(n_trees=15, learning_rate=0.3).fit_multiclass(x, y, 3, LABELS, cat_x=cat)
    return m, x, y, cat


# ---------------------------------------------------------------------------
# Class frame.


def test_class_frame():
    with pytest.raises(TypeError):
        _MultiClassModel()
    assert _MultiClassModel.__doc__.startswith("Low-level Python native-softmax multiclass model wrapper")
    names = _quorvel.__all__
    assert names.index("_MultiClassModel") == names.index("_Model") + 1
    assert [n for n in _MultiClassModel.__dict__ if not n.startswith("__")] == [
        "fit_report", "categorical_labels", "rare_labels", "from_json", "from_bytes", "predict_proba",
        "predict_raw", "mc_supports", "to_tables", "band_tables", "mc_apply_keepset", "tables",
        "prune_to_tables", "to_json", "to_bytes", "cell_refit_report", "n_features", "n_classes",
        "class_labels", "feature_names",
    ]
    for name, sig in [
        ("predict_proba", "(x, cat_x=None, n_jobs=None)"),
        ("predict_raw", "(x, cat_x=None, n_jobs=None)"),
        ("to_tables", "(x, weight, cat_x=None, ref_measure=None, laplace=1.0, measure_floor=0.001)"),
        ("tables", "(x, ref_measure=None, laplace=1.0, measure_floor=0.001, basis_json=None, cat_x=None, "
                   "overflow=None, weight=None, exposure=None)"),
        ("fit_report", "()"),
    ]:
        want = "($self)" if sig == "()" else "($self, " + sig[1:]
        assert getattr(_MultiClassModel, name).__text_signature__ == want
    assert _MultiClassModel.from_bytes.__text_signature__ == "(bytes)"
    assert _MultiClassModel.predict_raw.__doc__ is None  # the signature is all it says
    assert _Booster.fit_multiclass.__text_signature__ == (
        "($self, x, y, n_classes, class_labels, weight=None, feature_names=None, monotone=None, cat_x=None, "
        "es_holdout=None, bag_groups=None)")


def test_properties_and_persistence_round_trip(numeric_fit):
    m, x, _ = numeric_fit
    assert (m.n_classes, m.n_features, m.class_labels, m.feature_names) == (3, 2, LABELS, ["u", "v"])
    report = m.fit_report()
    assert len(report) == 1 and report[0][2] in ("max_trees", "early_stopping", "no_split")
    assert report[0][3] == [] and report[0][4] == []  # no observer, no evaluation rows
    assert m.cell_refit_report is None
    assert m.categorical_labels() == [] and m.rare_labels() == []
    raw = m.predict_raw(x)
    for back in (_MultiClassModel.from_bytes(m.to_bytes()), _MultiClassModel.from_json(m.to_json())):
        assert back.fit_report() is None and back.cell_refit_report is None
        assert (back.n_classes, back.n_features, back.class_labels, back.feature_names) == (
            3, 2, LABELS, ["u", "v"])
        np.testing.assert_array_equal(back.predict_raw(x), raw)
    assert m.to_bytes()[:4] == b"QVMC"
    assert json.loads(m.to_json())["kind"] == "quorvel-multiclass"


@pytest.mark.parametrize("call, exc, text", [
    (lambda: _MultiClassModel.from_bytes(bytearray(b"QVMC")), TypeError, "bytes"),
    (lambda: _MultiClassModel.from_json(b"{}"), TypeError, "'s'"),
    (lambda: _MultiClassModel.from_bytes(b"QVMCjunk"), SerializationError, ""),
    (lambda: _MultiClassModel.from_json("{"), SerializationError, ""),
])
def test_loader_refusals(call, exc, text):
    with pytest.raises(exc) as e:
        call()
    assert text in str(e.value) + "".join(getattr(e.value, "__notes__", []))


def test_categorical_labels_merged_over_classes(cat_fit):
    m, x, _, cat = cat_fit
    [(raw, labels)] = m.categorical_labels()
    assert raw == 2 and sorted(labels) == ["a", "b", "c", "d"]
    back = _MultiClassModel.from_bytes(m.to_bytes())
    assert back.categorical_labels() == m.categorical_labels()
    np.testing.assert_array_equal(back.predict_proba(x, cat_x=cat), m.predict_proba(x, cat_x=cat))


def test_a_document_whose_classes_encode_labels_differently_is_refused(cat_fit):
    # Rows are binned once, through class 0's encoders, for every class: a
    # class that learned other labels would be scored with the wrong cells.
    m, _, _, _ = cat_fit
    doc = json.loads(m.to_json())
    [enc] = doc["model"]["classes"][1]["schema"]["cat_encoders"]["encoders"]
    enc["levels"][0]["label"] = "zz"
    enc["levels"][0]["members"] = ["zz"]
    with pytest.raises(QuorvelValueError) as e:
        _MultiClassModel.from_json(json.dumps(doc))
    assert str(e.value) == "shape mismatch: multiclass class 1 categorical encoders differ from class 0"


def test_rare_labels_come_from_the_pooled_level():
    x, y, cat = three_class_data(n=600, seed=1, cats=True)
    kind = [c if i > 5 else f"r{i}" for i, c in enumerate(cat[0])]  # six one-row levels, pooled
    m = _Booster(n_trees=2).fit_multiclass(x, y, 3, LABELS, cat_x=[kind])
    assert m.rare_labels() == [(2, [f"r{i}" for i in range(6)])]
    back = _MultiClassModel.from_json(m.to_json())
    assert back.rare_labels() == m.rare_labels()


# ---------------------------------------------------------------------------
# Prediction.


def test_predict_proba_is_softmax_of_raw(numeric_fit):
    m, x, y = numeric_fit
    raw = m.predict_raw(x)
    p = m.predict_proba(x)
    assert raw.shape == p.shape == (len(x), 3) and p.dtype == np.float32 and p.flags.c_contiguous
    assert p.base is not None  # handed over from the engine, not copied into a fresh array
    np.testing.assert_allclose(p.sum(axis=1), 1.0, atol=1e-6)
    np.testing.assert_allclose(p, softmax(raw.astype(np.float64)), atol=1e-6)
    np.testing.assert_array_equal(m.predict_raw(x, n_jobs=2), raw)
    # The fit learned something: class 1 is likelier where x0 is large.
    assert p[x[:, 0] > 1, 1].mean() > p[x[:, 0] < -1, 1].mean()
    assert m.predict_raw(x[:0]).shape == (0, 3) and m.predict_proba(x[:0]).shape == (0, 3)
    np.testing.assert_array_equal(m.predict_raw(np.asfortranarray(x)), raw)


def test_prediction_refusals(numeric_fit, cat_fit):
    m, x, _ = numeric_fit
    mc, xc, _, _ = cat_fit
    with pytest.raises(QuorvelValueError, match="^invalid config: n_jobs must be >= 1 when set$"):
        m.predict_raw(np.ascontiguousarray(x[:, :1]), n_jobs=0)  # refused before the rows are binned
    with pytest.raises(QuorvelValueError, match="^shape mismatch: x has 1 columns, model has 2 features$"):
        m.predict_proba(np.ascontiguousarray(x[:, :1]))
    with pytest.raises(QuorvelValueError, match="pass cat_x with the raw category labels"):
        mc.predict_proba(xc)
    with pytest.raises(TypeError, match="cat_codes"):
        m.predict_raw(x, cat_codes=[])
    with pytest.raises(OverflowError):
        m.predict_raw(x, n_jobs=-1)
    with pytest.raises(TypeError):
        m.predict_raw(x.astype(np.float64))


def test_serving_refused_in_forked_child(numeric_fit, in_forked_child):
    m, x, _ = numeric_fit
    m.predict_raw(x[:5])
    assert in_forked_child(lambda: m.predict_proba(x[:5])) == (
        "invalid input: native worker state was inherited through fork; use multiprocessing's spawn or "
        "forkserver start method")


# ---------------------------------------------------------------------------
# The fit.


def test_fit_with_categoricals_and_validation_carves_by_class():
    x, y, cat = three_class_data(seed=2, cats=True)
    b = _Booster(n_trees=30, learning_rate=0.3, validation_fraction=0.2, early_stopping_rounds=5,
                 cat_channels=["mean", "class_freq"], cat_class_freq_min_levels=3)
    m = b.fit_multiclass(x, y, 3, LABELS, cat_x=cat, feature_names=["u", "v", "kind"])
    # One mean channel and one class-frequency channel per class.
    assert m.feature_names == ["u", "v", "kind", "kind#cls0", "kind#cls1", "kind#cls2"]
    p = m.predict_proba(x, cat_x=cat)
    np.testing.assert_allclose(p.sum(axis=1), 1.0, atol=1e-6)
    again = b.fit_multiclass(x, y, 3, LABELS, cat_x=cat, feature_names=["u", "v", "kind"])
    np.testing.assert_array_equal(again.predict_raw(x, cat_x=cat), m.predict_raw(x, cat_x=cat))


def test_channel_choice_counts_training_rows_only():
    x, y, _ = three_class_data(n=300, seed=8)
    kind = ["c" if i < 30 else "ab"[i % 2] for i in range(300)]  # level c only in the validation rows
    b = _Booster(n_trees=3, cat_channels=["mean", "class_freq"], cat_class_freq_min_levels=3)
    names = dict(feature_names=["u", "v", "k"], cat_x=[kind])
    held = b.fit_multiclass(x, y, 3, LABELS, es_holdout=[i < 30 for i in range(300)], **names)
    assert held.feature_names == ["u", "v", "k"]
    every = b.fit_multiclass(x, y, 3, LABELS, **names)
    assert every.feature_names == ["u", "v", "k", "k#cls0", "k#cls1", "k#cls2"]


def test_bagged_fit_reports_and_thread_count_independence():
    x, y, _ = three_class_data(n=1200, seed=7)
    fits = [_Booster(n_trees=8, n_bags=3, cell_refit_base=1.0, learning_rate=0.3, validation_fraction=0.2,
                     fit_pool_width=w).fit_multiclass(x, y, 3, LABELS) for w in (1, 4)]
    np.testing.assert_array_equal(fits[0].predict_raw(x), fits[1].predict_raw(x))
    m = fits[0]
    report = m.cell_refit_report
    assert list(report) == ["lambda", "declined", "n_supports", "n_blocked", "reachable_coverage", "n_rejected",
                            "guard_rows"]
    assert report["declined"] == (report["lambda"] <= 0)
    reach = report["n_supports"] + report["n_blocked"]
    assert report["reachable_coverage"] == (report["n_supports"] / reach if reach else 1.0)
    bags = m.fit_report()
    assert len(bags) == 3 and all(len(b[4]) == b[1] > 0 for b in bags)  # a deviance per round on held-out rows
    back = _MultiClassModel.from_bytes(m.to_bytes())
    assert back.cell_refit_report is None and back.fit_report() is None
    np.testing.assert_array_equal(back.predict_raw(x), m.predict_raw(x))


def test_fit_on_categorical_features_alone():
    _, y, cat = three_class_data(n=600, seed=3, cats=True)
    m = _Booster(n_trees=5).fit_multiclass(np.zeros((600, 0), np.float32), y, 3, LABELS, cat_x=cat)
    assert m.n_features == 1 and m.predict_proba(np.zeros((4, 0), np.float32), cat_x=[cat[0][:4]]).shape == (4, 3)


LEAKAGE = ("invalid config: multiclass validation_fraction with native categoricals requires cat_leakage='kfold' "
           "(the default); the ordered one-honest-holdout path is single-output-only in v1 — use 'kfold' or an "
           "external validation split")


def fit_refusal_cases():
    x, y, cat = three_class_data(n=200, seed=4, cats=True)
    vf = dict(validation_fraction=0.2)
    return [
        ("no feature", {}, dict(x=np.zeros((200, 0), np.float32), cat_x=[]), QuorvelValueError,
         "invalid input: x must contain at least one feature (numeric or categorical)"),
        ("duplicate label", {}, dict(class_labels=["a", "b", "a"]), QuorvelValueError,
         "invalid input: class label `a` occurs more than once"),
        ("es_holdout length", {}, dict(es_holdout=[False] * 199), QuorvelValueError,
         "shape mismatch: es_holdout len 199 != y len 200"),
        ("ordered leakage", dict(cat_leakage="ordered", **vf), dict(cat_x=[]), QuorvelValueError, LEAKAGE),
        ("leakage with es_holdout", dict(cat_leakage="ordered", **vf),
         dict(cat_x=cat, es_holdout=[False] * 200), QuorvelValueError, LEAKAGE),
        ("fractional class", vf, dict(cat_x=cat, y=np.where(np.arange(200) == 7, 2.5, y).astype(np.float32)),
         QuorvelValueError, "invalid input: invalid multiclass target index"),
        ("negative class", vf, dict(cat_x=cat, y=np.where(np.arange(200) == 7, -1, y).astype(np.float32)),
         QuorvelValueError, "invalid input: invalid multiclass target index"),
        ("nan class", vf, dict(cat_x=cat, y=np.where(np.arange(200) == 7, np.nan, y).astype(np.float32)),
         QuorvelValueError, "invalid input: invalid multiclass target index"),
        ("class K", vf, dict(cat_x=cat, y=np.where(np.arange(200) == 7, 3, y).astype(np.float32)),
         QuorvelValueError, "invalid input: invalid multiclass target index"),
        ("weight vs holdout", {}, dict(weight=np.ones(199, np.float32), es_holdout=[False] * 200),
         QuorvelValueError, "shape mismatch: weight and holdout lengths differ"),
        ("bag groups at full size", dict(n_bags=3), dict(bag_groups=np.arange(200, dtype=np.uint32) // 4),
         QuorvelValueError, "invalid config: OuterBag with bag_groups draws whole groups without replacement, so "
         "bag_subsample 1 puts every group in every bag; set bag_subsample below 1"),
        ("feature names", {}, dict(feature_names=["a"]), QuorvelValueError,
         "shape mismatch: feature_names len 1 != n_features 2"),
        ("repeated feature name", {}, dict(feature_names=["a", "a"]), QuorvelValueError,
         "invalid input: feature_names has duplicate name `a`"),
        ("wrong dtype", {}, dict(y=y.astype(np.float64)), TypeError, None),
        ("negative n_classes", {}, dict(n_classes=-1), OverflowError, None),
    ], x, y


CASES, X4, Y4 = fit_refusal_cases()


@pytest.mark.parametrize("name, settings, override, exc, text", CASES, ids=[c[0] for c in CASES])
def test_fit_refusals(name, settings, override, exc, text):
    args = dict(x=X4, y=Y4, n_classes=3, class_labels=LABELS)
    args.update(override)
    with pytest.raises(exc) as e:
        _Booster(n_trees=3, **settings).fit_multiclass(**args)
    if text is not None:
        assert str(e.value) == text


def test_negative_zero_is_class_zero_when_carving():
    x, y, cat = three_class_data(n=300, seed=5, cats=True)
    y = np.where(y == 0, np.float32(-0.0), y).astype(np.float32)
    m = _Booster(n_trees=3, validation_fraction=0.2).fit_multiclass(x, y, 3, LABELS, cat_x=cat)
    assert m.n_classes == 3


def test_engine_refuses_bad_targets_without_categoricals():
    x, y, _ = three_class_data(n=200, seed=6)
    y[3] = 2.5
    with pytest.raises(QuorvelValueError) as e:
        _Booster(n_trees=3, validation_fraction=0.2).fit_multiclass(x, y, 3, LABELS)
    assert "invalid multiclass target index" not in str(e.value)


# ---------------------------------------------------------------------------
# Rating tables and the tables-only form.


def test_tables_keyed_by_label_in_label_order(numeric_fit):
    m, x, _ = numeric_fit
    text = m.tables(x)
    doc = json.loads(text)
    assert list(doc) == ["apple", "mango", "zebra"]  # label order, not class order
    assert text.startswith('{\n  "apple": {\n    "f0": ')
    for export in doc.values():
        assert list(export) == sorted(export)
        assert export["tables"]
    assert m.tables(x, ref_measure="product_marginals") == text
    joint = json.loads(m.tables(x, ref_measure="joint"))
    assert list(joint) == ["apple", "mango", "zebra"] and joint != doc


def test_tables_skip_the_fork_guard(numeric_fit, in_forked_child):
    m, x, _ = numeric_fit
    m.predict_raw(x[:5])
    assert in_forked_child(lambda: (m.tables(x[:200]), m.to_tables(x[:200], np.ones(200, np.float32)))) == "served"


def test_tables_refusals(numeric_fit):
    m, x, _ = numeric_fit
    w = np.ones(3, np.float32)
    e = np.ones(4, np.float32)
    with pytest.raises(QuorvelValueError, match="^shape mismatch: weight len 3 != exposure len 4$"):
        m.tables(x, weight=w, exposure=e)
    with pytest.raises(QuorvelValueError, match="unknown reference measure"):
        m.tables(x, ref_measure="median")
    with pytest.raises(QuorvelValueError, match="overflow must be 'factored', 'error', or 'sparse', got `dense`"):
        m.tables(x, overflow="dense")
    with pytest.raises(SerializationError, match="^could not parse RatingBasis JSON"):
        m.tables(x, basis_json="{")


def test_to_tables_is_lossless(numeric_fit, cat_fit):
    m, x, _ = numeric_fit
    w = np.ones(len(x), np.float32)
    t = m.to_tables(x, w)
    assert type(t).__name__ == "_MultiClassTableModel" and t.class_labels == LABELS
    np.testing.assert_allclose(t.predict_raw(x), m.predict_raw(x), atol=2e-5)
    np.testing.assert_allclose(t.predict_proba(x), m.predict_proba(x), atol=2e-6)
    # Exposure marginals take the weights as the measure; the tables still add up to the model.
    te = m.to_tables(x, w, ref_measure="exposure_marginals")
    np.testing.assert_allclose(te.predict_proba(x), m.predict_proba(x), atol=2e-6)

    mc, xc, _, cat = cat_fit
    tc = mc.to_tables(xc, np.ones(len(xc), np.float32), cat_x=cat)
    np.testing.assert_allclose(tc.predict_proba(xc, cat_x=cat), mc.predict_proba(xc, cat_x=cat), atol=2e-6)


def test_to_tables_refusals(numeric_fit):
    m, x, _ = numeric_fit
    with pytest.raises(QuorvelValueError, match=r"^shape mismatch: full tables: w 10 != serve rows 1500$"):
        m.to_tables(x, np.ones(10, np.float32))
    with pytest.raises(ValueError) as e:
        m.to_tables(x, np.ones(2 * len(x), np.float32)[::2])
    assert type(e.value) is ValueError
    assert str(e.value) == "weight must be contiguous: The given array is not contiguous or is misaligned."
    with pytest.raises(TypeError):
        m.to_tables(x, None)
