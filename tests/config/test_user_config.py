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


def test_gateway_control_answers_a_refused_file_rather_than_raise(tmp_path):
    # The gateway settings read the file when they are first built, before
    # the start has judged the home: the start, the start on demand and the
    # stop answer "error" with the refusal, which names the file and its mend.
    import json

    from support.fresh import run_snippet
    from support.ports import free_port

    home = tmp_path / "home"
    home.mkdir(mode=0o700)
    settings = home / "config.yaml"
    settings.write_text("target_refresh: keep\n")
    settings.chmod(0o666)
    proc = run_snippet("""
        import json
        from torvel_platform.core import gateway_control as g
        print(json.dumps([g.start_gateway(), g.ensure_gateway(), g.stop_gateway()]))
    """, env={"TORVEL_HOME": str(home), "TORVEL_GATEWAY_PORT": str(free_port()),
              "TORVEL_PRODUCTS_DIR": str(tmp_path / "products")}, cwd=tmp_path)

    *printed, answers = proc.stdout.splitlines()
    refusal = (f"Cannot use the file {settings}: others may write to it (mode 0666). Another account may have "
               "changed what it holds, or may still hold it open for writing, which `chmod` would not undo: move it "
               f"aside with `mv {settings} {settings}.moved-aside`, check what it holds there, and write it anew.")
    assert json.loads(answers) == [{"status": "error", "error": refusal}] * 3
    assert printed == [f"Could not use the MCP Gateway: {refusal}"]
    assert sorted(p.name for p in home.iterdir()) == ["config.yaml"]
