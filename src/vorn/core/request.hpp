// Item conversion and the request builder, shared by the modules that build
// requests (vorn.core.encode and vorn.core.pipeline). Everything here is
// internal to the module that includes it.
//
// A RequestBuilder takes (command, args) pairs one at a time and turns them
// into requests in two steps:
//
//     builder.add(command, args)   # exact str or None; exact tuple or None; "delete" -> "del";
//                                  # convert_item(x) for every item, user code run in order;
//                                  # the request's size added to the running total
//     builder.finish()             # one bytes object of that total, every block written into it
//     builder.finish_parts(cutoff) # or the same bytes as a list, large bytes items passed whole
//
// convert_item gives str(x).encode("utf-8") for integers, x.encode("utf-8")
// for text, x itself for exact bytes and None, and refuses everything else.
// Exact bytes, str, int and bool take fast paths that borrow the item's own
// storage and run no user code; subclasses take the general path.

#ifndef VORN_CORE_REQUEST_HPP
#define VORN_CORE_REQUEST_HPP

#include "format.hpp"
#include "utf8/dispatch.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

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

// The interpreter that first loaded the module; -1 until then, and again once
// the runtime has finalised.
PY_INT64_T main_interpreter_id = -1;
// What the including module forgets at exit besides the shared constants.
void (*forget_module_state)();

// Runs when the runtime has finalised: its objects are gone, so the state
// only forgets them, and a runtime initialised later starts afresh.
void forget_process_state()
{
    if (forget_module_state) {
        forget_module_state();
    }
    forget_request_constants();
    main_interpreter_id = -1;
}

// Takes the running interpreter as the module's on the first load, with
// forget_module to run at exit; any other interpreter gets ImportError.
bool claim_interpreter(const char *module_name, void (*forget_module)())
{
    PY_INT64_T id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) {
        return false;
    }
    if (main_interpreter_id == -1) {
        if (Py_AtExit(forget_process_state) < 0) {
            PyErr_Format(PyExc_ImportError, "%s: too many exit functions", module_name);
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
// The item count of a request is read from its exact tuple, and where each
// request ends is recorded as it is converted; nothing is counted again.

// What one converted item travels as.
enum class Kind : unsigned char {
    none,      // None: refused when the request is sized
    borrowed,  // `data`: an item's own storage (the item outlives the payload) or a literal
    item,      // `object`: an exact bytes item, borrowed like `data`: copied, or passed whole
    owned,     // `object`: a bytes object the payload owns
    text,      // `object`: an exact non-ASCII str, borrowed like `data`, written as UTF-8
    number,    // `number`, written in decimal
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

// Converts one item into `out`; every field but ends_request is set. The
// item is borrowed and outlives the payload (see above).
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
        out.kind = Kind::borrowed;
        return true;
    }
    guard.user_code_ran();
    return convert_general(item, out);
}

// --- Payload storage ---------------------------------------------------------

// The converted items of one build: on the stack for a handful, one scratch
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

    // Room for n payloads in all (at least twice the room there was, once
    // past the stack); the ones converted so far are kept.
    bool reserve(Py_ssize_t n)
    {
        if (n <= capacity_) {
            return true;
        }
        if (n < 2 * capacity_) {
            n = 2 * capacity_;  // room made one request at a time costs linear time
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
    Payload *begin() const noexcept { return items_; }
    Payload *end() const noexcept { return items_ + count_; }

private:
    Payload inline_[inline_capacity];
    Payload *items_ = inline_;
    Py_ssize_t capacity_ = inline_capacity;
    Py_ssize_t count_ = 0;
};

// --- Block writer ------------------------------------------------------------

// The largest request a bytes object can hold; anything larger cannot be
// allocated, so it is reported as MemoryError.
constexpr Py_ssize_t max_request =
    PY_SSIZE_T_MAX - static_cast<Py_ssize_t>(sizeof(PyBytesObject));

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
    case Kind::borrowed:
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

// Writes the blocks of the payloads [first, last), with a terminator after
// each one that ends a request, at `out`, in a buffer that ends at `limit`;
// returns the end.
char *write_blocks(char *out, char *limit, const Payload *first, const Payload *last) noexcept
{
    for (const Payload *p = first; p != last; ++p) {
        out = write_length(out, p->size);
        out = write_payload(out, limit, *p);
        *out++ = line_feed;
        if (p->ends_request) {
            *out++ = line_feed;
        }
    }
    return out;
}

// --- Requests in parts -------------------------------------------------------

// A payload that goes into the parts whole: an exact bytes item of cutoff
// bytes or more (text, even when encoded to bytes, is joined).
inline bool passed_whole(const Payload &p, Py_ssize_t cutoff) noexcept
{
    return p.kind == Kind::item && p.size >= cutoff;
}

// Walks converted payloads one part at a time. A joined part runs from where
// the last one stopped to the length line of the next payload passed whole,
// or to the end; the same walk sizes a part and then writes it, so the two
// agree.
class PartWalk {
public:
    PartWalk(const Payload *first, const Payload *last, Py_ssize_t cutoff) noexcept
        : next_(first), last_(last), cutoff_(cutoff)
    {
    }

    // The bytes object last stopped at (borrowed), or nullptr at the end.
    PyObject *whole() const noexcept { return whole_; }

    // The size of the next joined part.
    Py_ssize_t size() const noexcept { return walk<false>(nullptr, nullptr); }

    // Writes the next joined part at out, in a buffer that ends at limit,
    // and moves past it.
    void write(char *out, char *limit) noexcept { walk<true>(out, limit); }

private:
    template <bool writing>
    Py_ssize_t walk(char *out, char *limit) const noexcept
    {
        const Payload *p = next_;
        const Payload *stop = nullptr;
        Py_ssize_t size = 0;
        if (whole_) {
            // the line feed after the payload passed whole, and the
            // terminator if it ended its request
            const Payload &passed = p[-1];
            size += 1 + passed.ends_request;
            if (writing) {
                *out++ = line_feed;
                if (passed.ends_request) {
                    *out++ = line_feed;
                }
            }
        }
        for (; p != last_; ++p) {
            if (writing) {
                out = write_length(out, p->size);
            } else {
                size += decimal_width(p->size) + 1;
            }
            if (passed_whole(*p, cutoff_)) {
                stop = p++;
                break;
            }
            if (writing) {
                out = write_payload(out, limit, *p);
                *out++ = line_feed;
                if (p->ends_request) {
                    *out++ = line_feed;
                }
            } else {
                size += p->size + 1 + p->ends_request;
            }
        }
        if (writing) {
            next_ = p;
            whole_ = stop ? stop->object : nullptr;
        }
        return size;
    }

    // Moved on by write() alone; size() walks the same way without moving.
    mutable const Payload *next_;
    mutable PyObject *whole_ = nullptr;
    const Payload *const last_;
    const Py_ssize_t cutoff_;
};

// --- The request builder -----------------------------------------------------

// Converts the command and then each element of args (a tuple, or None) into
// `payloads`, in order. Returns how many payloads the request added, or 0
// once the first failure has ended it.
Py_ssize_t convert_request(PyObject *command, PyObject *args, Payloads &payloads, GuardCheck &guard)
{
    Payload head;
    if (!convert_item(command, head, guard)) {
        return 0;
    }
    Ref head_owner(head.kind == Kind::owned ? head.object : nullptr);  // until stored
    if (args == Py_None) {
        raise_args_none();
        return 0;
    }
    if (!payloads.reserve(payloads.size() + PyTuple_GET_SIZE(args) + 1)) {
        return 0;
    }
    Payload *slot = payloads.free_slots();
    slot[0] = head;
    head_owner.release();
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!convert_item(PyTuple_GET_ITEM(args, i), slot[i + 1], guard)) {
            payloads.commit(i + 1);
            return 0;
        }
    }
    payloads.commit(n + 1);
    return n + 1;
}

// Adds the size of the request of the payloads [first, last), its blocks and
// its terminator, to *total, and marks the last payload as the request's end.
// A None payload raises the interpreter's own TypeError, as len(None); a
// total past what a bytes object can hold sets *too_large and is reported
// when the result is made, so that a later None still comes first.
bool add_request_size(Payload *first, Payload *last, Py_ssize_t *total, bool *too_large)
{
    Py_ssize_t sum = *total;
    for (Payload *p = first; p != last; ++p) {
        p->ends_request = false;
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
    last[-1].ends_request = true;
    if (sum >= max_request) {
        *too_large = true;
    }
    if (!*too_large) {
        *total = sum + 1;
    }
    return true;
}

// Builds the requests of one call: add() converts a pair and adds its size
// to the running total, finish() writes them all into one result. The first
// failure of add() ends the build (the caller returns); what was converted is
// released with the builder.
class RequestBuilder {
public:
    RequestBuilder() = default;
    RequestBuilder(const RequestBuilder &) = delete;
    RequestBuilder &operator=(const RequestBuilder &) = delete;

    // Room for n payloads in all, taken up front so that many requests share
    // one scratch array: a capacity only, as add() makes room for itself.
    bool reserve(Py_ssize_t n) { return payloads_.reserve(n); }

    // The type tests of command and args and the alias, then the command and
    // each argument converted in order, then the request's size added.
    bool add(PyObject *command, PyObject *args)
    {
        if (!check_command(&command, args)) {
            return false;
        }
        Py_ssize_t added = convert_request(command, args, payloads_, guard_);
        return added
               && add_request_size(payloads_.end() - added, payloads_.end(), &total_, &too_large_);
    }

    // One bytes object holding every request added, or MemoryError.
    PyObject *finish()
    {
        if (too_large_) {
            return PyErr_NoMemory();
        }
        PyObject *result = PyBytes_FromStringAndSize(nullptr, total_);
        if (result) {
            char *out = PyBytes_AS_STRING(result);
            write_blocks(out, out + total_, payloads_.begin(), payloads_.end());
        }
        return result;
    }

    // The same bytes as a list: every exact bytes item of at least cutoff
    // bytes that very object, and what lies between two of them one new
    // bytes object, so 2k + 1 parts for k such items; or MemoryError.
    PyObject *finish_parts(Py_ssize_t cutoff)
    {
        if (too_large_) {
            return PyErr_NoMemory();
        }
        // No payload is larger than the total: a small build has none to pass
        // whole, without a look at each.
        Py_ssize_t whole = 0;
        for (const Payload *p = payloads_.begin(); cutoff < total_ && p != payloads_.end(); ++p) {
            whole += passed_whole(*p, cutoff);
        }
        Ref parts(PyList_New(2 * whole + 1));
        if (!parts) {
            return nullptr;
        }
        if (whole == 0) {
            PyObject *joined = finish();  // one part, as finish() writes it
            if (!joined) {
                return nullptr;
            }
            PyList_SET_ITEM(parts.get(), 0, joined);
            return parts.release();
        }
        PartWalk walk(payloads_.begin(), payloads_.end(), cutoff);
        for (Py_ssize_t i = 0; i <= whole; ++i) {
            Py_ssize_t size = walk.size();
            PyObject *joined = PyBytes_FromStringAndSize(nullptr, size);
            if (!joined) {
                return nullptr;
            }
            PyList_SET_ITEM(parts.get(), 2 * i, joined);
            char *out = PyBytes_AS_STRING(joined);
            walk.write(out, out + size);
            if (i < whole) {
                PyList_SET_ITEM(parts.get(), 2 * i + 1, Py_NewRef(walk.whole()));
            }
        }
        return parts.release();
    }

private:
    Payloads payloads_;
    Py_ssize_t total_ = 0;  // the size of the requests added so far
    GuardCheck guard_;
    bool too_large_ = false;  // set once the total is past what a bytes object holds
};

}  // namespace

#endif  // VORN_CORE_REQUEST_HPP
