// KPI gates: run results judged against a product's targets.
//
// GatesMixin is an ordinary class without state of its own; a product class
// lists it after the product facade among its bases and supplies `targets`,
// `_vehicle` and `name`. Every evaluation is built anew from the instance's
// targets, its product spec and a fresh look at the solver registry.
//
// A value or target that is not a finite number never passes a gate that
// judges it, and an unknown direction never judges a single target: only
// "minimize" and "maximize" (exact text) do, every other text is neutral.
#include <torvel/common.hpp>
#include <torvel/pyobj.hpp>
#include <torvel/py_items.hpp>

#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace py = pybind11;
using namespace torvel;

namespace {

constexpr const char* kModule = "torvel_platform.core.kpi_gates";
constexpr const char* kSolverModule = "torvel_platform.core.solver";

constexpr const char* kBaselineSummary = "Baseline \u2014 no targets yet. Results will populate design intent.";
constexpr const char* kNominalOnly = "nominal-only target \u2014 no range bounds";
constexpr const char* kNeutralSkip = "neutral KPI \u2014 reported, not gated";
constexpr const char* kNotRunReason = "no matching KPI in solver results";
constexpr const char* kInconclusiveReason = "run not converged \u2014 results not gateable";

// ---------------------------------------------------------------- small helpers

// The text of a str (or str subclass) value; nullopt for anything else.
std::optional<std::string> text_value(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return std::nullopt;
    return utf8(value);
}

// A value that is not text compares unequal instead of raising, so a direction or status of None
// simply matches none of the known words.
bool text_is(py::handle value, const char* expected) {
    auto text = text_value(value);
    return text && *text == expected;
}

bool ends_with(const std::string& s, std::string_view suffix) {
    // The length test must come first: for a text shorter than the suffix the unsigned subtraction
    // would wrap to a huge position and compare would throw.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
bool starts_with(const std::string& s, std::string_view prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// format(value, ".4f") through the interpreter.
std::string fixed4(py::handle value) {
    // Kept behind a pointer that is not freed, because a static object would drop its Python
    // reference at process exit, when the interpreter may already be gone. select_result holds
    // sorted the same way.
    static py::object* format = new py::object(builtin("format"));
    return utf8((*format)(value, py::str(".4f")));
}

std::optional<double> optional_double(py::handle value) {
    // None stands for a bound that was not declared, which range_rule must tell apart from a bound
    // of 0.
    if (value.is_none()) return std::nullopt;
    return to_float(value).cast<double>();
}

py::object float_or_none(py::handle value) {
    if (value.is_none()) return py::none();
    return to_float(value);
}

// ---------------------------------------------------------------- module functions

py::dict make_gate(py::object kpi_key, py::object domain, py::object value, py::object passed, py::object t_min,
                   py::object t_nom, py::object t_max, py::object status, py::object message) {
    require_str(kpi_key, "kpi_key");
    require_str(domain, "domain");
    require_real(value, "value", true);
    require_bool(passed, "passed", true);
    require_real(t_min, "t_min", true);
    require_real(t_nom, "t_nom", true);
    require_real(t_max, "t_max", true);
    require_str(status, "status");
    require_str(message, "message", true);

    py::dict gate;
    // The identifier is the KPI key in upper case behind a prefix: "wing_mass" becomes
    // "KPI-WING_MASS".
    gate["req_id"] = py::str("KPI-").attr("__add__")(kpi_key.attr("upper")());
    gate["domain"] = domain;
    gate["kpi"] = kpi_key;
    gate["passed"] = passed;
    // Numbers are stored as floats, so an integer 3 is reported as 3.0, while None stays None and
    // marks a value or bound that is not there.
    gate["value"] = float_or_none(value);
    gate["target_min"] = float_or_none(t_min);
    gate["target_nominal"] = float_or_none(t_nom);
    gate["target_max"] = float_or_none(t_max);
    gate["description"] = state_get(kModule, "get_kpi_display_name")(kpi_key);
    gate["status"] = status;
    // A missing or empty message leaves the key out of the record altogether, so readers of a gate
    // have to fetch it with get, as coverage_reason and gate_message do.
    if (!message.is_none() && truthy(message)) gate["message"] = message;
    return gate;
}

// The two parts are not redundant: WARN goes with passed = true, so a warning counts as a pass in
// the totals and in all_passed.
struct Verdict {
    bool passed;
    const char* status;
};

// The range rule. Comparisons are strict, so a value on a bound or on the
// nominal is never the worse outcome; a value that is not finite, or a bound
// that the rule compares it with and that is NaN, fails.
Verdict range_rule(double v, std::optional<double> t_min, std::optional<double> t_nom, std::optional<double> t_max,
                   py::handle direction) {
    // A nominal alone is no range. evaluate_gates sorts such KPIs out before it calls this rule,
    // so NO_TARGET comes up only through _evaluate_range.
    if (!t_min && !t_max) return {false, "NO_TARGET"};
    const Verdict fail{false, "FAIL"}, warn{true, "WARN"}, pass{true, "PASS"};
    if (!std::isfinite(v)) return fail;
    // With a maximum present, it is the hard limit and the nominal only separates PASS from WARN;
    // the minimum is not looked at. For a maximum of 0.03 and a nominal of 0.025, a value of 0.025
    // passes, 0.028 warns and 0.031 fails.
    if (text_is(direction, "minimize")) {
        if (t_max) {
            // NaN has to be tested explicitly, since each ordering comparison with NaN is false
            // and the value would otherwise slip through as not exceeding the bound.
            if (std::isnan(*t_max) || v > *t_max) return fail;
            if (t_nom && std::isnan(*t_nom)) return fail;
            if (t_nom && v > *t_nom) return warn;
            return pass;
        }
        // Only a minimum is declared here, which does not limit a KPI to be minimized, so the
        // nominal takes over as the hard limit: 0.028 against a nominal of 0.025 fails instead of
        // warning. Without a nominal, a finite value passes.
        if (t_nom && (std::isnan(*t_nom) || v > *t_nom)) return fail;
        return pass;
    }
    // Mirror image of the branch above: the minimum is the hard limit and the maximum is not
    // looked at. For a minimum of 10 and a nominal of 12, a value of 12 passes, 11 warns and 9.9
    // fails.
    if (text_is(direction, "maximize")) {
        if (t_min) {
            if (std::isnan(*t_min) || v < *t_min) return fail;
            if (t_nom && std::isnan(*t_nom)) return fail;
            if (t_nom && v < *t_nom) return warn;
            return pass;
        }
        if (t_nom && (std::isnan(*t_nom) || v < *t_nom)) return fail;
        return pass;
    }
    // For every other direction both bounds apply and the nominal plays no part, so this path
    // cannot give WARN.
    if (t_min && (std::isnan(*t_min) || v < *t_min)) return fail;
    if (t_max && (std::isnan(*t_max) || v > *t_max)) return fail;
    return pass;
}

py::tuple evaluate_range(py::object value, py::object t_min, py::object t_nom, py::object t_max,
                         py::object direction) {
    require_real(value, "value", false);
    require_real(t_min, "t_min", true);
    require_real(t_nom, "t_nom", true);
    require_real(t_max, "t_max", true);
    Verdict verdict =
        range_rule(to_float(value).cast<double>(), optional_double(t_min), optional_double(t_nom), optional_double(t_max), direction);
    return py::make_tuple(py::bool_(verdict.passed), py::str(verdict.status));
}

// Explains why a gate has no verdict. Gates that were judged, with PASS, WARN or FAIL, get an
// empty text, so evaluate_gates can call this for each gate without sorting them first.
py::object coverage_reason(py::object g) {
    require_dict(g, "g");
    py::object status = get(g, "status");
    if (text_is(status, "SKIPPED")) {
        py::object message = get(g, "message");
        if (message.is_none() || !truthy(message)) return py::str("skipped");
        return message;
    }
    if (text_is(status, "NOT RUN")) return py::str(kNotRunReason);
    if (text_is(status, "INCONCLUSIVE")) return py::str(kInconclusiveReason);
    return py::str("");
}

// Builds a line such as "cd=0.0310 ≤ 0.0300 (nominal 0.0250) → FAIL". The keys kpi, value and
// status are read by index and must exist where they are used, while targets may be absent. An
// inconclusive gate has a value and so gets the full line.
py::str gate_message(py::object g) {
    require_dict(g, "g");
    py::object value = g[py::str("value")];
    py::object t_min = get(g, "target_min");
    py::object t_nom = get(g, "target_nominal");
    py::object t_max = get(g, "target_max");
    py::object status = g[py::str("status")];
    // Without a value there is nothing to format: a skipped gate speaks through its own message,
    // and the rest read like "cd: not run".
    if (value.is_none()) {
        if (text_is(status, "SKIPPED")) {
            py::object message = get(g, "message");
            if (!message.is_none() && truthy(message)) {
                require_str(message, "message");
                return py::reinterpret_borrow<py::str>(message);
            }
        }
        return py::str(text_of(g[py::str("kpi")]) + ": not run");
    }
    std::string line = text_of(g[py::str("kpi")]) + "=" + fixed4(value);
    if (!t_min.is_none() && !t_max.is_none())
        line += " range [" + fixed4(t_min) + ", " + fixed4(t_max) + "]";
    else if (!t_max.is_none())
        line += " \u2264 " + fixed4(t_max);
    else if (!t_min.is_none())
        line += " \u2265 " + fixed4(t_min);
    if (!t_nom.is_none()) line += " (nominal " + fixed4(t_nom) + ")";
    line += " \u2192 " + text_of(status);
    return py::str(line);
}

// ---------------------------------------------------------------- evaluation

py::dict attestation_of(int declared, int passed, int failed, int inconclusive, int not_run, int skipped) {
    py::dict counts;
    counts["declared"] = declared;
    // Inconclusive gates count as evaluated, because a result was found for them. With 6 declared,
    // 1 not run and 2 skipped, evaluated is 3, which equals passed, failed and inconclusive
    // together.
    counts["evaluated"] = declared - not_run - skipped;
    counts["passed"] = passed;
    counts["failed"] = failed;
    counts["inconclusive"] = inconclusive;
    counts["not_run"] = not_run;
    counts["skipped"] = skipped;
    return counts;
}

// The answer when the product has no targets. It has the same keys as a full evaluation, so
// run_gates and assess need no special case, and all_passed is false because nothing was judged.
py::dict baseline() {
    py::dict out;
    out["gates"] = py::list();
    out["all_passed"] = false;
    out["summary"] = py::str(kBaselineSummary);
    out["attestation"] = attestation_of(0, 0, 0, 0, 0, 0);
    out["coverage"] = py::list();
    return out;
}

// Range KPIs come from the bound keys in targets and are judged by range_rule; Single KPIs come
// from the product spec and are compared with one number inside evaluate_gates.
enum class Kind { Range, Single };

struct Declared {
    Kind kind;
    py::object target;  // the single target (a float); unused for a range KPI
};

bool converged(py::handle result) {
    // A result that says nothing about convergence is taken as converged.
    py::object flag = get(result, "converged", py::bool_(true));
    // Text needs its own rule because a non-empty string such as "false" is truthy in Python. Case
    // is ignored, so "Converged" and "YES" count, and text outside the four words means not
    // converged.
    if (PyUnicode_Check(flag.ptr())) {
        std::string lower = utf8(flag.attr("lower")());
        return lower == "yes" || lower == "true" || lower == "1" || lower == "converged";
    }
    return truthy(flag);
}

// The first result, by ascending domain, that succeeded and carries the KPI.
std::optional<std::pair<py::object, py::object>> select_result(py::handle results, py::handle get_kpi,
                                                              py::handle kpi, py::object* raw) {
    if (results.is_none() || !truthy(results)) return std::nullopt;
    static py::object* sorted = new py::object(builtin("sorted"));
    // Sorting makes the choice independent of the order in which results were added: if "aero" and
    // "thermal" both carry the KPI, "aero" supplies it. Convergence is not considered here; the
    // caller tests it on the chosen result.
    for (py::handle domain : (*sorted)(results)) {
        py::object result = py::reinterpret_borrow<py::dict>(results)[domain];
        if (result.is_none() || !truthy(result)) continue;
        // A result without a status does not count as succeeded, because the empty default matches
        // neither accepted word.
        py::object status = get(result, "status", py::str(""));
        if (!text_is(status, "success") && !text_is(status, "ok")) continue;
        py::object value = get_kpi(result, kpi);
        if (value.is_none()) continue;
        *raw = value;
        return std::make_pair(py::reinterpret_borrow<py::object>(domain), result);
    }
    return std::nullopt;
}

// Works in four passes: collect the declared KPIs, judge those that have a usable result, add a
// SKIPPED gate for each one left over, then count. A KPI that the judging pass leaves without a
// gate is thereby picked up by the third pass, so no declared KPI drops out of the report.
py::dict evaluate_gates(py::object self, py::object results) {
    require_dict(results, "results", true);

    py::object targets = self.attr("targets");
    if (targets.is_none() || !truthy(targets)) return baseline();

    // Called through the instance so that a product class can override the directions. The map is
    // fetched once and serves all gates of this evaluation.
    py::object directions = self.attr("_kpi_directions")();
    py::object get_kpi = state_get(kModule, "_get_kpi");

    // Range KPIs: the text before the last "_" of every bound key.
    std::map<std::string, Declared> declared;
    // Several bounds of one KPI fall together: "wing_mass_min" and "wing_mass_max" both lead to
    // the single entry "wing_mass". Keys that are not text or have another ending are ignored.
    for (py::handle key : targets) {
        auto text = text_value(key);
        if (!text) continue;
        if (!ends_with(*text, "_min") && !ends_with(*text, "_nominal") && !ends_with(*text, "_max")) continue;
        declared[text->substr(0, text->rfind('_'))] = Declared{Kind::Range, py::none()};
    }

    // Single-value targets of the product spec, for KPIs without a range.
    py::object vehicle = self.attr("_vehicle");
    // Checked (key, value) pairs: the host's product spec may be any mapping.
    for (auto& [name, value] : mapping_items(vehicle)) {
        // Numbers written as text are passed over here, not converted.
        if (value.is_none() || !(PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()))) continue;
        auto key = text_value(name);
        if (!key) continue;
        // Bounds and tolerances describe a target and are not targets themselves; without this
        // test "target_cd_tol" would declare a KPI named "cd_tol".
        if (ends_with(*key, "_min") || ends_with(*key, "_nominal") || ends_with(*key, "_max") ||
            ends_with(*key, "_tol") || ends_with(*key, "_tolerance"))
            continue;
        std::string kpi;
        // The cut positions are the prefix lengths, 7 for "target_" and 14 for "torvel_target_",
        // so "target_mass" and "torvel_target_mass" both declare "mass". The "src" keys are kept
        // out because they would otherwise declare KPIs whose names start with "src_".
        if (starts_with(*key, "target_"))
            kpi = key->substr(7);
        else if (starts_with(*key, "torvel_target_") && !starts_with(*key, "torvel_target_src_"))
            kpi = key->substr(14);
        else
            continue;
        if (kpi.empty()) continue;
        auto found = declared.find(kpi);
        // A range takes precedence over a single target for the same KPI. Between two single
        // targets for one KPI, the later one in the mapping replaces the earlier.
        if (found != declared.end() && found->second.kind == Kind::Range) continue;
        declared[kpi] = Declared{Kind::Single, to_float(value)};
    }

    // Gives None for a bound that is not declared. A single target has no bounds of its own, even
    // if its name would match a key in targets.
    auto bound = [&](const std::string& kpi, const Declared& decl, const char* suffix) -> py::object {
        if (decl.kind == Kind::Single) return py::none();
        return targets.attr("get")(py::str(kpi + suffix));
    };

    // An ordered map, so gates and coverage rows come out sorted by KPI key whichever pass added
    // them.
    std::map<std::string, py::dict> gates;
    bool any_passed = false, any_failed = false;
    for (auto& [kpi, decl] : declared) {
        py::str key(kpi);
        py::object t_min = bound(kpi, decl, "_min");
        py::object t_nom = bound(kpi, decl, "_nominal");
        py::object t_max = bound(kpi, decl, "_max");
        // Nominal-only KPIs are left without a gate on purpose; the pass over the remaining KPIs
        // reports them as skipped. This happens before the result lookup, so they do not appear as
        // NOT RUN.
        if (decl.kind == Kind::Range && t_min.is_none() && t_max.is_none()) continue;

        py::object raw;
        auto chosen = select_result(results, get_kpi, key, &raw);
        // No verdict is recorded for a missing result: passed stays None and neither flag below is
        // touched, so the gap shows in the counts and not as a failure.
        if (!chosen) {
            gates[kpi] = make_gate(key, py::str("unknown"), py::none(), py::none(), t_min, t_nom, t_max,
                                   py::str("NOT RUN"), py::none());
            continue;
        }
        py::object domain = chosen->first;
        py::float_ value = to_float(raw);
        // The value is kept for the report, but it is not compared with the targets, so passed is
        // None here too.
        if (!converged(chosen->second)) {
            gates[kpi] = make_gate(key, domain, value, py::none(), t_min, t_nom, t_max, py::str("INCONCLUSIVE"),
                                   py::none());
            continue;
        }
        py::object direction = directions.attr("get")(key, py::str("neutral"));
        double v = value.cast<double>();
        Verdict verdict{false, "FAIL"};
        if (decl.kind == Kind::Single) {
            double t = decl.target.cast<double>();
            // The finite test is needed because negative infinity would satisfy a minimize
            // comparison and positive infinity a maximize one.
            bool judged = std::isfinite(v) && !std::isnan(t);
            if (text_is(direction, "minimize")) {
                // Meeting the target exactly passes: 0.025 against a target of 0.025 is PASS.
                // There is no WARN for single targets.
                verdict = (judged && v <= t) ? Verdict{true, "PASS"} : Verdict{false, "FAIL"};
                // The record shows the single target as nominal and as the bound on the judged
                // side, so gate_message can print it like a range KPI, for example "≤ 0.0250
                // (nominal 0.0250)".
                t_min = py::none();
                t_nom = decl.target;
                t_max = decl.target;
            } else if (text_is(direction, "maximize")) {
                verdict = (judged && v >= t) ? Verdict{true, "PASS"} : Verdict{false, "FAIL"};
                t_min = decl.target;
                t_nom = decl.target;
                t_max = py::none();
            } else {
                continue;  // neutral: reported as skipped below
            }
        } else {
            verdict = range_rule(v, optional_double(t_min), optional_double(t_nom), optional_double(t_max), direction);
        }
        (verdict.passed ? any_passed : any_failed) = true;
        gates[kpi] = make_gate(key, domain, value, py::bool_(verdict.passed), t_min, t_nom, t_max,
                               py::str(verdict.status), py::none());
    }
    // At least one gate must have passed and none may have failed. Two passes and one KPI that was
    // not run give true, while three skipped KPIs give false because nothing was judged.
    bool all_passed = any_passed && !any_failed;

    for (auto& [kpi, decl] : declared) {
        // What remains are the KPIs that the judging pass left with continue and no gate: ranges
        // with only a nominal, and neutral single targets. The kind alone therefore decides the
        // message.
        if (gates.count(kpi)) continue;
        const char* message = decl.kind == Kind::Range ? kNominalOnly : kNeutralSkip;
        gates[kpi] = make_gate(py::str(kpi), py::str("unknown"), py::none(), py::none(), bound(kpi, decl, "_min"),
                               bound(kpi, decl, "_nominal"), bound(kpi, decl, "_max"), py::str("SKIPPED"),
                               py::str(message));
    }

    py::list gate_list, coverage;
    int passed = 0, failed = 0, inconclusive = 0, not_run = 0, skipped = 0;
    for (auto& [kpi, gate] : gates) {
        gate_list.append(gate);
        py::object verdict = gate["passed"];
        // Comparing with the singletons leaves None out of both counts; a plain truth test would
        // count unjudged gates as failed.
        if (verdict.ptr() == Py_True) ++passed;
        if (verdict.ptr() == Py_False) ++failed;
        py::object status = gate["status"];
        if (text_is(status, "INCONCLUSIVE")) ++inconclusive;
        if (text_is(status, "NOT RUN")) ++not_run;
        if (text_is(status, "SKIPPED")) ++skipped;
        py::dict entry;
        entry["kpi"] = gate["kpi"];
        entry["status"] = status;
        entry["reason"] = coverage_reason(gate);
        coverage.append(entry);
    }
    // Each declared KPI has exactly one gate by now, so the list length is the declared count and
    // equals the sum of the five counters.
    int declared_count = static_cast<int>(gate_list.size());

    std::string summary = std::to_string(passed) + " passed, " + std::to_string(failed) + " failed, " +
                          std::to_string(inconclusive) + " inconclusive, " + std::to_string(not_run) +
                          " not run, " + std::to_string(skipped) + " skipped (" + std::to_string(declared_count) +
                          " declared)";

    py::dict out;
    out["gates"] = gate_list;
    out["all_passed"] = all_passed;
    out["summary"] = py::str(summary);
    out["attestation"] = attestation_of(declared_count, passed, failed, inconclusive, not_run, skipped);
    out["coverage"] = coverage;
    return out;
}

// ---------------------------------------------------------------- reports

py::dict run_evaluation(py::object self, py::object results) {
    // Goes through the instance, so an evaluate_gates overridden by the product class is the one
    // reported. The argument is passed by keyword, and an override must therefore keep the
    // parameter name "results".
    py::dict kwargs;
    kwargs["results"] = results;
    return self.attr("evaluate_gates")(**kwargs);
}

py::dict run_gates(py::object self, py::object results) {
    require_dict(results, "results", true);
    py::object evaluation = run_evaluation(self, results);
    py::list rows;
    for (py::handle gate : evaluation[py::str("gates")]) {
        py::object passed = gate[py::str("passed")];
        // Gates without a verdict are kept only when their status explains why. The gates built by
        // evaluate_gates all meet this; the test matters for an overridden evaluation, whose other
        // unjudged gates are dropped.
        if (passed.is_none()) {
            py::object status = gate.attr("get")(py::str("status"));
            if (!text_is(status, "INCONCLUSIVE") && !text_is(status, "SKIPPED") && !text_is(status, "NOT RUN"))
                continue;
        }
        py::dict row;
        row["name"] = gate[py::str("req_id")];
        row["passed"] = passed;
        row["domain"] = gate.attr("get")(py::str("domain"), py::str("aero"));
        row["message"] = gate_message(py::reinterpret_borrow<py::object>(gate));
        row["status"] = gate[py::str("status")];
        rows.append(row);
    }
    py::dict out;
    out["gates"] = rows;
    out["all_passed"] = evaluation[py::str("all_passed")];
    out["report"] = evaluation[py::str("summary")];
    out["attestation"] = evaluation[py::str("attestation")];
    out["coverage"] = evaluation[py::str("coverage")];
    return out;
}

py::dict assess(py::object self, py::object results) {
    require_dict(results, "results", true);
    py::object evaluation = run_evaluation(self, results);
    py::dict assessment;
    py::list recommendations;
    for (py::handle gate : evaluation[py::str("gates")]) {
        py::object value = gate[py::str("value")];
        // Gates without a value, which include those marked NOT RUN and SKIPPED, appear neither in
        // the assessment nor in the recommendations.
        if (value.is_none()) continue;
        py::object passed = gate.attr("get")(py::str("passed"));
        py::dict entry;
        entry["value"] = value;
        entry["target_min"] = gate.attr("get")(py::str("target_min"));
        entry["target_nominal"] = gate.attr("get")(py::str("target_nominal"));
        entry["target_max"] = gate.attr("get")(py::str("target_max"));
        entry["pass"] = passed;
        assessment[gate[py::str("kpi")]] = entry;
        // An inconclusive gate has a value but no verdict, so it is listed here beside the failed
        // ones. A WARN gate has passed and is not listed. The overall verdict below follows
        // all_passed and not the length of this list.
        if (passed.is_none() || !truthy(passed))
            recommendations.append(gate_message(py::reinterpret_borrow<py::object>(gate)));
    }
    bool overall = truthy(evaluation[py::str("all_passed")]);
    py::dict out;
    out["product"] = self.attr("name");
    out["overall"] = py::str(overall ? "PASS" : "FAIL");
    out["assessment"] = assessment;
    out["recommendations"] = recommendations;
    return out;
}

// ---------------------------------------------------------------- directions

py::dict kpi_directions(py::object self) {
    // Resolved at each call, so the directions reflect the registry as it is at the time of the
    // evaluation.
    py::object get_domain_schemas = import_attr(kSolverModule, "get_domain_schemas");
    py::dict directions;
    // A failing registry is the caller's to see: an empty map here would make
    // every KPI neutral and let values that miss their targets through.
    py::object schemas = get_domain_schemas();
    for (py::handle schema : schemas.attr("values")()) {
        py::object kpis = schema.attr("get")(py::str("kpis"));
        if (kpis.is_none() || !truthy(kpis)) continue;
        for (auto& [kpi, definition] : mapping_items(kpis)) {
            // A definition that is not a dict is left out of the map, and evaluate_gates then
            // falls back to "neutral" for that KPI. When several schemas define the same KPI, the
            // last one visited sets its direction.
            if (!PyDict_Check(definition.ptr())) continue;
            directions[kpi] = definition.attr("get")(py::str("direction"), py::str("neutral"));
        }
    }
    return directions;
}

// ---------------------------------------------------------------- the class

// A C++ function that binds to the instance like a method defined in a class
// body, so that it can sit in the namespace handed to type().
py::object method(py::cpp_function fn) {
    // A built-in function stored in a class does not bind, so a call on an instance would arrive
    // without self. The wrapper adds the binding and holds its own reference to the function.
    PyObject* wrapped = PyInstanceMethod_New(fn.ptr());
    if (wrapped == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(wrapped);
}

// A property getter that shows its return annotation as a getter written in
// a class body does: `__annotations__` holds {"return": <type>} and its
// signature reads (self) -> <type>. A C++ function cannot carry attributes,
// so it sits in a staticmethod, which is callable, keeps the function's name
// and documentation and takes attributes of its own.
py::object annotated_getter(py::cpp_function fn, const char* name, py::handle returns) {
    py::object getter = builtin("staticmethod")(fn);
    getter.attr("__qualname__") = py::str(std::string("GatesMixin.") + name);
    getter.attr("__module__") = py::str(kModule);
    py::dict annotations;
    annotations["return"] = returns;
    getter.attr("__annotations__") = annotations;
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::list parameters;
    parameters.append(parameter(py::str("self"), parameter.attr("POSITIONAL_OR_KEYWORD")));
    // The signature is supplied by hand because inspect cannot derive one from a C++ function; it
    // uses __signature__ when that attribute is present.
    getter.attr("__signature__") = inspect.attr("Signature")(parameters, py::arg("return_annotation") = returns);
    return getter;
}

// Assembles the namespace and calls type() with no bases, which gives an ordinary Python class
// that can be combined with others by multiple inheritance, something a class bound from C++ would
// restrict.
py::object build_gates_mixin() {
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object property = builtin("property");

    py::dict annotations;
    // Only an annotation, not a value: evaluate_gates raises AttributeError on an instance whose
    // class does not supply _vehicle once targets are present.
    annotations["_vehicle"] = builtin("dict");
    py::dict ns;
    ns["__module__"] = py::str(kModule);
    ns["__qualname__"] = py::str("GatesMixin");
    ns["__doc__"] = py::str("KPI-driven assessment: evaluate solver results against design intent.");
    ns["__annotations__"] = annotations;

    // Placeholders: the class that joins the mixin supplies the values.
    ns["targets"] = property(
        annotated_getter(py::cpp_function([](py::object) -> py::object { return py::none(); }, py::name("targets"),
                                          py::arg("self")),
                         "targets", builtin("dict")),
        py::none(), py::none(), py::str("The product's KPI targets (supplied by the joined class)."));
    // The property has no setter, so assigning name on an instance fails unless another class
    // overrides it. The supplying class must come before the mixin in the method resolution order,
    // or the None placeholder is found first. The same holds for targets, where None leads to the
    // baseline answer.
    ns["name"] = property(
        annotated_getter(py::cpp_function([](py::object) -> py::object { return py::none(); }, py::name("name"),
                                          py::arg("self")),
                         "name", builtin("str")),
        py::none(), py::none(), py::str("The product's name (supplied by the joined class)."));

    // With results left at None, KPIs that have a bound or a single target are reported as NOT RUN
    // and nominal-only ones as SKIPPED.
    ns["evaluate_gates"] = method(
        py::cpp_function(&evaluate_gates, py::name("evaluate_gates"), py::arg("self"), py::arg("results") = py::none(),
                         "Judge run results (domain -> result) against the product's targets; a GateEvaluation."));
    ns["run_gates"] =
        method(py::cpp_function(&run_gates, py::name("run_gates"), py::arg("self"), py::arg("results") = py::none(),
                                "The gate evaluation as legacy rows, every declared check visible."));
    ns["assess"] =
        method(py::cpp_function(&assess, py::name("assess"), py::arg("self"), py::arg("results") = py::none(),
                                "The gate evaluation as a verdict with per-KPI values and recommendations."));
    ns["_kpi_directions"] = method(py::cpp_function(&kpi_directions, py::name("_kpi_directions"), py::arg("self"),
                                                    "KPI key -> direction text, from the solver contracts."));
    return type(py::str("GatesMixin"), py::tuple(), ns);
}

}  // namespace

PYBIND11_MODULE(kpi_gates, m) {
    m.doc() = "KPI gates: run results judged against a product's targets.";

    // Both functions are stored as module attributes because make_gate and evaluate_gates read
    // them from there at each call, so rebinding the attribute takes effect at once. If either
    // import fails, loading this module fails too.
    m.attr("_get_kpi") = import_attr("torvel_platform.schema", "_get_kpi");
    m.attr("get_kpi_display_name") = import_attr(kSolverModule, "get_kpi_display_name");

    m.attr("GatesMixin") = build_gates_mixin();

    // Targets, status and message can be passed by keyword only, which keeps the three similar
    // numbers from being swapped by position. C++ callers in this file give all nine arguments in
    // order.
    m.def("_make_gate", &make_gate, py::arg("kpi_key"), py::arg("domain"), py::arg("value"), py::arg("passed"),
          py::kw_only(), py::arg("t_min") = py::none(), py::arg("t_nom") = py::none(), py::arg("t_max") = py::none(),
          py::arg("status") = "UNKNOWN", py::arg("message") = py::none(), "Build one KpiGate.");
    m.def("_coverage_reason", &coverage_reason, py::arg("g"), "The coverage reason text of one gate.");
    m.def("_evaluate_range", &evaluate_range, py::arg("value"), py::arg("t_min"), py::arg("t_nom"), py::arg("t_max"),
          py::arg("direction"), "The range rule: (passed, status).");
    m.def("_gate_message", &gate_message, py::arg("g"), "One line of text for one gate.");
}
