// vorn.core.send: a request given as parts, sent whole on a socket.
//
// In Python terms, send_parts behaves like:
//
//     def send_parts(sock, parts):
//         views = [memoryview(p).cast("B") for p in tuple(parts)]   # held to the end
//         deadline = time.monotonic() + sock.gettimeout()           # if it has one
//         while any(views):
//             sent = sock.sendmsg(views[:IOV_MAX])   # TimeoutError once past the deadline
//             views = what is left of views after `sent` bytes
//
// For a socket whose sendmsg is the socket type's own, the loop runs here, on
// the socket's descriptor, with the interpreter lock released around each
// system call; any other object with a sendmsg method is handed to the same
// loop written in Python (vorn._send.send_generic).

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "format.hpp"
#include "snapshot.hpp"

namespace {

// The most buffers one sendmsg() takes.
#ifdef IOV_MAX
constexpr Py_ssize_t iov_max = IOV_MAX;
#else
constexpr Py_ssize_t iov_max = 16;  // the least that POSIX allows
#endif

// Parts held in place, without a scratch allocation.
constexpr Py_ssize_t inline_parts = 8;

// --- Module state ------------------------------------------------------------

// The socket type and the methods of its own that the loop relies on, each
// strong; one set per module object, so per interpreter.
struct State {
    PyTypeObject *socket_type;  // _socket.socket
    PyObject *sendmsg;          // its method descriptors
    PyObject *fileno;
    PyObject *gettimeout;
    PyObject *str_sendmsg;
    // The version tag of the last socket subclass found to keep sendmsg as
    // the socket type's: a type changed since has another tag, and tags are
    // never reused, so a match needs no lookup. 0 for none.
    unsigned int kept_version;
};

State *state_of(PyObject *module)
{
    return static_cast<State *>(PyModule_GetState(module));
}

// --- Error helpers -----------------------------------------------------------

[[gnu::cold, gnu::noinline]] bool raise_timeout()
{
    PyErr_SetString(PyExc_TimeoutError, "timed out");
    return false;
}

[[gnu::cold, gnu::noinline]] bool raise_errno(int err)
{
    errno = err;
    PyErr_SetFromErrno(PyExc_OSError);
    return false;
}

[[gnu::cold, gnu::noinline]] PyObject *raise_count(Py_ssize_t given)
{
    PyErr_Format(PyExc_TypeError, "send_parts() takes exactly 2 arguments (%zd given)", given);
    return nullptr;
}

// --- Which objects the native loop serves ------------------------------------

// 1 if sock is a socket that sends with the socket type's own sendmsg, so
// that writing to its descriptor here is what its sendmsg would do; 0 for
// anything else (an SSL socket, a wrapper, a fake); -1 with an exception.
int sends_natively(State *state, PyObject *sock)
{
    PyTypeObject *type = Py_TYPE(sock);
    if (type == state->socket_type) {
        return 1;  // _socket.socket: immutable, no instance dict
    }
    if (type->tp_version_tag != 0 && type->tp_version_tag == state->kept_version) {
        return 1;
    }
    if (!PyType_IsSubtype(type, state->socket_type)) {
        return 0;
    }
    if (type->tp_getattro == PyObject_GenericGetAttr && type->tp_dictoffset == 0) {
        // socket.socket and subclasses like it: no instance dict and the
        // default lookup, so sendmsg is what the type has
        Ref found(PyObject_GetAttr(reinterpret_cast<PyObject *>(type), state->str_sendmsg));
        if (!found) {
            return -1;
        }
        if (found.get() != state->sendmsg) {
            return 0;
        }
        state->kept_version = type->tp_version_tag;
        return 1;
    }
    // Any other subclass: its bound sendmsg must be the type's own method
    // bound to this very socket.
    Ref bound(PyObject_GetAttr(sock, state->str_sendmsg));
    if (!bound) {
        return -1;
    }
    Ref own(Py_TYPE(state->sendmsg)->tp_descr_get(state->sendmsg, sock,
                                                   reinterpret_cast<PyObject *>(type)));
    if (!own) {
        return -1;
    }
    return PyObject_RichCompareBool(bound.get(), own.get(), Py_EQ);
}

// The socket's descriptor as its fileno() gives it (-1 once closed).
bool socket_fd(State *state, PyObject *sock, int *fd)
{
    Ref number(PyObject_Vectorcall(state->fileno, &sock, 1, nullptr));
    if (!number) {
        return false;
    }
    long value = PyLong_AsLong(number.get());
    if (value == -1 && PyErr_Occurred()) {
        return false;
    }
    *fd = static_cast<int>(value);
    return true;
}

// The socket's timeout in seconds: negative for none (a blocking socket),
// 0 for a non-blocking one.
bool socket_timeout(State *state, PyObject *sock, double *seconds)
{
    Ref timeout(PyObject_Vectorcall(state->gettimeout, &sock, 1, nullptr));
    if (!timeout) {
        return false;
    }
    if (timeout.get() == Py_None) {
        *seconds = -1.0;
        return true;
    }
    *seconds = PyFloat_AsDouble(timeout.get());
    return !(*seconds == -1.0 && PyErr_Occurred());
}

// --- The parts, held for the whole call -------------------------------------

// The call's own snapshot of the parts, then one buffer per part, held until
// the call ends and released on every path; iov[i] spans what is left of
// part i.
class Parts {
public:
    Parts() noexcept = default;
    Parts(const Parts &) = delete;
    Parts &operator=(const Parts &) = delete;
    ~Parts()
    {
        // For exact bytes, whose type has no release hook, this is a decref.
        for (Py_ssize_t i = 0; i < acquired_; ++i) {
            PyBuffer_Release(&views_[i]);
        }
        for (Py_ssize_t i = acquired_; i < count; ++i) {
            Py_XDECREF(views_[i].obj);  // taken, not acquired
        }
        if (views_ != inline_views_) {
            PyMem_Free(views_);
        }
    }

    // A strong reference to every item of an exact list or tuple, read in one
    // go with no code of the caller's running, or of a tuple made from any
    // other iterable; then every part's buffer.
    bool take(PyObject *parts)
    {
        Ref made;
        if (!PyList_CheckExact(parts) && !PyTuple_CheckExact(parts)) {
            made = Ref(PySequence_Tuple(parts));
            if (!made) {
                return false;
            }
            parts = made.get();
        }
        Py_ssize_t size = PySequence_Fast_GET_SIZE(parts);
        if (size > inline_parts && !allocate(size)) {
            return false;
        }
        PyObject **items = PySequence_Fast_ITEMS(parts);
        for (; count < size; ++count) {
            views_[count].obj = Py_NewRef(items[count]);
        }
        return acquire();
    }

    iovec *iov = inline_iov_;
    Py_ssize_t count = 0;  // views_[0, count) hold a part

private:
    bool allocate(Py_ssize_t size)
    {
        constexpr size_t each = sizeof(Py_buffer) + sizeof(iovec);
        void *block = static_cast<size_t>(size) <= PY_SSIZE_T_MAX / each
                          ? PyMem_Malloc(static_cast<size_t>(size) * each)
                          : nullptr;
        if (!block) {
            PyErr_NoMemory();
            return false;
        }
        views_ = static_cast<Py_buffer *>(block);
        iov = reinterpret_cast<iovec *>(views_ + size);
        return true;
    }

    // A part's buffer hook may run code that changes the caller's list; the
    // snapshot stays as it was taken.
    bool acquire()
    {
        for (; acquired_ < count; ++acquired_) {
            Py_buffer &view = views_[acquired_];
            PyObject *part = view.obj;  // the snapshot's reference
            if (PyBytes_CheckExact(part)) {
                // fast path: bytes cannot change; the reference is all it needs
                view.buf = PyBytes_AS_STRING(part);
                view.len = PyBytes_GET_SIZE(part);
            } else {
                // Held until the end: a bytearray cannot be resized meanwhile.
                bool failed = PyObject_GetBuffer(part, &view, PyBUF_SIMPLE) < 0;
                Py_DECREF(part);  // the buffer holds its own
                if (failed) {
                    view.obj = nullptr;
                    return false;
                }
            }
            iov[acquired_] = {view.buf, static_cast<size_t>(view.len)};
        }
        return true;
    }

    Py_ssize_t acquired_ = 0;  // views_[0, acquired_) are buffers
    Py_buffer *views_ = inline_views_;
    Py_buffer inline_views_[inline_parts];
    iovec inline_iov_[inline_parts];
};

// --- The send loop -------------------------------------------------------------

double monotonic_seconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Waits until fd takes more bytes, or raises TimeoutError at the deadline.
bool wait_writable(int fd, double deadline)
{
    for (;;) {
        double left = deadline - monotonic_seconds();
        if (left <= 0) {
            return raise_timeout();
        }
        // whole milliseconds, rounded up, so that the wait never ends early
        double ms = left * 1e3 + 1;
        pollfd entry = {fd, POLLOUT, 0};
        int ready;
        Py_BEGIN_ALLOW_THREADS
        ready = poll(&entry, 1, ms < INT_MAX ? static_cast<int>(ms) : INT_MAX);
        Py_END_ALLOW_THREADS
        if (ready > 0) {
            return true;
        }
        if (ready < 0) {
            if (errno != EINTR) {
                return raise_errno(errno);
            }
            if (PyErr_CheckSignals() < 0) {
                return false;
            }
        }
    }
}

// Drops `sent` bytes from the front of iov[*next, count), and the empty
// parts that follow them.
void advance(iovec *iov, Py_ssize_t count, Py_ssize_t *next, size_t sent)
{
    Py_ssize_t i = *next;
    for (; i < count && sent >= iov[i].iov_len; ++i) {
        sent -= iov[i].iov_len;
    }
    assert(i < count || sent == 0);
    if (i < count) {
        iov[i].iov_base = static_cast<char *>(iov[i].iov_base) + sent;
        iov[i].iov_len -= sent;
    }
    *next = i;
}

// The socket's timeout as a deadline for the whole call, learnt the first
// time a send falls short: until then it cannot matter, as a blocking
// socket's send takes every byte and a non-blocking one's never waits.
struct Deadline {
    double timeout = -1.0;  // seconds; negative: none
    double at = 0.0;
    bool known = false;

    bool learn(State *state, PyObject *sock)
    {
        if (!known && !socket_timeout(state, sock, &timeout)) {
            return false;
        }
        if (!known) {
            at = monotonic_seconds() + timeout;
            known = true;
        }
        return true;
    }

    bool passed() const { return timeout > 0 && monotonic_seconds() >= at; }
};

// Sends iov[0, count) whole and in order on sock's descriptor. A socket with
// a timeout has a non-blocking descriptor: the loop tries first and waits for
// room only when the kernel has none, until the deadline.
//
// A sender faster than its reader fills the socket buffer and sleeps, in the
// kernel or in poll(), until the reader has drained it to about a quarter.
// Retrying without sleeping for a few tens of microseconds sends sooner, but
// end to end it gained a few percent against a slow reader for up to a third
// more CPU time, and nothing against a reader that keeps up: the loop sleeps
// when the kernel says so.
bool send_all(State *state, PyObject *sock, iovec *iov, Py_ssize_t count)
{
    int fd;
    if (!socket_fd(state, sock, &fd)) {
        return false;
    }
    Deadline deadline;
    Py_ssize_t next = 0;
    advance(iov, count, &next, 0);
    while (next < count) {
        ssize_t sent;
        if (count - next == 1) {
            // one buffer left: send() spares the kernel reading a vector
            Py_BEGIN_ALLOW_THREADS
            sent = send(fd, iov[next].iov_base, iov[next].iov_len, 0);
            Py_END_ALLOW_THREADS
        } else {
            msghdr message = {};
            message.msg_iov = iov + next;
            message.msg_iovlen = static_cast<size_t>(count - next < iov_max ? count - next : iov_max);
            Py_BEGIN_ALLOW_THREADS
            sent = sendmsg(fd, &message, 0);
            Py_END_ALLOW_THREADS
        }
        if (sent >= 0) {
            advance(iov, count, &next, static_cast<size_t>(sent));
            if (next == count) {
                break;
            }
            // A send cut short, by a signal or a full buffer: run the
            // handlers, as sendall does, and keep to the deadline.
            if (PyErr_CheckSignals() < 0 || !deadline.learn(state, sock)) {
                return false;
            }
            if (deadline.passed()) {
                return raise_timeout();
            }
        } else if (errno == EINTR) {
            if (PyErr_CheckSignals() < 0) {
                return false;
            }
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            int err = errno;
            if (!deadline.learn(state, sock)) {
                return false;
            }
            if (deadline.timeout <= 0) {
                return raise_errno(err);  // a non-blocking socket, as sendall raises
            }
            if (!wait_writable(fd, deadline.at)) {
                return false;
            }
        } else {
            return raise_errno(errno);
        }
        // Signal handlers and other threads ran meanwhile: a socket closed
        // since has no descriptor, and its number may be another file's now.
        if (!socket_fd(state, sock, &fd)) {
            return false;
        }
    }
    return true;
}

// --- send_parts ----------------------------------------------------------------

PyObject *send_generic(PyObject *sock, PyObject *parts)
{
    Ref module(PyImport_ImportModule("vorn._send"));
    if (!module) {
        return nullptr;
    }
    Ref generic(PyObject_GetAttrString(module.get(), "send_generic"));
    if (!generic) {
        return nullptr;
    }
    PyObject *args[] = {sock, parts};
    return PyObject_Vectorcall(generic.get(), args, 2, nullptr);
}

PyObject *send_parts(PyObject *module, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 2) {
        return raise_count(nargs);
    }
    PyObject *sock = args[0], *parts = args[1];
    State *state = state_of(module);
    int native = sends_natively(state, sock);
    if (native < 0) {
        return nullptr;
    }
    if (native == 0) {
        // The Python loop gets a tuple it cannot have changed under it.
        Ref snapshot(snapshot_tuple(parts));
        return snapshot ? send_generic(sock, snapshot.get()) : nullptr;
    }
    // The call's own snapshot: nothing that runs later (a part's buffer
    // hook, a signal handler, another thread) can change what is sent.
    Parts snapshot;
    if (!snapshot.take(parts) || !send_all(state, sock, snapshot.iov, snapshot.count)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// --- Module ----------------------------------------------------------------------

PyMethodDef send_methods[] = {
    {"send_parts", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(send_parts)),
     METH_FASTCALL,
     "send_parts($module, sock, parts, /)\n--\n\n"
     "Send every byte of parts, an iterable of bytes-like objects, in order on sock.\n\n"
     "The parts go to the kernel as they are, up to IOV_MAX of them per sendmsg()\n"
     "call, and each part's buffer is held until the call ends. The socket's timeout\n"
     "bounds the whole call, as with socket.sendall(). Errors are the socket's own;\n"
     "after one, how much was sent is unknown. An object that is not a socket is\n"
     "sent to through its own sendmsg() method."},
    {nullptr, nullptr, 0, nullptr},
};

int send_exec(PyObject *module)
{
    State *state = state_of(module);
    Ref socket_module(PyImport_ImportModule("_socket"));
    if (!socket_module) {
        return -1;
    }
    Ref type(PyObject_GetAttrString(socket_module.get(), "socket"));
    if (!type) {
        return -1;
    }
    if (!PyType_Check(type.get())) {
        PyErr_SetString(PyExc_ImportError, "_socket.socket is not a type");
        return -1;
    }
    state->str_sendmsg = PyUnicode_InternFromString("sendmsg");
    if (!state->str_sendmsg) {
        return -1;
    }
    state->sendmsg = PyObject_GetAttr(type.get(), state->str_sendmsg);
    state->fileno = state->sendmsg ? PyObject_GetAttrString(type.get(), "fileno") : nullptr;
    state->gettimeout = state->fileno ? PyObject_GetAttrString(type.get(), "gettimeout") : nullptr;
    if (!state->gettimeout) {
        return -1;
    }
    state->socket_type = reinterpret_cast<PyTypeObject *>(type.release());
    return 0;
}

int send_traverse(PyObject *module, visitproc visit, void *arg)
{
    State *state = state_of(module);
    Py_VISIT(state->socket_type);
    Py_VISIT(state->sendmsg);
    Py_VISIT(state->fileno);
    Py_VISIT(state->gettimeout);
    return 0;
}

int send_clear(PyObject *module)
{
    State *state = state_of(module);
    Py_CLEAR(state->socket_type);
    Py_CLEAR(state->sendmsg);
    Py_CLEAR(state->fileno);
    Py_CLEAR(state->gettimeout);
    Py_CLEAR(state->str_sendmsg);
    return 0;
}

void send_free(void *module)
{
    send_clear(static_cast<PyObject *>(module));
}

PyModuleDef_Slot send_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(send_exec)},
#ifdef Py_mod_multiple_interpreters  // 3.12+
    // Everything lives in the module's state: each interpreter has its own.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef send_def = {
    PyModuleDef_HEAD_INIT,
    /* m_name */ "vorn.core.send",
    /* m_doc */ "Sends a request given as parts whole on a socket.",
    /* m_size */ sizeof(State),
    /* m_methods */ send_methods,
    /* m_slots */ send_slots,
    /* m_traverse */ send_traverse,
    /* m_clear */ send_clear,
    /* m_free */ send_free,
};

}  // namespace

PyMODINIT_FUNC PyInit_send(void)
{
    return PyModuleDef_Init(&send_def);
}
