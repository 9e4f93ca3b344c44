// Interactive save of run results into a product, and the design-intent
// targets learnt from the same run.
//
// Nothing is written here: every domain goes as one request to the gateway's
// save_results tool through the host's MCP client. Lines for the person at the
// terminal go through a styled console; every value that comes from outside
// (domain names, the gateway's error texts, the save target) is escaped before
// it is put into console markup.
#include <torvel/common.hpp>
#include <torvel/py_items.hpp>
#include <torvel/pyobj.hpp>

#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace torvel;

namespace {

constexpr const char* kModule = "torvel_platform.core.stage_saver";
constexpr const char* kClientModule = "torvel_platform.mcp.mcp_client";
// The registry, the product model, the provenance builder and the gateway
// settings are imported when they are used, never when this module loads.
constexpr const char* kSolverModule = "torvel_platform.core.solver";

// ---------------------------------------------------------------- small helpers

constexpr ModuleAttr module_attr{kModule};

bool equals_text(py::handle value, const char* text) { return py::reinterpret_borrow<py::object>(value).equal(py::str(text)); }

// str(value), escaped so that console markup shows it literally. The markup
// escape doubles a trailing backslash, against a tag that would follow it; no
// tag ever follows an inserted value here, and the doubled backslash would
// show. A guard character after the text keeps the escape from doing that.
std::string escaped(py::handle value) {
    static py::object* escape = new py::object(py::module_::import("rich.markup").attr("escape"));
    py::str text(value);
    std::string out = utf8((*escape)(text.attr("__add__")(py::str("x"))));
    out.pop_back();
    return out;
}

// One console line: the header bar in the header style, then `rest`.
void say(const std::string& rest, bool opening = false) {
    std::string line = opening ? "\n  [" : "  [";
    line += text_of(module_attr("STYLE_HEADER"));
    line += "]\u2502[/]";
    line += rest;
    py::dict kwargs;
    // Emoji codes in inserted values stay text as well.
    kwargs["emoji"] = false;
    module_attr("_console").attr("print")(py::str(line), **kwargs);
}

void say_save_failed(py::handle domain, py::handle reply) {
    py::object error = get(reply, "error");
    if (!truthy(error)) error = get(reply, "message");
    if (!truthy(error)) error = py::str("unknown error");
    say(" \u26a0 Save failed (" + escaped(domain) + "): " + escaped(error));
}

bool reply_ok(py::handle reply) { return equals_text(get(reply, "status"), "ok"); }

// The product's name for the gateway: the folder that holds its root file.
py::object product_name_of(py::handle product) {
    return make_path(product.attr("usd_path")).attr("parent").attr("name");
}

// The domain's schema ({} for a domain that no solver declares).
py::object domain_schema(py::handle domain) {
    py::object schema = import_attr(kSolverModule, "get_domain_schema")(domain);
    return truthy(schema) ? schema : py::object(py::dict());
}

// The schema's KPI declarations ({} when it has none).
py::object kpi_defs_of(py::handle schema) {
    py::object kpis = get(schema, "kpis");
    return kpis.is_none() ? py::object(py::dict()) : kpis;
}

py::object extract_kpis(py::handle result, py::handle kpi_defs) {
    return import_attr("torvel_platform.schema", "extract_kpis")(result, kpi_defs);
}

// executor_id when truthy, else solver, else "".
py::object solver_identity(py::handle result) {
    py::object executor = get(result, "executor_id");
    if (truthy(executor)) return executor;
    py::object solver = get(result, "solver");
    if (truthy(solver)) return solver;
    return py::str("");
}

py::object new_client() { return import_attr(kClientModule, "SolverMCPClient")(); }

// ---------------------------------------------------------------- results form

// The result's own provenance, else a record built from the solver's image and
// the result's JSON text.
py::object provenance_for(py::handle result, py::handle solver) {
    py::object own = get(result, "provenance", py::dict());
    if (truthy(own)) return own;
    py::object record = import_attr(kSolverModule, "get_solver_config")(solver);
    if (!truthy(record)) record = py::dict();
    py::object image = get(record, "image", py::str(""));
    if (image.is_none()) image = py::str("");
    py::dict dump_kwargs;
    dump_kwargs["sort_keys"] = true;
    dump_kwargs["default"] = py::module_::import("builtins").attr("str");
    py::object case_text = py::module_::import("json").attr("dumps")(result, **dump_kwargs);
    py::dict kwargs;
    kwargs["image"] = image;
    kwargs["case_yaml"] = case_text;
    return import_attr("torvel_platform.core.provenance", "build_provenance_record")(**kwargs);
}

// Extra history items: the schema's extra result keys, then every overridden
// parameter as override_<name>. None when there is none.
py::object extra_meta_for(py::handle result, py::handle schema) {
    py::dict extra;
    py::object keys = get(schema, "extra_metadata");
    if (!keys.is_none()) {
        for (py::handle key : keys) {
            if (result.attr("__contains__")(key).cast<bool>()) extra[key] = result.attr("__getitem__")(key);
        }
    }
    py::object parameters = get(result, "parameters");
    if (truthy(parameters)) {
        for (py::handle item : parameters.attr("items")()) {
            py::object name = item[py::int_(0)];
            py::object entry = item[py::int_(1)];
            if (truthy(get(entry, "override"))) {
                extra[py::str("override_" + text_of(name))] = entry.attr("__getitem__")("value");
            }
        }
    }
    if (py::len(extra) == 0) return py::none();
    return std::move(extra);
}

bool prompt_save_usd(py::object product, py::object results, py::object all_gates_passed_arg,
                     py::object save_target, py::object force_targets_arg, py::object gates_payload) {
    require_dict(results, "results", true);
    require_dict(gates_payload, "gates_payload", true);
    require_str(save_target, "save_target");
    const bool all_gates_passed = truthy(all_gates_passed_arg);
    const bool force_targets = truthy(force_targets_arg);

    py::dict kept;
    if (!results.is_none()) {
        // Owned entries: a result's truth value may run code that changes
        // the caller's mapping.
        for (auto& [domain, result] : dict_items(results)) {
            if (truthy(result) && equals_text(get(result, "status"), "success")) kept[domain] = result;
        }
    }
    if (py::len(kept) == 0) return false;

    if (all_gates_passed) {
        say(" All gates passed \u2014 saving ...", true);
    } else if (force_targets) {
        say(" --set-targets \u2014 saving + updating targets ...", true);
    } else {
        say(" Saving results ...", true);
    }

    py::object client = new_client();
    const bool is_prototype = equals_text(save_target, "prototype");
    py::object product_name;
    bool saved = false;

    for (auto item : kept) {
        py::object domain = py::reinterpret_borrow<py::object>(item.first);
        py::object result = py::reinterpret_borrow<py::object>(item.second);

        py::object schema = domain_schema(domain);
        py::object kpis = extract_kpis(result, kpi_defs_of(schema));
        if (!truthy(kpis)) {
            say(" \u26a0 No KPIs in " + escaped(domain) + " result \u2014 skipping save");
            continue;
        }
        py::object solver = solver_identity(result);
        py::object provenance = provenance_for(result, solver);
        py::object extra_meta = extra_meta_for(result, schema);
        if (!product_name) product_name = product_name_of(product);

        py::dict request;
        request["product_name"] = product_name;
        request["domain"] = domain;
        request["kpis"] = kpis;
        request["solver"] = solver;
        request["provenance"] = provenance;
        request["assumptions"] = get(result, "assumptions");
        request["extra_meta"] = extra_meta;
        request["save_target"] = save_target;
        request["tag_baseline"] = py::bool_(is_prototype && all_gates_passed);
        request["converged"] = py::bool_(truthy(get(result, "converged", py::bool_(true))));
        request["gates"] = gates_payload;

        py::object reply = client.attr("save_results")(**request);
        if (!reply_ok(reply)) {
            say_save_failed(domain, reply);
            continue;
        }
        saved = true;
    }

    if (saved) say(" Results saved (" + escaped(save_target) + ").");

    if (is_prototype) {
        py::dict kwargs;
        kwargs["force"] = py::bool_(force_targets);
        module_attr("_populate_design_intent_from_results")(product, kept, **kwargs);
    }
    return saved;
}

// ---------------------------------------------------------------- targets form

// Asks whether a derived target of `kpi` is refreshed; end of input or an
// interrupt counts as no.
bool ask_refresh(const std::string& kpi) {
    std::string prompt = "  Solver image changed for " + kpi + " \u2014 refresh derived target from this run? [Y/n] ";
    py::object answer;
    try {
        answer = py::module_::import("builtins").attr("input")(py::str(prompt));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_EOFError) && !e.matches(PyExc_KeyboardInterrupt)) throw;
        print_line("");
        return false;
    }
    std::string text = utf8(answer.attr("strip")().attr("lower")());
    return text.empty() || text == "y" || text == "yes";
}

// The image that a derived target was last derived from.
std::string source_image(py::handle record) {
    return text_of(import_attr("torvel_platform.core.product_stage", "target_src_current")(record));
}

// Some existing target key is a range target of `kpi`: target_<kpi>_<suffix>
// with any suffix but exactly "tol".
bool has_range_target(const std::vector<std::string>& target_keys, const std::string& kpi) {
    const std::string prefix = "target_" + kpi + "_";
    const std::string tolerance = prefix + "tol";
    for (const auto& key : target_keys) {
        if (key.compare(0, prefix.size(), prefix) == 0 && key != tolerance) return true;
    }
    return false;
}

void populate_design_intent(py::object product, py::object results_by_domain, py::object force_arg) {
    require_dict(results_by_domain, "results_by_domain");
    const bool force = truthy(force_arg);

    py::object client = new_client();

    std::vector<std::string> target_keys;
    for (py::handle key : product.attr("specs")) {
        if (!py::isinstance<py::str>(key)) continue;
        std::string text = utf8(key);
        if (text.rfind("target_", 0) == 0) target_keys.push_back(std::move(text));
    }

    py::dict counts;
    py::object product_name;

    for (auto& [domain, result] : dict_items(results_by_domain)) {

        if (!force && !truthy(get(result, "converged", py::bool_(true)))) continue;
        py::object kpis = extract_kpis(result, kpi_defs_of(domain_schema(domain)));
        if (!truthy(kpis)) continue;

        py::object provenance = get(result, "provenance");
        if (!truthy(provenance)) provenance = py::dict();

        py::object to_send;
        if (force) {
            to_send = kpis;
        } else {
            py::object settings = import_attr("torvel_platform.core.gateway_config", "gateway_config")();
            const std::string policy = text_of(settings.attr("target_refresh"));
            py::object image = get(provenance, "solver_image");
            const std::string run_image = truthy(image) ? text_of(image) : std::string();

            py::dict chosen;
            for (py::handle kv : kpis.attr("items")()) {
                py::object key = kv[py::int_(0)];
                py::object value = kv[py::int_(1)];
                const std::string kpi = text_of(key);
                bool send = false;
                if (!has_range_target(target_keys, kpi)) {
                    send = true;
                } else {
                    py::object record = get(product.attr("specs"), py::str("torvel_target_src_" + kpi));
                    if (record.is_none()) {
                        send = false;  // set by hand
                    } else if (source_image(record) == run_image) {
                        send = false;
                    } else if (policy == "keep") {
                        send = false;
                    } else if (policy == "ask") {
                        send = ask_refresh(kpi);
                    } else {
                        send = true;
                    }
                }
                if (send) chosen[key] = value;
            }
            if (py::len(chosen) == 0) continue;
            to_send = std::move(chosen);
        }

        if (!product_name) product_name = product_name_of(product);
        py::dict request;
        request["product_name"] = product_name;
        request["domain"] = domain;
        request["kpis"] = to_send;
        request["solver"] = solver_identity(result);
        request["provenance"] = provenance;
        request["save_target"] = py::str("design_intent");
        request["only_missing_targets"] = py::bool_(!force);

        py::object reply = client.attr("save_results")(**request);
        if (!reply_ok(reply)) {
            say_save_failed(domain, reply);
            continue;
        }
        counts[domain] = py::len(to_send);
    }

    if (py::len(counts) == 0) return;
    std::string summary;
    py::object domains = py::module_::import("builtins").attr("sorted")(counts);
    for (py::handle domain : domains) {
        const auto count = counts[domain].cast<long long>();
        if (!summary.empty()) summary += ", ";
        summary += escaped(domain) + ": " + std::to_string(count) + " KPI" + (count == 1 ? "" : "s");
    }
    say(" Design intent targets set (" + summary + ").");
}

}  // namespace

PYBIND11_MODULE(stage_saver, m) {
    m.doc() = "Interactive save of run results into a product through the gateway.";

    py::dict console_kwargs;
    console_kwargs["highlight"] = false;
    m.attr("_console") = py::module_::import("rich.console").attr("Console")(**console_kwargs);
    m.attr("STYLE_HEADER") = import_attr("torvel_platform.ui", "STYLE_HEADER");

    m.def("prompt_save_usd", &prompt_save_usd, py::arg("product"), py::kw_only(), py::arg("results") = py::none(),
          py::arg("all_gates_passed") = false, py::arg("save_target") = "prototype", py::arg("force_targets") = false,
          py::arg("gates_payload") = py::none(),
          "Save every successful domain's results into the product through the gateway; true when one was saved.");
    m.def(
        "_populate_design_intent_from_results",
        [](py::object product, py::object results_by_domain, py::object force) -> py::object {
            populate_design_intent(std::move(product), std::move(results_by_domain), std::move(force));
            return py::none();
        },
        py::arg("product"), py::arg("results_by_domain"), py::kw_only(), py::arg("force") = false,
        "Send design-intent targets learnt from the run for KPIs that have none, or whose derived target may be "
        "refreshed.");
}
