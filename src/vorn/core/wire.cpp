// vorn.core.wire: reads the requests that vorn.core.encode writes.
//
// In Python terms, split_request behaves like:
//
//     def split_request(data):
//         payloads, pos = [], 0
//         while data[pos] != LF or not payloads:
//             size, pos = read_length(data, pos)     # digits, then LF
//             payloads.append(bytes(data[pos:pos + size]))
//             pos += size
//             expect(data[pos] == LF)
//             pos += 1
//         expect(pos + 1 == len(data))               # nothing after the final LF
//         return payloads
//
// with every fault a ValueError naming it and its byte offset. RequestReader
// runs the same grammar as a state machine that may stop at any byte and go
// on when more is fed: a length line cut short is kept as its digits so far,
// a payload cut short either stays in the reader's buffer until it is whole
// or, once its length is known, gets its bytes object at full size and is
// filled there as data arrives. An exact bytes object fed while nothing is
// left unread is read in place, without a copy into the buffer.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "format.hpp"

#include <cstring>

namespace {

// User code can run in this module only where the interpreter calls it: a
// fed object's buffer export and release (feed, split_request), a limit's
// __index__ (RequestReader(), split_request), and a collection, with its
// finalizers, started by any allocation of a list or other container. The
// borrowed pointers live across those points are the call's own arguments
// (a keyword dict included), which the caller keeps alive, and `self`. The
// reader's state is read only after the export returns; a parse runs under
// `busy`, which refuses any call back into the same reader; every object the
// collector can show user code while the reader works (payloads, the held
// bytes object, the kept command) is an immutable bytes object; and a list
// just made is not read again once anything that can collect is allocated.

// --- Limits ------------------------------------------------------------------

using Length = unsigned long long;  // max_length_digits digits always fit

constexpr Py_ssize_t no_limit = PY_SSIZE_T_MAX;

// The largest payload a bytes object can hold.
constexpr Length max_payload_object =
    static_cast<Length>(PY_SSIZE_T_MAX) - sizeof(PyBytesObject);

// A payload that is not all there yet is given its bytes object in advance
// only up to this size, or once half of it has arrived, whatever max_payload
// allows: a length line alone never makes the reader allocate more.
constexpr Length advance_bound = Length{1} << 20;

// An emptied buffer larger than this is freed rather than kept for later.
constexpr Py_ssize_t kept_buffer = Py_ssize_t{1} << 16;
constexpr Py_ssize_t first_buffer = 256;

// --- Error helpers -----------------------------------------------------------

// The module's state: the exception that every fault in a stream raises.
struct WireState {
    PyObject *protocol_error;  // strong
};

WireState *module_state(PyObject *module)
{
    return static_cast<WireState *>(PyModule_GetState(module));
}

// A fault in a stream: its message (a str) and the stream offset it names.
// The reader keeps its stream's fault and raises it again on every later call.
struct Fault {
    PyObject *message;  // strong, or null
    long long offset;
};

// The exception is raised made, not as a message for the interpreter to make
// it from later: if memory runs out, that happens here, as a MemoryError. A
// null message is a failure to make it, whose exception is already set.
[[gnu::cold, gnu::noinline]] PyObject *raise_fault(PyObject *type, const Fault &fault)
{
    if (!fault.message) {
        return nullptr;
    }
    Ref error(PyObject_CallOneArg(type, fault.message));
    Ref offset(error ? PyLong_FromLongLong(fault.offset) : nullptr);
    if (offset && PyObject_SetAttrString(error.get(), "offset", offset.get()) == 0) {
        PyErr_SetObject(type, error.get());
    }
    return nullptr;
}

[[gnu::cold, gnu::noinline]] PyObject *raise_value_error(PyObject *message)
{
    if (message) {
        Ref error(PyObject_CallOneArg(PyExc_ValueError, message));
        if (error) {
            PyErr_SetObject(PyExc_ValueError, error.get());
        }
    }
    return nullptr;
}

[[gnu::cold, gnu::noinline]] PyObject *raise_busy()
{
    PyErr_SetString(PyExc_RuntimeError, "reentrant call inside a RequestReader");
    return nullptr;
}

[[gnu::cold, gnu::noinline]] bool raise_limit_type(const char *name, PyObject *value)
{
    PyErr_Format(PyExc_TypeError, "%s must be an integer or None, not %.200s", name,
                 Py_TYPE(value)->tp_name);
    return false;
}

[[gnu::cold, gnu::noinline]] bool raise_keywords_not_strings(const char *function)
{
    PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", function);
    return false;
}

[[gnu::cold, gnu::noinline]] bool raise_negative_limit(const char *name)
{
    Ref message(PyUnicode_FromFormat("%s must not be negative", name));
    raise_value_error(message.get());
    return false;
}

[[gnu::cold, gnu::noinline]] bool raise_positional_count(const char *function,
                                                         Py_ssize_t allowed, Py_ssize_t given)
{
    PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given",
                 function, allowed, allowed == 1 ? "" : "s", given, given == 1 ? "was" : "were");
    return false;
}

[[gnu::cold, gnu::noinline]] PyObject *raise_no_arguments(const char *function,
                                                          Py_ssize_t given)
{
    PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zd given)", function, given);
    return nullptr;
}

[[gnu::cold, gnu::noinline]] bool raise_unexpected_keyword(const char *function, PyObject *key)
{
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
    return false;
}

[[gnu::cold, gnu::noinline]] bool raise_missing(const char *function, const char *name)
{
    PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%s'",
                 function, name);
    return false;
}

[[gnu::cold, gnu::noinline]] PyObject *message_incomplete(long long end)
{
    return PyUnicode_FromFormat("incomplete request: the data ends at offset %lld", end);
}

[[gnu::cold, gnu::noinline]] PyObject *message_no_blocks(long long at)
{
    return PyUnicode_FromFormat("request has no blocks: line feed at offset %lld "
                                "where the first length should start",
                                at);
}

[[gnu::cold, gnu::noinline]] PyObject *message_expected_digit(long long at, bool have_blocks)
{
    if (have_blocks) {
        return PyUnicode_FromFormat(
            "expected a digit or the request's final line feed at offset %lld", at);
    }
    return PyUnicode_FromFormat("expected a digit at offset %lld", at);
}

[[gnu::cold, gnu::noinline]] PyObject *message_leading_zero(long long line)
{
    return PyUnicode_FromFormat("leading zero in length at offset %lld", line);
}

[[gnu::cold, gnu::noinline]] PyObject *message_too_many_digits(long long line)
{
    return PyUnicode_FromFormat("length at offset %lld has more than %d digits", line,
                                max_length_digits);
}

[[gnu::cold, gnu::noinline]] PyObject *message_expected_digit_or_lf(long long at)
{
    return PyUnicode_FromFormat("expected a digit or a line feed at offset %lld", at);
}

[[gnu::cold, gnu::noinline]] PyObject *message_expected_lf(long long at)
{
    return PyUnicode_FromFormat("expected a line feed at offset %lld", at);
}

[[gnu::cold, gnu::noinline]] PyObject *message_runs_past(Length size, long long line)
{
    return PyUnicode_FromFormat("length %llu at offset %lld runs past the end of the data", size,
                                line);
}

[[gnu::cold, gnu::noinline]] PyObject *message_too_many_blocks(Py_ssize_t block, long long line,
                                                               Py_ssize_t limit)
{
    return PyUnicode_FromFormat("block %zd at offset %lld is beyond max_blocks (%zd)", block,
                                line, limit);
}

[[gnu::cold, gnu::noinline]] PyObject *message_too_large(Length size, long long line,
                                                         Length limit)
{
    return PyUnicode_FromFormat("length %llu at offset %lld is above max_payload (%llu)", size,
                                line, limit);
}

[[gnu::cold, gnu::noinline]] PyObject *raise_trailing(PyObject *type, long long at)
{
    Ref message(PyUnicode_FromFormat("trailing bytes after the request at offset %lld", at));
    return raise_fault(type, Fault{message.get(), at});
}

[[gnu::cold, gnu::noinline]] PyObject *raise_not_read(PyObject *type, long long request)
{
    Ref message(PyUnicode_FromFormat(
        "the request at offset %lld was not read before the end of the stream", request));
    return raise_fault(type, Fault{message.get(), request});
}

// --- Arguments ---------------------------------------------------------------

// Binds vectorcall arguments to `names`, the first `positional` of which may
// come by position; the first `required` must be given. Values are borrowed.
bool bind_arguments(const char *function, PyObject *const *args, Py_ssize_t nargs,
                    PyObject *kwnames, const char *const *names, Py_ssize_t count,
                    Py_ssize_t positional, Py_ssize_t required, PyObject **values)
{
    if (nargs > positional) {
        return raise_positional_count(function, positional, nargs);
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        values[i] = i < nargs ? args[i] : nullptr;
    }
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);  // always str in a vectorcall
        Py_ssize_t i = 0;
        while (i < count && PyUnicode_CompareWithASCIIString(key, names[i]) != 0) {
            ++i;
        }
        if (i == count) {
            return raise_unexpected_keyword(function, key);
        }
        if (values[i]) {
            raise_multiple_values(function, key);
            return false;
        }
        values[i] = args[nargs + k];
    }
    for (Py_ssize_t i = 0; i < required; ++i) {
        if (!values[i]) {
            return raise_missing(function, names[i]);
        }
    }
    return true;
}

// A limit is None or an integer of at least 0, as operator.index gives it; one
// as large as any size there can be is the same as none.
bool convert_limit(PyObject *value, const char *name, Py_ssize_t *limit)
{
    if (!value || value == Py_None) {
        *limit = no_limit;
        return true;
    }
    if (!PyIndex_Check(value)) {
        return raise_limit_type(name, value);
    }
    Py_ssize_t n = PyNumber_AsSsize_t(value, nullptr);  // clamps past the range
    if (n == -1 && PyErr_Occurred()) {
        return false;
    }
    if (n < 0) {
        return raise_negative_limit(name);
    }
    *limit = n;
    return true;
}

struct Limits {
    Length max_payload;     // no limit: larger than any length
    Py_ssize_t max_blocks;  // no limit: no_limit, more than any request can have

    bool set(PyObject *payload, PyObject *blocks)
    {
        Py_ssize_t bytes = no_limit;
        if (!convert_limit(payload, "max_payload", &bytes)
            || !convert_limit(blocks, "max_blocks", &max_blocks)) {
            return false;
        }
        max_payload = bytes == no_limit ? ~Length{0} : static_cast<Length>(bytes);
        return true;
    }
};

// --- The parser --------------------------------------------------------------

// block: at a block's length line or the request's final line feed; length:
// inside a length line; payload: inside a payload; terminator: at the line
// feed after a payload filled in its own bytes object.
enum class Phase : unsigned char { block, length, payload, terminator };

// The payloads of the request being read (strong references), kept until its
// final line feed makes them one list of the right size: inline for the
// common number of blocks, one scratch allocation beyond it.
struct Blocks {
    static constexpr Py_ssize_t inline_capacity = 8;
    // A scratch array this large is freed once its request is complete.
    static constexpr Py_ssize_t kept_capacity = 1024;

    PyObject **heap;  // PyMem, or null: then the inline array is in use
    Py_ssize_t count;
    Py_ssize_t capacity;  // of `heap`
    PyObject *inline_items[inline_capacity];

    PyObject **items() noexcept { return heap ? heap : inline_items; }

    // Room for one more; nothing changes on failure.
    bool reserve_one()
    {
        Py_ssize_t capacity_now = heap ? capacity : inline_capacity;
        if (count < capacity_now) {
            return true;
        }
        if (capacity_now > PY_SSIZE_T_MAX / 2 / static_cast<Py_ssize_t>(sizeof(PyObject *))) {
            PyErr_NoMemory();
            return false;
        }
        Py_ssize_t grown = 2 * capacity_now;
        PyObject **bigger = PyMem_New(PyObject *, static_cast<size_t>(grown));
        if (!bigger) {
            PyErr_NoMemory();
            return false;
        }
        std::memcpy(bigger, items(), static_cast<size_t>(count) * sizeof(PyObject *));
        PyMem_Free(heap);
        heap = bigger;
        capacity = grown;
        return true;
    }

    void add(PyObject *payload) noexcept { items()[count++] = payload; }

    // The request's list, taking the payloads over; null on failure, and
    // then nothing changed.
    PyObject *take()
    {
        PyObject *list = PyList_New(count);
        if (!list) {
            return nullptr;
        }
        std::memcpy(reinterpret_cast<PyListObject *>(list)->ob_item, items(),
                    static_cast<size_t>(count) * sizeof(PyObject *));
        count = 0;
        if (heap && capacity > kept_capacity) {
            PyMem_Free(heap);
            heap = nullptr;
        }
        return list;
    }

    void clear() noexcept
    {
        PyObject **all = items();
        for (Py_ssize_t i = 0; i < count; ++i) {
            Py_DECREF(all[i]);
        }
        count = 0;
        PyMem_Free(heap);
        heap = nullptr;
    }
};

// Where the parser stands in the grammar; a reader keeps it between calls.
// Zero-initialised, it is at the start of the stream.
struct Scan {
    Phase phase;
    int digits;            // length: digits read so far
    Length size;           // length: its value so far; payload: the payload's size
    long long line;        // stream offset of the current length line
    long long request_at;  // stream offset of the current request
    Blocks blocks;         // the payloads read so far
    PyObject *payload;     // strong: a payload filled as data arrives, or null
    Py_ssize_t filled;     // bytes of `payload` written so far
    PyObject *command;     // strong: a recent request's short first payload, or null

    void clear() noexcept
    {
        blocks.clear();
        Py_CLEAR(payload);
        Py_CLEAR(command);
    }
};

// Requests in a stream mostly repeat a few commands: a request's first
// payload equal to the one kept is that same (immutable) bytes object.
constexpr Py_ssize_t shared_command = 32;

PyObject *command_payload(Scan &scan, const char *bytes, Py_ssize_t size)
{
    PyObject *kept = scan.command;
    if (kept && PyBytes_GET_SIZE(kept) == size
        && std::memcmp(PyBytes_AS_STRING(kept), bytes, static_cast<size_t>(size)) == 0) {
        return Py_NewRef(kept);
    }
    PyObject *payload = PyBytes_FromStringAndSize(bytes, size);
    if (payload && size <= shared_command) {
        Py_XSETREF(scan.command, Py_NewRef(payload));
    }
    return payload;
}

// The bytes at hand: data[pos..len) is unread, data[0] is at stream offset base.
struct Span {
    const char *data;
    Py_ssize_t len;
    Py_ssize_t pos;
    long long base;
};

enum class Outcome {
    request,    // a request is complete
    more,       // every byte at hand is taken in; the request needs more
    truncated,  // the data was declared complete, and the request is cut short
    malformed,  // the stream breaks the format
    failed,     // an exception is set (MemoryError)
};

// A payload's bytes object, made before its data is all there.
PyObject *new_payload(Length size)
{
    if (size > max_payload_object) {
        return PyErr_NoMemory();  // no bytes object can be that large
    }
    return PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
}

// Reading one request: the parser's states, each a function that takes in
// what it can of the bytes at hand and says how far it got.
//
// A state either goes on, having taken in the bytes up to `to` and moved the
// phase on, or stops the parse with an outcome, the bytes up to `to` taken in.
struct Step {
    const char *to;
    bool stopped;
    Outcome outcome;
};

constexpr Step go(const char *to) noexcept
{
    return {to, false, Outcome::more};
}

constexpr Step stop(const char *to, Outcome outcome) noexcept
{
    return {to, true, outcome};
}

// One parse: the state kept between calls (`scan`), the bytes at hand, and
// where a finished request or a fault's message goes.
struct Parser {
    Scan &scan;
    const Limits &limits;
    const char *data;  // span.data: the byte at stream offset span.base
    const char *end;
    long long base;
    bool final;  // the bytes at hand are all the stream has
    PyObject **request;
    Fault *fault;

    long long offset(const char *at) const noexcept { return base + (at - data); }

    // Stops at `at` with a fault that names stream offset `where`.
    Step malformed(const char *at, long long where, PyObject *text)
    {
        *fault = Fault{text, where};
        return stop(at, Outcome::malformed);
    }

    Step malformed(const char *at, PyObject *text) { return malformed(at, offset(at), text); }

    // The bytes at hand are used up, those from `p` on kept unread for a later
    // call: more is needed, or the request is cut short, within its current
    // payload or after it.
    Step ran_out(const char *p, bool in_a_payload = false)
    {
        if (!final) {
            return stop(p, Outcome::more);
        }
        *fault = in_a_payload ? Fault{message_runs_past(scan.size, scan.line), scan.line}
                              : Fault{message_incomplete(offset(end)), offset(end)};
        return stop(p, Outcome::truncated);
    }

    // At the start of a block, or at the request's final line feed.
    Step at_block(const char *p)
    {
        if (p == end) {
            return ran_out(p);
        }
        if (*p == line_feed) {
            if (scan.blocks.count == 0) {
                return malformed(p, message_no_blocks(offset(p)));
            }
            if (!(*request = scan.blocks.take())) {
                return stop(p, Outcome::failed);
            }
            ++p;
            scan.request_at = offset(p);
            return stop(p, Outcome::request);
        }
        if (!is_length_digit(*p)) {
            return malformed(p, message_expected_digit(offset(p), scan.blocks.count > 0));
        }
        scan.phase = Phase::length;
        scan.digits = 0;
        scan.size = 0;
        scan.line = offset(p);
        return go(p);
    }

    // In a length line: its digits, then its line feed.
    Step in_length(const char *p)
    {
        Length size = scan.size;
        int digits = scan.digits;
        if (digits == 0 && end - p > max_length_digits) {
            // The whole line is at hand, at a first digit: read without end
            // checks. A first 0 stands alone.
            const char *const first = p;
            size = static_cast<Length>(*p++ - '0');
            if (size != 0) {
                for (; p - first < max_length_digits && is_length_digit(*p); ++p) {
                    size = size * 10 + static_cast<Length>(*p - '0');
                }
            }
            digits = static_cast<int>(p - first);
        } else {
            for (; p != end && is_length_digit(*p); ++p) {
                // after a first 0 no digit may follow, nor a 20th after 19
                if ((digits > 0 && size == 0) || digits == max_length_digits) {
                    break;
                }
                size = size * 10 + static_cast<Length>(*p - '0');
                ++digits;
            }
        }
        scan.size = size;
        scan.digits = digits;
        if (p != end && is_length_digit(*p)) {
            return malformed(p, scan.line,
                             size == 0 ? message_leading_zero(scan.line)
                                       : message_too_many_digits(scan.line));
        }
        if (p == end) {
            return ran_out(p);
        }
        if (*p != line_feed) {
            return malformed(p, message_expected_digit_or_lf(offset(p)));
        }
        // The length line is complete: the limits apply before any payload.
        Py_ssize_t blocks = scan.blocks.count;
        if (blocks >= limits.max_blocks) {
            return malformed(p, scan.line,
                             message_too_many_blocks(blocks + 1, scan.line, limits.max_blocks));
        }
        if (size > limits.max_payload) {
            return malformed(p, scan.line,
                             message_too_large(size, scan.line, limits.max_payload));
        }
        if (!scan.blocks.reserve_one()) {
            return stop(p, Outcome::failed);
        }
        scan.phase = Phase::payload;
        scan.filled = 0;
        return go(p + 1);
    }

    // In a payload, at its first byte not taken in yet.
    Step in_payload(const char *p)
    {
        Length at_hand = static_cast<Length>(end - p);
        if (scan.payload) {
            // Filled as data arrives: the bytes at hand continue it.
            Length missing = scan.size - static_cast<Length>(scan.filled);
            Length take = at_hand < missing ? at_hand : missing;
            if (take) {
                std::memcpy(PyBytes_AS_STRING(scan.payload) + scan.filled, p,
                            static_cast<size_t>(take));
                scan.filled += static_cast<Py_ssize_t>(take);
                p += take;
            }
            if (take < missing) {
                return ran_out(p, true);
            }
            scan.phase = Phase::terminator;
            return go(p);
        }
        if (at_hand > scan.size) {
            // Fast path: the payload and its line feed are here, read in
            // place; the line feed is checked before the bytes object is made.
            const char *stop_at = p + scan.size;
            if (*stop_at != line_feed) {
                return malformed(stop_at, message_expected_lf(offset(stop_at)));
            }
            Py_ssize_t size = static_cast<Py_ssize_t>(scan.size);
            PyObject *payload = scan.blocks.count == 0 ? command_payload(scan, p, size)
                                                       : PyBytes_FromStringAndSize(p, size);
            if (!payload) {
                return stop(p, Outcome::failed);
            }
            scan.blocks.add(payload);  // handed over
            scan.phase = Phase::block;
            return go(stop_at + 1);
        }
        if (!final && (scan.size <= advance_bound || 2 * at_hand >= scan.size)) {
            // Its bytes object now, at full size: what is at hand, and then
            // what arrives, is written into it.
            if (!(scan.payload = new_payload(scan.size))) {
                return stop(p, Outcome::failed);
            }
            return go(p);
        }
        return ran_out(p, at_hand < scan.size);  // the payload waits unread
    }

    // After a payload filled in its own bytes object: the block's line feed.
    Step at_terminator(const char *p)
    {
        if (p == end) {
            return ran_out(p);
        }
        if (*p != line_feed) {
            return malformed(p, message_expected_lf(offset(p)));
        }
        scan.blocks.add(scan.payload);  // handed over
        scan.payload = nullptr;
        scan.phase = Phase::block;
        return go(p + 1);
    }
};

// Reads from `span` until one request is complete (its list is left in
// *request) or the bytes run out. With `final`, the bytes at hand are all the
// stream has; otherwise a payload cut short may be given its bytes object
// now. A malformed or truncated stream leaves its fault in *fault (message null
// if making it failed). Everything taken in is recorded in `scan` and
// span.pos, so a call can stop at any byte and a later one go on; a failed
// allocation consumes nothing, and a retry starts at the same byte.
Outcome parse(Scan &scan, Span &span, const Limits &limits, bool final, PyObject **request,
              Fault *fault)
{
    Parser parser{scan, limits, span.data, span.data + span.len, span.base,
                  final, request, fault};
    const char *p = span.data + span.pos;
    for (;;) {
        Step step = go(p);  // each phase below sets it
        switch (scan.phase) {
        case Phase::block:
            step = parser.at_block(p);
            if (step.stopped) {
                break;
            }
            p = step.to;
            [[fallthrough]];  // at a first digit: its length line follows
        case Phase::length:
            step = parser.in_length(p);
            if (step.stopped) {
                break;
            }
            p = step.to;
            [[fallthrough]];  // past the length line: its payload follows
        case Phase::payload:
            step = parser.in_payload(p);
            if (step.stopped || scan.phase != Phase::terminator) {
                break;  // stopped, read with its line feed, or given its object
            }
            p = step.to;
            [[fallthrough]];  // filled in its own object: its line feed follows
        case Phase::terminator:
            step = parser.at_terminator(p);
            break;
        }
        p = step.to;
        if (step.stopped) {
            span.pos = p - span.data;
            return step.outcome;
        }
    }
}


// --- split_request -----------------------------------------------------------

constexpr const char *split_request_names[] = {"data", "max_payload", "max_blocks"};

PyObject *split_request(PyObject *module, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    PyObject *values[3];
    if (!bind_arguments("split_request", args, nargs, kwnames, split_request_names, 3, 1, 1,
                        values)) {
        return nullptr;
    }
    Limits limits;
    Py_buffer view;
    if (!limits.set(values[1], values[2])
        || PyObject_GetBuffer(values[0], &view, PyBUF_SIMPLE) < 0) {
        return nullptr;
    }
    Scan scan{};
    Span span{static_cast<const char *>(view.buf), view.len, 0, 0};
    PyObject *request = nullptr;
    Fault fault{nullptr, 0};
    Outcome outcome = parse(scan, span, limits, true, &request, &fault);
    scan.clear();
    PyBuffer_Release(&view);
    Ref result(request);
    Ref text(fault.message);
    PyObject *error = module_state(module)->protocol_error;
    switch (outcome) {
    case Outcome::request:
        if (span.pos != span.len) {
            return raise_trailing(error, span.pos);
        }
        return result.release();
    case Outcome::truncated:
    case Outcome::malformed:
        return raise_fault(error, fault);
    default:
        return nullptr;
    }
}

// --- RequestReader -----------------------------------------------------------

struct Reader {
    PyObject_HEAD
    Limits limits;
    Scan scan;
    // The unread stream is span: in `held` (an exact bytes object read in
    // place) or in `buffer`, the reader's own memory. span.base + span.len is
    // the offset of the end of all data fed.
    Span span;
    PyObject *held;  // strong, or null
    char *buffer;    // PyMem, or null
    Py_ssize_t capacity;
    PyObject *ready;          // strong: a request finish() found, for the next gets()
    long long ready_at;       // its stream offset
    Fault fault;              // the stream's error, once raised (message null until then)
    bool busy;                // a parse is running; it may call back into Python
};

PyObject *protocol_error(Reader *r)
{
    return static_cast<WireState *>(PyType_GetModuleState(Py_TYPE(r)))->protocol_error;
}

// Makes room in the buffer for `extra` bytes after the unread ones, moving
// those to the front when the consumed prefix is at least half the data (so
// each byte is moved a bounded number of times), or when they are still in
// `held`. Nothing changes on failure.
bool reserve(Reader *r, Py_ssize_t extra)
{
    Span &s = r->span;
    Py_ssize_t unread = s.len - s.pos;
    bool compact = r->held || s.pos >= unread;
    Py_ssize_t kept = compact ? unread : s.len;
    if (extra > PY_SSIZE_T_MAX - kept) {
        PyErr_NoMemory();
        return false;
    }
    Py_ssize_t need = kept + extra;
    if (need > r->capacity) {
        Py_ssize_t grown = r->capacity > PY_SSIZE_T_MAX / 2 ? PY_SSIZE_T_MAX : 2 * r->capacity;
        Py_ssize_t capacity = need > grown ? need : grown;
        if (capacity < first_buffer) {
            capacity = first_buffer;
        }
        char *buffer = static_cast<char *>(PyMem_Realloc(r->buffer, static_cast<size_t>(capacity)));
        if (!buffer) {
            PyErr_NoMemory();
            return false;
        }
        r->buffer = buffer;
        r->capacity = capacity;
        if (!r->held) {
            s.data = buffer;
        }
    }
    if (compact) {
        if (unread) {
            std::memmove(r->buffer, s.data + s.pos, static_cast<size_t>(unread));
        }
        s.base += s.pos;
        s.data = r->buffer;
        s.len = unread;
        s.pos = 0;
        Py_CLEAR(r->held);
    }
    return true;
}

// Starts the span afresh at the end of the stream, with nothing unread.
void reset_span(Reader *r)
{
    Span &s = r->span;
    s.base += s.len;
    s.len = s.pos = 0;
    Py_CLEAR(r->held);
    if (r->capacity > kept_buffer) {
        PyMem_Free(r->buffer);
        r->buffer = nullptr;
        r->capacity = 0;
    }
    s.data = r->buffer;
}

// After a parse: drops what is consumed and, while the reader waits for more,
// a held object whose unread tail is the smaller part of it.
void settle(Reader *r, Outcome outcome)
{
    Span &s = r->span;
    if (s.pos == s.len) {
        reset_span(r);
    } else if (outcome == Outcome::more && r->held && s.pos >= s.len - s.pos) {
        if (!reserve(r, 0)) {
            PyErr_Clear();  // only memory kept a little longer
        }
    }
}

// Runs the parser under the reentrancy guard: making a list may run a
// collection, and with it any finalizer.
Outcome run_parse(Reader *r, bool final, PyObject **request, Fault *fault)
{
    r->busy = true;
    Outcome outcome = parse(r->scan, r->span, r->limits, final, request, fault);
    r->busy = false;
    settle(r, outcome);
    return outcome;
}

// Once the stream is known to be malformed, nothing in it can be read any
// more: everything but the fault's message goes at once.
void drop_stream(Reader *r)
{
    r->scan.clear();
    Span &s = r->span;
    s.base += s.len;
    s.len = s.pos = 0;
    Py_CLEAR(r->held);
    PyMem_Free(r->buffer);
    r->buffer = nullptr;
    r->capacity = 0;
    s.data = nullptr;
}

// The next complete request (a new reference), with its stream offset in
// *at. Null with *waiting set while no request is complete; null with an
// exception otherwise.
PyObject *next_request(Reader *r, bool *waiting, long long *at)
{
    if (r->busy) {
        return raise_busy();
    }
    if (r->fault.message) {
        return raise_fault(protocol_error(r), r->fault);
    }
    if (r->ready) {
        *at = r->ready_at;
        PyObject *request = r->ready;  // handed over
        r->ready = nullptr;
        return request;
    }
    *at = r->scan.request_at;
    PyObject *request = nullptr;
    Fault fault{nullptr, 0};
    switch (run_parse(r, false, &request, &fault)) {
    case Outcome::request:
        return request;
    case Outcome::more:
        *waiting = true;
        return nullptr;
    case Outcome::malformed:
        if (fault.message) {
            r->fault = fault;  // raised again by every later call
            drop_stream(r);
        }
        return raise_fault(protocol_error(r), fault);
    default:
        return nullptr;
    }
}

// METH_FASTCALL rather than METH_NOARGS: the interpreter's call of a bound
// fast-call method is the quicker one, and gets() is called once per request.
PyObject *reader_gets(PyObject *self, PyObject *const *, Py_ssize_t nargs)
{
    if (nargs != 0) {
        return raise_no_arguments("gets", nargs);
    }
    bool waiting = false;
    long long at = 0;
    PyObject *request = next_request(reinterpret_cast<Reader *>(self), &waiting, &at);
    if (!request && waiting) {
        Py_RETURN_FALSE;
    }
    return request;
}

PyObject *reader_next(PyObject *self)
{
    bool waiting = false;
    long long at = 0;
    // null without an exception while waiting: the iteration stops
    return next_request(reinterpret_cast<Reader *>(self), &waiting, &at);
}

// (offset, block offsets, payloads) for a request read at stream offset `at`.
// The payloads list is new and still the parser's: its items are read before
// anything is allocated that may start a collection, and with it user code
// that could find the list and change it; ints are not such objects.
PyObject *with_offsets(PyObject *payloads, long long at)
{
    Py_ssize_t count = PyList_GET_SIZE(payloads);
    PyObject **offsets = PyMem_New(PyObject *, static_cast<size_t>(count));
    if (!offsets) {
        return PyErr_NoMemory();
    }
    long long offset = at;
    Py_ssize_t made = 0;
    for (; made < count; ++made) {
        if (!(offsets[made] = PyLong_FromLongLong(offset))) {
            break;
        }
        Py_ssize_t size = PyBytes_GET_SIZE(PyList_GET_ITEM(payloads, made));
        offset += decimal_width(size) + size + 2;  // length line, payload, line feed
    }
    Ref list(made == count ? PyList_New(count) : nullptr);
    if (!list) {
        for (Py_ssize_t i = 0; i < made; ++i) {
            Py_DECREF(offsets[i]);
        }
        PyMem_Free(offsets);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyList_SET_ITEM(list.get(), i, offsets[i]);  // handed over
    }
    PyMem_Free(offsets);
    Ref first(PyLong_FromLongLong(at));
    if (!first) {
        return nullptr;
    }
    return PyTuple_Pack(3, first.get(), list.get(), payloads);
}

PyObject *reader_gets_with_offsets(PyObject *self, PyObject *const *, Py_ssize_t nargs)
{
    if (nargs != 0) {
        return raise_no_arguments("gets_with_offsets", nargs);
    }
    bool waiting = false;
    long long at = 0;
    Reader *r = reinterpret_cast<Reader *>(self);
    Ref request(next_request(r, &waiting, &at));
    if (!request) {
        if (waiting) {
            Py_RETURN_FALSE;
        }
        return nullptr;
    }
    // Under the guard, as a parse: a collection may run user code.
    r->busy = true;
    PyObject *located = with_offsets(request.get(), at);
    r->busy = false;
    if (!located) {
        // Out of memory: the request stays the next one, as if never read.
        r->ready = request.release();
        r->ready_at = at;
    }
    return located;
}

constexpr const char *feed_names[] = {"data"};

PyObject *reader_feed(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    Reader *r = reinterpret_cast<Reader *>(self);
    PyObject *data = nullptr;
    if (nargs == 1 && !kwnames) {
        data = args[0];
    } else if (!bind_arguments("feed", args, nargs, kwnames, feed_names, 1, 1, 1, &data)) {
        return nullptr;
    }
    if (r->busy) {
        return raise_busy();
    }
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) {
        return nullptr;
    }
    if (r->fault.message) {
        // Nothing after the fault can ever be read: the data is not kept.
        PyBuffer_Release(&view);
        Py_RETURN_NONE;
    }
    const char *bytes = static_cast<const char *>(view.buf);
    Py_ssize_t size = view.len;
    Scan &scan = r->scan;
    Span &span = r->span;

    // A payload being filled takes what it is missing straight from the data;
    // it is only filled while nothing else is unread.
    Py_ssize_t direct = 0;
    if (scan.payload) {
        Length missing = scan.size - static_cast<Length>(scan.filled);
        direct = static_cast<Length>(size) < missing ? size : static_cast<Py_ssize_t>(missing);
    }
    Py_ssize_t rest = size - direct;
    bool hold = rest > 0 && span.pos == span.len && PyBytes_CheckExact(data);
    if (rest > 0 && !hold && !reserve(r, rest)) {
        PyBuffer_Release(&view);
        return nullptr;
    }
    if (direct > 0) {
        std::memcpy(PyBytes_AS_STRING(scan.payload) + scan.filled, bytes,
                    static_cast<size_t>(direct));
        scan.filled += direct;
        span.base += direct;  // nothing is unread: the span moves on with the stream
    }
    if (hold) {
        // Read in place: an exact bytes object cannot change.
        span.base += span.len;
        Py_XSETREF(r->held, Py_NewRef(data));
        span.data = bytes + direct;
        span.len = rest;
        span.pos = 0;
    } else if (rest > 0) {
        std::memcpy(r->buffer + span.len, bytes + direct, static_cast<size_t>(rest));
        span.len += rest;
    }
    PyBuffer_Release(&view);
    Py_RETURN_NONE;
}

PyObject *reader_finish(PyObject *self, PyObject *)
{
    Reader *r = reinterpret_cast<Reader *>(self);
    if (r->busy) {
        return raise_busy();
    }
    if (r->fault.message) {
        return raise_fault(protocol_error(r), r->fault);
    }
    if (r->ready) {
        return raise_not_read(protocol_error(r), r->ready_at);
    }
    Scan &scan = r->scan;
    if (r->span.pos == r->span.len && scan.phase == Phase::block && scan.blocks.count == 0) {
        Py_RETURN_NONE;  // the stream ends between requests
    }
    long long request_at = scan.request_at;
    PyObject *request = nullptr;
    Fault fault{nullptr, 0};
    switch (run_parse(r, true, &request, &fault)) {
    case Outcome::request:
        // Kept for gets(): ending the stream here is the error, not the request.
        r->ready = request;
        r->ready_at = request_at;
        return raise_not_read(protocol_error(r), request_at);
    case Outcome::truncated:
    case Outcome::malformed: {
        Ref text(fault.message);
        return raise_fault(protocol_error(r), fault);
    }
    default:
        return nullptr;
    }
}

constexpr const char *reader_names[] = {"max_payload", "max_blocks"};

// Binds RequestReader's keyword-only limits from a call's tuple and dict,
// in the words bind_arguments uses. Values are borrowed from `kwds`, a dict
// the interpreter made for this call from the caller's own references.
bool bind_limits(PyObject *args, PyObject *kwds, PyObject **values)
{
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs != 0) {
        return raise_positional_count("RequestReader", 0, nargs);
    }
    values[0] = values[1] = nullptr;
    Py_ssize_t pos = 0;
    PyObject *key;
    PyObject *value;
    while (kwds && PyDict_Next(kwds, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            return raise_keywords_not_strings("RequestReader");
        }
        Py_ssize_t i = 0;
        while (i < 2 && PyUnicode_CompareWithASCIIString(key, reader_names[i]) != 0) {
            ++i;
        }
        if (i == 2) {
            return raise_unexpected_keyword("RequestReader", key);
        }
        values[i] = value;
    }
    return true;
}

PyObject *reader_new(PyTypeObject *type, PyObject *args, PyObject *kwds)
{
    PyObject *values[2];
    Limits limits;
    if (!bind_limits(args, kwds, values) || !limits.set(values[0], values[1])) {
        return nullptr;
    }
    // tp_alloc zeroes the object: an empty span at offset 0, the parser at the
    // start of the stream.
    Reader *r = reinterpret_cast<Reader *>(type->tp_alloc(type, 0));
    if (!r) {
        return nullptr;
    }
    r->limits = limits;
    return reinterpret_cast<PyObject *>(r);
}

void reader_dealloc(PyObject *self)
{
    Reader *r = reinterpret_cast<Reader *>(self);
    PyTypeObject *type = Py_TYPE(self);
    r->scan.clear();
    Py_CLEAR(r->held);
    Py_CLEAR(r->ready);
    Py_CLEAR(r->fault.message);
    PyMem_Free(r->buffer);
    type->tp_free(self);
    Py_DECREF(type);  // instances of a heap type own a reference to it
}

// --- Module ------------------------------------------------------------------

PyDoc_STRVAR(split_request_doc,
             "split_request(data, *, max_payload=None, max_blocks=None)\n--\n\n"
             "Return the payloads of data, which must be exactly one complete request.\n\n"
             "Raises ValueError for malformed data, naming what is wrong and its byte\n"
             "offset, and for a payload longer than max_payload bytes or a request of\n"
             "more than max_blocks blocks.");

PyDoc_STRVAR(reader_doc,
             "RequestReader(*, max_payload=None, max_blocks=None)\n--\n\n"
             "Incremental reader for a stream of requests.\n\n"
             "feed() bytes as they arrive, split anywhere; gets() returns the next\n"
             "complete request's payloads, or False until enough bytes are there, and\n"
             "iterating yields the complete requests the reader holds. Offsets in error\n"
             "messages count from the start of the stream. Once a stream turned out\n"
             "malformed, every later gets() raises the same error. A length above\n"
             "max_payload, or a block beyond max_blocks in one request, is an error as\n"
             "soon as its length line is read.");

PyDoc_STRVAR(feed_doc, "feed($self, /, data)\n--\n\nAppend bytes to the stream.");

PyDoc_STRVAR(gets_doc,
             "gets($self, /)\n--\n\n"
             "Return the next request's payloads, or False if it is not complete yet.");

PyDoc_STRVAR(gets_with_offsets_doc,
             "gets_with_offsets($self, /)\n--\n\n"
             "Like gets(), with where the request lies in the stream.\n\n"
             "Returns (offset, block_offsets, payloads): the stream offset of the\n"
             "request's first byte, that of each block's length line, and the payloads\n"
             "gets() would return; or False if the next request is not complete yet.");

PyDoc_STRVAR(finish_doc,
             "finish($self, /)\n--\n\n"
             "Declare the end of the stream.\n\n"
             "Raises ValueError if bytes are left that gets() has not returned: an\n"
             "incomplete request (with the message split_request would give for it)\n"
             "or a complete one that was never read.");

PyMethodDef reader_methods[] = {
    {"feed", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(reader_feed)),
     METH_FASTCALL | METH_KEYWORDS, feed_doc},
    {"gets", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(reader_gets)),
     METH_FASTCALL, gets_doc},
    {"gets_with_offsets",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void (*)(void)>(reader_gets_with_offsets)),
     METH_FASTCALL, gets_with_offsets_doc},
    {"finish", reader_finish, METH_NOARGS, finish_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot reader_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(reader_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(reader_dealloc)},
    {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void *>(reader_next)},
    {Py_tp_methods, reader_methods},
    {Py_tp_doc, const_cast<char *>(reader_doc)},
    {0, nullptr},
};

PyType_Spec reader_spec = {
    /* name */ "vorn.core.wire.RequestReader",
    /* basicsize */ sizeof(Reader),
    /* itemsize */ 0,
    /* flags */ Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    /* slots */ reader_slots,
};

PyMethodDef wire_methods[] = {
    {"split_request",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(split_request)),
     METH_FASTCALL | METH_KEYWORDS, split_request_doc},
    {nullptr, nullptr, 0, nullptr},
};

// Everything lives in the module object and its type: each interpreter that
// imports the module gets its own, and nothing is shared.
PyDoc_STRVAR(protocol_error_doc,
             "A stream or request that breaks the format.\n\n"
             "offset is the stream offset of the fault, counted from the stream's\n"
             "first byte.");

int wire_exec(PyObject *module)
{
    // Each one raised is given its offset as an attribute.
    PyObject *error = PyErr_NewExceptionWithDoc("vorn.core.wire.ProtocolError",
                                                protocol_error_doc, PyExc_ValueError, nullptr);
    if (!error) {
        return -1;
    }
    module_state(module)->protocol_error = error;  // owned by the state from here on
    if (PyModule_AddObjectRef(module, "ProtocolError", error) < 0) {
        return -1;
    }
    Ref type(PyType_FromModuleAndSpec(module, &reader_spec, nullptr));
    if (!type || PyModule_AddType(module, reinterpret_cast<PyTypeObject *>(type.get())) < 0) {
        return -1;
    }
    Ref names(Py_BuildValue("[sss]", "ProtocolError", "RequestReader", "split_request"));
    if (!names || PyModule_AddObjectRef(module, "__all__", names.get()) < 0) {
        return -1;
    }
    return 0;
}

int wire_traverse(PyObject *module, visitproc visit, void *arg)
{
    Py_VISIT(module_state(module)->protocol_error);
    return 0;
}

int wire_clear(PyObject *module)
{
    Py_CLEAR(module_state(module)->protocol_error);
    return 0;
}

void wire_free(void *module)
{
    wire_clear(static_cast<PyObject *>(module));
}

PyModuleDef_Slot wire_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(wire_exec)},
#if PY_VERSION_HEX >= 0x030C0000  // the slot exists from 3.12 on
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
    {0, nullptr},
};

PyDoc_STRVAR(wire_doc,
             "Read requests in the format that encode_command writes.\n\n"
             "split_request takes exactly one complete request; RequestReader takes a\n"
             "stream of requests arriving in pieces. Both raise ValueError for\n"
             "malformed input, naming what is wrong and the byte offset where it is.");

PyModuleDef wire_def = {
    PyModuleDef_HEAD_INIT,
    /* m_name */ "wire",
    /* m_doc */ wire_doc,
    /* m_size */ sizeof(WireState),
    /* m_methods */ wire_methods,
    /* m_slots */ wire_slots,
    /* m_traverse */ wire_traverse,
    /* m_clear */ wire_clear,
    /* m_free */ wire_free,
};

}  // namespace

PyMODINIT_FUNC PyInit_wire(void)
{
    return PyModuleDef_Init(&wire_def);
}
