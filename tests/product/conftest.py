"""Fixtures of the product-model tests."""

from __future__ import annotations

import os
import time

import pytest


@pytest.fixture
def products(tmp_path):
    """The products folder of one test."""
    folder = tmp_path / "products"
    folder.mkdir()
    return folder


@pytest.fixture
def host_tz():
    """Set the process's local zone (TZ + tzset); restored afterwards."""
    saved = os.environ.get("TZ")

    def set_tz(value):
        if value is None:
            os.environ.pop("TZ", None)
        else:
            os.environ["TZ"] = value
        time.tzset()

    yield set_tz
    set_tz(saved)
