"""Where the gateway records a run and saves results: the products folder is
walked and judged as the home folder is, and the product folder and its run
record folders must be the account's alone, never reached through a link,
before a solver runs or a result is saved. Another account that made the
products folder first, in a scratch folder open to all, cannot have the
owner's runs recorded where it chooses. The real gateway process runs the
(fake) container client and a solver at a loopback endpoint."""

from __future__ import annotations

import base64
import os
import shutil
import stat
from pathlib import Path

import pytest

from support.httpserver import Response
from support.usd_product import build_product

IMAGE = "reg.example/solver-img:1"
NOBODY = 65534

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="only root makes a folder that another account owns")


def request(solver: str, product: str = "car1") -> dict:
    stl = base64.b64encode(b"solid body\nendsolid body\n").decode()
    return {"domain": "aero", "product_name": product, "solver": solver, "case_yaml": "speed: 30\n",
            "geometry": {"body_stl": {"filename": "body.stl", "content_b64": stl}}}


def client():
    from torvel_platform.mcp.mcp_client import SolverMCPClient

    return SolverMCPClient()


def save(product: str = "car1") -> dict:
    return client().save_results(product_name=product, domain="aero", kpis={"cd": 0.3}, solver="img")


def container_runs(site) -> list[list[str]]:
    return [argv for argv in site.fake_bin.calls("docker") if argv[:1] == ["run"] and "--entrypoint" not in argv]


def files(folder: Path) -> dict[str, bytes]:
    return {str(p.relative_to(folder)): p.read_bytes() for p in folder.rglob("*") if p.is_file()}


def mode(path: Path) -> int:
    return stat.S_IMODE(path.lstat().st_mode)


@pytest.fixture
def solvers_site(site, http_server):
    """The site with the image solver "img" (answering cd 0.3 through the fake
    container client) and the solver "svc" at a loopback endpoint."""
    site.endpoint_solver(http_server, Response(200, {"status": "success", "cd": 0.2}))
    site.solvers({"img": {"image": IMAGE}, "svc": {"endpoint": http_server.url + "/svc"}})
    site.fake_bin.configure("docker", images={IMAGE: {"Architecture": "amd64", "Os": "linux"}},
                            runs={IMAGE: {"result": {"status": "success", "cd": 0.3}}})
    site.server = http_server
    return site


def sticky_folder(tmp_path: Path) -> Path:
    """A scratch folder of root's open to all, as /tmp is."""
    folder = tmp_path / "scratch"
    folder.mkdir()
    folder.chmod(0o1777)
    return folder


def taken_over(scratch: Path, private: Path) -> tuple[Path, str]:
    """Another account (uid 65534) made the products folder first, open to all;
    the owner made a product there; that account then swapped the product
    folder for its copy, whose runs folder is a link to the owner's private
    folder."""
    products = scratch / "products"
    products.mkdir()
    products.chmod(0o777)
    os.chown(products, NOBODY, NOBODY)
    build_product(products, "car1", layers=("prototype",))
    copy = products / ".car1"
    shutil.copytree(products / "car1", copy, symlinks=True)
    (copy / "runs").symlink_to(private)
    for path in (copy, *copy.rglob("*")):
        os.lchown(path, NOBODY, NOBODY)
    shutil.rmtree(products / "car1")
    copy.rename(products / "car1")
    return products, (f"{products}: it is owned by uid {NOBODY}, not by this account (uid 0). Use a "
                      "TORVEL_PRODUCTS_DIR of this account's own.")


def runs_linked(scratch: Path, private: Path) -> tuple[Path, str]:
    """The owner's products folder, whose product's runs folder is a link to
    the owner's private folder."""
    products = scratch / "products"
    products.mkdir()
    runs = build_product(products, "car1", layers=("prototype",)).root.parent / "runs"
    runs.symlink_to(private)
    return products, (f"{runs}: it is a symbolic link, and a run is recorded only in a folder of this account's "
                      f"alone, never through a link. Move it aside with `mv {runs} {runs}.moved-aside`")


@needs_root
@pytest.mark.parametrize("unfit, solver", [(taken_over, "img"), (taken_over, "svc"), (runs_linked, "img")])
def test_a_product_folder_not_of_the_account_alone_runs_and_saves_nothing(gateway_process, solvers_site, tmp_path,
                                                                          unfit, solver):
    private = tmp_path / "private"
    private.mkdir(mode=0o700)
    products, why = unfit(sticky_folder(tmp_path), private)
    before = files(products)
    gateway_process(env=solvers_site.env(TORVEL_PRODUCTS_DIR=products))

    result = client().simulate(**request(solver))

    assert result["status"] == "error", result
    assert result["error"].startswith(f"Cannot record the run in the folder {why}"), result
    assert container_runs(solvers_site) == []
    assert [r.path for r in solvers_site.server.requests] == []
    assert list(solvers_site.work.iterdir()) == []
    if unfit is taken_over:
        saved = save()
        assert saved["status"] == "error", saved
        assert saved["error"].startswith(f"Cannot save the results in the folder {products}: it is owned by uid "
                                         f"{NOBODY}"), saved
    assert list(private.iterdir()) == []
    assert files(products) == before


def test_a_products_folder_the_owner_made_in_a_sticky_folder_records_runs(gateway_process, solvers_site, tmp_path):
    products = sticky_folder(tmp_path) / "products"
    products.mkdir()
    product = build_product(products, "car1", layers=("prototype",)).root.parent
    gateway_process(env=solvers_site.env(TORVEL_PRODUCTS_DIR=products))

    results = [client().simulate(**request(solver)) for solver in ("img", "svc")]
    # A product that is not there runs as before; its record is skipped.
    missing = client().simulate(**request("svc", product="car2"))

    assert [r["status"] for r in (*results, missing)] == ["success"] * 3, (results, missing)
    assert len(container_runs(solvers_site)) == 1
    for solver in ("img", "svc"):
        (record,) = (product / "runs" / solver).glob("*/result.usda")
        for folder in (product / "runs", record.parent.parent, record.parent):
            assert (folder.lstat().st_uid, mode(folder)) == (os.geteuid(), 0o700), folder
    assert sorted(p.name for p in products.iterdir()) == ["car1"]
    assert save() == {"status": "ok"}
