import base64
import dataclasses
import errno
import os
import signal
import sys
import threading
from pathlib import Path

import pytest

from torvel_platform.core import container_tools as ct

REF = "lab/cfd:2"
REFUSAL_TAIL = ". Torvel does not run a foreign architecture, so the pull is refused."
HINT = (
    "Docker's credential helper failed, so the pull never ran. This is not an image problem.\n"
    "   Try: docker logout <registry>, or clear ~/.docker/config.json and restart Docker Desktop."
)


def manifest_list(*platforms):
    return {"manifests": [{"digest": f"sha256:{i}", "platform": p} for i, p in enumerate(platforms)]}


def linux(arch, **extra):
    return {"os": "linux", "architecture": arch, **extra}


# ---------------------------------------------------------------- architectures


@pytest.mark.parametrize(
    "reported, arch",
    [("x86_64", "amd64"), ("AMD64", "amd64"), ("amd64", "amd64"), ("aarch64", "arm64"),
     ("arm64", "arm64"), ("armv7l", "armv7l"), ("ppc64le", "ppc64le"), ("S390X", "s390x"), ("", "")],
)
def test_host_machine_arch(machine, reported, arch):
    machine(reported)
    assert ct.host_machine_arch() == arch


@pytest.mark.parametrize(
    "stdout, exit_status, arch",
    [("AMD64\n", 0, "amd64"), ("arm64", 1, "arm64"), ("", 1, None), (" \n\t", 0, None)],
)
def test_local_image_arch_reads_the_inspection(docker, stdout, exit_status, arch):
    docker.configure(override={"image inspect": {"stdout": stdout, "exit": exit_status}})
    assert ct.local_image_arch(REF) == arch
    assert docker.calls() == [["image", "inspect", REF, "--format", "{{.Architecture}}"]]


@pytest.mark.parametrize(
    "host, image_arch, flags",
    [
        ("aarch64", "arm64", []),
        ("aarch64", "amd64", ["--platform", "linux/amd64"]),
        ("x86_64", "arm64", ["--platform", "linux/arm64"]),
        ("x86_64", None, []),  # image not on the host
    ],
)
def test_platform_flags_for_local_image(docker, machine, host, image_arch, flags):
    machine(host)
    if image_arch:
        docker.configure(images={REF: {"Architecture": image_arch}})
    assert ct.platform_flags_for_local_image(REF) == flags


MANIFESTS = [
    pytest.param(
        manifest_list(linux("amd64"), linux("arm64", variant="v8"), linux("arm", variant="v7"),
                      {"os": "windows", "architecture": "amd64"},
                      {"os": "unknown", "architecture": "unknown"}),
        {"amd64", "arm64", "arm"}, id="manifest-list"),
    pytest.param(manifest_list(linux(""), {"os": "Linux", "architecture": "s390x"}, linux("ARM64")),
                 {"arm64"}, id="empty-arch-and-capital-os-skipped"),
    pytest.param([{"Descriptor": {"platform": linux("amd64")}}, {"Descriptor": {"platform": linux("s390x")}}],
                 {"amd64", "s390x"}, id="descriptors"),
    pytest.param({"schemaVersion": 2, "config": {}, "layers": []}, set(), id="single-manifest"),
    pytest.param({"manifests": [{"platform": linux("arm64")}], "platform": linux("amd64")},
                 {"arm64"}, id="array-wins-over-own-platform"),
    pytest.param({"platform": linux("ppc64le"), "Descriptor": {"platform": linux("amd64")}},
                 {"ppc64le"}, id="own-platform-first"),
    pytest.param({"platform": {}, "Descriptor": {"platform": linux("amd64")}},
                 {"amd64"}, id="empty-own-platform-falls-to-descriptor"),
    pytest.param(manifest_list(linux(7)), {"7"}, id="arch-as-text"),
    pytest.param({"manifests": "amd64", "platform": linux("riscv64")}, {"riscv64"}, id="manifests-not-array"),
    pytest.param({"manifests": [None, "x", {"platform": "linux/amd64"}, {"platform": linux("arm64")}]},
                 {"arm64"}, id="odd-list-elements-skipped"),
    pytest.param([1, "x", None, {"platform": linux("amd64")}], {"amd64"}, id="odd-entries-skipped"),
    # Malformed registry data is skipped, never an error.
    pytest.param([{"platform": "linux/amd64"}, {"platform": linux("arm64")}], {"arm64"}, id="platform-text"),
    pytest.param([{"Descriptor": ["x"]}, {"Descriptor": None}, {"Descriptor": {"platform": ["linux"]}},
                  {"Descriptor": {"platform": linux("arm64")}}], {"arm64"}, id="descriptor-not-mapping"),
    pytest.param(42, set(), id="json-number"),
]


@pytest.mark.parametrize("doc, arches", MANIFESTS)
def test_registry_linux_architectures(docker, doc, arches):
    docker.configure(manifests={REF: doc})
    assert ct.registry_linux_architectures(REF) == arches
    assert docker.calls() == [["manifest", "inspect", REF]]


@pytest.mark.parametrize(
    "answer",
    [{"exit": 1, "stdout": '{"platform": {"os": "linux", "architecture": "amd64"}}'},
     {"stdout": "not json"}, {"stdout": ""}, {"stdout": "\xff\xfe"}],
)
def test_registry_unreadable_gives_empty_set(docker, answer):
    docker.configure(override={"manifest inspect": answer})
    assert ct.registry_linux_architectures(REF) == set()
    assert ct.resolve_pull(REF) == ([], None)


@pytest.mark.parametrize(
    "host, shipped, refusal",
    [
        ("x86_64", ["amd64", "arm64"], None),
        ("aarch64", ["amd64"], f"{REF} has no arm64 build. The registry ships: amd64{REFUSAL_TAIL}"),
        ("x86_64", ["s390x", "ppc64le"], f"{REF} has no amd64 build. The registry ships: ppc64le, s390x{REFUSAL_TAIL}"),
        ("armv7l", ["arm", "arm64"], f"{REF} has no armv7l build. The registry ships: arm, arm64{REFUSAL_TAIL}"),
        ("aarch64", [], None),
    ],
)
def test_resolve_pull(docker, machine, host, shipped, refusal):
    machine(host)
    docker.configure(manifests={REF: manifest_list(*(linux(a) for a in shipped))})
    flags, text = ct.resolve_pull(REF)
    assert flags == [] and text == refusal


def test_missing_client_gives_empty_answers(no_docker):
    assert ct.local_image_arch(REF) is None
    assert ct.platform_flags_for_local_image(REF) == []
    assert ct.registry_linux_architectures(REF) == set()
    assert ct.resolve_pull(REF) == ([], None)
    assert ct.docker_cat(REF, "/solver/solver.yaml") is None


IMAGE_CALLS = [
    lambda v: ct.local_image_arch(v),
    lambda v: ct.platform_flags_for_local_image(v),
    lambda v: ct.registry_linux_architectures(v),
    lambda v: ct.resolve_pull(v),
    lambda v: ct.docker_cat(v, "/solver/solver.yaml"),
    lambda v: ct.docker_cat(REF, v),
    lambda v: ct.pull_image(v),
]


@pytest.mark.parametrize("call", IMAGE_CALLS)
@pytest.mark.parametrize("value", [None, Path(REF), b"lab/cfd:2"])
def test_non_text_arguments_raise_before_the_client_runs(docker, call, value):
    with pytest.raises(TypeError):
        call(value)
    assert docker.calls() == []


@pytest.mark.parametrize(
    "call, empty",
    [
        (lambda: ct.local_image_arch("--help"), None),
        (lambda: ct.platform_flags_for_local_image("-q"), []),
        (lambda: ct.registry_linux_architectures("--insecure"), set()),
        (lambda: ct.resolve_pull("-v"), ([], None)),
        (lambda: ct.docker_cat("--privileged", "/solver/solver.yaml"), None),
        (lambda: ct.docker_cat(REF, "-a"), None),
        # An empty path would name the whole file system of the container.
        (lambda: ct.docker_cat(REF, ""), None),
    ],
)
def test_option_like_values_never_reach_the_client(docker, call, empty):
    assert call() == empty
    assert docker.calls() == []


@pytest.mark.parametrize(
    "call",
    [lambda: ct.local_image_arch(REF), lambda: ct.registry_linux_architectures(REF),
     lambda: ct.docker_cat(REF, "/f")],
    ids=["inspect", "manifest", "read"],
)
def test_client_that_cannot_start_raises(unrunnable_docker, call):
    with pytest.raises(PermissionError):
        call()


# ---------------------------------------------------------------- reading a file


SOLVER_YAML = "name: cfd\nkpis:\n  cd: {unit: '-'}\n"


def test_docker_cat_reads_without_running_the_image(docker, machine):
    machine("x86_64")
    # An image that declares no command of its own can be read as well.
    docker.configure(images={REF: {"Architecture": "amd64", "Config": {"Cmd": None, "Entrypoint": None}}},
                     files={REF: {"/solver/solver.yaml": SOLVER_YAML}})
    assert ct.docker_cat(REF, "/solver/solver.yaml") == SOLVER_YAML
    inspect, create, cp, rm = docker.calls()
    assert inspect == ["image", "inspect", REF, "--format", "{{.Architecture}}"]
    assert create[:2] == ["create", "--name"] and create[3:] == ["--entrypoint", "cat", REF]
    name = create[2]
    assert cp == ["cp", "-L", f"{name}:/solver/solver.yaml", "-"]
    assert rm == ["rm", "-f", name]
    assert not any(c[0] in ("run", "start", "exec") for c in docker.calls())
    assert docker.containers() == []


def test_docker_cat_foreign_local_image_gets_platform_flags(docker, machine):
    machine("aarch64")
    docker.configure(images={REF: {"Architecture": "amd64"}}, files={REF: {"/f": "x"}})
    assert ct.docker_cat(REF, "/f") == "x"
    create = docker.calls()[1]
    assert create[:2] == ["create", "--name"]
    assert create[3:] == ["--platform", "linux/amd64", "--entrypoint", "cat", REF]


@pytest.mark.parametrize(
    "files, path, expected",
    [
        ({"/solver/solver.yaml": ""}, "/solver/solver.yaml", ""),
        ({"/bin.dat": {"base64": base64.b64encode(b"ok \xff\xfe end\r\n").decode()}}, "/bin.dat",
         "ok \ufffd\ufffd end\r\n"),
        ({"/other": "x"}, "/solver/solver.yaml", None),  # no such file
        ({"/solver/solver.yaml": "x"}, "/solver", None),  # a folder, even one holding a single file
        (None, "/solver/solver.yaml", None),  # image absent: create fails
    ],
)
def test_docker_cat_results_and_cleanup(docker, files, path, expected):
    if files is not None:
        docker.configure(files={REF: files})
    assert ct.docker_cat(REF, path) == expected
    assert docker.calls()[-1][:2] == ["rm", "-f"]
    assert docker.containers() == []


@pytest.mark.slow
def test_docker_cat_time_out_still_removes_the_container(docker):
    docker.configure(files={REF: {"/f": "x"}}, override={"cp": {"sleep": 30}})
    assert ct.docker_cat(REF, "/f", timeout=1) is None
    assert docker.calls()[-1][:2] == ["rm", "-f"]
    assert docker.containers() == []


@pytest.mark.parametrize("timeout", ["15", None, [15]])
def test_docker_cat_refuses_non_numeric_timeout(docker, timeout):
    with pytest.raises(TypeError, match="timeout"):
        ct.docker_cat(REF, "/f", timeout)
    assert docker.calls() == []


# ---------------------------------------------------------------- credential hint


@pytest.mark.parametrize(
    "stderr, hinted",
    [
        ("error getting credentials - err: exit status 1", True),
        ("Error saving Credentials: keychain locked", True),
        ("the Credential Helper docker-credential-desktop was not found", True),
        ("manifest unknown: manifest tagged by 2 is not found", False),
        ("", False),
        ("credentials: \udcff", True),  # any text, lone surrogates included
        ("\udcff", False),
    ],
)
def test_credential_helper_hint(stderr, hinted):
    assert ct.credential_helper_hint(stderr) == (HINT if hinted else None)


def test_credential_markers_and_hint_shape():
    assert ct._CREDENTIAL_ERROR_MARKERS == ("error getting credentials", "credential helper", "credentials")
    assert ct.credential_helper_hint(stderr="credentials").split("\n")[1].startswith("   Try: ")


# ---------------------------------------------------------------- progress


@pytest.mark.parametrize(
    "line, pct",
    [
        ("Extracting  47%", 47.0),
        ("150%", 100.0),
        ("1234%", 100.0),
        ("12.5% 3MB/4MB", 12.5),
        ("Downloading [==>   ]  12.3MB/45.6MB", 100 * 12.3e6 / 45.6e6),
        ("12MB / 45MB", 100 * 12 / 45),
        ("12 MB/45 MB", 100 * 12 / 45),
        ("900KB/1.8MB", 50.0),
        ("3GB/2GB", 100.0),
        ("0B/0B", None),
        ("527.4kB/52.6MB", None),
        ("Digest: sha256:abc", None),
        ("Status: Downloaded newer image for lab/cfd:2", None),
    ],
)
def test_pull_percent(line, pct):
    assert ct._pull_percent(line) == pct


SEQUENCES = [
    pytest.param(
        ["a1b2: Downloading [=>  ] 5MB/10MB", "c3d4: Downloading [=>  ] 1MB/90MB", "a1b2: Download complete",
         "a1b2: Extracting [>   ] 1MB/10MB", "e5f6: Pull complete", "e5f6: Already exists", "e5f6: Waiting",
         "a1b2: Extracting  47%"],
        [None, 6.0, 11.0, 11.0, 11.0, 11.0, 11.0, 11.0], id="byte-weighted"),
    pytest.param(["Extracting  47%", "60%", "Extracting  47%"], [47.0, 60.0, 60.0], id="plain-percent-never-falls"),
    pytest.param(["e5f6: Pull complete", "e5f6: Waiting", "x: Downloading 1MB/2MB", "y: Verifying Checksum"],
                 [None, None, None, None], id="fewer-than-two-sized"),
    pytest.param(["a: Downloading 8MB/10MB", "b: Downloading 8MB/10MB", "30%", "a: Downloading 527.4kB/52.6MB"],
                 [None, 80.0, 80.0, 80.0], id="after-80-a-lower-percent-stays"),
    pytest.param(["a:b: Downloading 1MB/4MB", "c: Downloading 1MB/4MB", "a:b: Download complete"],
                 [None, 25.0, 62.5], id="layer-id-with-colon"),
    pytest.param(["a: Downloading 1MB/2MB", "b: Downloading 1MB/2MB", "a: Download complete \udcff"],
                 [None, 50.0, 75.0], id="lone-surrogate"),
]


@pytest.mark.parametrize("lines, returns", SEQUENCES)
def test_layer_progress(lines, returns):
    progress = ct._LayerProgress()
    assert [progress.feed(line) for line in lines] == returns


def test_layer_progress_table():
    progress = ct._LayerProgress()
    for line in ["a1b2: Downloading 5MB/10MB", "a1b2: Download complete", "a1b2: Extracting 1MB/10MB",
                 "e5f6: Pull complete"]:
        progress.feed(line)
    assert progress._layers == {"a1b2": [10e6, 10e6]}
    assert ct._LayerProgress._SCALE == {"B": 1.0, "KB": 1e3, "MB": 1e6, "GB": 1e9}
    assert ct._LayerProgress()._layers == {} and ct._LayerProgress()._shown == 0.0


@pytest.mark.parametrize("call", [lambda v: ct._pull_percent(v), lambda v: ct._LayerProgress().feed(v)])
def test_progress_refuses_non_text(call):
    with pytest.raises(TypeError, match="line"):
        call(b"12%")


def test_strip_ansi():
    assert ct._strip_ansi("\x1b[1A\x1b[2K\x1b[?25lpulled\x1b[0m \x1b[1;32mok") == "pulled ok"


# ---------------------------------------------------------------- pull


PROGRESS_LINES = [
    "a1b2: Pulling fs layer", "c3d4: Pulling fs layer", "a1b2: Downloading [=>  ] 5MB/10MB",
    "c3d4: Downloading [=>  ] 1MB/90MB", "a1b2: Download complete", "a1b2: Extracting [>   ] 1MB/10MB",
    "c3d4: Downloading [=====] 90MB/90MB", "Digest: sha256:abc", f"Status: Downloaded newer image for {REF}",
]


def pull_plan(lines_or_events, exit_status=0, tty=None):
    def events(items):
        return [e if isinstance(e, list) else ["out", e] for e in items]

    plan = {"events": events(lines_or_events), "exit": exit_status}
    if tty is not None:
        plan["tty_events"] = events(tty)
    return plan


class Recorder:
    def __init__(self):
        self.values, self.threads = [], set()

    def __call__(self, pct):
        self.values.append(pct)
        self.threads.add(threading.current_thread())


def test_pull_result_record():
    a, b = ct.PullResult(ok=False, detail="x"), ct.PullResult(False, "x")
    assert a == b and hash(a) == hash(b) and ct.PullResult(True).detail == ""
    assert repr(a) == "PullResult(ok=False, detail='x')"
    assert ct.PullResult.__module__ == "torvel_platform.core.container_tools"
    assert ct.PullResult.__doc__ == "The outcome of one image pull, with the reason when it failed."
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.ok = True


def test_pull_progress_is_monotone_and_off_the_callers_thread(docker, mode, no_leaks):
    # On a terminal the client redraws lines with CR and colours them; piped it
    # prints plain lines.
    tty = [f"\x1b[2K{line}\x1b[0m\r" if "Downloading" in line or "Extracting" in line else f"{line}\n"
           for line in PROGRESS_LINES]
    docker.configure(pulls={REF: pull_plan([line + "\n" for line in PROGRESS_LINES], tty=tty)})
    seen = Recorder()
    result = ct.pull_image(REF, on_progress=seen)
    assert result == ct.PullResult(ok=True, detail="")
    assert seen.values == [6.0, 11.0, 11.0, 100.0]
    assert seen.threads and threading.main_thread() not in seen.threads
    assert docker.calls()[-1] == ["pull", REF]


@pytest.mark.parametrize(
    "mode, output, echoed",
    [
        ("pty", "a\r\nb\rc\n \t\n\x1b[1A\x1b[2K\n  spaced \x1b[32mline\x1b[0m  \nno line end",
         ["a", "b", "c", "spaced line"]),
        ("pipe", "a\r\nb\rc\n \t\n\x1b[1A\x1b[2K\n  spaced \x1b[32mline\x1b[0m  \nno line end",
         ["a", "b\rc", "spaced line", "no line end"]),
    ],
    indirect=["mode"],
)
def test_pull_echo_splits_and_cleans_lines(docker, capsys, mode, output, echoed):
    docker.configure(pulls={REF: pull_plan([output])})
    assert ct.pull_image(REF, echo=True).ok
    assert capsys.readouterr().out.split("\n") == echoed + [""]


def test_pull_quiet_without_callback_or_echo(docker, capsys, mode):
    docker.configure(pulls={REF: pull_plan([line + "\n" for line in PROGRESS_LINES])})
    assert ct.pull_image(REF) == ct.PullResult(ok=True)
    assert capsys.readouterr().out == ""


def test_pull_undecodable_bytes_are_replaced(docker, capsys, mode):
    docker.configure(pulls={REF: pull_plan([["outb", "6f6b20ff0a"]])})
    assert ct.pull_image(REF, echo=True).ok
    assert capsys.readouterr().out == "ok \ufffd\n"


def test_pull_failure_detail_keeps_last_five_lines(docker, mode):
    lines = [f"line {i}\n" for i in range(45)]
    docker.configure(pulls={REF: pull_plan(lines, exit_status=1)})
    result = ct.pull_image(REF)
    assert result == ct.PullResult(ok=False, detail="\n".join(f"line {i}" for i in range(40, 45)))


@pytest.mark.parametrize("hinted", [False, True])
def test_pull_failure_detail_is_capped_and_hinted(docker, mode, hinted):
    # The hint is judged on the capped text, so the marker stands at the end.
    last = "x" * 400 + (": error getting credentials" if hinted else ": denied")
    docker.configure(pulls={REF: pull_plan(["first\n", ["err", last + "\n"]], exit_status=1)})
    detail = ct.pull_image(REF).detail
    expected_tail = ("first\n" + last)[-300:]
    assert detail == (HINT + "\n" + expected_tail if hinted else expected_tail)


def test_pull_failure_without_output_has_empty_detail(docker, mode):
    docker.configure(pulls={REF: pull_plan([], exit_status=2)})
    assert ct.pull_image(REF) == ct.PullResult(ok=False, detail="")


def test_pull_refused_for_foreign_architecture(docker, machine, no_leaks):
    machine("aarch64")
    docker.configure(manifests={REF: manifest_list(linux("amd64"))}, pulls={REF: pull_plan([])})
    result = ct.pull_image(REF)
    assert result == ct.PullResult(False, f"{REF} has no arm64 build. The registry ships: amd64{REFUSAL_TAIL}")
    assert [c[0] for c in docker.calls()] == ["manifest"]


def test_pull_refuses_option_like_image(docker):
    result = ct.pull_image("--all-tags")
    assert not result.ok and '"-"' in result.detail
    assert docker.calls() == []


def test_pull_without_client(no_docker, mode, no_leaks):
    assert ct.pull_image(REF) == ct.PullResult(ok=False, detail="Docker not found")


def test_pull_without_pseudo_terminal_facility(docker, monkeypatch):
    monkeypatch.setattr(ct, "_HAVE_PTY", True)
    monkeypatch.setattr(ct, "pty", None)
    assert ct.pull_image(REF) == ct.PullResult(ok=False, detail="no pseudo-terminal available")
    assert [c[0] for c in docker.calls()] == ["manifest"]


def test_pull_pseudo_terminal_pair_that_cannot_open_raises(docker, monkeypatch, no_leaks):
    class NoPairs:
        @staticmethod
        def openpty():
            raise OSError(errno.EMFILE, "Too many open files")

    monkeypatch.setattr(ct, "_HAVE_PTY", True)
    monkeypatch.setattr(ct, "pty", NoPairs)
    with pytest.raises(OSError, match="Too many open files"):
        ct.pull_image(REF)
    assert [c[0] for c in docker.calls()] == ["manifest"]


def test_pull_client_that_cannot_start_raises(unrunnable_docker, mode, monkeypatch, no_leaks):
    # Both ends of the pipe or terminal pair are released before the error is raised.
    monkeypatch.setattr(ct, "resolve_pull", lambda image: ([], None))
    with pytest.raises(PermissionError):
        ct.pull_image(REF)


@pytest.mark.parametrize(
    "kwargs, word",
    [({"timeout": "900"}, "timeout"), ({"timeout": None}, "timeout"), ({"echo": True, "bogus": 1}, "bogus")],
)
def test_pull_argument_errors(docker, kwargs, word):
    with pytest.raises(TypeError, match=word):
        ct.pull_image(REF, **kwargs)
    with pytest.raises(TypeError):
        ct.pull_image(REF, 900)
    assert docker.calls() == []


def _pid_gone(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


@pytest.mark.slow
@pytest.mark.parametrize("timeout, shown", [(1, "1s"), (1.9, "1s")])
def test_pull_stall_kills_a_silent_client(docker, mode, fast_watch, no_leaks, tmp_path, timeout, shown):
    pidfile = tmp_path / "pid"
    docker.configure(pulls={REF: pull_plan(["a1b2: Pulling fs layer\n", ["pid", str(pidfile)], ["sleep", 60]])})
    result = ct.pull_image(REF, timeout=timeout)
    assert result == ct.PullResult(ok=False, detail=f"pull stalled (no output for {shown})")
    assert _pid_gone(int(pidfile.read_text()))


@pytest.mark.slow
def test_pull_that_keeps_printing_outlives_the_time_out(docker, mode, fast_watch):
    events = []
    for i in range(8):
        events += [f"a1b2: Downloading {i}MB/10MB\n", ["sleep", 0.3]]
    docker.configure(pulls={REF: pull_plan(events)})
    assert ct.pull_image(REF, timeout=1).ok


@pytest.mark.parametrize("exit_status, detail", [(0, ""), (3, "done")])
def test_exited_client_is_judged_by_its_status(docker, mode, monkeypatch, exit_status, detail):
    # A silence longer than the time-out before the client exits is not a stall:
    # the watch wakes only when the reader has ended.
    monkeypatch.setattr(ct, "_WATCH_INTERVAL", 60.0)
    docker.configure(pulls={REF: pull_plan(["done\n", ["sleep", 0.2]], exit_status=exit_status)})
    assert ct.pull_image(REF, timeout=0) == ct.PullResult(ok=exit_status == 0, detail=detail)


@pytest.fixture
def grandchild(tmp_path):
    pidfile = tmp_path / "grandchild"
    yield pidfile
    if pidfile.exists():
        try:
            os.kill(int(pidfile.read_text()), signal.SIGKILL)
        except ProcessLookupError:
            pass


@pytest.mark.slow
@pytest.mark.parametrize("exit_status, sleep, expected", [
    (0, 0, ct.PullResult(True, "")),
    (None, 60, ct.PullResult(False, "pull stalled (no output for 1s)")),
])
def test_reader_held_open_by_a_grandchild_is_stopped(docker, mode, fast_watch, no_leaks, grandchild,
                                                     exit_status, sleep, expected):
    # A child of the client keeps the output open after the client is gone, so
    # the reader never sees its end: it is told to stop and closes its side itself.
    events = ["a1b2: Pulling fs layer\n", ["spawn", [60, str(grandchild)]], ["sleep", sleep]]
    docker.configure(pulls={REF: pull_plan(events, exit_status=exit_status or 0)})
    assert ct.pull_image(REF, timeout=1) == expected


def _big_output():
    # Far more than a pipe or terminal buffer holds: the client blocks unless
    # the reader keeps draining.
    lines = [f"l{i}: Downloading {i % 50}MB/50MB " + "." * 60 + "\n" for i in range(3000)]
    return ["".join(lines), "Status: pulled\n"]


def test_raising_callback_never_hangs_the_pull(docker, mode, monkeypatch, no_leaks):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    calls = []

    def boom(pct):
        calls.append(pct)
        raise RuntimeError("display gone")

    docker.configure(pulls={REF: pull_plan(_big_output())})
    assert ct.pull_image(REF, on_progress=boom) == ct.PullResult(True, "")
    assert len(calls) == 1
    assert [type(r.exc_value) for r in reported] == [RuntimeError]


def test_raising_echo_never_hangs_the_pull(docker, mode, monkeypatch, no_leaks):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)

    class BrokenStdout:
        def write(self, text):
            raise OSError("stdout closed")

        def flush(self):
            pass

    monkeypatch.setattr(sys, "stdout", BrokenStdout())
    seen = Recorder()
    docker.configure(pulls={REF: pull_plan(_big_output(), exit_status=1)})
    result = ct.pull_image(REF, echo=True, on_progress=seen)
    assert not result.ok and result.detail.endswith("50MB " + "." * 60 + "\nStatus: pulled")
    assert seen.values and seen.values == sorted(seen.values)
    assert [type(r.exc_value) for r in reported] == [OSError]
