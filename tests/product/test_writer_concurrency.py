"""Concurrent writers of one product keep every entry (real child processes)."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

from pxr import Sdf

from torvel_platform.core import product_stage as ps
from support.product_writer_support import (  # noqa: F401  (fixtures)
    layer_file,
    make_product,
    read_layer,
    registry,
)

WRITER = textwrap.dedent("""
    import sys, time
    from pathlib import Path
    import torvel_platform.core.solver as solver
    from torvel_platform.core import product_stage as ps
    from support.product_writer_support import install_registry

    install_registry(solver)
    product, tag, go, count = sys.argv[1], sys.argv[2], Path(sys.argv[3]), int(sys.argv[4])
    while not go.exists():
        time.sleep(0.01)
    for i in range(count):
        ps.write_domain_results(product, "aero", {"cd": 0.3}, extra_meta={"writer": tag, "i": i})
        assert ps.tag_baseline(product, "aero", {"cd": float(i)})
""")


def _env():
    env = dict(os.environ)
    tests_dir = os.path.dirname(os.path.dirname(__file__))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [tests_dir, env.get("PYTHONPATH")]))
    return env


def test_two_processes_appending_at_once_keep_all_entries(tmp_path):
    product = make_product(tmp_path)
    go = tmp_path / "go"
    children = [
        subprocess.Popen([sys.executable, "-c", WRITER, str(product), tag, str(go), "20"],
                         env=_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for tag in ("A", "B")
    ]
    go.touch()
    for child in children:
        out, err = child.communicate(timeout=300)
        assert child.returncode == 0, err

    got = read_layer(product, "prototype")
    found = sorted(
        tuple(field.split("=", 1)[1] for field in entry.split("|") if field.startswith(("writer=", "i=")))
        for entry in got["resultsHistory"]
    )
    assert found == sorted((tag, str(i)) for tag in "AB" for i in range(20))
    assert len(got["torvel:baseline:history"]) == 40


def test_layer_held_in_this_process_is_reloaded_before_writing(tmp_path, registry):
    product = make_product(tmp_path)
    held = Sdf.Layer.FindOrOpen(str(layer_file(product, "prototype")))
    assert "resultsHistory" not in held.GetPrimAtPath("/Car").attributes
    child = subprocess.run([sys.executable, "-c", WRITER, str(product), "child", str(tmp_path), "1"],
                           env=_env(), capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr

    ps.write_domain_results(product, "aero", {"cd": 0.3}, extra_meta={"writer": "parent"})
    history = read_layer(product, "prototype")["resultsHistory"]
    assert [e.split("writer=")[1].split("|")[0] for e in history] == ["child", "parent"]
    assert held.GetPrimAtPath("/Car").attributes["resultsHistory"].default == history


def test_writers_through_a_link_and_the_own_name_share_one_lock(tmp_path):
    """Six processes, three of them naming the product through a symbolic link
    to its root file: every one of their 90 entries is kept."""
    product = make_product(tmp_path)
    link = product.with_name("alias.usda")
    link.symlink_to(product.name)
    go = tmp_path / "go"
    children = [
        subprocess.Popen([sys.executable, "-c", WRITER, str(link if i % 2 else product), f"w{i}", str(go), "15"],
                         env=_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for i in range(6)
    ]
    try:
        go.touch()
        for child in children:
            out, err = child.communicate(timeout=300)
            assert child.returncode == 0, err
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()

    got = read_layer(product, "prototype")
    found = sorted(
        tuple(field.split("=", 1)[1] for field in entry.split("|") if field.startswith(("writer=", "i=")))
        for entry in got["resultsHistory"]
    )
    assert found == sorted((f"w{n}", str(i)) for n in range(6) for i in range(15))
    assert len(got["torvel:baseline:history"]) == 90
    assert not product.with_name("alias.usda.lock").exists()
