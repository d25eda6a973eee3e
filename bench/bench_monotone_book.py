#!/usr/bin/env python3
"""Monotone repair of a generated claims book: severity falls with the report
delay at every operational time, so the delay's interaction with operational
time carries the fall while its main effect hardly does.

12,000 rows drawn from numpy.random.default_rng(1), in this order: `op`
uniform on [0, 1); `delay` = max(0, 60 op + N(0, 12)); an injury label of
four levels (log effects 0, 0.4, 0.9, 1.6; shares 0.6, 0.2, 0.12, 0.08);
mean exp(9.5 + 2.5 op - 0.02 delay - 0.015 delay [op > 0.5] + injury) and
severity (mean + N(0, mean / 2)) / 1000. A squared-error fit on the first
8,000 rows (500 trees, depth 3, learning rate 0.05, seed 1, the label as a
native categorical column) is pruned on all rows with the last 4,000 as
selection rows, then made increasing in delay on all rows (curvature 1).

Prints the mean squared error on all rows of the tariff, of its repair and of
the crude repair (the tariff without the delay's interactions, its main
effect projected), and the seconds of the fit and of the repair. Prints
figures only; never asserts on time.

    .venv/bin/python bench/bench_monotone_book.py [--trees N] [--threads N]
"""
from __future__ import annotations

import argparse
import json
import time

import numpy as np

from _quorvel import _Booster


def claims_book(n: int = 12000):
    rng = np.random.default_rng(1)
    op = rng.uniform(0, 1, n)
    delay = np.maximum(0, 60 * op + rng.normal(0, 12, n))
    injury = rng.choice(4, n, p=[0.6, 0.2, 0.12, 0.08])
    mu = np.exp(9.5 + 2.5 * op - 0.02 * delay - 0.015 * delay * (op > 0.5) + np.array([0, 0.4, 0.9, 1.6])[injury])
    y = (mu + rng.normal(0, 0.5 * mu)) / 1000
    return np.column_stack([op, delay]).astype(np.float32), [[f"injury {k}" for k in injury]], y.astype(np.float32)


def mean_deviance(model, x, cat, y) -> float:
    return float(np.mean((y.astype(np.float64) - model.predict(x, cat_x=cat)) ** 2))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--trees", type=int, default=500)
    ap.add_argument("--threads", type=int, default=None)
    a = ap.parse_args()
    x, cat, y = claims_book()
    n, fit = len(y), 8000
    w = np.ones(n, np.float32)
    h = np.ones(n)
    t0 = time.perf_counter()
    booster = _Booster(objective="squared_error", n_trees=a.trees, max_depth=3, learning_rate=0.05, seed=1,
                       n_jobs=a.threads)
    model = booster.fit(x[:fit], y[:fit], cat_x=[c[:fit] for c in cat])
    fit_s = time.perf_counter() - t0
    tariff, _ = model.prune_to_tables(x, y, w, list(range(fit, n)), cat_x=cat)
    t0 = time.perf_counter()
    repaired, text = tariff.enforce_monotone(x, h, [0, 1, 0], y, w, cat_x=cat, n_jobs=a.threads)
    repair_s = time.perf_counter() - t0
    keep = [list(u) for u in tariff.deployed_supports() if not (1 in u and len(u) > 1)]
    crude, _ = model.apply_keepset(x, y, w, keep, cat_x=cat).enforce_monotone(x, h, [0, 1, 0], y, w, cat_x=cat)
    print(f"tables of the tariff: {[list(u) for u in tariff.deployed_supports()]}")
    print(f"mean squared error on all rows: tariff {mean_deviance(tariff, x, cat, y):,.1f}, "
          f"repair {mean_deviance(repaired, x, cat, y):,.1f}, crude repair {mean_deviance(crude, x, cat, y):,.1f}")
    print(f"seconds: fit {fit_s:.2f}, repair {repair_s:.3f}")
    print(f"report: {json.dumps(json.loads(text))}")


if __name__ == "__main__":
    main()
