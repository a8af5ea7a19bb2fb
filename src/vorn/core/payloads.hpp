// The objects of a request that the grammar read whole, made together when
// it is handed out: its payloads, and the stream offsets of its blocks.

#ifndef VORN_CORE_PAYLOADS_HPP
#define VORN_CORE_PAYLOADS_HPP

#include "grammar.hpp"
#include "stream.hpp"

#include <cstring>
#include <iterator>

namespace {

// A payload of the current request filled in its own bytes object.
struct Fill {
    PyObject *payload;  // strong
    Length block;       // its index in the request
};

// A payload cut short gets its own bytes object only from this size on, and
// only once half of it has arrived: what the reader holds follows what was
// fed, never what a length line announces.
constexpr Length fill_from = Length{1} << 16;

// The largest payload a bytes object can hold.
constexpr Length max_payload_object =
    static_cast<Length>(PY_SSIZE_T_MAX) - sizeof(PyBytesObject);

// The filled payloads of the request not handed out yet, in order; the last
// one may still lack `missing` bytes, which are written straight into it as
// they are fed. Zero-initialised, there are none.
struct Fills {
    Fill *items;  // PyMem
    Py_ssize_t count;
    Py_ssize_t capacity;
    Py_ssize_t missing;

    // The grammar stopped inside a payload: once it is large and half there,
    // it gets its bytes object, which takes what has arrived out of the
    // stream. Only memory is at stake: a failure leaves the payload in the
    // stream, and no exception set.
    void start(Scan &scan, Stream &s) noexcept
    {
        Length size = scan.size;
        Length arrived = size - scan.remaining;
        if (scan.state != State::payload || size < fill_from || 2 * arrived < size
            || size > max_payload_object || !reserve_one()) {
            return;
        }
        PyObject *payload = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
        if (!payload) {
            PyErr_Clear();
            return;
        }
        Py_ssize_t here = static_cast<Py_ssize_t>(arrived);
        std::memcpy(PyBytes_AS_STRING(payload), s.data + s.len - here, static_cast<size_t>(here));
        items[count++] = Fill{payload, scan.blocks - 1};
        missing = static_cast<Py_ssize_t>(size) - here;
        // Its bytes leave the stream: what follows there comes after the payload.
        s.drop_tail(here, static_cast<long long>(size));
        scan.remaining = 0;
        scan.state = State::terminator;
        s.shrink();
    }

    bool reserve_one() noexcept
    {
        if (count < capacity) {
            return true;
        }
        Py_ssize_t grown = capacity ? 2 * capacity : 4;
        Fill *moved = PyMem_Resize(items, Fill, static_cast<size_t>(grown));
        if (!moved) {
            return false;
        }
        items = moved;
        capacity = grown;
        return true;
    }

    // Writes the next `size` bytes the last payload lacks, `size` being at
    // most `missing`.
    void fill(const char *bytes, Py_ssize_t size) noexcept
    {
        if (size > 0) {
            PyObject *payload = items[count - 1].payload;
            std::memcpy(PyBytes_AS_STRING(payload) + (PyBytes_GET_SIZE(payload) - missing), bytes,
                        static_cast<size_t>(size));
            missing -= size;
        }
    }

    void clear() noexcept
    {
        for (Py_ssize_t i = 0; i < count; ++i) {
            Py_DECREF(items[i].payload);
        }
        count = 0;
        missing = 0;
    }

    // Lets go of everything, the array too.
    void release() noexcept
    {
        clear();
        PyMem_Free(items);
        items = nullptr;
        capacity = 0;
    }
};

// Requests in a stream mostly repeat a few commands: a request's first
// payload equal to the one kept is that same (immutable) bytes object.
constexpr Py_ssize_t shared_command = 32;

// Makes the objects of one request, block by block, as the grammar reads
// it or cut_request walks it: each payload into payloads[index], and with
// offsets its stream offset into offsets[index], while index < room; a
// request of more blocks is left `over`, and nothing of it is kept. Every
// object is a bytes or an int, whose allocation runs no user code; the bytes
// are read before anything that can collect is made.
struct Cutter {
    PyObject **payloads;
    PyObject **offsets;  // or null
    Length room;
    const Fill *fills;
    Py_ssize_t fill_count;
    PyObject **command;  // strong, in the reader: the kept command, or null
    Py_ssize_t next_fill = 0;
    Length made = 0;  // payloads[0, made) and their offsets are set
    bool over = false;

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
        if (b.index != 0 || !command) {
            return PyBytes_FromStringAndSize(b.payload, size);
        }
        PyObject *kept = *command;
        if (kept && PyBytes_GET_SIZE(kept) == size
            && std::memcmp(PyBytes_AS_STRING(kept), b.payload, static_cast<size_t>(size)) == 0) {
            return Py_NewRef(kept);
        }
        PyObject *made_now = PyBytes_FromStringAndSize(b.payload, size);
        if (made_now && size <= shared_command) {
            Py_XSETREF(*command, Py_NewRef(made_now));
        }
        return made_now;
    }

    bool take(const Block &b)
    {
        if (b.index >= room) {
            release();
            over = true;
            room = 0;  // and so are the blocks after it
            return true;
        }
        PyObject *item = payload(b);
        if (!item) {
            return false;
        }
        if (offsets && !(offsets[b.index] = PyLong_FromLongLong(b.line))) {
            Py_DECREF(item);
            return false;
        }
        payloads[b.index] = item;
        made = b.index + 1;
        return true;
    }

    void release() noexcept
    {
        for (Length i = 0; i < made; ++i) {
            Py_DECREF(payloads[i]);
            if (offsets) {
                Py_DECREF(offsets[i]);
            }
        }
        made = 0;
    }
};

// A new list of items[0, count), filled as soon as it is made: a list that
// the collector could show with empty slots is never left unfilled. Null on
// failure.
PyObject *list_of(PyObject *const *items, Length count)
{
    PyObject *list = PyList_New(static_cast<Py_ssize_t>(count));
    if (list) {
        for (Length i = 0; i < count; ++i) {
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), Py_NewRef(items[i]));
        }
    }
    return list;
}

// The request whose objects `cutter` made, all of them, the request being at
// stream offset `at`: its payloads, or with offsets (at, block offsets,
// payloads). Null, with an exception set, on failure, and then the cutter
// still holds every object it made.
[[gnu::always_inline]] inline PyObject *request_of(Cutter &cutter, long long at)
{
    if (!cutter.offsets) {
        // One list, and nothing made after it: it takes the payloads over.
        PyObject *list = PyList_New(static_cast<Py_ssize_t>(cutter.made));
        if (list) {
            // item by item: a request has few blocks, fewer than a call of memcpy costs
            for (Length i = 0; i < cutter.made; ++i) {
                PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), cutter.payloads[i]);
            }
            cutter.made = 0;
        }
        return list;
    }
    // Each list is filled with references of its own: if a later one cannot
    // be made, the cutter's are still there to release.
    Ref payloads(list_of(cutter.payloads, cutter.made));
    if (!payloads) {
        return nullptr;
    }
    Ref located(list_of(cutter.offsets, cutter.made));
    Ref first(located ? PyLong_FromLongLong(at) : nullptr);
    return first ? PyTuple_Pack(3, first.get(), located.get(), payloads.get()) : nullptr;
}

// The objects of a request that the grammar read whole, `count` blocks, made
// by walking its bytes from `data` (stream offset `at`), as request_of gives
// them. Null with an exception on failure.
PyObject *cut_out(const char *data, long long at, Length count, bool offsets, const Fill *fills,
                  Py_ssize_t fill_count, PyObject **command)
{
    if (count > static_cast<Length>(PY_SSIZE_T_MAX) / sizeof(PyObject *) / 2) {
        return PyErr_NoMemory();
    }
    size_t slots = static_cast<size_t>(count) * (offsets ? 2 : 1);
    PyObject **items = PyMem_New(PyObject *, slots);
    if (!items) {
        return PyErr_NoMemory();
    }
    Cutter cutter{items, offsets ? items + count : nullptr, count, fills, fill_count, command};
    PyObject *request = cut_request(data, at, cutter) ? request_of(cutter, at) : nullptr;
    cutter.release();
    PyMem_Free(items);
    return request;
}

}  // namespace

#endif  // VORN_CORE_PAYLOADS_HPP
