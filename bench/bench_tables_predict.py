#!/usr/bin/env python3
"""Serving speed from Python: a tables-only model against a tree model.

Fits a Poisson tree model (1000 trees of depth 6 by default) on generated
rows, then builds a tables-only model over the same grids with the module's
test route: a seeded hand-built bank of every main effect, every pair and a
few factored triples (tables-only models cannot yet be made from a fit in
Python, so the bank's values are not the trees' purification; its size and
layout are those of a pruned bank). Both models predict the same 1,000,000
rows; the best of a few runs is reported as rows/s and rows/s per core, for
one thread and for a serving pool.

    python3 bench/bench_tables_predict.py [--rows 1000000] [--trees 1000] [--jobs 4]
"""
from __future__ import annotations

import argparse
import itertools
import time

import numpy as np

import _quorvel


def best_time(fn, repeats):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--fit-rows", type=int, default=200_000)
    ap.add_argument("--features", type=int, default=10)
    ap.add_argument("--trees", type=int, default=1000)
    ap.add_argument("--depth", type=int, default=6)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()

    rng = np.random.default_rng(0)
    p = args.features
    x_fit = rng.normal(size=(args.fit_rows, p)).astype(np.float32)
    eta = 0.3 * x_fit[:, 0] - 0.2 * x_fit[:, 1] * x_fit[:, 2] + 0.1 * np.sin(x_fit[:, 3])
    y = rng.poisson(np.exp(eta - 1.0)).astype(np.float32)
    t0 = time.perf_counter()
    trees = _quorvel._Booster(
        objective="poisson", n_trees=args.trees, max_depth=args.depth, learning_rate=0.05, n_jobs=args.jobs
    ).fit(x_fit, y)
    fit_s = time.perf_counter() - t0

    supports = [[j] for j in range(p)] + [list(c) for c in itertools.combinations(range(p), 2)]
    supports += [list(c) for c in itertools.combinations(range(p), 3)][:10]
    tables, _ = _quorvel._test_tables(trees, supports)
    census = tables.deployed_census()

    x = rng.normal(size=(args.rows, p)).astype(np.float32)
    print(f"tree model: {trees.n_trees} trees of depth {args.depth}, fitted on {args.fit_rows} rows in {fit_s:.1f}s")
    print(f"tables-only model (hand-built bank): tables by order {census['tables']}, cells {census['cells']}")
    print(f"predict_raw on {args.rows} rows x {p} features, best of {args.repeats}:")
    for name, model in (("trees", trees), ("tables", tables)):
        model.predict_raw(x[:1000])  # first call builds the serving cache
        for jobs in (1, args.jobs):
            s = best_time(lambda: model.predict_raw(x, n_jobs=jobs), args.repeats)
            rate = args.rows / s
            print(f"  {name:6s} n_jobs={jobs}: {s * 1e3:8.1f} ms  {rate / 1e6:7.2f} M rows/s  "
                  f"{rate / jobs / 1e6:7.2f} M rows/s per core")


if __name__ == "__main__":
    main()
