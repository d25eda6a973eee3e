"""Cross-validated pruning from Python: one model per fold fitted on the
other folds and pruned on its own rows, and the folds' selections
aggregated into one keep-set."""
import json
import time

import numpy as np
import pytest

from _quorvel import QuorvelValueError, _Booster
from portfolios import poisson_deviance


@pytest.fixture(scope="module")
def folds():
    """A Poisson portfolio with an interaction, its fold ids and a booster."""
    rng = np.random.default_rng(11)
    n = 1500
    x = rng.normal(size=(n, 3)).astype(np.float32)
    e = rng.uniform(0.3, 1.0, n).astype(np.float32)
    y = rng.poisson(e * np.exp(0.4 * x[:, 0] - 0.3 * x[:, 1] + 0.3 * x[:, 0] * x[:, 2])).astype(np.float32)
    fold_of = (np.arange(n) % 3).astype(np.int64)
    booster = _Booster(objective="poisson", n_trees=15, learning_rate=0.2, max_depth=3, seed=2)
    return booster, x, y, e, fold_of


def test_signatures():
    assert _Booster.fit_prune_folds.__text_signature__ == (
        "($self, x, y, fold_of, k_folds, weight=None, exposure=None, feature_names=None, class_labels=None, "
        "monotone=None, cat_x=None, ref_measure=None, laplace=1.0, measure_floor=0.001, se_rule=0.0, "
        "lambda_boxes=0.0, n_folds=1, reanchor=True, es_holdout=None, lambda_tables=0.0, table_min_arity=3)")
    assert _Booster.fit_prune_selection.__text_signature__ == (
        "($self, x, y, fold_of, k_folds, full_supports, weight=None, exposure=None, feature_names=None, "
        "class_labels=None, monotone=None, cat_x=None, ref_measure=None, laplace=1.0, measure_floor=0.001, "
        "se_rule=0.0, lambda_boxes=0.0, n_folds=1, reanchor=True, min_stability=0.5, min_mean_gain=0.0, "
        "es_holdout=None, drop_z=None, keep_budget=0, lambda_tables=0.0, table_min_arity=3, fold_fidelity=False, "
        "prune_main_effects=False)")


def test_fold_reports(folds):
    booster, x, y, e, fold_of = folds
    # Fold 3 has no rows: its entry is empty and the other folds still run.
    texts = booster.fit_prune_folds(x, y, fold_of, 4, exposure=e)
    assert len(texts) == 4 and texts[3] == ""
    for t in texts[:3]:
        assert " " not in t
        report = json.loads(t)
        assert {"kept", "table_scores", "path"} <= set(report)
    # The same inputs give the same reports, whatever the pool.
    wide = _Booster(objective="poisson", n_trees=15, learning_rate=0.2, max_depth=3, seed=2, n_jobs=2)
    assert wide.fit_prune_folds(x, y, fold_of, 4, exposure=e) == texts


def test_selection(folds):
    booster, x, y, e, fold_of = folds
    full = booster.fit(x, y, exposure=e)
    supports = full.table_supports(x)
    keep, text = booster.fit_prune_selection(x, y, fold_of, 3, supports, exposure=e)
    report = json.loads(text)
    assert " " not in text and list(report) == sorted(report)
    assert report["cv_folds"] == 3 and report["kept"] == keep
    assert report["main_effect_policy"] == "sticky" and not report["fold_fidelity"]
    assert [[0], [1], [2]] == [s for s in keep if len(s) == 1]
    assert all(s in supports for s in keep)
    # Fold fidelity widens each fold's bank with the candidate supports it
    # lacks: pairwise fold models then score the triple of a richer model.
    pairwise = _Booster(objective="poisson", n_trees=15, learning_rate=0.2, max_depth=3, max_interaction_order=2,
                        seed=2)
    candidates = pairwise.fit(x, y, exposure=e).table_supports(x) + [[2, 1, 0]]
    for fidelity, times in ((False, 0), (True, 3)):
        keep_ff, text_ff = pairwise.fit_prune_selection(x, y, fold_of, 3, candidates, exposure=e,
                                                        fold_fidelity=fidelity, drop_z=1.0)
        report_ff = json.loads(text_ff)
        assert report_ff["fold_fidelity"] == fidelity and report_ff["kept"] == keep_ff
        assert [s["u"] for s in report_ff["fold_table_scores"]].count([0, 1, 2]) == times
    tm = full.apply_keepset(x, y, np.ones_like(y), keep_ff, exposure=e)
    assert sorted(tm.deployed_supports()) == sorted(keep_ff)


def test_refusals(folds):
    booster, x, y, e, fold_of = folds
    n = len(y)
    one = np.zeros(n, np.int64)
    no_report = ("invalid input: no fold produced a prune report: every fold needs held-out rows (its fold id) "
                 "and training rows (other fold ids)")
    # Folds without held-out or training rows have no report: the fold list
    # says so, and a selection from none of them is refused rather than
    # answered with the main effects alone.
    assert booster.fit_prune_folds(x, y, one, 1, exposure=e) == [""]
    assert booster.fit_prune_folds(x, y, one, 2, exposure=e) == ["", ""]
    for k in (1, 2):
        with pytest.raises(QuorvelValueError) as info:
            booster.fit_prune_selection(x, y, one, k, [[0]], exposure=e)
        assert str(info.value) == no_report
    cases = [
        (dict(fold_of=one, k_folds=0),
         "invalid input: fold_of values must be in 0..k_folds (0); an out-of-range value matches no fold id and "
         "would silently train on every fold, held out by none"),
        (dict(fold_of=fold_of[:-1]), f"shape mismatch: fold_of len {n - 1} != n_rows {n}"),
        (dict(fold_of=np.where(fold_of == 2, 3, fold_of)),
         "invalid input: fold_of values must be in 0..k_folds (3); an out-of-range value matches no fold id and "
         "would silently train on every fold, held out by none"),
        (dict(es_holdout=[False] * (n - 1)), f"shape mismatch: es_holdout len {n - 1} != n_rows {n}"),
        # Every per-row input is checked up front, short or long.
        (dict(weight=np.ones(n - 1, np.float32)), f"shape mismatch: weight len {n - 1} != n_rows {n}"),
        (dict(exposure=e[:-1].copy()), f"shape mismatch: exposure len {n - 1} != n_rows {n}"),
        (dict(x=x[:-1].copy()), f"shape mismatch: y len {n} != n_rows {n - 1}"),
        (dict(x=np.vstack([x, x[:1]])), f"shape mismatch: y len {n} != n_rows {n + 1}"),
        (dict(cat_x=[["a"] * (n - 1)]), f"shape mismatch: cat_x column 0 len {n - 1} != n_rows {n}"),
        (dict(x=np.zeros((n, 0), np.float32)), "invalid input: x must contain at least one feature (numeric or "
         "categorical)"),
        (dict(ref_measure="flat"), "invalid config: unknown reference measure `flat`"),
    ]
    for kw, text in cases:
        args = dict(x=x, y=y, fold_of=fold_of, k_folds=3, exposure=e)
        args.update(kw)
        for call in (booster.fit_prune_folds,
                     lambda **a: booster.fit_prune_selection(full_supports=[[0]], **a)):
            with pytest.raises(QuorvelValueError) as info:
                call(**args)
            assert str(info.value) == text, kw
    with pytest.raises(ValueError, match="^fold_of must be contiguous int64: The given array is not contiguous"):
        booster.fit_prune_folds(x, y, np.repeat(fold_of, 2)[::2], 3)
    with pytest.raises(TypeError):
        booster.fit_prune_folds(x, y, fold_of.astype(np.int32), 3)
    with pytest.raises(TypeError):
        booster.fit_prune_selection(x, y, fold_of, 3, "01")
    # A fold count no memory holds is the named allocation failure.
    for call in (booster.fit_prune_folds, lambda *a: booster.fit_prune_selection(*a, [[0]])):
        with pytest.raises(MemoryError, match="^prune fold slots allocation failed$"):
            call(x, y, fold_of, 2**63)


# ---------------------------------------------------------------------------
# A motor portfolio (the generated one, and beMTPL97 where ../shared/data
# exists): the cross-validated keep-set against the main road's single-split
# prune.


def test_portfolio_selection_against_the_single_split_prune(frequency_portfolio):
    p = frequency_portfolio
    ids = p["ids"]
    # Half the portfolio keeps the test quick; the held-out rows are the main road's.
    use = (ids // 5) % 2 == 0
    ids, x, claims, expo = ids[use], p["x"][use], p["claims"][use], p["expo"][use]
    cats = [c[use] for c in p["cats"]]
    held, select = ids % 5 == 0, ids % 5 == 1
    design = ~held
    fitting = design & ~select

    def cat(mask):
        return [list(c[mask]) for c in cats]

    booster = _Booster(objective="poisson", n_trees=60, learning_rate=0.15, max_depth=3, seed=3)
    seconds = {}
    start = time.perf_counter()
    # Main road: fit on the fitting rows, prune on the selection rows.
    single = booster.fit(x[fitting], claims[fitting], exposure=expo[fitting], cat_x=cat(fitting))
    sel_rows = [int(i) for i in np.flatnonzero(select[design])]
    split_tm, _ = single.prune_to_tables(x[design], claims[design], np.ones(int(design.sum()), np.float32),
                                         sel_rows, exposure=expo[design], cat_x=cat(design))
    seconds["single split"] = time.perf_counter() - start
    # Cross-validated: five folds over the design rows, the keep-set applied to the full-data fit.
    start = time.perf_counter()
    full = booster.fit(x[design], claims[design], exposure=expo[design], cat_x=cat(design))
    supports = full.table_supports(x[design], cat_x=cat(design))
    fold_of = ((ids[design] // 10) % 5).astype(np.int64)
    results = {}
    for fidelity in (False, True):
        t0 = time.perf_counter()
        keep, text = booster.fit_prune_selection(x[design], claims[design], fold_of, 5, supports,
                                                 exposure=expo[design], cat_x=cat(design), fold_fidelity=fidelity)
        tm = full.apply_keepset(x[design], claims[design], np.ones(int(design.sum()), np.float32), keep,
                                exposure=expo[design], cat_x=cat(design))
        seconds[f"cv selection (fold fidelity {fidelity})"] = time.perf_counter() - t0
        assert json.loads(text)["cv_folds"] == 5
        results[fidelity] = (len(keep), tm)
    seconds["cv total"] = time.perf_counter() - start

    def dev(model):
        return poisson_deviance(claims[held], expo[held] * model.predict(x[held], cat_x=cat(held)))

    tree_dev, split_dev = dev(single), dev(split_tm)
    print(f"\n{p['name']}: {int(design.sum())} design rows, {int(held.sum())} held-out rows; "
          f"{len(supports)} full supports")
    print(f"held-out deviance: trees {tree_dev:.6f}; single-split prune {split_dev:.6f} "
          f"({len(split_tm.deployed_supports())} tables)")
    for fidelity, (n_keep, tm) in results.items():
        d = dev(tm)
        print(f"cv keep-set, fold fidelity {fidelity}: {d:.6f} ({100 * (d / split_dev - 1):+.3f}% vs single split), "
              f"{n_keep} tables")
        assert d < split_dev * 1.01
    print(", ".join(f"{k} {v:.1f}s" for k, v in seconds.items()))
