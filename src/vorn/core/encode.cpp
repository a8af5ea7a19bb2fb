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
// Every item is converted first, borrowing its bytes wherever it can; then the
// exact size is summed, the result allocated once and the blocks written
// straight into it.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "format.hpp"

#include <charconv>
#include <cstring>
#include <string_view>

namespace {

// --- Process-wide state ------------------------------------------------------

// Written only by the exec step, under the interpreter lock; calls only read.
PyObject *str_command;  // parameter names, interned
PyObject *str_args;
PyObject *str_delete;   // the alias pair, interned
PyObject *str_del;
PyObject *str_encode;   // attribute name, interned
PyObject *tuple_utf8;   // ("utf-8",), the arguments of every encode call
PyObject *str_module_name;

PY_INT64_T main_interpreter_id = -1;
PyObject *module_object;  // strong; the one module object of the process

constexpr const char function_name[] = "encode_command";
constexpr const char guard_context[] = " while calling a Python object";

// --- Error helpers -----------------------------------------------------------

[[gnu::cold, gnu::noinline]] PyObject *raise_count(Py_ssize_t given)
{
    PyErr_Format(PyExc_TypeError,
                 "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 function_name, "exactly", static_cast<Py_ssize_t>(2), "s", given);
    return nullptr;
}

[[gnu::cold, gnu::noinline]] PyObject *raise_keywords_not_strings()
{
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function_name);
    return nullptr;
}

[[gnu::cold, gnu::noinline]] PyObject *raise_multiple_values(PyObject *key)
{
    PyErr_Format(PyExc_TypeError,
                 "%s() got multiple values for keyword argument '%U'", function_name, key);
    return nullptr;
}

[[gnu::cold, gnu::noinline]] PyObject *raise_unexpected_keyword(PyObject *key)
{
    PyErr_Format(PyExc_TypeError,
                 "%s() got an unexpected keyword argument '%U'", function_name, key);
    return nullptr;
}

[[gnu::cold, gnu::noinline]] PyObject *raise_argument_type(const char *name,
                                                           PyTypeObject *expected,
                                                           PyObject *given)
{
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 name, expected->tp_name, Py_TYPE(given)->tp_name);
    return nullptr;
}

[[gnu::cold, gnu::noinline]] bool raise_expected_bytes(PyObject *given)
{
    PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", "bytes",
                 Py_TYPE(given)->tp_name);
    return false;
}

[[gnu::cold, gnu::noinline]] PyObject *raise_args_none()
{
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
    return nullptr;
}

// --- Item conversion ---------------------------------------------------------

// One converted item. Its bytes are `data` (borrowed from the item, or from
// `owned`), or `digits` when `data` is null; a negative size marks None.
struct Payload {
    const char *data;
    Py_ssize_t size;
    PyObject *owned;  // strong, or null
    char digits[24];

    const char *bytes() const noexcept { return data ? data : digits; }
};

// Calls func(*args) under the recursion guard, reporting a callee that fails
// without setting an exception.
PyObject *call_object(PyObject *func, PyObject *args)
{
    ternaryfunc call = Py_TYPE(func)->tp_call;
    if (!call) {
        return PyObject_Call(func, args, nullptr);  // raises "not callable"
    }
    if (Py_EnterRecursiveCall(guard_context)) {
        return nullptr;
    }
    PyObject *result = call(func, args, nullptr);
    Py_LeaveRecursiveCall();
    if (!result && !PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
    }
    return result;
}

// Fast paths skip the str() and encode calls, but not the recursion check
// those calls would make: a call at the limit fails alike whatever its items.
// The check is made once per run of items with no user code in between,
// since only user code can move the depth or the limit.
class GuardCheck {
public:
    bool ok()
    {
        if (!checked_) {
            if (Py_EnterRecursiveCall(guard_context)) {
                return false;
            }
            Py_LeaveRecursiveCall();
            checked_ = true;
        }
        return true;
    }
    void user_code_ran() noexcept { checked_ = false; }

private:
    bool checked_ = false;
};

// The general path: str() for integers, then the text's own encode("utf-8");
// everything else is refused.
bool convert_general(PyObject *item, Payload &out)
{
    Ref text;
    if (PyLong_Check(item)) {
        Ref call_args(PyTuple_Pack(1, item));
        if (!call_args) {
            return false;
        }
        text = Ref(call_object(reinterpret_cast<PyObject *>(&PyUnicode_Type), call_args.get()));
        if (!text) {
            return false;
        }
        item = text.get();  // kept alive by text
    }
    if (PyUnicode_Check(item)) {
        Ref encode(PyObject_GetAttr(item, str_encode));
        if (!encode) {
            return false;
        }
        Ref result(call_object(encode.get(), tuple_utf8));
        if (!result) {
            return false;
        }
        if (result.get() == Py_None) {
            out.size = -1;
            return true;
        }
        if (!PyBytes_CheckExact(result.get())) {
            return raise_expected_bytes(result.get());
        }
        out.data = PyBytes_AS_STRING(result.get());
        out.size = PyBytes_GET_SIZE(result.get());
        out.owned = result.release();
        return true;
    }
    return raise_expected_bytes(item);  // exact bytes and None never get here
}

// Converts one item into `out`, whose `owned` the caller has cleared. The item
// is borrowed and outlives the payload (the call holds its tuple).
bool convert_item(PyObject *item, Payload &out, GuardCheck &guard)
{
    PyTypeObject *type = Py_TYPE(item);
    out.data = nullptr;
    // Exact bytes: copied from its own buffer at write time.
    if (type == &PyBytes_Type) {
        out.data = PyBytes_AS_STRING(item);
        out.size = PyBytes_GET_SIZE(item);
        return true;
    }
    // Exact ASCII str: its storage already is its UTF-8 form.
    if (type == &PyUnicode_Type && PyUnicode_IS_READY(item) && PyUnicode_IS_COMPACT_ASCII(item)) {
        if (!guard.ok()) {
            return false;
        }
        out.data = static_cast<const char *>(PyUnicode_DATA(item));
        out.size = PyUnicode_GET_LENGTH(item);
        return true;
    }
    // Other exact str: the interpreter's strict UTF-8 encoder, as str.encode
    // uses; it leaves no cached copy on the string.
    if (type == &PyUnicode_Type) {
        if (!guard.ok()) {
            return false;
        }
        PyObject *encoded = PyUnicode_AsUTF8String(item);
        if (!encoded) {
            return false;
        }
        out.data = PyBytes_AS_STRING(encoded);
        out.size = PyBytes_GET_SIZE(encoded);
        out.owned = encoded;
        return true;
    }
    if (item == Py_None) {
        out.size = -1;
        return true;
    }
    // Exact int within 64 bits: its decimal text, as str() would write it.
    // Larger ones take the general path, where the digit limit applies.
    if (type == &PyLong_Type) {
        int overflow;
        long long value = PyLong_AsLongLongAndOverflow(item, &overflow);
        if (!overflow) {
            if (!guard.ok()) {
                return false;
            }
            auto end = std::to_chars(out.digits, out.digits + sizeof out.digits, value).ptr;
            out.size = end - out.digits;
            return true;
        }
    }
    if (type == &PyBool_Type) {
        if (!guard.ok()) {
            return false;
        }
        std::string_view text = item == Py_True ? "True" : "False";
        std::memcpy(out.digits, text.data(), text.size());
        out.size = static_cast<Py_ssize_t>(text.size());
        return true;
    }
    guard.user_code_ran();
    return convert_general(item, out);
}

// --- Block encoder -----------------------------------------------------------

// The largest request a bytes object can hold; anything larger cannot be
// allocated, so it is reported as MemoryError.
constexpr Py_ssize_t max_request = PY_SSIZE_T_MAX - static_cast<Py_ssize_t>(sizeof(PyBytesObject));

// The converted items of one call: on the stack for the common case, one
// scratch allocation from the interpreter's heap beyond it.
class Payloads {
public:
    static constexpr Py_ssize_t inline_capacity = 24;

    Payloads() = default;
    Payloads(const Payloads &) = delete;
    Payloads &operator=(const Payloads &) = delete;
    ~Payloads()
    {
        for (Py_ssize_t i = 0; i < count_; ++i) {
            Py_XDECREF(items_[i].owned);
        }
        if (heap_) {
            PyMem_Free(heap_);
        }
    }

    bool reserve(Py_ssize_t n)
    {
        if (n > inline_capacity) {
            heap_ = PyMem_New(Payload, static_cast<size_t>(n));
            if (!heap_) {
                PyErr_NoMemory();
                return false;
            }
            items_ = heap_;
        }
        return true;
    }

    // A fresh slot whose reference, once set, the destructor releases.
    Payload &add() noexcept
    {
        Payload &p = items_[count_++];
        p.owned = nullptr;
        return p;
    }

    const Payload *begin() const noexcept { return items_; }
    const Payload *end() const noexcept { return items_ + count_; }

private:
    Payload inline_[inline_capacity];
    Payload *items_ = inline_;
    Payload *heap_ = nullptr;
    Py_ssize_t count_ = 0;
};

// Lays out one block per payload and the terminator in one new bytes object.
// Every payload has been converted; a None payload fails here as len(None).
PyObject *write_request(const Payloads &payloads)
{
    Py_ssize_t total = 1;
    bool too_large = false;
    for (const Payload &p : payloads) {
        if (p.size < 0) {
            PyObject_Size(Py_None);  // raises the interpreter's own TypeError
            return nullptr;
        }
        Py_ssize_t block = decimal_width(p.size) + 2;
        if (too_large || p.size > max_request - block || total > max_request - block - p.size) {
            too_large = true;  // a later None is still reported first
            continue;
        }
        total += block + p.size;
    }
    if (too_large) {
        return PyErr_NoMemory();
    }
    PyObject *request = PyBytes_FromStringAndSize(nullptr, total);
    if (!request) {
        return nullptr;
    }
    char *out = PyBytes_AS_STRING(request);
    for (const Payload &p : payloads) {
        out = std::to_chars(out, out + 20, p.size).ptr;
        *out++ = '\n';
        std::memcpy(out, p.bytes(), static_cast<size_t>(p.size));
        out += p.size;
        *out++ = '\n';
    }
    *out = '\n';
    return request;
}

// --- encode_command ----------------------------------------------------------

// Equality with "delete": identity, then length, storage width and contents.
int is_delete(PyObject *command)
{
    if (command == str_delete) {
        return 1;
    }
    if (PyUnicode_READY(command) < 0) {
        return -1;
    }
    return PyUnicode_GET_LENGTH(command) == 6 && PyUnicode_KIND(command) == PyUnicode_1BYTE_KIND
           && std::memcmp(PyUnicode_DATA(command), "delete", 6) == 0;
}

// -1 if `key` raised in a comparison, 1 if it names `name`, else 0.
int keyword_matches(PyObject *name, PyObject *key)
{
    if (name == key) {
        return 1;
    }
    if (PyUnicode_GET_LENGTH(name) != PyUnicode_GET_LENGTH(key)) {
        return 0;
    }
    int cmp = PyUnicode_Compare(name, key);
    if (cmp == -1 && PyErr_Occurred()) {
        return -1;
    }
    return cmp == 0;
}

// Binds command and args (positions 0 and 1) from the positional tuple and the
// keyword dictionary. Returns false with an exception set on failure.
bool bind_arguments(PyObject *posargs, PyObject *kwds, Ref (&values)[2])
{
    Py_ssize_t given = PyTuple_GET_SIZE(posargs);
    if (!kwds) {
        if (given != 2) {
            raise_count(given);
            return false;
        }
        values[0] = Ref(Py_NewRef(PyTuple_GET_ITEM(posargs, 0)));
        values[1] = Ref(Py_NewRef(PyTuple_GET_ITEM(posargs, 1)));
        return true;
    }
    if (given > 2) {
        raise_count(given);
        return false;
    }
    for (Py_ssize_t i = 0; i < given; ++i) {
        values[i] = Ref(Py_NewRef(PyTuple_GET_ITEM(posargs, i)));
    }
    PyObject *const names[2] = {str_command, str_args};
    Py_ssize_t remaining = PyDict_GET_SIZE(kwds);
    // Missing parameters by direct lookup; a lookup may run a key's __eq__.
    for (Py_ssize_t i = given; i < 2; ++i) {
        PyObject *value = PyDict_GetItemWithError(kwds, names[i]);
        if (!value) {
            if (!PyErr_Occurred()) {
                raise_count(i);
            }
            return false;
        }
        values[i] = Ref(Py_NewRef(value));
        --remaining;
    }
    if (remaining <= 0) {
        return true;
    }
    // Keywords left over: walk them in the caller's order to name the fault.
    Py_ssize_t pos = 0;
    PyObject *key;
    PyObject *value;
    while (PyDict_Next(kwds, &pos, &key, &value)) {
        Py_ssize_t match = given;
        while (match < 2 && names[match] != key) {
            ++match;
        }
        if (match < 2) {
            values[match] = Ref(Py_NewRef(value));
            continue;
        }
        if (!PyUnicode_Check(key)) {
            raise_keywords_not_strings();
            return false;
        }
        for (match = given; match < 2; ++match) {
            int found = keyword_matches(names[match], key);
            if (found < 0) {
                return false;
            }
            if (found) {
                break;
            }
        }
        if (match < 2) {
            values[match] = Ref(Py_NewRef(value));
            continue;
        }
        for (match = 0; match < given; ++match) {
            int found = keyword_matches(names[match], key);
            if (found < 0) {
                return false;
            }
            if (found) {
                raise_multiple_values(key);
                return false;
            }
        }
        raise_unexpected_keyword(key);
        return false;
    }
    return true;
}

PyObject *encode_command(PyObject *, PyObject *posargs, PyObject *kwds)
{
    Ref values[2];
    if (!bind_arguments(posargs, kwds, values)) {
        return nullptr;
    }
    PyObject *command = values[0].get();
    PyObject *args = values[1].get();

    if (command != Py_None && !PyUnicode_CheckExact(command)) {
        return raise_argument_type("command", &PyUnicode_Type, command);
    }
    if (args != Py_None && !PyTuple_CheckExact(args)) {
        return raise_argument_type("args", &PyTuple_Type, args);
    }
    if (command != Py_None) {
        int alias = is_delete(command);
        if (alias < 0) {
            return nullptr;
        }
        if (alias) {
            command = str_del;
        }
    }

    GuardCheck guard;
    Payload head;
    head.owned = nullptr;
    if (!convert_item(command, head, guard)) {
        return nullptr;
    }
    Ref head_owner(head.owned);  // until the payloads take it on
    if (args == Py_None) {
        return raise_args_none();
    }

    Py_ssize_t n = PyTuple_GET_SIZE(args);
    Payloads payloads;
    if (!payloads.reserve(n + 1)) {
        return nullptr;
    }
    payloads.add() = head;
    head_owner.release();
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!convert_item(PyTuple_GET_ITEM(args, i), payloads.add(), guard)) {
            return nullptr;
        }
    }
    return write_request(payloads);
}

// --- Module ------------------------------------------------------------------

PyMethodDef encode_command_def = {
    "encode_command",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(encode_command)),
    METH_VARARGS | METH_KEYWORDS,
    nullptr,
};

// Makes whichever constants are still missing; they live for the process.
bool make_constants()
{
    struct Interned {
        PyObject **slot;
        const char *text;
    };
    const Interned table[] = {
        {&str_command, "command"}, {&str_args, "args"}, {&str_delete, "delete"},
        {&str_del, "del"},         {&str_encode, "encode"},
        {&str_module_name, "vorn.core.encode"},
    };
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
    return true;
}

PyObject *encode_create(PyObject *spec, PyModuleDef *)
{
    PY_INT64_T id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (main_interpreter_id == -1) {
        main_interpreter_id = id;
        if (id == -1) {
            return nullptr;
        }
    } else if (main_interpreter_id != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded "
                        "into one interpreter per process.");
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
    if (module_object) {
        if (module == module_object) {
            return 0;  // re-import of the process's module: nothing to do
        }
        // another module object of this definition: the process keeps one
        PyErr_SetString(PyExc_RuntimeError,
                        "vorn.core.encode is already initialised in this process");
        return -1;
    }
    if (!make_constants()) {
        return -1;
    }
    module_object = Py_NewRef(module);
    if (bind_namespace(module) < 0) {
        Py_CLEAR(module_object);  // a later import starts over
        return -1;
    }
    return 0;
}

PyModuleDef_Slot encode_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(encode_create)},
    {Py_mod_exec, reinterpret_cast<void *>(encode_exec)},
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
