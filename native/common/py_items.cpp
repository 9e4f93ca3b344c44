/*
 * Copies Python containers into C++ vectors of owned references, so later changes to the container
 * cannot disturb a caller's loop. For mappings, mapping_items is the way in: an exact dict goes
 * straight to dict_items, while for others items() is called and as_item_pair checks each entry of
 * the answer. A malformed entry raises TypeError naming the mapping's type; errors from Python
 * code pass through unchanged.
 */
#include "torvel/py_items.hpp"

namespace torvel {

namespace py = pybind11;

namespace {

// Takes over the new reference that a C API call returned; null means the call failed with its
// error set. A borrowed reference passed here would be released once too often.
py::object steal(PyObject* o) {
    if (o == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// repr(value), cut to a readable length.
std::string short_repr(py::handle value) {
    std::string text = repr_of(value);
    constexpr size_t kMax = 80;
    if (text.size() > kMax) text = text.substr(0, kMax) + "...";
    return text;
}

[[noreturn]] void not_a_pair(py::handle item, py::handle owner) {
    throw py::type_error("items() of " + type_name(owner) +
                         " must give (key, value) pairs, but it gave " + short_repr(item) +
                         " (" + type_name(item) + ")");
}

}  // namespace

// Needs a real dict, since PyDict_GET_SIZE and PyDict_Next are used without a type check here.
std::vector<ItemPair> dict_items(py::handle dict) {
    std::vector<ItemPair> out;
    out.reserve(static_cast<size_t>(PyDict_GET_SIZE(dict.ptr())));
    // PyDict_Next keeps its place in pos, which must start at 0 and be left alone. The key and
    // value it gives are borrowed, so each pair takes references of its own.
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // No interpreter code runs between these reads: the snapshot is whole.
    while (PyDict_Next(dict.ptr(), &pos, &key, &value))
        out.emplace_back(py::reinterpret_borrow<py::object>(key),
                         py::reinterpret_borrow<py::object>(value));
    return out;
}

// Lists and tuples, subclasses included, are read from their storage without calling an overridden
// __iter__; as_item_pair, by contrast, respects it.
std::vector<py::object> seq_items(py::handle seq) {
    PyObject* s = seq.ptr();
    std::vector<py::object> out;
    if (PyList_Check(s)) {
        const Py_ssize_t n = PyList_GET_SIZE(s);
        out.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i)
            out.push_back(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(s, i)));
    } else if (PyTuple_Check(s)) {
        const Py_ssize_t n = PyTuple_GET_SIZE(s);
        out.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i)
            out.push_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(s, i)));
    } else {
        // Runs the object's own iteration, whose errors propagate. A dict given here yields its
        // keys.
        for (py::handle item : py::reinterpret_borrow<py::object>(seq))
            out.push_back(py::reinterpret_borrow<py::object>(item));
    }
    return out;
}

ItemPair as_item_pair(py::handle item, py::handle owner) {
    PyObject* p = item.ptr();
    if (PyTuple_CheckExact(p)) {
        if (PyTuple_GET_SIZE(p) != 2) not_a_pair(item, owner);
        return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(p, 0)),
                py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(p, 1))};
    }
    if (PyList_CheckExact(p)) {
        // Both read at once, before any interpreter code can change the list.
        if (PyList_GET_SIZE(p) != 2) not_a_pair(item, owner);
        return {py::reinterpret_borrow<py::object>(PyList_GET_ITEM(p, 0)),
                py::reinterpret_borrow<py::object>(PyList_GET_ITEM(p, 1))};
    }
    if (PyTuple_Check(p) || PyList_Check(p)) {
        // A subclass: unpacked through its own iteration, as `k, v = item` does.
        py::object unpacked = steal(PySequence_Tuple(p));
        // The length is that of what iteration gave, but the message shows the original item.
        if (PyTuple_GET_SIZE(unpacked.ptr()) != 2) not_a_pair(item, owner);
        return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(unpacked.ptr(), 0)),
                py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(unpacked.ptr(), 1))};
    }
    // Other iterables are refused even with two elements: "ab" would unpack in Python, yet raises
    // TypeError here.
    not_a_pair(item, owner);
}

std::vector<ItemPair> mapping_items(py::handle mapping) {
    // Exact dicts only, because a subclass may override items().
    if (PyDict_CheckExact(mapping.ptr())) return dict_items(mapping);
    py::object answer = mapping.attr("items")();
    // Checked before the copy so that an answer such as None gets this message, not the
    // interpreter's general one. The sequence test admits objects that iterate through __getitem__
    // alone.
    if (Py_TYPE(answer.ptr())->tp_iter == nullptr && !PySequence_Check(answer.ptr()))
        throw py::type_error("items() of " + type_name(mapping) +
                             " must give (key, value) pairs, but it gave " + short_repr(answer) +
                             " (" + type_name(answer) + ")");
    // A list of its own: nothing else holds it while the pairs are checked.
    py::object listed = steal(PySequence_List(answer.ptr()));
    std::vector<ItemPair> out;
    const Py_ssize_t n = PyList_GET_SIZE(listed.ptr());
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        out.push_back(as_item_pair(PyList_GET_ITEM(listed.ptr(), i), mapping));
    return out;
}

}  // namespace torvel
