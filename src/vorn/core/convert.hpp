// Item conversion, shared by the modules that build requests: the type tests
// of command and args, the "delete" alias, and convert_item, which turns one
// item into the payload that travels for it. Everything here is internal to
// the module that includes it.
//
// convert_item gives str(x).encode("utf-8") for integers, x.encode("utf-8")
// for text, x itself for exact bytes and None, and refuses everything else.
// Exact bytes, str, int and bool take fast paths that borrow the item's own
// storage and run no user code; subclasses take the general path.

#ifndef VORN_CORE_CONVERT_HPP
#define VORN_CORE_CONVERT_HPP

#include "lifecycle.hpp"
#include "utf8/dispatch.hpp"

#include <cstring>

namespace {

// --- Error helpers -----------------------------------------------------------

[[gnu::cold, gnu::noinline]] PyObject *raise_argument_type(const char *name,
                                                           PyTypeObject *expected,
                                                           PyObject *given)
{
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 expected->tp_name, Py_TYPE(given)->tp_name);
    return nullptr;
}

[[gnu::cold, gnu::noinline]] bool raise_expected_bytes(PyObject *given)
{
    PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", "bytes",
                 Py_TYPE(given)->tp_name);
    return false;
}

[[gnu::cold, gnu::noinline]] bool raise_args_none()
{
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
    return false;
}

// --- Command and args --------------------------------------------------------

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

// The type tests of command and args, then the alias. On success *command is
// the command to send (borrowed: the caller's, or str_del). Inlined, so that
// a small call makes no call for it.
[[gnu::always_inline]] inline bool check_command(PyObject **command, PyObject *args)
{
    if (*command != Py_None && !PyUnicode_CheckExact(*command)) {
        raise_argument_type("command", &PyUnicode_Type, *command);
        return false;
    }
    if (args != Py_None && !PyTuple_CheckExact(args)) {
        raise_argument_type("args", &PyTuple_Type, args);
        return false;
    }
    if (*command != Py_None) {
        int alias = is_delete(*command);
        if (alias < 0) {
            return false;
        }
        if (alias) {
            *command = str_del;
        }
    }
    return true;
}

// --- Item conversion ---------------------------------------------------------
//
// User code (a subclass's __str__ or encode, and whatever they call) can reach
// any object through the garbage collector. Across every call into it, the
// only pointers kept are these, each valid whatever that code does:
// - the command and args: held by the caller for the whole build (the bound
//   arguments of encode_command, in Refs; in a pipeline, its snapshot, a
//   tuple of pairs that are tuples, or the tuples it unpacked some pairs to,
//   held in native memory);
// - each item: borrowed from args, an exact tuple, which no code can change;
// - a payload's data or text: the storage of such an item (exact bytes and
//   exact str never change) or a literal; an owned payload holds its object;
// - the payload array, the running total and the flags: native memory.
// The item count of a request is read from its exact tuple; where each
// request ends is marked once all its items have converted, when the builder
// adds its size. Nothing is counted again.

// What one converted item travels as.
enum class Kind : unsigned char {
    none,            // None: refused when the request is sized
    borrowed,        // `data`: an item's own storage (the item outlives the payload) or a literal
    passable_bytes,  // `object`: an exact bytes item, borrowed like `data`: copied, or passed whole
    owned,           // `object`: a bytes object the payload owns
    text,            // `object`: an exact non-ASCII str, borrowed like `data`, written as UTF-8
    number,          // `number`, written in decimal
};

struct Payload {
    union {
        const char *data;
        PyObject *object;  // strong if kind is owned, else borrowed
        long long number;
    };
    Py_ssize_t size;
    Kind kind;
    bool ends_request;  // the last payload of its request: the terminator follows
};

// The UTF-8 size of an exact, non-ASCII str, or -1 if it holds a lone
// surrogate.
Py_ssize_t text_size_or_fault(PyObject *text) noexcept
{
    switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
        return utf8_size<Py_UCS1>(text);
    case PyUnicode_2BYTE_KIND:
        return utf8_size<Py_UCS2>(text);
    default:
        return utf8_size<Py_UCS4>(text);
    }
}

// The UTF-8 size of an exact, non-ASCII str; a lone surrogate raises the
// interpreter's own UnicodeEncodeError, from its own encoder.
Py_ssize_t text_size(PyObject *text)
{
    Py_ssize_t size = text_size_or_fault(text);
    if (size < 0) {
        Py_XDECREF(PyUnicode_AsUTF8String(text));  // raises; returns a result only if it did not
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "surrogate not refused by the UTF-8 encoder");
        }
    }
    return size;
}


// Calls func(*args) as PyObject_Call dispatches it on this interpreter, under
// the recursion guard, reporting a callee that fails without an exception.
// A bound method with one argument has its function called with self first,
// as the method's own vectorcall would, without that call's C frame: user
// code that calls back into the module nests deeper on the same stack.
PyObject *call_object(PyObject *func, PyObject *args)
{
    if (Py_EnterRecursiveCall(call_context)) {
        return nullptr;
    }
    PyObject *result;
    if (PyMethod_Check(func) && PyTuple_GET_SIZE(args) == 1) {
        PyObject *stack[2] = {PyMethod_GET_SELF(func), PyTuple_GET_ITEM(args, 0)};
        result = PyObject_Vectorcall(PyMethod_GET_FUNCTION(func), stack, 2, nullptr);
    } else if (vectorcallfunc vector = PyVectorcall_Function(func)) {
        result = vector(func, &PyTuple_GET_ITEM(args, 0),
                        static_cast<size_t>(PyTuple_GET_SIZE(args)), nullptr);
    } else if (ternaryfunc call = Py_TYPE(func)->tp_call) {
        result = call(func, args, nullptr);
    } else {
        result = PyObject_Call(func, args, nullptr);  // raises "not callable"
    }
    Py_LeaveRecursiveCall();
    if (!result && !PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "NULL result without error in PyObject_Call");
    }
    return result;
}

// Whether two nested Py_EnterRecursiveCall would both pass on the counter's
// own test, the one that changes nothing once both levels are left again: a
// check that can skip the two calls. Only the calls decide when the counter
// is near its end. The counter is a field of the thread state, named per
// version; from 3.14 the guard measures the C stack instead, and where the
// stack is checked too (USE_STACKCHECK) the calls do more: there they are
// always made.
inline bool two_levels_free() noexcept
{
#if PY_VERSION_HEX >= 0x030E0000 || defined(USE_STACKCHECK)
    return false;
#elif PY_VERSION_HEX >= 0x030C0000
    return PyThreadState_Get()->c_recursion_remaining > 2;  // 3.12, 3.13: C levels alone
#else
    return PyThreadState_Get()->recursion_remaining > 2;  // 3.11: C and Python levels
#endif
}

// Fast paths skip the str() and encode calls, but not the recursion checks
// those calls would make, so that a call near the limit fails alike whatever
// its items. Text would enter the module's guard and then the built-in
// method's; an integer enters the module's guard and then str()'s. Both
// reach the same depth, so one passed check stands for the other until user
// code runs, since only user code can move the depth or the limit.
class GuardCheck {
public:
    bool ok(const char *inner)
    {
        if (!checked_) {
            if (two_levels_free()) {
                checked_ = true;
                return true;
            }
            if (Py_EnterRecursiveCall(call_context)) {
                return false;
            }
            int failed = Py_EnterRecursiveCall(inner);
            if (!failed) {
                Py_LeaveRecursiveCall();
            }
            Py_LeaveRecursiveCall();
            if (failed) {
                return false;
            }
            checked_ = true;
        }
        return true;
    }
    // Called before the general path, the one that runs user code and the
    // only one that makes owned payloads.
    void user_code_ran() noexcept
    {
        checked_ = false;
        general_ = true;
    }
    bool took_general_path() const noexcept { return general_; }

private:
    bool checked_ = false;
    bool general_ = false;
};

// The general path: str() for integers, then the text's own encode("utf-8");
// everything else is refused.
[[gnu::noinline]] bool convert_general(PyObject *item, Payload &out)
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
            out.size = 0;
            out.kind = Kind::none;
            return true;
        }
        if (!PyBytes_CheckExact(result.get())) {
            return raise_expected_bytes(result.get());
        }
        out.size = PyBytes_GET_SIZE(result.get());
        out.object = result.release();
        out.kind = Kind::owned;
        return true;
    }
    return raise_expected_bytes(item);  // exact bytes and None never get here
}

// Characters of a 64-bit integer's decimal text, its sign included.
constexpr Py_ssize_t decimal_text_size(long long value) noexcept
{
    unsigned long long magnitude = static_cast<unsigned long long>(value);
    if (value < 0) {
        return 1 + decimal_digits(0 - magnitude);
    }
    return decimal_digits(magnitude);
}

// The value of an exact int, if it fits in 64 bits. Small ones, the common
// case, are read straight from the object.
inline bool exact_int_value(PyObject *item, long long *value) noexcept
{
#if PY_VERSION_HEX >= 0x030C0000
    // 3.12+: an int of one digit is compact, with an API to read it.
    PyLongObject *number = reinterpret_cast<PyLongObject *>(item);
    if (PyUnstable_Long_IsCompact(number)) {
        *value = PyUnstable_Long_CompactValue(number);
        return true;
    }
#else
    // 3.11: the size is the signed count of digits; two fit in 64 bits.
    PyLongObject *number = reinterpret_cast<PyLongObject *>(item);
    Py_ssize_t digits = Py_SIZE(item);
    if (digits >= -2 && digits <= 2) {
        long long magnitude = 0;
        if (digits != 0) {
            magnitude = number->ob_digit[0];
        }
        if (digits == 2 || digits == -2) {
            magnitude |= static_cast<long long>(number->ob_digit[1]) << PyLong_SHIFT;
        }
        *value = digits < 0 ? -magnitude : magnitude;
        return true;
    }
#endif
    int overflow;
    *value = PyLong_AsLongLongAndOverflow(item, &overflow);  // no user code for an exact int
    return !overflow;
}

// Converts one item into `out`: sets its kind, its size (0 for None) and
// the field its kind uses; ends_request is left to the builder. The item
// is borrowed and outlives the payload (see above).
[[gnu::always_inline]] inline bool convert_item(PyObject *item, Payload &out, GuardCheck &guard)
{
    PyTypeObject *type = Py_TYPE(item);
    // Exact bytes: copied from its own buffer at write time, or passed whole.
    if (type == &PyBytes_Type) {
        out.object = item;
        out.size = PyBytes_GET_SIZE(item);
        out.kind = Kind::passable_bytes;
        return true;
    }
    if (type == &PyUnicode_Type && str_encode_is_builtin() && PyUnicode_IS_READY(item)) {
        if (!guard.ok(call_context)) {
            return false;
        }
        // Exact ASCII str: its storage already is its UTF-8 form.
        if (PyUnicode_IS_COMPACT_ASCII(item)) {
            out.data = static_cast<const char *>(PyUnicode_DATA(item));
            out.size = PyUnicode_GET_LENGTH(item);
            out.kind = Kind::borrowed;
            return true;
        }
        // Other exact str: sized now, encoded straight into the request.
        out.size = text_size(item);
        if (out.size < 0) {
            return false;
        }
        out.object = item;
        out.kind = Kind::text;
        return true;
    }
    if (item == Py_None) {
        out.size = 0;  // refused once the request has converted
        out.kind = Kind::none;
        return true;
    }
    if (type == &PyLong_Type && str_encode_is_builtin()) {
        // Exact int within 64 bits: its decimal text, as str() would write it.
        // Larger ones take the general path, where the digit limit applies.
        long long value;
        if (exact_int_value(item, &value)) {
            if (!guard.ok(str_context)) {
                return false;
            }
            out.size = decimal_text_size(value);
            out.number = value;
            out.kind = Kind::number;
            return true;
        }
    }
    if (type == &PyBool_Type && str_encode_is_builtin()) {
        if (!guard.ok(str_context)) {
            return false;
        }
        bool truth = item == Py_True;
        out.data = truth ? "True" : "False";
        out.size = truth ? 4 : 5;
        out.kind = Kind::borrowed;
        return true;
    }
    guard.user_code_ran();
    return convert_general(item, out);
}

}  // namespace

#endif  // VORN_CORE_CONVERT_HPP
