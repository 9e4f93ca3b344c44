// Certification of a frozen design release against a regulation text.
//
// One chat request carries a fixed system prompt, the regulation text and
// the release's own facts; the model finds the requirements itself and
// answers with one JSON object of findings. The answer is read, never
// trusted: every finding that leaves this module has the same four text
// fields and a verdict from VERDICTS. The report text is what a person reads
// before a sign-off, caveats included.
//
// Nothing here imports the host's language-model package at load time: a
// client is resolved through `get_client` only when the caller passed none.
#include <torvel/common.hpp>
#include <torvel/pyobj.hpp>
#include <torvel/raising.hpp>

#include <initializer_list>
#include <string>

namespace py = pybind11;
using namespace torvel;

namespace {

constexpr const char* kModule = "torvel_platform.core.certification";

constexpr const char* kSystemPrompt =
    R"PROMPT(You are checking an engineering release against a regulation, for a certification record that a
person will read before deciding whether to sign the release off.

You will be given the REGULATION DOCUMENT and the RELEASE FACTS. The release facts are what the
release actually recorded. Nothing else exists.

Read the regulation yourself and decide which of its requirements can be judged. For each one you
can identify, answer with exactly one verdict:

- "met"       - the release facts state something that satisfies the requirement.
- "not_met"   - the release facts state something that contradicts the requirement.
- "uncertain" - the release facts do NOT say, or the requirement cannot be judged from them.

"uncertain" is the correct answer whenever the release does not carry the fact a requirement asks
for. Do NOT infer a value that is not stated, do not assume a default, and do not treat a missing
fact as compliance. Do NOT invent a requirement the document does not contain.

Reply with ONLY a JSON object, no prose and no code fence:

{"findings": [
  {"requirement": "<the requirement, quoted or closely paraphrased from the document>",
   "verdict": "met" | "not_met" | "uncertain",
   "evidence": "<the release fact you relied on, with its key and value; or what is missing>",
   "confidence": "high" | "medium" | "low"}
]}
)PROMPT";

constexpr const char* kEmptyRegulation = "the regulation text is empty - there is nothing to check against";
constexpr const char* kEmptyRelease = "the release record is empty - there is no release to check";
constexpr const char* kNotJson = "the model's answer was not JSON, so there are no findings to read: ";
constexpr const char* kNoFindings = "the model's answer had no 'findings' list";
constexpr const char* kFencePattern = R"(```(?:json)?\s*(.*?)```)";

// The six metadata values that the facts carry under their own names.
constexpr const char* kMetadataKeys[] = {"version", "timestamp", "notes", "git_commit", "source",
                                         "validation_summary"};

constexpr ModuleAttr module_attr{kModule};

// getattr(obj, name, None): only a missing attribute gives None; any other
// failure of the lookup propagates.
py::object attr_or_none(py::handle obj, const char* name) {
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

[[noreturn]] void raise_certification(const std::string& message, py::handle cause = py::handle()) {
    raise_object(module_attr("CertificationError")(py::str(message)), cause);
}

// str(value).strip(), as the interpreter trims (every white space of Unicode).
py::str stripped(py::handle text) { return py::str(text.attr("strip")()); }

// The record's metadata when it tests true, else a new empty mapping.
py::object metadata_of(py::handle release) {
    py::object metadata = get(release, "metadata");
    return truthy(metadata) ? metadata : py::dict();
}

// A new mapping of `value`'s entries, or an empty one when `value` is false.
py::dict mapping_copy(py::handle value) {
    if (!truthy(value)) return py::dict();
    return py::dict(builtin("dict")(value));
}

// A fact that tells nothing: null, or an empty text, list or mapping.
bool fact_is_empty(py::handle value) {
    if (value.is_none()) return true;
    PyObject* p = value.ptr();
    if (PyUnicode_Check(p) || PyList_Check(p) || PyTuple_Check(p) || PyDict_Check(p)) return py::len(value) == 0;
    return false;
}

// ---------------------------------------------------------------- facts and the check

py::dict release_facts(py::object release) {
    require_dict(release, "release");
    py::object metadata = metadata_of(release);
    py::dict facts;
    for (const char* key : kMetadataKeys) facts[key] = get(metadata, key);
    facts["layers_captured"] = get(metadata, "layers");
    facts["composed_values"] = mapping_copy(get(release, "attributes"));
    py::dict per_layer;
    py::object layers = get(release, "layer_attributes");
    if (truthy(layers)) {
        for (py::handle layer : layers) per_layer[layer] = builtin("dict")(layers[layer]);
    }
    facts["per_layer_values"] = per_layer;
    return facts;
}

// The facts as the model reads them: sorted keys at every depth, two blanks
// of indent, every character outside printable ASCII escaped, and values
// without a JSON form (USD vectors, arrays, asset paths) as their text.
py::object facts_json(py::handle facts) {
    py::dict kwargs;
    kwargs["indent"] = py::int_(2);
    kwargs["sort_keys"] = py::bool_(true);
    kwargs["ensure_ascii"] = py::bool_(true);
    kwargs["default"] = builtin("str");
    return module_attr("json").attr("dumps")(facts, **kwargs);
}

py::list ask(py::object client, py::object facts, py::object regulation_text) {
    require_dict(facts, "facts");
    require_str(regulation_text, "regulation_text");

    // The client first, so that failing to get one leaves nothing half done.
    if (client.is_none()) client = import_attr("torvel_platform.llm", "get_client")();

    // Joined as Python text: the regulation goes out exactly as it came,
    // even with characters that have no UTF-8 form (lone surrogates).
    py::str prompt = concat({py::str("REGULATION DOCUMENT:\n"), regulation_text,
                             py::str("\n\nRELEASE FACTS (the only facts that exist for this check):\n"),
                             facts_json(facts), py::str("\n\nAnswer with the JSON object only.")});
    py::dict system;
    system["role"] = "system";
    system["content"] = module_attr("_SYSTEM");
    py::dict user;
    user["role"] = "user";
    user["content"] = prompt;
    py::list messages;
    messages.append(system);
    messages.append(user);

    py::object reply = client.attr("chat")(messages);
    py::object content = attr_or_none(reply, "content");
    if (!truthy(content)) content = py::str("");
    return module_attr("_parse")(content);
}

py::dict check_release(py::object release, py::object regulation_text, py::object client) {
    require_dict(release, "release");
    require_str(regulation_text, "regulation_text");

    py::str text = stripped(regulation_text);
    if (py::len(text) == 0) raise_certification(kEmptyRegulation);

    py::object facts = module_attr("release_facts")(release);
    // A release that does not exist reads back as an empty record: there is
    // nothing to certify, and asking a model about it would only produce a
    // report that looks like a check was made.
    bool empty = true;
    for (auto item : py::reinterpret_borrow<py::dict>(facts)) {
        if (!fact_is_empty(item.second)) {
            empty = false;
            break;
        }
    }
    if (empty) raise_certification(kEmptyRelease);

    py::object findings = module_attr("_ask")(client, facts, text);

    py::object version = get(metadata_of(release), "version");
    py::dict report;
    report["release"] = truthy(version) ? py::str(version) : py::str("?");
    report["findings"] = findings;
    py::dict counts;
    for (py::handle word : module_attr("VERDICTS")) {
        long n = 0;
        for (py::handle finding : findings)
            if (get(finding, "verdict").equal(word)) ++n;
        counts[word] = py::int_(n);
    }
    report["counts"] = counts;
    return report;
}

// ---------------------------------------------------------------- reading the answer

py::object decode_answer(py::str text) {
    py::object loads = module_attr("json").attr("loads");
    try {
        // A valid answer is read whole, even when its own strings quote a
        // fenced block.
        return loads(text);
    } catch (py::error_already_set& first) {
        if (!first.matches(PyExc_ValueError)) throw;
        py::object match = module_attr("_FENCE").attr("search")(text);
        if (match.is_none()) {
            py::object cause = first.value();
            raise_certification(kNotJson + text_of(cause), cause);
        }
        py::str block = stripped(match.attr("group")(1));
        try {
            return loads(block);
        } catch (py::error_already_set& second) {
            if (!second.matches(PyExc_ValueError)) throw;
            py::object cause = second.value();
            raise_certification(kNotJson + text_of(cause), cause);
        }
    }
}

// value as text, or `fallback` when it is missing or false.
py::str text_or(py::handle element, const char* key, const char* fallback) {
    py::object value = get(element, key);
    return truthy(value) ? py::str(value) : py::str(fallback);
}

py::list parse(py::object content) {
    require_str(content, "content");
    py::object decoded = decode_answer(stripped(content));
    if (!PyDict_Check(decoded.ptr())) raise_certification(kNoFindings);
    py::object findings = get(decoded, "findings");
    if (!PyList_Check(findings.ptr())) raise_certification(kNoFindings);

    py::list out;
    for (py::handle element : findings) {
        if (!PyDict_Check(element.ptr())) continue;
        py::str verdict = py::str(text_or(element, "verdict", "").attr("strip")().attr("lower")());
        bool known = false;
        for (py::handle word : module_attr("VERDICTS")) {
            if (word.equal(verdict)) {
                known = true;
                break;
            }
        }
        py::dict finding;
        finding["requirement"] = text_or(element, "requirement", "");
        if (!known) {
            finding["verdict"] = "uncertain";
            finding["evidence"] = py::str("the model answered " + repr_of(verdict) + ", which is not a verdict");
            finding["confidence"] = "low";
        } else {
            finding["verdict"] = verdict;
            finding["evidence"] = text_or(element, "evidence", "");
            finding["confidence"] = text_or(element, "confidence", "low");
        }
        out.append(finding);
    }
    return out;
}

// ---------------------------------------------------------------- the report text

const char* mark_of(py::handle verdict) {
    if (verdict.equal(py::str("met"))) return "  ok  ";
    if (verdict.equal(py::str("not_met"))) return " FAIL ";
    return "  ??  ";
}

py::str render_certification(py::object report) {
    require_dict(report, "report");
    py::object counts = get(report, "counts");
    if (!truthy(counts)) counts = py::dict();
    py::object findings = get(report, "findings");
    if (!truthy(findings)) findings = py::list();

    // Built from Python text throughout: requirement and evidence are the
    // model's own words and may hold characters without a UTF-8 form.
    py::list lines;
    py::object release = report.contains("release") ? py::object(report[py::str("release")]) : py::str("?");
    lines.append(concat({py::str("certification \u2014 release "), release}));

    size_t number = py::len(findings);
    py::list fragments;
    for (py::handle word : module_attr("VERDICTS"))
        fragments.append(concat({counts.attr("get")(word, py::int_(0)), py::str(" "), word}));
    lines.append(concat({py::str("  "), py::int_(number), py::str(" finding(s): "),
                         py::str(", ").attr("join")(fragments)}));
    lines.append(py::str(""));

    for (py::handle finding : findings) {
        const char* mark = mark_of(finding[py::str("verdict")]);
        lines.append(concat({py::str("  ["), py::str(mark), py::str("] "), finding[py::str("requirement")]}));
        py::object evidence = get(finding, "evidence");
        if (truthy(evidence)) lines.append(concat({py::str("          "), evidence}));
    }
    if (number == 0) lines.append(py::str("  the model returned no findings - nothing was checked"));

    py::object unjudged = counts.attr("get")(py::str("uncertain"), py::int_(0));
    if (truthy(unjudged)) {
        lines.append(py::str(""));
        lines.append(concat({py::str("  "), unjudged,
                             py::str(" requirement(s) could NOT be judged from this release. A certification does "
                                     "not turn those into compliance.")}));
    }
    return py::str("\n").attr("join")(lines);
}

py::object build_error() {
    PyObject* cls = PyErr_NewExceptionWithDoc("torvel_platform.core.certification.CertificationError",
                                              "The check could not be made, or its answer could not be read.",
                                              PyExc_ValueError, nullptr);
    if (cls == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(cls);
}

}  // namespace

PYBIND11_MODULE(certification, m) {
    py::options options;
    options.disable_function_signatures();
    m.doc() = "Certification of a design release against a regulation text with a language model.";

    m.attr("json") = py::module_::import("json");
    m.attr("re") = py::module_::import("re");

    m.def("release_facts", &release_facts, py::arg("release"), "The facts of a release record as the model sees them.");
    m.def("check_release", &check_release, py::arg("release"), py::arg("regulation_text"), py::kw_only(),
          py::arg("client") = py::none(),
          "Check a release against a regulation text; a report of the model's findings.");
    m.def("_ask", &ask, py::arg("client"), py::arg("facts"), py::arg("regulation_text"),
          "Send the one certification request and read its answer.");
    m.def("_parse", &parse, py::arg("content"), "The findings of the model's answer, re-validated.");
    m.def("render_certification", &render_certification, py::arg("report"),
          "The certification record as text, caveats included.");

    m.attr("CertificationError") = build_error();
    m.attr("VERDICTS") = py::make_tuple("met", "not_met", "uncertain");
    m.attr("_SYSTEM") = py::str(kSystemPrompt);
    m.attr("_FENCE") = m.attr("re").attr("compile")(py::str(kFencePattern), m.attr("re").attr("DOTALL"));
}
