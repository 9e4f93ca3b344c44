// Module initialisation that lets the interpreter's own error through.
#include <torvel/module_init.hpp>

#include <exception>

namespace torvel {

namespace py = pybind11;

// Runs init on a borrowed module reference; a C++ exception becomes a pending Python error and -1.
int exec_module(PyObject* module, void (*init)(py::module_&)) {
    try {
        auto m = py::reinterpret_borrow<py::module_>(module);
        init(m);
        return 0;
    } catch (py::error_already_set& e) {
        // Caught ahead of its base std::exception, so the Python exception keeps its type instead
        // of becoming an ImportError.
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}

ModuleSlots::ModuleSlots(int (*exec)(PyObject*)) {
    size_t next = 0;
    slots[next++] = {Py_mod_exec, reinterpret_cast<void*>(exec)};
#ifdef Py_mod_multiple_interpreters
    slots[next++] = {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED};
#endif
#if defined(Py_mod_gil) && defined(Py_GIL_DISABLED)
    slots[next++] = {Py_mod_gil, Py_MOD_GIL_USED};
#endif
    // The zero entry ends the array, right after the slots that this Python's headers define.
    slots[next] = {0, nullptr};
}

}  // namespace torvel
