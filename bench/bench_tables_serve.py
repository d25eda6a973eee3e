"""Serving speed of tables-only models against the tree models they came from.

On the Belgian MTPL portfolio (rows whose id is divisible by 5 held out):

- single output: a Poisson tree model with exposure and categorical columns,
  pruned into tables on a selection fifth of the fit rows;
- multiclass: the claim-count classes 0 / 1 / 2+ fitted as a softmax model of
  depth 6, and its lossless tables (`to_tables`).

Every model predicts the held-out rows and a 4,000-row slice of them, with
the categorical columns given as labels (`cat_x`) and as codes into their
distinct labels (`cat_codes`, table models only), at one thread and at
n_jobs threads; then `_TableBank.score_cells` of the single-output trees'
explanation, one row per call. Prints the best of a few runs in
milliseconds. Fitted models
are kept in --cache (bytes) so a second run skips the fits. Skips when
../shared/data is absent. Never asserts on time.

    .venv/bin/python bench/bench_tables_serve.py [--jobs 8] [--repeats 7] [--cache DIR]
"""

import argparse
import pathlib
import time

import numpy as np

from _quorvel import _Booster, _Model, _MultiClassModel, _MultiClassTableModel, _TableModel
from bench_bagged_fit import DATA, load
from bench_multiclass_fit import LABELS, claim_classes


def best_ms(fn, repeats):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best * 1e3


def codes_of(cat):
    out = []
    for col in cat:
        labels, inverse = np.unique(np.asarray(col, dtype=object), return_inverse=True)
        out.append((inverse.astype(np.uint32), [str(v) for v in labels]))
    return out


def cached(cache, name, cls, build):
    path = cache / f"{name}.bin" if cache else None
    if path and path.exists():
        return cls.from_bytes(path.read_bytes())
    model = build()
    if path:
        path.write_bytes(model.to_bytes())
    return model


def poisson_models(cache, n_jobs):
    x, cat, y, expo = load()
    _, _, _, held = claim_classes()
    fit_rows = np.flatnonzero(~held)
    sel = np.arange(len(fit_rows)) % 5 == 0
    train = fit_rows[~sel]
    cols = lambda rows: [[col[i] for i in rows] for col in cat]  # noqa: E731

    def fit():
        b = _Booster(objective="poisson", n_trees=300, learning_rate=0.1, validation_fraction=0.2,
                     early_stopping_rounds=30, seed=11, n_jobs=n_jobs)
        return b.fit(x[train], y[train], exposure=expo[train], cat_x=cols(train))

    trees = cached(cache, "poisson_trees", _Model, fit)

    def prune():
        t, _ = trees.prune_to_tables(x[fit_rows], y[fit_rows], np.ones(len(fit_rows), np.float32),
                                     list(np.flatnonzero(sel)), exposure=expo[fit_rows], cat_x=cols(fit_rows))
        return t

    tables = cached(cache, "poisson_tables", _TableModel, prune)
    rows = np.flatnonzero(held)
    return trees, tables, x[rows], cols(rows)


def multiclass_models(cache, n_jobs):
    x, cat, y, held = claim_classes()
    fit = ~held
    cat_fit = [[v for v, t in zip(col, fit) if t] for col in cat]
    cat_held = [[v for v, t in zip(col, held) if t] for col in cat]

    def fit_trees():
        b = _Booster(n_trees=500, learning_rate=0.1, max_depth=6, validation_fraction=0.2,
                     early_stopping_rounds=30, seed=11, n_jobs=n_jobs)
        return b.fit_multiclass(x[fit], y[fit].astype(np.float32), 3, LABELS, cat_x=cat_fit)

    trees = cached(cache, "mc_trees", _MultiClassModel, fit_trees)
    tables = cached(cache, "mc_tables", _MultiClassTableModel,
                    lambda: trees.to_tables(x[fit], np.ones(fit.sum(), np.float32), cat_x=cat_fit))
    return trees, tables, x[held], cat_held


def report(name, trees, tables, x, cat, jobs, repeats):
    codes = codes_of(cat)
    sizes = [len(x), 4000]
    for n in sizes:
        xs, cs = x[:n], [c[:n] for c in cat]
        ks = [(c[:n], lab) for c, lab in codes]
        tables.predict_raw(xs[:10], cat_x=[c[:10] for c in cs])  # first call builds the serving cache
        for j in (1, jobs):
            t_tree = best_ms(lambda: trees.predict_raw(xs, cat_x=cs, n_jobs=j), repeats)
            t_lab = best_ms(lambda: tables.predict_raw(xs, cat_x=cs, n_jobs=j), repeats)
            t_code = best_ms(lambda: tables.predict_raw(xs, cat_codes=ks, n_jobs=j), repeats)
            print(f"  {name:11s} rows {n:6d} n_jobs={j}: trees {t_tree:8.2f} ms  tables labels {t_lab:8.2f} ms  "
                  f"codes {t_code:8.2f} ms  labels/codes {t_lab / t_code:5.2f}  tables(codes)/trees "
                  f"{t_code / t_tree:5.2f}  tables(labels)/trees {t_lab / t_tree:5.2f}")


def score_cells_report(trees, tables, x, cat, repeats):
    """`_TableBank.score_cells` of the trees' explanation, one row per call, on cells the pruned tables read."""
    bank = trees.explain(x, cat_x=cat)
    cells = [[int(v) for v in row] for row in tables.cell_indices(x[:500], cat_x=[c[:500] for c in cat])]
    t0 = time.perf_counter()
    bank.score_cells(cells[0])  # first call builds the bank's scoring plan
    first = time.perf_counter() - t0
    per_row = best_ms(lambda: [bank.score_cells(c) for c in cells], repeats) / len(cells)
    print(f"  score_cells (explanation, {bank.n_tables} effects): first call {first * 1e3:8.2f} ms, "
          f"then {per_row * 1e3:8.2f} us per row")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--jobs", type=int, default=8)
    ap.add_argument("--repeats", type=int, default=7)
    ap.add_argument("--cache", type=pathlib.Path, default=None)
    ap.add_argument("--only", choices=["poisson", "multiclass"], default=None)
    args = ap.parse_args()
    if not DATA.exists():
        print("skipped: ../shared/data/beMTPL97.csv.gz not found")
        return
    if args.cache:
        args.cache.mkdir(parents=True, exist_ok=True)
    if args.only in (None, "poisson"):
        trees, tables, x, cat = poisson_models(args.cache, args.jobs)
        census = tables.deployed_census()
        print(f"poisson: {trees.n_trees} trees; pruned tables by order {census['tables']}, cells {census['cells']}")
        report("poisson", trees, tables, x, cat, args.jobs, args.repeats)
        score_cells_report(trees, tables, x, cat, args.repeats)
    if args.only in (None, "multiclass"):
        trees, tables, x, cat = multiclass_models(args.cache, args.jobs)
        census = tables.deployed_census()
        print(f"multiclass: lossless tables {census}")
        report("multiclass", trees, tables, x, cat, args.jobs, args.repeats)


if __name__ == "__main__":
    main()
