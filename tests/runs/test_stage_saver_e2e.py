"""A save from run results to the product files on disk.

The whole chain is real except the gateway process: the save flow, the MCP
client over streamable HTTP, an MCP server on 127.0.0.1 whose `save_results`
tool writes with the real product writers, the solver registry, the
provenance builder and the product reader.
"""

from __future__ import annotations

import pytest
import yaml

from support.saver_support import McpGateway, StubProduct, write_save_request
from support.registry_docs import use_registry
from support.usd_product import build_product, layer_values

AERO = {
    "name": "Aero X",
    "image": "reg.example/aero-x:2",
    "domains": ["aero"],
    "kpi_spec": {"kpis": {"cd": {"unit": "-", "direction": "minimize"}, "cl": {"direction": "neutral"}}},
}


@pytest.fixture
def registry(tmp_path, monkeypatch, fake_bin):
    import torvel_platform.core.solver as solver

    user = tmp_path / "solvers-registry.yaml"
    user.write_text(yaml.safe_dump({"solvers": {"aero-x": AERO}}), encoding="utf-8")
    defaults = tmp_path / "solvers-defaults.yaml"
    defaults.write_text(yaml.safe_dump({"solvers": {}, "domains": {}}), encoding="utf-8")
    use_registry(monkeypatch.setattr, user=user, mirror=tmp_path / "registry-mirror.yaml", defaults=defaults)
    fake_bin.configure("docker", images={}, files={})
    return solver


@pytest.fixture
def gateway(tmp_path, monkeypatch):
    """The MCP gateway double at the address of the gateway settings."""
    from torvel_platform.core import gateway_config as gc

    products = tmp_path / "products"
    with McpGateway(lambda request: write_save_request(products, **request)) as gw:
        port = gw.url.rsplit(":", 1)[1].split("/")[0]
        monkeypatch.setenv("TORVEL_GATEWAY_HOST", "127.0.0.1")
        monkeypatch.setenv("TORVEL_GATEWAY_PORT", port)
        monkeypatch.setenv("TORVEL_TARGET_REFRESH", "auto")
        gc.gateway_config.cache_clear()
        gw.products = products
        yield gw
    gc.gateway_config.cache_clear()


def facade(root):
    from torvel_platform.core.product_stage import load_product

    return StubProduct(root, load_product(root))


def bar_lines(out: str) -> list[str]:
    return [line.strip() for line in out.splitlines() if line.strip()]


def test_save_writes_results_baseline_and_targets(registry, gateway, capsys):
    from torvel_platform.core.stage_saver import prompt_save_usd

    product = build_product(gateway.products, "car1", layers=("prototype", "design_intent"),
                            layer_attrs={"design_intent": {"torvel:target:cl": 0.05}})
    run = {
        "status": "success", "solver": "aero-x", "cd": 0.31, "cl": 0.04, "converged": True,
        "parameters": {"nprocs": {"value": 8, "default": 4, "path": "run.nprocs", "override": True}},
    }

    assert prompt_save_usd(facade(product.root), results={"aero": run}, all_gates_passed=True) is True

    proto = layer_values(product.layer("prototype"))
    assert proto["torvel:current:cd"] == pytest.approx(0.31)
    assert proto["torvel:current:cl"] == pytest.approx(0.04)
    assert proto["simulationStatus"] == "COMPLETE"
    assert proto["torvel:provenance:solver_image"] == "unknown"
    assert proto["torvel:provenance:fingerprint"].startswith("sha256:")
    (entry,) = proto["resultsHistory"]
    assert "nprocs" in entry and "aero-x" in entry
    (baseline,) = proto["torvel:baseline:history"]
    assert baseline.endswith("|domain=aero: cd=0.3100, cl=0.0400")

    intent = layer_values(product.layer("design_intent"))
    # cd had no target; cl has a plain hand-set target (no range), so it is sent,
    # and the writer leaves it alone
    assert intent["target_cd_nominal"] == pytest.approx(0.31)
    assert intent["target_cd_max"] == pytest.approx(0.341)
    assert intent["torvel:target_src:cd"] == ""
    assert not any(name.startswith("target_cl") for name in intent)
    assert [call["save_target"] for call in gateway.calls] == ["prototype", "design_intent"]

    assert bar_lines(capsys.readouterr().out) == [
        "│ All gates passed — saving ...",
        "│ Results saved (prototype).",
        "│ Design intent targets set (aero: 2 KPIs).",
    ]

    # A later run from another image refreshes the derived target (policy auto)
    rerun = {**run, "cd": 0.29, "provenance": {"solver_image": "reg.example/aero-x@sha256:2"}}
    assert prompt_save_usd(facade(product.root), results={"aero": rerun}) is True
    intent = layer_values(product.layer("design_intent"))
    assert intent["target_cd_nominal"] == pytest.approx(0.29)
    assert intent["torvel:target_src:cd"] == "reg.example/aero-x@sha256:2"
    assert len(layer_values(product.layer("prototype"))["resultsHistory"]) == 2
    assert len(layer_values(product.layer("prototype"))["torvel:baseline:history"]) == 1


def test_refused_target_save_is_reported_not_counted(registry, gateway, capsys):
    from torvel_platform.core.stage_saver import prompt_save_usd

    product = build_product(gateway.products, "car2", layers=("prototype", "design_intent"),
                            layers_without_prim=("design_intent",))
    run = {"status": "success", "solver": "aero-x", "cd": 0.3, "cl": 0.1}

    assert prompt_save_usd(facade(product.root), results={"aero": run}, save_target="prototype") is True

    lines = bar_lines(capsys.readouterr().out)
    assert lines[:2] == ["│ Saving results ...", "│ Results saved (prototype)."]
    assert lines[2].startswith("│ ⚠ Save failed (aero): ") and "not found in target layer" in lines[2]
    assert len(lines) == 3
    assert layer_values(product.layer("prototype"))["torvel:current:cd"] == pytest.approx(0.3)


def test_another_program_on_the_gateway_port_ends_the_save_before_anything_is_sent(
        registry, http_server, monkeypatch, tmp_path, capsys):
    # A plain HTTP server of this account holds the gateway port: the save
    # ends with the client's error, as it does when no gateway answers, and
    # the server sees no request of the save nor the token.
    from torvel_platform.core import gateway_config as gc
    from torvel_platform.core.stage_saver import prompt_save_usd

    product = build_product(tmp_path / "products", "car1", layers=("prototype", "design_intent"))
    files = sorted(product.root.parent.rglob("*.usda"))
    before = {path: path.read_bytes() for path in files}
    run = {"status": "success", "solver": "aero-x", "cd": 0.31, "cl": 0.04}
    monkeypatch.setenv("TORVEL_GATEWAY_HOST", "127.0.0.1")
    monkeypatch.setenv("TORVEL_GATEWAY_PORT", str(http_server.port))
    gc.gateway_config.cache_clear()
    try:
        with pytest.raises(RuntimeError, match=f"^port {http_server.port} is held by another program, not the MCP "
                                               r"Gateway \(it gives no gateway answer on /health\)"):
            prompt_save_usd(facade(product.root), results={"aero": run}, all_gates_passed=True)
    finally:
        gc.gateway_config.cache_clear()

    assert bar_lines(capsys.readouterr().out) == ["│ All gates passed — saving ..."]
    assert [(r.method, r.path) for r in http_server.requests] == [("GET", "/health")]
    assert not any("authorization" in {key.lower() for key in r.headers} for r in http_server.requests)
    assert {path: path.read_bytes() for path in sorted(product.root.parent.rglob("*.usda"))} == before
