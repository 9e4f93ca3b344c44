import os
from pathlib import Path

import pydantic
import pytest

from torvel_platform.core import gateway_config as gc
from torvel_platform.core.paths import TORVEL_HOME

ENV_VARS = [
    "TORVEL_GATEWAY_PORT", "TORVEL_GATEWAY_HOST", "TORVEL_LOG_DIR", "TORVEL_WORK_ROOT",
    "TORVEL_PRODUCTS_DIR", "TORVEL_ROOT", "TORVEL_STALL_TIMEOUT", "TORVEL_CPU_IDLE_THRESHOLD",
    "TORVEL_MAX_RUN_SECONDS", "TORVEL_CIRCUIT_BREAKER_FAILURES", "TORVEL_CIRCUIT_BREAKER_RESET_S",
    "TORVEL_TARGET_REFRESH",
]


@pytest.fixture(autouse=True)
def clean_env(monkeypatch, tmp_path):
    for var in ENV_VARS:
        monkeypatch.delenv(var, raising=False)
    monkeypatch.chdir(tmp_path)
    gc.gateway_config.cache_clear()
    yield
    gc.gateway_config.cache_clear()


@pytest.fixture
def user_config(torvel_home):
    path = torvel_home / "config.yaml"
    torvel_home.mkdir(parents=True, exist_ok=True)
    yield path
    path.unlink(missing_ok=True)


def test_defaults(tmp_path):
    cfg = gc.gateway_config()
    assert isinstance(cfg, pydantic.BaseModel)
    assert cfg.port == 8100 and cfg.host == "127.0.0.1"
    assert cfg.log_dir == Path(str(TORVEL_HOME), "logs")
    assert cfg.work_root == Path(str(TORVEL_HOME), "work")
    assert cfg.products_dir == tmp_path.resolve() / "products"
    assert (cfg.stall_timeout, cfg.cpu_idle_threshold, cfg.max_run_seconds) == (600, 1.0, 43200)
    assert (cfg.circuit_breaker_failure_threshold, cfg.circuit_breaker_reset_seconds) == (3, 300)
    assert cfg.target_refresh == "auto"
    assert isinstance(cfg.cpu_idle_threshold, float)
    assert cfg.gateway_log == cfg.log_dir / "gateway.log"
    assert cfg.dispatch_log == cfg.log_dir / "dispatch.jsonl"
    assert not cfg.log_dir.exists() and not cfg.work_root.exists()


def test_model_class_shape():
    cls = gc.GatewayConfig
    assert cls.__doc__ == "Gateway configuration \u2014 all paths and thresholds in one place."
    assert cls.__module__ == "torvel_platform.core.gateway_config"
    assert list(cls.model_fields) == [
        "port", "host", "log_dir", "work_root", "products_dir", "stall_timeout",
        "cpu_idle_threshold", "max_run_seconds", "circuit_breaker_failure_threshold",
        "circuit_breaker_reset_seconds", "target_refresh",
    ]
    assert cls.model_fields["port"].description == "MCP Gateway HTTP port"
    assert cls.model_fields["products_dir"].description == "Product USD directory (products/{name}/{name}.usda)"
    assert cls.gateway_log.__doc__ == "Path to the gateway process log."
    assert cls.dispatch_log.__doc__ == "Path to the structured dispatch log (JSONL)."
    assert cls.model_json_schema()["properties"]["cpu_idle_threshold"]["maximum"] == 100.0


@pytest.mark.parametrize(
    "var, value, field, expected",
    [
        ("TORVEL_GATEWAY_PORT", " 9000 ", "port", 9000),
        ("TORVEL_GATEWAY_PORT", "9_000", "port", 9000),
        ("TORVEL_GATEWAY_HOST", "", "host", ""),
        ("TORVEL_GATEWAY_HOST", "0.0.0.0", "host", "0.0.0.0"),
        ("TORVEL_CPU_IDLE_THRESHOLD", "5", "cpu_idle_threshold", 5.0),
        ("TORVEL_CPU_IDLE_THRESHOLD", "150", "cpu_idle_threshold", 150.0),
        ("TORVEL_STALL_TIMEOUT", "0", "stall_timeout", 0),
        ("TORVEL_MAX_RUN_SECONDS", "7", "max_run_seconds", 7),
        ("TORVEL_CIRCUIT_BREAKER_FAILURES", "5", "circuit_breaker_failure_threshold", 5),
        ("TORVEL_CIRCUIT_BREAKER_RESET_S", "60", "circuit_breaker_reset_seconds", 60),
        ("TORVEL_LOG_DIR", "", "log_dir", Path("")),
        ("TORVEL_WORK_ROOT", "~/w", "work_root", Path("~/w")),
        ("TORVEL_PRODUCTS_DIR", "~/p", "products_dir", Path("~/p")),
        ("TORVEL_ROOT", "/w", "products_dir", Path("/w/products")),
        ("TORVEL_TARGET_REFRESH", "  KEEP ", "target_refresh", "keep"),
        ("TORVEL_TARGET_REFRESH", "Sometimes", "target_refresh", "sometimes"),
        ("TORVEL_TARGET_REFRESH", "   ", "target_refresh", ""),
        ("TORVEL_TARGET_REFRESH", "", "target_refresh", "auto"),
    ],
)
def test_environment_overrides(monkeypatch, var, value, field, expected):
    monkeypatch.setenv(var, value)
    assert getattr(gc.gateway_config(), field) == expected


def test_products_dir_precedence(monkeypatch):
    monkeypatch.setenv("TORVEL_ROOT", "/w")
    monkeypatch.setenv("TORVEL_PRODUCTS_DIR", "/p")
    assert gc._resolve_products_dir() == Path("/p")
    monkeypatch.setenv("TORVEL_PRODUCTS_DIR", "")
    assert gc._resolve_products_dir() == Path("/w/products")


@pytest.mark.parametrize("env", [{}, {"TORVEL_ROOT": "w"}, {"TORVEL_PRODUCTS_DIR": "~/p", "TORVEL_ROOT": "/w"},
                                 {"TORVEL_PRODUCTS_DIR": "", "TORVEL_ROOT": ""}])
def test_host_products_folder_is_the_settings_default(monkeypatch, env):
    from torvel_platform.core.workspace import products_dir

    for var, value in env.items():
        monkeypatch.setenv(var, value)
    assert products_dir() == gc._resolve_products_dir() == gc.GatewayConfig().products_dir


def test_log_dir_properties(monkeypatch):
    monkeypatch.setenv("TORVEL_LOG_DIR", "/var/log/x")
    cfg = gc.gateway_config()
    assert cfg.gateway_log == Path("/var/log/x/gateway.log")
    assert cfg.dispatch_log == Path("/var/log/x/dispatch.jsonl")


@pytest.mark.parametrize(
    "var, field, bad",
    [
        ("TORVEL_GATEWAY_PORT", "port", "abc"),
        ("TORVEL_GATEWAY_PORT", "port", ""),
        ("TORVEL_GATEWAY_PORT", "port", "9000.0"),
        ("TORVEL_STALL_TIMEOUT", "stall_timeout", "1.5"),
        ("TORVEL_MAX_RUN_SECONDS", "max_run_seconds", "12h"),
        ("TORVEL_CIRCUIT_BREAKER_FAILURES", "circuit_breaker_failure_threshold", ""),
        ("TORVEL_CIRCUIT_BREAKER_RESET_S", "circuit_breaker_reset_seconds", "5 s"),
        ("TORVEL_CPU_IDLE_THRESHOLD", "cpu_idle_threshold", ""),
        ("TORVEL_CPU_IDLE_THRESHOLD", "cpu_idle_threshold", "1,5"),
    ],
)
def test_bad_numeric_variable_raises_and_is_not_cached(monkeypatch, var, field, bad):
    monkeypatch.setenv(var, bad)
    with pytest.raises(ValueError):
        gc.gateway_config()
    with pytest.raises(ValueError):
        gc.gateway_config()
    monkeypatch.setenv(var, "9001")
    assert getattr(gc.gateway_config(), field) == 9001


def test_cache_and_clear(monkeypatch):
    first = gc.gateway_config()
    monkeypatch.setenv("TORVEL_GATEWAY_PORT", "9100")
    assert gc.gateway_config() is first and first.port == 8100
    gc.gateway_config.cache_clear()
    second = gc.gateway_config()
    assert second is not first and second.port == 9100
    assert gc.gateway_config.cache_info().maxsize == 128


@pytest.mark.parametrize(
    "content, expected",
    [("target_refresh: Ask\n", "ask"), ("other: 1\n", "auto"), ("target_refresh: null\n", "auto"),
     ("target_refresh: 0\n", "auto"), ("target_refresh: 12\n", "12"), (": : bad yaml [", "auto")],
)
def test_target_refresh_from_user_config(user_config, content, expected):
    user_config.write_text(content)
    assert gc._resolve_target_refresh() == expected
    assert gc.gateway_config().target_refresh == expected


def test_env_policy_skips_user_config(user_config, monkeypatch):
    user_config.write_text("target_refresh: ask\n")
    monkeypatch.setenv("TORVEL_TARGET_REFRESH", "keep")
    assert gc._resolve_target_refresh() == "keep"


def test_config_errors_propagate(monkeypatch):
    import torvel_platform.core.config as config

    def broken(key, default):
        raise RuntimeError("config broke")

    monkeypatch.setattr(config, "get_config_value", broken)
    with pytest.raises(RuntimeError, match="config broke"):
        gc.gateway_config()


@pytest.mark.parametrize(
    "kwargs, field",
    [({"stall_timeout": 0}, "stall_timeout"), ({"cpu_idle_threshold": 150}, "cpu_idle_threshold"),
     ({"port": "abc"}, "port"), ({"max_run_seconds": 0}, "max_run_seconds"),
     ({"circuit_breaker_failure_threshold": 0}, "circuit_breaker_failure_threshold"),
     ({"circuit_breaker_reset_seconds": -1}, "circuit_breaker_reset_seconds"),
     ({"cpu_idle_threshold": -0.5}, "cpu_idle_threshold")],
)
def test_explicit_values_validated(kwargs, field):
    with pytest.raises(pydantic.ValidationError) as info:
        gc.GatewayConfig(**kwargs)
    assert info.value.errors()[0]["loc"] == (field,)


def test_explicit_values_converted_and_unknown_ignored():
    cfg = gc.GatewayConfig(port="9002", log_dir="/l", unknown=1)
    assert cfg.port == 9002 and cfg.log_dir == Path("/l")
    assert not hasattr(cfg, "unknown")
