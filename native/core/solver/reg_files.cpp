// Registry files: the built-in defaults, the user registry, the mirror map,
// the merged view with its modification-time key, and the guarded save.
#include "solver.hpp"

#include <torvel/home_file.hpp>

#include <sys/stat.h>

namespace torvel::solver {

namespace {

// Seconds of the last modification, as the interpreter's stat reports them, or
// 0.0 for a path that is not an existing regular file.
double mtime_of(py::handle path) {
    PyObject* raw = PyOS_FSPath(path.ptr());
    if (raw == nullptr) throw py::error_already_set();
    py::object fs = py::reinterpret_steal<py::object>(raw);
    std::string p = PyBytes_Check(raw) ? std::string(py::bytes(fs)) : utf8(fs);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0.0;
#if defined(__APPLE__)
    return static_cast<double>(st.st_mtimespec.tv_sec) + st.st_mtimespec.tv_nsec * 1e-9;
#else
    return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec * 1e-9;
#endif
}

struct YamlFile {
    bool is_file = false;
    bool parse_failed = false;
    py::object doc = py::none();
    py::object error = py::none();
};

// The text of a file of the home (UTF-8), opened through the judged way and
// judged as it is opened; nothing when there is none. A file that another
// account could have written raises PermissionError naming it and its mend;
// an unreadable or undecodable file raises as well.
std::optional<py::object> read_home_text(py::handle path) {
    std::optional<std::string> data = read_home_file(path);
    if (!data) return std::nullopt;
    return py::bytes(*data).attr("decode")("utf-8");
}

// Reads and parses one YAML file with the safe loader (its C build when
// `fast` and the library has one): the package's own data file by its path,
// a file of the home (`home`) through read_home_text. Only the parser's own
// error is caught; an unreadable, unfit or undecodable file raises to the
// caller.
YamlFile read_yaml(py::handle path, bool fast = false, bool home = true) {
    YamlFile out;
    py::object text;
    if (home) {
        std::optional<py::object> read = read_home_text(path);
        if (!read) return out;
        text = *read;
    } else {
        py::object p = make_path(path);
        if (!truthy(p.attr("is_file")())) return out;
        text = p.attr("read_text")(py::arg("encoding") = "utf-8");
    }
    out.is_file = true;
    py::object yaml = attr("yaml");
    try {
        if (fast && py::hasattr(yaml, "CSafeLoader")) {
            out.doc = yaml.attr("load")(text, py::arg("Loader") = yaml.attr("CSafeLoader"));
        } else {
            out.doc = yaml.attr("safe_load")(text);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(yaml.attr("YAMLError"))) throw;
        out.parse_failed = true;
        out.error = e.value();
    }
    return out;
}

py::dict empty_defaults() {
    py::dict d;
    d["solvers"] = py::dict();
    d["domains"] = py::dict();
    return d;
}

py::dict load_defaults() {
    // The package's own data file is read at every domain query: parse it with
    // the C build of the safe loader when there is one.
    py::object path = attr("_DEFAULTS_FILE");
    YamlFile f = read_yaml(path, /*fast=*/true, /*home=*/false);
    if (!f.is_file) {
        mlog("warning", "Built-in solver defaults not found at %s — using empty registry", path);
        return empty_defaults();
    }
    if (f.parse_failed) {
        mlog("warning", "Invalid solver defaults YAML: %s", f.error);
        return empty_defaults();
    }
    if (!is_dict(f.doc)) return empty_defaults();
    return py::reinterpret_borrow<py::dict>(f.doc);
}

py::dict load_user_registry() {
    YamlFile f = read_yaml(attr("_REGISTRY_FILE"));
    if (!f.is_file) return py::dict();
    if (f.parse_failed) {
        mlog("warning", "Invalid solver registry YAML: %s", f.error);
        return py::dict();
    }
    if (!is_dict(f.doc)) return py::dict();
    auto solvers = dict_get(f.doc, "solvers");
    if (!solvers || solvers->is_none()) return py::dict();
    if (!is_dict(*solvers)) {
        mlog("warning", "Solver registry %s: 'solvers' is not a mapping - ignored",
             attr("_REGISTRY_FILE"));
        return py::dict();
    }
    return text_keys(py::reinterpret_borrow<py::dict>(*solvers), "solver registry");
}

py::dict load_mirror() {
    py::object path = attr("_MIRROR_FILE");
    YamlFile f = read_yaml(path);
    py::dict out;
    if (!f.is_file) return out;
    if (f.parse_failed) {
        mlog("warning", "Invalid registry mirror YAML at %s: %s", path, f.error);
        return out;
    }
    if (!is_dict(f.doc)) {
        mlog("warning", "Registry mirror at %s is not a mapping - ignored", path);
        return out;
    }
    py::object source = f.doc;
    if (auto nested = dict_get(f.doc, "solvers"); nested && is_dict(*nested)) source = *nested;
    for (auto item : py::reinterpret_borrow<py::dict>(source)) {
        py::handle value = item.second;
        if (!is_str(value)) continue;
        if (!truthy(value.attr("strip")())) continue;
        py::object key = is_str(item.first) ? py::reinterpret_borrow<py::object>(item.first)
                                             : py::object(py::str(item.first));
        out[key] = value;
    }
    return out;
}

void save_user_registry(py::object solvers) {
    require_dict(solvers, "solvers");
    py::object path = make_path(attr("_REGISTRY_FILE"));
    py::dict doc;
    doc["solvers"] = solvers;
    py::object text = attr("yaml").attr("dump")(doc, py::arg("default_flow_style") = false,
                                                py::arg("allow_unicode") = true);
    RegistryLock lock;
    // Writable by no one else, whatever the umask: it chooses the code that
    // runs the account's cases. Written whole into the judged folder, by its
    // descriptor.
    replace_home_file(path, utf8(text), 0600);
}

// Adds the entries of `source` (already text-keyed) to the view. Entries that
// are not mappings are left out with a warning.
void add_entries(py::dict view, py::dict source, bool user) {
    for (auto item : source) {
        if (user && view.contains(item.first)) {
            mlog("debug", "User solver '%s' shadows built-in — skipped", item.first);
            continue;
        }
        if (!is_dict(item.second)) {
            mlog("warning", "Solver '%s' in the %s is not a mapping - ignored", item.first,
                 user ? "user registry" : "built-in defaults");
            continue;
        }
        view[item.first] = item.second;
    }
}

py::object registry() {
    py::tuple key = py::make_tuple(mtime_of(attr("_REGISTRY_FILE")), mtime_of(attr("_MIRROR_FILE")));
    py::object cache = attr("_registry_cache");
    if (!cache.is_none() && key.equal(attr("_registry_mtime"))) return cache;

    py::object defaults = call_attr("_load_defaults");
    py::object user = call_attr("_load_user_registry");

    py::dict view;
    if (is_dict(defaults)) {
        if (auto builtins = dict_get(defaults, "solvers"); builtins && !builtins->is_none()) {
            if (is_dict(*builtins)) {
                add_entries(view, text_keys(py::reinterpret_borrow<py::dict>(*builtins), "built-in defaults"),
                            false);
            } else {
                mlog("warning", "Built-in solver defaults: 'solvers' is not a mapping - ignored");
            }
        }
    }
    if (is_dict(user)) add_entries(view, text_keys(py::reinterpret_borrow<py::dict>(user), "solver registry"), true);

    py::object mirror = call_attr("_load_mirror");
    for (auto item : py::reinterpret_borrow<py::dict>(mirror)) {
        py::handle alias = item.first;
        if (!view.contains(alias)) {
            mlog("warning", "Registry mirror names unknown solver '%s' - ignored", alias);
            continue;
        }
        py::object entry = view[alias];
        py::object declared = dict_get_or(entry, "image", py::none());
        if (!truthy(declared)) {
            mlog("warning", "Registry mirror names '%s', which declares no image - ignored", alias);
            continue;
        }
        py::dict rewritten = dict_copy(entry);
        rewritten["image"] = item.second;
        rewritten["mirrored_from"] = declared;
        view[alias] = rewritten;
    }

    set_attr("_registry_cache", view);
    set_attr("_registry_mtime", key);
    return view;
}

void registry_reload() {
    set_attr("_registry_cache", py::none());
    set_attr("_registry_mtime", py::make_tuple(0.0, 0.0));
}

py::list all_solver_aliases() {
    py::list out;
    for (auto item : py::reinterpret_borrow<py::dict>(call_attr("_all_solvers"))) out.append(item.first);
    return out;
}

py::object domain_meta() {
    py::object defaults = call_attr("_load_defaults");
    auto domains = dict_get(defaults, "domains");
    if (!domains || domains->is_none()) return py::dict();
    if (!is_dict(*domains)) {
        mlog("warning", "Built-in solver defaults: 'domains' is not a mapping - ignored");
        return py::dict();
    }
    return *domains;
}

// ----------------------------------------------------------------- writer lock

thread_local int t_lock_depth = 0;
thread_local HomeFileLock* t_lock = nullptr;

py::object strict_error(py::handle path, const std::string& why) {
    return registry_error("Cannot change the solver registry: " + text_of(path) + " " + why +
                              ". Fix or remove that file; nothing was changed.",
                          /*configuration=*/true);
}

}  // namespace

py::dict text_keys(py::dict d, const char* what) {
    bool all_text = true;
    for (auto item : d) {
        if (!is_str(item.first)) {
            all_text = false;
            break;
        }
    }
    if (all_text) return d;
    py::dict out;
    for (auto item : d) {
        py::object key = is_str(item.first) ? py::reinterpret_borrow<py::object>(item.first)
                                             : py::object(py::str(item.first));
        if (out.contains(key)) {
            mlog("warning", "Duplicate solver alias '%s' in the %s - the first one is used", key, what);
            continue;
        }
        out[key] = item.second;
    }
    return out;
}

RegistryLock::RegistryLock() {
    if (t_lock_depth == 0) {
        // Opened through the judged way, never through another account's
        // link; the folders missing on the way are made for the account.
        t_lock = new HomeFileLock(make_path(attr("_REGISTRY_FILE")).attr("with_suffix")(".lock"));
    }
    ++t_lock_depth;
}

RegistryLock::~RegistryLock() {
    if (--t_lock_depth == 0) {
        delete t_lock;
        t_lock = nullptr;
    }
}

py::tuple load_user_registry_strict() {
    py::object path = attr("_REGISTRY_FILE");
    py::object text;
    try {
        std::optional<py::object> read = read_home_text(path);
        if (!read) return py::make_tuple(py::dict(), py::none());
        text = *read;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        return py::make_tuple(py::none(), strict_error(path, "is not UTF-8 text"));
    }
    py::object yaml = attr("yaml");
    py::object doc;
    try {
        doc = yaml.attr("safe_load")(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(yaml.attr("YAMLError"))) throw;
        return py::make_tuple(py::none(), strict_error(path, "does not parse (" + text_of(e.value()) + ")"));
    }
    if (doc.is_none()) return py::make_tuple(py::dict(), py::none());
    if (!is_dict(doc)) return py::make_tuple(py::none(), strict_error(path, "is not a mapping at the top level"));
    auto solvers = dict_get(doc, "solvers");
    if (!solvers || solvers->is_none()) return py::make_tuple(py::dict(), py::none());
    if (!is_dict(*solvers)) return py::make_tuple(py::none(), strict_error(path, "holds a 'solvers' that is not a mapping"));
    // Two keys with one text (`7:` and `'7':`) are one alias to the readers; a
    // save would keep only one of them, so a writer leaves such a file alone.
    py::set aliases;
    for (auto item : py::reinterpret_borrow<py::dict>(*solvers)) {
        py::str alias(item.first);
        if (aliases.contains(alias))
            return py::make_tuple(py::none(), strict_error(path, "holds the alias '" + utf8(alias) + "' twice"));
        aliases.add(alias);
    }
    return py::make_tuple(text_keys(py::reinterpret_borrow<py::dict>(*solvers), "solver registry"), py::none());
}

py::object update_user_registry(const std::function<bool(py::dict)>& change) {
    RegistryLock lock;
    py::tuple loaded = load_user_registry_strict();
    if (!loaded[1].is_none()) return loaded[1];
    py::dict solvers = loaded[0];
    if (change(solvers)) {
        call_attr("_save_user_registry", solvers);
        call_attr("_registry_reload");
    }
    return py::none();
}

void bind_files(py::module_& m) {
    m.def("_load_defaults", &load_defaults, "The built-in defaults document, or its empty shape.");
    m.def("_load_user_registry", &load_user_registry,
          "The solvers mapping of the user registry, or an empty mapping.");
    m.def("_load_mirror", &load_mirror, "The usable entries of the mirror map: alias -> image.");
    m.def("_save_user_registry", &save_user_registry, py::arg("solvers"),
          "Replace the user registry with {'solvers': solvers} (atomic, under the writer lock).");
    m.def("_registry", &registry, "The merged view, from the cache or rebuilt.");
    m.def("_all_solvers", []() -> py::object { return call_attr("_registry"); },
          "The merged view: alias -> registry entry.");
    m.def("all_solver_aliases", &all_solver_aliases, "The merged view's aliases in order.");
    m.def("_domain_meta", &domain_meta, "The domains section of the built-in defaults.");
    m.def("_registry_reload", &registry_reload, "Drop the merged view.");
    m.def("_load_user_registry_strict", &load_user_registry_strict,
          "(solvers, None), or (None, error mapping) when the user registry cannot be read safely.");
    m.def(
        "_update_user_registry",
        [](py::object change) -> py::object {
            if (!PyCallable_Check(change.ptr())) raise_arg_type("change", "callable", change);
            return update_user_registry([&](py::dict solvers) { return truthy(change(solvers)); });
        },
        py::arg("change"),
        "Under the writer lock: strict load, change(solvers), save when it returns true, reload.");
}

}  // namespace torvel::solver
