// The bytes a RequestReader keeps of its stream: those of the request not
// handed out yet, in the reader's own buffer or, read in place, in an exact
// bytes object that was fed. It owns that buffer and that object, and no
// other.

#ifndef VORN_CORE_STREAM_HPP
#define VORN_CORE_STREAM_HPP

#include "format.hpp"

#include <cstring>

namespace {

// An emptied buffer larger than this is freed rather than kept for later.
constexpr Py_ssize_t kept_buffer = Py_ssize_t{1} << 16;
constexpr Py_ssize_t first_buffer = 256;

// data[start, len) is what is kept; the grammar resumes at data[pos].
// data[i] is at stream offset base + i (for i past any bytes taken out of
// the middle, see drop_tail). Zero-initialised, it is empty at offset 0.
struct Stream {
    const char *data;
    Py_ssize_t start;
    Py_ssize_t pos;
    Py_ssize_t len;
    long long base;
    PyObject *held;  // strong: an exact bytes object that `data` points into, or null
    char *buffer;    // PyMem, or null: `data` when nothing is held
    Py_ssize_t capacity;

    Py_ssize_t kept() const noexcept { return len - start; }

    // Moves the kept bytes to the front of the buffer, which has room for
    // them, out of the held object if they are in one.
    void move_to_front() noexcept
    {
        Py_ssize_t size = kept();
        if (size) {
            std::memmove(buffer, data + start, static_cast<size_t>(size));
        }
        base += start;
        pos -= start;
        len = size;
        start = 0;
        data = buffer;
        Py_CLEAR(held);
    }

    // Makes room in the buffer for `extra` bytes after those kept, moving
    // the kept ones to the front when they are held, or when what is consumed
    // before them is at least as large (so that each byte moves a bounded
    // number of times). The buffer grows by half: it holds at most about 1.5
    // times what it must. Nothing changes on failure.
    bool reserve(Py_ssize_t extra)
    {
        bool compact = held || start >= kept();
        Py_ssize_t from = compact ? start : 0;
        if (extra > PY_SSIZE_T_MAX - (len - from)) {
            PyErr_NoMemory();
            return false;
        }
        Py_ssize_t need = len - from + extra;
        if (need > capacity && !resize(need > grown() ? need : grown())) {
            PyErr_NoMemory();
            return false;
        }
        if (compact) {
            move_to_front();
        }
        return true;
    }

    Py_ssize_t grown() const noexcept
    {
        Py_ssize_t larger = capacity > PY_SSIZE_T_MAX / 3 * 2 ? PY_SSIZE_T_MAX
                                                               : capacity + capacity / 2;
        return larger < first_buffer ? first_buffer : larger;
    }

    // The buffer at `size` bytes, its bytes up to that size kept; false, and
    // nothing changed, on failure.
    bool resize(Py_ssize_t size) noexcept
    {
        char *moved = static_cast<char *>(PyMem_Realloc(buffer, static_cast<size_t>(size)));
        if (!moved) {
            return false;
        }
        buffer = moved;
        capacity = size;
        if (!held) {
            data = moved;
        }
        return true;
    }

    // After a request handed out or a run of the grammar: starts afresh when
    // nothing is kept; and `waiting` for more, copies a held object's kept
    // tail out of it once that is the smaller part of it.
    void settle(bool waiting)
    {
        if (start == len) {
            base += len;
            start = pos = len = 0;
            Py_CLEAR(held);
            if (capacity > kept_buffer) {
                PyMem_Free(buffer);
                buffer = nullptr;
                capacity = 0;
            }
            data = buffer;
        } else if (waiting && held && 2 * kept() <= PyBytes_GET_SIZE(held) && !reserve(0)) {
            PyErr_Clear();  // only memory kept a little longer
        }
    }

    // Gives back what the buffer holds beyond twice its kept bytes (once a
    // large payload has left it for its own object).
    void shrink() noexcept
    {
        Py_ssize_t size = kept();
        if (held || capacity <= kept_buffer || capacity / 2 <= size) {
            return;
        }
        move_to_front();
        resize(size < first_buffer ? first_buffer : 2 * size);  // on failure, kept as it is
    }

    // Takes in `size` bytes after those kept: in place if `object` is an
    // exact bytes object and nothing is kept, else copied. Nothing changes
    // on failure.
    bool take_in(PyObject *object, const char *bytes, Py_ssize_t size)
    {
        if (start == len && PyBytes_CheckExact(object)) {
            base += len;
            Py_XSETREF(held, Py_NewRef(object));
            data = bytes;
            start = pos = 0;
            len = size;
            return true;
        }
        if (!reserve(size)) {
            return false;
        }
        std::memcpy(buffer + len, bytes, static_cast<size_t>(size));
        len += size;
        return true;
    }

    // The last `size` bytes leave the data, and `skipped` bytes of the
    // stream are counted as past: what is fed next follows them.
    void drop_tail(Py_ssize_t size, long long skipped) noexcept
    {
        len -= size;
        pos = len;
        base += skipped;
    }

    // Lets go of everything.
    void clear() noexcept
    {
        Py_CLEAR(held);
        PyMem_Free(buffer);
        buffer = nullptr;
        capacity = 0;
        data = nullptr;
        start = pos = len = 0;
    }
};

}  // namespace

#endif  // VORN_CORE_STREAM_HPP
