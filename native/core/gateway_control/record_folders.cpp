// The folders of a product that the gateway writes in: a run's record
// (`<product folder>/runs/<solver>/<time>/result.usda`) and the results that
// the save writes into the product. The products folder may be named by a
// path in a scratch folder open to all (as /tmp), where another account may
// make it first, or swap a product folder for its own: so the products
// folder is walked from the root as the start walks the home folder (every
// folder and link on the way root's or the account's, writable by no one
// else unless sticky), the products folder and the product folder must be
// the account's alone (a product folder that is a link of the account's or
// root's is followed as a link on that way is), and the record's folders are
// opened or made one level at a time through the descriptors of judged
// folders, never through a link.
#include "gateway_control.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace torvel::gateway_control {

bool bare_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

int open_entry_folder(int dir, const std::string& name, const std::string& path, const EntryWording& wording,
                      bool make_missing, EntryJudgment& out) {
    auto fail = [&](int err) {
        out.err = err;
        out.err_path = path;
        return -1;
    };
    const std::string& head = wording.refusal.head;
    const std::string quoted = shell_quoted(path);
    const std::string aside = "Move it aside with `mv " + quoted + " " + shell_quoted(aside_path(path)) + "`";
    const std::string own = std::to_string(::geteuid());
    struct stat st {};
    Descriptor folder;
    for (int attempt = 0; folder.fd < 0; ++attempt) {
        // A folder being made meanwhile (by another run of the same product)
        // is looked at again, a few times.
        if (attempt > kEntryAttempts) {
            // Only this account can change a judged folder: the caller gets
            // an answer, not an error of the system.
            out.refusal = head + "it keeps changing while " + wording.actor +
                          " looks at it (made, removed or replaced meanwhile). " + wording.again +
                          or_another(wording.refusal);
            return -1;
        }
        folder.fd = open_folder_at(dir, name);
        if (folder.fd >= 0) break;
        const int err = errno;
        if (err == ENOENT) {
            if (!make_missing) return fail(ENOENT);
            // Made meanwhile (EEXIST): looked at again.
            const int made = make_private_folder_at(dir, name.c_str());
            if (made && made != EEXIST) return fail(made);
            continue;
        }
        if (err != ELOOP && err != ENOTDIR && err != EACCES) return fail(err);
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone meanwhile
            return fail(errno);
        }
        if (S_ISLNK(st.st_mode)) {
            out.refusal = head + "it is a symbolic link, and " + wording.use +
                          " only in a folder of this account's alone, never through a link. " +
                          (wording.move_aside ? aside : "Remove the link with `rm " + quoted + "`") +
                          or_another(wording.refusal);
            return -1;
        }
        if (!S_ISDIR(st.st_mode)) {
            out.refusal = head + "it is " + file_kind(st.st_mode) + ", not a folder. " +
                          (wording.move_aside ? aside : std::string("Move it away")) + or_another(wording.refusal);
            return -1;
        }
        if (err != EACCES) continue;  // changed meanwhile: looked at again
        // A folder this account may not open: its status tells the rest.
        break;
    }
    if (folder.fd >= 0 && ::fstat(folder.fd, &st) != 0) return fail(errno);
    if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
    if (st.st_uid != ::geteuid()) {
        out.refusal = head + "it is owned by uid " + std::to_string(st.st_uid) + ", not by this account (uid " + own +
                      "), so that account may change " + wording.written + ". " + aside + or_another(wording.refusal);
        return -1;
    }
    if (folder.fd < 0) return fail(EACCES);
    const FolderVerdict verdict = judge_folder(folder.fd, st);
    if (verdict.err) return fail(verdict.err);
    if (verdict) {
        out.refusal = folder_refusal_text(wording.refusal, path, st, verdict, false);
        return -1;
    }
    return folder.release();
}

namespace {

// What is written in the product's folders: a run's record, or results
// that the save writes into the product.
enum class Purpose { Record, Save };

constexpr const char* kRecordHead = "Cannot record the run in the folder ";
constexpr const char* kSaveHead = "Cannot save the results in the folder ";

// The wording of a refusal of `folder` (the products folder, the product
// folder or a folder of its records): the mend offers another products
// folder.
RefusalWording products_wording(Purpose purpose, const std::string& folder) {
    return {(purpose == Purpose::Record ? kRecordHead : kSaveHead) + folder + ": ", "TORVEL_PRODUCTS_DIR"};
}

EntryWording entry_wording(Purpose purpose, const std::string& folder) {
    if (purpose == Purpose::Record)
        return {products_wording(purpose, folder), "a run is recorded", "what a run records in it", "the run",
                "Run again", true};
    return {products_wording(purpose, folder), "results are saved", "what is saved in it", "the save", "Save again",
            true};
}

// What the walk to a product's folders came to: a refusal or a system error;
// else `missing` when the product folder is not there (and nothing was to
// be made).
struct ProductWalk : EntryJudgment {
    bool missing = false;
};

// A system error of a walk that makes nothing, where it means that there is
// no such folder: the product folder is missing.
bool absent(const EntryJudgment& judged) {
    return judged.refusal.empty() && (judged.err == ENOENT || judged.err == ENOTDIR);
}

// Walks to the product folder `folder` (as given) and the folders `names`
// below it, one within the other: the products folder that holds it walked
// from the root and judged as the home folder is, the product folder and
// each of `names` opened by descriptor, never through a link, each the
// account's alone. With `make`, what is missing is made for the account
// alone (0700); without it, nothing is made: a product folder that is not
// there is `missing`, and the walk ends, fit, at the first of `names` that
// is not there. A folder path whose last part names no entry ("/", ".",
// "..") is walked whole as the products folder is. Touches no interpreter
// object.
ProductWalk walk_product_folders(const std::string& folder, const std::vector<std::string>& names, Purpose purpose,
                                 bool make) {
    ProductWalk out;
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const PathParts parts = split_path(path);
    const bool entry = bare_name(parts.base);
    const std::string way_to = entry ? parts.dir : path;
    HomeWay way = open_home_way(way_to, path_from_root(way_to), make, products_wording(purpose, way_to));
    if (way.fd < 0) {
        if (!make && absent(way)) {
            out.missing = true;
            return out;
        }
        static_cast<EntryJudgment&>(out) = way;
        return out;
    }
    Descriptor current(way.fd);
    if (entry) {
        // A product folder that is a link of the account's or root's (the
        // product kept on another disk) is followed as a link on the way to
        // the home is: the whole way to what it names walked and judged, the
        // folder reached the account's alone. Another account's link is
        // refused below.
        struct stat st {};
        if (::fstatat(current.fd, parts.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
            (st.st_uid == ::geteuid() || st.st_uid == 0)) {
            int err = 0;
            const std::string target = read_link_at(current.fd, parts.base, err);
            if (err) {
                out.err = err;
                out.err_path = path;
                return out;
            }
            const std::string held_in = path_from_root(way_to);
            const std::string absolute =
                !target.empty() && target.front() == '/' ? target : (held_in == "/" ? "" : held_in) + "/" + target;
            HomeWay linked = open_home_way(path, absolute, false, products_wording(purpose, path));
            if (linked.fd < 0) {
                if (!make && absent(linked)) {
                    out.missing = true;
                    return out;
                }
                static_cast<EntryJudgment&>(out) = linked;
                return out;
            }
            current.close();
            current.fd = linked.fd;
        } else {
            const int fd = open_entry_folder(current.fd, parts.base, path, entry_wording(purpose, path), make, out);
        if (fd < 0) {
                if (!make && absent(out)) {
                    static_cast<EntryJudgment&>(out) = EntryJudgment{};
                    out.missing = true;
                }
                return out;
            }
            current.close();
            current.fd = fd;
        }
    }
    for (const std::string& name : names) {
        path += (path.back() == '/' ? "" : "/") + name;
        const int fd = open_entry_folder(current.fd, name, path, entry_wording(purpose, path), make, out);
        if (fd < 0) {
            // Nothing below a folder that is not there yet: what is there is fit.
            if (!make && out.refusal.empty() && out.err == ENOENT) static_cast<EntryJudgment&>(out) = EntryJudgment{};
            return out;
        }
        current.close();
        current.fd = fd;
    }
    return out;
}

py::dict product_folders(py::object folder, py::object names, py::object purpose, py::object make) {
    require_str_or_path(folder, "folder");
    require_list(names, "names");
    require_str(purpose, "purpose");
    require_bool(make, "make");
    std::vector<std::string> levels;
    for (py::handle item : names) {
        require_str(item, "names");
        const std::string name = utf8(item);
        // As a path joins them: an empty name and "." add nothing.
        if (name.empty() || name == ".") continue;
        if (!bare_name(name))
            throw py::value_error("Invalid folder name " + repr_of(item) +
                                  ": it must be a bare name, without path separators");
        levels.push_back(name);
    }
    const std::string what = utf8(purpose);
    if (what != "record" && what != "save")
        throw py::value_error("Invalid purpose " + repr_of(purpose) + ": expected 'record' or 'save'");
    const std::string path = fspath(folder);
    if (path.find('\0') != std::string::npos) throw py::value_error("embedded null byte in folder");
    const bool making = truthy(make);
    ProductWalk walked;
    {
        py::gil_scoped_release release;
        walked = walk_product_folders(path, levels, what == "record" ? Purpose::Record : Purpose::Save, making);
    }
    if (walked.err) raise_os_error(walked.err, walked.err_path);
    if (!walked.refusal.empty()) {
        py::dict out = result("error");
        out["error"] = py::str(walked.refusal);
        return out;
    }
    if (walked.missing) return result("missing");
    return result(making ? "made" : "fit");
}

}  // namespace

void bind_record_folders(py::module_& m) {
    m.def("_product_folders", &product_folders, py::arg("folder"), py::arg("names"), py::kw_only(),
          py::arg("purpose"), py::arg("make"),
          "The product folder `folder` and the folders `names` below it, one within the other (a run's record: "
          "runs, the solver, the run's time), walked through the descriptors of judged folders: the products "
          "folder that holds it walked from the root and judged as the home folder is, the product folder the "
          "account's alone (a link of the account's or root's to it followed with its whole way judged), and each "
          "of `names` the account's alone and never a link. With make, what is missing is made for the account "
          "alone (0700): status \"made\". Without it nothing is made: status \"fit\", or \"missing\" when there "
          "is no product folder. An unfit folder: status \"error\" with the refusal as error, worded for the "
          "purpose, \"record\" (the run's record) or \"save\" (results saved into the product). A system error "
          "raises OSError naming the path.");
}

}  // namespace torvel::gateway_control
