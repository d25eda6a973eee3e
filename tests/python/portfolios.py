"""Motor portfolios for the module tests: a generated one that every checkout
has, and the Belgian beMTPL97 portfolio read from ../shared/data relative to
the repository root when that folder exists."""
import csv
import gzip
from pathlib import Path

import numpy as np

BELGIAN = Path(__file__).resolve().parents[2] / ".." / "shared" / "data" / "beMTPL97.csv.gz"


def portfolio(n, seed, age_fuel=0.0):
    """Claim counts over exposures, with a positive severity-like target.

    Two-level factors, a 40-level district (rare levels pooled) and a numeric
    age that raises the frequency. `age_fuel` steepens the age effect of
    diesel cars (an age x fuel interaction on the log scale; the frequency
    still rises with age for every fuel). It takes no draw, so 0 gives the
    plain portfolio."""
    rng = np.random.default_rng(seed)
    age = rng.uniform(18, 80, n).astype(np.float32)
    sex = rng.choice(["f", "m"], n)
    fuel = rng.choice(["gasoline", "diesel"], n, p=[0.7, 0.3])
    district = rng.choice([f"d{k:02d}" for k in range(40)], n, p=np.linspace(1, 6, 40) / np.linspace(1, 6, 40).sum())
    rel_district = np.exp(rng.normal(0, 0.3, 40))
    exposure = rng.uniform(0.1, 1.0, n).astype(np.float32)
    eta = (-1.8 + 0.015 * (age - 50) + 0.2 * (sex == "m") + 0.25 * (fuel == "diesel")
           + np.log(rel_district[[int(d[1:]) for d in district]]))
    if age_fuel:
        eta = eta + age_fuel * (fuel == "diesel") * (age - 50) / 30
    counts = rng.poisson(exposure * np.exp(eta)).astype(np.float32)
    severity = rng.gamma(2.0, np.exp(eta + 2.0) / 2.0).astype(np.float32)
    return age[:, None], counts, severity, exposure, [list(sex), list(fuel), list(district)]


def generated_frequency(n=30000, seed=7):
    """The generated portfolio as a frequency task, in the form of `belgian`.
    Row ids are the row numbers; the age x fuel interaction gives the pruned
    models a pair table to band."""
    x, counts, _, exposure, cats = portfolio(n, seed, age_fuel=1.2)
    return dict(name="generated", ids=np.arange(n), x=x, cats=[np.array(c) for c in cats], claims=counts,
                expo=exposure, numeric=["age"], categorical=["sex", "fuel", "district"], rising=0)


def belgian():
    """beMTPL97 as a frequency task: six numeric and five text factors, claim
    counts and exposures. `rising` names the numeric feature the claim
    frequency rises with (the bonus-malus level)."""
    numeric = ["ageph", "bm", "power", "agec", "long", "lat"]
    categorical = ["coverage", "sex", "fuel", "use", "fleet"]
    with gzip.open(BELGIAN, "rt", newline="") as f:
        rows = list(csv.DictReader(f))
    return dict(name="beMTPL97", ids=np.array([int(r["id"]) for r in rows]),
                x=np.array([[float(r[c]) for c in numeric] for r in rows], np.float32),
                cats=[np.array([r[c] for r in rows]) for c in categorical],
                claims=np.array([float(r["nclaims"]) for r in rows], np.float32),
                expo=np.array([float(r["expo"]) for r in rows], np.float32),
                numeric=numeric, categorical=categorical, rising=1)


def poisson_deviance(claims, expected):
    """Mean Poisson deviance of claim counts against expected counts."""
    claims = np.asarray(claims, np.float64)
    ratio = np.where(claims > 0, claims / expected, 1.0)
    return float(np.mean(2.0 * (np.where(claims > 0, claims * np.log(ratio), 0.0) - (claims - expected))))
