"""The registry of running doorways with real doorways: each one's
registration and image record, the label its first client gives it, the
sweep at the next registration, the end of input and a local reset."""

import json
import os
import subprocess
from pathlib import Path

import pytest

from doorway_processes import (IMAGE_KEYS, REGISTRATION_KEYS, Doorway, copy_binary, image_path, ps_lstart,
                               read_record, registration_path, sha256_of, wait_for)

WORDING = "c22262250f941994"


@pytest.fixture
def state_home(korvel_env):
    return Path(korvel_env["KORVEL_HOME"])


@pytest.fixture
def doorways():
    started = []

    def start(binary, env, *args):
        d = Doorway(binary, env, *args)
        started.append(d)
        return d

    yield start
    for d in started:
        d.stop()


def test_two_doorways_register_label_sweep_and_end(tmp_path, korvel_env, state_home, doorways):
    binary = copy_binary(tmp_path / "bin")
    labelled = doorways(binary, korvel_env, "--label", "codex")
    plain = doorways(binary, korvel_env)
    labelled.ask("ping")
    plain.ask("ping")

    build = sha256_of(binary)
    home = os.path.realpath(state_home)
    for d, label in ((labelled, "codex"), (plain, "unknown")):
        reg = read_record(registration_path(state_home, d.pid), REGISTRATION_KEYS)
        image = read_record(image_path(state_home, d.pid), IMAGE_KEYS)
        assert reg["pid"] == image["pid"] == d.pid
        assert reg["started"] == image["started"] == ps_lstart(d.pid)
        assert reg["build_id"] == image["build_id"] == build
        assert reg["label"] == label
        assert reg["executable"] == str(binary)
        assert reg["client_wording"] is None
        assert image["home"] == home
        assert (image["state"], image["target_build"], image["previous_build"]) == ("running", None, None)

    # The first client's name labels the unlabelled doorway; no later name
    # changes a label, whoever gave it.
    assert "result" in plain.initialize("Claude Code")
    plain.initialize("Other Client")
    labelled.initialize("Claude Code")
    for d, label in ((labelled, "codex"), (plain, "claude-code")):
        reg = read_record(registration_path(state_home, d.pid), REGISTRATION_KEYS)
        assert (reg["label"], reg["client_wording"]) == (label, WORDING)

    # One doorway dies; the next registration sweeps what is proved gone.
    labelled.kill()
    sleeper = subprocess.Popen(["sleep", "120"])
    try:
        fake = read_record(registration_path(state_home, plain.pid), REGISTRATION_KEYS)
        fake.update(pid=sleeper.pid, started=ps_lstart(sleeper.pid))
        registration_path(state_home, sleeper.pid).write_text(json.dumps(fake, separators=(",", ":")))
        registration_path(state_home, 4000000).write_text('{"pid":4000000,"star')
        staging = state_home / "lifecycle" / "staging"
        for name in (f"{labelled.pid}-1", "abc-1", f"{plain.pid}-2"):
            (staging / name / "inner").mkdir(parents=True)
        third = doorways(binary, korvel_env)
        third.ask("ping")
        names = sorted(p.name for p in (state_home / "doorways").iterdir())
        assert names == sorted([f"{plain.pid}.json", f"{third.pid}.json"])
        images = sorted(p.name for p in (state_home / "lifecycle" / "images").iterdir())
        assert images == sorted([f"{plain.pid}.json", f"{third.pid}.json"])
        assert sorted(p.name for p in staging.iterdir()) == [f"{plain.pid}-2"]
    finally:
        sleeper.kill()
        sleeper.wait()

    # End of input removes both of a doorway's records, and only its own.
    assert third.close() == 0
    assert not registration_path(state_home, third.pid).exists()
    assert not image_path(state_home, third.pid).exists()
    assert registration_path(state_home, plain.pid).exists()
    assert plain.close() == 0
    assert list((state_home / "doorways").iterdir()) == []
    assert list((state_home / "lifecycle" / "images").iterdir()) == []


def test_a_local_reset_holds_registration_until_it_ends(tmp_path, korvel_env, state_home, doorways):
    binary = copy_binary(tmp_path / "bin")
    running = doorways(binary, korvel_env, "--label", "codex")
    running.ask("ping")
    before = read_record(registration_path(state_home, running.pid), REGISTRATION_KEYS)

    marker = state_home / "lifecycle" / "reset.json"
    marker.write_text("{}")
    fresh = doorways(binary, korvel_env)
    fresh.ask("ping")
    assert not registration_path(state_home, fresh.pid).exists()
    assert image_path(state_home, fresh.pid).exists()
    # An upkeep follows every answer before the next message is read: a
    # second answer means an upkeep of each has seen the marker.
    for doorway in (running, running, fresh):
        doorway.ask("ping")
    marker.unlink()

    assert wait_for(lambda: registration_path(state_home, fresh.pid).exists())

    def registered_anew():
        path = registration_path(state_home, running.pid)
        return path.exists() and json.loads(path.read_text())["registered_unix"] > before["registered_unix"]

    assert wait_for(registered_anew)
    reg = read_record(registration_path(state_home, running.pid), REGISTRATION_KEYS)
    assert (reg["label"], reg["started"]) == ("codex", before["started"])
    read_record(registration_path(state_home, fresh.pid), REGISTRATION_KEYS)
