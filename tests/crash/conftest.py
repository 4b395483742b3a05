"""Fixtures of the kill -9 harness: the end-to-end tests' stand-in and
binary, shared rather than copied, and the run's settings."""

import os
import random
import runpy
import sys
from pathlib import Path

import pytest

E2E = Path(__file__).resolve().parents[1] / "e2e"
sys.path.insert(0, str(E2E))
sys.path.insert(0, str(Path(__file__).resolve().parent))

_e2e = runpy.run_path(str(E2E / "conftest.py"))
backend_server = _e2e["backend_server"]
backend = _e2e["backend"]
korvel_env = _e2e["korvel_env"]
home = _e2e["home"]
no_secret_leaves_its_place = _e2e["no_secret_leaves_its_place"]  # no secret out of place after kills either
no_process_outlives_its_test = _e2e["no_process_outlives_its_test"]
korvel_binary = _e2e["korvel_binary"]  # test_reset_local imports it from here
binary = _e2e["binary"]
skip_without = _e2e["skip_without"]  # for the reset's kill points
add_time_limits = _e2e["add_time_limits"]


def crash_time_limit():
    """The run's time limit: a trial takes well under a minute on two loaded
    cores, and the workers share the trials."""
    trials = int(os.environ.get("KORVEL_CRASH_TRIALS", "30"))
    workers = max(1, int(os.environ.get("KORVEL_CRASH_WORKERS", "4")))
    return 300 + 120 * -(-trials // workers)


def pytest_configure(config):
    _e2e["require_time_limits"](config)


def pytest_collection_modifyitems(config, items):
    add_time_limits(config, items, crash_time_limit())


@pytest.fixture
def crash_settings():
    """Trials, seed and worker threads of this run, from KORVEL_CRASH_TRIALS
    (30), KORVEL_CRASH_SEED (random) and KORVEL_CRASH_WORKERS (4)."""
    seed = os.environ.get("KORVEL_CRASH_SEED") or str(random.SystemRandom().randrange(1 << 32))
    return {"trials": int(os.environ.get("KORVEL_CRASH_TRIALS", "30")), "seed": seed,
            "workers": int(os.environ.get("KORVEL_CRASH_WORKERS", "4"))}
