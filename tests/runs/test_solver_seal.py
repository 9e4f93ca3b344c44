"""Solver registration certificates and the signing secret."""

from __future__ import annotations

import hashlib
import hmac
import json
import os
import stat
import subprocess
import sys
import time

import pytest

from torvel_platform.core import solver_seal
from torvel_platform.core.paths import TORVEL_HOME


@pytest.fixture
def secret(tmp_path, monkeypatch):
    """The signing secret path, moved to a folder that does not exist yet."""
    path = tmp_path / "home" / ".signing-secret"
    monkeypatch.setattr(solver_seal, "_SIGNING_SECRET_PATH", path)
    return path


def expected_signature(secret_path, payload: str) -> str:
    return hmac.new(secret_path.read_bytes(), payload.encode(), hashlib.sha256).hexdigest()


def signed_record(**extra):
    cert = solver_seal.sign_solver_cert(alias="cfd", image="lab/cfd:1", image_digest="ab" * 32,
                                        scope={"products": ["sedan"]})
    return {"alias": "cfd", "image": "lab/cfd:1", "cert": cert, **extra}


def test_secret_path_is_fixed_in_the_home_folder():
    assert solver_seal._SIGNING_SECRET_PATH == TORVEL_HOME / ".signing-secret"
    assert solver_seal._SIGNING_SECRET_LENGTH == 32


def test_sign_builds_a_compact_sorted_ascii_payload(secret):
    before = int(time.time())
    cert = solver_seal.sign_solver_cert("wïnd", "lab/wind:2", "cd" * 32,
                                        {"z": 1, "a": {"y": [2, 1], "b": "ü"}})
    after = int(time.time())

    assert list(cert) == ["payload", "signature", "scheme"]
    assert cert["scheme"] == "hmac-sha256"
    text = cert["payload"]
    assert text.isascii() and " " not in text
    data = json.loads(text)
    assert before <= data["registered_at"] <= after and type(data["registered_at"]) is int
    assert text == (
        '{"alias":"w\\u00efnd","image":"lab/wind:2","image_digest":"' + "cd" * 32 + '",'
        f'"registered_at":{data["registered_at"]},'
        '"scope":{"a":{"b":"\\u00fc","y":[2,1]},"z":1}}'
    )
    assert cert["signature"] == expected_signature(secret, text)


@pytest.mark.parametrize("scope", [None, {}])
def test_no_scope_signs_an_empty_object(secret, scope):
    cert = solver_seal.sign_solver_cert(alias="a", image="i", image_digest="d", scope=scope)
    assert json.loads(cert["payload"])["scope"] == {}


@pytest.mark.parametrize("kwargs, param", [
    ({"alias": 1}, "alias"),
    ({"image": None}, "image"),
    ({"image_digest": b"d"}, "image_digest"),
    ({"scope": ["products"]}, "scope"),
])
def test_sign_refuses_wrong_argument_types(secret, kwargs, param):
    args = {"alias": "a", "image": "i", "image_digest": "d", "scope": None, **kwargs}
    with pytest.raises(TypeError, match=param):
        solver_seal.sign_solver_cert(**args)
    assert not secret.exists()


def test_scope_that_json_cannot_hold_raises_type_error(secret):
    with pytest.raises(TypeError):
        solver_seal.sign_solver_cert("a", "i", "d", {"when": object()})


def test_first_use_creates_an_owner_only_secret_and_drops_a_leftover_temp(secret):
    secret.parent.mkdir(parents=True)
    leftover = secret.with_name(".signing-secret.tmp")
    leftover.write_bytes(b"attacker-chosen")

    key = solver_seal._load_or_create_secret()

    assert len(key) == 32 and secret.read_bytes() == key
    assert stat.S_IMODE(secret.stat().st_mode) == 0o600
    assert not leftover.exists()
    assert [p.name for p in secret.parent.iterdir() if "tmp" in p.name] == []
    assert solver_seal._load_or_create_secret() == key


def test_an_existing_longer_secret_is_used_unchanged(secret):
    secret.parent.mkdir(parents=True)
    secret.write_bytes(b"k" * 48)
    secret.chmod(0o600)
    cert = solver_seal.sign_solver_cert("a", "i", "d")
    assert secret.read_bytes() == b"k" * 48
    assert cert["signature"] == expected_signature(secret, cert["payload"])


@pytest.mark.parametrize("content, mode, error", [
    (b"s" * 16, 0o600, ValueError),        # weak: shorter than a new secret
    (b"s" * 32, 0o644, PermissionError),   # exposed: readable by others
    (b"s" * 32, 0o640, PermissionError),   # exposed: readable by the group
])
def test_a_weak_or_exposed_secret_is_refused_and_kept(secret, content, mode, error):
    secret.parent.mkdir(parents=True)
    secret.write_bytes(content)
    secret.chmod(mode)
    with pytest.raises(error, match=str(secret)):
        solver_seal.sign_solver_cert("a", "i", "d")
    # A certificate that would verify under this key does not.
    payload = json.dumps({"alias": "a", "image": "i"})
    record = {"alias": "a", "image": "i", "cert": {
        "payload": payload, "signature": hmac.new(content, payload.encode(), hashlib.sha256).hexdigest(),
        "scheme": "hmac-sha256"}}
    assert solver_seal.verify_solver_cert(record) == "unverified"
    assert secret.read_bytes() == content


def _unreadable_secret_check(folder):
    secret = folder / "seal" / ".signing-secret"
    with pytest.MonkeyPatch.context() as monkeypatch:
        monkeypatch.setattr(solver_seal, "_SIGNING_SECRET_PATH", secret)
        record = signed_record()
        secret.chmod(0o200)
        try:
            with pytest.raises(PermissionError):
                solver_seal.sign_solver_cert("a", "i", "d")
            assert solver_seal.verify_solver_cert(record) == "unverified"
        finally:
            secret.chmod(0o600)


def test_unreadable_secret_fails_signing_and_answers_unverified(unprivileged):
    # Root reads any file: as root the check runs as the unprivileged account.
    unprivileged.check(_unreadable_secret_check)


def test_a_fresh_certificate_verifies(secret):
    assert solver_seal.verify_solver_cert(signed_record()) == "verified"


@pytest.mark.parametrize("cert", ["absent", None, {}, "signed", [("payload", "x")]])
def test_no_certificate_is_missing(secret, cert):
    record = {"alias": "cfd"} if cert == "absent" else {"alias": "cfd", "cert": cert}
    assert solver_seal.verify_solver_cert(record) == "missing"
    assert not secret.exists()


@pytest.mark.parametrize("cert", [
    {"payload": "{}", "signature": "00"},
    {"payload": "{}", "signature": "00", "scheme": "HMAC-SHA256"},
    {"payload": "", "signature": "00", "scheme": "hmac-sha256"},
    {"payload": "{}", "signature": "", "scheme": "hmac-sha256"},
])
def test_defective_certificate_is_unverified_without_touching_the_secret(secret, cert):
    assert solver_seal.verify_solver_cert({"alias": "cfd", "cert": cert}) == "unverified"
    assert not secret.exists()


def _tamper_payload(record):
    record["cert"]["payload"] = record["cert"]["payload"].replace('"cfd"', '"cfe"')


def _other_alias(record):
    record["alias"] = "other"


def _other_image(record):
    record["image"] = "evil/cfd:1"


def _signature_not_text(record):
    record["cert"]["signature"] = 12345


def _signature_not_ascii(record):
    record["cert"]["signature"] = "é" * 64


@pytest.mark.parametrize("change", [
    _tamper_payload, _other_alias, _other_image, _signature_not_text, _signature_not_ascii,
])
def test_changed_certificate_or_record_is_unverified(secret, change):
    record = signed_record()
    change(record)
    assert solver_seal.verify_solver_cert(record) == "unverified"


def test_certificate_is_bound_to_the_declared_image_under_a_mirror(secret):
    record = signed_record()
    record["mirrored_from"], record["image"] = record["image"], "mirror.local/cfd:1"
    assert solver_seal.verify_solver_cert(record) == "verified"
    record["mirrored_from"] = "evil/cfd:1"
    assert solver_seal.verify_solver_cert(record) == "unverified"


def test_digest_in_the_record_is_not_compared(secret):
    assert solver_seal.verify_solver_cert(signed_record(image_digest="ff" * 32)) == "verified"


@pytest.mark.parametrize("payload", ["not json {", "[1, 2]"])
def test_signed_payload_that_is_no_json_object_is_unverified(secret, payload):
    solver_seal._load_or_create_secret()
    cert = {"payload": payload, "signature": expected_signature(secret, payload), "scheme": "hmac-sha256"}
    assert solver_seal.verify_solver_cert({"cert": cert}) == "unverified"


def test_a_new_secret_voids_earlier_certificates(secret):
    record = signed_record()
    secret.unlink()
    assert solver_seal.verify_solver_cert(record) == "unverified"
    assert len(secret.read_bytes()) == 32


def test_verify_refuses_a_record_that_is_not_a_dict():
    with pytest.raises(TypeError, match="record"):
        solver_seal.verify_solver_cert([("cert", {})])


def test_processes_creating_the_secret_at_once_agree_on_one(tmp_path):
    home = tmp_path / "shared-home"
    code = ("import sys\nfrom torvel_platform.core import solver_seal\n"
            "sys.stdout.write(solver_seal._load_or_create_secret().hex())\n")
    env = dict(os.environ, TORVEL_HOME=str(home))
    procs = [subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE, text=True)
             for _ in range(6)]
    keys = {p.communicate(timeout=120)[0] for p in procs}
    assert all(p.returncode == 0 for p in procs)
    assert keys == {(home / ".signing-secret").read_bytes().hex()}


def test_secret_that_cannot_be_created_fails_signing_and_answers_unverified(secret):
    record = signed_record()
    secret.unlink()
    secret.mkdir()  # a folder where the secret belongs
    with pytest.raises(OSError):
        solver_seal.sign_solver_cert("a", "i", "d")
    assert solver_seal.verify_solver_cert(record) == "unverified"


NOBODY = 65534


def _secret_of_another(secret, elsewhere):
    secret.write_bytes(b"s" * 32)
    secret.chmod(0o600)
    os.chown(secret, NOBODY, NOBODY)
    return (f"Cannot use the file {secret}: it is owned by uid {NOBODY}, not by this account (uid {os.geteuid()}), "
            f"so that account may change it. Others may know it: remove it with `rm {secret}`, and a new one is made "
            "when one is next needed (solver certificates signed with the old one then no longer verify).")


def _link_of_another(path):
    def build(secret, elsewhere):
        link = secret.with_name(path)
        link.symlink_to(elsewhere)
        os.lchown(link, NOBODY, NOBODY)
        return (f"Cannot use the file {link}: it is a symbolic link owned by uid {NOBODY}, which is neither this "
                f"account (uid {os.geteuid()}) nor root, so that account may replace it. Move the link aside with "
                f"`mv {link} {link}.moved-aside`.")
    build.__name__ = f"{path} a link of another account"
    return build


HELD = [_secret_of_another, _link_of_another(".signing-secret"), _link_of_another(".signing-secret.lock")]


@pytest.mark.parametrize("build", HELD, ids=[build.__name__ for build in HELD])
def test_a_secret_or_lock_that_another_account_holds_is_refused(secret, tmp_path, build):
    if os.geteuid() != 0:
        pytest.skip("only root gives a file to another account")
    secret.parent.mkdir()
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    text = build(secret, elsewhere / "planted")
    with pytest.raises(PermissionError) as refused:
        solver_seal.sign_solver_cert("a", "i", "d")
    assert str(refused.value) == text
    # Nothing was made where a link points, nor a secret beside it.
    assert list(elsewhere.iterdir()) == []
    assert solver_seal.verify_solver_cert({"alias": "a", "image": "i", "cert": {
        "payload": "{}", "signature": "00", "scheme": "hmac-sha256"}}) == "unverified"
