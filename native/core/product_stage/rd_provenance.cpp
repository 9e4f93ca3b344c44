// Key/value provenance as string attributes under a namespace.
#include "product_stage.hpp"

namespace torvel::product_stage {

void write_provenance_attrs(py::handle prim, py::handle kv, py::handle ns) {
    if (PyDict_GET_SIZE(kv.ptr()) == 0) return;
    py::object string_type = value_type("String");
    bool is_spec = py::hasattr(prim, "attributes");
    std::string prefix = utf8(ns) + ":";
    // A snapshot: writing into USD must not see the mapping change under it.
    for (auto& [key, value] : dict_items(kv)) {
        py::object formatted = py::reinterpret_steal<py::object>(PyObject_Format(key.ptr(), nullptr));
        if (!formatted) throw py::error_already_set();
        py::str name(prefix + utf8(formatted));
        py::str text(value);
        if (is_spec) {
            py::object spec = prim.attr("attributes").attr("get")(name);
            if (spec.is_none() || !truthy(spec))
                spec = sdf().attr("AttributeSpec")(prim, name, string_type);
            spec.attr("default") = text;
        } else {
            prim.attr("CreateAttribute")(name, string_type).attr("Set")(text);
        }
    }
}

}  // namespace torvel::product_stage
