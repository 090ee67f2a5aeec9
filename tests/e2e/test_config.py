"""The configuration file and the reconfigure command."""

import os
import stat

import pytest

DEFAULT_SERVER = os.environ.get("FERROVEL_DEFAULT_SERVER", "api.ferrovel.example")
DONE = b"Configuration updated. Restart the client to apply changes.\n"


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def write_config(home, text, mode_bits=0o600):
    d = home / ".ferrovel"
    d.mkdir(mode=0o700, exist_ok=True)
    p = d / "client.json"
    p.write_bytes(text if isinstance(text, bytes) else text.encode())
    os.chmod(p, mode_bits)
    return p


def hostname_default():
    name = os.uname().nodename
    if len(name) > 5 and name.endswith(".local"):
        name = name[: -len(".local")]
    return name


def test_reconfigure_without_a_file_creates_directory_and_file(run, home):
    r = run("reconfigure", input=b"tok-123456\nmy box\n")
    path = home / ".ferrovel" / "client.json"
    assert r.returncode == 0, r.stderr
    assert r.stderr == b""
    assert r.stdout == (b"Token: Client name [" + hostname_default().encode() + b"]: "
                        + b"Config saved to " + str(path).encode() + b"\n" + DONE)
    assert path.read_bytes() == (b'{\n  "serverAddr": "' + DEFAULT_SERVER.encode()
                                 + b'",\n  "token": "tok-123456",\n  "clientName": "my box"\n}')
    assert mode(home / ".ferrovel") == 0o700
    assert mode(path) == 0o600
    assert sorted(os.listdir(home / ".ferrovel")) == ["client.json"]


def test_enter_keeps_the_stored_values_and_fills_defaults(run, home):
    path = write_config(home, '{"token":"abcdefghijkl","certDir":"c:\\\\certs","acmeUseStaging":true,'
                              '"behindProxy":true,"unknown":1}', 0o644)
    r = run("reconfigure", input=b"\n\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(b"Token [abcd...ijkl]: Client name [" + hostname_default().encode() + b"]: ")
    assert r.stdout.endswith(DONE)
    assert path.read_bytes() == (b'{\n  "serverAddr": "' + DEFAULT_SERVER.encode() + b'",\n'
                                 b'  "token": "abcdefghijkl",\n'
                                 b'  "clientName": "' + hostname_default().encode() + b'",\n'
                                 b'  "certDir": "c:\\\\certs",\n'
                                 b'  "acmeUseStaging": true,\n'
                                 b'  "behindProxy": true\n}')
    assert mode(path) == 0o600


def test_answers_replace_token_and_name_and_text_is_escaped(run, home):
    path = write_config(home, '{"serverAddr":"http://127.0.0.1:9","token":"old-token","clientName":"old"}')
    r = run("reconfigure", input=b"  new<&>token \r\n  A&B \n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(b"Token [old-...oken]: Client name [old]: ")
    assert path.read_bytes() == (b'{\n  "serverAddr": "http://127.0.0.1:9",\n'
                                 b'  "token": "new\\u003c\\u0026\\u003etoken",\n'
                                 b'  "clientName": "A\\u0026B"\n}')


@pytest.mark.parametrize("token,shown", [(b"abcdefghi", b"abcd...fghi"), (b"abcdefgh", b"..."),
                                         (b"abcd", b"..."), (b"abc", b"..."), (b"x", b"...")])
def test_stored_token_in_the_prompt(run, home, token, shown):
    write_config(home, b'{"token":"' + token + b'","clientName":"n"}')
    r = run("reconfigure", input=b"")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(b"Token [" + shown + b"]: Client name [n]: ")
    if len(token) <= 8:
        assert token not in r.stdout.split(b"Config saved")[0]


def test_no_token_is_an_error_and_writes_nothing(run, home):
    r = run("reconfigure", input=b"   \n")
    assert (r.returncode, r.stdout, r.stderr) == (1, b"Token: ", b"Token is required\n")
    assert not (home / ".ferrovel").exists()


@pytest.mark.parametrize("content", [b"", b"{", b"[]", b'{"token": 5}', b"garbage"])
def test_invalid_file_counts_as_none(run, home, content):
    path = write_config(home, content)
    r = run("reconfigure", input=b"fresh-token\n\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(b"Token: ")
    assert b'"token": "fresh-token"' in path.read_bytes()


def test_null_file_is_an_empty_record(run, home):
    write_config(home, b"null")
    r = run("reconfigure", input=b"\n")
    # An empty record has no token to keep.
    assert (r.returncode, r.stdout, r.stderr) == (1, b"Token: ", b"Token is required\n")


def test_no_home_directory_uses_the_working_directory(run, home, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    r = run("reconfigure", input=b"tok-abcdef\nbox\n", env={"HOME": ""}, cwd=work)
    assert r.returncode == 0, r.stderr
    assert b"Config saved to .ferrovel/client.json\n" in r.stdout
    assert (work / ".ferrovel" / "client.json").read_bytes() == (
        b'{\n  "serverAddr": "' + DEFAULT_SERVER.encode() + b'",\n  "token": "tok-abcdef",\n  "clientName": "box"\n}')
    assert mode(work / ".ferrovel") == 0o700
    assert mode(work / ".ferrovel" / "client.json") == 0o600
    assert not (home / ".ferrovel").exists()

    # And it is read from there again.
    r = run("reconfigure", input=b"\n\n", env={"HOME": ""}, cwd=work)
    assert r.stdout.startswith(b"Token [tok-...cdef]: Client name [box]: ")


def test_directory_that_cannot_be_created(run, home):
    (home / ".ferrovel").write_bytes(b"a file, not a directory")
    r = run("reconfigure", input=b"tok-abcdef\nbox\n")
    assert r.returncode == 1
    assert r.stderr == (b"Failed to save config: failed to create config directory: mkdir "
                        + str(home / ".ferrovel").encode() + b": not a directory\n")


def test_file_that_cannot_be_replaced(run, home):
    (home / ".ferrovel" / "client.json").mkdir(parents=True)
    (home / ".ferrovel" / "client.json" / "x").write_bytes(b"")
    r = run("reconfigure", input=b"tok-abcdef\nbox\n")
    assert r.returncode == 1
    assert r.stderr.startswith(b"Failed to save config: failed to write config: rename ")
    # Nothing but the obstacle is left behind.
    assert os.listdir(home / ".ferrovel") == ["client.json"]


NO_CONFIG = b"No client config found. Run 'ferrovel' first to set up.\n"


@pytest.mark.parametrize("args", [["list"], ["list", "--json"], ["delete", "x.example"], ["rename", "new-name"],
                                  ["add", "a.example", "80"]])
@pytest.mark.parametrize("content", [None, b"", b'{"token":', b'{"clientName": false}'])
def test_commands_that_need_a_configuration(run, home, args, content):
    if content is not None:
        write_config(home, content)
    r = run(*args)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", NO_CONFIG)
    if content is not None:
        assert (home / ".ferrovel" / "client.json").read_bytes() == content
