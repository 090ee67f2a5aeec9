"""Runs the cross-built ferrovel.exe under wine with a fresh wine prefix."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

# The local control server's fixtures, shared with the end-to-end suite.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "e2e"))
pytest_plugins = ["fixtures.sshd", "fixtures.devserver"]

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
EXE = pathlib.Path(os.environ.get("FERROVEL_EXE", SOURCE_DIR / "build-windows" / "ferrovel.exe"))


@pytest.fixture(scope="session")
def wineprefix(tmp_path_factory):
    if shutil.which("wine") is None:
        pytest.fail("wine is not installed (scripts/setup installs it)")
    if not EXE.exists():
        pytest.fail(f"{EXE} does not exist: run scripts/build-windows first")
    prefix = tmp_path_factory.mktemp("wineprefix")
    env = wine_env(prefix)
    subprocess.run(["wineboot", "--init"], env=env, capture_output=True, timeout=300, check=True)
    # The prefix's wine server and its service processes stay up between the
    # tests' programs (they would otherwise stop and start again around each
    # one, seconds every time). The services are started here, away from the
    # output pipes of the tests' programs, which they would keep open.
    quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    subprocess.run(["wineserver", "--persistent"], env=env, timeout=60, check=True, **quiet)
    subprocess.run(["wine", "cmd", "/c", "exit"], env=env, timeout=120, check=True, **quiet)
    yield prefix
    # The wine server of this prefix was started for these tests only.
    subprocess.run(["wineserver", "-k"], env=env, capture_output=True, timeout=60)


def wine_env(prefix):
    return {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": os.environ.get("HOME", "/root"),
        "WINEPREFIX": str(prefix),
        "WINEDEBUG": "-all",
        "WINEDLLOVERRIDES": "mscoree,mshtml=",
        "LANG": "C.UTF-8",
    }


@pytest.fixture
def profile(wineprefix):
    """The Windows profile directory of the prefix's user, emptied of our
    configuration before each test."""
    users = pathlib.Path(wineprefix) / "drive_c" / "users"
    user = next(p for p in users.iterdir() if p.name != "Public")
    shutil.rmtree(user / ".ferrovel", ignore_errors=True)
    return user


@pytest.fixture
def wine(wineprefix, profile):
    def _run(*args, input=b"", env=None, timeout=60, background=False):
        e = wine_env(wineprefix)
        if env:
            e.update(env)
        if background:
            return subprocess.Popen(["wine", str(EXE), *args], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=e)
        return subprocess.run(["wine", str(EXE), *args], input=input, capture_output=True, env=e,
                              timeout=timeout)

    return _run
