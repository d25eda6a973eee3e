import inspect
import json
import os
import re
import sys
import threading
import weakref

import numpy as np
import pytest

import _quorvel
from _quorvel import InternalError, QuorvelValueError, _Booster, _TableBank, _TableModel

FORK_TEXT = (
    "invalid input: native worker state was inherited through fork; "
    "use multiprocessing's spawn or forkserver start method"
)


def fit(objective, x, y, **kw):
    fit_kw = {k: kw.pop(k) for k in ("cat_x",) if k in kw}
    return _Booster(objective=objective, n_trees=8, learning_rate=0.3, **kw).fit(x, y, **fit_kw)


@pytest.fixture(scope="module")
def numeric():
    """Log link, three numeric raw features: mains (one banded), pairs and a factored triple."""
    rng = np.random.default_rng(0)
    x = rng.normal(size=(3000, 3)).astype(np.float32)
    y = rng.poisson(np.exp(0.3 * x[:, 0])).astype(np.float32)
    tm, tb = _quorvel._test_tables(fit("poisson", x, y), [[0], [1], [2], [0, 1], [1, 2], [0, 1, 2]], band=True)
    return tm, tb, x


@pytest.fixture(scope="module")
def categorical():
    """Logit link; raw 0, 1 numeric, raw 2 a categorical feature on two channels (a joint axis)."""
    rng = np.random.default_rng(1)
    n = 4000
    x = rng.normal(size=(n, 2)).astype(np.float32)
    levels = np.array([f"l{i}" for i in range(25)] + ["rare1", "rare2"])
    p = np.r_[np.full(25, 0.996 / 25), 0.002, 0.002]
    labels = rng.choice(levels, n, p=p)
    y = (rng.uniform(size=n) < 1 / (1 + np.exp(-x[:, 0]))).astype(np.float32)
    m = fit(
        "logistic", x, y, cat_x=[list(labels)], cat_channels=["mean", "count"], cat_count_min_levels=2,
        cat_min_data_per_group=30.0,
    )
    tm, tb = _quorvel._test_tables(m, CAT_SUPPORTS)
    return tm, tb, x, [list(labels)], m


CAT_SUPPORTS = [[0], [2], [0, 2], [1, 2], [0, 1, 2]]


def exact_scores(tm, x, **kw):
    f0, values, _ = tm.effect_contributions(x, **kw)
    total = np.full(len(x), f0)
    for e in range(values.shape[1]):
        total = total + values[:, e]
    return total


# ---------------------------------------------------------------------------
# Class frame


def test_class_frame(numeric):
    tm, tb, _ = numeric
    all_ = _quorvel.__all__
    assert all_.index("_TableBank") < all_.index("_TableModel") < all_.index("BUILD_PROFILE")
    assert "_test_tables" not in all_
    for cls in (_TableModel, _TableBank):
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    for obj in (tm, tb):
        assert not hasattr(obj, "__dict__")
        with pytest.raises(TypeError):
            weakref.ref(obj)
    sigs = {
        "predict": "(x, out=None, cat_x=None, cat_codes=None, n_jobs=None)",
        "predict_raw": "(x, out=None, cat_x=None, cat_codes=None, n_jobs=None)",
        "predict_proba": "(x, cat_x=None, cat_codes=None, n_jobs=None)",
        "cell_indices": "(x, cat_x=None, cat_codes=None)",
        "table_cell_indices": "(x, cat_x=None, cat_codes=None, n_jobs=None)",
        "effect_contributions": "(x, cat_x=None, cat_codes=None, n_jobs=None)",
        "feature_contributions": (
            "(x, cat_x=None, cat_codes=None, n_jobs=None, ref_measure=None, laplace=1.0, "
            "measure_floor=0.001, weight=None, exposure=None)"
        ),
        "raw_feature_names": "()",
        "deployed_census": "()",
        "sobol": "()",
    }
    for name, sig in sigs.items():
        assert str(inspect.signature(getattr(tm, name))) == sig, name
    assert str(inspect.signature(tb.score_cells)) == "(cells)"


# ---------------------------------------------------------------------------
# Prediction


def test_predict_raw_is_the_exact_table_sum(numeric, categorical):
    tm, _, x = numeric
    raw = tm.predict_raw(x)
    assert raw.dtype == np.float32 and raw.shape == (len(x),) and raw.flags.c_contiguous
    assert np.array_equal(raw, exact_scores(tm, x).astype(np.float32))
    ctm, _, cx, cat, _ = categorical
    assert np.array_equal(ctm.predict_raw(cx, cat_x=cat), exact_scores(ctm, cx, cat_x=cat).astype(np.float32))


def test_pools_layouts_and_row_order_do_not_change_scores(numeric):
    tm, _, x = numeric
    raw = tm.predict_raw(x)
    for kw in ({"n_jobs": 1}, {"n_jobs": 3}, {"cat_x": []}, {"cat_codes": []}):
        assert np.array_equal(tm.predict_raw(x, **kw), raw), kw
    assert np.array_equal(tm.predict_raw(np.asfortranarray(x)), raw)
    assert np.array_equal(tm.predict_raw(x[::-1].copy()), raw[::-1])
    # The numeric binning goes parallel above 16383 rows with the same bins.
    big = np.tile(x[:8], (16384 // 8 + 1, 1))
    for n in (16383, 16384):
        assert np.array_equal(tm.cell_indices(big[:n]), tm.cell_indices(big[:n][::-1].copy())[::-1])
        assert np.array_equal(tm.predict_raw(big[:n], n_jobs=4), np.tile(raw[:8], n // 8 + 1)[:n])


def test_inverse_links(numeric, categorical):
    tm, _, x = numeric
    raw = tm.predict_raw(x)
    assert np.allclose(tm.predict(x), np.exp(raw.astype(np.float64)), rtol=1e-6)
    ctm, _, cx, cat, _ = categorical
    craw = ctm.predict_raw(cx, cat_x=cat)
    p = ctm.predict(cx, cat_x=cat)
    assert np.allclose(p, 1 / (1 + np.exp(-craw.astype(np.float64))), rtol=1e-6)
    proba = ctm.predict_proba(cx, cat_x=cat)
    assert proba.dtype == np.float32 and proba.shape == (len(cx), 2)
    assert np.array_equal(proba[:, 1], p) and np.array_equal(proba[:, 0], np.float32(1) - p)
    # predict_proba refuses a non-logit model before anything else is looked at.
    with pytest.raises(TypeError, match="^predict_proba is only available for logit-link models$"):
        tm.predict_proba(np.zeros((2, 7), np.float32), n_jobs=0)


def test_zero_rows(numeric, categorical):
    tm, _, x = numeric
    none = x[:0]
    assert tm.predict_raw(none).shape == (0,) and tm.predict(none).shape == (0,)
    ctm, _, cx, _, _ = categorical
    assert ctm.predict_proba(cx[:0], cat_x=[[]]).shape == (0, 2)
    assert tm.cell_indices(none, cat_x=[], cat_codes=[]).shape == (0, 3)
    assert [a.shape for _, a in tm.table_cell_indices(none)] == [(0, 1), (0, 1), (0, 1), (0, 2), (0, 2)]
    f0, values, sets = tm.effect_contributions(none)
    assert values.shape == (0, 6) and len(sets) == 6
    assert tm.feature_contributions(none)[1].shape == (0, 3)


def test_out_argument(numeric):
    tm, _, x = numeric
    n = 10
    want = tm.predict(x[:n])
    out = np.full(n, -1, np.float32)
    assert tm.predict(x[:n], out=out) is out and np.array_equal(out, want)
    short = np.full(n - 1, -1, np.float32)
    with pytest.raises(QuorvelValueError, match=f"^shape mismatch: out len {n - 1} != prediction len {n}$"):
        tm.predict_raw(x[:n], out=short)
    assert (short == -1).all()
    ro = np.zeros(n, np.float32)
    ro.flags.writeable = False
    with pytest.raises(TypeError, match="^out must be a writable contiguous float32 array$"):
        tm.predict_raw(x[:n], out=ro)
    with pytest.raises(TypeError, match="^out must be a contiguous writable float32 array$"):
        tm.predict_raw(x[:n], out=np.zeros(2 * n, np.float32)[::2])
    with pytest.raises(TypeError):
        tm.predict_raw(x[:n], out=np.zeros(n, np.float64))


# ---------------------------------------------------------------------------
# Binning and categorical input


def test_binning_edges_reach_the_right_cells(numeric):
    tm, _, _ = numeric
    axes = json.loads(tm.merged_axes())
    b = [np.float32(a["borders"][1]) for a in axes]
    top = [a["cells"] - 1 for a in axes]
    # A value on a merged border stays in the lower cell, the next float up
    # moves on; NaN is cell 0, -inf the first present cell, +inf the top one.
    rows = np.array(
        [b, [np.nextafter(v, np.float32(np.inf)) for v in b], [np.nan, -np.inf, np.inf]], np.float32
    )
    cells = tm.cell_indices(rows)
    assert cells[0].tolist() == [2, 2, 2] and cells[1].tolist() == [3, 3, 3]
    assert cells[2].tolist() == [0, 1, top[2]]


def test_codes_and_labels_agree(categorical):
    ctm, _, cx, cat, _ = categorical
    distinct = sorted(set(cat[0])) + ["never-seen"]
    codes = np.array([distinct.index(v) for v in cat[0]], np.uint32)
    codes[:5] = len(distinct) - 1  # unseen labels take the prior's cell
    labels = [list(cat[0])]
    labels[0][:5] = ["never-seen"] * 5
    by_codes = ctm.predict_raw(cx, cat_codes=[(codes, distinct)])
    assert np.array_equal(by_codes, ctm.predict_raw(cx, cat_x=labels))
    assert np.array_equal(ctm.cell_indices(cx, cat_codes=[(codes, distinct)]), ctm.cell_indices(cx, cat_x=labels))


def test_labels_agree_with_codes_however_the_str_objects_repeat(categorical):
    ctm, _, cx, cat, _ = categorical
    distinct = sorted(set(cat[0])) + ["never-seen", "", "ünïcode"]
    codes = np.array([distinct.index(v) for v in cat[0]], np.uint32)
    codes[:30] = np.arange(30) % 3 + len(distinct) - 3
    want = ctm.predict_raw(cx, cat_codes=[(codes, distinct)])
    shared = [distinct[c] for c in codes]  # one str object per distinct label
    fresh = ["".join(list(distinct[c])) for c in codes]  # a new object per row
    every_other = np.array([v for v in fresh for _ in range(2)], dtype=object)[::2]
    for labels in (shared, fresh, tuple(fresh), np.array(fresh, dtype=object), every_other):
        for n_jobs in (1, 4):
            got = ctm.predict_raw(cx, cat_x=[labels], n_jobs=n_jobs)
            assert got.tobytes() == want.tobytes()
    assert np.array_equal(ctm.cell_indices(cx, cat_x=[fresh]), ctm.cell_indices(cx, cat_codes=[(codes, distinct)]))
    # A label that is not a str is named by its row, after rows that repeat
    # one object.
    bad = list(shared)
    bad[7] = 3
    with pytest.raises(TypeError, match=re.escape("cat_x column 0, row 7: expected str, got 'int'")):
        ctm.predict_raw(cx, cat_x=[bad])
    # An array subclass is read as it iterates: a masked label is no str.
    masked = np.ma.array(np.array(fresh, dtype=object), mask=np.arange(len(fresh)) == 9)
    with pytest.raises(TypeError, match=re.escape("cat_x column 0, row 9: expected str, got 'MaskedConstant'")):
        ctm.predict_raw(cx, cat_x=[masked])


def test_short_labels_that_differ_in_one_byte_keep_their_codes():
    """Labels of every length up to nine bytes, each one byte away from its partner (zero bytes among them), read
    as their codes: with rows' objects fresh, repeated, or in alternating stretches of both, with most labels first
    met in late rows, on one thread and several."""
    pairs = [("", "\0"), ("a", "b"), ("a\0", "ab"), ("abc", "a\0c"), ("abcd", "abce"), ("abXcd", "abYcd"),
             ("abcdXf", "abcdYf"), ("abcdefg", "abcXefg"), ("abcdefgh", "abcdXfgh"), ("abcdefghi", "abcdefghj")]
    texts = [p[0] for p in pairs] + [p[1] for p in pairs]  # partners far apart in their target rates
    rows = np.arange(8000)
    k = rows % len(texts)
    y = ((rows // len(texts)) % (len(texts) + 1) < k + 1).astype(np.float32)
    rng = np.random.default_rng(5)
    x = rng.normal(size=(len(k), 1)).astype(np.float32)
    tm, _ = _quorvel._test_tables(fit("logistic", x, y, cat_x=[[texts[i] for i in k]]), [[0], [1], [0, 1]])
    cells = tm.cell_indices(x[: len(texts)], cat_codes=[(np.arange(len(texts), dtype=np.uint32), texts)])[:, 1]
    assert all(cells[i] != cells[i + len(pairs)] for i in range(len(pairs)))  # so a mixed-up pair shows

    n = 3 * 8192 + 100
    codes = rng.integers(0, len(texts), n).astype(np.uint32)
    codes[:1500] %= 3  # most labels are first met after the first rows
    xs = rng.normal(size=(n, 1)).astype(np.float32)
    shared = [texts[c] for c in codes]
    fresh = ["".join(list(texts[c])) for c in codes]
    stretches = [shared[i] if (i // 1500) % 2 else fresh[i] for i in range(n)]
    want = tm.predict_raw(xs, cat_codes=[(codes, texts)])
    for labels in (shared, fresh, stretches, np.array(stretches, dtype=object)):
        for n_jobs in (1, 3):
            assert tm.predict_raw(xs, cat_x=[labels], n_jobs=n_jobs).tobytes() == want.tobytes()


def test_labels_read_on_several_threads(categorical):
    """Columns of several 8192-row chunks, read in parallel: every kind of str object serves as its code, and
    a refused label is the first one in row order, whichever chunk holds it, before later arguments' errors."""
    ctm, _, cx, cat, _ = categorical

    class Label(str):
        pass

    rows = np.random.default_rng(9).integers(0, len(cx), 3 * 8192 + 17)
    x = cx[rows]
    labels = []
    for i, r in enumerate(rows):
        v = cat[0][r]
        kinds = [v, "".join(list(v)), Label(v), "ünseen", "an unseen label longer than eight bytes", "", "l1\0x"]
        labels.append(kinds[i % 11] if i % 11 < len(kinds) else v)
    distinct = sorted(set(labels))
    index = {v: k for k, v in enumerate(distinct)}
    codes = np.array([index[v] for v in labels], np.uint32)
    want = ctm.predict_raw(x, cat_codes=[(codes, [str(v) for v in distinct])], n_jobs=1)
    for n_jobs in (1, 3, None):
        assert ctm.predict_raw(x, cat_x=[labels], n_jobs=n_jobs).tobytes() == want.tobytes()
    assert np.array_equal(ctm.cell_indices(x, cat_x=[labels]), ctm.cell_indices(x, cat_codes=[(codes, distinct)]))
    bad = list(labels)
    bad[2 * 8192 + 5] = 7
    bad[8192 + 3] = b"bytes"
    text = "cat_x column 0, row 8195: expected str, got 'bytes' (categorical labels are strings; convert codes or " \
           "numbers with str)"
    for n_jobs in (1, 3):
        for call in (ctm.predict_raw, ctm.feature_contributions):
            with pytest.raises(TypeError) as info:
                call(x, cat_x=[bad], n_jobs=n_jobs)
            assert str(info.value) == text
            assert "cat_x" in "".join(getattr(info.value, "__notes__", [])) or sys.version_info < (3, 11)
        # Found while the call's later arguments are refused too.
        with pytest.raises(TypeError, match=re.escape(text)):
            ctm.predict_raw(x, cat_x=[bad], n_jobs="three")
        with pytest.raises(TypeError, match=re.escape(text)):
            ctm.predict_raw(x, cat_x=[bad], cat_codes=[(codes, distinct)], n_jobs=n_jobs)
        with pytest.raises(TypeError, match=re.escape(text)):
            ctm.cell_indices(x[:0], cat_x=[bad])
    # Columns are read together, row by row, yet the error is the first column's that has one.
    early = list(labels)
    early[2] = None
    not_a_column = "cat_x column 1: expected a sequence of str labels, got 'int' (cat_x holds one sequence per " \
                   "categorical column)"
    for columns, kind, message in (([bad, 3], TypeError, text), ([bad, early], TypeError, text),
                                   ([labels, 3], TypeError, not_a_column)):
        for n_jobs in (1, 3):
            with pytest.raises(kind) as info:
                ctm.predict_raw(x, cat_x=columns, n_jobs=n_jobs)
            assert str(info.value) == message
    # x is copied while the labels are read; a refused x comes after a refused label.
    strided = np.repeat(x, 2, axis=1)[:, ::2]
    for columns, message in (([bad], text), ([labels], "x must be a C- or F-contiguous numpy.ndarray with dtype float32")):
        for n_jobs in (1, 3):
            with pytest.raises(TypeError) as info:
                ctm.predict_raw(strided, cat_x=columns, n_jobs=n_jobs)
            assert str(info.value) == message
    surrogate = list(labels)
    surrogate[3 * 8192 + 1] = "\udc80"
    with pytest.raises(UnicodeEncodeError):
        ctm.predict_raw(x, cat_x=[surrogate], n_jobs=3)


def test_categorical_refusals(categorical):
    ctm, _, cx, cat, _ = categorical
    distinct = sorted(set(cat[0]))
    codes = np.zeros(len(cx), np.uint32)
    codes[3] = len(distinct)
    cases = [
        ({}, QuorvelValueError,
         "invalid input: model was fit with 2 native categorical column(s); pass cat_x with the raw category labels"),
        ({"cat_x": cat, "cat_codes": []}, ValueError, "pass categorical columns as cat_x or as cat_codes, not both"),
        ({"cat_codes": [(codes, distinct)]}, QuorvelValueError,
         rf"invalid input: categorical raw \S*2\S* code {len(distinct)} outside its {len(distinct)} labels"),
        ({"cat_codes": [(codes[::2], distinct)]}, ValueError, None),
        ({"cat_codes": [(codes.astype(np.int64), distinct)]}, TypeError, None),
        ({"cat_codes": [codes]}, TypeError, None),
    ]
    for kw, exc, text in cases:
        for call in (ctm.predict_raw, ctm.cell_indices, ctm.effect_contributions):
            with pytest.raises(exc) as info:
                call(cx, **kw)
            if text is not None:
                assert re.fullmatch(text, str(info.value)) or str(info.value) == text, (kw, call)


def test_shape_refusals(numeric):
    tm, _, x = numeric
    cases = [
        (x[:, :2].copy(), {}, QuorvelValueError, "shape mismatch: x has 2 columns, tables model has 3 features"),
        (x[:4], {"n_jobs": 0}, QuorvelValueError, "invalid config: n_jobs must be >= 1 when set"),
        (x[:4], {"n_jobs": -1}, OverflowError, None),
        (x[:4].astype(np.float64), {}, TypeError, None),
        (x[:4, None], {}, TypeError, None),
        (x[::2, ::2], {}, TypeError, None),
    ]
    for call in (tm.predict, tm.predict_raw, tm.table_cell_indices, tm.effect_contributions, tm.feature_contributions):
        for arr, kw, exc, text in cases:
            with pytest.raises(exc) as info:
                call(arr, **kw)
            if text is not None:
                assert str(info.value) == text, (call, kw)
    # A bad x is reported before a refused n_jobs.
    with pytest.raises(TypeError):
        tm.table_cell_indices(x.astype(np.float64), n_jobs=0)
    with pytest.raises(QuorvelValueError, match="columns"):
        tm.cell_indices(x[:, :1].copy())


# ---------------------------------------------------------------------------
# Cells


def test_cell_indices_and_table_coordinates_agree(numeric, categorical):
    tm, tb, x = numeric
    cells = tm.cell_indices(x)
    assert cells.dtype == np.uint32 and cells.flags.c_contiguous and cells.shape == (len(x), 3)
    nan_row = x[:1].copy()
    nan_row[0, 1] = np.nan
    assert tm.cell_indices(nan_row)[0, 1] == 0
    tables = tm.table_cell_indices(x, n_jobs=2)
    assert [ids for ids, _ in tables] == [[0], [1], [2], [0, 1], [1, 2]]
    banded = 0
    for ids, coords in tables:
        assert coords.dtype == np.uint32 and coords.shape == (len(x), len(ids))
        for a, raw in enumerate(ids):
            if np.array_equal(coords[:, a], cells[:, raw]):
                continue
            # The one banded main effect reports bands: 1 + (cell - 1) // 2.
            banded += 1
            want = np.where(cells[:, raw] == 0, 0, 1 + (cells[:, raw].astype(np.int64) - 1) // 2)
            assert np.array_equal(coords[:, a], want)
    assert banded == 1
    # The bank scores a row from its cells exactly as the model does.
    f0, values, _ = tm.effect_contributions(x[:50])
    for r in range(50):
        assert tb.score_cells(list(cells[r])) == exact_scores(tm, x[r : r + 1])[0]
    ctm, ctb, cx, cat, _ = categorical
    ccells = ctm.cell_indices(cx, cat_x=cat)
    assert ccells.shape == (len(cx), 3)
    assert ctb.score_cells(ccells[7].tolist() + [99]) == exact_scores(ctm, cx[7:8], cat_x=[cat[0][7:8]])[0]


# ---------------------------------------------------------------------------
# Contributions


def test_feature_contributions_split_each_effect_equally(numeric):
    tm, _, x = numeric
    f0, effects, sets = tm.effect_contributions(x)
    g0, phi = tm.feature_contributions(x, n_jobs=2)
    assert f0 == g0 and phi.dtype == np.float64 and phi.shape == (len(x), 3)
    want = np.zeros_like(phi)
    for e, ids in enumerate(sets):
        for raw in ids:
            want[:, raw] += effects[:, e] / len(ids)
    assert np.array_equal(phi, want)
    assert np.allclose(phi.sum(axis=1), effects.sum(axis=1), atol=1e-12)
    # Naming the stored measure reads the stored bank.
    same = tm.feature_contributions(x, ref_measure="Product-Marginals", laplace=1.0)
    assert np.array_equal(same[1], phi)


def test_feature_contribution_refusals(numeric):
    tm, _, x = numeric
    w3 = np.ones(3, np.float32)
    cases = [
        ({"ref_measure": "median"}, QuorvelValueError, "invalid config: unknown reference measure `median`"),
        ({"weight": w3, "exposure": np.ones(4, np.float32)}, QuorvelValueError,
         "shape mismatch: weight len 3 != exposure len 4"),
        ({"weight": np.ones(6, np.float32)[::2]}, ValueError, None),
        ({"laplace": "one"}, TypeError, None),
    ]
    for kw, exc, text in cases:
        with pytest.raises(exc) as info:
            tm.feature_contributions(x[:3], **kw)
        if text is not None:
            assert str(info.value) == text
    # A banded bank is re-expressed (another measure, call-time mass, a joint
    # target) on its band grid, which needs every effect dense.
    banded = "invalid input: repurify_bank needs an all-dense bank"
    for kw in ({"ref_measure": "uniform"}, {"weight": w3}, {"ref_measure": "joint"}):
        with pytest.raises(QuorvelValueError) as info:
            tm.feature_contributions(x[:3], **kw)
        assert str(info.value) == banded


def test_banded_dense_bank_is_re_expressed_on_its_bands():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(2000, 3)).astype(np.float32)
    y = rng.poisson(np.exp(0.3 * x[:, 0] - 0.2 * x[:, 1] + 0.4 * x[:, 0] * x[:, 1])).astype(np.float32)
    pruned, _ = fit("poisson", x[:1500], y[:1500]).prune_to_tables(
        x, y, np.ones(len(y), np.float32), list(range(1500, 2000)), se_rule=0.0)
    target = pruned.predict_raw(x).astype(np.float64)
    tm, report = pruned.band(x, np.exp(target), np.ones(len(y)), target, 0.05)
    assert json.loads(report)["tables"] > 0, "the bank must hold banded tables"
    raw = tm.predict_raw(x).astype(np.float64)
    for kw in ({"ref_measure": "uniform"}, {"weight": np.ones(len(x), np.float32)}):
        f0, phi = tm.feature_contributions(x, **kw)
        assert np.allclose(f0 + phi.sum(axis=1), raw, atol=1e-5)


# ---------------------------------------------------------------------------
# Accessors, census, supports, Sobol shares


def test_accessors(categorical, numeric):
    ctm, _, _, _, _ = categorical
    # Two numeric axes and one categorical raw feature on two channels.
    assert ctm.n_features == 4 and len(ctm.feature_names) == 4
    assert ctm.raw_feature_names() == ["f0", "f1", "f2"]
    assert ctm.class_labels is None
    (raw, labels), = ctm.categorical_labels()
    assert raw == 2 and "l0" in labels and "__quorvel_rare__" not in labels
    assert len(labels) == len(set(labels)) == 27
    assert ctm.rare_labels() == [(2, ["rare1", "rare2"])] or ctm.rare_labels() == [(2, ["rare2", "rare1"])]
    tm, _, _ = numeric
    assert tm.categorical_labels() == [] and tm.rare_labels() == []


def test_census_supports_and_count(numeric):
    tm, _, _ = numeric
    census = tm.deployed_census()
    assert list(census) == ["banks", "tables", "cells"] and census["banks"] == 1
    assert census["tables"] == {1: 3, 2: 2, 3: 1}
    # Factored effects count as tables but add no cells.
    assert list(census["cells"]) == [1, 2]
    assert tm.deployed_table_count() == sum(census["tables"].values()) == 6
    assert tm.deployed_supports() == [[0], [0, 1], [0, 1, 2], [1], [1, 2], [2]]


def test_repeated_supports_are_listed_once(numeric):
    _, _, x = numeric
    twice, _ = _quorvel._test_tables(_fit_for(x), [[1, 0], [0, 1], [2]])
    assert twice.deployed_supports() == [[0, 1], [2]]
    assert twice.deployed_table_count() == 3
    census = twice.deployed_census()
    assert census["tables"] == {1: 1, 2: 2}
    shapes = [a.shape[1] for _, a in twice.table_cell_indices(x[:1])]
    assert shapes == [2, 2, 1]
    cells = twice.cell_indices(np.full((1, 3), np.inf, np.float32))[0].astype(np.int64) + 1
    assert census["cells"] == {1: cells[2], 2: 2 * cells[0] * cells[1]}


def _fit_for(x):
    y = np.random.default_rng(5).poisson(1.0, len(x)).astype(np.float32)
    return fit("poisson", x, y)


def test_sobol_shares(numeric):
    tm, tb, _ = numeric
    shares = tm.sobol()
    assert shares == tb.sobol()
    assert [s for _, s in shares] == sorted((s for _, s in shares), reverse=True)
    assert sorted(map(tuple, (u for u, _ in shares))) == sorted(map(tuple, tm.deployed_supports()))
    assert sum(s for _, s in shares) == pytest.approx(1.0)


# ---------------------------------------------------------------------------
# The bank class


def test_table_bank(numeric):
    tm, tb, x = numeric
    assert tb.f0 == 0.125 and tb.n_tables == 6
    cells = tm.cell_indices(x[:1])[0].tolist()
    assert tb.score_cells(cells=cells) == tb.score_cells(cells + [7, 7])
    cases = [
        (cells[:2], QuorvelValueError, "shape mismatch: x_cells missing raw feature 2 for table eval"),
        ([], QuorvelValueError, "shape mismatch: x_cells missing raw feature 0 for table eval"),
        ([0, 0, 10**6], InternalError, "effect-table coordinate out of range"),
        ([-1, 0, 0], OverflowError, None),
        ([2**32, 0, 0], OverflowError, None),
        ("012", TypeError, None),
        ([0.5, 0, 0], TypeError, None),
    ]
    for arg, exc, text in cases:
        with pytest.raises(exc) as info:
            tb.score_cells(arg)
        if text is not None:
            assert str(info.value) == text
        else:
            assert "cells" in "".join(getattr(info.value, "__notes__", []))
    empty_model, empty = _quorvel._test_tables(_fit_for(x), [])
    assert empty.n_tables == 0 and empty.score_cells([]) == 0.125 and empty.sobol() == []
    f0, values, sets = empty_model.effect_contributions(x[:4])
    assert values.shape == (4, 0) and sets == []
    assert np.array_equal(empty_model.feature_contributions(x[:4])[1], np.zeros((4, 3)))


# ---------------------------------------------------------------------------
# Concurrency and fork


def test_threads_share_one_cache(categorical):
    ctm, _, cx, cat, fitted = categorical
    want = ctm.predict_raw(cx, cat_x=cat)
    # A new object over an identical bank starts with an empty cache, which
    # the eight first calls race to fill.
    model, _ = _quorvel._test_tables(fitted, CAT_SUPPORTS)
    results = [None] * 8
    barrier = threading.Barrier(8)

    def work(i):
        barrier.wait()
        results[i] = model.predict_raw(cx, cat_x=cat, n_jobs=(i % 3) + 1 if i % 2 else None)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        assert np.array_equal(r, want)


def test_forked_child_is_refused(numeric, in_forked_child):
    tm, _, x = numeric
    tm.predict_raw(x[:2])
    assert in_forked_child(lambda: tm.predict_raw(x[:2])) == FORK_TEXT
    assert in_forked_child(lambda: tm.cell_indices(x[:2])) == FORK_TEXT
    assert in_forked_child(lambda: tm.table_cell_indices(x[:2], n_jobs=2)) == FORK_TEXT
    # Members that take no rows keep working in the child.
    assert in_forked_child(lambda: tm.deployed_census()) == "served"


# ---------------------------------------------------------------------------
# Documents


def test_binary_round_trip(numeric, categorical):
    tm, _, x = numeric
    ctm, _, cx, cat, _ = categorical
    for model, kw, rows in ((tm, {}, x), (ctm, {"cat_x": cat}, cx)):
        blob = model.to_bytes()
        assert isinstance(blob, bytes) and blob[:4] == b"QVTM"
        loaded = _TableModel.from_bytes(blob)
        assert loaded is not model and loaded.to_bytes() == blob
        assert np.array_equal(loaded.predict_raw(rows, **kw), model.predict_raw(rows, **kw))
        assert np.array_equal(loaded.cell_indices(rows, **kw), model.cell_indices(rows, **kw))
        assert loaded.sobol() == model.sobol() and loaded.feature_names == model.feature_names
        assert loaded.categorical_labels() == model.categorical_labels()

    class Blob(bytes):
        pass

    assert np.array_equal(_TableModel.from_bytes(bytes=Blob(tm.to_bytes())).predict_raw(x), tm.predict_raw(x))


def test_binary_refusals(numeric):
    tm, _, _ = numeric
    blob = tm.to_bytes()
    for arg in (bytearray(blob), memoryview(blob), "QVTM", None):
        with pytest.raises(TypeError) as info:
            _TableModel.from_bytes(arg)
        assert info.value.__notes__ == ["while processing 'bytes'"]
    cases = [
        (b"", "not a quorvel tables-only model (missing magic prefix)"),
        (b"QVM", "not a quorvel tables-only model (missing magic prefix)"),
        # Another kind's magic names that kind and its reader.
        (b"QVMT" + blob[4:], "this is a multiclass tables-only model document, not a tables-only model document; "
                             "load it with _MultiClassTableModel.from_bytes"),
        (blob + b"\0", None),
        (blob[:-1], None),
    ]
    for data, text in cases:
        with pytest.raises(_quorvel.SerializationError) as info:
            _TableModel.from_bytes(data)
        if text is not None:
            assert str(info.value) == text
    with pytest.raises(_quorvel.SerializationError, match="^trailing bytes after TablesDoc"):
        _TableModel.from_bytes(blob + b"\0")


def test_json_round_trip(numeric, categorical):
    tm, _, x = numeric
    ctm, _, cx, cat, _ = categorical
    for model, kw, rows in ((tm, {}, x), (ctm, {"cat_x": cat}, cx)):
        text = model.to_json()
        doc = json.loads(text)
        assert list(doc) == ["kind", "format_version", "schema_version", "model"]
        assert (doc["kind"], doc["format_version"], doc["schema_version"]) == ("quorvel-tables", 1, 7)
        assert text.startswith('{\n  "kind": "quorvel-tables",')
        loaded = _TableModel.from_json(s=text)
        assert loaded.to_json() == text and loaded.to_bytes() == model.to_bytes()
        assert np.array_equal(loaded.predict_raw(rows, **kw), model.predict_raw(rows, **kw))
    for arg in (b"{}", None, 3):
        with pytest.raises(TypeError) as info:
            _TableModel.from_json(arg)
        assert info.value.__notes__ == ["while processing 's'"]
    for text in ("", "{", "[]", tm.to_json() + "x"):
        with pytest.raises(_quorvel.SerializationError):
            _TableModel.from_json(text)


# ---------------------------------------------------------------------------
# Merged axes


def test_merged_axes_describe_the_cells_cell_indices_reports(numeric, categorical):
    tm, _, x = numeric
    text = tm.merged_axes()
    assert not any(c.isspace() for c in text)
    axes = json.loads(text)
    assert [a["raw"] for a in axes] == [0, 1, 2] and [a["name"] for a in axes] == tm.raw_feature_names()
    cells = tm.cell_indices(x)
    for a in axes:
        assert list(a) == ["raw", "name", "borders", "cells", "levels", "default_cell"]
        assert a["levels"] is None and a["default_cell"] is None
        borders = np.array(a["borders"], np.float32)
        assert a["cells"] == len(borders) + 2
        # Merged cells, never bands: the banded main effect's raw shows all its cells.
        want = 1 + np.searchsorted(borders, x[:, a["raw"]], side="left")
        assert np.array_equal(cells[:, a["raw"]], want)

    ctm, _, cx, cat, _ = categorical
    caxes = json.loads(ctm.merged_axes())
    city = caxes[2]
    assert city["borders"] == [] and isinstance(city["default_cell"], int)
    levels = city["levels"]
    assert all(list(level) == ["label", "cell", "members", "synthetic"] for level in levels)
    rare = [level for level in levels if level["synthetic"]]
    assert len(rare) == 1 and rare[0]["label"] == "<rare>" and sorted(rare[0]["members"]) == ["rare1", "rare2"]
    cell_of = {level["label"]: level["cell"] for level in levels}
    for m in rare[0]["members"]:
        cell_of[m] = rare[0]["cell"]
    ccells = ctm.cell_indices(cx, cat_x=cat)
    assert np.array_equal(ccells[:, 2], [cell_of[v] for v in cat[0]])
    assert (ccells[:, 2] < city["cells"]).all()
    unseen = ctm.cell_indices(cx[:1], cat_x=[["never-seen"]])
    assert unseen[0, 2] == city["default_cell"]
