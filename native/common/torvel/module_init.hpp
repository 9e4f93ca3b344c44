// Module initialisation that lets the interpreter's own error through.
//
// pybind11's PYBIND11_MODULE turns any error raised while a module loads into
// ImportError("initialization failed"). A module whose import must fail with
// the error that its load-time work raised (a KeyError of a missing table
// entry, say) is declared with TORVEL_MODULE instead; the body is written as
// for PYBIND11_MODULE.
#pragma once

#include <pybind11/pybind11.h>

#include <array>

namespace torvel {

// Runs `init` on the module object that the interpreter created. An error of
// the interpreter reaches the importer unchanged; a C++ exception becomes
// ImportError with its text. Returns 0 on success, -1 with the error set.
int exec_module(PyObject* module, void (*init)(pybind11::module_&));

// The slots of a module initialised in one exec step, as pybind11 declares
// its own (not for several interpreters at once).
struct ModuleSlots {
    explicit ModuleSlots(int (*exec)(PyObject*));
    PyModuleDef_Slot* data() { return slots.data(); }
    std::array<PyModuleDef_Slot, 4> slots{};
};

}  // namespace torvel

#define TORVEL_MODULE(name, variable)                                                              \
    static void torvel_init_##name(::pybind11::module_&);                                           \
    static int torvel_exec_##name(PyObject* module) {                                               \
        return ::torvel::exec_module(module, &torvel_init_##name);                                  \
    }                                                                                               \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                          \
        PYBIND11_CHECK_PYTHON_VERSION                                                               \
        static ::torvel::ModuleSlots slots(&torvel_exec_##name);                                    \
        static PyModuleDef def{PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, slots.data(),     \
                               nullptr, nullptr, nullptr};                                          \
        return PyModuleDef_Init(&def);                                                              \
    }                                                                                               \
    static void torvel_init_##name(::pybind11::module_& variable)
