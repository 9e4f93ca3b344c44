"""A library preloaded into a child (the gateway) that makes every netlink
socket fail, as where the kernel's socket diagnostics are not available:
``env["LD_PRELOAD"] = no_netlink`` (the fixture, the library's path)."""

from __future__ import annotations

import subprocess

import pytest

# A library preloaded into the gateway that makes every netlink socket fail,
# as where the kernel's socket diagnostics are not available.
NO_NETLINK_C = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/socket.h>

int socket(int domain, int type, int protocol) {
    static int (*real)(int, int, int);
    if (domain == AF_NETLINK) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    if (!real) real = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
    return real(domain, type, protocol);
}
"""


@pytest.fixture
def no_netlink(tmp_path) -> str:
    """The path of that library (skips where no C compiler builds it)."""
    source = tmp_path / "no_netlink.c"
    source.write_text(NO_NETLINK_C)
    library = tmp_path / "no_netlink.so"
    try:
        done = subprocess.run(["cc", "-shared", "-fPIC", "-o", str(library), str(source), "-ldl"],
                              capture_output=True, text=True, timeout=60)
    except OSError as exc:
        pytest.skip(f"no C compiler for the preloaded library: {exc}")
    if done.returncode != 0:
        pytest.skip(f"the preloaded library does not build: {done.stderr}")
    return str(library)
