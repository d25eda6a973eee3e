"""Pruned multiclass tables on the Belgian MTPL claim-count task.

Claim count as three classes (0, 1, 2 or more). Rows whose id is not
divisible by 5 are the fit rows, the others are held out. One in five fit
rows is kept out of the tree fit as the prune's selection rows; the softmax
tree model is pruned into tables with one keep-set shared by the classes.
Prints the held-out mean multinomial deviance (-2 mean log p of the observed
class) of the class frequencies, of the tree model and of the pruned tables,
with the wall time of the fit and of the prune. Skips when ../shared/data is
absent. Never asserts on time.

    .venv/bin/python bench/bench_multiclass_claims.py [n_jobs]
"""

import sys
import time

import numpy as np

from _quorvel import _Booster
from bench_bagged_fit import DATA, NUMERIC
from bench_multiclass_fit import LABELS, claim_classes, deviance


def main():
    if not DATA.exists():
        print("skipped: ../shared/data/beMTPL97.csv.gz not found")
        return
    n_jobs = int(sys.argv[1]) if len(sys.argv) > 1 else 8
    x, cat, y, held_mask = claim_classes()
    fit_rows = np.flatnonzero(~held_mask)
    held = np.flatnonzero(held_mask)
    sel = np.arange(len(fit_rows)) % 5 == 0
    train = fit_rows[~sel]
    cols = lambda rows: [[col[i] for i in rows] for col in cat]  # noqa: E731
    print(f"beMTPL97 claim classes {LABELS}: {len(train)} tree-fit rows, {sel.sum()} selection rows, "
          f"{len(held)} held-out rows, n_jobs={n_jobs}, features {NUMERIC + ['expo']} + categorical")

    freq = np.bincount(y[train], minlength=3) / len(train)
    print(f"{'class frequencies':20s} held-out deviance {deviance(np.tile(freq, (len(held), 1)), y[held]):.6f}")

    b = _Booster(n_trees=500, learning_rate=0.1, validation_fraction=0.2, early_stopping_rounds=30, seed=11,
                 n_jobs=n_jobs)
    t0 = time.perf_counter()
    m = b.fit_multiclass(x[train], y[train].astype(np.float32), 3, LABELS, cat_x=cols(train))
    secs = time.perf_counter() - t0
    p = m.predict_proba(x[held], cat_x=cols(held), n_jobs=n_jobs)
    print(f"{'tree model':20s} held-out deviance {deviance(p, y[held]):.6f}  fit {secs:6.2f}s  "
          f"rounds {m.fit_report()[0][0]}")

    t0 = time.perf_counter()
    t, _ = m.prune_to_tables(x[fit_rows], y[fit_rows].astype(np.uint32), np.ones(len(fit_rows), np.float32),
                             list(np.flatnonzero(sel)), cat_x=cols(fit_rows), n_jobs=n_jobs)
    secs = time.perf_counter() - t0
    pt = t.predict_proba(x[held], cat_x=cols(held), n_jobs=n_jobs)
    print(f"{'pruned tables':20s} held-out deviance {deviance(pt, y[held]):.6f}  prune {secs:6.2f}s  "
          f"deployed effects {t.deployed_table_count()} over {t.n_classes} classes")


if __name__ == "__main__":
    main()
