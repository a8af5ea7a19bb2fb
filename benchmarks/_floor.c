/* The fair floor of a small call, compiled by benchmarks/run.py: a function
 * with encode_command's calling convention (METH_VARARGS | METH_KEYWORDS, two
 * positional arguments) that returns a new bytes object of the request's size
 * and does nothing else. bind(request) gives such a function, bound to the
 * request whose size it returns. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyObject *sized(PyObject *request, PyObject *args, PyObject *kwds)
{
    if (PyTuple_GET_SIZE(args) != 2 || (kwds && PyDict_GET_SIZE(kwds) != 0)) {
        PyErr_SetString(PyExc_TypeError, "sized() takes exactly 2 positional arguments");
        return NULL;
    }
    return PyBytes_FromStringAndSize(NULL, PyBytes_GET_SIZE(request));
}

static PyMethodDef sized_def = {
    "sized", (PyCFunction)(void (*)(void))sized, METH_VARARGS | METH_KEYWORDS, NULL};

static PyObject *bind(PyObject *module, PyObject *request)
{
    (void)module;
    if (!PyBytes_CheckExact(request)) {
        PyErr_SetString(PyExc_TypeError, "bind() takes the request, a bytes object");
        return NULL;
    }
    return PyCFunction_NewEx(&sized_def, request, NULL);
}

static PyMethodDef floor_methods[] = {
    {"bind", bind, METH_O, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef floor_def = {
    PyModuleDef_HEAD_INIT, "_floor", NULL, 0, floor_methods, NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit__floor(void)
{
    return PyModule_Create(&floor_def);
}
