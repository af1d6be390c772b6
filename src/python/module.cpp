// The extension module tarvex_quenlo: initialisation, the module table in its fixed order, and the
// refusal of subinterpreters.
#include "python/batch_functions.h"
#include "python/filter_classes.h"
#include "python/logging_sink.h"
#include "python/options_state.h"
#include "python/render_functions.h"
#include "python/results.h"
#include "python/support.h"
#include "python/vision_function.h"

namespace quenlo::python {

namespace {

struct ModuleState {
  bool sink_installed = false; // a module refused in a subinterpreter installed nothing
};

ModuleState& state_of(PyObject* module) {
  return *static_cast<ModuleState*>(PyModule_GetState(module));
}

void add_type(PyObject* module, PyTypeObject* type) {
  if (PyModule_AddObjectRef(module, type->tp_name, reinterpret_cast<PyObject*>(type)) != 0)
    throw PythonError{};
}

// The types are static and shared by every module object of the process, which is only sound
// within one interpreter: the main one.
int module_exec(PyObject* module) {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError,
                    "tarvex_quenlo can only be imported in the main interpreter");
    return -1;
  }
  Ref done = Ref::steal(call([&] {
    if (!init_support() || !ready_filter_types() || !ready_result_types()) throw PythonError{};
    add_type(module, filter_options_type());
    add_type(module, filter_type());
    add_type(module, accumulated_tool_call_type());
    add_type(module, filter_aggregated_result_type());
    add_type(module, search_query_delta_type());
    if (PyModule_AddFunctions(module, render_functions) != 0) throw PythonError{};
    if (PyModule_AddFunctions(module, vision_functions) != 0) throw PythonError{};
    if (PyModule_AddFunctions(module, batch_functions) != 0) throw PythonError{};
    // The private reconstructors that pickled options and results name.
    if (PyModule_AddFunctions(module, options_functions) != 0) throw PythonError{};
    if (PyModule_AddFunctions(module, result_functions) != 0) throw PythonError{};
    install_logging_sink();
    state_of(module).sink_installed = true;
    return Ref::borrow(Py_None).release();
  }));
  return done ? 0 : -1;
}

void module_free(void* module) {
  if (state_of(static_cast<PyObject*>(module)).sink_installed) release_logging_sink();
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tarvex_quenlo",
    "Prompt rendering and streaming output parsing for the Vorrel chat model family.\n\n"
    "render_vrl3, render_vrl4 and render_vrl5 render a chat request into prompt text;\n"
    "PyFilter streams a model's output into content, reasoning, citations, tool calls and\n"
    "search queries; parse_vision_generation splits a vision model's output into text and\n"
    "element segments.",
    sizeof(ModuleState),
    nullptr, // functions are added by module_exec, after the classes, to keep the table's order
    module_slots,
    nullptr,
    nullptr,
    module_free,
};

} // namespace

} // namespace quenlo::python

PyMODINIT_FUNC PyInit_tarvex_quenlo() {
  return PyModuleDef_Init(&quenlo::python::module_def);
}
