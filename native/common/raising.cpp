#include "torvel/raising.hpp"

namespace torvel {

void raise_object(py::handle exc, py::handle cause) {
    if (cause && !cause.is_none()) {
        // PyException_SetCause/SetContext steal the reference they are given.
        PyException_SetCause(exc.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
        PyException_SetContext(exc.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    }
    // PyErr_Restore sets the error as it stands: PyErr_SetObject would chain
    // whatever exception a calling frame is handling as its context.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()));
    Py_INCREF(type);
    PyErr_Restore(type, py::reinterpret_borrow<py::object>(exc).release().ptr(), nullptr);
    throw py::error_already_set();
}

}  // namespace torvel
