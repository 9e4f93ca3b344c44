#include "torvel/pyobj.hpp"

namespace torvel {

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

py::object get(py::handle mapping, const char* key, py::object fallback) {
    return mapping.attr("get")(py::str(key), std::move(fallback));
}

py::str concat(std::initializer_list<py::handle> pieces) {
    py::list parts;
    for (py::handle piece : pieces) parts.append(py::str(py::reinterpret_borrow<py::object>(piece)));
    return py::str("").attr("join")(parts);
}

}  // namespace torvel
