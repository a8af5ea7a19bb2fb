// Rules of the request format shared by vorn's native modules, and the owned
// reference holder they all use. Everything here is internal to the module
// that includes it: each gets its own copy, and exports nothing.
//
// A request is a run of blocks followed by one line feed. A block is the
// payload's size in ASCII decimal (no sign, no leading zeros; zero is "0"),
// a line feed, the payload bytes unchanged, and a line feed.

#ifndef VORN_CORE_FORMAT_HPP
#define VORN_CORE_FORMAT_HPP

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

namespace {

// --- Ownership -------------------------------------------------------------

// Owns one strong reference, or none. Moves, never copies; release() hands it
// on. A raw PyObject * that is a local or a parameter borrows its reference;
// a struct field or a process-wide variable that owns one says `// strong`
// where it is declared.
class Ref {
public:
    explicit Ref(PyObject *o = nullptr) noexcept : o_(o) {}
    Ref(Ref &&other) noexcept : o_(other.release()) {}
    Ref &operator=(Ref &&other) noexcept
    {
        Py_XSETREF(o_, other.release());
        return *this;
    }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref() { Py_XDECREF(o_); }
    PyObject *get() const noexcept { return o_; }
    PyObject *release() noexcept
    {
        PyObject *o = o_;
        o_ = nullptr;
        return o;
    }
    explicit operator bool() const noexcept { return o_ != nullptr; }

private:
    PyObject *o_;
};

// --- The format ------------------------------------------------------------

constexpr char line_feed = '\n';

// Digits of the largest length a block can carry (PY_SSIZE_T_MAX has 19).
// Nineteen digits always fit in an unsigned 64-bit integer, whatever they are.
constexpr int max_length_digits = 19;

// A length is written in ASCII decimal digits only.
constexpr bool is_length_digit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

// Number of decimal digits of a payload size.
constexpr Py_ssize_t decimal_width(Py_ssize_t n) noexcept
{
    Py_ssize_t width = 1;
    for (; n >= 10; n /= 10) {
        ++width;
    }
    return width;
}

}  // namespace

#endif  // VORN_CORE_FORMAT_HPP
