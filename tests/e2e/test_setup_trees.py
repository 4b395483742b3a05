"""scripts/setup.sh's configure: every tree is configured whole, with Ninja,
but a Release tree keeps the deployment's settings it was given (it is the
one installed), while a test tree is back at the placeholders its tests
expect. A setting no deployment gave follows cmake/settings.cmake. Each test
configures a scratch tree of its own, as the README makes one, and builds
nothing."""

import os
import re
import shutil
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
DEPLOYED = {name: value for name, (value, _) in DEPLOYMENT.items()}
DEPLOYMENT_ARGS = ["-D%s=%s" % item for item in DEPLOYED.items()]

# What a Release tree's configure reads.
CONFIGURE_INPUTS = ("CMakeLists.txt", "cmake/", "src/", "assets/", "scripts/")


def placeholders(source=REPO):
    """The deployment's defaults, as cmake/settings.cmake gives them."""
    text = (source / "cmake" / "settings.cmake").read_text()
    return {name: re.search(r'\(%s "([^"]*)"' % name, text).group(1) for name in DEPLOYMENT}


def run(command, cwd, env=None):
    done = subprocess.run(list(map(str, command)), cwd=cwd, env=env, capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stdout + done.stderr


def cmake_as_the_readme_does(tree, *args, source=REPO):
    """A plain configure: no generator named, so CMake picks its own."""
    env = {key: value for key, value in os.environ.items() if key != "CMAKE_GENERATOR"}
    run(["cmake", "-S", source, "-B", tree, "-DKORVEL_TESTS=OFF", "-DKORVEL_BENCH=OFF", *args], source, env)
    assert cached(tree, "CMAKE_GENERATOR") == "Unix Makefiles"


def set_up(form, tree, source=REPO):
    run([source / "scripts" / "setup.sh", "configure", form, tree], source)
    assert cached(tree, "CMAKE_GENERATOR") == "Ninja", form


def built_in(tree):
    """The deployment's settings the build carries, by cache entry."""
    text = (tree / "generated" / "build_settings.hpp").read_text()
    return {name: re.search(r'%s = "([^"]*)"' % constant, text).group(1)
            for name, (_, constant) in DEPLOYMENT.items()}


def cached(tree, name):
    return re.search("^%s:[A-Z]+=(.*)$" % name, (tree / "CMakeCache.txt").read_text(), re.M).group(1)


@pytest.mark.parametrize("form, keeps", [("release", True), ("bench", True), ("e2e", False), ("asan", False),
                                         ("tsan", False)])
def test_configure_keeps_only_a_release_trees_deployment(tmp_path, form, keeps):
    tree = tmp_path / "tree"
    # With a deployment and a project option the set-up does not set.
    cmake_as_the_readme_does(tree, "-DKORVEL_WERROR=OFF", *DEPLOYMENT_ARGS)
    assert built_in(tree) == DEPLOYED

    set_up(form, tree)
    assert built_in(tree) == (DEPLOYED if keeps else placeholders()), form
    assert cached(tree, "KORVEL_WERROR") == "ON", form


@pytest.mark.parametrize("made_by, deployed", [("cmake", False), ("cmake", True), ("setup", False)])
def test_a_changed_default_reaches_a_tree_no_deployment_set(tmp_path, made_by, deployed):
    source, tree = tmp_path / "source", tmp_path / "tree"
    files = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard", *CONFIGURE_INPUTS],
                           cwd=REPO, capture_output=True, text=True, check=True).stdout.splitlines()
    for name in files:
        (source / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(REPO / name, source / name)
    if made_by == "cmake":
        cmake_as_the_readme_does(tree, *(DEPLOYMENT_ARGS if deployed else []), source=source)
    else:
        set_up("release", tree, source=source)

    settings = source / "cmake" / "settings.cmake"
    text = settings.read_text()
    changed = {name: value + "-next" for name, value in placeholders(source).items()}
    for name, value in placeholders(source).items():
        text = text.replace('(%s "%s"' % (name, value), '(%s "%s"' % (name, changed[name]))
    settings.write_text(text)
    assert placeholders(source) == changed

    set_up("release", tree, source=source)
    assert built_in(tree) == (DEPLOYED if deployed else changed)
