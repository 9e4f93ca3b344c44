#include "torvel/pyobj.hpp"

namespace torvel {

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

py::object get(py::handle mapping, py::handle key, py::object fallback) {
    return mapping.attr("get")(key, std::move(fallback));
}

py::object get(py::handle mapping, const char* key, py::object fallback) {
    return get(mapping, py::str(key), std::move(fallback));
}

py::dict error_result(py::handle message) {
    py::dict out;
    out["status"] = "error";
    out["error"] = message;
    return out;
}

py::dict error_result(const std::string& message) { return error_result(py::str(message)); }

py::dict registry_error(py::handle message, bool configuration) {
    py::dict out;
    out["status"] = "error";
    if (configuration) out["class"] = "configuration";
    out["message"] = message;
    return out;
}

py::dict registry_error(const std::string& message, bool configuration) {
    return registry_error(py::str(message), configuration);
}

py::str concat(std::initializer_list<py::handle> pieces) {
    py::list parts;
    for (py::handle piece : pieces) parts.append(py::str(py::reinterpret_borrow<py::object>(piece)));
    return py::str("").attr("join")(parts);
}

}  // namespace torvel
