"""kill -9 at random points of publishing, download staging, join and the
background child: after each, the same command run to its end leaves every
record readable, the store and every mirror file equal to their sources, no
staging, whole log lines and no event recorded twice."""

import time

import harness
from conftest import skip_without


def test_every_kill_is_survived(backend, korvel_env, tmp_path, crash_settings, binary):
    seed, trials = crash_settings["seed"], crash_settings["trials"]
    print("\nkill -9 harness: seed %s, %d trials (KORVEL_CRASH_SEED=%s reruns this plan)" % (seed, trials, seed))
    harness.install_slow_rules(backend)
    started = time.monotonic()
    outcomes = harness.run_all(seed, trials, tmp_path, backend, korvel_env, binary, crash_settings["workers"])
    report = harness.table(outcomes)
    print(report)
    print("%d trials in %.1f s" % (trials, time.monotonic() - started))
    assert all(o.survived for o in outcomes), "seed %s\n%s" % (seed, report)



def test_reset_points_run():
    """The run above leaves the reset's kill points out where they cannot
    run; that shows here as a skip, and fails under KORVEL_CI=1."""
    why = harness.reset_points_missing()
    if why:
        skip_without(why)
