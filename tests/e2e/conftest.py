"""Shared fixtures for the end-to-end suite: the ferrovel binary and a private
home directory for each test."""

import os
import pathlib
import subprocess

import pytest

pytest_plugins = ["fixtures.sshd", "fixtures.devserver"]

SOURCE_DIR = pathlib.Path(os.environ.get("FERROVEL_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BUILD_DIR = pathlib.Path(os.environ.get("FERROVEL_BUILD_DIR", SOURCE_DIR / "build"))
BIN = pathlib.Path(os.environ.get("FERROVEL_BIN", BUILD_DIR / "ferrovel"))


@pytest.fixture
def home(tmp_path):
    """A fresh home directory with nothing in it."""
    h = tmp_path / "home"
    h.mkdir()
    return h


@pytest.fixture
def run(home):
    """Runs the binary with HOME set to the private home; returns the
    CompletedProcess with bytes output."""

    def _run(*args, input=b"", env=None, timeout=30, cwd=None):
        e = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home), "LANG": "C.UTF-8"}
        if env:
            e.update(env)
        return subprocess.run([str(BIN), *args], input=input, capture_output=True, env=e,
                              timeout=timeout, cwd=cwd or home)

    return _run
