/*
 * Gives native code its common ground with Python and the file system: argument checks, value
 * conversions, imports, child processes, durable file writes and file locks. The exact-type checks
 * meet in require_exact, and wrong types end in a TypeError of one wording. Python errors travel
 * as error_already_set; system call errors are kept as errno values and raised through
 * raise_os_error. Functions that touch Python objects need the GIL. atomic_write and FileLock
 * release it around blocking system calls, so they hold back their errors until it is taken again.
 */
#include "torvel/common.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace torvel {

// ---------------------------------------------------------------- arguments

namespace {

std::string arg_type_message(const char* param, std::string_view expected, py::handle value) {
    return "Argument '" + std::string(param) + "' has incorrect type (expected " + std::string(expected) +
           ", got " + type_name(value) + ")";
}

}  // namespace

[[noreturn]] void raise_arg_type(const char* param, std::string_view expected, py::handle value) {
    throw py::type_error(arg_type_message(param, expected, value));
}

// Compares the type by identity, so subclasses are refused too. They get the same message plus a
// note, because "expected dict" alone would puzzle someone who passed an OrderedDict.
void require_exact(py::handle value, py::handle type, const char* param, bool allow_none) {
    if (value.is_none() && allow_none) return;
    if (reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())) == type.ptr()) return;
    const std::string expected = utf8(type.attr("__name__"));
    // None skips the instance test and gets the plain message.
    const int subclass = value.is_none() ? 0 : PyObject_IsInstance(value.ptr(), type.ptr());
    if (subclass < 0) throw py::error_already_set();
    if (subclass == 0) raise_arg_type(param, expected, value);
    // The exception is built by hand because the note must be attached before it is raised;
    // add_note needs Python 3.11 or later.
    py::object error = py::reinterpret_steal<py::object>(
        PyObject_CallOneArg(PyExc_TypeError, py::str(arg_type_message(param, expected, value)).ptr()));
    if (!error) throw py::error_already_set();
    error.attr("add_note")("Subclasses of built-in types are refused; pass a plain " + expected + ".");
    // error_already_set picks up the pending error, so it must be set before the throw.
    PyErr_SetObject(PyExc_TypeError, error.ptr());
    throw py::error_already_set();
}

void require_str(py::handle value, const char* param, bool allow_none) {
    require_exact(value, reinterpret_cast<PyObject*>(&PyUnicode_Type), param, allow_none);
}
void require_dict(py::handle value, const char* param, bool allow_none) {
    require_exact(value, reinterpret_cast<PyObject*>(&PyDict_Type), param, allow_none);
}
void require_list(py::handle value, const char* param, bool allow_none) {
    require_exact(value, reinterpret_cast<PyObject*>(&PyList_Type), param, allow_none);
}
void require_tuple(py::handle value, const char* param, bool allow_none) {
    require_exact(value, reinterpret_cast<PyObject*>(&PyTuple_Type), param, allow_none);
}
void require_set(py::handle value, const char* param, bool allow_none) {
    require_exact(value, reinterpret_cast<PyObject*>(&PySet_Type), param, allow_none);
}
void require_bool(py::handle value, const char* param, bool allow_none) {
    require_exact(value, reinterpret_cast<PyObject*>(&PyBool_Type), param, allow_none);
}

// Unlike require_exact this accepts subclasses, and whatever else the type's own instance check
// admits.
void require_instance(py::handle value, py::handle type, const char* param) {
    int ok = PyObject_IsInstance(value.ptr(), type.ptr());
    if (ok < 0) throw py::error_already_set();
    if (ok == 0) raise_arg_type(param, utf8(type.attr("__name__")), value);
}

void require_real(py::handle value, const char* param, bool allow_none) {
    if (value.is_none() && allow_none) return;
    // Bools pass, as they do where Python code expects a float.
    if (!is_real_number(value, /*allow_bool=*/true)) raise_arg_type(param, "float", value);
}

void require_str_or_path(py::handle value, const char* param, bool allow_none) {
    if (value.is_none() && allow_none) return;
    // A str must be exact, while path objects may be of a subclass: pathlib.Path itself derives
    // from PurePath.
    if (!PyUnicode_CheckExact(value.ptr()) && !is_path(value)) raise_arg_type(param, "str or Path", value);
}

bool is_path(py::handle value) {
    // Leaked on purpose: never destroyed after the interpreter has finalised.
    static py::object* pure_path = new py::object(py::module_::import("pathlib").attr("PurePath"));
    return py::isinstance(value, *pure_path);
}

bool is_real_number(py::handle value, bool allow_bool) {
    // bool is a subclass of int, so it has to be settled before PyLong_Check, which would accept
    // it whatever allow_bool says.
    if (PyBool_Check(value.ptr())) return allow_bool;
    if (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) return true;
    // Reached by the less common types: a Fraction is a Real, a Decimal is not. Leaked for the
    // same reason as the class in is_path.
    static py::object* real = new py::object(py::module_::import("numbers").attr("Real"));
    return py::isinstance(value, *real);
}

py::int_ int_param(py::handle value, const char* param) {
    // A plain int is handed back as the same object, of whatever size.
    if (PyLong_CheckExact(value.ptr())) return py::reinterpret_borrow<py::int_>(value);
    static py::object* number = new py::object(py::module_::import("numbers").attr("Number"));
    // Text is refused although int("5") would work in Python, because a str is not a Number. Bools
    // and floats go on: True becomes 1 and -2.9 becomes -2.
    if (!py::isinstance(value, *number)) raise_arg_type(param, "int", value);
    PyObject* converted = PyNumber_Long(value.ptr());
    if (converted == nullptr) {
        // A complex is a Number without an integer form; its TypeError is replaced by the common
        // argument message. Other errors, such as ValueError for NaN or OverflowError for
        // infinity, pass through.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise_arg_type(param, "int", value);
    }
    return py::reinterpret_steal<py::int_>(converted);
}

// For callers that need a machine integer: a value outside the long long range raises ValueError,
// where clamp_ll would saturate.
long long int_param_ll(py::handle value, const char* param) {
    py::int_ v = int_param(value, param);
    int overflow = 0;
    long long out = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow != 0) throw py::value_error(std::string(param) + " is out of range");
    return out;
}

long long clamp_ll(py::handle integer) {
    int overflow = 0;
    long long out = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    // -1 is also a legitimate value, so the pending error tells the two apart.
    if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
    // On overflow the sign alone is known: 2**70 becomes LLONG_MAX and -2**70 becomes LLONG_MIN.
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    return out;
}

// ---------------------------------------------------------------- values

bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    // Asking for truth can run Python code, __bool__ or __len__, and either may raise.
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

std::string text_of(py::handle value) {
    return utf8(py::str(value));
}

std::string utf8(py::handle str_object) {
    Py_ssize_t size = 0;
    // The buffer belongs to the str object, so it is copied below. The explicit size keeps
    // embedded NULs, and a lone surrogate raises UnicodeEncodeError.
    const char* data = PyUnicode_AsUTF8AndSize(str_object.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    return std::string(data, static_cast<size_t>(size));
}

std::string repr_of(py::handle value) {
    return utf8(py::repr(value));
}

std::string type_name(py::handle value) {
    return utf8(py::type::handle_of(value).attr("__name__"));
}

// ---------------------------------------------------------------- imports

py::object import_attr(const char* module, const char* name) {
    // As the import statement does it: the fromlist also loads a submodule of
    // that name, and a name the module lacks is an ImportError.
    py::tuple fromlist = py::make_tuple(py::str(name));
    // The non-empty fromlist makes this return the innermost module: for "a.b" it gives b, where
    // an empty one would give a. Level 0 means an absolute import.
    PyObject* mod = PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.ptr(), 0);
    if (mod == nullptr) throw py::error_already_set();
    py::object owner = py::reinterpret_steal<py::object>(mod);
    PyObject* value = PyObject_GetAttrString(owner.ptr(), name);
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    // Built-in modules and namespace packages may have no file, which selects the "unknown
    // location" wording.
    py::object file = py::getattr(owner, "__file__", py::none());
    py::str name_text(name), module_text(module);
    PyObject* message =
        file.is_none()
            ? PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name_text.ptr(),
                                   module_text.ptr())
            : PyUnicode_FromFormat("cannot import name %R from %R (%S)", name_text.ptr(), module_text.ptr(),
                                   file.ptr());
    if (message == nullptr) throw py::error_already_set();
    py::object owned_message = py::reinterpret_steal<py::object>(message);
    // Also fills the name and path attributes of the ImportError, which a plain error string would
    // leave unset.
    PyErr_SetImportError(owned_message.ptr(), module_text.ptr(), file.ptr());
    throw py::error_already_set();
}

// ---------------------------------------------------------------- state

py::object state_get(const char* module, const char* name) {
    // Read through the module on each call, so a value that Python code has rebound is seen; a
    // cached copy would go stale.
    return py::module_::import(module).attr(name);
}

void state_set(const char* module, const char* name, py::handle value) {
    // Rebinds the module attribute. Code that had copied the old value with a from-import keeps
    // it.
    py::module_::import(module).attr(name) = value;
}

py::object env_get(py::handle name, py::object fallback) {
    // Goes through os.environ and not the C environment, so it sees what Python code sees. The
    // fallback comes back unchanged.
    return py::module_::import("os").attr("environ").attr("get")(name, std::move(fallback));
}
py::object env_get(const char* name, py::object fallback) { return env_get(py::str(name), std::move(fallback)); }

py::object package_dir(const char* package) {
    // Finding the spec does not run the package itself, though the parents of a dotted name are
    // imported.
    py::object spec = py::module_::import("importlib.util").attr("find_spec")(package);
    if (spec.is_none()) throw py::import_error(std::string("package not found: ") + package);
    py::object locations = spec.attr("submodule_search_locations");
    py::object path_cls = py::module_::import("pathlib").attr("Path");
    // The first location is enough; a namespace package can have several.
    for (py::handle loc : locations) return path_cls(loc);
    throw py::import_error(std::string("not a package: ") + package);
}

// ---------------------------------------------------------------- logging and printing

py::object get_logger(const char* name) {
    return py::module_::import("logging").attr("getLogger")(name);
}

void print_line(const std::string& text) {
    // Python's print honours a replaced sys.stdout and shares its buffer, so the output keeps its
    // order with lines printed from Python.
    py::module_::import("builtins").attr("print")(py::str(text));
}

// ---------------------------------------------------------------- host programs

std::optional<py::object> run_program(const std::vector<std::string>& argv, double timeout_s,
                                      std::optional<std::string> input, bool text,
                                      py::object cwd) {
    py::module_ subprocess = py::module_::import("subprocess");
    // Arguments go as a list without a shell, so spaces and wildcards in them reach the program
    // untouched.
    py::list args;
    for (const auto& a : argv) args.append(py::str(a));
    py::dict kwargs;
    kwargs["capture_output"] = true;
    kwargs["timeout"] = timeout_s;
    if (!cwd.is_none()) kwargs["cwd"] = cwd;
    if (text) {
        kwargs["text"] = true;
        kwargs["encoding"] = "utf-8";
        // Bytes that are not UTF-8 become replacement characters, so odd output cannot make the
        // call raise.
        kwargs["errors"] = "replace";
    }
    if (input) {
        // subprocess wants str in text mode and bytes otherwise; the wrong kind would raise.
        if (text) kwargs["input"] = py::str(*input);
        else kwargs["input"] = py::bytes(*input);
    } else {
        // Without input the child reads end-of-file at once instead of waiting on this process's
        // own standard input.
        kwargs["stdin"] = subprocess.attr("DEVNULL");
    }
    try {
        return subprocess.attr("run")(args, **kwargs);
    } catch (py::error_already_set& e) {
        // A program that is not found, a working folder that does not exist and a timeout all give
        // nullopt. A non-zero exit does not raise, so the caller must read returncode from the
        // result.
        if (e.matches(PyExc_FileNotFoundError) || e.matches(subprocess.attr("TimeoutExpired")))
            return std::nullopt;
        throw;
    }
}

bool looks_like_option(std::string_view value) {
    // A lone "-" counts as well; an empty value does not.
    return !value.empty() && value.front() == '-';
}

// ---------------------------------------------------------------- files

PathParts split_path(const std::string& path) {
    // "a.txt" gives {".", "a.txt"}, "/a" gives {"/", "a"}, "x/y" gives {"x", "y"}; a trailing
    // slash leaves the second part empty.
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

// A write may take just part of the data, so the loop goes on from the offset. On false errno
// still holds the cause, and the caller must read it before another call changes it.
bool write_all(int fd, std::string_view data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

int read_to_end(int fd, std::string& out, size_t limit) {
    char buf[4096];
    // Stops once out is longer than the limit, so the caller recognises oversized input by
    // out.size() > limit. With a limit of 4096, a 5000-byte file ends at 5000 and one of exactly
    // 4096 at 4096.
    while (out.size() <= limit) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return 0;
}

// A rename survives a crash once its folder is synced too. This is best effort: the new file is
// already in place, so errors are not reported.
void sync_folder(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

const char* file_kind(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    // True just for a mode that came from lstat; stat follows the link.
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "a special file";
}

void raise_os_error(int err, const std::string& path) {
    // errno is set again because calls since the failure may have changed it. Python picks the
    // subclass from it, so ENOENT becomes FileNotFoundError.
    errno = err;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
}

py::object path_join(py::handle path, const char* leaf) {
    return path.attr("joinpath")(leaf);
}

py::object make_path(py::handle value) {
    return py::module_::import("pathlib").attr("Path")(value);
}

std::string fspath(py::handle value) {
    py::object p = py::module_::import("os").attr("fspath")(value);
    // os.fspath may return bytes; they are taken as they are, while a str is encoded as UTF-8.
    if (PyBytes_Check(p.ptr())) return std::string(py::bytes(p));
    return utf8(p);
}

// Readers see either the old file or the complete new one. Data goes to a temporary file, is
// synced and then renamed over the target; on an error the target stays as it was and the
// temporary file is removed.
void atomic_write(const std::string& path, std::string_view data, std::optional<unsigned> mode) {
    const auto [dir, base] = split_path(path);
    // The temporary file sits in the target's folder because rename cannot cross file systems.
    // "data/a.json" gives "data/.a.json.XXXXXX.tmp".
    std::string tmpl = (dir == "/" ? std::string("/") : dir + "/") + "." + base + ".XXXXXX.tmp";
    // mkstemps writes the chosen name into the buffer, which must therefore be mutable and
    // NUL-terminated. Its argument 4 below is the length of ".tmp".
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');

    int err = 0;
    {
        // No Python call may happen inside this block, so errors are collected in err and raised
        // after it.
        py::gil_scoped_release release;
        // mkstemps: O_CREAT|O_EXCL, mode 0600, unique name.
        int fd = mkstemps(name.data(), 4);
        if (fd < 0) {
            err = errno;
        } else {
            if (!write_all(fd, data)) err = errno;
            // Without a mode the file keeps 0600, whatever the replaced file had. fchmod is not
            // subject to the umask.
            if (!err && mode && ::fchmod(fd, static_cast<mode_t>(*mode)) != 0) err = errno;
            // Synced before the rename; otherwise a crash could leave the target's name on data
            // that never reached the disk.
            if (!err && ::fsync(fd) != 0) err = errno;
            // The descriptor is closed on every path, but a close error does not hide an earlier
            // one.
            if (::close(fd) != 0 && !err) err = errno;
            if (!err && ::rename(name.data(), path.c_str()) != 0) err = errno;
            if (err) ::unlink(name.data());
            else sync_folder(dir);
        }
    }
    if (err) raise_os_error(err, path);
}

FileLock::FileLock(const std::string& lock_path) {
    int err = 0;
    {
        // flock can wait without limit. With the GIL released, other Python threads go on, among
        // them one that may hold this lock.
        py::gil_scoped_release release;
        // Each lock opens the file for itself, and flock belongs to that open, so two FileLocks in
        // one process also exclude each other. The lock file is created if absent and left behind
        // on release.
        fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            err = errno;
        } else {
            while (::flock(fd_, LOCK_EX) != 0) {
                if (errno == EINTR) continue;
                err = errno;
                ::close(fd_);
                // The constructor is about to throw and the destructor will not run, so the
                // descriptor is closed here.
                fd_ = -1;
                break;
            }
        }
    }
    if (err) raise_os_error(err, lock_path);
}

FileLock::~FileLock() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

}  // namespace torvel
