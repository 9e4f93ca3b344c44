"""Run folders of the host's run store."""

from __future__ import annotations

import os
import re
import stat
from pathlib import Path

import pytest

from torvel_platform.core.run_store import check_run_dir, run_dir


def test_run_dir_creates_the_folder_of_one_run(tmp_path):
    folder = run_dir(tmp_path, "cfd-openfoam", timestamp="20260419T051010123456")
    assert folder == tmp_path / "runs" / "cfd-openfoam" / "20260419T051010123456"
    assert folder.is_dir()
    assert run_dir(str(tmp_path), "cfd-openfoam", timestamp="20260419T051010123456") == folder
    assert re.fullmatch(r"\d{8}T\d{12}", run_dir(tmp_path, "cfd").name)


@pytest.mark.parametrize("solver, timestamp", [
    ("a/b", "t"), ("..", "t"), ("../up", "t"), ("x..y", "t"), ("cfd", "../t"), ("cfd", "a/b"),
])
def test_run_dir_refuses_names_that_leave_the_runs_folder(tmp_path, solver, timestamp):
    with pytest.raises(ValueError):
        run_dir(tmp_path / "p", solver, timestamp=timestamp)
    assert not (tmp_path / "p").exists()


# ---------------------------------------------------------------- folders of the account's alone

NOBODY = 65534
STAMP = "20260419T051010123456"
needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="only root makes a folder that another account owns")


def tree(folder: Path) -> list[tuple[str, int, int]]:
    """Every entry below ``folder`` (links not followed): path, owner, mode."""
    return sorted((str(p.relative_to(folder)), p.lstat().st_uid, p.lstat().st_mode) for p in folder.rglob("*"))


def another_accounts(path: Path, mode: int = 0o755) -> Path:
    """The folder ``path`` as another account (uid 65534) leaves it."""
    path.mkdir()
    path.chmod(mode)
    os.chown(path, NOBODY, NOBODY)
    return path


def runs_link(products: Path, private: Path) -> tuple[Path, str]:
    link = products / "car" / "runs"
    link.symlink_to(private)
    return link, (f"it is a symbolic link, and a run is recorded only in a folder of this account's alone, never "
                  f"through a link. Move it aside with `mv {link} {link}.moved-aside`, or use another "
                  "TORVEL_PRODUCTS_DIR.")


def others_solver_folder(products: Path, private: Path) -> tuple[Path, str]:
    (products / "car" / "runs").mkdir()
    folder = another_accounts(products / "car" / "runs" / "cfd", 0o777)
    return folder, (f"it is owned by uid {NOBODY}, not by this account (uid {os.geteuid()}), so that account may "
                    f"change what a run records in it. Move it aside with `mv {folder} {folder}.moved-aside`")


def others_product_folder(products: Path, private: Path) -> tuple[Path, str]:
    product = products / "car"
    (product / "car.usda").rename(products / "car.usda")
    product.rmdir()
    another_accounts(product)
    return product, f"it is owned by uid {NOBODY}, not by this account (uid {os.geteuid()})"


def runs_a_file(products: Path, private: Path) -> tuple[Path, str]:
    runs = products / "car" / "runs"
    runs.write_text("")
    return runs, f"it is a regular file, not a folder. Move it aside with `mv {runs} {runs}.moved-aside`"


def products_open_to_all(products: Path, private: Path) -> tuple[Path, str]:
    products.chmod(0o777)
    return products, (f"others may write to it (mode 0777). Make it this account's alone with `chmod go-w "
                      f"{products}`, or use another TORVEL_PRODUCTS_DIR.")


def products_in_an_open_folder(products: Path, private: Path) -> tuple[Path, str]:
    products.parent.chmod(0o777)
    return products, (f"others may write to the folder {products.parent} on the way to it (mode 0777), which is "
                      "not sticky, so they may replace what is in it.")


def products_of_another_account(products: Path, private: Path) -> tuple[Path, str]:
    os.chown(products, NOBODY, NOBODY)
    return products, (f"it is owned by uid {NOBODY}, not by this account (uid {os.geteuid()}). Use a "
                      "TORVEL_PRODUCTS_DIR of this account's own.")


@pytest.mark.parametrize("unfit", [
    runs_link, runs_a_file, products_open_to_all, products_in_an_open_folder,
    pytest.param(others_solver_folder, marks=needs_root),
    pytest.param(others_product_folder, marks=needs_root),
    pytest.param(products_of_another_account, marks=needs_root),
])
def test_run_dir_refuses_a_folder_not_of_the_account_alone(tmp_path, unfit):
    site = tmp_path / "site"
    site.mkdir(mode=0o755)
    products = site / "products"
    (products / "car").mkdir(parents=True)
    (products / "car" / "car.usda").write_text("#usda 1.0\n")
    private = tmp_path / "private"
    private.mkdir(mode=0o700)
    named, why = unfit(products, private)
    before = tree(site)

    with pytest.raises(PermissionError) as caught:
        run_dir(products / "car", "cfd", timestamp=STAMP)
    with pytest.raises(PermissionError) as judged:
        check_run_dir(products / "car", "cfd")

    assert str(caught.value).startswith(f"Cannot record the run in the folder {named}: {why}"), caught.value
    assert str(judged.value) == str(caught.value)
    assert tree(site) == before
    assert list(private.iterdir()) == []


def test_run_dir_makes_each_folder_for_the_account_alone(tmp_path):
    product = tmp_path / "products" / "car"
    product.mkdir(parents=True)
    (product / "runs").mkdir(mode=0o755)  # as earlier versions made it
    umask = os.umask(0)
    try:
        assert check_run_dir(product, "cfd") is True
        assert not (product / "runs" / "cfd").exists()
        folder = run_dir(product, "cfd", timestamp=STAMP)
        again = run_dir(product, "cfd", timestamp=STAMP)  # a record written again
    finally:
        os.umask(umask)

    assert folder == again == product / "runs" / "cfd" / STAMP
    assert folder.is_dir() and list(folder.iterdir()) == []
    for made in (folder.parent, folder):
        assert (made.lstat().st_uid, stat.S_IMODE(made.lstat().st_mode)) == (os.geteuid(), 0o700), made
    assert stat.S_IMODE((product / "runs").stat().st_mode) == 0o755


@pytest.mark.parametrize("relative", [False, True], ids=["absolute", "relative"])
def test_a_product_folder_linked_by_the_account_records_where_it_leads(tmp_path, relative):
    # The product kept on another disk: the account's own link is followed,
    # its whole way judged, and the record's folders are made in what it
    # names.
    (tmp_path / "disk" / "car").mkdir(parents=True)
    products = tmp_path / "products"
    products.mkdir()
    (products / "car").symlink_to(Path("..") / "disk" / "car" if relative else tmp_path / "disk" / "car")

    assert check_run_dir(products / "car", "cfd") is True
    folder = run_dir(products / "car", "cfd", timestamp=STAMP)

    assert (tmp_path / "disk" / "car" / "runs" / "cfd" / STAMP).is_dir()
    assert folder == products / "car" / "runs" / "cfd" / STAMP


def test_a_product_link_whose_way_others_may_change_is_refused(tmp_path):
    shared = tmp_path / "shared"
    (shared / "car").mkdir(parents=True)
    shared.chmod(0o777)
    products = tmp_path / "products"
    products.mkdir()
    (products / "car").symlink_to(shared / "car")

    with pytest.raises(PermissionError) as caught:
        run_dir(products / "car", "cfd", timestamp=STAMP)

    assert str(caught.value).startswith(
        f"Cannot record the run in the folder {products / 'car'}: others may write to the folder {shared} on the "
        "way to it (mode 0777), which is not sticky"), caught.value
    assert list((shared / "car").iterdir()) == []


@needs_root
def test_another_accounts_link_at_the_product_folder_is_refused(tmp_path):
    (tmp_path / "disk" / "car").mkdir(parents=True)
    products = tmp_path / "products"
    products.mkdir()
    link = products / "car"
    link.symlink_to(tmp_path / "disk" / "car")
    os.lchown(link, NOBODY, NOBODY)

    with pytest.raises(PermissionError) as caught:
        run_dir(link, "cfd", timestamp=STAMP)

    assert "it is a symbolic link" in str(caught.value) and f"`mv {link} {link}.moved-aside`" in str(caught.value)
    assert list((tmp_path / "disk" / "car").iterdir()) == []


def test_no_product_folder_is_no_record_folder_to_judge(tmp_path):
    (tmp_path / "file").write_text("")
    assert check_run_dir(tmp_path / "products" / "car", "cfd") is False
    assert check_run_dir(tmp_path / "file" / "car", "cfd") is False
    assert [p.name for p in tmp_path.iterdir()] == ["file"]
