import json

import numpy as np
import pytest

from _quorvel import QuorvelValueError, _Booster, _Model
from test_bagged_fit import poisson_data as bagged_fit_data

N_BAGS = 4
NO_PARTITION = "(single fit or deserialized model?)"


def poisson_data():
    return bagged_fit_data(n=1200, seed=3)


def fit(n_bags=N_BAGS, **kw):
    args = dict(objective="poisson", n_trees=12, learning_rate=0.3, max_interaction_order=2, seed=11, n_bags=n_bags)
    args.update(kw)
    x, y, e = poisson_data()
    return _Booster(**args).fit(x, y, exposure=e)


@pytest.fixture(scope="module")
def data():
    return poisson_data()


@pytest.fixture(scope="module")
def soup():
    return fit()


@pytest.fixture(scope="module")
def corrected():
    return fit(cell_refit_base=50.0)


def supports_of(model, x):
    return model.table_supports(x)


def test_fresh_soup_exposes_its_membership(soup, data):
    x, _, _ = data
    assert soup.bag_oob_available() is True
    mask = soup.bag_in_bag_mask()
    assert mask.dtype == np.bool_ and mask.shape == (N_BAGS, len(x)) and mask.flags.c_contiguous
    # A bootstrap leaves roughly a third of the rows out of each bag, and the bags draw differently.
    out_share = (~mask).mean(axis=1)
    assert np.all((out_share > 0.2) & (out_share < 0.5))
    assert not np.array_equal(mask[0], mask[1])


def test_bag_scores_average_to_the_soup(soup, data):
    x, _, _ = data
    raw = soup.bag_raw_scores(x)
    assert raw.dtype == np.float64 and raw.shape == (N_BAGS, len(x)) and raw.flags.c_contiguous
    # The purified banks are exact, so the mean of the bags is the soup's own score.
    np.testing.assert_allclose(raw.mean(axis=0), soup.predict_raw(x), rtol=0, atol=2e-5)
    # Naming every realized support is the same as keeping the whole bank.
    np.testing.assert_array_equal(soup.bag_raw_scores(x, keep=supports_of(soup, x)), raw)
    # A support no bag realized (interactions stop at order 2) is simply absent.
    np.testing.assert_array_equal(soup.bag_raw_scores(x, keep=[[0, 1, 2]]), soup.bag_raw_scores(x, keep=[]))
    # Rows are picked in the order given, repeats included.
    np.testing.assert_array_equal(soup.bag_raw_scores(x, rows=[5, 0, 5]), raw[:, [5, 0, 5]])
    assert soup.bag_raw_scores(x, rows=[]).shape == (N_BAGS, 0)


def test_intercept_only_banks_and_the_spread(soup, data):
    x, _, _ = data
    f0 = soup.bag_raw_scores(x, keep=[])
    assert np.all(f0 == f0[:, :1])
    var, n_bags = soup.bag_score_variance(x)
    assert n_bags == N_BAGS
    raw = soup.bag_raw_scores(x)
    np.testing.assert_allclose(var, raw.var(axis=0, ddof=1), rtol=1e-9, atol=1e-12)
    flat, _ = soup.bag_score_variance(x, keep=[])
    assert np.all(flat == flat[0]) and flat[0] == pytest.approx(f0[:, 0].var(ddof=1), abs=1e-12)


def test_out_of_bag_sums_agree_with_the_bag_scores(soup, data):
    x, _, _ = data
    supports = supports_of(soup, x)
    mains = [s for s in supports if len(s) == 1]
    rest = [s for s in supports if len(s) > 1]
    groups = [mains, rest, [[0, 1, 2]]]  # the last names a support no bag realized under order 2
    full, f0, sums, counts = soup.bag_oob_group_raw(x, groups)
    out = ~soup.bag_in_bag_mask()
    raw = soup.bag_raw_scores(x)
    np.testing.assert_array_equal(counts, out.sum(axis=0).astype(np.uint32))
    assert counts.dtype == np.uint32 and sums.shape == (3, len(x))
    np.testing.assert_allclose(full, (raw * out).sum(axis=0), rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(full - f0, sums[0] + sums[1], rtol=1e-9, atol=1e-9)
    assert np.all(sums[2] == 0.0)
    # Rows every bag trained on have no evidence at all.
    inside = counts == 0
    assert np.all(full[inside] == 0) and np.all(f0[inside] == 0) and np.all(sums[:, inside] == 0)

    no_full, f0_b, sums_b, counts_b = soup.bag_oob_group_raw(x, groups, with_full=False)
    assert np.all(no_full == 0.0)
    for a, b in [(f0, f0_b), (sums, sums_b), (counts, counts_b)]:
        assert a.tobytes() == b.tobytes()

    _, _, none, _ = soup.bag_oob_group_raw(x, [])
    assert none.shape == (0, 0)


def test_results_do_not_depend_on_the_thread_count(soup, data):
    x, _, _ = data
    groups = [[[0]], [[1], [2]]]
    for call in [
        lambda n: soup.bag_raw_scores(x, n_jobs=n),
        lambda n: soup.bag_score_variance(x, n_jobs=n)[0],
        lambda n: soup.bag_oob_group_raw(x, groups, n_jobs=n)[2],
        lambda n: soup.bag_bank_jsons(x, [[0]], n_jobs=n),
    ]:
        one, four = call(1), call(4)
        assert (one == four) if isinstance(one, list) else one.tobytes() == four.tobytes()


def test_bag_banks_as_json(soup, data):
    x, _, _ = data
    texts = soup.bag_bank_jsons(x, [[0], [1]])
    assert len(texts) == N_BAGS
    raw = soup.bag_raw_scores(x, keep=[])
    for b, text in enumerate(texts):
        assert text.startswith('{"f0":') and " " not in text and "\n" not in text
        bank = json.loads(text)
        assert list(bank) == ["f0", "tables", "merged_grids", "w", "factored"]
        assert bank["f0"] == pytest.approx(raw[b, 0], abs=1e-12)
        assert 1 <= len(bank["tables"]) <= 2
    for keep in ([], [[0, 1, 2]]):
        empty = json.loads(soup.bag_bank_jsons(x, keep)[0])
        assert empty["tables"] == [] and empty["factored"] == [] and empty["merged_grids"]


def test_weight_and_exposure_feed_only_the_exposure_measure(soup, data):
    x, _, e = data
    short = np.ones(3, dtype=np.float32)
    base = soup.bag_raw_scores(x)
    np.testing.assert_array_equal(soup.bag_raw_scores(x, weight=short, exposure=short), base)
    weighted = soup.bag_raw_scores(x, ref_measure="Exposure-Marginals", exposure=e)
    np.testing.assert_allclose(weighted.mean(axis=0), soup.predict_raw(x), rtol=0, atol=2e-5)
    with pytest.raises(QuorvelValueError, match=r"^shape mismatch: weight len 3 != exposure len 1200$"):
        soup.bag_raw_scores(x, ref_measure="exposure", weight=short, exposure=e)


def test_a_corrected_soup(corrected, data):
    x, _, _ = data
    assert corrected.bag_oob_available() is True
    for call, what in [(lambda: corrected.bag_raw_scores(x), "per-bag raw scores"),
                       (lambda: corrected.bag_bank_jsons(x, [[0]]), "per-bag banks")]:
        with pytest.raises(QuorvelValueError) as err:
            call()
        assert str(err.value) == f"invalid input: {what} cannot attribute a §G1 cell correction to a bag"
    var, n_bags = corrected.bag_score_variance(x)
    assert n_bags == N_BAGS and np.all(var >= 0)
    full, f0, _, counts = corrected.bag_oob_group_raw(x, [])
    assert np.any(full != 0) and np.array_equal(counts, (~corrected.bag_in_bag_mask()).sum(axis=0))


def test_a_soup_with_a_native_categorical(data):
    x, y, e = data
    regions = np.array(["north", "south", "east", "west"])[np.arange(len(x)) % 4]
    cat = [list(regions)]
    m = _Booster(objective="poisson", n_trees=10, learning_rate=0.3, seed=5, n_bags=3).fit(
        x[:, :2].copy(), y, exposure=e, cat_x=cat)
    x2 = np.ascontiguousarray(x[:, :2])
    raw = m.bag_raw_scores(x2, cat_x=cat)
    np.testing.assert_allclose(raw.mean(axis=0), m.predict_raw(x2, cat_x=cat), rtol=0, atol=2e-5)
    # The fit rows are scored with their training-time bins; every bag still adds up over its out-of-bag rows.
    full, f0, sums, counts = m.bag_oob_group_raw(x2, [[[2]], [[0], [1]]], cat_x=cat)
    np.testing.assert_array_equal(counts, (~m.bag_in_bag_mask()).sum(axis=0))
    assert np.all(np.isfinite(full)) and np.any(sums[0] != 0)
    with pytest.raises(QuorvelValueError) as err:
        m.bag_raw_scores(x2)
    assert "pass cat_x with the raw category labels" in str(err.value)


def evidence_calls(x):
    return {
        "bag_raw_scores": lambda m: m.bag_raw_scores(x),
        "bag_score_variance": lambda m: m.bag_score_variance(x),
        "bag_oob_group_raw": lambda m: m.bag_oob_group_raw(x, [[[0]]]),
        "bag_bank_jsons": lambda m: m.bag_bank_jsons(x, [[0]]),
        "bag_in_bag_mask": lambda m: m.bag_in_bag_mask(),
    }


PARTITION_TEXTS = {
    "bag_raw_scores": "invalid input: per-bag raw scores need the outer-bag soup's runtime bag partition " + NO_PARTITION,
    "bag_score_variance": "invalid input: bag noise needs the outer-bag soup's runtime bag partition",
    "bag_oob_group_raw": "invalid input: out-of-bag evidence needs the outer-bag soup's runtime bag partition "
    + NO_PARTITION,
    "bag_bank_jsons": "invalid input: per-bag banks need the outer-bag soup's runtime bag partition " + NO_PARTITION,
    "bag_in_bag_mask": "invalid input: bag membership needs the outer-bag soup's runtime partition " + NO_PARTITION,
}


@pytest.mark.parametrize("how", ["bytes", "json", "single fit"])
def test_evidence_is_run_time_only(soup, data, how):
    x, _, _ = data
    if how == "bytes":
        model = _Model.from_bytes(soup.to_bytes())
    elif how == "json":
        model = _Model.from_json(soup.to_json())
    else:
        model = fit(n_bags=0)
    if how != "single fit":
        np.testing.assert_array_equal(model.predict_raw(x), soup.predict_raw(x))
    assert model.bag_oob_available() is False
    for name, call in evidence_calls(x).items():
        with pytest.raises(QuorvelValueError) as err:
            call(model)
        assert str(err.value) == PARTITION_TEXTS[name], name


def test_refusals(soup, data):
    x, _, _ = data
    loaded = _Model.from_bytes(soup.to_bytes())
    two_cols = np.ascontiguousarray(x[:, :2])
    cases = [
        # n_jobs 0 is refused before the bag data are looked at (binning first in bag_bank_jsons).
        (lambda: loaded.bag_raw_scores(x, n_jobs=0), "invalid config: n_jobs must be >= 1 when set"),
        (lambda: loaded.bag_score_variance(x, n_jobs=0), "invalid config: n_jobs must be >= 1 when set"),
        (lambda: loaded.bag_oob_group_raw(x, [], n_jobs=0), "invalid config: n_jobs must be >= 1 when set"),
        (lambda: loaded.bag_bank_jsons(x, [], n_jobs=0), "invalid config: n_jobs must be >= 1 when set"),
        (lambda: loaded.bag_bank_jsons(two_cols, [], n_jobs=0), "shape mismatch: x has 2 columns, model has 3 features"),
        # A binning error comes before the missing partition.
        (lambda: loaded.bag_raw_scores(two_cols), "shape mismatch: x has 2 columns, model has 3 features"),
        (lambda: loaded.bag_oob_group_raw(two_cols, []), "shape mismatch: x has 2 columns, model has 3 features"),
        (lambda: soup.bag_raw_scores(x, rows=[0, 1200]), "invalid input: score_banks_rows row 1200 escapes 1200 rows"),
        (lambda: soup.bag_oob_group_raw(x[:-1], []),
         "shape mismatch: out-of-bag evidence must be scored on the FIT design: bag 0 membership covers 1200 rows "
         "but serve has 1199"),
        (lambda: soup.bag_raw_scores(x, ref_measure="dense"), "invalid config: unknown reference measure `dense`"),
    ]
    for call, text in cases:
        with pytest.raises(QuorvelValueError) as err:
            call()
        assert str(err.value) == text
    with pytest.raises(TypeError):
        soup.bag_raw_scores(x, keep="01")
    with pytest.raises(TypeError):
        soup.bag_oob_group_raw(x, ["01"])
    with pytest.raises(OverflowError):
        soup.bag_raw_scores(x, rows=[-1])
    with pytest.raises(TypeError):
        soup.bag_bank_jsons(x, None)


def test_signatures():
    for name, head in [
        ("bag_raw_scores", "($self, x, keep=None, rows=None, ref_measure=None, laplace=1.0, measure_floor=0.001, "
                           "cat_x=None, n_jobs=None, weight=None, exposure=None)"),
        ("bag_oob_group_raw", "($self, x, groups, ref_measure=None, laplace=1.0, measure_floor=0.001, cat_x=None, "
                              "n_jobs=None, weight=None, exposure=None, with_full=True)"),
        ("bag_in_bag_mask", "($self)"),
    ]:
        assert getattr(_Model, name).__text_signature__ == head
    names = [n for n in vars(_Model) if n.startswith("bag_")]
    assert names == ["bag_bank_jsons", "bag_in_bag_mask", "bag_oob_available", "bag_score_variance",
                     "bag_raw_scores", "bag_oob_group_raw"]


def test_a_forked_child(soup, data, in_forked_child):
    x, _, _ = data
    soup.predict_raw(x[:1])  # this process has served, so its id is recorded
    fork_text = ("invalid input: native worker state was inherited through fork; use multiprocessing's spawn or "
                 "forkserver start method")
    assert in_forked_child(lambda: soup.bag_score_variance(x)) == fork_text
    assert in_forked_child(lambda: soup.bag_oob_group_raw(x, [], n_jobs=2)) == fork_text
    # The per-bag banks run on a pool of their own (or the calling thread) and have no fork guard.
    assert in_forked_child(lambda: soup.bag_bank_jsons(x, [[0]])) == "served"
