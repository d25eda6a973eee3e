"""Example job: a claim-frequency model fitted and scored from Python.

A motor portfolio is generated with a known Poisson frequency: driver age
(U-shaped), vehicle power (rising), bonus-malus level (rising), vehicle age
(falling) and two categorical factors, region and vehicle brand, each policy
observed for a fraction of a year (the exposure). The model is fitted on
80% of the policies with monotone signs on power and bonus-malus and an
internal early-stopping holdout, and scored on the other 20%.
"""
import time

import numpy as np

import _quorvel

REGIONS = ["R11", "R24", "R31", "R52", "R53", "R72", "R82", "R91", "R93", "R94"]
BRANDS = ["B1", "B2", "B3", "B4", "B5", "B6", "B10", "B11", "B12", "B13", "B14"]


def portfolio(n, rng):
    age = rng.uniform(18, 90, n)
    power = rng.integers(4, 16, n).astype(float)
    bonus = np.clip(rng.gamma(2.0, 12.0, n) + 50, 50, 230)
    veh_age = rng.exponential(6.0, n).clip(0, 30)
    region = rng.choice(REGIONS, n, p=np.linspace(2, 1, len(REGIONS)) / np.linspace(2, 1, len(REGIONS)).sum())
    brand = rng.choice(BRANDS, n)
    exposure = rng.uniform(0.05, 1.0, n)
    region_rel = dict(zip(REGIONS, np.linspace(0.8, 1.35, len(REGIONS))))
    brand_rel = dict(zip(BRANDS, rng.uniform(0.85, 1.2, len(BRANDS))))
    log_rate = (
        np.log(0.07)
        + 0.0009 * (age - 45) ** 2 / 10
        + 0.04 * (power - 4)
        + 0.008 * (bonus - 50)
        - 0.03 * veh_age
        + np.log([region_rel[r] for r in region])
        + np.log([brand_rel[b] for b in brand])
    )
    claims = rng.poisson(exposure * np.exp(log_rate))
    x = np.column_stack([age, power, bonus, veh_age]).astype(np.float32)
    return x, [list(region), list(brand)], claims.astype(np.float32), exposure.astype(np.float32)


def poisson_deviance(y, mu, w):
    ratio = np.where(y > 0, y / mu, 1.0)
    unit = 2.0 * (np.where(y > 0, y * np.log(ratio), 0.0) - (y - mu))
    return float(np.sum(w * unit) / np.sum(w))


def main():
    rng = np.random.default_rng(2024)
    n = 60_000
    x, cats, y, exposure = portfolio(n, rng)
    test = rng.uniform(size=n) < 0.2
    train = ~test

    booster = _quorvel._Booster(
        objective="poisson",
        n_trees=400,
        learning_rate=0.08,
        max_depth=3,
        validation_fraction=0.15,
        early_stopping_rounds=30,
        seed=7,
    )
    names = ["driver_age", "vehicle_power", "bonus_malus", "vehicle_age", "region", "brand"]
    start = time.perf_counter()
    model = booster.fit(
        x[train],
        y[train],
        exposure=exposure[train],
        cat_x=[[c for c, t in zip(col, train) if t] for col in cats],
        monotone=[0, 1, 1, 0, 0, 0],
        feature_names=names,
    )
    fit_seconds = time.perf_counter() - start

    test_cats = [[c for c, t in zip(col, test) if t] for col in cats]
    rate = model.predict(x[test], cat_x=test_cats)  # claims per unit of exposure
    mu = rate * exposure[test]
    base = np.full_like(mu, y[train].sum() / exposure[train].sum()) * exposure[test]
    w = np.ones(int(test.sum()))
    kept, rounds, stop, _, _ = model.fit_report()[0]

    print(f"quorvel build: {_quorvel.BUILD_PROFILE}")
    print(f"policies: {train.sum()} train, {test.sum()} held out; claims {int(y.sum())}")
    print(f"fit time: {fit_seconds:.2f}s ({rounds} rounds, {kept} trees kept, stop: {stop})")
    print(f"held-out Poisson deviance: {poisson_deviance(y[test], mu, w):.5f} "
          f"(intercept only: {poisson_deviance(y[test], base, w):.5f})")
    print(f"features: {', '.join(model.feature_names)}")


if __name__ == "__main__":
    main()
