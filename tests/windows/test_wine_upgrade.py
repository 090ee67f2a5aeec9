"""`upgrade` run from the installed copy: Windows keeps the running image
from being deleted or overwritten (wine does too), so the old copy is moved
aside, the new one takes its name, and a later start removes the old one."""

import shutil
import subprocess

from conftest import EXE, wine_env

DRIVER = EXE.parent / "ferrovel_upgrade_driver.exe"


def test_the_running_installed_copy_is_replaced_and_removed_on_a_later_start(wineprefix, profile):
    installed = profile / "AppData" / "Local" / "ferrovel" / "ferrovel.exe"
    old = installed.with_name("ferrovel.exe.old")
    installed.parent.mkdir(parents=True, exist_ok=True)
    old.unlink(missing_ok=True)
    shutil.copyfile(DRIVER, installed)
    env = wine_env(wineprefix)

    # The driver runs from the installed path and replaces itself with the
    # real executable through the upgrade's own steps.
    r = subprocess.run(["wine", str(installed), str(EXE)], capture_output=True, env=env, timeout=120)
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert r.stdout.replace(b"\r\n", b"\n") == (b"Running: scoop update && scoop update ferrovel\n"
                                                b"Updated to v9.9.9\nreplaced\n")
    assert installed.read_bytes() == EXE.read_bytes()
    assert old.read_bytes() == DRIVER.read_bytes()
    assert not installed.with_name("ferrovel.exe.update").exists()

    # Any later start of the program removes the copy that was set aside.
    v = subprocess.run(["wine", str(installed), "version"], capture_output=True, env=env, timeout=120)
    assert v.returncode == 0, v.stderr
    assert not old.exists()
