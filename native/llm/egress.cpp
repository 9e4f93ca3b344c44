// Consent before a language-model request leaves the machine.
//
// A local endpoint passes silently. A remote one needs an explicit yes: a
// consent word in TORVEL_LLM_EGRESS, or a confirmation typed at the terminal
// after the host and what is sent have been named. Nothing is remembered
// between calls; the environment and the terminal are read again each time.
#include <torvel/common.hpp>
#include <torvel/pyobj.hpp>

#include <initializer_list>

namespace py = pybind11;
using namespace torvel;

namespace {

constexpr const char* kModule = "torvel_platform.llm.egress";
constexpr const char* kNotConfirmed = "not sent (you did not confirm)";

// A seam of this module, read from its namespace at each call so that a host
// or a test may rebind it.
constexpr ModuleAttr module_attr{kModule};

// str() of each part, joined into one text (no round trip through UTF-8, so
// any text the interpreter holds passes unchanged).
py::str join_text(std::initializer_list<py::handle> parts) {
    py::list pieces;
    for (py::handle part : parts) pieces.append(py::str(part));
    PyObject* joined = PyUnicode_Join(py::str("").ptr(), pieces.ptr());
    if (joined == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(joined);
}

bool text_equals(py::handle value, const char* ascii) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), ascii) == 0;
}

bool ends_with(py::handle text, const char* suffix) {
    Py_ssize_t length = PyUnicode_GetLength(text.ptr());
    Py_ssize_t hit = PyUnicode_Tailmatch(text.ptr(), py::str(suffix).ptr(), 0, length, 1);
    if (hit < 0) throw py::error_already_set();
    return hit == 1;
}

bool contains(py::handle text, const char* part) {
    int hit = PySequence_Contains(text.ptr(), py::str(part).ptr());
    if (hit < 0) throw py::error_already_set();
    return hit == 1;
}

// ---------------------------------------------------------------- endpoint

py::str host_of(py::object base_url) {
    require_str(base_url, "base_url");
    py::str text = base_url.attr("strip")();
    if (PyUnicode_GetLength(text.ptr()) == 0) return py::str("");
    // A bare host and port is read as the URL of that host.
    if (!contains(text, "://")) text = join_text({py::str("http://"), text});
    py::object host = import_attr("urllib.parse", "urlsplit")(text).attr("hostname");
    if (host.is_none() || !truthy(host)) return py::str("");
    return py::str(host);
}

bool is_local_host(py::object host) {
    require_str(host, "host");
    py::str name = host.attr("lower")();
    if (PyUnicode_GetLength(name.ptr()) == 0) return false;
    if (text_equals(name, "localhost") || text_equals(name, "localhost.")) return true;
    if (ends_with(name, ".localhost")) return true;

    py::object address;
    try {
        address = import_attr("ipaddress", "ip_address")(name);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError)) return false;
        throw;
    }
    if (truthy(address.attr("is_loopback"))) return true;
    // An IPv4-mapped IPv6 address (::ffff:127.0.0.1) is as local as its IPv4
    // part; older interpreters do not count it as loopback themselves.
    py::object mapped = py::getattr(address, "ipv4_mapped", py::none());
    return !mapped.is_none() && truthy(mapped.attr("is_loopback"));
}

py::object is_local_endpoint(py::object base_url) {
    require_str(base_url, "base_url");
    py::object host = module_attr("host_of")(base_url);
    return module_attr("is_local_host")(host);
}

// ---------------------------------------------------------------- the question

py::str what_is_sent(py::object feature) {
    require_str(feature, "feature");
    if (text_equals(feature, "ask") || text_equals(feature, "brief"))
        return py::str("your product's design data and run history");
    if (text_equals(feature, "certify")) return py::str("the regulation document and the release's facts");
    return py::str("your data");
}

py::object prompt(py::object question) {
    require_str(question, "prompt");
    // Line input writes its prompt to standard error when it reads from a
    // terminal without the readline module; the question belongs on standard
    // output, so it is written there first. With readline loaded the prompt
    // goes to standard output already and readline needs it for line editing.
    bool readline_loaded = py::module_::import("sys").attr("modules").contains("readline");
    if (!readline_loaded) builtin("print")(question, py::arg("end") = "", py::arg("flush") = true);
    py::object line;
    try {
        line = readline_loaded ? builtin("input")(question) : builtin("input")();
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_EOFError) || e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_OSError))
            return py::str("");
        throw;
    }
    return line.attr("strip")().attr("lower")();
}

// Whether a person can be asked: standard input is a terminal and this
// process has a controlling terminal to open.
bool can_ask() {
    py::object answer = py::module_::import("sys").attr("stdin").attr("isatty")();
    if (answer.is_none()) return false;
    if (!PyBool_Check(answer.ptr()))
        throw py::type_error("sys.stdin.isatty() returned " + type_name(answer) + ", expected bool");
    if (answer.ptr() != Py_True) return false;
    try {
        py::object tty = builtin("open")("/dev/tty", "r");
        tty.attr("close")();
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError)) return false;
        throw;
    }
    return true;
}

py::tuple result(bool ok, py::object message) { return py::make_tuple(py::bool_(ok), std::move(message)); }

py::tuple confirm_egress(py::object base_url, py::object feature, py::object interactive) {
    require_str(base_url, "base_url");
    require_str(feature, "feature");
    require_bool(interactive, "interactive", /*allow_none=*/true);

    if (truthy(module_attr("is_local_endpoint")(base_url))) return result(true, py::str(""));

    py::object host = module_attr("host_of")(base_url);
    if (text_equals(host, "")) host = base_url;

    py::object name = module_attr("EGRESS_ENV");
    py::object raw = env_get(name, py::str(""));
    py::object consent = raw.attr("strip")().attr("lower")();
    if (module_attr("_ALLOW").contains(consent)) return result(true, py::str(""));
    if (truthy(consent)) {
        return result(false, join_text({py::str("LLM egress is set to "), name, py::str("="), py::repr(consent),
                                        py::str("; refusing to send to "), host, py::str(".")}));
    }

    py::object sent = module_attr("_what_is_sent")(feature);
    py::str refusal = join_text({py::str("This sends "), sent, py::str(" to "), host,
                                 py::str(" (a remote LLM endpoint).\n  To allow it: set "), name,
                                 py::str("=allow, or run interactively and confirm.")});

    bool ask = interactive.is_none() ? can_ask() : interactive.ptr() == Py_True;
    if (!ask) return result(false, refusal);

    py::object print = builtin("print");
    print();
    print(join_text({py::str("\u26a0 "), feature, py::str(" would send "), sent, py::str(" to "), host,
                     py::str(" (a remote LLM endpoint).")}));
    py::object answer = module_attr("_prompt")(join_text({py::str("Send it to "), host, py::str("? [y/N] ")}));
    if (answer.equal(py::str("y")) || answer.equal(py::str("yes"))) return result(true, py::str(""));
    return result(false, py::str(kNotConfirmed));
}

}  // namespace

PYBIND11_MODULE(egress, m) {
    m.doc() = "Consent before a language-model request leaves the machine.";

    m.def("confirm_egress", &confirm_egress, py::arg("base_url"), py::arg("feature"), py::kw_only(),
          py::arg("interactive") = py::none(),
          "(ok, message): whether a request for `feature` may go to `base_url`; local endpoints pass, remote "
          "ones need consent from the environment or the terminal.");
    m.def("host_of", &host_of, py::arg("base_url"),
          "The host name a base URL points at (lower-cased), or \"\" when none can be read.");
    m.def("is_local_host", &is_local_host, py::arg("host"), "True when a host name denotes this machine.");
    m.def("is_local_endpoint", &is_local_endpoint, py::arg("base_url"),
          "True when a base URL points at this machine.");
    m.def("_what_is_sent", &what_is_sent, py::arg("feature"), "What a feature sends to the endpoint, in words.");
    m.def("_prompt", &prompt, py::arg("prompt"),
          "Ask on the standard streams; the answer trimmed and lower-cased, \"\" when none can be read.");

    m.attr("EGRESS_ENV") = py::str("TORVEL_LLM_EGRESS");
    py::set allow;
    for (const char* word : {"allow", "yes", "1", "true"}) allow.add(py::str(word));
    m.attr("_ALLOW") = allow;
}
