// Item conversion and the block writer, shared by the modules that build
// requests (vorn.core.encode and vorn.core.pipeline). Everything here is
// internal to the module that includes it.
//
// One command and its arguments become a request in three steps:
//
//     check_command(command, args)      # exact str or None; exact tuple or None; "delete" -> "del"
//     convert_item(x) for every item    # into a Payload, user code run in order
//     write_request(payloads)           # sizes summed, one bytes object, blocks written into it
//
// convert_item gives str(x).encode("utf-8") for integers, x.encode("utf-8")
// for text, x itself for exact bytes and None, and refuses everything else.
// Exact bytes, str, int and bool take fast paths that borrow the item's own
// storage and run no user code; subclasses take the general path.

#ifndef VORN_CORE_REQUEST_HPP
#define VORN_CORE_REQUEST_HPP

#include "format.hpp"
#include "utf8.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace {

// --- Process-wide constants -------------------------------------------------

// Written only by the exec step, under the interpreter lock; calls only read.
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
    utf8_init();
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
// the command to send (borrowed: the caller's, or str_del).
bool check_command(PyObject **command, PyObject *args)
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

// What one converted item travels as.
enum class Kind : unsigned char {
    none,    // None: refused when the request is written
    bytes,   // `data`, borrowed: from the item, which outlives the payload, or a literal
    item,    // `object`, an exact bytes item (borrowed), which outlives the payload
    owned,   // `object`, a bytes object the payload owns
    text,    // `object`, an exact non-ASCII str (borrowed), written as UTF-8
    number,  // `number`, written in decimal
};

struct Payload {
    union {
        const char *data;
        PyObject *object;
        long long number;
    };
    Py_ssize_t size;
    Kind kind;
};

// The UTF-8 size of an exact, non-ASCII str; a lone surrogate raises the
// interpreter's own UnicodeEncodeError, from its own encoder.
Py_ssize_t text_size(PyObject *text)
{
    Py_ssize_t size;
    switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
        size = utf8_size<Py_UCS1>(text);
        break;
    case PyUnicode_2BYTE_KIND:
        size = utf8_size<Py_UCS2>(text);
        break;
    default:
        size = utf8_size<Py_UCS4>(text);
        break;
    }
    if (size < 0) {
        Py_XDECREF(PyUnicode_AsUTF8String(text));  // raises; returns a result only if it did not
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "surrogate not refused by the UTF-8 encoder");
        }
    }
    return size;
}

// Writes the UTF-8 of a str that text_size() accepted at out, in a buffer
// that ends at limit; returns the end.
char *write_text(char *out, char *limit, PyObject *text) noexcept
{
    switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
        return utf8_write<Py_UCS1>(out, limit, text);
    case PyUnicode_2BYTE_KIND:
        return utf8_write<Py_UCS2>(out, limit, text);
    default:
        return utf8_write<Py_UCS4>(out, limit, text);
    }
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
    void user_code_ran() noexcept { checked_ = false; }

private:
    bool checked_ = false;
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

// Characters of a 64-bit integer's decimal text, its sign included. No
// scratch digits: the frame stays small, as conversions may recurse.
constexpr Py_ssize_t decimal_text_size(long long value) noexcept
{
    unsigned long long magnitude = static_cast<unsigned long long>(value);
    Py_ssize_t width = 1;
    if (value < 0) {
        magnitude = 0 - magnitude;
        width = 2;
    }
    for (; magnitude >= 10; magnitude /= 10) {
        ++width;
    }
    return width;
}

// Converts one item into `out`. The item is borrowed and outlives the
// payload (the call holds it).
[[gnu::always_inline]] inline bool convert_item(PyObject *item, Payload &out, GuardCheck &guard)
{
    PyTypeObject *type = Py_TYPE(item);
    // Exact bytes: copied from its own buffer at write time, or passed whole.
    if (type == &PyBytes_Type) {
        out.object = item;
        out.size = PyBytes_GET_SIZE(item);
        out.kind = Kind::item;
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
            out.kind = Kind::bytes;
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
        out.kind = Kind::none;
        return true;
    }
    if (type == &PyLong_Type && str_encode_is_builtin()) {
        // Exact int within 64 bits: its decimal text, as str() would write it.
        // Larger ones take the general path, where the digit limit applies.
        int overflow;
        long long value = PyLong_AsLongLongAndOverflow(item, &overflow);
        if (!overflow) {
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
        out.kind = Kind::bytes;
        return true;
    }
    guard.user_code_ran();
    return convert_general(item, out);
}

// --- Payload storage ---------------------------------------------------------

// The converted items of one call: on the stack for a handful, one scratch
// allocation from the interpreter's heap beyond that. Kept small, since
// conversions may recurse into another call.
class Payloads {
public:
    static constexpr Py_ssize_t inline_capacity = 8;

    Payloads() = default;
    Payloads(const Payloads &) = delete;
    Payloads &operator=(const Payloads &) = delete;
    ~Payloads()
    {
        for (Py_ssize_t i = 0; i < count_; ++i) {
            if (items_[i].kind == Kind::owned) {
                Py_DECREF(items_[i].object);
            }
        }
        if (items_ != inline_) {
            PyMem_Free(items_);
        }
    }

    // Room for n payloads in all; the ones converted so far are kept. Grows
    // at least twofold, so that room made one request at a time costs
    // linear time.
    bool reserve(Py_ssize_t n)
    {
        if (n <= capacity_) {
            return true;
        }
        if (n < 2 * capacity_) {
            n = 2 * capacity_;
        }
        Payload *grown = PyMem_New(Payload, static_cast<size_t>(n));
        if (!grown) {
            PyErr_NoMemory();
            return false;
        }
        std::memcpy(grown, items_, static_cast<size_t>(count_) * sizeof(Payload));
        if (items_ != inline_) {
            PyMem_Free(items_);
        }
        items_ = grown;
        capacity_ = n;
        return true;
    }

    // The free slots, reserved beforehand; filled ones are counted (and so
    // released) by commit().
    Payload *free_slots() const noexcept { return items_ + count_; }
    void commit(Py_ssize_t filled) noexcept { count_ += filled; }

    Py_ssize_t size() const noexcept { return count_; }
    const Payload *begin() const noexcept { return items_; }
    const Payload *end() const noexcept { return items_ + count_; }

private:
    Payload inline_[inline_capacity];
    Payload *items_ = inline_;
    Py_ssize_t capacity_ = inline_capacity;
    Py_ssize_t count_ = 0;
};

// Converts the command and then each element of args (a tuple, or None) into
// `payloads`, in order; the first failure ends it.
bool convert_request(PyObject *command, PyObject *args, Payloads &payloads, GuardCheck &guard)
{
    Payload head;
    if (!convert_item(command, head, guard)) {
        return false;
    }
    Ref head_owner(head.kind == Kind::owned ? head.object : nullptr);  // until stored
    if (args == Py_None) {
        return raise_args_none();
    }
    if (!payloads.reserve(payloads.size() + PyTuple_GET_SIZE(args) + 1)) {
        return false;
    }
    Payload *slot = payloads.free_slots();
    slot[0] = head;
    head_owner.release();
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!convert_item(PyTuple_GET_ITEM(args, i), slot[i + 1], guard)) {
            payloads.commit(i + 1);
            return false;
        }
    }
    payloads.commit(n + 1);
    return true;
}

// --- Block writer ------------------------------------------------------------

// The largest request a bytes object can hold; anything larger cannot be
// allocated, so it is reported as MemoryError.
constexpr Py_ssize_t max_request =
    PY_SSIZE_T_MAX - static_cast<Py_ssize_t>(sizeof(PyBytesObject));

// Adds the size of one request, its blocks and its terminator, to *total.
// A None payload raises the interpreter's own TypeError, as len(None); a
// total past what a bytes object can hold sets *too_large and is reported by
// the caller only, so that a later None still comes first.
bool add_request_size(const Payload *first, const Payload *last, Py_ssize_t *total,
                      bool *too_large)
{
    Py_ssize_t sum = *total;
    for (const Payload *p = first; p != last; ++p) {
        if (p->kind == Kind::none) {
            PyObject_Size(Py_None);
            return false;
        }
        Py_ssize_t block = decimal_width(p->size) + 2;
        if (*too_large || p->size > max_request - block || sum > max_request - block - p->size) {
            *too_large = true;
            continue;
        }
        sum += block + p->size;
    }
    if (sum >= max_request) {
        *too_large = true;
    }
    if (!*too_large) {
        *total = sum + 1;
    }
    return true;
}

// Writes a block's length line at `out`; returns the end.
[[gnu::always_inline]] inline char *write_length(char *out, Py_ssize_t size) noexcept
{
    if (size < 10) {
        *out++ = static_cast<char>('0' + size);  // most lengths have one digit
    } else {
        out = std::to_chars(out, out + max_length_digits, size).ptr;
    }
    *out++ = line_feed;
    return out;
}

// Writes a payload's bytes at `out`, in a buffer that ends at `limit`;
// returns the end.
[[gnu::always_inline]] inline char *write_payload(char *out, char *limit, const Payload &p) noexcept
{
    switch (p.kind) {
    case Kind::bytes:
        std::memcpy(out, p.data, static_cast<size_t>(p.size));
        return out + p.size;
    case Kind::item:
    case Kind::owned:
        std::memcpy(out, PyBytes_AS_STRING(p.object), static_cast<size_t>(p.size));
        return out + p.size;
    case Kind::text:
        return write_text(out, limit, p.object);
    case Kind::number:
        return std::to_chars(out, out + 24, p.number).ptr;
    case Kind::none:
        break;  // refused before anything is written
    }
    return out;
}

// Writes one request's blocks and its terminator at `out`, in a buffer that
// ends at `limit`; returns the end.
char *write_blocks(char *out, char *limit, const Payload *first, const Payload *last) noexcept
{
    for (const Payload *p = first; p != last; ++p) {
        out = write_length(out, p->size);
        out = write_payload(out, limit, *p);
        *out++ = line_feed;
    }
    *out++ = line_feed;
    return out;
}

// A new bytes object of `size` bytes, or MemoryError if too large.
PyObject *new_request(Py_ssize_t size, bool too_large)
{
    if (too_large) {
        return PyErr_NoMemory();
    }
    return PyBytes_FromStringAndSize(nullptr, size);
}

}  // namespace

#endif  // VORN_CORE_REQUEST_HPP
