"""Bagged against single Poisson frequency fits on the Belgian MTPL portfolio.

Prints the held-out mean Poisson deviance and the fit wall time of a single
model, an 8-bag soup and an 8-bag soup with the out-of-bag cell correction.
Skips when ../shared/data is absent. Never asserts on time.

    .venv/bin/python bench/bench_bagged_fit.py [n_jobs]
"""

import csv
import gzip
import pathlib
import sys
import time

import numpy as np

from _quorvel import _Booster

DATA = pathlib.Path(__file__).resolve().parent.parent / ".." / "shared" / "data" / "beMTPL97.csv.gz"
NUMERIC = ["ageph", "bm", "power", "agec", "long", "lat"]
CATEGORICAL = ["coverage", "sex", "fuel", "use", "fleet"]


def load():
    with gzip.open(DATA, "rt", newline="") as f:
        rows = list(csv.DictReader(f))
    x = np.array([[float(r[c]) if r[c] != "" else np.nan for c in NUMERIC] for r in rows], dtype=np.float32)
    cat = [[r[c] for r in rows] for c in CATEGORICAL]
    y = np.array([float(r["nclaims"]) for r in rows], dtype=np.float32)
    e = np.array([float(r["expo"]) for r in rows], dtype=np.float32)
    return x, cat, y, e


def deviance(y, mu):
    y = y.astype(np.float64)
    term = np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0) / mu), 0.0)
    return float(np.mean(2.0 * (term - (y - mu))))


def main():
    if not DATA.exists():
        print("skipped: ../shared/data/beMTPL97.csv.gz not found")
        return
    n_jobs = int(sys.argv[1]) if len(sys.argv) > 1 else 8
    x, cat, y, e = load()
    rng = np.random.default_rng(0)
    test = rng.random(len(y)) < 0.2
    tr, te = ~test, test
    cat_tr = [[v for v, t in zip(col, tr) if t] for col in cat]
    cat_te = [[v for v, t in zip(col, te) if t] for col in cat]
    common = dict(objective="poisson", n_trees=300, learning_rate=0.1, validation_fraction=0.2,
                  early_stopping_rounds=30, seed=11, n_jobs=n_jobs)
    print(f"beMTPL97: {tr.sum()} training rows, {te.sum()} held-out rows, n_jobs={n_jobs}")
    for name, extra in [("single", {}), ("8 bags", dict(n_bags=8)),
                        ("8 bags + cell refit", dict(n_bags=8, cell_refit_base=1000.0))]:
        b = _Booster(**common, **extra)
        t0 = time.perf_counter()
        m = b.fit(x[tr], y[tr], exposure=e[tr], cat_x=cat_tr)
        secs = time.perf_counter() - t0
        raw = m.predict_raw(x[te], cat_x=cat_te).astype(np.float64) + np.log(e[te].astype(np.float64))
        print(f"{name:22s} fit {secs:7.2f}s  trees {m.n_trees:5d}  held-out deviance {deviance(y[te], np.exp(raw)):.6f}")


if __name__ == "__main__":
    main()
