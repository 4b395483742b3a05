"""scripts/setup.sh's configure: every tree is configured whole, but a
Release tree keeps the deployment's settings it was given (it is the one
installed), while a test tree is back at the placeholders its tests expect.
Each test configures a scratch tree of its own and builds nothing."""

import re
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]

# A deployment's settings, as a user configures them, and the names the
# build gives them.
DEPLOYMENT = {
    "KORVEL_DEFAULT_BACKEND_URL": ("https://team.example", "kDefaultBackendUrl"),
    "KORVEL_DEFAULT_ANON_KEY": ("eyJhbGciOiJIUzI1NiJ9.eyJyb2xlIjoiYW5vbiJ9.c2lnbmF0dXJl", "kDefaultAnonKey"),
    "KORVEL_DEFAULT_ACCEPT_BASE": ("https://team.example/accept/", "kDefaultAcceptBase"),
    "KORVEL_PLATFORM_DOMAIN_SUFFIX": (".team.example", "kPlatformDomainSuffix"),
}


def placeholders():
    """The cache entries' defaults, as cmake/settings.cmake sets them."""
    text = (REPO / "cmake" / "settings.cmake").read_text()
    return {name: re.search(r'set\(%s "([^"]*)"' % name, text).group(1) for name in DEPLOYMENT}


def cmake(*args):
    run = subprocess.run(["cmake", *map(str, args)], cwd=REPO, capture_output=True, text=True, timeout=240)
    assert run.returncode == 0, run.stdout + run.stderr


def set_up(form, tree):
    run = subprocess.run([REPO / "scripts" / "setup.sh", "configure", form, tree], capture_output=True, text=True,
                         timeout=240)
    assert run.returncode == 0, run.stdout + run.stderr


def built_in(tree):
    """The deployment's settings the build carries, by cache entry."""
    text = (tree / "generated" / "build_settings.hpp").read_text()
    return {name: re.search(r'%s = "([^"]*)"' % constant, text).group(1)
            for name, (_, constant) in DEPLOYMENT.items()}


def cached(tree, name):
    return re.search("^%s:[A-Z]+=(.*)$" % name, (tree / "CMakeCache.txt").read_text(), re.M).group(1)


@pytest.mark.parametrize("form, keeps", [("release", True), ("bench", True), ("e2e", False)])
def test_configure_keeps_only_a_release_trees_deployment(tmp_path, form, keeps):
    tree = tmp_path / "tree"
    # Configured by hand with a deployment and a project option the set-up
    # does not set.
    cmake("-S", REPO, "-B", tree, "-G", "Ninja", "-DKORVEL_TESTS=OFF", "-DKORVEL_BENCH=OFF", "-DKORVEL_WERROR=OFF",
          *("-D%s=%s" % (name, value) for name, (value, _) in DEPLOYMENT.items()))
    assert built_in(tree) == {name: value for name, (value, _) in DEPLOYMENT.items()}

    set_up(form, tree)
    expected = {name: value for name, (value, _) in DEPLOYMENT.items()} if keeps else placeholders()
    assert built_in(tree) == expected, form
    assert cached(tree, "KORVEL_WERROR") == "ON", form
