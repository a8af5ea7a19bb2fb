// The objects of a request that the grammar read whole, made together when
// it is handed out: its payloads, and the stream offsets of its blocks.

#ifndef VORN_CORE_PAYLOADS_HPP
#define VORN_CORE_PAYLOADS_HPP

#include "grammar.hpp"

#include <cstring>
#include <iterator>

namespace {

// A payload of the current request filled in its own bytes object.
struct Fill {
    PyObject *payload;  // strong
    Length block;       // its index in the request
};

// Requests in a stream mostly repeat a few commands: a request's first
// payload equal to the one kept is that same (immutable) bytes object.
constexpr Py_ssize_t shared_command = 32;

// Makes the objects of one request as cut_request walks it: payloads into
// items[0, count), with offsets their stream offsets into items[count, 2 *
// count). Every object is a bytes or an int, whose allocation runs no user
// code; the walk reads the bytes before anything that can collect is made.
struct Cutter {
    PyObject **items;
    Length count;
    bool offsets;
    const Fill *fills;
    Py_ssize_t fill_count;
    PyObject **command;  // strong, in the reader: the kept command, or null
    Py_ssize_t next_fill = 0;
    Length made = 0;  // items[0, made) and their offsets are set

    bool elsewhere(Length index) const noexcept
    {
        return next_fill < fill_count && fills[next_fill].block == index;
    }

    PyObject *payload(const Block &b)
    {
        if (!b.payload) {
            return Py_NewRef(fills[next_fill++].payload);
        }
        Py_ssize_t size = static_cast<Py_ssize_t>(b.size);
        PyObject *kept = command ? *command : nullptr;
        if (b.index == 0 && kept && PyBytes_GET_SIZE(kept) == size
            && std::memcmp(PyBytes_AS_STRING(kept), b.payload, static_cast<size_t>(size)) == 0) {
            return Py_NewRef(kept);
        }
        PyObject *made_now = PyBytes_FromStringAndSize(b.payload, size);
        if (made_now && b.index == 0 && command && size <= shared_command) {
            Py_XSETREF(*command, Py_NewRef(made_now));
        }
        return made_now;
    }

    bool take(const Block &b)
    {
        PyObject *item = payload(b);
        if (!item) {
            return false;
        }
        items[b.index] = item;
        if (offsets && !(items[count + b.index] = PyLong_FromLongLong(b.line))) {
            Py_DECREF(item);
            return false;
        }
        made = b.index + 1;
        return true;
    }

    void release() noexcept
    {
        for (Length i = 0; i < made; ++i) {
            Py_DECREF(items[i]);
            if (offsets) {
                Py_DECREF(items[count + i]);
            }
        }
        made = 0;
    }
};

// A new list of items[0, count), which it takes over; null on failure, and
// then the items stay the caller's.
PyObject *list_of(PyObject **items, Length count)
{
    PyObject *list = PyList_New(static_cast<Py_ssize_t>(count));
    if (list) {
        std::memcpy(reinterpret_cast<PyListObject *>(list)->ob_item, items,
                    static_cast<size_t>(count) * sizeof(PyObject *));
    }
    return list;
}

// The request that starts at `data` (stream offset `at`) and that the
// grammar read whole, `count` blocks: its payloads, or with `offsets`
// (at, block offsets, payloads). Null with an exception on failure.
PyObject *make_request(const char *data, long long at, Length count, bool offsets,
                       const Fill *fills, Py_ssize_t fill_count, PyObject **command)
{
    if (count > static_cast<Length>(PY_SSIZE_T_MAX) / sizeof(PyObject *) / 2) {
        return PyErr_NoMemory();
    }
    // The common request fits on the stack; a larger one takes one scratch array.
    PyObject *local[2 * 16];
    size_t slots = static_cast<size_t>(count) * (offsets ? 2 : 1);
    PyObject **items = slots <= std::size(local) ? local : PyMem_New(PyObject *, slots);
    if (!items) {
        return PyErr_NoMemory();
    }
    Cutter cutter{items, count, offsets, fills, fill_count, command};
    Ref result;
    if (cut_request(data, at, cutter)) {
        Ref payloads(list_of(items, count));
        cutter.made = payloads ? 0 : cutter.made;  // handed over to the list
        if (payloads && offsets) {
            // the offsets are the only items left to release on failure
            Ref located(list_of(items + count, count));
            Ref first(located ? PyLong_FromLongLong(at) : nullptr);
            if (!located) {
                for (Length i = 0; i < count; ++i) {
                    Py_DECREF(items[count + i]);
                }
            }
            if (first) {
                result = Ref(PyTuple_Pack(3, first.get(), located.get(), payloads.get()));
            }
        } else {
            result = std::move(payloads);
        }
    }
    cutter.release();
    if (items != local) {
        PyMem_Free(items);
    }
    return result.release();
}

}  // namespace

#endif  // VORN_CORE_PAYLOADS_HPP
