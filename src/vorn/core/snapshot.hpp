// Immutable snapshots of a caller's iterable, for the modules that must keep
// what they were given while user code runs. Internal to each module that
// includes it.

#ifndef VORN_CORE_SNAPSHOT_HPP
#define VORN_CORE_SNAPSHOT_HPP

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

namespace {

// tuple(iterable), taken so that no code run meanwhile changes what it holds.
//
// The interpreter's tuple(list) reads the list's item array, then allocates
// the tuple; that allocation may run a garbage collection, whose callbacks
// and finalizers can empty the list and free the array being copied. Here
// an exact list's items are first held in native memory, which no collection
// can reach (PyMem_Malloc never collects), and the tuple is made from them.
// Any other iterable goes through the interpreter, which re-checks its
// iterator at every step.
PyObject *snapshot_tuple(PyObject *iterable)
{
    if (!PyList_CheckExact(iterable)) {
        return PySequence_Tuple(iterable);
    }
    constexpr Py_ssize_t inline_items = 16;
    PyObject *inline_held[inline_items];
    Py_ssize_t count = PyList_GET_SIZE(iterable);
    PyObject **held = inline_held;
    if (count > inline_items) {
        held = PyMem_New(PyObject *, static_cast<size_t>(count));
        if (!held) {
            return PyErr_NoMemory();
        }
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        held[i] = Py_NewRef(PyList_GET_ITEM(iterable, i));
    }
    PyObject *tuple = PyTuple_New(count);  // may collect
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (tuple) {
            PyTuple_SET_ITEM(tuple, i, held[i]);  // the reference moves
        } else {
            Py_DECREF(held[i]);
        }
    }
    if (held != inline_held) {
        PyMem_Free(held);
    }
    return tuple;
}

}  // namespace

#endif  // VORN_CORE_SNAPSHOT_HPP
