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

// 10**i, for every number of digits a 64-bit integer can have.
constexpr unsigned long long powers_of_ten[] = {
    1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL, 10000000ULL,
    100000000ULL, 1000000000ULL, 10000000000ULL, 100000000000ULL, 1000000000000ULL,
    10000000000000ULL, 100000000000000ULL, 1000000000000000ULL, 10000000000000000ULL,
    100000000000000000ULL, 1000000000000000000ULL, 10000000000000000000ULL,
};

// Number of decimal digits of n, without a division: its bit length gives
// the count to within one (1233 / 4096 is log10(2) rounded down).
constexpr int decimal_digits(unsigned long long n) noexcept
{
    n |= 1;  // the same number of digits, and never 0
    int guess = ((64 - __builtin_clzll(n)) * 1233) >> 12;
    return guess + (n >= powers_of_ten[guess]);
}

// Number of decimal digits of a payload size.
constexpr Py_ssize_t decimal_width(Py_ssize_t n) noexcept
{
    return n < 10 ? 1 : decimal_digits(static_cast<unsigned long long>(n));  // most have one
}

// --- Binding faults --------------------------------------------------------

// An argument given both by position and by keyword, worded alike by every
// module (the interpreter's own older wording for a function's keyword).
[[gnu::cold, gnu::noinline]] inline void raise_multiple_values(const char *function,
                                                               PyObject *name)
{
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", function, name);
}

}  // namespace

#endif  // VORN_CORE_FORMAT_HPP
