// vorn.core.encode: turns a command name and its arguments into one request.
//
// In Python terms, encode_command behaves like:
//
//     def encode_command(command, args):
//         if command == "delete":
//             command = "del"
//         items = [convert(command)] + [convert(arg) for arg in args]
//         return b"".join(b"%d\n%s\n" % (len(x), x) for x in items) + b"\n"
//
// where convert gives str(x).encode("utf-8") for integers, x.encode("utf-8")
// for text, x itself for exact bytes and None, and refuses everything else.
// Every item is converted first, borrowing its bytes wherever it can, and its
// block sized as it converts; then the result is allocated once and the blocks
// written straight into it, by the request builder in builder.hpp. A request
// whose items are all exact bytes, exact str, bools and ints within 64 bits
// skips the array of converted items: each block is written into a scratch
// on the stack in the pass that sizes it, and the result is a copy of the
// scratch (build_plain in builder.hpp).
//
// Fixed on purpose, odd as some look (each pinned by the tests named):
// - Process-wide state, no module state: one interpreter per process, and
//   the state forgotten when the runtime finalises (test_module.py:
//   test_second_interpreter_refused, test_state_forgotten_when_the_runtime_finalises).
// - A create step that hands back the process's module; a fresh module object,
//   executed, becomes it (test_reimport_gives_same_module, test_fresh_module_objects).
// - `__builtins__`, `encode_command` and `__test__` bound by hand, in that
//   order; no docstrings (test_namespace, test_function_object).
// - Arguments bound in the interpreter's older words by the shared binder
//   (bind.hpp), each value held from the moment it is read (test_binding.py:
//   test_binding_errors, test_keyword_values_are_held_while_converting).
// - Message templates built from pieces ("%.200s() takes %.8s ...",
//   "Expected %.16s, got %.200s"): the cuts are part of the text
//   (test_binding_errors, test_items.py::test_long_type_name_is_cut_to_200_bytes).
// - A None payload reported only once every item has converted
//   (test_errors.py::test_failure[conversion-beats-none]).
// - Fast paths take the recursion checks of the calls they skip
//   (test_depth.py::test_fast_item_fails_where_its_twin_fails).

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "bind.hpp"
#include "builder.hpp"

namespace {

// --- Process-wide state ------------------------------------------------------

// Written only by the exec step, under the interpreter lock; calls only read.
// Each is strong, kept until the runtime finalises.
PyObject *str_module_name;
PyObject *parameter_names[2];  // "command" and "args", interned

PyObject *module_object;  // strong: the process's module object

constexpr const char *parameter_texts[] = {"command", "args"};

const Signature encode_signature = {
    "encode_command", parameter_texts, parameter_names,
    /* count */ 2, /* positional_only */ 0, /* positional */ 2, /* required */ 2,
    Wording::exactly,
};

// --- encode_command ----------------------------------------------------------

// Any other call: the arguments bound by name, then the same build. Out of
// line, so that the fast path below stays one small frame.
[[gnu::noinline]] PyObject *encode_bound(PyObject *posargs, PyObject *kwds)
{
    Ref values[2];  // held for the call: user code may empty a caller's keyword dict
    if (!bind_tuple(encode_signature, posargs, kwds, values)) {
        return nullptr;
    }
    return build_request(values[0].get(), values[1].get());
}

PyObject *encode_command(PyObject *, PyObject *posargs, PyObject *kwds)
{
    if (!kwds && PyTuple_GET_SIZE(posargs) == 2) {
        // Both by position: borrowed from the call's tuple, which the caller
        // holds for the call and no code can change.
        return build_request(PyTuple_GET_ITEM(posargs, 0), PyTuple_GET_ITEM(posargs, 1));
    }
    return encode_bound(posargs, kwds);
}

// --- Module ------------------------------------------------------------------

PyMethodDef encode_command_def = {
    "encode_command",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(encode_command)),
    METH_VARARGS | METH_KEYWORDS,
    nullptr,
};

// Makes whichever constants are still missing; they live for the runtime.
bool make_constants()
{
    if (!intern_names(encode_signature)) {
        return false;
    }
    if (!str_module_name && !(str_module_name = PyUnicode_InternFromString("vorn.core.encode"))) {
        return false;
    }
    return make_request_constants();
}

// What this module forgets at exit besides the shared state.
void forget_state()
{
    str_module_name = nullptr;
    forget_names(encode_signature);
    module_object = nullptr;
}

PyObject *encode_create(PyObject *spec, PyModuleDef *)
{
    if (!claim_interpreter("vorn.core.encode", forget_state, Claim::for_the_process)) {
        return nullptr;
    }
    if (module_object) {
        return Py_NewRef(module_object);
    }
    Ref name(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    return PyModule_NewObject(name.get());
}

int bind_namespace(PyObject *module)
{
    PyObject *dict = PyModule_GetDict(module);  // borrowed, kept alive by module
    if (!dict) {
        return -1;
    }
    PyObject *builtins = PyImport_AddModule("builtins");  // borrowed
    if (!builtins || PyDict_SetItemString(dict, "__builtins__", builtins) < 0) {
        return -1;
    }
    Ref function(PyCMethod_New(&encode_command_def, nullptr, str_module_name, nullptr));
    if (!function || PyDict_SetItemString(dict, "encode_command", function.get()) < 0) {
        return -1;
    }
    Ref test(PyDict_New());
    if (!test || PyDict_SetItemString(dict, "__test__", test.get()) < 0) {
        return -1;
    }
    return 0;
}

int encode_exec(PyObject *module)
{
    if (module == module_object) {
        return 0;  // re-import of the process's module: nothing to do
    }
    // A fresh module object: initialised, then taken on as the process's
    // module. An older one keeps its own namespace and keeps working.
    if (!make_constants() || bind_namespace(module) < 0) {
        return -1;
    }
    Py_XSETREF(module_object, Py_NewRef(module));
    return 0;
}

PyModuleDef_Slot encode_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(encode_create)},
    {Py_mod_exec, reinterpret_cast<void *>(encode_exec)},
#ifdef Py_mod_multiple_interpreters
    // Process-wide state, so no other interpreter may load the module.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef encode_def = {
    PyModuleDef_HEAD_INIT,
    /* m_name */ "encode",
    /* m_doc */ nullptr,
    /* m_size */ 0,
    /* m_methods */ nullptr,
    /* m_slots */ encode_slots,
    /* m_traverse */ nullptr,
    /* m_clear */ nullptr,
    /* m_free */ nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_encode(void)
{
    return PyModuleDef_Init(&encode_def);
}
