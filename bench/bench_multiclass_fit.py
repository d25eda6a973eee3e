"""Multiclass claim-count fit on the Belgian MTPL portfolio.

Claim count as three classes (0, 1, 2 or more). Rows whose id is not
divisible by 5 fit the model; the others are held out. Prints the held-out
mean multinomial deviance (-2 mean log p of the observed class) of the class
frequencies alone, of the softmax tree model and of its lossless tables-only
form, with the wall time of the fit and of the tables. Skips when
../shared/data is absent. Never asserts on time.

    .venv/bin/python bench/bench_multiclass_fit.py [n_jobs]
"""

import csv
import gzip
import sys
import time

import numpy as np

from _quorvel import _Booster
from bench_bagged_fit import DATA, NUMERIC, load

LABELS = ["0", "1", "2+"]


def ids():
    with gzip.open(DATA, "rt", newline="") as f:
        return np.array([int(r["id"]) for r in csv.DictReader(f)], dtype=np.int64)


def claim_classes():
    """The design (expo a feature: a softmax fit takes no exposure offset), the claim class of every row and
    the held-out mask (ids divisible by 5)."""
    x, cat, counts, expo = load()
    x = np.column_stack([x, expo]).astype(np.float32)
    y = np.minimum(counts, 2).astype(np.int64)
    return x, cat, y, ids() % 5 == 0


def deviance(p, y):
    return float(-2.0 * np.mean(np.log(np.maximum(p[np.arange(len(y)), y].astype(np.float64), 1e-300))))


def main():
    if not DATA.exists():
        print("skipped: ../shared/data/beMTPL97.csv.gz not found")
        return
    n_jobs = int(sys.argv[1]) if len(sys.argv) > 1 else 8
    x, cat, y, held = claim_classes()
    fit = ~held
    cat_fit = [[v for v, t in zip(col, fit) if t] for col in cat]
    cat_held = [[v for v, t in zip(col, held) if t] for col in cat]
    print(f"beMTPL97 claim classes {LABELS}: {fit.sum()} fit rows, {held.sum()} held-out rows, n_jobs={n_jobs}, "
          f"features {NUMERIC + ['expo']} + categorical")

    freq = np.bincount(y[fit], minlength=3) / fit.sum()
    print(f"{'class frequencies':20s} held-out deviance {deviance(np.tile(freq, (held.sum(), 1)), y[held]):.6f}")

    b = _Booster(n_trees=500, learning_rate=0.1, validation_fraction=0.2, early_stopping_rounds=30, seed=11,
                 n_jobs=n_jobs)
    t0 = time.perf_counter()
    m = b.fit_multiclass(x[fit], y[fit].astype(np.float32), 3, LABELS, cat_x=cat_fit)
    secs = time.perf_counter() - t0
    rounds = m.fit_report()[0][0]
    p = m.predict_proba(x[held], cat_x=cat_held, n_jobs=n_jobs)
    print(f"{'tree model':20s} held-out deviance {deviance(p, y[held]):.6f}  fit {secs:6.2f}s  rounds {rounds}")

    t0 = time.perf_counter()
    t = m.to_tables(x[fit], np.ones(fit.sum(), np.float32), cat_x=cat_fit)
    secs = time.perf_counter() - t0
    pt = t.predict_proba(x[held], cat_x=cat_held, n_jobs=n_jobs)
    print(f"{'to_tables form':20s} held-out deviance {deviance(pt, y[held]):.6f}  tables {secs:6.2f}s  "
          f"max |p - p_tree| {np.abs(pt - p).max():.2e}")


if __name__ == "__main__":
    main()
