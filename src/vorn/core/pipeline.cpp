// vorn.core.pipeline: many commands written into one buffer.
//
// In Python terms, encode_pipeline behaves like:
//
//     def encode_pipeline(commands):
//         pairs = list(commands)
//         for i, pair in enumerate(pairs):
//             if not (isinstance(pair, tuple) and len(pair) == 2):
//                 raise TypeError(...)          # names i and the type
//         return b"".join(encode_command(c, a) for c, a in pairs)
//
// where an exception of pair i carries the note "while encoding pipeline
// element i". Every pair is converted, in order, before anything is written;
// the result is allocated once and the requests written straight into it.
//
// encode_parts(commands, cutoff=n) converts the same way and returns the same
// bytes cut into a list: every bytes payload of at least n bytes is an
// element of its own, that very object, and everything between two of them
// is joined into one new bytes object, so that a list of k such payloads has
// 2k + 1 elements.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "request.hpp"

namespace {

// --- Process-wide state ------------------------------------------------------

PY_INT64_T main_interpreter_id = -1;

// --- Error helpers -----------------------------------------------------------

[[gnu::cold, gnu::noinline]] PyObject *raise_not_pair(Py_ssize_t index, PyObject *element)
{
    if (PyTuple_Check(element)) {
        PyErr_Format(PyExc_TypeError,
                     "pipeline element %zd must be a (command, args) pair, not a tuple of "
                     "%zd items",
                     index, PyTuple_GET_SIZE(element));
    } else {
        PyErr_Format(PyExc_TypeError,
                     "pipeline element %zd must be a (command, args) tuple, not %.200s", index,
                     Py_TYPE(element)->tp_name);
    }
    return nullptr;
}

// Adds a note naming the pipeline element to the exception being raised. If
// the note cannot be added, the exception is raised as it is.
[[gnu::cold, gnu::noinline]] PyObject *note_element(Py_ssize_t index)
{
#if PY_VERSION_HEX >= 0x030C0000
    // 3.12+: the raised exception is one normalised object.
    PyObject *exc = PyErr_GetRaisedException();
#else
    PyObject *type, *exc, *traceback;
    PyErr_Fetch(&type, &exc, &traceback);
    PyErr_NormalizeException(&type, &exc, &traceback);
    if (traceback) {
        PyException_SetTraceback(exc, traceback);
    }
#endif
    Ref note(PyUnicode_FromFormat("while encoding pipeline element %zd", index));
    Ref done(note ? PyObject_CallMethod(exc, "add_note", "O", note.get()) : nullptr);
    if (!done) {
        PyErr_Clear();
    }
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyErr_Restore(type, exc, traceback);
#endif
    return nullptr;
}

// --- encode_pipeline ---------------------------------------------------------

// Number of items a well-formed pair contributes; 1 for anything else, which
// is refused before its items are needed.
Py_ssize_t items_of(PyObject *pair) noexcept
{
    if (PyTuple_Check(pair) && PyTuple_GET_SIZE(pair) == 2) {
        PyObject *args = PyTuple_GET_ITEM(pair, 1);
        if (PyTuple_CheckExact(args)) {
            return PyTuple_GET_SIZE(args) + 1;
        }
    }
    return 1;
}

PyObject *encode_pipeline(PyObject *, PyObject *commands)
{
    // A snapshot the caller's code cannot change (an exact tuple already is
    // one); it holds every pair, and so every item, for the call.
    Ref pairs(PyTuple_CheckExact(commands) ? Py_NewRef(commands) : PySequence_List(commands));
    if (!pairs) {
        return nullptr;
    }
    Py_ssize_t n = PySequence_Fast_GET_SIZE(pairs.get());
    Py_ssize_t items = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        items += items_of(PySequence_Fast_GET_ITEM(pairs.get(), i));
    }
    Payloads payloads;
    if (!payloads.reserve(items)) {
        return nullptr;
    }

    GuardCheck guard;
    Py_ssize_t total = 0;
    bool too_large = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *pair = PySequence_Fast_GET_ITEM(pairs.get(), i);
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
            return raise_not_pair(i, pair);
        }
        PyObject *command = PyTuple_GET_ITEM(pair, 0);
        PyObject *args = PyTuple_GET_ITEM(pair, 1);
        const Py_ssize_t first = payloads.size();
        if (!check_command(&command, args) || !convert_request(command, args, payloads, guard)
            || !add_request_size(payloads.begin() + first, payloads.end(), &total,
                                 &too_large)) {
            return note_element(i);
        }
    }

    PyObject *result = new_request(total, too_large);
    if (!result) {
        return nullptr;
    }
    char *out = PyBytes_AS_STRING(result);
    char *const limit = out + total;
    const Payload *next = payloads.begin();
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Payload *end = next + items_of(PySequence_Fast_GET_ITEM(pairs.get(), i));
        out = write_blocks(out, limit, next, end);
        next = end;
    }
    return result;
}

// --- encode_parts ------------------------------------------------------------

// A bytes payload from below this size is copied into the parts around it
// rather than passed whole: past about this size, handing the kernel one more
// buffer costs less than copying the payload (README, "Requests in parts").
constexpr Py_ssize_t default_cutoff = 8192;

constexpr const char parts_name[] = "encode_parts";

[[gnu::cold, gnu::noinline]] PyObject *raise_parts_binding(Py_ssize_t nargs, PyObject *key)
{
    if (key) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", parts_name,
                     key);
    } else if (nargs == 0) {
        PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%s'",
                     parts_name, "commands");
    } else {
        PyErr_Format(PyExc_TypeError, "%s() takes 1 positional argument but %zd were given",
                     parts_name, nargs);
    }
    return nullptr;
}

// The cutoff, an integer of at least 0 as operator.index gives it; one past
// the range of sizes is as large as any.
bool convert_cutoff(PyObject *value, Py_ssize_t *cutoff)
{
    if (!PyIndex_Check(value)) {
        PyErr_Format(PyExc_TypeError, "cutoff must be an integer, not %.200s",
                     Py_TYPE(value)->tp_name);
        return false;
    }
    Py_ssize_t n = PyNumber_AsSsize_t(value, nullptr);  // clamps past the range
    if (n == -1 && PyErr_Occurred()) {
        return false;
    }
    if (n < 0) {
        PyErr_SetString(PyExc_ValueError, "cutoff must not be negative");
        return false;
    }
    *cutoff = n;
    return true;
}

// Where each request's payloads end, as counts of payloads, recorded while
// converting: on the stack for a few requests, one allocation beyond that.
class Ends {
public:
    static constexpr Py_ssize_t inline_capacity = 16;

    Ends() = default;
    Ends(const Ends &) = delete;
    Ends &operator=(const Ends &) = delete;
    ~Ends()
    {
        if (ends_ != inline_) {
            PyMem_Free(ends_);
        }
    }

    // Room for n ends, before any is recorded.
    bool reserve(Py_ssize_t n)
    {
        if (n > inline_capacity && !(ends_ = PyMem_New(Py_ssize_t, static_cast<size_t>(n)))) {
            ends_ = inline_;
            PyErr_NoMemory();
            return false;
        }
        return true;
    }
    void record(Py_ssize_t end) noexcept { ends_[count_++] = end; }
    const Py_ssize_t *begin() const noexcept { return ends_; }
    Py_ssize_t size() const noexcept { return count_; }

private:
    Py_ssize_t inline_[inline_capacity];
    Py_ssize_t *ends_ = inline_;
    Py_ssize_t count_ = 0;
};

// A payload that goes into the parts whole: an exact bytes item of cutoff
// bytes or more (text, even when encoded to bytes, is joined).
inline bool passed_whole(const Payload &p, Py_ssize_t cutoff) noexcept
{
    return p.kind == Kind::item && p.size >= cutoff;
}

// Walks the converted payloads one part at a time. A joined part runs from
// where the last one stopped to the length line of the next payload passed
// whole, or to the end; the same walk sizes a part and then writes it, so
// the two agree.
class PartWalk {
public:
    PartWalk(const Payload *first, const Payload *last, const Ends &ends,
             Py_ssize_t cutoff) noexcept
        : next_(first), end_(ends.begin()), first_(first), last_(last),
          ends_last_(ends.begin() + ends.size()), cutoff_(cutoff)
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
        const Py_ssize_t *end = end_;
        Py_ssize_t size = 0;
        PyObject *stop = nullptr;
        if (whole_) {
            size += 1;  // the line feed after the payload passed whole
            if (writing) {
                *out++ = line_feed;
            }
        }
        for (;;) {
            // Every request has a payload, so at most one ends here.
            if (end != ends_last_ && p == first_ + *end) {
                size += 1;  // the request's terminator
                if (writing) {
                    *out++ = line_feed;
                }
                ++end;
            }
            if (p == last_) {
                break;
            }
            const Payload &x = *p++;
            if (writing) {
                out = write_length(out, x.size);
            } else {
                size += decimal_width(x.size) + 1;
            }
            if (passed_whole(x, cutoff_)) {
                stop = x.object;
                break;
            }
            if (writing) {
                out = write_payload(out, limit, x);
                *out++ = line_feed;
            } else {
                size += x.size + 1;
            }
        }
        if (writing) {
            next_ = p;
            end_ = end;
            whole_ = stop;
        }
        return size;
    }

    // Moved on by write() alone; size() walks the same way without moving.
    mutable const Payload *next_;
    mutable const Py_ssize_t *end_;  // the end of the request that next_ is in
    mutable PyObject *whole_ = nullptr;
    const Payload *const first_;
    const Payload *const last_;
    const Py_ssize_t *const ends_last_;
    const Py_ssize_t cutoff_;
};

// The parts of the converted requests: the list of joined parts and payloads
// passed whole. `total` is the size of all of them, as add_request_size
// summed it.
PyObject *finish_parts(const Payloads &payloads, const Ends &ends, Py_ssize_t total,
                       Py_ssize_t cutoff)
{
    Py_ssize_t whole = 0;
    for (const Payload *p = payloads.begin(); p != payloads.end(); ++p) {
        whole += passed_whole(*p, cutoff);
    }
    Ref parts(PyList_New(2 * whole + 1));
    if (!parts) {
        return nullptr;
    }
    if (whole == 0) {
        // One part, written as encode_pipeline writes its result.
        PyObject *joined = PyBytes_FromStringAndSize(nullptr, total);
        if (!joined) {
            return nullptr;
        }
        PyList_SET_ITEM(parts.get(), 0, joined);
        char *out = PyBytes_AS_STRING(joined);
        char *const limit = out + total;
        const Payload *next = payloads.begin();
        for (const Py_ssize_t *end = ends.begin(); end != ends.begin() + ends.size(); ++end) {
            out = write_blocks(out, limit, next, payloads.begin() + *end);
            next = payloads.begin() + *end;
        }
        return parts.release();
    }
    PartWalk walk(payloads.begin(), payloads.end(), ends, cutoff);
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

PyObject *encode_parts(PyObject *, PyObject *const *argv, Py_ssize_t nargs, PyObject *kwnames)
{
    // Binding faults in the order the reader's functions report them: too
    // many positional arguments, an unknown keyword, a missing argument.
    if (nargs > 1) {
        return raise_parts_binding(nargs, nullptr);
    }
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);  // always str in a vectorcall
        if (PyUnicode_CompareWithASCIIString(key, "cutoff") != 0) {
            return raise_parts_binding(nargs, key);
        }
    }
    if (nargs == 0) {
        return raise_parts_binding(nargs, nullptr);
    }
    Py_ssize_t cutoff = default_cutoff;
    if (nkw && !convert_cutoff(argv[1], &cutoff)) {  // the one keyword there can be
        return nullptr;
    }
    PyObject *commands = argv[0];

    // The conversions and checks of encode_pipeline, on a snapshot that no
    // code can change, even user code that finds it: a tuple. It holds every
    // pair, and so every item, for the call; the tuples of pairs and args
    // cannot change either.
    Ref pairs(PySequence_Tuple(commands));
    if (!pairs) {
        return nullptr;
    }
    Py_ssize_t n = PyTuple_GET_SIZE(pairs.get());
    // Room for the payloads, made once; only room, as each request's own
    // count is what conversion records.
    Py_ssize_t items = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        items += items_of(PyTuple_GET_ITEM(pairs.get(), i));
    }
    Payloads payloads;
    Ends ends;
    if (!payloads.reserve(items) || !ends.reserve(n)) {
        return nullptr;
    }
    GuardCheck guard;
    Py_ssize_t total = 0;
    bool too_large = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *pair = PyTuple_GET_ITEM(pairs.get(), i);
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
            return raise_not_pair(i, pair);
        }
        PyObject *command = PyTuple_GET_ITEM(pair, 0);
        PyObject *args = PyTuple_GET_ITEM(pair, 1);
        const Py_ssize_t first = payloads.size();
        if (!check_command(&command, args) || !convert_request(command, args, payloads, guard)
            || !add_request_size(payloads.begin() + first, payloads.end(), &total,
                                 &too_large)) {
            return note_element(i);
        }
        ends.record(payloads.size());
    }
    if (too_large) {
        return PyErr_NoMemory();
    }
    return finish_parts(payloads, ends, total, cutoff);
}

// --- Module ------------------------------------------------------------------

PyMethodDef pipeline_methods[] = {
    {"encode_pipeline", encode_pipeline, METH_O,
     "encode_pipeline(commands, /)\n--\n\n"
     "The requests of an iterable of (command, args) pairs, back to back in one bytes\n"
     "object: b\"\".join(encode_command(c, a) for c, a in commands), built in one pass."},
    {"encode_parts", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encode_parts)),
     METH_FASTCALL | METH_KEYWORDS,
     "encode_parts($module, commands, /, *, cutoff=8192)\n--\n\n"
     "The requests of encode_pipeline(commands) as a list of bytes objects, for\n"
     "socket.sendmsg() or a transport's writelines(): every bytes payload of at least\n"
     "cutoff bytes is an element of its own, that very object, and what lies between\n"
     "two of them is joined into one bytes object."},
    {nullptr, nullptr, 0, nullptr},
};

// Runs when the runtime has finalised: its objects are gone, so the state
// only forgets them, and a runtime initialised later starts afresh.
void forget_state()
{
    forget_request_constants();
    main_interpreter_id = -1;
}

int pipeline_exec(PyObject *)
{
    PY_INT64_T id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) {
        return -1;
    }
    if (main_interpreter_id == -1) {
        if (Py_AtExit(forget_state) < 0) {
            PyErr_SetString(PyExc_ImportError, "vorn.core.pipeline: too many exit functions");
            return -1;
        }
        main_interpreter_id = id;
    } else if (main_interpreter_id != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded "
                        "into one interpreter per process.");
        return -1;
    }
    return make_request_constants() ? 0 : -1;
}

PyModuleDef_Slot pipeline_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(pipeline_exec)},
#if PY_VERSION_HEX >= 0x030C0000
    // 3.12+: process-wide state, so no other interpreter may load the module.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef pipeline_def = {
    PyModuleDef_HEAD_INIT,
    /* m_name */ "vorn.core.pipeline",
    /* m_doc */ "Encodes many commands into one buffer.",
    /* m_size */ 0,
    /* m_methods */ pipeline_methods,
    /* m_slots */ pipeline_slots,
    /* m_traverse */ nullptr,
    /* m_clear */ nullptr,
    /* m_free */ nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_pipeline(void)
{
    return PyModuleDef_Init(&pipeline_def);
}
