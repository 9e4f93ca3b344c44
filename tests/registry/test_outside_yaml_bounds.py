"""Outside YAML documents that the registry keeps and walks (the contract in
an image, the contract served by an endpoint, the public registry document):
one whose aliases expand beyond a million nodes fails as a text that does not
parse, saying why; one with a few aliases reads as before."""

from __future__ import annotations

import logging

import pytest

from support.registry_docs import contract, dump
from torvel_platform.core import solver

IMG = "reg/x:1"
REFUSED = "is refused: its YAML aliases expand to more than 1,000,000 nodes"

# About 600 bytes: nine levels, each a list of ten aliases of the one before.
NESTED_ALIASES = "l0: &l0 [" + ", ".join(["x"] * 10) + "]\n" + "".join(
    f"l{i}: &l{i} [" + ", ".join([f"*l{i - 1}"] * 10) + "]\n" for i in range(1, 9))
FEW_ALIASES = "l0: &l0 [x, y]\nl1: [*l0, *l0]\n"


def image_manifest(reg, http_server, text):
    reg.images(present=[IMG], files={IMG: text})
    return solver.extract_solver_manifest(IMG)


def endpoint_manifest(reg, http_server, text):
    http_server.route("/svc/solver.yaml", body=text)
    return solver._fetch_endpoint_manifest(http_server.url + "/svc")


def public_registry(reg, http_server, text):
    http_server.route("/registry.yaml", body=text)
    return solver._fetch_public_registry(http_server.url + "/registry.yaml")


CONTRACT = dump(contract("Served"))
PUBLIC = dump({"solvers": {"aero": {"tier": "validated"}}})


@pytest.mark.parametrize("read, document, failed, level, line, why", [
    (image_manifest, CONTRACT, None, logging.WARNING, f"Invalid solver.yaml in {IMG}: The solver contract {REFUSED}",
     f"The solver contract {REFUSED}"),
    (endpoint_manifest, CONTRACT, None, logging.DEBUG, "Endpoint manifest fetch failed for http://",
     f"ValueError: The solver contract {REFUSED}"),
    (public_registry, PUBLIC, (None, f"Could not reach solver registry: The public registry document {REFUSED}"),
     logging.DEBUG, f"Failed to fetch public registry: The public registry document {REFUSED}",
     f"The public registry document {REFUSED}"),
], ids=["image-contract", "endpoint-contract", "public-registry"])
def test_nested_aliases_fail_as_unreadable_yaml(reg, http_server, caplog_solver, read, document, failed,
                                                level, line, why):
    assert read(reg, http_server, document + NESTED_ALIASES) == failed
    lines = [(r.levelno, r.getMessage()) for r in caplog_solver.records if r.name == "torvel.solver"]
    assert [lv for lv, message in lines if message.startswith(line)] == [level]
    assert why in caplog_solver.text

    caplog_solver.clear()
    within = read(reg, http_server, document + FEW_ALIASES)
    assert within is not None and within != failed
    assert REFUSED not in caplog_solver.text
