"""The user configuration file of the home: read through the judged way, so
a file that another account could have written is refused, not used nor
passed over."""

from __future__ import annotations

import os

import pytest

from torvel_platform.core import config, paths


@pytest.fixture
def settings_file(tmp_path, monkeypatch):
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setattr(paths, "TORVEL_HOME", home)
    return home / "config.yaml"


def test_the_owners_file_gives_its_value_and_a_missing_or_malformed_one_the_default(settings_file):
    assert config.get_config_value("target_refresh", "d") == "d"
    settings_file.write_text("target_refresh: keep\n")
    assert config.get_config_value("target_refresh", "d") == "keep"
    settings_file.write_text("target_refresh: [\n")
    assert config.get_config_value("target_refresh", "d") == "d"


@pytest.mark.parametrize("mode, owner", [(0o666, None), (0o644, 65534)])
def test_a_file_that_another_account_could_have_written_is_refused(settings_file, mode, owner):
    settings_file.write_text("target_refresh: keep\n")
    settings_file.chmod(mode)
    if owner is not None:
        if os.geteuid() != 0:
            pytest.skip("only root gives a file to another account")
        os.chown(settings_file, owner, owner)
    with pytest.raises(PermissionError, match="^Cannot use the file " + str(settings_file) + ": ") as refused:
        config.get_config_value("target_refresh", "d")
    assert f"`mv {settings_file} {settings_file}.moved-aside`, check what it holds there, and write it anew." \
        in str(refused.value)


def test_a_home_folder_that_others_could_change_is_not_read(settings_file):
    # The file is not used; whatever uses the home (the gateway's start, the
    # registry) refuses the folder with its own mend.
    settings_file.write_text("target_refresh: keep\n")
    settings_file.parent.chmod(0o777)
    assert config.get_config_value("target_refresh", "d") == "d"
