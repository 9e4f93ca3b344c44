// The solver resource gate: a solver's declared minimums compared with a
// snapshot of the host. Advisory only: the result always says passed, and a
// shortfall raises the severity to "warn" with a line for display.
#include "host_fit.hpp"

namespace torvel::host_fit {

namespace {

// The em dash is stored as UTF-8 bytes on the usual compilers, which is what py::str expects when
// it turns the finished line into Python text.
constexpr const char* kDash = " \u2014 ";
// This text is also the key by which the gate tells that the GPU line is already present, so both
// places that add it must use this constant unchanged.
constexpr const char* kGpuMissing = "  GPU: required but none detected";
constexpr const char* kNothingDeclared = "  (no requirements declared)";

// Builds the third element of a make_dataclass field tuple. The default object is shared by all
// instances, which suits the immutable None and False passed here.
py::object dataclass_field(py::object default_value) {
    return py::module_::import("dataclasses").attr("field")(py::arg("default") = default_value);
}

// Becomes a classmethod of SolverRequirements. None means nothing to compare: no record, an empty
// one, or empty requirements. A declaration such as min_ram_mb = 0 still yields an instance,
// because the dict holding it is not empty.
py::object from_solver(py::object cls, py::object solver) {
    require_str(solver, "solver");
    py::object record = attr("get_solver_config")(solver);
    if (record.is_none() || !truthy(record)) return py::none();
    // The empty dict stands in only for an absent key, here and on the next line.
    py::object compute = record.attr("get")("compute", py::dict());
    py::object requirements = compute.attr("get")("requirements", py::dict());
    if (!truthy(requirements)) return py::none();
    // These keys become keyword arguments of the dataclass, so they must match its field names. An
    // absent minimum arrives as None, meaning not declared.
    py::dict fields;
    for (const char* key : {"min_ram_mb", "min_vram_mb", "min_disk_mb", "arch"})
        fields[key] = requirements.attr("get")(key);
    fields["gpu_required"] = py::bool_(truthy(requirements.attr("get")("gpu_required", false)));
    return cls(**fields);
}

// Yields a (severity, message) pair. With 8000 required and a threshold of 0.9, 8000 available
// passes, 7200 to 7999 is marginal, and 7199 or less may be slow or OOM.
py::tuple check_resource(py::object resource_name, py::object available, py::object required, py::object unit) {
    require_str(resource_name, "resource_name");
    // Both amounts go through int_param before the early return below, so an available amount is
    // checked even when nothing is required.
    if (!available.is_none()) available = int_param(available, "available");
    if (!required.is_none()) required = int_param(required, "required");
    require_str(unit, "unit");

    auto verdict = [](const char* severity, const std::string& message) {
        return py::make_tuple(py::str(severity), py::str(message));
    };
    if (required.is_none()) return verdict("pass", "");
    const std::string name = "  " + utf8(resource_name) + ": ";
    const std::string unit_text = utf8(unit);
    const std::string need = text_of(required);
    // A negative amount counts as unknown, like None. This must come before the comparisons, which
    // would report it as a real shortfall.
    if (available.is_none() || less(available, py::int_(0)))
        return verdict("warn", name + "cannot probe" + kDash + need + "+ " + unit_text + " needed");
    if (!less(available, required)) return verdict("pass", "");
    const std::string shortfall =
        name + text_of(available) + " " + unit_text + " available, " + need + " " + unit_text + " recommended" + kDash;
    // The threshold is looked up at each call, so a changed module value takes effect at once.
    if (!less(available, mul(required, attr("_MARGINAL_THRESHOLD")))) return verdict("warn", shortfall + "marginal");
    return verdict("warn", shortfall + "may be slow or OOM");
}

// Without declared requirements the host is not probed at all. Otherwise lines are gathered in the
// order RAM, VRAM, disk, architecture, with a GPU line in the VRAM place or at the end.
py::object gate_solver_resources(py::object solver, py::object workspace, py::object hw) {
    require_str(solver, "solver");
    require_str_or_path(workspace, "workspace", /*allow_none=*/true);
    py::object requirements = attr("SolverRequirements").attr("from_solver")(solver);
    py::object result_type = attr("GateResult");
    if (requirements.is_none()) {
        py::list lines;
        lines.append(py::str(kNothingDeclared));
        return result_type(solver, true, "pass", lines);
    }
    if (hw.is_none()) hw = attr("HardwareProbe").attr("probe")(workspace);

    bool warned = false;
    py::list lines;
    // A warning sticks: a later pass never lowers the severity. A pass carries an empty message
    // and so adds no line.
    auto take = [&](py::object verdict) {
        py::object severity = verdict[py::int_(0)];
        py::object message = verdict[py::int_(1)];
        if (severity.equal(py::str("warn"))) warned = true;
        if (truthy(message)) lines.append(message);
    };
    auto add_line = [&](const std::string& line) {
        warned = true;
        lines.append(py::str(line));
    };
    py::object check = attr("_check_resource");
    const bool gpu_required = truthy(requirements.attr("gpu_required"));
    py::object vram = hw.attr("vram_mb");

    take(check("RAM", hw.attr("ram_mb"), requirements.attr("min_ram_mb")));
    py::object min_vram = requirements.attr("min_vram_mb");
    if (!min_vram.is_none()) {
        // For a required GPU, the missing-GPU line replaces the "cannot probe" line that check
        // would give for an unknown VRAM amount. When no GPU is required, that line is kept.
        if (vram.is_none() && gpu_required) add_line(kGpuMissing);
        else take(check("VRAM", vram, min_vram));
    }
    take(check("Disk", hw.attr("disk_mb"), requirements.attr("min_disk_mb")));
    py::object declared = requirements.attr("arch");
    // An empty list counts as not declared; otherwise no host could match it.
    if (!declared.is_none() && truthy(declared)) {
        py::object host = hw.attr("arch");
        // With a list, the host must equal one entry exactly: "x86_64" does not match "amd64".
        if (!declared.contains(host))
            add_line("  Architecture: " + text_of(host) + " not in " + text_of(declared) + kDash +
                     "may be incompatible");
    }
    // A required GPU that is missing is always reported, once, whatever
    // else was short.
    if (gpu_required && vram.is_none() && !lines.contains(py::str(kGpuMissing))) add_line(kGpuMissing);

    // The arguments are positional, so their order must follow the field order in
    // gate_result_class.
    return result_type(solver, true, warned ? "warn" : "pass", lines);
}

py::object requirements_class() {
    py::module_ builtins = py::module_::import("builtins");
    py::object optional_int = or_none(builtins.attr("int"));
    py::object text_list = builtins.attr("list").attr("__class_getitem__")(builtins.attr("str"));
    py::list fields;
    for (const char* name : {"min_ram_mb", "min_vram_mb", "min_disk_mb"})
        fields.append(py::make_tuple(name, optional_int, dataclass_field(py::none())));
    fields.append(py::make_tuple("arch", or_none(text_list), dataclass_field(py::none())));
    fields.append(py::make_tuple("gpu_required", builtins.attr("bool"), dataclass_field(py::bool_(false))));

    py::dict ns;
    py::cpp_function factory(&from_solver, py::name("from_solver"), py::arg("cls"), py::arg("solver"),
                             "The minimums that a registered solver declares, or None when it declares none.");
    // The classmethod wrapper supplies cls. Without it, the gate's call with the solver alone
    // would lack an argument.
    ns["from_solver"] = builtins.attr("classmethod")(factory);
    py::object cls = py::module_::import("dataclasses")
                         .attr("make_dataclass")("SolverRequirements", fields, py::arg("namespace") = ns);
    // Pickle finds a class by its module and name, and make_dataclass cannot be relied on to name
    // this module itself.
    cls.attr("__module__") = py::str(kModule);
    cls.attr("__doc__") = py::str(
        "A solver's declared minimums (MB), architectures and whether it needs a GPU; None or False: "
        "not declared.");
    return cls;
}

// No field has a default, so each result must state all four values.
py::object gate_result_class() {
    py::module_ builtins = py::module_::import("builtins");
    py::list fields;
    fields.append(py::make_tuple("solver", builtins.attr("str")));
    fields.append(py::make_tuple("passed", builtins.attr("bool")));
    fields.append(py::make_tuple("severity", builtins.attr("str")));
    fields.append(py::make_tuple("messages", builtins.attr("list").attr("__class_getitem__")(builtins.attr("str"))));
    py::object cls = py::module_::import("dataclasses").attr("make_dataclass")("GateResult", fields);
    cls.attr("__module__") = py::str(kModule);
    cls.attr("__doc__") = py::str(
        "The outcome of one gate call: always passed; severity \"pass\" or \"warn\" with display lines.");
    return cls;
}

}  // namespace

void bind_gate(py::module_& m) {
    m.def("_check_resource", &check_resource, py::arg("resource_name"), py::arg("available"),
          py::arg("required"), py::arg("unit") = "MB",
          "Compare one amount: (\"pass\", \"\") or (\"warn\", display line).");
    m.def("gate_solver_resources", &gate_solver_resources, py::arg("solver"), py::arg("workspace") = py::none(),
          py::arg("hw") = py::none(),
          "Compare a solver's declared requirements with the host (a snapshot `hw`, or a fresh one).");
    // The classes are built once, here. The gate fetches them by name when called, so they need
    // only be set before the first call, not before the functions are defined.
    m.attr("SolverRequirements") = requirements_class();
    m.attr("GateResult") = gate_result_class();
    m.attr("_MARGINAL_THRESHOLD") = py::float_(0.9);
}

}  // namespace torvel::host_fit
