"""The multiclass fit-and-prune pipeline on the Belgian MTPL claim-count task.

Claim count as three classes (0, 1, 2 or more); rows whose id is not
divisible by 5 are the fit rows, the others are held out (the design and
split of bench_multiclass_fit.py). Prints the held-out mean multinomial
deviance of the unpruned softmax tree model and of the pipeline's deployed
tables for each selector, budgets, rebalance and banding, with the wall time
of each call; with QUORVEL_PROFILE set the pipeline's "[mc-prune]" stage
lines go to standard error. Skips when ../shared/data is absent. Never
asserts on time.

    QUORVEL_PROFILE=1 .venv/bin/python bench/bench_mc_prune.py [n_jobs [run-name-filter]]
"""

import json
import sys
import time

import numpy as np

from _quorvel import _Booster
from bench_bagged_fit import DATA
from bench_multiclass_fit import LABELS, claim_classes, deviance


def main():
    if not DATA.exists():
        print("skipped: ../shared/data/beMTPL97.csv.gz not found")
        return
    n_jobs = int(sys.argv[1]) if len(sys.argv) > 1 else 8
    only = sys.argv[2] if len(sys.argv) > 2 else ""
    x, cat, y, held = claim_classes()
    fit = ~held
    xf, yf = np.ascontiguousarray(x[fit]), y[fit].astype(np.float32)
    xh, yh = np.ascontiguousarray(x[held]), y[held]
    cat_fit = [[v for v, t in zip(col, fit) if t] for col in cat]
    cat_held = [[v for v, t in zip(col, held) if t] for col in cat]
    n = len(yf)
    sel = list(range(0, n, 5))
    fold_of = (np.arange(n) % 4).astype(np.int64)
    print(f"beMTPL97 claim classes {LABELS}: {n} fit rows ({len(sel)} selection rows), {len(yh)} held-out rows, "
          f"n_jobs={n_jobs}")

    settings = dict(n_trees=500, learning_rate=0.1, validation_fraction=0.2, early_stopping_rounds=30, seed=11,
                    n_jobs=n_jobs)
    booster = _Booster(**settings)
    t0 = time.perf_counter()
    full = booster.fit_multiclass(xf, yf, 3, LABELS, cat_x=cat_fit)
    secs = time.perf_counter() - t0
    dev = deviance(full.predict_proba(xh, cat_x=cat_held, n_jobs=n_jobs), yh)
    print(f"{'unpruned tree model':44s} held-out deviance {dev:.6f}  {secs:6.2f}s")

    runs = [
        ("single_split_walk", booster, {}),
        ("cv_fold_vote (4 folds)", booster, dict(fold_of=fold_of, k_folds=4, sel=[])),
        ("ranked_path (4 bags)", _Booster(n_bags=4, bag_subsample=0.8, **settings), dict(ranked_path=True)),
        ("table_budget 8 (pairs up) + rebalance", booster, dict(table_budget=8, table_min_arity=2, rebalance=True)),
        ("box_budget 2000", booster, dict(box_budget=2000)),
        ("band_tolerance 1.0", booster, dict(band_tolerance=1.0)),
    ]
    for name, b, kw in runs:
        if only not in name:
            continue
        rows = kw.pop("sel", sel)
        t0 = time.perf_counter()
        model, text = b.fit_multiclass_pruned(xf, yf, 3, LABELS, rows, cat_x=cat_fit, **kw)
        secs = time.perf_counter() - t0
        report = json.loads(text)
        dev = deviance(model.predict_proba(xh, cat_x=cat_held, n_jobs=n_jobs), yh)
        flags = [f"{k} engaged {report[k]['engaged']}" for k in ("box_budget", "table_budget") if k in report]
        if "rebalance" in report:
            flags.append(f"rebalance adopted {report['rebalance']['adopted']}")
        print(f"{name:44s} held-out deviance {dev:.6f}  {secs:6.2f}s  selector {report['selector']}, "
              f"{len(report['kept'])} supports kept, {model.deployed_table_count()} tables deployed"
              + "".join(", " + f for f in flags), flush=True)


if __name__ == "__main__":
    main()
