"""The multiclass fit-and-prune pipeline on the Belgian MTPL claim counts.

Classes: no claim, one claim, two or more. Fits on the policies whose id is
not divisible by 5 and holds out the rest; prints the held-out mean
multinomial deviance of the unpruned multiclass tables and of the pruned
pipeline model for each selector, with the pipeline's "[mc-prune]" stage
times. Skips when ../shared/data is absent. Never asserts on time.

    QUORVEL_PROFILE=1 .venv/bin/python bench/bench_mc_prune.py [n_jobs [run-name-filter]]
"""

import csv
import gzip
import json
import pathlib
import sys
import time

import numpy as np

from _quorvel import _Booster

DATA = pathlib.Path(__file__).resolve().parent.parent / ".." / "shared" / "data" / "beMTPL97.csv.gz"
NUMERIC = ["ageph", "bm", "power", "agec", "long", "lat"]
CATEGORICAL = ["coverage", "sex", "fuel", "use", "fleet"]
LABELS = ["none", "one", "two_plus"]


def load():
    with gzip.open(DATA, "rt", newline="") as f:
        rows = list(csv.DictReader(f))
    x = np.array([[float(r[c]) for c in NUMERIC] for r in rows], dtype=np.float32)
    cat = [[r[c] for r in rows] for c in CATEGORICAL]
    y = np.minimum(np.array([float(r["nclaims"]) for r in rows]), 2).astype(np.float32)
    ids = np.array([int(r["id"]) for r in rows])
    return x, cat, y, ids


def deviance(y, proba):
    p = np.clip(proba[np.arange(len(y)), y.astype(np.int64)], 1e-12, 1.0)
    return float(np.mean(-2.0 * np.log(p)))


def main():
    if not DATA.exists():
        print("skipped: no data")
        return
    n_jobs = int(sys.argv[1]) if len(sys.argv) > 1 else None
    x, cat, y, ids = load()
    fit = ids % 5 != 0
    hold = ~fit
    xf, yf = np.ascontiguousarray(x[fit]), np.ascontiguousarray(y[fit])
    xh, yh = np.ascontiguousarray(x[hold]), y[hold]
    catf = [[c[i] for i in np.flatnonzero(fit)] for c in cat]
    cath = [[c[i] for i in np.flatnonzero(hold)] for c in cat]
    n = len(yf)
    print(f"rows: fit {n}, held out {len(yh)}; class shares {np.bincount(yf.astype(int)) / n}")
    settings = dict(n_trees=300, learning_rate=0.1, max_depth=3, seed=7, n_jobs=n_jobs)
    sel = [i for i in range(n) if i % 5 == 0]
    fold_of = (np.arange(n) % 4).astype(np.int64)

    booster = _Booster(**settings)
    if hasattr(booster, "fit_multiclass"):
        t0 = time.perf_counter()
        full = booster.fit_multiclass(xf, yf, 3, class_labels=LABELS, cat_x=catf)
        print(f"unpruned multiclass fit: {time.perf_counter() - t0:.2f}s, "
              f"held-out deviance {deviance(yh, full.predict_proba(xh, cat_x=cath)):.5f}")

    runs = [
        ("single_split_walk", booster, {}),
        ("cv_fold_vote", booster, dict(fold_of=fold_of, k_folds=4)),
        ("ranked_path", _Booster(n_bags=4, bag_subsample=0.8, **settings), dict(ranked_path=True)),
        ("table_budget 8 (pairs up) + rebalance", booster, dict(table_budget=8, table_min_arity=2, rebalance=True)),
        ("band_tolerance 1.0", booster, dict(band_tolerance=1.0)),
    ]
    only = sys.argv[2] if len(sys.argv) > 2 else ""
    for name, b, kw in runs:
        if only not in name:
            continue
        t0 = time.perf_counter()
        model, text = b.fit_multiclass_pruned(xf, yf, 3, LABELS, sel, cat_x=catf, **kw)
        wall = time.perf_counter() - t0
        report = json.loads(text)
        dev = deviance(yh, model.predict_proba(xh, cat_x=cath))
        extra = ""
        if "table_budget" in report:
            extra += f", table budget engaged {report['table_budget']['engaged']}"
        if "rebalance" in report:
            extra += f", rebalance adopted {report['rebalance']['adopted']}"
        print(f"{name}: {wall:.2f}s, selector {report['selector']}, kept {len(report['kept'])} supports, "
              f"deployed {model.deployed_table_count()} tables, held-out deviance {dev:.5f}{extra}")


if __name__ == "__main__":
    main()
