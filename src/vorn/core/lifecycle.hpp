// Module lifecycle shared by the modules that build requests
// (vorn.core.encode and vorn.core.pipeline): the process-wide constants that
// conversion reads, made by each module's exec step, and the claim that keeps
// such a module to one interpreter at a time. Everything here is internal to
// the module that includes it.

#ifndef VORN_CORE_LIFECYCLE_HPP
#define VORN_CORE_LIFECYCLE_HPP

#include "format.hpp"
#include "utf8/dispatch.hpp"

namespace {

// --- Process-wide constants -------------------------------------------------

// Written only by the exec step, under the interpreter lock; calls only read.
// Each is strong, kept until the runtime finalises.
PyObject *str_delete;  // the alias pair, interned
PyObject *str_del;
PyObject *str_encode;  // attribute name, interned
PyObject *tuple_utf8;  // ("utf-8",), the arguments of every encode call
// The version tag of the str type while `encode` on it is str's own method;
// 0 when that could not be established. Fast paths for text run only while
// the type still carries this tag.
unsigned int str_version_tag;

constexpr const char call_context[] = " while calling a Python object";
constexpr const char str_context[] = " while getting the str of an object";

// Makes whichever shared constants are still missing; they live until the
// runtime finalises.
bool make_request_constants()
{
    if (!utf8_init()) {
        return false;
    }
    struct Interned {
        PyObject **slot;
        const char *text;
    };
    const Interned table[] = {{&str_delete, "delete"}, {&str_del, "del"}, {&str_encode, "encode"}};
    for (const Interned &entry : table) {
        if (!*entry.slot && !(*entry.slot = PyUnicode_InternFromString(entry.text))) {
            return false;
        }
    }
    if (!tuple_utf8) {
        Ref utf8(PyUnicode_FromString("utf-8"));
        if (!utf8 || !(tuple_utf8 = PyTuple_Pack(1, utf8.get()))) {
            return false;
        }
    }
    if (!str_version_tag) {
        // Looking `encode` up on the type also gives the type a valid tag.
        Ref found(PyObject_GetAttr(reinterpret_cast<PyObject *>(&PyUnicode_Type), str_encode));
        if (!found) {
            return false;
        }
        if (Py_IS_TYPE(found.get(), &PyMethodDescr_Type)
            && PyDescr_TYPE(found.get()) == &PyUnicode_Type) {
            str_version_tag = PyUnicode_Type.tp_version_tag;
        }
    }
    return true;
}

// Forgets the shared constants without releasing them: called once the
// runtime that owned them has finalised.
void forget_request_constants() noexcept
{
    str_delete = str_del = str_encode = tuple_utf8 = nullptr;
    str_version_tag = 0;
}

// True while looking up `encode` on an exact str finds str's own method.
inline bool str_encode_is_builtin() noexcept
{
    return str_version_tag != 0 && PyUnicode_Type.tp_version_tag == str_version_tag;
}

// --- One interpreter per process ---------------------------------------------

// The interpreter that holds the module; -1 until the first load, and again
// once the claim is released.
PY_INT64_T main_interpreter_id = -1;
// What the including module forgets with its claim besides the shared constants.
void (*forget_module_state)();
// Whether forget_process_state() is registered to run at exit.
bool exit_registered;

// Forgets the state of the interpreter that held the claim without releasing
// it (that interpreter's objects are gone, or going), so that the next claim
// starts afresh.
void release_claim()
{
    if (forget_module_state) {
        forget_module_state();
    }
    forget_request_constants();
    main_interpreter_id = -1;
}

// Runs when the runtime has finalised; the functions registered then are
// forgotten with it.
void forget_process_state()
{
    release_claim();
    exit_registered = false;
}

// The destructor of the token that ties a claim to its interpreter: that
// interpreter's dict releases the token as it is cleared, after its modules.
void release_claim_token(PyObject *)
{
    release_claim();
}

// How long a claim lasts.
enum class Claim : unsigned char {
    for_the_process,              // until the runtime finalises
    while_the_interpreter_lives,  // until the interpreter that made it is cleared
};

// Leaves in the running interpreter's own dict, which no Python code can
// reach, a token whose release ends the claim.
bool tie_claim_to_interpreter(const char *module_name)
{
    PyObject *dict = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (!dict) {
        PyErr_NoMemory();  // made on first use; nullptr only if that failed
        return false;
    }
    Ref token(PyCapsule_New(&main_interpreter_id, module_name, release_claim_token));
    if (!token) {
        return false;
    }
    if (PyDict_SetItemString(dict, module_name, token.get()) < 0) {
        PyCapsule_SetDestructor(token.get(), nullptr);  // no claim was made to end
        return false;
    }
    return true;
}

// Takes the running interpreter as the module's on the first load, with
// forget_module to run when the claim ends; any other interpreter gets
// ImportError while the claim lasts.
bool claim_interpreter(const char *module_name, void (*forget_module)(), Claim claim)
{
    PY_INT64_T id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) {
        return false;
    }
    if (main_interpreter_id == -1) {
        if (!exit_registered) {
            if (Py_AtExit(forget_process_state) < 0) {
                PyErr_Format(PyExc_ImportError, "%s: too many exit functions", module_name);
                return false;
            }
            exit_registered = true;
        }
        if (claim == Claim::while_the_interpreter_lives
            && !tie_claim_to_interpreter(module_name)) {
            return false;
        }
        forget_module_state = forget_module;
        main_interpreter_id = id;
    } else if (main_interpreter_id != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded "
                        "into one interpreter per process.");
        return false;
    }
    return true;
}

}  // namespace

#endif  // VORN_CORE_LIFECYCLE_HPP
