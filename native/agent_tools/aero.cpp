// The aerodynamics tools of the agent: run a simulation, gate the last result
// against the product's targets, and report the driving range that its drag
// coefficient gives against the benchmarked competitors.
//
// `register` binds three callables to one agent context; they reach the
// product only through the context's platform object and leave the last run
// result in the context, where the other two read it. Every tool answers in
// plain text, problems it can name included.
//
// The model chooses among the solvers that the host offered and nothing else,
// and a step count it asks for must fit the bounds that the solver declares
// for its step input. Gates and range are reported only from a run that gave
// something to report.
#include <torvel/common.hpp>
#include <torvel/pyobj.hpp>

#include <initializer_list>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace torvel;

namespace {

// The solver helpers are looked up in this module by name during a run, not when the extension
// loads.
constexpr const char* kSolverModule = "torvel_platform.core.solver";

// These messages name the next tool to call, so the model can recover from the text alone.
constexpr const char* kNoRun = "No simulation has been run yet. Call run_simulation first.";
constexpr const char* kNoAeroRun = "No aero simulation has been run yet. Call run_simulation first.";
constexpr const char* kNoDrag = "The last aero simulation gave no drag coefficient. Call run_simulation first.";
constexpr const char* kRule = "============================================================";

// str.join raises TypeError on an item that is not a str, so values of unknown type go through
// py::str or concat before they reach a list that is joined here.
py::str joined(const py::list& parts, const char* separator) { return py::str(separator).attr("join")(parts); }

// format(value, spec) through the interpreter.
py::str formatted(py::handle value, const char* spec) { return builtin("format")(value, py::str(spec)); }

// Python equality, so None or a value of another type compares unequal instead of raising.
bool equals(py::handle value, const char* text) { return value.equal(py::str(text)); }

// getattr(obj, name, fallback): only a missing attribute gives the fallback.
py::object attr_or(py::handle obj, const char* name, py::object fallback) {
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    // An error raised inside a property, for example, is not a missing attribute and must reach
    // the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    // The pending AttributeError has to go before a value is returned; otherwise the interpreter
    // would see a result together with a set exception.
    PyErr_Clear();
    return fallback;
}

py::object product_name(py::handle platform) { return attr_or(platform, "name", py::str("")); }

// A stored result that holds nothing: never run, or nothing came back.
bool no_result(py::handle result) { return result.is_none() || !truthy(result); }

// ---------------------------------------------------------------- run_simulation

py::object run_simulation(py::object ctx, const py::list& aliases, py::object solver, py::object steps_arg,
                          py::object test) {
    // Wrong argument types raise TypeError, unlike the problems below that come back as text. The
    // checks come first, so a bad call changes neither the platform nor the stored result.
    require_str(solver, "solver");
    // Other numbers are accepted and truncated: 2000.7 becomes 2000.
    py::int_ steps = int_param(steps_arg, "steps");
    require_str(test, "test");

    // An empty solver picks the first alias offered. Index 0 exists because register_tools builds
    // no tools for an empty solver list.
    py::object alias = py::len(solver) == 0 ? py::object(aliases[0]) : solver;
    // The result is 1, 0 or -1; -1 means that a comparison raised, and its Python error is passed
    // on.
    int offered = PySequence_Contains(aliases.ptr(), alias.ptr());
    if (offered < 0) throw py::error_already_set();
    if (offered == 0) {
        py::list names;
        for (py::handle a : aliases) names.append(py::str(py::reinterpret_borrow<py::object>(a)));
        return concat({py::str("Simulation error: solver '"), alias, py::str("' is not offered; choose one of: "),
                       joined(names, ", ")});
    }

    py::object platform = ctx.attr("platform");
    // The backend is selected before the step count and the preset are checked, so the early
    // returns below leave this selection in place.
    platform.attr("set_solver")(py::arg("domain") = "aero", py::arg("backend") = alias);

    py::dict kwargs;
    kwargs["solver"] = alias;
    kwargs["domain"] = "aero";
    py::dict overrides;

    // Zero and negative counts mean the solver's own default. The comparison is between Python
    // ints, so a huge count cannot overflow here.
    if (steps > py::int_(0)) {
        py::object name = product_name(ctx.attr("platform"));
        py::object inputs = import_attr(kSolverModule, "get_solver_inputs")(alias, py::arg("product_name") = name);
        // None and an empty collection both become an empty set, which leads to the refusal after
        // the loop.
        py::object declared = truthy(inputs) ? py::object(builtin("set")(inputs)) : py::object(builtin("set")());
        py::object validate = import_attr(kSolverModule, "validate_solver_override");
        // The tool has one step argument, while solvers may name the input either way. With
        // steps=2000, a solver that declares just iterations gets {"iterations": 2000}; one that
        // declares both gets 2000 in both.
        for (const char* key : {"timesteps", "iterations"}) {
            if (!declared.contains(py::str(key))) continue;
            // The count must fit the bounds that the solver declares for it.
            auto [value, message] =
                unpack_pair(validate(alias, py::str(key), py::str(steps), py::arg("product_name") = name));
            // The first refusal ends the call before anything is simulated.
            if (truthy(message)) return concat({py::str("Simulation error: "), message});
            // The validator was given the count as text; the override carries the integer itself.
            overrides[key] = steps;
        }
        // A count that no declared input can take is reported, since a run that ignored it would
        // look as if it had been honoured.
        if (py::len(overrides) == 0)
            return concat({py::str("Simulation error: solver '"), alias,
                           py::str("' declares no timesteps/iterations input \u2014 cannot honour steps="), steps,
                           py::str(".")});
    }

    if (py::len(test) > 0) {
        py::object name = product_name(ctx.attr("platform"));
        auto [preset, error] = unpack_pair(
            import_attr(kSolverModule, "resolve_test_preset")(alias, test, py::arg("product_name") = name));
        if (truthy(error)) return concat({py::str("Simulation error: "), error});
        // The preset is merged last, so it wins on a shared key: steps=500 with a preset of
        // {"timesteps": 2000} runs with 2000.
        if (truthy(preset)) overrides.attr("update")(preset);
    }

    // With nothing to override the key is left out, so simulate receives no overrides argument at
    // all.
    if (py::len(overrides) > 0) kwargs["overrides"] = overrides;

    py::dict call = kwargs.attr("copy")();
    // The temporaries that own the bound method and the empty tuple live until the end of this
    // full expression, so their raw pointers hold for the call. If simulate raises, the previous
    // stored result stays.
    PyObject* raw = PyObject_Call(platform.attr("simulate").ptr(), py::tuple().ptr(), call.ptr());
    if (raw == nullptr) throw py::error_already_set();
    py::object result = py::reinterpret_steal<py::object>(raw);
    // Stored before the status is read, so a failed run replaces an earlier success and the other
    // tools cannot report from the older one as if it were the latest.
    ctx.attr("last_aero_result") = result;

    if (!equals(get(result, "status"), "success"))
        return concat({py::str("Simulation error: "), get(result, "error", py::str("unknown"))});

    // A coefficient that is None or zero prints as 0.000000; None itself would raise under the
    // ".6f" spec.
    auto number_or_zero = [&](const char* key) {
        py::object value = get(result, key);
        return truthy(value) ? value : py::object(py::int_(0));
    };
    py::list lines;
    lines.append(concat({py::str("SIMULATION COMPLETE (solver: "), get(result, "solver", alias), py::str("):")}));
    lines.append(concat({py::str("  Cd = "), formatted(number_or_zero("cd"), ".6f")}));
    lines.append(concat({py::str("  Cl = "), formatted(number_or_zero("cl"), ".6f")}));
    py::object cm_pitch = get(result, "cm_pitch");
    // The test is for None and not for truth, so a pitch moment of 0.0 still gets its line.
    // float() comes first so that a value which merely converts to a number can take the spec.
    if (!cm_pitch.is_none())
        lines.append(concat({py::str("  CmPitch = "), formatted(builtin("float")(cm_pitch), ".6f")}));
    py::object converged = get(result, "converged");
    // Converged = False is worth telling, so here too just None drops the line.
    if (!converged.is_none()) lines.append(concat({py::str("  Converged = "), converged}));
    py::object timesteps_run = get(result, "timesteps_run");
    if (!timesteps_run.is_none()) lines.append(concat({py::str("  Timesteps run = "), timesteps_run}));
    py::object wall = get(result, "wall_clock_seconds");
    if (!wall.is_none()) lines.append(concat({py::str("  Wall time = "), formatted(wall, ".1f"), py::str("s")}));
    return concat({joined(lines, "\n"), py::str("\n")});
}

// ---------------------------------------------------------------- assess_aerodynamic_targets

py::object assess_targets(py::object ctx) {
    py::object last = ctx.attr("last_aero_result");
    // A failed run that left a non-empty result passes this test and goes on to the gates; the
    // status is not checked here as it is in range_report.
    if (no_result(last)) return py::str(kNoRun);

    py::dict results;
    results["aero"] = last;
    // The result goes in under its domain name, the same "aero" that run_simulation passes as
    // domain.
    py::object evaluation = ctx.attr("platform").attr("evaluate_gates")(py::arg("results") = results);
    py::object gates = get(evaluation, "gates", py::list());
    if (!truthy(gates)) return py::str("No gates to report.");

    py::list lines;
    lines.append(concat({ctx.attr("vname"), py::str(" GATE RESULTS:")}));
    // A failure outranks a pass. PASS, PASS, FAIL gives GATES FAILED; a single WARN gives ALL
    // PASS; gates that are all NOT RUN set neither flag and give INCOMPLETE.
    bool failed = false, passed = false;
    for (py::handle gate : gates) {
        // The defaults let a gate with absent fields go through the loop. A status that matches no
        // branch, UNKNOWN included, adds no line and sets no flag.
        py::object status = get(gate, "status", py::str("UNKNOWN"));
        py::object kpi = get(gate, "kpi", py::str("?"));
        py::object message = get(gate, "message", py::str(""));
        if (equals(status, "PASS")) {
            lines.append(concat({py::str("  PASS: "), kpi}));
            passed = true;
        } else if (equals(status, "FAIL")) {
            py::str line = concat({py::str("  "), status, py::str(": "), kpi});
            // The reason is appended when there is one, so a failure without a message does not
            // end in a dangling dash.
            if (truthy(message)) line = concat({line, py::str(" \u2014 "), message});
            lines.append(line);
            failed = true;
        } else if (equals(status, "NOT RUN")) {
            lines.append(concat({py::str("  SKIP: "), kpi, py::str(" (not run)")}));
        } else if (equals(status, "WARN")) {
            // Within bounds, short of the nominal: it counts as a pass for the
            // verdict but has no line of its own.
            passed = true;
        }
    }
    // A verdict of passing needs a gate that passed: gates that were not run
    // or not judged leave the assessment incomplete.
    const char* verdict = failed ? "GATES FAILED" : passed ? "ALL PASS" : "INCOMPLETE";
    // The newline in this item adds to the one from the join, which leaves a blank line above the
    // verdict.
    lines.append(concat({py::str("\nOverall: "), py::str(verdict)}));
    return joined(lines, "\n");
}

// ---------------------------------------------------------------- get_range_competitiveness

py::object range_report(py::object ctx) {
    py::object last = ctx.attr("last_aero_result");
    if (no_result(last)) return py::str(kNoAeroRun);
    // Only a drag coefficient that a run produced is worth a range estimate.
    py::object status = get(last, "status");
    py::object cd = get(last, "cd");
    // Both "success" and "ok" are accepted here, whereas run_simulation treats "success" alone as
    // a good run. A coefficient of 0 is refused along with None.
    if (!(equals(status, "success") || equals(status, "ok")) || !truthy(cd)) return py::str(kNoDrag);

    py::object vname = ctx.attr("vname");
    py::object r = ctx.attr("platform").attr("range_competitiveness")(cd);
    // Plain indexing: an absent key raises KeyError instead of printing a made-up figure. The
    // explicit return type turns pybind11's lazy item accessor into a fetched object.
    auto field = [&](py::handle mapping, const char* key) -> py::object { return mapping[py::str(key)]; };
    auto fmt = [&](py::handle mapping, const char* key, const char* spec) {
        return formatted(field(mapping, key), spec);
    };

    py::list lines;
    lines.append(py::str(kRule));
    lines.append(concat({vname, py::str(" RANGE COMPETITIVENESS ANALYSIS")}));
    lines.append(py::str(kRule));
    // Crr and the auxiliary power are printed just as the platform gives them, because a fixed
    // number of decimals could round small values away.
    lines.append(concat({py::str("Assumptions: "), fmt(r, "battery_kwh", ".1f"), py::str(" kWh battery, "),
                         fmt(r, "highway_speed_kmh", ".0f"), py::str(" km/h highway cruise, Crr="), field(r, "crr"),
                         py::str(", aux="), field(r, "aux_power_kw"), py::str(" kW")}));
    lines.append(py::str(""));
    lines.append(concat({vname, py::str(":")}));
    lines.append(concat({py::str("   Cd = "), fmt(r, "cd", ".4f"), py::str(" | Aref = "), field(r, "frontal_area"),
                         py::str(" m\u00b2 | CdA = "), fmt(r, "cda", ".3f"), py::str(" m\u00b2")}));
    lines.append(concat({py::str("   Mass = "), fmt(r, "mass_kg", ".0f"), py::str(" kg")}));
    lines.append(concat({py::str("   Est. highway range = "), fmt(r, "range_km", ".0f"), py::str(" km")}));
    lines.append(py::str(""));
    lines.append(py::str("COMPETITOR COMPARISON:"));
    // The temporary list is bound to the loop's range and so outlives the iteration. Competitors
    // appear in the platform's order.
    for (py::handle c : field(r, "competitors")) {
        // The "+" in the spec writes the sign for gains too: 12.4 prints as +12 and -30 as -30.
        lines.append(concat({py::str("   "), field(c, "name"), py::str(": Cd="), field(c, "cd"), py::str(", CdA="),
                             fmt(c, "cda", ".3f"), py::str(" m\u00b2, range="), fmt(c, "range_km", ".0f"),
                             py::str(" km (\u0394 "), fmt(c, "delta_km", "+.0f"), py::str(" km vs "), vname,
                             py::str(")")}));
    }
    lines.append(py::str(""));
    lines.append(py::str("RANGE IMPACT SENSITIVITY:"));
    lines.append(concat({py::str("   Every 0.01 Cd reduction = ~"), fmt(r, "sensitivity_per_0_01_cd", ".1f"),
                         py::str(" km extra range")}));
    lines.append(concat({py::str("   Target Cd ("), field(r, "target_cd"), py::str(") would give: "),
                         fmt(r, "range_at_target_cd", ".0f"), py::str(" km range")}));
    lines.append(py::str(""));
    lines.append(concat({py::str("   CdA segment position: "), field(r, "segment_verdict")}));
    lines.append(py::str(""));
    lines.append(py::str(kRule));
    return joined(lines, "\n");
}

// ---------------------------------------------------------------- the table

py::dict parameter(const char* type, py::object values, py::object description) {
    py::dict p;
    p["type"] = type;
    // Tests for a null handle, not for None: a default-constructed py::object() means that the
    // parameter has no fixed choices.
    if (values) p["enum"] = values;
    p["description"] = description;
    return p;
}

// Builds the nested function-tool description: an outer "type" and "function", with the parameters
// as a JSON schema object. Tools without arguments pass an empty properties dict and a null
// required, which is then left out.
py::dict schema(const char* name, py::object description, py::dict properties, py::object required) {
    py::dict parameters;
    parameters["type"] = "object";
    parameters["properties"] = properties;
    if (required) parameters["required"] = required;
    py::dict function;
    function["name"] = name;
    function["description"] = description;
    function["parameters"] = parameters;
    py::dict out;
    out["type"] = "function";
    out["function"] = function;
    return out;
}

// Pairs the callable with its description, so the host can advertise the one and call the other
// under the same table key.
py::dict entry(py::object fn, py::dict tool_schema) {
    py::dict e;
    e["fn"] = fn;
    e["schema"] = tool_schema;
    return e;
}

py::dict register_tools(py::object ctx, py::object aero_solvers) {
    require_list(aero_solvers, "aero_solvers", /*allow_none=*/true);
    py::list rows = aero_solvers.is_none() ? py::list() : py::reinterpret_borrow<py::list>(aero_solvers);
    // Without a solver no run can be made, so the two reporting tools are withheld as well.
    if (py::len(rows) == 0) return py::dict();

    // The host's order is kept because the first alias is the default. This same list object
    // serves as the schema's enum and as the check inside run_simulation, so changing it in one
    // place changes both.
    py::list aliases;
    for (py::handle row : rows) aliases.append(row[py::str("alias")]);

    py::list briefs, backends;
    // Each solver is worded twice: briefs go into the tool's description, backends into that of
    // the solver parameter. Alias "a" with name "B" on a GPU gives "'a' for B (fast GPU)" and
    // "'a'='B' (GPU, fast)" without the quotes around B.
    for (py::handle row : rows) {
        py::object alias = row[py::str("alias")];
        py::object name = row[py::str("name")];
        bool gpu = truthy(get(row, "gpu"));
        bool ml = equals(get(row, "kind"), "ml");
        py::str brief = concat({py::str("'"), alias, py::str("' for "), name});
        py::str backend = concat({py::str("'"), alias, py::str("'="), name});
        if (gpu) {
            brief = concat({brief, py::str(" (fast GPU)")});
            backend = concat({backend, py::str(" (GPU, fast)")});
        }
        // Not exclusive with the GPU tag: a surrogate that runs on a GPU carries both.
        if (ml) {
            brief = concat({brief, py::str(" (instant surrogate)")});
            backend = concat({backend, py::str(" (instant surrogate)")});
        }
        if (!gpu && !ml) backend = concat({backend, py::str(" (highest accuracy)")});
        briefs.append(brief);
        backends.append(backend);
    }

    // The lambdas hold references to the context, which therefore lives at least as long as the
    // callables. Each registration makes its own set, so tools of different contexts do not mix.
    py::object simulate_fn = py::cpp_function(
        [ctx, aliases](py::object solver, py::object steps, py::object test) {
            return run_simulation(ctx, aliases, solver, steps, test);
        },
        py::name("run_simulation"), py::arg("solver") = "", py::arg("steps") = 0, py::arg("test") = "",
        "Run one aero simulation of the product; a plain-text summary or error.");
    py::object assess_fn = py::cpp_function([ctx]() { return assess_targets(ctx); },
                                            py::name("assess_aerodynamic_targets"),
                                            "Gate the last aero result against the product's targets; a text report.");
    py::object range_fn = py::cpp_function([ctx]() { return range_report(ctx); }, py::name("get_range_competitiveness"),
                                           "The range that the last drag coefficient gives against the competitors.");

    py::dict sim_props;
    sim_props["solver"] = parameter(
        "string", aliases,
        concat({py::str("Solver backend: "), joined(backends, "; "), py::str(". Default is '"), aliases[0],
                py::str("'.")}));
    // The null object leaves the enum out, since a count has bounds that depend on the solver and
    // not a list of choices.
    sim_props["steps"] = parameter(
        "integer", py::object(),
        py::str("Total simulation steps/iterations. Lower = faster, less converged. Default (0) uses the solver default. "
        "Use when the brief asks for fewer steps (e.g. '2000 steps', '100 iterations', 'quick run')."));
    sim_props["test"] = parameter("string", py::object(),
                                  py::str("Named scenario test declared by the solver (see `torvel tests list`). "
                                          "Omit for solver defaults."));
    py::list required;
    // The schema asks the model to name a solver, while the callable still accepts none and falls
    // back to the first alias.
    required.append("solver");

    py::dict table;
    table["run_simulation"] = entry(
        simulate_fn,
        schema("run_simulation",
               concat({py::str("Run CFD simulation. Choose solver based on the brief: "), joined(briefs, "; "),
                       py::str(". Returns Cd, Cl, CmPitch, convergence, and timing.")}),
               sim_props, required));
    table["assess_aerodynamic_targets"] =
        entry(assess_fn, schema("assess_aerodynamic_targets",
                                py::str("Evaluate the last simulation against design_intent targets. No parameters "
                                        "\u2014 reads from platform result store."),
                                py::dict(), py::object()));
    table["get_range_competitiveness"] =
        entry(range_fn, schema("get_range_competitiveness",
                               py::str("Analyse range competitiveness vs benchmarked competitors. No parameters "
                                       "\u2014 reads Cd from most recent simulation."),
                               py::dict(), py::object()));
    return table;
}

}  // namespace

PYBIND11_MODULE(aero, m) {
    py::options options;
    // The setting lasts as long as the options object, so it covers the m.def below but not the
    // callables that register_tools creates later.
    options.disable_function_signatures();
    m.doc() = "The aerodynamics tools of the agent.";

    // The import runs while the module loads, so a failure here makes the import of this extension
    // fail too.
    m.attr("AgentContext") = import_attr("torvel_platform.core.agent", "AgentContext");
    // register is a reserved word in C++, hence the different name of the function behind it.
    m.def("register", &register_tools, py::arg("ctx"), py::arg("aero_solvers") = py::none(),
          "The aero tool table bound to one agent context.");
}
