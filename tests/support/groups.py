"""Groups of this machine as the tests need them: the account's own private
group, and a group that other accounts share, which the account may give a
folder of its own."""

from __future__ import annotations

import grp
import os
import pwd


def group_name(gid: int) -> str:
    """The name of the group ``gid``, or the gid as text where it has none."""
    try:
        return grp.getgrgid(gid).gr_name
    except KeyError:
        return str(gid)


def private_group(uid: int | None = None) -> int | None:
    """The primary group of the account ``uid`` (this one by default) when it
    is the account's alone: no other account has it as its primary group and
    its entry lists no other member. None where it is shared, or the account
    has no entry."""
    try:
        me = pwd.getpwuid(os.geteuid() if uid is None else uid)
    except KeyError:
        return None
    if any(entry.pw_gid == me.pw_gid and entry.pw_uid != me.pw_uid for entry in pwd.getpwall()):
        return None
    try:
        members = grp.getgrgid(me.pw_gid).gr_mem
    except KeyError:
        members = []
    return me.pw_gid if all(member == me.pw_name for member in members) else None


def shared_group() -> int | None:
    """A group that another account has as its primary group and that this
    account may give its folders (root any, others one of their own groups),
    gid 65534 first; None where there is none."""
    me = os.geteuid()
    shared = {entry.pw_gid for entry in pwd.getpwall() if entry.pw_uid != me}
    if me != 0:
        shared &= {os.getegid(), *os.getgroups()}
    if not shared:
        return None
    return 65534 if 65534 in shared else min(shared)
