// Folders of the account's alone: the home folder and the log folder that the
// start works in, and the folder of any link it follows, must be writable by
// the account and no one else, as OpenSSH treats its key folders. The
// account's own private group may write there too (a umask 002 setup, where
// every account has a group of its own); any other group may not.
#include "gateway_control.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace torvel::gateway_control {

namespace {

// A buffer for the reentrant lookups of the user and group databases, of the
// size the system suggests for `name`, and no less than 16 KiB.
std::vector<char> entry_buffer(int name) {
    const long hint = ::sysconf(name);
    return std::vector<char>(std::max<size_t>(hint > 0 ? static_cast<size_t>(hint) : 0, 16384));
}

// One walk through the user database at a time: its position is the
// process's.
std::mutex passwd_walk;

// The next entry of the walk through the user database, its primary group
// and user id; nothing at the end. False when the database cannot be read.
bool next_account(std::vector<char>& buffer, std::optional<std::pair<gid_t, uid_t>>& account) {
    account.reset();
#if defined(__GLIBC__)
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int rc = ::getpwent_r(&entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE) {  // the same entry again, with room for it
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc == ENOENT || (rc == 0 && found == nullptr)) return true;  // the end
        if (rc != 0) return false;
        account.emplace(found->pw_gid, found->pw_uid);
        return true;
    }
#else
    // No reentrant walk here: the entry is copied at once, under the lock.
    errno = 0;
    const struct passwd* found = ::getpwent();
    if (found == nullptr) return errno == 0 || errno == ENOENT;
    account.emplace(found->pw_gid, found->pw_uid);
    return true;
#endif
}

// Whether an account other than `me` has `gid` as its primary group; also
// true when the database cannot be read to its end.
bool primary_group_of_another(gid_t gid, uid_t me) {
    std::vector<char> buffer = entry_buffer(_SC_GETPW_R_SIZE_MAX);
    std::lock_guard<std::mutex> lock(passwd_walk);
    ::setpwent();
    bool shared = false;
    std::optional<std::pair<gid_t, uid_t>> account;
    for (;;) {
        if (!next_account(buffer, account)) {
            shared = true;
            break;
        }
        if (!account) break;
        if (account->first == gid && account->second != me) {
            shared = true;
            break;
        }
    }
    ::endpwent();
    return shared;
}

// The group entry of `gid`, and whether it could be looked up at all
// (false on an error of the database; true with no entry when there is none).
struct GroupEntry {
    bool looked_up = false;
    std::optional<std::string> name;
    std::vector<std::string> members;
};

GroupEntry group_entry(gid_t gid) {
    GroupEntry out;
    std::vector<char> buffer = entry_buffer(_SC_GETGR_R_SIZE_MAX);
    struct group entry {};
    struct group* found = nullptr;
    int rc;
    while ((rc = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (rc != 0) return out;
    out.looked_up = true;
    if (found == nullptr) return out;
    out.name = found->gr_name;
    for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member)
        out.members.emplace_back(*member);
    return out;
}

// The account's own private group: its primary group, when no other account
// has that group as its primary group and its entry lists no member but the
// account. None where the account has no entry in the user database, or
// where either database cannot be read.
std::optional<gid_t> private_group() {
    const uid_t me = ::geteuid();
    std::vector<char> buffer = entry_buffer(_SC_GETPW_R_SIZE_MAX);
    struct passwd entry {};
    struct passwd* found = nullptr;
    int rc;
    while ((rc = ::getpwuid_r(me, &entry, buffer.data(), buffer.size(), &found)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (rc != 0 || found == nullptr) return std::nullopt;
    const gid_t gid = found->pw_gid;
    const std::string name = found->pw_name;
    if (primary_group_of_another(gid, me)) return std::nullopt;
    const GroupEntry group = group_entry(gid);
    if (!group.looked_up) return std::nullopt;
    for (const std::string& member : group.members)
        if (member != name) return std::nullopt;
    return gid;
}

}  // namespace

FolderFault folder_fault(const struct stat& folder) {
    if (folder.st_uid != ::geteuid()) return FolderFault::Owner;
    if (folder.st_mode & S_IWOTH) return FolderFault::OthersWrite;
    if (folder.st_mode & S_IWGRP) {
        const auto own = private_group();
        if (!own || *own != folder.st_gid) return FolderFault::GroupWrite;
    }
    return FolderFault::None;
}

int open_folder_to_search(const std::string& path) {
#ifdef O_PATH
    return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
}

std::string mode_text(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string folder_refusal(const std::string& folder, const struct stat& st, FolderFault fault) {
    const std::string head = "Cannot start the gateway in the folder " + folder + ": ";
    const std::string mend =
        " Make it this account's alone with `chmod go-w " + folder + "`, or use another TORVEL_HOME.";
    switch (fault) {
        case FolderFault::Owner:
            return head + "it is owned by uid " + std::to_string(st.st_uid) + ", not by this account (uid " +
                   std::to_string(::geteuid()) + "). Use a TORVEL_HOME of this account's own.";
        case FolderFault::OthersWrite:
            return head + "others may write to it (mode " + mode_text(st.st_mode) + ")." + mend;
        case FolderFault::GroupWrite: {
            const std::string gid = std::to_string(st.st_gid);
            const GroupEntry group = group_entry(st.st_gid);
            return head + "its group " + group.name.value_or(gid) + " (gid " + gid + ") may write to it (mode " +
                   mode_text(st.st_mode) + "), and that group is not this account's alone." + mend;
        }
        case FolderFault::None:
            break;
    }
    return {};
}

}  // namespace torvel::gateway_control
