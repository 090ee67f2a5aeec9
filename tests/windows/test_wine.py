"""The Windows executable under wine: the command line and the configuration
file in the Windows profile directory."""

import os
import signal
import subprocess

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_is_a_64_bit_console_executable():
    from conftest import EXE
    out = subprocess.run(["file", "-b", str(EXE)], capture_output=True, text=True).stdout
    assert "PE32+" in out and "x86-64" in out and "console" in out


def test_imports_only_dlls_that_windows_provides():
    from conftest import EXE
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", str(EXE)], capture_output=True,
                          text=True, check=True).stdout
    dlls = {line.split(":", 1)[1].strip().lower() for line in dump.splitlines()
            if line.strip().startswith("DLL Name:")}
    system = {"kernel32.dll", "user32.dll", "advapi32.dll", "ws2_32.dll", "crypt32.dll",
              "bcrypt.dll", "iphlpapi.dll", "secur32.dll", "msvcrt.dll", "shell32.dll",
              "ole32.dll", "mswsock.dll", "userenv.dll", "ntdll.dll", "gdi32.dll", "rpcrt4.dll",
              "oleaut32.dll", "shlwapi.dll", "dnsapi.dll", "ucrtbase.dll", "wldap32.dll",
              "normaliz.dll"}
    assert dlls and dlls <= system, sorted(dlls - system)


def test_help_version_and_unknown_command(wine):
    usage = wine("help")
    assert usage.returncode == 0
    assert usage.stdout.startswith(b"Usage: ferrovel [command] [flags]\n\nCommands:\n")
    assert usage.stdout.count(b"\n") == 22 and b"\r" not in usage.stdout

    version = wine("version")
    assert (version.returncode, version.stdout) == (0, b"dev (no version set)\n")

    unknown = wine("Help")
    assert unknown.returncode == 1
    assert unknown.stderr == b'ferrovel: unknown command "Help"\n\n' + usage.stdout


def test_reconfigure_writes_the_configuration_under_the_profile(wine, profile):
    r = wine("reconfigure", input=b"tok-123456789\nmy-pc\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(b"Token: Client name [")
    assert r.stdout.endswith(b"Configuration updated. Restart the client to apply changes.\n")
    written = (profile / ".ferrovel" / "client.json").read_bytes()
    assert written == (b'{\n  "serverAddr": "api.ferrovel.example",\n  "token": "tok-123456789",\n'
                       b'  "clientName": "my-pc"\n}')


def test_connect_registers_and_an_interrupt_ends_it_quietly(wine, profile, devserver):
    devserver.write_config(profile, client_name="wine pc&1", plain_http=True)
    # wine's own Ctrl+C handling announces itself on the console channel.
    proc = wine("connect", background=True, env={"WINEDEBUG": "-all,fixme+console"})
    try:
        (reg,) = devserver.wait_requests("POST", "/api/clients/", timeout=60)
        assert reg["raw_query"] == "client-name=wine+pc%261&client-os=windows"
        assert devserver.header(reg, "Authorization") == "bearer " + devserver.token
        devserver.wait_stream(timeout=30)
        # wine turns SIGINT into the console's Ctrl+C event, which the
        # program's handler takes (wine's default one would end the process
        # at once, also with status 0 under wine).
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
        assert (proc.returncode, out) == (0, b""), err
        assert b"default_ctrl_handler" not in err and b"Shutting down..." not in err, err
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate(timeout=30)
