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
