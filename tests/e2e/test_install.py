"""`cmake --install` of the build tree the binary under test came from."""

import os
import subprocess

from conftest import korvel_binary


def test_install_puts_korvel_in_bin(tmp_path, korvel_version):
    prefix = tmp_path / "prefix"
    r = subprocess.run(["cmake", "--install", str(korvel_binary().parent), "--prefix", str(prefix)],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    installed = prefix / "bin" / "korvel"
    assert os.access(installed, os.X_OK)
    env = {k: v for k, v in os.environ.items() if not k.startswith("KORVEL_")}
    env["HOME"] = str(tmp_path)
    run = subprocess.run([str(installed), "--version"], env=env, capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stdout) == (0, "korvel %s\n" % korvel_version)
