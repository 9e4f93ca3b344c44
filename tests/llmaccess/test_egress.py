"""Consent before a prompt leaves the machine.

Endpoints are only judged here: no request is sent anywhere.
"""

from __future__ import annotations

import builtins
import io
import os
import pty
import select
import sys
import textwrap
import time

import pytest

from torvel_platform.llm import egress

ENV = "TORVEL_LLM_EGRESS"
PRODUCT = "your product's design data and run history"
NOT_CONFIRMED = "not sent (you did not confirm)"
REAL_PROMPT = egress._prompt  # the tests below rebind the module's own


def non_interactive(sent, host):
    return (f"This sends {sent} to {host} (a remote LLM endpoint).\n"
            "  To allow it: set TORVEL_LLM_EGRESS=allow, or run interactively and confirm.")


class Str(str):
    pass


class FakeStdin:
    """Standard input whose terminal test answers what the test says."""

    def __init__(self, answer):
        self.answer = answer

    def isatty(self):
        return self.answer


@pytest.fixture
def opened(monkeypatch):
    """Records every file opened through the interpreter's open()."""
    calls = []
    real_open = builtins.open

    def recording_open(file, *args, **kwargs):
        calls.append((file, args, kwargs))
        return real_open(file, *args, **kwargs)

    monkeypatch.setattr(builtins, "open", recording_open)
    return calls


@pytest.fixture
def scripted(monkeypatch):
    """Rebinds the module's _prompt: records each question, answers from a list."""
    questions = []

    def install(answer):
        def fake_prompt(question):
            questions.append(question)
            return answer
        monkeypatch.setattr(egress, "_prompt", fake_prompt)
        return questions

    return install


# ---------------------------------------------------------------- local or remote


@pytest.mark.parametrize("base_url", [
    "localhost:11434",
    "http://LOCALHOST:11434/api",
    "http://user:pw@LocalHost:11434",
    "ollama.localhost:11434",
    "http://localhost.:8000",
    "http://127.0.0.2:8080",
    "http://[::1]:8000",
    "[::1]:8000",
    "http://[::ffff:127.0.0.1]:8000",
    "https://.localhost",
])
def test_local_endpoints_pass_silently(base_url, monkeypatch, capsys, scripted):
    questions = scripted("n")
    monkeypatch.setenv(ENV, "deny")  # a local endpoint never reads it
    assert egress.is_local_endpoint(base_url) is True
    assert egress.confirm_egress(base_url, "ask", interactive=True) == (True, "")
    assert capsys.readouterr() == ("", "")
    assert questions == []


@pytest.mark.parametrize("base_url, host", [
    ("http://ollama.localhost.:11434", "ollama.localhost."),
    ("http://0.0.0.0:11434", "0.0.0.0"),
    ("http://127.1:11434", "127.1"),
    ("10.0.0.5:8000", "10.0.0.5"),
    ("ollama:11434", "ollama"),
    ("https://api.example.com/v1", "api.example.com"),
    ("http://[fe80::1%25eth0]:80", "fe80::1%25eth0"),
    # No host can be read: the messages name the base URL exactly as passed.
    ("", ""),
    ("   ", "   "),
    ("http://", "http://"),
])
def test_remote_endpoints_are_refused_without_consent(base_url, host, capsys):
    assert egress.is_local_endpoint(base_url) is False
    assert egress.confirm_egress(base_url, "ask", interactive=False) == (False, non_interactive(PRODUCT, host))
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize("base_url, host", [
    ("  http://User@Ollama.Example:1/x  ", "ollama.example"),
    ("localhost:11434", "localhost"),
    ("ftp://h://x", "h"),
    ("h/with://later", ""),  # "://" anywhere: taken as it stands, and no host is read
    ("[::1]", "::1"),
    ("", ""),
    ("http://:80", ""),
])
def test_host_of(base_url, host):
    assert egress.host_of(base_url) == host


@pytest.mark.parametrize("host, local", [
    ("localhost", True), ("LOCALHOST.", True), (".localhost", True), ("a.b.localhost", True),
    (" localhost", False), ("", False), ("localhost..", False), ("xlocalhost", False),
    ("127.255.0.1", True), ("::1", True), ("::1%lo", True), ("::ffff:127.0.0.9", True),
    ("::ffff:10.0.0.1", False), ("::2", False), ("127.1", False), ("128.0.0.1", False),
])
def test_is_local_host(host, local):
    assert egress.is_local_host(host) is local


@pytest.mark.parametrize("base_url", ["http://[::1", "[::1:8000", "http://[nothost]:1"])
def test_unparseable_base_url_raises_before_anything_is_printed(base_url, capsys, scripted):
    questions = scripted("y")
    with pytest.raises(ValueError):
        egress.confirm_egress(base_url, "ask", interactive=True)
    assert capsys.readouterr() == ("", "")
    assert questions == []


# ---------------------------------------------------------------- consent from the environment


@pytest.mark.parametrize("value", ["allow", "yes", "1", "true", " TRUE ", "ALLOW", "\tYes \n"])
@pytest.mark.parametrize("interactive", [False, True, None])
def test_consent_word_passes_a_remote_endpoint(value, interactive, monkeypatch, capsys, scripted):
    questions = scripted("n")
    monkeypatch.setenv(ENV, value)
    assert egress.confirm_egress("https://api.example.com", "certify", interactive=interactive) == (True, "")
    assert capsys.readouterr() == ("", "")
    assert questions == []


@pytest.mark.parametrize("value, shown", [
    ("0", "'0'"), ("false", "'false'"), ("no", "'no'"), ("  No ", "'no'"), ("DENY", "'deny'"),
    ("y", "'y'"), ("it's", '"it\'s"'), ("a'b\"c", "'a\\'b\"c'"), ("x\x01y", "'x\\x01y'"),
    ("back\\slash", "'back\\\\slash'"),
])
@pytest.mark.parametrize("interactive", [True, False, None])
def test_other_values_refuse_from_the_environment(value, shown, interactive, monkeypatch, capsys, scripted):
    questions = scripted("y")
    monkeypatch.setenv(ENV, value)
    ok, message = egress.confirm_egress("https://api.example.com:443/v1", "ask", interactive=interactive)
    assert ok is False
    assert message == f"LLM egress is set to TORVEL_LLM_EGRESS={shown}; refusing to send to api.example.com."
    assert capsys.readouterr() == ("", "")
    assert questions == []


def test_environment_refusal_names_the_base_url_when_no_host_is_read(monkeypatch):
    monkeypatch.setenv(ENV, "no")
    assert egress.confirm_egress("  ", "ask")[1] == "LLM egress is set to TORVEL_LLM_EGRESS='no'; refusing to send to   ."


@pytest.mark.parametrize("value", [None, "", "   ", "\t\n"])
def test_blank_or_unset_variable_goes_on_to_ask(value, monkeypatch, capsys, scripted):
    questions = scripted("y")
    if value is None:
        monkeypatch.delenv(ENV, raising=False)
    else:
        monkeypatch.setenv(ENV, value)
    assert egress.confirm_egress("10.0.0.5:8000", "ask", interactive=False) == (
        False, non_interactive(PRODUCT, "10.0.0.5"))
    assert egress.confirm_egress("10.0.0.5:8000", "ask", interactive=True) == (True, "")
    assert questions == ["Send it to 10.0.0.5? [y/N] "]


def test_seams_are_read_at_each_call(monkeypatch):
    monkeypatch.setattr(egress, "EGRESS_ENV", "OTHER_CONSENT")
    monkeypatch.setenv("OTHER_CONSENT", "ok")
    monkeypatch.setattr(egress, "_ALLOW", {"ok"})
    assert egress.confirm_egress("10.0.0.5", "ask", interactive=False) == (True, "")
    monkeypatch.setenv("OTHER_CONSENT", "allow")
    assert egress.confirm_egress("10.0.0.5", "ask", interactive=False)[1] == (
        "LLM egress is set to OTHER_CONSENT='allow'; refusing to send to 10.0.0.5.")
    monkeypatch.delenv("OTHER_CONSENT")
    monkeypatch.setattr(egress, "_what_is_sent", lambda feature: f"<{feature}>")
    monkeypatch.setattr(egress, "host_of", lambda base_url: "elsewhere")
    assert egress.confirm_egress("10.0.0.5", "ask", interactive=False)[1] == (
        "This sends <ask> to elsewhere (a remote LLM endpoint).\n"
        "  To allow it: set OTHER_CONSENT=allow, or run interactively and confirm.")
    # is_local_endpoint reaches host_of and is_local_host through the module too.
    monkeypatch.setattr(egress, "is_local_host", lambda host: host == "elsewhere")
    assert egress.is_local_endpoint("10.0.0.5") is True
    assert egress.confirm_egress("10.0.0.5", "ask", interactive=False) == (True, "")
    monkeypatch.setattr(egress, "is_local_endpoint", lambda base_url: False)
    assert egress.confirm_egress("localhost", "ask", interactive=False)[0] is False


# ---------------------------------------------------------------- what is sent


@pytest.mark.parametrize("feature, sent", [
    ("ask", PRODUCT), ("brief", PRODUCT),
    ("certify", "the regulation document and the release's facts"),
    ("Ask", "your data"), (" ask", "your data"), ("", "your data"), ("chat", "your data"),
])
def test_what_is_sent(feature, sent):
    assert egress._what_is_sent(feature) == sent
    assert egress.confirm_egress("10.0.0.5", feature, interactive=False)[1] == non_interactive(sent, "10.0.0.5")


# ---------------------------------------------------------------- the terminal


def test_no_terminal_refuses_without_opening_or_printing(monkeypatch, capsys, opened, scripted):
    questions = scripted("y")
    for answer in (False, None):
        monkeypatch.setattr(sys, "stdin", FakeStdin(answer))
        assert egress.confirm_egress("10.0.0.5", "ask") == (False, non_interactive(PRODUCT, "10.0.0.5"))
    assert [c for c in opened if c[0] == "/dev/tty"] == []
    assert capsys.readouterr() == ("", "")
    assert questions == []


@pytest.mark.parametrize("tty", [True, False])
def test_an_explicit_interactive_skips_the_terminal_test(tty, monkeypatch, capsys, opened, scripted):
    questions = scripted("y")
    monkeypatch.setattr(sys, "stdin", FakeStdin(tty))
    assert egress.confirm_egress("10.0.0.5", "ask", interactive=False) == (False, non_interactive(PRODUCT, "10.0.0.5"))
    assert capsys.readouterr() == ("", "")
    assert egress.confirm_egress("10.0.0.5", "ask", interactive=True) == (True, "")
    assert capsys.readouterr().out == f"\n⚠ ask would send {PRODUCT} to 10.0.0.5 (a remote LLM endpoint).\n"
    assert questions == ["Send it to 10.0.0.5? [y/N] "]
    assert [c for c in opened if c[0] == "/dev/tty"] == []


def test_terminal_without_a_controlling_tty_refuses(monkeypatch, capsys, scripted):
    questions = scripted("y")
    monkeypatch.setattr(sys, "stdin", FakeStdin(True))
    real_open = builtins.open

    def no_tty(file, *args, **kwargs):
        if file == "/dev/tty":
            raise OSError(6, "No such device or address", "/dev/tty")
        return real_open(file, *args, **kwargs)

    monkeypatch.setattr(builtins, "open", no_tty)
    assert egress.confirm_egress("10.0.0.5", "brief") == (False, non_interactive(PRODUCT, "10.0.0.5"))
    assert capsys.readouterr() == ("", "")
    assert questions == []


def test_terminal_with_a_tty_asks_and_closes_it(monkeypatch, capsys, scripted):
    questions = scripted("yes")
    monkeypatch.setattr(sys, "stdin", FakeStdin(True))
    handles = []

    class Tty:
        closed = False

        def close(self):
            self.closed = True

    def fake_open(file, *args, **kwargs):
        assert file == "/dev/tty"
        assert args in (("r",), ()) and kwargs == {}
        handles.append(Tty())
        return handles[-1]

    monkeypatch.setattr(builtins, "open", fake_open)
    assert egress.confirm_egress("10.0.0.5", "ask") == (True, "")
    assert len(handles) == 1 and handles[0].closed
    assert questions == ["Send it to 10.0.0.5? [y/N] "]


def test_terminal_test_failures_reach_the_caller(monkeypatch, scripted):
    scripted("y")
    monkeypatch.setattr(sys, "stdin", FakeStdin(1))
    with pytest.raises(TypeError):
        egress.confirm_egress("10.0.0.5", "ask")
    closed = io.StringIO()
    closed.close()
    monkeypatch.setattr(sys, "stdin", closed)
    with pytest.raises(ValueError):
        egress.confirm_egress("10.0.0.5", "ask")
    # An explicit answer needs no terminal test.
    assert egress.confirm_egress("10.0.0.5", "ask", interactive=True) == (True, "")


@pytest.mark.parametrize("line, ok", [
    ("y\n", True), ("Yes\n", True), ("  YES \n", True), ("Y", True),
    ("ye\n", False), ("n\n", False), ("no\n", False), ("\n", False), ("", False), ("yess\n", False),
])
@pytest.mark.parametrize("readline", [True, False])
def test_the_question_on_the_standard_streams(line, ok, readline, monkeypatch, capsys):
    if readline:
        import readline as _  # noqa: F401
    else:
        monkeypatch.delitem(sys.modules, "readline", raising=False)
    monkeypatch.setattr(sys, "stdin", io.StringIO(line))
    expected = (True, "") if ok else (False, NOT_CONFIRMED)
    assert egress.confirm_egress("http://10.0.0.5:8000", "certify", interactive=True) == expected
    out = capsys.readouterr().out
    assert out == ("\n⚠ certify would send the regulation document and the release's facts to 10.0.0.5 "
                   "(a remote LLM endpoint).\nSend it to 10.0.0.5? [y/N] ")


def test_question_names_the_base_url_and_feature_as_passed(capsys, scripted):
    questions = scripted("")
    assert egress.confirm_egress("", " Ask ", interactive=True) == (False, NOT_CONFIRMED)
    assert capsys.readouterr().out == "\n⚠  Ask  would send your data to  (a remote LLM endpoint).\n"
    assert questions == ["Send it to ? [y/N] "]


@pytest.mark.parametrize("raised", [EOFError, KeyboardInterrupt, OSError])
def test_prompt_gives_empty_answer_when_none_can_be_read(raised, monkeypatch):
    def failing_input(prompt):
        raise raised()

    monkeypatch.setattr(builtins, "input", failing_input)
    assert egress._prompt("Send? ") == ""
    assert egress.confirm_egress("10.0.0.5", "ask", interactive=True) == (False, NOT_CONFIRMED)


def test_prompt_trims_and_lowercases(monkeypatch):
    seen = []
    monkeypatch.setattr(builtins, "input", lambda prompt: seen.append(prompt) or "  MAYBE\t")
    assert egress._prompt("Q? ") == "maybe"
    assert seen == ["Q? "]
    monkeypatch.setattr(builtins, "input", lambda prompt: (_ for _ in ()).throw(RuntimeError("boom")))
    with pytest.raises(RuntimeError, match="boom"):
        egress._prompt("Q? ")


def test_consent_is_never_remembered(scripted):
    scripted("y")
    assert egress.confirm_egress("10.0.0.5", "ask", interactive=True) == (True, "")
    assert egress.confirm_egress("10.0.0.5", "ask", interactive=False)[0] is False
    scripted("n")
    assert egress.confirm_egress("10.0.0.5", "ask", interactive=True) == (False, NOT_CONFIRMED)


# ---------------------------------------------------------------- arguments


@pytest.mark.parametrize("call, message", [
    (lambda: egress.confirm_egress(None, "ask"), "Argument 'base_url' has incorrect type (expected str, got NoneType)"),
    (lambda: egress.confirm_egress("h", 1), "Argument 'feature' has incorrect type (expected str, got int)"),
    (lambda: egress.confirm_egress("h", "ask", interactive=1),
     "Argument 'interactive' has incorrect type (expected bool, got int)"),
    (lambda: egress.confirm_egress("h", "ask", interactive="yes"),
     "Argument 'interactive' has incorrect type (expected bool, got str)"),
    (lambda: egress.host_of(b"h"), "Argument 'base_url' has incorrect type (expected str, got bytes)"),
    (lambda: egress.is_local_host(None), "Argument 'host' has incorrect type (expected str, got NoneType)"),
    (lambda: egress.is_local_endpoint(1), "Argument 'base_url' has incorrect type (expected str, got int)"),
    (lambda: egress._what_is_sent(None), "Argument 'feature' has incorrect type (expected str, got NoneType)"),
    (lambda: REAL_PROMPT(1), "Argument 'prompt' has incorrect type (expected str, got int)"),
])
def test_wrong_types_are_refused_before_anything_is_done(call, message, monkeypatch, capsys, scripted):
    questions = scripted("y")
    monkeypatch.setenv(ENV, "allow")
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message
    assert capsys.readouterr() == ("", "")
    assert questions == []


def test_string_subclass_and_extra_positional_refused():
    with pytest.raises(TypeError) as err:
        egress.confirm_egress(Str("localhost"), "ask")
    assert str(err.value) == "Argument 'base_url' has incorrect type (expected str, got Str)"
    assert "Subclasses of built-in types are refused" in "".join(err.value.__notes__)
    with pytest.raises(TypeError):
        egress.confirm_egress("localhost", "ask", True)
    assert egress.confirm_egress(base_url="localhost", feature="ask") == (True, "")


def test_module_constants():
    assert egress.EGRESS_ENV == "TORVEL_LLM_EGRESS"
    assert egress._ALLOW == {"allow", "yes", "1", "true"}


# ---------------------------------------------------------------- a real terminal


CHILD = textwrap.dedent("""
    from torvel_platform.llm.egress import confirm_egress
    print("RESULT", confirm_egress("http://10.0.0.5:8000", "certify"))
""")


def _run_on_pty(answer: str, preload: str = "") -> tuple[str, str]:
    """Runs the child on a pseudo-terminal, its standard error on a pipe of its
    own; gives (what the terminal showed, what went to standard error)."""
    env = {k: v for k, v in os.environ.items() if k != ENV}
    err_read, err_write = os.pipe()
    pid, fd = pty.fork()
    if pid == 0:  # child: a fresh interpreter with the pty as its controlling terminal
        try:
            os.dup2(err_write, 2)
            os.execve(sys.executable, [sys.executable, "-c", preload + CHILD], env)
        finally:
            os._exit(127)
    os.close(err_write)
    output = b""
    errors = b""
    answered = False
    deadline = time.monotonic() + 60
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd, err_read], [], [], 0.5)
            if err_read in ready:
                errors += os.read(err_read, 4096)
            if fd in ready:
                try:
                    chunk = os.read(fd, 4096)
                except OSError:  # the child has gone and closed the terminal
                    break
                if not chunk:
                    break
                output += chunk
            if not answered and b"[y/N] " in output + errors:
                os.write(fd, answer.encode() + b"\n")
                answered = True
    finally:
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass
        os.waitpid(pid, 0)
        os.close(fd)
        os.close(err_read)
    return output.decode().replace("\r\n", "\n"), errors.decode()


# Without the readline module the interpreter's line input writes its prompt to
# standard error when it reads from a terminal; the question must still reach
# standard output, as the rest of the exchange does.
@pytest.mark.parametrize("answer, result, preload", [
    ("yes", "(True, '')", ""),
    ("n", f"(False, '{NOT_CONFIRMED}')", ""),
    ("y", "(True, '')", "import readline\n"),
])
def test_a_person_at_a_real_terminal(answer, result, preload):
    out, err = _run_on_pty(answer, preload)
    assert out == ("\n⚠ certify would send the regulation document and the release's facts to 10.0.0.5 "
                   f"(a remote LLM endpoint).\nSend it to 10.0.0.5? [y/N] {answer}\nRESULT {result}\n")
    assert err == ""
