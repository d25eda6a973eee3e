"""Every row a tables member reads passes the fit's own checks, and a
tables document holds only what a model can serve."""
import json
import struct

import numpy as np
import pytest

from _quorvel import QuorvelTypeError, QuorvelValueError, SerializationError, _Booster, _TableModel

N = 600
SEL = list(range(40, 100))  # held out from the fit; row 3 lies outside, row 40 inside


@pytest.fixture(scope="module")
def poisson():
    rng = np.random.default_rng(11)
    x = rng.normal(size=(N, 2)).astype(np.float32)
    y = rng.poisson(np.exp(0.4 * x[:, 0] - 0.2 * x[:, 1])).astype(np.float32)
    fit = np.ones(N, bool)
    fit[SEL] = False
    m = _Booster(objective="poisson", n_trees=6, learning_rate=0.3, max_depth=3, seed=1).fit(x[fit], y[fit])
    tm, _ = m.prune_to_tables(x, y, np.ones(N, np.float32), SEL)
    return m, tm, x, y


def _first_update(tm):
    t, _, _, values, _, _ = tm.graduation_tables()[0]
    return [(t, values)]


MEMBERS = {
    "prune_to_tables": lambda m, tm, x, y, w: m.prune_to_tables(x, y, w, SEL),
    "apply_keepset": lambda m, tm, x, y, w: m.apply_keepset(x, y, w, [[0], [1]]),
    "apply_keepset_budgeted": lambda m, tm, x, y, w: m.apply_keepset_budgeted(x, y, w, [[0], [1]], 0),
    "enforce_monotone": lambda m, tm, x, y, w: tm.enforce_monotone(x, np.ones(N), [1, 0], y, w),
    "apply_graduation": lambda m, tm, x, y, w: tm.apply_graduation(x, y, w, _first_update(tm)),
    "apply_high_order_graduation": lambda m, tm, x, y, w: tm.apply_high_order_graduation(x, y, w, _first_update(tm),
                                                                                          0.0),
}

BAD_ROWS = [
    ("y", 3, -1.0, "invalid input: poisson: y[3] must be >= 0, got -1"),
    ("weight", 3, -1.0, "invalid input: poisson weight[3] must be finite and >= 0, got -1"),
    ("y", 40, np.nan, "invalid input: poisson y[40] must be finite, got NaN"),
    ("weight", 599, np.inf, "invalid input: poisson weight[599] must be finite and >= 0, got inf"),
]


@pytest.mark.parametrize("member", MEMBERS)
@pytest.mark.parametrize("field, row, value, text", BAD_ROWS)
def test_rows_outside_the_selection_pass_the_fit_checks(poisson, member, field, row, value, text):
    m, tm, x, y = poisson
    y, w = y.copy(), np.ones(N, np.float32)
    (y if field == "y" else w)[row] = value
    with pytest.raises(QuorvelValueError) as info:
        MEMBERS[member](m, tm, x, y, w)
    assert str(info.value) == text


NO_MASS = "invalid input: sample weights must be finite, nonnegative, and have positive total mass"


@pytest.mark.parametrize("member", MEMBERS)
def test_weights_without_mass_are_refused_as_a_fit_refuses_them(poisson, member):
    m, tm, x, y = poisson
    for w in (np.zeros(N, np.float32), np.full(N, -0.0, np.float32)):
        with pytest.raises(QuorvelValueError) as info:
            MEMBERS[member](m, tm, x, y, w)
        assert str(info.value) == NO_MASS
    # Targets of zero are no fault: nothing observed, nothing refused.
    MEMBERS[member](m, tm, x, np.zeros(N, np.float32), np.ones(N, np.float32))


@pytest.fixture(scope="module")
def multiclass():
    rng = np.random.default_rng(4)
    x = rng.normal(size=(N, 2)).astype(np.float32)
    y = np.digitize(x[:, 0] + 0.5 * rng.normal(size=N), [-0.5, 0.5]).astype(np.float32)
    fit = np.ones(N, bool)
    fit[SEL] = False
    m = _Booster(n_trees=4, learning_rate=0.3).fit_multiclass(x[fit], y[fit], 3, ["a", "b", "c"])
    m.prune_to_tables(x, y.astype(np.uint32), np.ones(N, np.float32), SEL)  # the fixture itself prunes
    return m, x, y.astype(np.uint32)


def _mc_graduate(m, x, labels, w):
    tables = m.to_tables(x, np.ones(N, np.float32))
    t, _, _, values, _, _ = tables.graduation_tables()[0][0]
    return tables.apply_graduation(x, labels.astype(np.float32), w, [(0, t, values)])


MC_MEMBERS = {
    "prune_to_tables": lambda m, x, labels, w: m.prune_to_tables(x, labels, w, SEL),
    "band_tables": lambda m, x, labels, w: m.band_tables(m.to_tables(x, np.ones(N, np.float32)), x,
                                                         labels.astype(np.float32), w, 0.75, 0.002),
    "apply_graduation": _mc_graduate,
    "mc_apply_keepset": lambda m, x, labels, w: m.mc_apply_keepset(x, labels.astype(np.float32), w, [[0], [1]]),
}


@pytest.mark.parametrize("member", MC_MEMBERS)
@pytest.mark.parametrize(
    "row, value, text",
    [
        (40, np.nan, "invalid input: multiclass weight[40] must be finite and >= 0, got NaN"),
        (40, np.inf, "invalid input: multiclass weight[40] must be finite and >= 0, got inf"),
        (41, -1.0, "invalid input: multiclass weight[41] must be finite and >= 0, got -1"),
        (3, -1.0, "invalid input: multiclass weight[3] must be finite and >= 0, got -1"),
    ],
)
def test_multiclass_prune_refuses_bad_weights(multiclass, member, row, value, text):
    m, x, labels = multiclass
    w = np.ones(N, np.float32)
    w[row] = value
    with pytest.raises(QuorvelValueError) as info:
        MC_MEMBERS[member](m, x, labels, w)
    assert str(info.value) == text


# Banding reads a zero weight total as a zero deviance budget instead.
@pytest.mark.parametrize("member", [k for k in MC_MEMBERS if k != "band_tables"])
def test_multiclass_weights_without_mass_are_refused(multiclass, member):
    m, x, labels = multiclass
    with pytest.raises(QuorvelValueError) as info:
        MC_MEMBERS[member](m, x, labels, np.zeros(N, np.float32))
    assert str(info.value) == NO_MASS


def test_keep_sets_name_raw_features_of_the_model(poisson, multiclass):
    """A keep-set or group naming a raw feature the model does not have would
    deploy or count nothing without a word: it is refused before any work."""
    m, _, x, y = poisson
    mc, xm, labels = multiclass
    w = np.ones(N, np.float32)
    soup = _Booster(objective="poisson", n_trees=4, learning_rate=0.3, n_bags=2, seed=1).fit(x, y)
    cases = [
        (lambda: m.apply_keepset(x, y, w, [[0], [1, 2]]), "keep[1] names raw feature 2: the model has 2 raw features"),
        (lambda: m.apply_keepset_budgeted(x, y, w, [[7]], 0), "keep[0] names raw feature 7: the model has 2 raw features"),
        (lambda: mc.mc_apply_keepset(xm, labels.astype(np.float32), w, [[0], [2]]),
         "keep[1] names raw feature 2: the model has 2 raw features"),
        (lambda: soup.bag_score_variance(x, keep=[[0, 1], [5]]),
         "keep[1] names raw feature 5: the model has 2 raw features"),
        (lambda: soup.bag_oob_group_raw(x, [[[0]], [[1], [2]]]),
         "groups[1] names raw feature 2: the model has 2 raw features"),
    ]
    for call, text in cases:
        with pytest.raises(QuorvelValueError) as info:
            call()
        assert str(info.value) == "invalid input: " + text


@pytest.mark.parametrize("bad", [0.0, -1.0, np.nan, np.inf])
def test_graduation_exposures_pass_the_fit_check(poisson, bad):
    m, tm, x, y = poisson
    e = np.ones(N, np.float32)
    e[3] = bad
    for member in (tm.apply_graduation, lambda *a, **k: tm.apply_high_order_graduation(*a, 0.0, **k)):
        with pytest.raises(QuorvelValueError, match="^invalid input: exposure entries must be finite and > 0$"):
            member(x, y, np.ones(N, np.float32), _first_update(tm), exposure=e)


# ---------------------------------------------------------------------------
# Lists of row indices: a boolean mask in their place would read as the rows
# 1 and 0, so a bool entry in any form is refused by position. A selection row
# listed twice would count twice in the held-out deviance and land in two
# inner folds; the graduation guard and the bag scores take a repeat as given.


@pytest.fixture(scope="module")
def row_lists(poisson, multiclass):
    m, tm, x, y = poisson
    mc, xm, labels = multiclass
    soup = _Booster(objective="poisson", n_trees=4, learning_rate=0.3, n_bags=2, seed=1).fit(x, y)
    return dict(m=m, tm=tm, x=x, y=y, mc=mc, xm=xm, labels=labels, soup=soup, w=np.ones(N, np.float32))


ROW_LISTS = {
    "prune_to_tables": ("sel_rows", lambda d, rows: d["m"].prune_to_tables(d["x"], d["y"], d["w"], rows)),
    "multiclass prune_to_tables": ("sel_rows", lambda d, rows: d["mc"].prune_to_tables(d["xm"], d["labels"], d["w"],
                                                                                      rows)),
    "fit_multiclass_pruned": ("sel_rows", lambda d, rows: _Booster(n_trees=2).fit_multiclass_pruned(
        d["xm"], d["labels"].astype(np.float32), 3, ["a", "b", "c"], rows)),
    "apply_graduation": ("eval_rows", lambda d, rows: d["tm"].apply_graduation(d["x"], d["y"], d["w"],
                                                                               _first_update(d["tm"]), eval_rows=rows)),
    "bag_raw_scores": ("rows", lambda d, rows: d["soup"].bag_raw_scores(d["x"], rows=rows)),
}

MASK = np.isin(np.arange(N), SEL)
MASK_TEXT = "{arg}[{i}]: expected a row index, got the bool {v} ({arg} lists row indices, not a boolean mask: pass " \
            "numpy.flatnonzero(mask))"
# (rows, the refused entry's position and value); no position: a repeat.
ROW_LIST_CASES = [
    ("python bools", MASK.tolist(), 0, False),
    ("numpy bool array", MASK, 0, False),
    ("numpy bools in a list", [3, 4] + list(MASK[SEL[0] - 1:]), 2, False),
    ("numpy bool in a tuple", (3, np.True_), 1, True),
    ("repeated row", SEL + [SEL[1]], None, None),
]


@pytest.mark.parametrize("member", ROW_LISTS)
@pytest.mark.parametrize("case, rows, i, v", ROW_LIST_CASES, ids=[c[0] for c in ROW_LIST_CASES])
def test_row_lists_refuse_masks_and_selections_refuse_repeats(row_lists, member, case, rows, i, v):
    arg, call = ROW_LISTS[member]
    if i is not None:
        with pytest.raises(QuorvelTypeError) as info:
            call(row_lists, rows)
        assert str(info.value) == MASK_TEXT.format(arg=arg, i=i, v=v)
        assert info.value.__notes__ == [f"while processing '{arg}'"]
    elif arg == "sel_rows":
        with pytest.raises(QuorvelValueError) as info:
            call(row_lists, rows)
        assert str(info.value) == f"invalid input: selection row {SEL[1]} appears more than once"
    else:
        call(row_lists, rows)


def _first_repeat(rows):
    seen = set()
    for r in rows:
        if int(r) in seen:
            return int(r)
        seen.add(int(r))


MASK_ROWS_TEXT = ("invalid input: selection row {r} appears more than once; sel_rows holds only 0s and 1s, so it "
                  "looks like a boolean mask: pass the row indices numpy.flatnonzero(mask) instead")


@pytest.mark.parametrize("member", [k for k, (arg, _) in ROW_LISTS.items() if arg == "sel_rows"])
@pytest.mark.parametrize("rows, mask_like", [
    (MASK.astype(int).tolist(), True),
    (MASK.astype(np.int64), True),
    ([1, 0, 1], True),
    ([0, 1, 2, 0], False),
], ids=["0/1 list as long as the rows", "0/1 int64 array", "short 0/1 list", "a repeat beside other rows"])
def test_a_selection_of_zeros_and_ones_is_named_as_a_mask(row_lists, member, rows, mask_like):
    _, call = ROW_LISTS[member]
    r = _first_repeat(rows)
    with pytest.raises(QuorvelValueError) as info:
        call(row_lists, rows)
    assert str(info.value) == (MASK_ROWS_TEXT.format(r=r) if mask_like
                               else f"invalid input: selection row {r} appears more than once")


def test_a_repeated_score_row_is_scored_twice(row_lists):
    scores = row_lists["soup"].bag_raw_scores(row_lists["x"], rows=[5, 7, 5])
    assert np.array_equal(scores[:, 0], scores[:, 2])


# ---------------------------------------------------------------------------
# Row shapes: a misshapen x, y or cat_x is refused before any work, with the
# same text whether label columns are given or not; where label columns are
# given, a wrong x names the numeric features it must hold.

NL = 300
SEL_L = list(range(0, NL, 3))
CLASSES = ["a", "b", "c"]


@pytest.fixture(scope="module")
def labelled():
    """Three numeric columns and one label column: a Poisson tree model and
    its table model, a softmax model and its table model."""
    rng = np.random.default_rng(8)
    x = rng.normal(size=(NL, 3)).astype(np.float32)
    cat = [[("north", "south", "east")[i % 3] for i in range(NL)]]
    y = rng.poisson(np.exp(0.4 * x[:, 0] + 0.3 * (np.arange(NL) % 3 == 0))).astype(np.float32)
    classes = np.digitize(x[:, 0], [-0.5, 0.5]).astype(np.float32)
    w = np.ones(NL, np.float32)
    booster = dict(n_trees=3, learning_rate=0.3, max_depth=3, seed=1)
    m = _Booster(objective="poisson", **booster).fit(x, y, cat_x=cat)
    tm, _ = m.prune_to_tables(x, y, w, SEL_L, cat_x=cat)
    mc = _Booster(**booster).fit_multiclass(x, classes, 3, CLASSES, cat_x=cat)
    mtm = mc.to_tables(x, w, cat_x=cat)
    return dict(m=m, tm=tm, mc=mc, mtm=mtm, x=x, cat=cat, y=y, classes=classes, w=w)


def _update(tm):
    t, _, _, values, _, _ = tm.graduation_tables()[0]
    return [(t, values)]


# Every member that reads rows against a model, by the model class it names.
SERVING = {
    "model": {
        "predict": lambda d, x, c: d["m"].predict(x, cat_x=c),
        "explain": lambda d, x, c: d["m"].explain(x, cat_x=c),
        "prune_to_tables": lambda d, x, c: d["m"].prune_to_tables(x, d["y"], d["w"], SEL_L, cat_x=c),
        "apply_keepset": lambda d, x, c: d["m"].apply_keepset(x, d["y"], d["w"], [[0]], cat_x=c),
        "table_variances": lambda d, x, c: d["m"].table_variances(x, d["w"], cat_x=c),
        "multiclass predict_proba": lambda d, x, c: d["mc"].predict_proba(x, cat_x=c),
        "multiclass to_tables": lambda d, x, c: d["mc"].to_tables(x, d["w"], cat_x=c),
        "multiclass prune_to_tables": lambda d, x, c: d["mc"].prune_to_tables(x, d["classes"].astype(np.uint32),
                                                                              d["w"], SEL_L, cat_x=c),
    },
    "tables model": {
        "predict_raw": lambda d, x, c: d["tm"].predict_raw(x, cat_x=c),
        "cell_indices": lambda d, x, c: d["tm"].cell_indices(x, cat_x=c),
        "feature_contributions": lambda d, x, c: d["tm"].feature_contributions(x, cat_x=c, n_jobs=2),
        "tables": lambda d, x, c: d["tm"].tables(x, cat_x=c),
        "band": lambda d, x, c: d["tm"].band(x, np.ones(NL), np.ones(NL), np.zeros(NL), 0.05, cat_x=c),
        "enforce_monotone": lambda d, x, c: d["tm"].enforce_monotone(x, np.ones(NL), [1, 0, 0, 0], d["y"], d["w"],
                                                                     cat_x=c),
        "apply_graduation": lambda d, x, c: d["tm"].apply_graduation(x, d["y"], d["w"], _update(d["tm"]), cat_x=c),
        "multiclass predict_proba": lambda d, x, c: d["mtm"].predict_proba(x, cat_x=c),
        "multiclass cell_indices": lambda d, x, c: d["mtm"].cell_indices(x, cat_x=c, class_index=1),
        "multiclass tables": lambda d, x, c: d["mtm"].tables(x, cat_x=c),
    },
}

BAD_SERVE_ROWS = [
    ("x column too many", lambda x, c: (np.hstack([x, x[:, :1]]), c),
     "x has 4 columns, {} has 3 numeric features (its 1 categorical features come in cat_x)"),
    ("x column too few", lambda x, c: (x[:, :2].copy(), c),
     "x has 2 columns, {} has 3 numeric features (its 1 categorical features come in cat_x)"),
    ("x with the label column", lambda x, c: (np.hstack([x, np.zeros((NL, 1), np.float32)]), c),
     "x has 4 columns, {} has 3 numeric features (its 1 categorical features come in cat_x)"),
    ("label column too many", lambda x, c: (x, c + c), "cat_x has 2 columns, {} has 1 categorical features"),
    ("no label column", lambda x, c: (x, []), "cat_x has 0 columns, {} has 1 categorical features"),
    ("rows x columns array", lambda x, c: (x, np.array(c, dtype=object).T),
     "cat_x has shape (300, 1), expected (1, 300): a list of label columns, one label per row"),
    ("label column short", lambda x, c: (x, [c[0][:-1]]), "cat_x column 0 len 299 != n_rows 300"),
]


@pytest.mark.parametrize("what, member", [(w, m) for w in SERVING for m in SERVING[w]])
@pytest.mark.parametrize("case, bad, text", BAD_SERVE_ROWS, ids=[c[0] for c in BAD_SERVE_ROWS])
def test_rows_against_a_model_are_checked_before_any_work(labelled, what, member, case, bad, text):
    x, cat = bad(labelled["x"], labelled["cat"])
    with pytest.raises(QuorvelValueError) as info:
        SERVING[what][member](labelled, x, cat)
    assert str(info.value) == "shape mismatch: " + text.format(what)


def test_code_columns_are_checked_as_label_columns(labelled):
    tm, x = labelled["tm"], labelled["x"]
    codes = (np.arange(NL) % 3).astype(np.uint32)
    pair = (codes, ["north", "south", "east"])
    assert np.array_equal(tm.predict_raw(x, cat_codes=[pair]), tm.predict_raw(x, cat_x=labelled["cat"]))
    for x_given, cat_codes, text in [
        (x, [pair, pair], "cat_codes has 2 columns, tables model has 1 categorical features"),
        (x, [(codes[:-1].copy(), pair[1])], "cat_codes column 0 len 299 != n_rows 300"),
        (np.hstack([x, codes[:, None].astype(np.float32)]), [pair],
         "x has 4 columns, tables model has 3 numeric features (its 1 categorical features come in cat_codes)"),
    ]:
        for call in (tm.predict_raw, tm.cell_indices):
            with pytest.raises(QuorvelValueError) as info:
                call(x_given, cat_codes=cat_codes)
            assert str(info.value) == "shape mismatch: " + text


def test_x_of_a_numeric_model_keeps_its_text_with_empty_label_columns(poisson):
    """Every feature of a numeric model comes in x: its text is the same
    with label columns given (none) as without them."""
    m, tm, x, _ = poisson
    wide = np.hstack([x, x[:, :1]])
    for call, what in [(m.predict, "model"), (tm.predict_raw, "tables model")]:
        for labels in (None, []):
            with pytest.raises(QuorvelValueError) as info:
                call(wide, cat_x=labels)
            assert str(info.value) == f"shape mismatch: x has 3 columns, {what} has 2 features"


FITS = {
    "fit": lambda b, d, x, y, c, e: b.fit(x, y, exposure=e, cat_x=c),
    "fit_multiclass": lambda b, d, x, y, c, e: b.fit_multiclass(x, d["classes"][:len(y)], 3, CLASSES, cat_x=c),
    "fit_prune_folds": lambda b, d, x, y, c, e: b.fit_prune_folds(x, y, np.arange(NL) % 3, 3, exposure=e, cat_x=c),
    "fit_prune_selection": lambda b, d, x, y, c, e: b.fit_prune_selection(x, y, np.arange(NL) % 3, 3, [[0]],
                                                                          exposure=e, cat_x=c),
}


def _fit(member, d, y=None, cat=None, exposure=None):
    y = d["y"] if y is None else y
    return FITS[member](_Booster(objective="poisson", n_trees=2), d, d["x"], y, cat, exposure)


# The fold fits count rows by y, as their fold ids do.
@pytest.mark.parametrize("member, labels, exposure", [
    ("fit", False, False), ("fit", True, False), ("fit", True, True),
    ("fit_multiclass", False, False), ("fit_multiclass", True, False),
])
def test_a_short_y_is_named_with_or_without_labels(labelled, member, labels, exposure):
    d = labelled
    with pytest.raises(QuorvelValueError) as info:
        _fit(member, d, y=d["y"][:-1], cat=d["cat"] if labels else None,
             exposure=np.ones(NL, np.float32) if exposure else None)
    assert str(info.value) == "shape mismatch: y len 299 != n_rows 300"


BAD_FIT_LABELS = [
    ("rows x columns array", lambda c: np.array(c, dtype=object).T,
     "cat_x has shape (300, 1), expected (1, 300): a list of label columns, one label per row"),
    ("list of rows", lambda c: [[label] for label in c[0]],
     "cat_x has shape (300, 1), expected (1, 300): a list of label columns, one label per row"),
    ("label column short", lambda c: [c[0][:-1]], "cat_x column 0 len 299 != n_rows 300"),
    ("second label column short", lambda c: [c[0], c[0][1:]], "cat_x column 1 len 299 != n_rows 300"),
]


@pytest.mark.parametrize("member", FITS)
@pytest.mark.parametrize("case, bad, text", BAD_FIT_LABELS, ids=[c[0] for c in BAD_FIT_LABELS])
def test_fit_label_columns_are_checked_before_any_work(labelled, member, case, bad, text):
    with pytest.raises(QuorvelValueError) as info:
        _fit(member, labelled, cat=bad(labelled["cat"]))
    assert str(info.value) == "shape mismatch: " + text


def test_fit_and_prune_refuses_a_table_of_labels(labelled):
    d = labelled
    with pytest.raises(QuorvelValueError) as info:
        _Booster(n_trees=2).fit_multiclass_pruned(d["x"], d["classes"], 3, CLASSES, SEL_L,
                                                  cat_x=np.array(d["cat"], dtype=object).T)
    assert str(info.value) == ("shape mismatch: cat_x has shape (300, 1), expected (1, 300): a list of label "
                               "columns, one label per row")


# ---------------------------------------------------------------------------
# Documents


def _patched_bytes(doc, old, new):
    assert doc.count(old) == 1
    return doc.replace(old, new)


def test_binary_intercept_beyond_the_32_bit_range_is_corrupt(poisson):
    tm = poisson[1]
    f0 = json.loads(tm.to_json())["model"]["bank"]["f0"]
    packed = struct.pack("<d", f0)
    # The intercept's high bytes read 0000c07f: about 2.2e307.
    doc = _patched_bytes(tm.to_bytes(), packed, packed[:4] + bytes.fromhex("0000c07f"))
    with pytest.raises(SerializationError, match="^tables model bank.f0 must lie within the 32-bit range, got 22"):
        _TableModel.from_bytes(doc)


def test_json_cell_beyond_the_32_bit_range_is_corrupt(poisson):
    tm = poisson[1]
    doc = json.loads(tm.to_json())
    doc["model"]["bank"]["tables"][0]["values"]["data"]["Dense"][1] = 3.5e38
    with pytest.raises(SerializationError) as info:
        _TableModel.from_json(json.dumps(doc))
    assert str(info.value).endswith("values cell 1 must lie within the 32-bit range, got "
                                    "350000000000000000000000000000000000000")


def test_both_forms_refuse_a_measure_outside_its_domain(poisson):
    m, _, x, y = poisson
    tm, _ = m.prune_to_tables(x, y, np.ones(N, np.float32), SEL, laplace=0.375)
    doc = json.loads(tm.to_json())
    assert doc["model"]["bank"]["w"] == {"ProductMarginals": {"laplace": 0.375}}
    laplace = "invalid config: ProductMarginals laplace must be finite and > 0"
    for value in [np.inf, -1.0, 0.0]:
        stored = _patched_bytes(tm.to_bytes(), struct.pack("<f", 0.375), struct.pack("<f", value))
        with pytest.raises(QuorvelValueError) as info:
            _TableModel.from_bytes(stored)
        assert str(info.value) == laplace
        if np.isfinite(value):
            doc["model"]["bank"]["w"]["ProductMarginals"]["laplace"] = value
            with pytest.raises(QuorvelValueError) as info:
                _TableModel.from_json(json.dumps(doc))
            assert str(info.value) == laplace
    # A value JSON cannot even read as 32 bits keeps the reader's own text.
    text = json.dumps(doc).replace('"laplace": 0.0', '"laplace": 1e39')
    with pytest.raises(SerializationError, match="^invalid value: floating point `1e\\+39`, expected f32"):
        _TableModel.from_json(text)


@pytest.fixture(scope="module")
def corrected():
    """A bagged fit with a cell correction, single-output and multiclass."""
    rng = np.random.default_rng(2)
    x = rng.normal(size=(N, 3)).astype(np.float32)
    y = rng.poisson(np.exp(0.3 * x[:, 0])).astype(np.float32)
    booster = dict(n_trees=4, learning_rate=0.3, n_bags=2, cell_refit_base=1.0, seed=2)
    m = _Booster(objective="poisson", **booster).fit(x, y)
    mc = _Booster(**booster).fit_multiclass(x, np.digitize(x[:, 0], [-0.5, 0.5]).astype(np.float32), 3,
                                            ["a", "b", "c"])
    return m, mc


def test_correction_value_beyond_the_32_bit_range_is_corrupt(corrected):
    # A finite correction cell that no 32-bit score can hold would serve as an
    # infinity: both forms of both tree models refuse it.
    text = "^correction table 0 value 1 must lie within the 32-bit range, got 35000000000"
    for model in corrected:
        doc = json.loads(model.to_json())
        bank = doc["model"]["classes"][1] if "classes" in doc["model"] else doc["model"]
        bank["correction"]["tables"][0]["values"][1] = 3.5e38
        with pytest.raises(SerializationError, match=text):
            type(model).from_json(json.dumps(doc))
        cell = bank["correction"]["tables"][0]["values"][2]
        stored = _patched_bytes(model.to_bytes(), struct.pack("<d", cell), struct.pack("<d", 3.5e38))
        with pytest.raises(SerializationError, match=text.replace("value 1", "value 2")):
            type(model).from_bytes(stored)


@pytest.mark.parametrize("channels", [["mean"], ["count"]])
def test_categorical_level_weight_beyond_the_32_bit_range_is_refused(channels):
    """Finite weights whose sum over a level passes the 32-bit range: the fit
    refuses them rather than store a level weight its own document form
    could not read back."""
    n = 300
    x = np.linspace(-1, 1, n, dtype=np.float32).reshape(n, 1)
    labels = [["a", "b", "c"][i % 3] for i in range(n)]
    y = (np.arange(n) % 2).astype(np.float32)
    booster = _Booster(objective="logistic", n_trees=2, n_jobs=1, cat_channels=channels)
    with pytest.raises(QuorvelValueError, match="categorical level `a` weight is not finite/representable as f32"):
        booster.fit(x, y, weight=np.full(n, 1e38, np.float32), cat_x=[labels])
    model = booster.fit(x, y, weight=np.full(n, 1e34, np.float32), cat_x=[labels])
    assert type(model).from_json(model.to_json()).to_bytes() == model.to_bytes()


# A document of one kind given to the reader of another is named, with the
# member that loads it; a damaged document of the reader's own kind, and
# bytes of no kind, keep the reader's own texts.
KINDS = {
    "_Model": "tree model",
    "_MultiClassModel": "multiclass model",
    "_TableModel": "tables-only model",
    "_MultiClassTableModel": "multiclass tables-only model",
}


@pytest.fixture(scope="module")
def documents(poisson, multiclass):
    m, tm, x, y = poisson
    mc, xm, labels = multiclass
    mctm, _ = mc.prune_to_tables(xm, labels, np.ones(N, np.float32), SEL)
    models = {type(model).__name__: model for model in (m, mc, tm, mctm)}
    assert set(models) == set(KINDS)
    return models


@pytest.mark.parametrize("form", ["bytes", "json"])
@pytest.mark.parametrize("reader", list(KINDS))
@pytest.mark.parametrize("kind", list(KINDS))
def test_a_document_of_another_kind_names_its_reader(documents, kind, reader, form):
    doc = getattr(documents[kind], f"to_{form}")()
    load = getattr(type(documents[reader]), f"from_{form}")
    if kind == reader:
        assert load(doc).to_bytes() == documents[kind].to_bytes()
        return
    with pytest.raises(SerializationError) as info:
        load(doc)
    assert str(info.value) == (f"this is a {KINDS[kind]} document, not a {KINDS[reader]} document; "
                               f"load it with {kind}.from_{form}")


def test_damaged_or_unknown_documents_keep_the_readers_texts(documents):
    tm = documents["_TableModel"]
    cases = [
        # Bytes of no kind: each reader's own refusal.
        (lambda: _TableModel.from_bytes(b"QVM"), "not a quorvel tables-only model (missing magic prefix)"),
        (lambda: type(documents["_MultiClassTableModel"]).from_bytes(b"\x02\x07"),
         "not a quorvel multiclass-tables model (missing magic prefix)"),
        # The right kind, damaged after its head.
        (lambda: _TableModel.from_bytes(tm.to_bytes() + b"\0"), None),
        (lambda: _TableModel.from_json(tm.to_json()[:-2]), None),
        (lambda: type(documents["_Model"]).from_bytes(documents["_Model"].to_bytes()[:-3]), None),
    ]
    for call, text in cases:
        with pytest.raises(SerializationError) as info:
            call()
        assert not str(info.value).startswith("this is a ")
        if text is not None:
            assert str(info.value) == text
