"""The folders of an image solver's run: the work root is walked and judged
as the home folder is, and each run makes its product folder and its own
case folder there through folders of the account's alone, so that no other
account can swap the case that the solver reads or the result that the
gateway records. The real gateway process runs the (fake) container client."""

from __future__ import annotations

import base64
import os
import stat
from pathlib import Path

import pytest

from support.usd_product import build_product

IMAGE = "reg.example/solver-img:1"
STL = b"solid body\nendsolid body\n"
NOBODY = 65534

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="only root makes a folder that another account owns")


def request(product: str = "car1") -> dict:
    return {"domain": "aero", "product_name": product, "solver": "img", "case_yaml": "speed: 30\n",
            "geometry": {"body_stl": {"filename": "body.stl", "content_b64": base64.b64encode(STL).decode()}}}


def simulate(product: str = "car1") -> dict:
    from torvel_platform.mcp.mcp_client import SolverMCPClient

    return SolverMCPClient().simulate(**request(product))


def container_runs(site) -> list[list[str]]:
    return [argv for argv in site.fake_bin.calls("docker") if argv[:1] == ["run"] and "--entrypoint" not in argv]


def left_by_another(path: Path, mode: int) -> Path:
    """A folder at ``path`` as another account (uid 65534) leaves it."""
    path.mkdir()
    path.chmod(mode)
    os.chown(path, NOBODY, NOBODY)
    return path


def sticky_folder(tmp_path: Path) -> Path:
    """A scratch folder open to all, as /tmp is."""
    folder = tmp_path / "scratch"
    folder.mkdir()
    folder.chmod(0o1777)
    return folder


@pytest.fixture
def image_site(site):
    """The site with the image solver "img" (its image on the host, its run
    answering cd 0.3) and the product car1."""
    site.solvers({"img": {"image": IMAGE}})
    site.fake_bin.configure("docker", images={IMAGE: {"Architecture": "amd64", "Os": "linux"}},
                            runs={IMAGE: {"result": {"status": "success", "cd": 0.3}}})
    build_product(site.products, "car1", layers=("prototype",))
    return site


def mode(path: Path) -> int:
    return stat.S_IMODE(path.lstat().st_mode)


@needs_root
@pytest.mark.parametrize("case", ["made first by another account", "another account's, closed",
                                  "open to all", "under a folder of another account"])
def test_a_work_root_not_of_the_account_alone_runs_nothing(gateway_process, image_site, tmp_path, case):
    scratch = sticky_folder(tmp_path)
    work = scratch / "work"
    if case == "made first by another account":
        left_by_another(work, 0o777)
        named, why = work, f"{work}: it is owned by uid {NOBODY}, not by this account"
    elif case == "another account's, closed":
        left_by_another(work, 0o700)
        named, why = work, f"{work}: it is owned by uid {NOBODY}, not by this account"
    elif case == "open to all":
        work.mkdir()
        work.chmod(0o777)
        named, why = work, f"{work}: others may write to it (mode 0777)"
    else:
        other = left_by_another(scratch / "other", 0o755)
        work = other / "work"
        named, why = other, f"{work}: the folder {other} on the way to it is owned by uid {NOBODY}"
    gateway_process(env=image_site.env(TORVEL_WORK_ROOT=work))

    result = simulate()

    assert result["status"] == "error", result
    assert result["error"].startswith(f"Cannot run the solver in the folder {why}"), result
    assert "TORVEL_WORK_ROOT" in result["error"] and "TORVEL_HOME" not in result["error"]
    assert container_runs(image_site) == []
    assert list(named.iterdir()) == []


def test_a_missing_work_root_is_made_for_the_account_alone(gateway_process, image_site, tmp_path):
    scratch = sticky_folder(tmp_path)
    work = scratch / "work" / "deeper"
    umask = os.umask(0)
    try:
        gateway_process(env=image_site.env(TORVEL_WORK_ROOT=work))
    finally:
        os.umask(umask)

    results = [simulate(), simulate()]

    assert [r["status"] for r in results] == ["success", "success"], results
    assert [r["cd"] for r in results] == [0.3, 0.3]
    product = work / "car1"
    cases = sorted(p for p in product.iterdir() if p.is_dir())
    assert len(cases) == 2
    runs = container_runs(image_site)
    assert [argv[argv.index("-v") + 1] for argv in runs] == [f"{os.path.realpath(p)}:/case" for p in cases]
    for folder in (scratch / "work", work, product, *cases):
        assert (folder.lstat().st_uid, mode(folder)) == (os.geteuid(), 0o700), folder
    for case in cases:
        assert (case / "case.yaml").read_text() == "speed: 30\n"
        assert (case / "body.stl").read_bytes() == STL
        for file in (case / "case.yaml", case / "body.stl", product / f"{case.name}.log"):
            assert file.lstat().st_uid == os.geteuid() and stat.S_ISREG(file.lstat().st_mode), file
            assert mode(file) & 0o022 == 0, (file, oct(mode(file)))


def test_a_product_folder_not_of_the_account_alone_runs_nothing(gateway_process, image_site, tmp_path):
    work = image_site.work
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir(mode=0o700)
    (work / "link").symlink_to(elsewhere)
    (work / "file").write_text("")
    (work / "open").mkdir()
    (work / "open").chmod(0o777)
    cases = [
        ("link", "it is a symbolic link, and a run makes its case folder only in a folder of this account's "
                 f"alone, never through a link. Remove the link with `rm {work / 'link'}`"),
        ("file", "it is a regular file, not a folder."),
        ("open", f"others may write to it (mode 0777). Make it this account's alone with `chmod go-w {work / 'open'}`"),
    ]
    if os.geteuid() == 0:
        left_by_another(work / "other", 0o777)
        left_by_another(work / "closed", 0o700)
        cases += [(name, f"it is owned by uid {NOBODY}, not by this account (uid 0), so that account may change "
                         f"what a run writes in it. Move it aside with `mv {work / name} {work / name}.moved-aside`")
                  for name in ("other", "closed")]
    before = sorted(p.name for p in work.iterdir())
    gateway_process(env=image_site.env())

    for product, why in cases:
        result = simulate(product)
        assert result["status"] == "error", (product, result)
        assert result["error"].startswith(f"Cannot run the solver in the folder {work / product}: {why}"), result
        assert "TORVEL_WORK_ROOT" in result["error"]

    assert container_runs(image_site) == []
    assert sorted(p.name for p in work.iterdir()) == before
    for folder in (elsewhere, work / "open", *(work / name for name, _ in cases[3:])):
        assert list(folder.iterdir()) == [], folder
    assert (work / "file").read_text() == ""


def test_a_case_folder_is_always_a_new_one(tmp_path):
    from torvel_platform.core.gateway_control import _open_case_folder

    work = tmp_path / "work"
    opened = []

    def open_case(run_id):
        made = _open_case_folder(work, "car1", run_id)
        assert made["status"] == "made", made
        opened.extend((made["case_fd"], made["log_fd"]))
        return made

    umask = os.umask(0)
    try:
        # Two runs of one domain begun in the same microsecond.
        first, second = open_case("run_aero_1"), open_case("run_aero_1")
        # A log left behind without its case folder, and an entry that is no
        # folder of the run's at the name: neither is taken.
        (work / "car1" / "run_aero_2.log").write_text("left")
        os.symlink(tmp_path, work / "car1" / "run_aero_3")
        left_log, link = open_case("run_aero_2"), open_case("run_aero_3")
    finally:
        os.umask(umask)
        for fd in opened:
            os.close(fd)

    assert [m["run_id"] for m in (first, second, left_log, link)] == ["run_aero_1", "run_aero_1_1",
                                                                       "run_aero_2_1", "run_aero_3_1"]
    product = work / "car1"
    for made in (first, second, left_log, link):
        case = product / made["run_id"]
        assert made["path"] == os.path.realpath(case)
        assert mode(case) == 0o700 and list(case.iterdir()) == []
        log = product / f"{made['run_id']}.log"
        assert log.read_bytes() == b"" and mode(log) & 0o022 == 0
    assert mode(work) == 0o700 and mode(product) == 0o700
    assert (product / "run_aero_2.log").read_text() == "left" and not (product / "run_aero_2").exists()
    assert (product / "run_aero_3").is_symlink()
