// Folders of the account's alone: the home folder and the log folder that the
// start works in, and the folder of any link it follows, must be writable by
// the account and no one else, as OpenSSH treats its key folders. The
// account's own private group may write there too (a umask 002 setup, where
// every account has a group of its own); any other group may not. A POSIX
// access ACL entry that lets anyone else write counts as a write bit.
//
// The folders on the way to the home folder must be root's or the
// account's, and writable by no one else unless they are sticky (as /tmp),
// where others may add entries but neither move nor replace what is not
// theirs.
#include "torvel/home_folders.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace torvel {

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

#if defined(__linux__)

// A POSIX access ACL as the system keeps it (the extended attribute
// "system.posix_acl_access"): a version word, then entries of a tag, the
// permission bits and the user or group id, all little-endian.
constexpr uint32_t kAclVersion = 2;
constexpr uint16_t kAclUser = 0x02;
constexpr uint16_t kAclGroupObj = 0x04;
constexpr uint16_t kAclGroup = 0x08;
constexpr uint16_t kAclMask = 0x10;
constexpr unsigned kAclWrite = 2;
constexpr unsigned kAclRead = 4;

struct AclEntry {
    uint16_t tag;
    uint16_t perm;
    uint32_t id;
};

uint32_t little_endian(const unsigned char* at, size_t bytes) {
    uint32_t value = 0;
    for (size_t i = bytes; i-- > 0;) value = (value << 8) | at[i];
    return value;
}

// The raw ACL of the folder or file `fd` (opened only to be searched, so it
// is read through the process's own view of the descriptor, else, for a
// folder, through the folder opened for reading); nothing when it has none or the system keeps none,
// and nothing with `err` set when it cannot be read.
std::optional<std::vector<unsigned char>> raw_access_acl(int fd, int& err) {
    if (fd < 0) return std::nullopt;
    constexpr const char* kName = "system.posix_acl_access";
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    std::vector<unsigned char> buffer(1024);
    for (;;) {
        ssize_t n = ::getxattr(proc.c_str(), kName, buffer.data(), buffer.size());
        if (n < 0 && errno == ENOENT) {
            // No /proc: the folder itself, where it may be read.
            const int readable = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (readable < 0) {
                err = errno;
                return std::nullopt;
            }
            n = ::fgetxattr(readable, kName, buffer.data(), buffer.size());
            const int saved = errno;
            ::close(readable);
            errno = saved;
        }
        if (n >= 0) {
            buffer.resize(static_cast<size_t>(n));
            return buffer;
        }
        if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) return std::nullopt;
        if (errno != ERANGE || buffer.size() >= (1u << 20)) {
            err = errno;
            return std::nullopt;
        }
        buffer.resize(buffer.size() * 4);
    }
}

// The entries of the folder's ACL; nothing when it has none, and nothing
// with `err` set when it cannot be read (or is not one).
std::optional<std::vector<AclEntry>> access_acl(int fd, int& err) {
    auto raw = raw_access_acl(fd, err);
    if (!raw) return std::nullopt;
    if (raw->size() < 4 || (raw->size() - 4) % 8 != 0 || little_endian(raw->data(), 4) != kAclVersion) {
        err = EINVAL;
        return std::nullopt;
    }
    std::vector<AclEntry> entries;
    for (size_t at = 4; at < raw->size(); at += 8) {
        const unsigned char* entry = raw->data() + at;
        entries.push_back({static_cast<uint16_t>(little_endian(entry, 2)), static_cast<uint16_t>(little_endian(entry + 2, 2)),
                           little_endian(entry + 4, 4)});
    }
    return entries;
}

// What the access ACL of `fd` lets do with `bit` (kAclWrite, kAclRead),
// each entry as its bits and the ACL's mask leave it: whether the entry of
// the owning group does (with an ACL, the mode's group bits are its mask),
// and the entries of other users (neither the account nor root) and of
// named groups that do. Nothing when it has no ACL, and nothing with `err`
// set when it cannot be read.
struct AclLets {
    bool owning_group = false;
    std::vector<AclGrant> grants;
};

std::optional<AclLets> acl_lets(int fd, unsigned bit, int& err) {
    auto acl = access_acl(fd, err);
    if (!acl) return std::nullopt;
    unsigned mask = 7;
    for (const AclEntry& entry : *acl)
        if (entry.tag == kAclMask) mask = entry.perm;
    AclLets out;
    const uid_t me = ::geteuid();
    for (const AclEntry& entry : *acl) {
        if (!(entry.perm & mask & bit)) continue;
        if (entry.tag == kAclGroupObj) out.owning_group = true;
        else if (entry.tag == kAclUser && entry.id != me && entry.id != 0) out.grants.push_back({false, entry.id, entry.perm});
        else if (entry.tag == kAclGroup) out.grants.push_back({true, entry.id, entry.perm});
    }
    return out;
}

#endif

}  // namespace

FolderVerdict write_verdict(int fd, const struct stat& st) {
    FolderVerdict out;
    if (st.st_mode & S_IWOTH) {  // with an ACL, its entry for others
        out.fault = FolderFault::OthersWrite;
        return out;
    }
    std::optional<std::optional<gid_t>> own_group;
    auto is_private = [&](gid_t gid) {
        if (!own_group) own_group = private_group();
        return *own_group && **own_group == gid;
    };
    bool group_writes = st.st_mode & S_IWGRP;
#if defined(__linux__)
    if (auto lets = acl_lets(fd, kAclWrite, out.err)) {
        group_writes = lets->owning_group;
        // The account's own private group may write, by its entry too.
        for (const AclGrant& grant : lets->grants)
            if (!grant.group || !is_private(static_cast<gid_t>(grant.id))) out.grants.push_back(grant);
    }
#endif
    if (out.err) return out;
    if (group_writes && !is_private(st.st_gid)) {
        out.fault = FolderFault::GroupWrite;
        out.grants.clear();
    } else if (!out.grants.empty()) {
        out.fault = FolderFault::Acl;
    }
    return out;
}

ReadVerdict read_verdict(int fd, const struct stat& st) {
    ReadVerdict out;
    bool group_reads = st.st_mode & S_IRGRP;
    out.others = st.st_mode & S_IROTH;
#if defined(__linux__)
    if (auto lets = acl_lets(fd, kAclRead, out.err)) {
        group_reads = lets->owning_group;
        out.grants = std::move(lets->grants);
    }
#endif
    if (out.err) {
        out.others = false;
        out.grants.clear();
        return out;
    }
    out.group = group_reads;
    return out;
}

FolderVerdict judge_folder(int fd, const struct stat& st) {
    if (st.st_uid != ::geteuid()) return {FolderFault::Owner, {}};
    return write_verdict(fd, st);
}

FolderVerdict judge_way_folder(int fd, const struct stat& st) {
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return {FolderFault::Owner, {}};
    // Others may add entries to a sticky folder, but neither move nor
    // replace what is not theirs.
    if (st.st_mode & S_ISVTX) return {};
    return write_verdict(fd, st);
}

int open_folder_to_search(const std::string& path) {
#ifdef O_PATH
    return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
}

int open_folder_at(int dir, const std::string& name) {
#ifdef O_PATH
    return ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
#else
    return ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
#endif
}

int make_private_folder_at(int dir, const char* name) {
    if (::mkdirat(dir, name, 0700) != 0) return errno;
    // The umask may have taken bits from the mode. The entry is the one just
    // made: it is made only in a folder judged so that no one else may
    // replace what is in it.
    return ::fchmodat(dir, name, 0700, 0) == 0 ? 0 : errno;
}

std::string mode_text(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string shell_quoted(const std::string& text) {
    static const std::string safe = "@%+=:,./-_";
    bool plain = !text.empty();
    for (unsigned char c : text) plain = plain && (std::isalnum(c) || safe.find(static_cast<char>(c)) != std::string::npos);
    if (plain) return text;
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
    return out + "'";
}

namespace {

std::string perm_text(unsigned perm) {
    return std::string(perm & 4 ? "r" : "-") + (perm & 2 ? "w" : "-") + (perm & 1 ? "x" : "-");
}

}  // namespace

std::pair<std::string, std::string> grants_text(const std::vector<AclGrant>& grants) {
    std::string shown, arg;
    for (const AclGrant& grant : grants) {
        if (!shown.empty()) {
            shown += ", ";
            arg += ",";
        }
        const std::string id = std::to_string(grant.id);
        shown += (grant.group ? "group:" : "user:") + id + ":" + perm_text(grant.perm);
        arg += (grant.group ? "g:" : "u:") + id;
    }
    return {shown, arg};
}

std::string acl_mend(const std::vector<AclGrant>& grants, const std::string& quoted, const std::string& as_owner) {
    auto [shown, entries_arg] = grants_text(grants);
    const bool one = grants.size() == 1;
    return std::string("Remove ") + (one ? "that entry" : "those entries") + " with `setfacl -x " + entries_arg + " " +
           quoted + "`" + as_owner + ", or mask " + (one ? "it" : "them") + " with `chmod g-w " + quoted + "`" +
           as_owner;
}

std::string group_text(gid_t gid) { return group_entry(gid).name.value_or(std::to_string(gid)); }

std::string or_another(const RefusalWording& wording) { return ", or use another " + wording.setting + "."; }

std::string folder_refusal_text(const RefusalWording& wording, const std::string& folder, const struct stat& st,
                                const FolderVerdict& verdict, bool on_way) {
    const std::string& head = wording.head;
    const std::string quoted = shell_quoted(folder);
    const std::string uid = std::to_string(st.st_uid), own = std::to_string(::geteuid());
    const std::string mode = mode_text(st.st_mode);
    if (!on_way) {
        const std::string own_mend = " Make it this account's alone with `chmod go-w " + quoted + "`" + or_another(wording);
        switch (verdict.fault) {
            case FolderFault::Owner:
                return head + "it is owned by uid " + uid + ", not by this account (uid " + own + "). Use a " +
                       wording.setting + " of this account's own.";
            case FolderFault::OthersWrite:
                return head + "others may write to it (mode " + mode + ")." + own_mend;
            case FolderFault::GroupWrite: {
                const std::string gid = std::to_string(st.st_gid);
                return head + "its group " + group_entry(st.st_gid).name.value_or(gid) + " (gid " + gid +
                       ") may write to it (mode " + mode + "), and that group is not this account's alone." + own_mend;
            }
            case FolderFault::Acl:
                return head + "its ACL lets others write to it (" + grants_text(verdict.grants).first + "). " +
                       acl_mend(verdict.grants, quoted, "") + or_another(wording);
            case FolderFault::None:
                break;
        }
        return {};
    }
    const std::string on = " the folder " + folder + " on the way to it";
    // Only its owner may mend a folder of root's.
    const std::string as_owner = st.st_uid == 0 && ::geteuid() != 0 ? " as root" : "";
    const std::string way_mend =
        " Take that right away with `chmod go-w " + quoted + "`" + as_owner + or_another(wording);
    switch (verdict.fault) {
        case FolderFault::Owner:
            return head + on.substr(1) + " is owned by uid " + uid + ", which is neither this account (uid " + own +
                   ") nor root, so that account may replace what is in it. Use a " + wording.setting +
                   " that is not reached through it.";
        case FolderFault::OthersWrite:
            return head + "others may write to" + on + " (mode " + mode +
                   "), which is not sticky, so they may replace what is in it." + way_mend;
        case FolderFault::GroupWrite: {
            const std::string gid = std::to_string(st.st_gid);
            return head + "the group " + group_entry(st.st_gid).name.value_or(gid) + " (gid " + gid + ") may write to" +
                   on + " (mode " + mode + "), which is not sticky, and that group is not this account's alone." +
                   way_mend;
        }
        case FolderFault::Acl:
            return head + "the ACL of" + on + " lets others write to it (" + grants_text(verdict.grants).first +
                   "), and it is not sticky, so they may replace what is in it. " +
                   acl_mend(verdict.grants, quoted, as_owner) + or_another(wording);
        case FolderFault::None:
            break;
    }
    return {};
}

std::string link_refusal_text(const RefusalWording& wording, const std::string& link, const struct stat& st) {
    return wording.head + "the symbolic link " + link + " on the way to it is owned by uid " +
           std::to_string(st.st_uid) + ", which is neither this account (uid " + std::to_string(::geteuid()) +
           ") nor root, so that account may replace it. Use a " + wording.setting + " that is not reached through it.";
}

std::string rewrite_file_mend(const std::string& from, const std::string& to, const std::string& what,
                              const std::string& as_owner, const std::string& tail) {
    return " Another account may have changed what it holds, or may still hold it open for writing, which `chmod` "
           "would not undo: move " + what + " aside with `mv " + shell_quoted(from) + " " + shell_quoted(to) + "`" +
           as_owner + ", check what it holds there, and write it anew" + tail;
}

namespace {

// How many names the search for one that nothing holds tries.
constexpr int kAsideNames = 1000;

// Whether the entry `name` of the folder `dir` (AT_FDCWD: `name` is a path)
// is there, as a link or anything else. Where that cannot be told (no right
// to search the folder), it is taken as not there: the mend that names it
// then fails with the reason.
bool taken(int dir, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

std::string free_aside_name(int dir, const std::string& folder, const std::string& base) {
    std::string name = base + ".moved-aside";
    for (int n = 2; n <= kAsideNames; ++n) {
        const std::string at = dir == AT_FDCWD ? folder + "/" + name : name;
        if (!taken(dir, at)) break;
        name = base + ".moved-aside-" + std::to_string(n);
    }
    return name;
}

std::string aside_path(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos) return free_aside_name(AT_FDCWD, ".", trimmed);
    const std::string folder = slash == 0 ? std::string("/") : trimmed.substr(0, slash);
    const std::string name = free_aside_name(AT_FDCWD, folder == "/" ? "" : folder, trimmed.substr(slash + 1));
    return (folder == "/" ? "" : folder) + "/" + name;
}

}  // namespace torvel
