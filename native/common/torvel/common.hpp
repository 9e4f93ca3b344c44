// Internal helpers shared by every extension module of torvel_platform.
//
// Argument checks, text conversion, call-time imports, module state, logging
// and printing through the interpreter, host programs with a time-out, atomic
// file writes and advisory file locks.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace torvel {

namespace py = pybind11;

// ---------------------------------------------------------------- arguments
//
// Every argument check raises one TypeError text, before the function does
// any work:
//     Argument '<param>' has incorrect type (expected <expected>, got <given type>)
// where <expected> names the type taken (a parameter that also admits None
// names the type alone).

[[noreturn]] void raise_arg_type(const char* param, std::string_view expected, py::handle value);

// `value` exactly of `type`; an instance of a subclass gets the same error
// with a note that subclasses of built-in types are refused. `None` passes
// only when `allow_none` is set.
void require_exact(py::handle value, py::handle type, const char* param,
                   bool allow_none = false);
void require_str(py::handle value, const char* param, bool allow_none = false);
void require_dict(py::handle value, const char* param, bool allow_none = false);
void require_list(py::handle value, const char* param, bool allow_none = false);
void require_tuple(py::handle value, const char* param, bool allow_none = false);
void require_set(py::handle value, const char* param, bool allow_none = false);
// Exact bool (a bool is never an int here).
void require_bool(py::handle value, const char* param, bool allow_none = false);
// `value` an instance of `type` or of a subclass.
void require_instance(py::handle value, py::handle type, const char* param);
// Any real number (int, float, Fraction..., bool included), named "float".
void require_real(py::handle value, const char* param, bool allow_none = false);
// Exactly a str, or a path object.
void require_str_or_path(py::handle value, const char* param, bool allow_none = false);
// A path object (an instance of os.PathLike's concrete path classes).
bool is_path(py::handle value);

// An integer parameter: an int is taken as it is, any other number goes
// through the interpreter's integer conversion, which truncates toward zero
// (int(2.9), int(True), int(Decimal("2.9")) and int(Fraction(5, 2)) give 2,
// 1, 2 and 2); every other value, None included, and a number without an
// integer form (a complex) get the argument TypeError naming int. A NaN or an
// infinity raises the conversion's own ValueError or OverflowError.
py::int_ int_param(py::handle value, const char* param);
// The same as a long long; a value beyond its range raises ValueError.
long long int_param_ll(py::handle value, const char* param);
// The value of an int clamped into the range of long long.
long long clamp_ll(py::handle integer);
// A real number (int, float, Fraction...), bool excluded unless asked.
bool is_real_number(py::handle value, bool allow_bool = false);

// ---------------------------------------------------------------- values

// Truthiness as the interpreter gives it.
bool truthy(py::handle value);
// The interpreter's plain text form: str(value).
std::string text_of(py::handle value);
// UTF-8 text of a str object (exact conversion, no str() call).
std::string utf8(py::handle str_object);
// The interpreter's repr(value).
std::string repr_of(py::handle value);
// The interpreter's name of a value's type (for messages).
std::string type_name(py::handle value);

// ---------------------------------------------------------------- imports

// `from <module> import <name>`, done at each call.
py::object import_attr(const char* module, const char* name);

// ---------------------------------------------------------------- state

// Module state lives in the module's __dict__ so that a host or a test may
// rebind it; these read and write it by the module's import name.
py::object state_get(const char* module, const char* name);
void state_set(const char* module, const char* name, py::handle value);

// One module's own attributes, read from its __dict__ by name at each call:
//     constexpr ModuleAttr module_attr{kModule};
//     module_attr("_TIMEOUT")
struct ModuleAttr {
    const char* module;
    py::object operator()(const char* name) const { return state_get(module, name); }
};

// os.environ.get(name, fallback), read at each call.
py::object env_get(py::handle name, py::object fallback = py::none());
py::object env_get(const char* name, py::object fallback = py::none());

// Directory of an installed package (works while a submodule initialises,
// when the extension module itself has no __file__ yet).
py::object package_dir(const char* package);

// ---------------------------------------------------------------- logging and printing

py::object get_logger(const char* name);

// logger.<level>(fmt, *args) with lazy %-formatting done by logging itself.
template <typename... Args>
void log(const char* logger, const char* level, const char* fmt, Args&&... args) {
    get_logger(logger).attr(level)(fmt, std::forward<Args>(args)...);
}

// print(text) through the interpreter, so that redirection and capture work.
void print_line(const std::string& text);

// ---------------------------------------------------------------- host programs

// Runs argv with the interpreter's subprocess.run(capture_output=True,
// text=True, timeout=...). A missing program or an expired time-out gives
// std::nullopt; any other start failure propagates as the interpreter's error.
// The returned object is the CompletedProcess. `cwd` (a path object or text)
// is the program's working folder; None keeps the caller's.
std::optional<py::object> run_program(const std::vector<std::string>& argv,
                                      double timeout_s,
                                      std::optional<std::string> input = std::nullopt,
                                      bool text = true,
                                      py::object cwd = py::none());
// True when `value` is an outside value that would read as an option.
bool looks_like_option(std::string_view value);

// ---------------------------------------------------------------- files

// A path text cut at its last "/": the folder ("." for a bare name, "/" for
// an entry of the root) and the entry's name.
struct PathParts {
    std::string dir;
    std::string base;
};
PathParts split_path(const std::string& path);

// Descriptor I/O that touches no interpreter object (callers release the
// GIL around it); each retries a call that a signal interrupted.
// Writes the whole of `data`; false, with errno set, when a write fails.
bool write_all(int fd, std::string_view data);
// Appends what the descriptor holds up to its end to `out`, stopping early
// once `out` is longer than `limit`; 0, or the errno of the failed read.
int read_to_end(int fd, std::string& out, size_t limit = static_cast<size_t>(-1));
// Syncs a folder, so that an entry just made or renamed in it lasts; a
// failure is ignored.
void sync_folder(const std::string& dir);

// What a file of the status mode `mode` (st_mode) is, for messages: "a
// regular file", "a folder", "a symbolic link", "a named pipe (FIFO)", "a
// socket", "a character device", "a block device", else "a special file".
const char* file_kind(mode_t mode);

// Raises the interpreter's OSError (or its subclass for that error number)
// for `err` with the file name `path`.
[[noreturn]] void raise_os_error(int err, const std::string& path);

// Writes `data` to `path` through a unique temporary sibling (O_EXCL, 0600),
// flushed and synced, then one atomic rename over the target; the folder is
// synced as well. With `mode` the file gets that mode before the rename.
// A failure removes the temporary file and raises the interpreter's OSError.
void atomic_write(const std::string& path, std::string_view data,
                  std::optional<unsigned> mode = std::nullopt);

// Advisory exclusive lock on `lock_path` (created when missing), held for the
// lifetime of the object. Waiting for it releases the GIL.
class FileLock {
public:
    explicit FileLock(const std::string& lock_path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_ = -1;
};

// path / leaf through the path object's own joining.
py::object path_join(py::handle path, const char* leaf);
// pathlib.Path(value).
py::object make_path(py::handle value);

// os.fspath(value) as UTF-8 text.
std::string fspath(py::handle value);

}  // namespace torvel
