// The hardware probe: available memory, free GPU memory, physical cores,
// architecture and free disk space of the host, each read best-effort. A
// figure that cannot be had is 0 (memory, disk) or None (GPU memory); only a
// failing lookup of the default workspace folder reaches the caller.
#include "host_fit.hpp"

namespace torvel::host_fit {

namespace {

// The size helpers return interpreter integers, so the divisions in this file run as Python
// arithmetic and a large byte count cannot overflow a C++ type.
py::object mb() { return py::int_(kBytesPerMb); }

std::string system_name() { return text_of(py::module_::import("platform").attr("system")()); }

bool ascii_digits(const std::string& text) {
    // Empty text is not a figure. When nvidia-smi prints nothing, splitting its output still gives
    // one empty line; it is skipped here, whereas int() would raise on it and turn the whole sum
    // into None.
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Takes the second field of the first line that starts with the label and floors it from kB to MB:
// "MemAvailable: 16384000 kB" gives 16384000 // 1024 = 16000. Text without such a line gives None,
// while a labelled line with no readable integer raises.
py::object parse_meminfo(py::object text) {
    require_str(text, "text");
    py::str label("MemAvailable:");
    for (py::handle line : text.attr("splitlines")()) {
        // Compared as text: a line may hold characters (escaped undecodable
        // bytes) that have no UTF-8 form.
        Py_ssize_t starts = PyUnicode_Tailmatch(line.ptr(), label.ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (starts < 0) throw py::error_already_set();
        if (starts == 0) continue;
        py::list fields = line.attr("split")();
        // This is a C++ exception, which the catch in ram_linux would not match directly. It
        // arrives there as a Python ValueError because ram_linux calls this function through the
        // module attribute.
        if (fields.size() < 2) throw py::value_error("MemAvailable line without a figure");
        py::object kb = py::module_::import("builtins").attr("int")(fields[1]);
        return floordiv(kb, py::int_(1024));
    }
    return py::none();
}

// Linux: MemAvailable of the memory file; no answer for none or 0.
std::optional<py::object> ram_linux() {
    try {
        py::dict kwargs;
        kwargs["encoding"] = "utf-8";
        kwargs["errors"] = "replace";
        py::object text = make_path(attr("_MEMINFO_PATH")).attr("read_text")(**kwargs);
        py::object mb_value = attr("_parse_meminfo")(text);
        // A figure of 0 is treated like a missing one; probe_ram then answers 0 itself.
        if (!mb_value.is_none() && truthy(mb_value)) return mb_value;
    } catch (py::error_already_set& e) {
        if (!ordinary_error(e)) throw;
    }
    return std::nullopt;
}

// Windows: ullAvailPhys of GlobalMemoryStatusEx. Where kernel32 cannot be
// reached (every other system) the branch gives no answer.
std::optional<py::object> ram_windows() {
    try {
        py::module_ ctypes = py::module_::import("ctypes");
        py::list fields;
        fields.append(py::make_tuple("dwLength", ctypes.attr("c_uint32")));
        fields.append(py::make_tuple("dwMemoryLoad", ctypes.attr("c_uint32")));
        for (const char* name : {"ullTotalPhys", "ullAvailPhys", "ullTotalPageFile", "ullAvailPageFile",
                                 "ullTotalVirtual", "ullAvailVirtual", "ullAvailExtendedVirtual"})
            fields.append(py::make_tuple(name, ctypes.attr("c_uint64")));
        py::dict body;
        body["_fields_"] = fields;
        py::object record_type = py::module_::import("builtins").attr("type")(
            "MEMORYSTATUSEX", py::make_tuple(ctypes.attr("Structure")), body);
        py::object status = record_type();
        // The call requires dwLength to hold the size of the structure beforehand and fails
        // otherwise. The field order and widths must stay as the system lays them out: two 4-byte
        // and seven 8-byte fields, 64 bytes in all.
        status.attr("dwLength") = ctypes.attr("sizeof")(status);
        py::object kernel32 = ctypes.attr("windll").attr("kernel32");
        py::object ok = kernel32.attr("GlobalMemoryStatusEx")(ctypes.attr("byref")(status));
        // A zero result means that the call failed and the fields hold no reading, so the branch
        // falls through to no answer.
        if (truthy(ok)) return floordiv(status.attr("ullAvailPhys"), mb());
    } catch (py::error_already_set& e) {
        if (!ordinary_error(e)) throw;
    }
    return std::nullopt;
}

// macOS: available pages times the page size when sysconf knows them, else
// the total memory that sysctl reports.
std::optional<py::object> ram_darwin() {
    try {
        py::module_ os = py::module_::import("os");
        if (py::hasattr(os, "sysconf")) {
            py::object names = py::getattr(os, "sysconf_names", py::dict());
            if (names.contains(py::str("SC_AVPHYS_PAGES"))) {
                py::object pages = os.attr("sysconf")("SC_AVPHYS_PAGES");
                py::object size = os.attr("sysconf")("SC_PAGE_SIZE");
                py::object zero = py::int_(0);
                // sysconf reports an undetermined value as -1, so both factors must be above zero
                // before they are multiplied. As an example, 262144 pages of 4096 bytes are
                // 1073741824 bytes, which gives 1024 MB.
                if (less(zero, pages) && less(zero, size)) return floordiv(mul(pages, size), mb());
            }
        }
    } catch (py::error_already_set& e) {
        if (!ordinary_error(e)) throw;
    }
    // Reached after an error above as well as after an unusable page count, which is why it stands
    // outside the try block.
    py::object total = attr("_ram_from_sysctl")();
    if (!total.is_none() && truthy(total)) return total;
    return std::nullopt;
}

// Picks one branch by the exact system name. A system with another name, or a branch without an
// answer, gives the integer 0, so callers get a number and not None.
py::object probe_ram() {
    const std::string system = system_name();
    std::optional<py::object> answer;
    if (system == "Linux") answer = ram_linux();
    else if (system == "Windows") answer = ram_windows();
    else if (system == "Darwin") answer = ram_darwin();
    return answer ? *answer : py::int_(0);
}

py::object ram_from_sysctl() {
    try {
        auto done = run_probe_program({"sysctl", "-n", "hw.memsize"});
        if (!done) return py::none();
        // The exit status plays no part here: output that int() cannot read, empty output
        // included, raises ValueError and ends as None. A reading of 17179869184 bytes gives 16384
        // MB.
        py::object bytes = py::module_::import("builtins").attr("int")(done->attr("stdout").attr("strip")());
        if (less(py::int_(0), bytes)) return floordiv(bytes, mb());
    } catch (py::error_already_set& e) {
        if (!ordinary_error(e)) throw;
    }
    return py::none();
}

// Keeps two outcomes apart: None when the tool is absent, cannot be run or reports failure, and a
// number, possibly 0, when it ran. The number is the sum over the output lines, one for each GPU.
py::object probe_vram() {
    if (py::module_::import("shutil").attr("which")("nvidia-smi").is_none()) return py::none();
    try {
        auto done = run_probe_program(
            {"nvidia-smi", "--query-gpu=memory.free", "--format=csv,noheader,nounits"});
        if (!done) return py::none();
        if (!py::object(done->attr("returncode")).equal(py::int_(0))) return py::none();
        py::object total = py::int_(0);
        py::object output = done->attr("stdout").attr("strip")();
        for (py::handle line : output.attr("split")("\n")) {
            py::object figure = line.attr("strip")();
            // Lines that are not plain digits are passed over instead of failing the probe:
            // "8000", "[N/A]" and "4000" add up to 12000. Each line is stripped first, so a
            // trailing carriage return does not disqualify a figure.
            if (!ascii_digits(utf8(figure))) continue;
            total = add(total, py::module_::import("builtins").attr("int")(figure));
        }
        return total;
    } catch (py::error_already_set& e) {
        if (!ordinary_error(e)) throw;
    }
    return py::none();
}

py::object probe_arch() {
    py::object machine = py::module_::import("platform").attr("machine")();
    const std::string name = text_of(machine);
    if (name == "x86_64" || name == "AMD64") return py::str("amd64");
    if (name == "aarch64" || name == "arm64") return py::str("arm64");
    // A machine name outside the two known pairs is handed on unchanged, for example "riscv64".
    return py::str(machine);
}

py::object probe_disk(py::object workspace) {
    require_str_or_path(workspace, "workspace", /*allow_none=*/true);
    py::object folder = workspace.is_none()
                            ? import_attr("torvel_platform.core.workspace", "workspace_root")()
                            : workspace;
    py::str text(folder);
    // The folder is settled before this block, so only errors of the measurement itself become 0,
    // such as a folder that does not exist. A free figure of 5368709120 bytes gives 5120 MB.
    try {
        py::object usage = py::module_::import("shutil").attr("disk_usage")(text);
        return floordiv(usage.attr("free"), mb());
    } catch (py::error_already_set& e) {
        if (!ordinary_error(e)) throw;
    }
    return py::int_(0);
}

// The workspace is checked before the first probe, so a wrong argument fails without starting
// external programs. The keyword names must match the fields declared in hardware_probe_class, and
// calling cls makes a subclass produce its own instances.
py::object probe(py::object cls, py::object workspace) {
    require_str_or_path(workspace, "workspace", /*allow_none=*/true);
    py::dict fields;
    fields["ram_mb"] = attr("_probe_ram")();
    fields["vram_mb"] = attr("_probe_vram")();
    fields["cpu_cores"] = attr("physical_cores")();
    fields["arch"] = attr("_probe_arch")();
    fields["disk_mb"] = attr("_probe_disk")(workspace);
    return cls(**fields);
}

py::object hardware_probe_class() {
    py::module_ builtins = py::module_::import("builtins");
    py::module_ dataclasses = py::module_::import("dataclasses");
    py::object int_t = builtins.attr("int");
    py::object optional_int = or_none(int_t);
    // The order of this list is the positional order of the constructor. No field has a default,
    // so each one must be supplied when a record is built by hand.
    py::list fields;
    fields.append(py::make_tuple("ram_mb", int_t));
    fields.append(py::make_tuple("vram_mb", optional_int));
    fields.append(py::make_tuple("cpu_cores", int_t));
    fields.append(py::make_tuple("arch", builtins.attr("str")));
    fields.append(py::make_tuple("disk_mb", int_t));

    py::dict ns;
    py::cpp_function factory(&probe, py::name("probe"), py::arg("cls"), py::arg("workspace") = py::none(),
                             "Take a new snapshot of the host; `workspace` is the folder whose file "
                             "system is measured for free disk space (None: the workspace root).");
    ns["probe"] = builtins.attr("classmethod")(factory);
    py::object cls = dataclasses.attr("make_dataclass")("HardwareProbe", fields, py::arg("namespace") = ns);
    // pickle and repr-style tools locate a class by its module and name, so the class has to name
    // the module where bind_probe stores it.
    cls.attr("__module__") = py::str(kModule);
    cls.attr("__doc__") = py::str(
        "A snapshot of the host: available memory, free GPU memory (None: no GPU detected), physical "
        "cores, architecture and free disk space, sizes in MB.");
    return cls;
}

}  // namespace

// The probes find one another by these attribute names at call time. Renaming an entry here
// without its attr() lookups still compiles and fails only when the probe runs.
void bind_probe(py::module_& m) {
    m.def("_probe_ram", &probe_ram, "Memory available to new work in MB; 0 when it cannot be read.");
    m.def("_parse_meminfo", &parse_meminfo, py::arg("text"),
          "The MemAvailable figure of a Linux memory-information text in MB, or None.");
    m.def("_ram_from_sysctl", &ram_from_sysctl, "Total memory in MB as sysctl reports it, or None.");
    m.def("_probe_vram", &probe_vram, "Free GPU memory over all NVIDIA GPUs in MB, or None.");
    m.def("_probe_arch", &probe_arch, "The host's architecture name (amd64, arm64 or the machine name).");
    m.def("_probe_disk", &probe_disk, py::arg("workspace") = py::none(),
          "Free space in MB on the file system that holds the workspace folder; 0 when it cannot be read.");
    m.attr("HardwareProbe") = hardware_probe_class();
    m.attr("_MEMINFO_PATH") = py::str("/proc/meminfo");
}

}  // namespace torvel::host_fit
