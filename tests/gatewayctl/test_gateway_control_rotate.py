"""Rotation of the gateway log into numbered backups."""

from pathlib import Path

import pytest

from torvel_platform.core import gateway_control


def lay_out(folder: Path, files: dict) -> Path:
    """Files by name ("log", "log.1", ...) with their contents."""
    for name, content in files.items():
        (folder / name).write_text(content)
    return folder / "log"


def contents(folder: Path) -> dict:
    return {p.name: p.read_text() for p in sorted(folder.iterdir()) if p.is_file()}


@pytest.mark.parametrize(
    "before, max_bytes, keep, after",
    [
        # below the limit: untouched
        ({"log": "x" * 9}, 10, None, {"log": "x" * 9}),
        # exactly the limit: rotated, and no new live log is created
        ({"log": "x" * 10}, 10, None, {"log.1": "x" * 10}),
        # a limit of 0 rotates even an empty log
        ({"log": ""}, 0, None, {"log.1": ""}),
        # every backup kept
        ({"log": "L", "log.1": "1", "log.2": "2", "log.3": "3"}, 1, None,
         {"log.1": "L", "log.2": "1", "log.3": "2", "log.4": "3"}),
        # capped at three: the oldest goes
        ({"log": "L", "log.1": "1", "log.2": "2", "log.3": "3"}, 1, 3, {"log.1": "L", "log.2": "1", "log.3": "2"}),
        ({"log": "L", "log.1": "1"}, 1, 1, {"log.1": "L"}),
        # a gap: the first free index ends the shift, later backups stay
        ({"log": "L", "log.1": "1", "log.2": "2", "log.4": "4"}, 1, None,
         {"log.1": "L", "log.2": "1", "log.3": "2", "log.4": "4"}),
        # a cap whose backup does not exist deletes nothing; a later one is never touched
        ({"log": "L", "log.1": "1", "log.5": "5"}, 1, 3, {"log.1": "L", "log.2": "1", "log.5": "5"}),
    ],
)
def test_rotation(gw, tmp_path, before, max_bytes, keep, after):
    live = lay_out(tmp_path, before)
    assert gw.rotate_log_file(live, max_bytes, keep) is None
    assert contents(tmp_path) == after


def test_missing_log_creates_nothing(gw, tmp_path):
    gw.rotate_log_file(tmp_path / "logs" / "gateway.log", 0)
    assert list(tmp_path.iterdir()) == []


def test_default_limit_is_twenty_mebibytes(gw, tmp_path):
    live = tmp_path / "gateway.log"
    with open(live, "wb") as fh:
        fh.truncate(20 * 1024 * 1024 - 1)
    gw.rotate_log_file(live)
    assert live.exists()
    with open(live, "ab") as fh:
        fh.write(b"x")
    gw.rotate_log_file(live)
    assert not live.exists() and (tmp_path / "gateway.log.1").stat().st_size == 20 * 1024 * 1024


def test_text_path_is_taken_too(gw, tmp_path):
    live = lay_out(tmp_path, {"log": "abc"})
    gw.rotate_log_file(str(live), 1)
    assert contents(tmp_path) == {"log.1": "abc"}


@pytest.mark.parametrize("keep", [0, -1])
def test_keep_below_one_is_refused_before_any_file_is_touched(gw, tmp_path, keep):
    live = lay_out(tmp_path, {"log": "L", "log.1": "1", "log.0": "0", "log.-1": "m"})
    with pytest.raises(ValueError, match="keep must be at least 1"):
        gw.rotate_log_file(live, 1, keep)
    assert contents(tmp_path) == {"log": "L", "log.-1": "m", "log.0": "0", "log.1": "1"}


@pytest.mark.parametrize(
    "args, match",
    [((None,), "path"), ((b"/tmp/x",), "path"), (("x", "10"), "max_bytes"), (("x", 10, "3"), "keep")],
)
def test_argument_types(gw, args, match):
    with pytest.raises(TypeError, match=match):
        gw.rotate_log_file(*args)


def test_a_failure_halfway_is_swallowed_and_leaves_what_was_done(gw, tmp_path):
    # The oldest backup cannot be deleted (a folder that is not empty): the
    # rotation stops there, nothing raised, the live log keeps growing.
    live = lay_out(tmp_path, {"log": "L", "log.1": "1"})
    (tmp_path / "log.2").mkdir()
    (tmp_path / "log.2" / "inside").write_text("i")
    gw.rotate_log_file(live, 1, 2)
    assert contents(tmp_path) == {"log": "L", "log.1": "1"}
    assert (tmp_path / "log.2" / "inside").exists()


def _read_only_folder_check(folder):
    logs = folder / "logs"
    logs.mkdir()
    live = lay_out(logs, {"log": "L"})
    logs.chmod(0o555)
    try:
        gateway_control.rotate_log_file(live, 1)
    finally:
        logs.chmod(0o755)
    assert contents(logs) == {"log": "L"}


def test_read_only_folder_leaves_the_log_in_place(unprivileged):
    # Root renames in a read-only folder: as root the check runs as the
    # unprivileged account.
    unprivileged.check(_read_only_folder_check)


@pytest.mark.parametrize("kind", ["fifo", "character device", "folder", "dangling link", "link to a fifo",
                                  "link to a folder"])
def test_only_a_regular_file_is_rotated(gw, tmp_path, odd_entry, folder_entries, kind):
    logs = tmp_path / "logs"
    logs.mkdir()
    live = odd_entry(kind, logs / "gateway.log")
    (logs / "gateway.log.1").write_text("1")
    before = folder_entries(logs)
    assert gw.rotate_log_file(live, 0) is None
    assert folder_entries(logs) == before


def test_a_link_to_a_regular_file_is_rotated_as_a_link(gw, tmp_path, odd_entry, folder_entries):
    # The log kept elsewhere through a link: the link moves aside, the file
    # it leads to stays where and as it is; its size is what counts.
    logs = tmp_path / "logs"
    logs.mkdir()
    live = odd_entry("link to a file", logs / "gateway.log")
    target = tmp_path / "linked.log"
    (logs / "gateway.log.1").write_text("1")
    gw.rotate_log_file(live, len("linked\n") + 1)
    assert folder_entries(logs) == {"gateway.log": ("link", str(target)), "gateway.log.1": ("file", b"1")}
    gw.rotate_log_file(live, len("linked\n"))
    assert folder_entries(logs) == {"gateway.log.1": ("link", str(target)), "gateway.log.2": ("file", b"1")}
    assert target.read_text() == "linked\n"

    # The next log is rotated past the link, which moves on as a backup;
    # capped, the link is the oldest backup and goes, its target stays.
    live.write_text("next\n")
    gw.rotate_log_file(live, 1)
    assert folder_entries(logs) == {"gateway.log.1": ("file", b"next\n"), "gateway.log.2": ("link", str(target)),
                                    "gateway.log.3": ("file", b"1")}
    live.write_text("last\n")
    gw.rotate_log_file(live, 1, 2)
    assert folder_entries(logs) == {"gateway.log.1": ("file", b"last\n"), "gateway.log.2": ("file", b"next\n"),
                                    "gateway.log.3": ("file", b"1")}
    assert target.read_text() == "linked\n"


@pytest.mark.parametrize(
    "keep, index, kind",
    [
        (None, 1, "fifo"),  # would be shifted
        (None, 2, "folder"),
        (None, 3, "dangling link"),  # would be taken for a free index and replaced
        (2, 2, "fifo"),  # would be deleted as the oldest
        (3, 2, "link to a folder"),
        (None, 1, "link to a fifo"),
    ],
)
def test_a_backup_that_is_not_a_regular_file_stops_the_rotation(gw, tmp_path, odd_entry, folder_entries, keep,
                                                                index, kind):
    logs = tmp_path / "logs"
    logs.mkdir()
    live = lay_out(logs, {"log": "L", "log.1": "1", "log.2": "2"})
    (logs / f"log.{index}").unlink(missing_ok=True)
    odd_entry(kind, logs / f"log.{index}")
    before = folder_entries(logs)
    gw.rotate_log_file(live, 1, keep)
    assert folder_entries(logs) == before
