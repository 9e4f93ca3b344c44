// The way to the home folder: the start walks the home's path from the root,
// one entry at a time, as OpenSSH judges the folders above its key files, so
// that no other account can swap the home folder, or anything on the way to
// it, for one of its own once the start has looked. A link on the way is
// followed by hand, and the path it names is walked the same way; "..", as
// the system takes it, leads back to the folder the walk came from.
#include "torvel/home_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

namespace torvel {

void push_path_parts(std::deque<std::string>& pending, const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    pending.insert(pending.begin(), parts.begin(), parts.end());
}

namespace {

bool only_here(const std::deque<std::string>& pending) {
    for (const std::string& part : pending)
        if (part != ".") return false;
    return true;
}

// Whether the rest of the way climbs back out of where it is ("..").
bool climbs(const std::deque<std::string>& pending) {
    for (const std::string& part : pending)
        if (part == "..") return true;
    return false;
}

// The refusal of an entry that changed (made, removed, swapped) every time
// the walk looked at it: the folder walked to itself (`is_end`) or a folder
// or link on the way to it.
std::string changing_refusal_text(const RefusalWording& wording, const std::string& path, bool is_end) {
    return wording.head + "the entry " + path + (is_end ? "" : " on the way to it") +
           " keeps changing while the start looks at it; another account keeps changing it. Use another " +
           wording.setting + ".";
}

// The folders walked into, from the root: their descriptors and names.
class Walk {
public:
    ~Walk() {
        for (int fd : fds_) ::close(fd);
    }
    int top() const { return fds_.back(); }
    void push(int fd, const std::string& name) {
        fds_.push_back(fd);
        names_.push_back(name);
    }
    void up() {
        if (fds_.size() < 2) return;  // ".." of the root is the root
        ::close(fds_.back());
        fds_.pop_back();
        names_.pop_back();
    }
    void to_root() {
        while (fds_.size() > 1) up();
    }
    // The path of `name` in the folder on top, as the walk reached it.
    std::string path_of(const std::string& name) const {
        std::string path;
        for (size_t i = 1; i < names_.size(); ++i) path += "/" + names_[i];
        return path + "/" + name;
    }
    int release_top() {
        const int fd = fds_.back();
        fds_.pop_back();
        names_.pop_back();
        return fd;
    }

private:
    std::vector<int> fds_;
    std::vector<std::string> names_;
};

}  // namespace

std::string read_link_at(int dir, const std::string& name, int& err) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlinkat(dir, name.c_str(), buffer.data(), buffer.size());
        if (n < 0) {
            err = errno;
            return {};
        }
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

HomeWay open_home_way(const std::string& home, const std::string& absolute, bool make_missing,
                      const RefusalWording& wording, bool as_way) {
    HomeWay out;
    auto fail = [&](int err, const std::string& path) {
        out.err = err;
        out.err_path = path;
        return out;
    };
    Walk walk;
    const int root = open_folder_to_search("/");
    if (root < 0) return fail(errno, "/");
    walk.push(root, "");
    std::deque<std::string> pending;
    push_path_parts(pending, absolute);
    struct stat st {};
    if (!only_here(pending)) {
        if (::fstat(root, &st) != 0) return fail(errno, "/");
        const FolderVerdict verdict = judge_way_folder(root, st);
        if (verdict.err) return fail(verdict.err, "/");
        if (verdict) {
            out.refusal = folder_refusal_text(wording, "/", st, verdict, true);
            return out;
        }
    }
    int links = 0;
    while (!pending.empty()) {
        const std::string name = pending.front();
        pending.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            walk.up();
            continue;
        }
        const std::string path = walk.path_of(name);
        // What is there; a folder that is missing is made, for the account
        // alone, and looked at again like anything found there. An entry
        // that changes between the look and the open is looked at again.
        int fd = -1;
        bool link = false;
        for (int attempt = 0; fd < 0 && !link; ++attempt) {
            if (attempt > kEntryAttempts) {
                out.refusal = changing_refusal_text(wording, path, only_here(pending));
                return out;
            }
            if (::fstatat(walk.top(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                // A folder is made only where the rest of the way goes down
                // from it, so that nothing is made on a way that a later
                // folder refuses.
                if (errno != ENOENT || !make_missing || climbs(pending)) return fail(errno, path);
                // Made meanwhile (EEXIST): looked at again like anything found.
                const int err = make_private_folder_at(walk.top(), name.c_str());
                if (err && err != EEXIST) return fail(err, path);
                continue;
            }
            if (S_ISLNK(st.st_mode)) {
                link = true;
            } else if (!S_ISDIR(st.st_mode)) {
                return fail(ENOTDIR, path);
            } else if ((fd = open_folder_at(walk.top(), name)) < 0 && errno != ENOENT && errno != ELOOP &&
                       errno != ENOTDIR) {
                return fail(errno, path);
            }
        }
        if (link) {
            if (st.st_uid != ::geteuid() && st.st_uid != 0) {
                out.refusal = link_refusal_text(wording, path, st);
                return out;
            }
            if (++links > kMaxLinks) return fail(ELOOP, home);
            int err = 0;
            const std::string target = read_link_at(walk.top(), name, err);
            if (err) return fail(err, path);
            if (target.empty()) return fail(ENOENT, path);
            if (target.front() == '/') walk.to_root();
            push_path_parts(pending, target);
            continue;
        }
        walk.push(fd, name);
        if (::fstat(fd, &st) != 0) return fail(errno, path);
        // The home folder itself is judged by its own rule, below.
        if (only_here(pending)) break;
        const FolderVerdict verdict = judge_way_folder(fd, st);
        if (verdict.err) return fail(verdict.err, path);
        if (verdict) {
            out.refusal = folder_refusal_text(wording, path, st, verdict, true);
            return out;
        }
    }
    if (::fstat(walk.top(), &st) != 0) return fail(errno, home);
    const FolderVerdict verdict = as_way ? judge_way_folder(walk.top(), st) : judge_folder(walk.top(), st);
    if (verdict.err) return fail(verdict.err, home);
    if (verdict) {
        out.refusal = folder_refusal_text(wording, home, st, verdict, as_way);
        return out;
    }
    out.fd = walk.release_top();
    return out;
}

}  // namespace torvel
