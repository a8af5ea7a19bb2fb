// Argument binding shared by vorn's native modules: one binder for both
// calling conventions, the binding messages, and the converters of the
// integer parameters. Everything here is internal to the module that
// includes it.
//
// A function describes its parameters once, in a Signature:
//
//     PyObject *encode_names[2];  // strong, each; made by intern_names()
//     constexpr const char *encode_texts[] = {"command", "args"};
//     const Signature encode_signature = {
//         "encode_command", encode_texts, encode_names,
//         /* count */ 2, /* positional_only */ 0, /* positional */ 2, /* required */ 2,
//         Wording::exactly};
//
// and its exec step interns the names (intern_names), which the module
// forgets with its other state when the runtime finalises (forget_names).
// A call then binds into one Ref per parameter, empty where an optional
// parameter was not given:
//
//     Ref values[2];
//     if (!bind_tuple(encode_signature, args, kwds, values))      // METH_VARARGS | METH_KEYWORDS
//     if (!bind_vector(signature, args, nargs, kwnames, values))  // METH_FASTCALL | METH_KEYWORDS
//
// Every value is taken as a strong reference the moment it is read out of
// the tuple or the dict, before anything that may run user code (a key's
// __eq__ in a lookup, a later __index__), so a callee that empties the
// caller's dict cannot free a value still to be used. Keys are compared by
// identity, then by length and contents, which runs no user code.
//
// The order of faults, by calling convention:
// - bind_tuple: too many positional arguments; then each parameter that no
//   position filled is looked up in the dict, in order, and a required one
//   that is absent is a fault; then, only if the dict holds more keys than
//   the lookups found, the keys in the caller's order: a key that is not a
//   str, one that repeats a positional argument, one that names nothing.
// - bind_vector: too many positional arguments; then the keywords in the
//   caller's order (one that names nothing, one given twice); then the first
//   required parameter that is missing.
//
// Converters of the values bound (each raises its own messages):
//
//     convert_size(value, "max_payload", "an integer or None", &n)  // >= 0, as operator.index
//     convert_cutoff(value, &cutoff)                                  // the parts' cutoff

#ifndef VORN_CORE_BIND_HPP
#define VORN_CORE_BIND_HPP

#include "format.hpp"

namespace {

// --- Messages ----------------------------------------------------------------

// How a function words a wrong number of arguments.
enum class Wording : unsigned char {
    // "f() takes exactly 2 positional arguments (1 given)", for a missing
    // argument too (its position is the number given).
    exactly,
    // "f() takes 1 positional argument but 2 were given" and
    // "f() missing 1 required positional argument: 'data'".
    but_given,
};

[[gnu::cold, gnu::noinline]] inline bool raise_keywords_not_strings(const char *function)
{
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function);
    return false;
}

[[gnu::cold, gnu::noinline]] inline bool raise_unexpected_keyword(const char *function,
                                                                  PyObject *key)
{
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
    return false;
}

[[gnu::cold, gnu::noinline]] inline PyObject *raise_no_arguments(const char *function,
                                                                 Py_ssize_t given)
{
    PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zd given)", function, given);
    return nullptr;
}

// --- Signatures --------------------------------------------------------------

struct Signature {
    const char *function;       // as the messages name it
    const char *const *texts;   // the parameters' names, in order
    PyObject **names;           // strong, each: the same names, interned
    Py_ssize_t count;           // parameters in all
    Py_ssize_t positional_only; // the first ones, which no keyword can name
    Py_ssize_t positional;      // the first ones, which may come by position
    Py_ssize_t required;        // the first ones, which must be given
    Wording wording;
};

// Makes whichever interned names of `s` are still missing; they live until
// the runtime finalises.
inline bool intern_names(const Signature &s)
{
    for (Py_ssize_t i = 0; i < s.count; ++i) {
        if (!s.names[i] && !(s.names[i] = PyUnicode_InternFromString(s.texts[i]))) {
            return false;
        }
    }
    return true;
}

// Forgets the interned names without releasing them: called once the
// runtime that owned them has finalised.
inline void forget_names(const Signature &s) noexcept
{
    for (Py_ssize_t i = 0; i < s.count; ++i) {
        s.names[i] = nullptr;
    }
}

// Too many positional arguments, or too few where `given` is the position of
// the first required parameter that is missing.
[[gnu::cold, gnu::noinline]] inline bool raise_count(const Signature &s, Py_ssize_t given)
{
    if (s.wording == Wording::exactly) {
        PyErr_Format(PyExc_TypeError,
                     "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", s.function,
                     "exactly", s.positional, s.positional == 1 ? "" : "s", given);
    } else if (given > s.positional) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given",
                     s.function, s.positional, s.positional == 1 ? "" : "s", given,
                     given == 1 ? "was" : "were");
    } else {
        PyErr_Format(PyExc_TypeError, "%s() missing 1 required %s argument: '%s'", s.function,
                     given < s.positional ? "positional" : "keyword-only", s.texts[given]);
    }
    return false;
}

// -1 if comparing raised, 1 if `key` (a str) has the contents of `name`, else 0.
inline int same_name(PyObject *name, PyObject *key)
{
    if (name == key) {
        return 1;
    }
    if (PyUnicode_GET_LENGTH(name) != PyUnicode_GET_LENGTH(key)) {
        return 0;
    }
    int cmp = PyUnicode_Compare(name, key);
    if (cmp == -1 && PyErr_Occurred()) {
        return -1;
    }
    return cmp == 0;
}

// The parameter in [first, last) that `key` (a str) names, `last` if none,
// or -1 if comparing raised.
inline Py_ssize_t find_name(const Signature &s, PyObject *key, Py_ssize_t first,
                            Py_ssize_t last)
{
    for (Py_ssize_t i = first; i < last; ++i) {
        int found = same_name(s.names[i], key);
        if (found) {
            return found < 0 ? -1 : i;
        }
    }
    return last;
}

// --- Positional tuple and keyword dict ---------------------------------------

// The keys of `kwds` in the caller's order, once the lookups have left some
// over: a key binds the parameter it names among those that no position
// filled, or is a fault.
[[gnu::noinline]] inline bool bind_leftover_keys(const Signature &s, PyObject *kwds,
                                                 Py_ssize_t given, Ref *values)
{
    Py_ssize_t open = given > s.positional_only ? given : s.positional_only;
    Py_ssize_t pos = 0;
    PyObject *key;
    PyObject *value;
    while (PyDict_Next(kwds, &pos, &key, &value)) {
        Py_ssize_t match = open;
        while (match < s.count && s.names[match] != key) {
            ++match;  // the interned name itself, the common case
        }
        if (match == s.count) {
            if (!PyUnicode_Check(key)) {
                return raise_keywords_not_strings(s.function);
            }
            match = find_name(s, key, open, s.count);
        }
        if (match < 0) {
            return false;
        }
        if (match < s.count) {
            values[match] = Ref(Py_NewRef(value));
            continue;
        }
        Py_ssize_t repeated = find_name(s, key, s.positional_only, open);
        if (repeated < 0) {
            return false;
        }
        if (repeated < open) {
            raise_multiple_values(s.function, key);
            return false;
        }
        return raise_unexpected_keyword(s.function, key);
    }
    return true;
}

// Binds the keyword dict of a call whose first `given` parameters came by
// position into values[]. False with an exception set on failure.
[[gnu::noinline]] inline bool bind_tuple_keywords(const Signature &s, Py_ssize_t given,
                                                  PyObject *kwds, Ref *values)
{
    if (given < s.positional_only && given < s.required) {
        return raise_count(s, given);  // no keyword can fill it
    }
    Py_ssize_t found = 0;
    // Parameters that no position filled, by direct lookup. A lookup may run
    // a key's __eq__, which may change the dict: each value found is taken at
    // once, and the keys left over are counted after the last lookup.
    for (Py_ssize_t i = given > s.positional_only ? given : s.positional_only; i < s.count; ++i) {
        PyObject *value = PyDict_GetItemWithError(kwds, s.names[i]);  // borrowed, taken at once
        if (value) {
            values[i] = Ref(Py_NewRef(value));
            ++found;
        } else if (PyErr_Occurred()) {
            return false;
        } else if (i < s.required) {
            return raise_count(s, i);
        }
    }
    if (PyDict_GET_SIZE(kwds) <= found) {
        return true;
    }
    return bind_leftover_keys(s, kwds, given, values);
}

// Binds a METH_VARARGS | METH_KEYWORDS call into values[], s.count of them,
// each an owned reference or empty. False with an exception set on failure.
inline bool bind_tuple(const Signature &s, PyObject *args, PyObject *kwds, Ref *values)
{
    Py_ssize_t given = PyTuple_GET_SIZE(args);
    if (given > s.positional) {
        return raise_count(s, given);
    }
    for (Py_ssize_t i = 0; i < given; ++i) {
        values[i] = Ref(Py_NewRef(PyTuple_GET_ITEM(args, i)));
    }
    if (kwds && PyDict_GET_SIZE(kwds) != 0) {
        return bind_tuple_keywords(s, given, kwds, values);
    }
    // No keywords, as an empty dict: the first parameter no position filled
    // is missing if it is required.
    if (given < s.required) {
        return raise_count(s, given);
    }
    return true;
}

// --- Vectorcall --------------------------------------------------------------

// Binds a METH_FASTCALL | METH_KEYWORDS call into values[], s.count of them,
// each an owned reference or empty. False with an exception set on failure.
inline bool bind_vector(const Signature &s, PyObject *const *args, Py_ssize_t nargs,
                        PyObject *kwnames, Ref *values)
{
    if (nargs > s.positional) {
        return raise_count(s, nargs);
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        values[i] = Ref(Py_NewRef(args[i]));
    }
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);  // always a str in a vectorcall
        Py_ssize_t i = find_name(s, key, s.positional_only, s.count);
        if (i < 0) {
            return false;
        }
        if (i == s.count) {
            return raise_unexpected_keyword(s.function, key);
        }
        if (values[i]) {
            raise_multiple_values(s.function, key);
            return false;
        }
        values[i] = Ref(Py_NewRef(args[nargs + k]));
    }
    for (Py_ssize_t i = nargs; i < s.required; ++i) {
        if (!values[i]) {
            return raise_count(s, i);
        }
    }
    return true;
}

// --- Integer parameters ------------------------------------------------------

// An integer of at least 0, as operator.index gives it, into *out; a value
// past PY_SSIZE_T_MAX is clamped to it, which is as large as any size there
// can be (a caller for which PY_SSIZE_T_MAX means something else compares
// the value itself). `expected` completes "NAME must be ...".
// __index__ may run user code: the caller holds `value`.
inline bool convert_size(PyObject *value, const char *name, const char *expected,
                         Py_ssize_t *out)
{
    if (!PyIndex_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be %s, not %.200s", name, expected,
                     Py_TYPE(value)->tp_name);
        return false;
    }
    Py_ssize_t n = PyNumber_AsSsize_t(value, nullptr);  // clamps past the range
    if (n == -1 && PyErr_Occurred()) {
        return false;
    }
    if (n < 0) {
        PyErr_Format(PyExc_ValueError, "%s must not be negative", name);
        return false;
    }
    *out = n;
    return true;
}

// The cutoff of a request in parts: a bytes argument of at least this many
// bytes is passed whole.
inline bool convert_cutoff(PyObject *value, Py_ssize_t *cutoff)
{
    return convert_size(value, "cutoff", "an integer", cutoff);
}

}  // namespace

#endif  // VORN_CORE_BIND_HPP
