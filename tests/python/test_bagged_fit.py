import numpy as np
import pytest

from _quorvel import QuorvelValueError, _Booster, _Model


def poisson_data(n=3000, seed=1):
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.uniform(18, 80, n), rng.uniform(40, 200, n), rng.integers(1, 20, n)]).astype(np.float32)
    exposure = rng.uniform(0.1, 1.0, n).astype(np.float32)
    mu = exposure * 0.15 * np.exp(0.02 * (x[:, 0] - 50) - 0.004 * (x[:, 1] - 100) + 0.03 * x[:, 2])
    y = rng.poisson(mu).astype(np.float32)
    return x, y, exposure


def bagged(**kw):
    args = dict(objective="poisson", n_trees=15, learning_rate=0.2, validation_fraction=0.2, seed=7, n_bags=8,
                cell_refit_base=50.0)
    args.update(kw)
    return _Booster(**args)


def test_bagged_fit_with_cell_correction_is_thread_independent():
    x, y, e = poisson_data()
    one = bagged(n_jobs=1).fit(x, y, exposure=e)
    eight = bagged(n_jobs=8).fit(x, y, exposure=e)
    assert isinstance(one, _Model)
    report = one.fit_report()
    assert len(report) == 8
    assert one.n_trees == sum(kept for kept, *_ in report)
    np.testing.assert_array_equal(one.predict_raw(x), eight.predict_raw(x))
    # The correction moves the scores away from the trees' soup alone.
    plain = bagged(cell_refit_base=None).fit(x, y, exposure=e)
    assert not np.array_equal(plain.predict_raw(x), one.predict_raw(x))


def test_observer_sees_every_bag():
    x, y, e = poisson_data(n=1500)
    events = []
    bagged(n_bags=4, cell_refit_base=None, n_jobs=4).fit(x, y, exposure=e, observer=lambda *a: events.append(a))
    by_bag = {}
    for bag, rounds, n_trees, train_dev, eval_dev in events:
        assert n_trees == 15 and train_dev > 0
        by_bag.setdefault(bag, []).append(rounds)
    assert sorted(by_bag) == [0, 1, 2, 3]
    for rounds in by_bag.values():
        assert rounds == list(range(1, len(rounds) + 1))


def test_observer_stops_one_bag_only():
    x, y, e = poisson_data(n=1500)
    m = bagged(n_bags=3, cell_refit_base=None, validation_fraction=None).fit(
        x, y, exposure=e, observer=lambda bag, rounds, *rest: bag == 1 and rounds >= 2)
    stops = [stop for _, _, stop, _, _ in m.fit_report()]
    assert stops[1] == "callback" and stops[0] != "callback" and stops[2] != "callback"


def test_bag_groups_need_a_subsample_below_one():
    x, y, e = poisson_data(n=600)
    groups = (np.arange(600) // 3).astype(np.uint32)
    # At full size every group would land in every bag: identical bags and
    # nothing out of bag for the correction to learn from.
    with pytest.raises(QuorvelValueError) as refused:
        bagged(n_bags=3).fit(x, y, exposure=e, bag_groups=groups)
    assert str(refused.value) == (
        "invalid config: OuterBag with bag_groups draws whole groups without replacement, so bag_subsample 1 puts "
        "every group in every bag; set bag_subsample below 1")
    m = bagged(n_bags=3, bag_subsample=0.7).fit(x, y, exposure=e, bag_groups=groups)
    assert len(m.fit_report()) == 3
