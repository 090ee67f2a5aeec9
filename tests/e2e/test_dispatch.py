"""Command words, help, version and unknown commands."""

import pytest



def usage_text(run):
    return run("help").stdout


def test_help_words_print_the_22_line_usage(run):
    out = run("help").stdout
    assert out.startswith(b"Usage: ferrovel [command] [flags]\n\nCommands:\n")
    assert out.endswith(b'Use "ferrovel <command> -h" for a list of flags for a command.\n')
    assert out.count(b"\n") == 22
    for word in ["-h", "-help", "--help"]:
        r = run(word)
        assert (r.returncode, r.stdout, r.stderr) == (0, out, b"")


@pytest.mark.parametrize("word", ["version", "-v", "-V", "--version"])
def test_version_of_a_development_build(run, word):
    r = run(word, "ignored", "arguments")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"dev (no version set)\n", b"")


@pytest.mark.parametrize("word,quoted", [("Help", b'"Help"'), ("VERSION", b'"VERSION"'),
                                          ('a"b\tc', b'"a\\"b\\tc"')])
def test_unknown_command(run, word, quoted):
    r = run(word)
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr == b"ferrovel: unknown command " + quoted + b"\n\n" + usage_text(run)


def test_usage_text_is_exact(run):
    out = run("help").stdout
    lines = out.split(b"\n")
    assert len(lines) == 23 and lines[-1] == b""
    assert lines[1] == b"" and lines[-3] == b""
    assert lines[6] == "                         --external-tcp     expose the port for raw TCP (DBs, SMTP, \u2026).".encode()
    for word in (b"connect", b"upgrade", b"install-service", b"tuntls", b" -help"):
        assert word not in out


def test_empty_first_argument_is_the_first_run(run):
    # Without a configuration both start the first-run prompts; with no
    # token on standard input they end the same way.
    none = run(input=b"")
    empty = run("", input=b"")
    assert (none.returncode, none.stdout, none.stderr) == (empty.returncode, empty.stdout, empty.stderr)
    assert b"unknown command" not in empty.stderr


@pytest.mark.parametrize("args", [["-x"], ["--stat"], ["-x", "more"]])
def test_dash_arguments_start_connect_not_an_unknown_command(run, args):
    r = run(*args)
    assert b"unknown command" not in r.stderr
    assert r.returncode != 0
    if b"not yet available" not in r.stderr:
        assert r.returncode == 2  # the flag parser of connect rejects them


@pytest.mark.parametrize("word", ["Help", "VERSION", "Connect", "Reconfigure", "STATUS", "status ", " help", "x"])
def test_words_match_exactly(run, word):
    r = run(word)
    assert r.returncode == 1
    assert r.stderr.startswith(b"ferrovel: unknown command ")


def test_unknown_command_quotes_like_go(run):
    r = run("caf\u00e9\x01\\")
    assert r.stderr.startswith(b'ferrovel: unknown command "caf\xc3\xa9\\x01\\\\"\n\nUsage: ')
