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
// with every fault a ProtocolError (a ValueError) naming it and its byte
// offset. RequestReader runs the same grammar (grammar.hpp) over a stream
// that may stop at any byte and go on when more is fed. Between calls it
// keeps bytes and positions only: the bytes of the request not yet complete,
// in its own buffer or in an exact bytes object that was fed (read in place),
// and where the grammar stands. The payload objects of a request are made
// together when it is handed out. Two exceptions save work: a large payload
// cut short gets its bytes object once half of it has arrived, and the rest
// is written straight into it (that object is the reader's alone until the
// request is handed out); and the short first payload of a recent request,
// an immutable bytes already handed out, is kept to serve the next request
// whose command is the same.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "bind.hpp"
#include "payloads.hpp"
#include "stream.hpp"

#include <cstring>

namespace {

// User code can run in this module only where the interpreter calls it: a
// fed object's buffer export and release (feed, split_request), a limit's
// __index__ (RequestReader(), split_request), and a collection, with its
// finalizers, started by the allocation of a list or a tuple. Arguments are
// bound as strong references before any of these. The grammar reads only
// bytes that no user code can change meanwhile: the reader's own, an exact
// bytes object, or an exported buffer read before anything that can collect
// is allocated. Handing a request out runs under `busy`, which refuses any
// call back into the same reader, and changes the reader only once every
// object it returns is made.

// --- Module state ------------------------------------------------------------

constexpr const char *reader_texts[] = {"max_payload", "max_blocks"};
constexpr const char *feed_texts[] = {"data"};
constexpr const char *split_texts[] = {"data", "max_payload", "max_blocks"};

struct WireState {
    PyObject *protocol_error;  // strong
    // strong, each: the interned texts of reader_texts, feed_texts and
    // split_texts, in this order
    PyObject *names[6];
};

WireState *module_state(PyObject *module)
{
    return static_cast<WireState *>(PyModule_GetState(module));
}

WireState *type_state(PyTypeObject *type)
{
    return static_cast<WireState *>(PyType_GetModuleState(type));
}

Signature reader_signature(WireState *state)
{
    return {"RequestReader", reader_texts, state->names, 2, 0, 0, 0, Wording::but_given};
}

Signature feed_signature(WireState *state)
{
    return {"feed", feed_texts, state->names + 2, 1, 0, 1, 1, Wording::but_given};
}

Signature split_signature(WireState *state)
{
    return {"split_request", split_texts, state->names + 3, 3, 0, 1, 1, Wording::but_given};
}

// --- Faults ------------------------------------------------------------------

[[gnu::cold, gnu::noinline]] PyObject *raise_busy()
{
    PyErr_SetString(PyExc_RuntimeError, "reentrant call inside a RequestReader");
    return nullptr;
}

// --- Limits ------------------------------------------------------------------

// A limit is None or an integer of at least 0, as operator.index gives it,
// and is a limit whatever its size: one past every length a line can hold
// (2**64 or more) is kept as `unlimited`, which no length reaches either.
bool convert_limit(PyObject *value, const char *name, Length *limit)
{
    constexpr const char *expected = "an integer or None";
    Py_ssize_t n = 0;
    if (!value || value == Py_None) {
        *limit = unlimited;
        return true;
    }
    if (!PyIndex_Check(value)) {
        return convert_size(value, name, expected, &n);  // raises its TypeError
    }
    Ref index(PyNumber_Index(value));  // the one call of __index__
    if (!index || !convert_size(index.get(), name, expected, &n)) {
        return false;
    }
    if (n < PY_SSIZE_T_MAX) {
        *limit = static_cast<Length>(n);
        return true;
    }
    // clamped: the exact value, up to the largest a Length holds
    *limit = PyLong_AsUnsignedLongLong(index.get());
    if (*limit == unlimited && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
            return false;
        }
        PyErr_Clear();
    }
    return true;
}

bool convert_limits(Ref *values, Limits *limits)
{
    return convert_limit(values[0].get(), "max_payload", &limits->max_payload)
           && convert_limit(values[1].get(), "max_blocks", &limits->max_blocks);
}

// --- split_request -----------------------------------------------------------

// A request of up to this many blocks read whole in one run has its objects
// made as it is read; a larger one, or one read in several runs, is walked
// again once it is complete.
constexpr Length made_as_read = 16;

PyObject *split_request(PyObject *module, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames)
{
    WireState *state = module_state(module);
    Ref values[3];
    Limits limits;
    if (!bind_vector(split_signature(state), args, nargs, kwnames, values)
        || !convert_limits(values + 1, &limits)) {
        return nullptr;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(values[0].get(), &view, PyBUF_SIMPLE) < 0) {
        return nullptr;
    }
    const char *data = static_cast<const char *>(view.buf);
    Scan scan{};
    Fault fault{};
    Py_ssize_t pos = 0;
    PyObject *made[made_as_read];
    Cutter cutter{made, nullptr, made_as_read, nullptr, 0, nullptr};
    Stop stop = Grammar<Cutter>(scan, limits, data, 0, true, fault, &cutter).run(&pos, view.len);
    if (stop == Stop::complete && pos != view.len) {
        fault = Fault{FaultKind::trailing, pos, 0, 0, 0};
        stop = Stop::fault;
    }
    PyObject *request = nullptr;
    if (stop == Stop::complete) {
        request = cutter.over ? cut_out(data, 0, scan.blocks, false, nullptr, 0, nullptr)
                              : request_of(cutter, 0);
    }
    cutter.release();
    PyBuffer_Release(&view);
    if (stop == Stop::fault) {
        return raise_fault(state->protocol_error, fault);
    }
    return request;
}

// --- RequestReader -----------------------------------------------------------

struct Reader {
    PyObject_HEAD
    Limits limits;
    Scan scan;
    // The stream's fault: kind none until the stream breaks, and then raised
    // by every call.
    Fault fault;
    // The bytes kept of the request not handed out yet: all of them but
    // those of its filled payloads. request_at is the request's offset.
    Stream s;
    long long request_at;
    Fills fills;
    PyObject *command;   // strong: a recent request's short first payload, or null
    bool busy;           // a request is being handed out; user code may run
};

PyObject *protocol_error(Reader *r)
{
    return type_state(Py_TYPE(r))->protocol_error;
}

// Once the stream is known to be malformed, nothing in it can be read any
// more: everything but the fault goes at once.
PyObject *break_stream(Reader *r, const Fault &fault)
{
    r->fault = fault;
    r->fills.release();
    Py_CLEAR(r->command);
    r->s.clear();
    return raise_fault(protocol_error(r), fault);
}

// Runs the grammar over what has arrived, unless the current request is
// complete already or a payload is still being filled. A run that starts a
// request makes its objects in `fresh`, if given; `fresh` is left `over` if
// they must be made by walking the request once it is complete. A failed
// allocation leaves the reader as it was.
[[gnu::always_inline]] inline Stop advance(Reader *r, bool final, Cutter *fresh = nullptr)
{
    if (r->scan.state == State::complete) {
        if (fresh) {
            fresh->over = true;
        }
        return Stop::complete;
    }
    if (r->fills.missing) {
        if (!final) {
            return Stop::more;
        }
        r->fault = Fault{FaultKind::runs_past, r->scan.line, r->scan.size, 0, 0};
        return Stop::fault;
    }
    Cutter *sink = r->scan.state == State::block && r->scan.blocks == 0 ? fresh : nullptr;
    if (fresh && !sink) {
        fresh->over = true;  // only a run that starts the request makes its objects
    }
    Stop stop = Grammar<Cutter>(r->scan, r->limits, r->s.data, r->s.base, final, r->fault, sink)
                    .run(&r->s.pos, r->s.len);
    if (sink && stop != Stop::complete) {
        sink->release();
    }
    if (stop == Stop::failed) {
        // Only a run that starts a request makes objects: it starts again.
        r->scan.next_request();
        r->s.pos = r->s.start;
    } else if (stop == Stop::more) {
        r->fills.start(r->scan, r->s);
        r->s.settle(true);
    }
    return stop;
}

// The next complete request, or with `offsets` (offset, block offsets,
// payloads): a new reference. Null with *waiting set while no request is
// complete; null with an exception otherwise, and then the reader is as it
// was, or the stream is broken for good.
[[gnu::always_inline]] inline PyObject *next_request(Reader *r, bool offsets, bool *waiting)
{
    if (r->busy) {
        return raise_busy();
    }
    if (r->fault.kind != FaultKind::none) {
        return raise_fault(protocol_error(r), r->fault);
    }
    PyObject *payloads[made_as_read];
    PyObject *block_offsets[made_as_read];
    Cutter fresh{payloads, offsets ? block_offsets : nullptr, made_as_read, nullptr, 0, &r->command};
    switch (advance(r, false, &fresh)) {
    case Stop::more:
        *waiting = true;
        return nullptr;
    case Stop::fault:
        return break_stream(r, r->fault);
    case Stop::failed:
        return nullptr;
    case Stop::complete:
        break;
    }
    r->busy = true;  // making the lists may collect, and run a finalizer
    PyObject *request = fresh.over ? cut_out(r->s.data + r->s.start, r->request_at, r->scan.blocks,
                                             offsets, r->fills.items, r->fills.count, &r->command)
                                   : request_of(fresh, r->request_at);
    fresh.release();
    r->busy = false;
    if (!request) {
        return nullptr;  // out of memory: the request stays the next one
    }
    if (r->fills.count) {
        r->fills.clear();
    }
    r->s.start = r->s.pos;
    r->request_at = r->s.base + r->s.pos;
    r->scan.next_request();
    r->s.settle(false);
    return request;
}

// METH_FASTCALL rather than METH_NOARGS: the interpreter's call of a bound
// fast-call method is the quicker one, and gets() is called once per request.
PyObject *reader_gets(PyObject *self, PyObject *const *, Py_ssize_t nargs)
{
    if (nargs != 0) {
        return raise_no_arguments("gets", nargs);
    }
    bool waiting = false;
    PyObject *request = next_request(reinterpret_cast<Reader *>(self), false, &waiting);
    if (!request && waiting) {
        Py_RETURN_FALSE;
    }
    return request;
}

PyObject *reader_gets_with_offsets(PyObject *self, PyObject *const *, Py_ssize_t nargs)
{
    if (nargs != 0) {
        return raise_no_arguments("gets_with_offsets", nargs);
    }
    bool waiting = false;
    PyObject *located = next_request(reinterpret_cast<Reader *>(self), true, &waiting);
    if (!located && waiting) {
        Py_RETURN_FALSE;
    }
    return located;
}

PyObject *reader_next(PyObject *self)
{
    bool waiting = false;
    // null without an exception while waiting: the iteration stops
    return next_request(reinterpret_cast<Reader *>(self), false, &waiting);
}

PyObject *reader_feed(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    Reader *r = reinterpret_cast<Reader *>(self);
    Ref data;
    if (nargs == 1 && !kwnames) {
        data = Ref(Py_NewRef(args[0]));
    } else if (!bind_vector(feed_signature(type_state(Py_TYPE(r))), args, nargs, kwnames,
                            &data)) {
        return nullptr;
    }
    if (r->busy) {
        return raise_busy();
    }
    Py_buffer view;
    if (PyObject_GetBuffer(data.get(), &view, PyBUF_SIMPLE) < 0) {
        return nullptr;
    }
    // The reader is read only now: the export may have run user code that
    // used it. What a filled payload lacks goes straight into it, and the
    // stream keeps the rest; nothing changes on failure. Nothing after a
    // fault can ever be read: then the data is not kept (and nothing is filled).
    const char *bytes = static_cast<const char *>(view.buf);
    Py_ssize_t direct = view.len < r->fills.missing ? view.len : r->fills.missing;
    bool taken = r->fault.kind != FaultKind::none || direct == view.len
                 || r->s.take_in(data.get(), bytes + direct, view.len - direct);
    if (taken) {
        r->fills.fill(bytes, direct);
    }
    PyBuffer_Release(&view);
    if (!taken) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *reader_finish(PyObject *self, PyObject *)
{
    Reader *r = reinterpret_cast<Reader *>(self);
    if (r->busy) {
        return raise_busy();
    }
    if (r->fault.kind != FaultKind::none) {
        return raise_fault(protocol_error(r), r->fault);
    }
    if (r->s.start == r->s.len) {
        // Nothing kept (a request's length lines always are): the stream
        // ends between requests.
        Py_RETURN_NONE;
    }
    if (advance(r, true) == Stop::fault) {
        return break_stream(r, r->fault);
    }
    // Complete, and kept for gets(): ending the stream here is the error.
    return raise_fault(protocol_error(r), Fault{FaultKind::not_read, r->request_at, 0, 0, 0});
}

PyObject *reader_new(PyTypeObject *type, PyObject *args, PyObject *kwds)
{
    Ref values[2];
    Limits limits;
    if (!bind_tuple(reader_signature(type_state(type)), args, kwds, values)
        || !convert_limits(values, &limits)) {
        return nullptr;
    }
    // tp_alloc zeroes the object: no fault, nothing kept, the grammar at the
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
    r->fills.release();
    Py_CLEAR(r->command);
    r->s.clear();
    type->tp_free(self);
    Py_DECREF(type);  // instances of a heap type own a reference to it
}

// --- Module ------------------------------------------------------------------

PyDoc_STRVAR(split_request_doc,
             "split_request(data, *, max_payload=None, max_blocks=None)\n--\n\n"
             "Return the payloads of data, which must be exactly one complete request.\n\n"
             "Raises ProtocolError (a ValueError) for malformed data, naming what is\n"
             "wrong and its byte offset (also its offset attribute), and for a payload\n"
             "longer than max_payload bytes or a request of more than max_blocks blocks.");

PyDoc_STRVAR(reader_doc,
             "RequestReader(*, max_payload=None, max_blocks=None)\n--\n\n"
             "Incremental reader for a stream of requests.\n\n"
             "feed() bytes as they arrive, split anywhere; gets() returns the next\n"
             "complete request's payloads, or False until enough bytes are there, and\n"
             "iterating yields the complete requests the reader holds. A malformed\n"
             "stream raises ProtocolError (a ValueError) with the fault's stream offset\n"
             "in its message and its offset attribute; every later call raises it again.\n"
             "A length above max_payload, or a block beyond max_blocks in one request,\n"
             "is an error as soon as its length line is read.\n\n"
             "The reader holds at most about three times the bytes fed and not yet\n"
             "returned, whatever a length line announces; with the default limits\n"
             "(None) that is all an untrusted peer can make it hold. A request it\n"
             "returns costs more: a list item and a bytes object per block.");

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
             "Raises ProtocolError if bytes are left that gets() has not returned: an\n"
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

PyDoc_STRVAR(protocol_error_doc,
             "A stream or request that breaks the format.\n\n"
             "offset is the stream offset of the fault, counted from the stream's\n"
             "first byte.");

// Everything lives in the module object, its state and its type: each
// interpreter that imports the module gets its own, and nothing is shared.
int wire_exec(PyObject *module)
{
    WireState *state = module_state(module);
    if (!intern_names(reader_signature(state)) || !intern_names(feed_signature(state))
        || !intern_names(split_signature(state))) {
        return -1;
    }
    // Each one raised is given its offset as an attribute.
    PyObject *error = PyErr_NewExceptionWithDoc("vorn.core.wire.ProtocolError",
                                                protocol_error_doc, PyExc_ValueError, nullptr);
    if (!error) {
        return -1;
    }
    state->protocol_error = error;  // owned by the state from here on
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
    WireState *state = module_state(module);
    Py_VISIT(state->protocol_error);
    for (PyObject *name : state->names) {
        Py_VISIT(name);
    }
    return 0;
}

int wire_clear(PyObject *module)
{
    WireState *state = module_state(module);
    Py_CLEAR(state->protocol_error);
    for (PyObject *&name : state->names) {
        Py_CLEAR(name);
    }
    return 0;
}

void wire_free(void *module)
{
    wire_clear(static_cast<PyObject *>(module));
}

PyModuleDef_Slot wire_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(wire_exec)},
#ifdef Py_mod_multiple_interpreters  // from 3.12 on
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
    {0, nullptr},
};

PyDoc_STRVAR(wire_doc,
             "Read requests in the format that encode_command writes.\n\n"
             "split_request takes exactly one complete request; RequestReader takes a\n"
             "stream of requests arriving in pieces. Both raise ProtocolError for\n"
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
