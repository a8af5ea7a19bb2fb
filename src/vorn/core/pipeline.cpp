// vorn.core.pipeline: many commands written into one buffer.
//
// In Python terms, encode_pipeline behaves like:
//
//     def encode_pipeline(commands):
//         pairs = tuple(commands)                    # the snapshot
//         requests = []
//         for i, pair in enumerate(pairs):
//             if not isinstance(pair, tuple):
//                 raise TypeError(...)               # names i and the type
//             command, args = pair                   # else TypeError naming i and the length
//             requests.append(encode_command(command, args))
//         return b"".join(requests)
//
// where an exception of pair i carries the note "while encoding pipeline
// element i". Every pair is converted, in order, before anything is written;
// the result is allocated once and the requests written straight into it.
//
// encode_parts(commands, cutoff=n) converts the same way and returns the same
// bytes cut into a list: every argument that is exactly bytes and at least n
// bytes long is an element of its own, that very object, and everything
// between two of them is joined into one new bytes object, so that a list
// of k such arguments has 2k + 1 elements.
//
// Process-wide state, as in vorn.core.encode: one interpreter at a time may
// hold the module, and its claim ends when that interpreter does.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "bind.hpp"
#include "builder.hpp"
#include "snapshot.hpp"

namespace {

// --- Error helpers -----------------------------------------------------------

[[gnu::cold, gnu::noinline]] PyObject *raise_not_pair(Py_ssize_t index, PyObject *element)
{
    if (PyTuple_Check(element)) {
        PyErr_Format(PyExc_TypeError,
                     "pipeline element %zd must be a (command, args) pair, not a tuple of "
                     "%zd item%s",
                     index, PyTuple_GET_SIZE(element), PyTuple_GET_SIZE(element) == 1 ? "" : "s");
    } else {
        PyErr_Format(PyExc_TypeError,
                     "pipeline element %zd must be a (command, args) tuple, not %.200s", index,
                     Py_TYPE(element)->tp_name);
    }
    return nullptr;
}

// Adds a note naming the pipeline element to the exception being raised. If
// the note cannot be added, the exception is raised as it is.
[[gnu::cold, gnu::noinline]] PyObject *note_element(Py_ssize_t index)
{
#if PY_VERSION_HEX >= 0x030C0000
    // 3.12+: the raised exception is one normalised object.
    PyObject *exc = PyErr_GetRaisedException();
#else
    PyObject *type, *exc, *traceback;
    PyErr_Fetch(&type, &exc, &traceback);
    PyErr_NormalizeException(&type, &exc, &traceback);
    if (traceback) {
        PyException_SetTraceback(exc, traceback);
    }
#endif
    Ref note(PyUnicode_FromFormat("while encoding pipeline element %zd", index));
    Ref done(note ? PyObject_CallMethod(exc, "add_note", "O", note.get()) : nullptr);
    if (!done) {
        PyErr_Clear();
    }
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyErr_Restore(type, exc, traceback);
#endif
    return nullptr;
}

// --- encode_pipeline ---------------------------------------------------------

// Strong references kept until the build is done, in memory that only the
// native code reaches (a Python list could be found and emptied).
class HeldRefs {
public:
    HeldRefs() = default;
    HeldRefs(const HeldRefs &) = delete;
    HeldRefs &operator=(const HeldRefs &) = delete;
    ~HeldRefs()
    {
        for (Py_ssize_t i = 0; i < count_; ++i) {
            Py_DECREF(items_[i]);
        }
        PyMem_Free(items_);
    }

    // Takes over `owned`, a new reference; on failure it is released.
    bool add(PyObject *owned)
    {
        if (count_ == capacity_) {
            Py_ssize_t grown = capacity_ ? capacity_ * 2 : 4;
            void *items = PyMem_Realloc(items_, static_cast<size_t>(grown) * sizeof(PyObject *));
            if (!items) {
                Py_DECREF(owned);
                PyErr_NoMemory();
                return false;
            }
            items_ = static_cast<PyObject **>(items);
            capacity_ = grown;
        }
        items_[count_++] = owned;
        return true;
    }

private:
    PyObject **items_ = nullptr;  // strong, each
    Py_ssize_t capacity_ = 0;
    Py_ssize_t count_ = 0;
};

// Payloads the snapshot's pairs need, read from the tuples themselves (no
// user code runs): a capacity only, so that a pipeline takes one scratch
// array. A pair that is refused, or unpacked to other items, costs no more
// than a smaller array or one that grows.
Py_ssize_t payloads_hint(PyObject *pairs) noexcept
{
    Py_ssize_t n = PyTuple_GET_SIZE(pairs);
    Py_ssize_t hint = n;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *pair = PyTuple_GET_ITEM(pairs, i);
        if (PyTuple_Check(pair) && PyTuple_GET_SIZE(pair) == 2) {
            PyObject *args = PyTuple_GET_ITEM(pair, 1);
            if (PyTuple_CheckExact(args)) {
                hint += PyTuple_GET_SIZE(args);
            }
        }
    }
    return hint;
}

// Adds the pairs of the snapshot (a tuple) to the builder, in order. A tuple
// unpacked from a pair goes to `unpacked`, which outlives the builder's
// finish. False once a pair has failed, its exception set.
bool add_pairs(PyObject *pairs, RequestBuilder &builder, HeldRefs &unpacked)
{
    if (!builder.reserve(payloads_hint(pairs))) {
        return false;
    }
    Py_ssize_t n = PyTuple_GET_SIZE(pairs);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *pair = PyTuple_GET_ITEM(pairs, i);
        if (!PyTuple_Check(pair)) {
            raise_not_pair(i, pair);
            return false;
        }
        if (Py_TYPE(pair)->tp_iter != PyTuple_Type.tp_iter) {
            // A tuple subclass with an __iter__ of its own gives the pair that
            // iterating it gives, as `for c, a in commands` would; the tuple
            // made of it is held until the requests are written.
            PyObject *items = PySequence_Tuple(pair);
            if (!items || !unpacked.add(items)) {
                note_element(i);
                return false;
            }
            pair = items;
        }
        if (PyTuple_GET_SIZE(pair) != 2) {
            raise_not_pair(i, pair);
            return false;
        }
        if (!builder.add(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1))) {
            note_element(i);
            return false;
        }
    }
    return true;
}

// Every pair of commands converted into one builder, then finish(builder):
// the result of the pipeline's encoders.
template <typename Finish>
PyObject *build_pipeline(PyObject *commands, Finish finish)
{
    // The snapshot: a tuple (the caller's own, if it is an exact tuple),
    // which no code can change even if it finds it. It holds every pair, and
    // so every item, for the call.
    Ref pairs(snapshot_tuple(commands));
    if (!pairs) {
        return nullptr;
    }
    HeldRefs unpacked;  // declared before the builder, so released after it
    RequestBuilder builder;
    if (!add_pairs(pairs.get(), builder, unpacked)) {
        return nullptr;
    }
    return finish(builder);
}

PyObject *encode_pipeline(PyObject *, PyObject *commands)
{
    return build_pipeline(commands, [](RequestBuilder &builder) { return builder.finish(); });
}

// --- encode_parts ------------------------------------------------------------

// A bytes payload from below this size is copied into the parts around it
// rather than passed whole: past about this size, handing the kernel one more
// buffer costs less than copying the payload (README, "Requests in parts").
constexpr Py_ssize_t default_cutoff = 8192;

// Written only by the exec step, under the interpreter lock; calls only read.
PyObject *parts_names[2];  // strong, each: "commands" and "cutoff", interned

constexpr const char *parts_texts[] = {"commands", "cutoff"};

// encode_parts(commands, /, *, cutoff=8192)
const Signature parts_signature = {
    "encode_parts", parts_texts, parts_names,
    /* count */ 2, /* positional_only */ 1, /* positional */ 1, /* required */ 1,
    Wording::but_given,
};

PyObject *encode_parts(PyObject *, PyObject *const *argv, Py_ssize_t nargs, PyObject *kwnames)
{
    Ref values[2];  // held for the call: __index__ may reach the caller's references
    if (!bind_vector(parts_signature, argv, nargs, kwnames, values)) {
        return nullptr;
    }
    Py_ssize_t cutoff = default_cutoff;
    if (values[1] && !convert_cutoff(values[1].get(), &cutoff)) {
        return nullptr;
    }
    return build_pipeline(values[0].get(),
                          [cutoff](RequestBuilder &builder) { return builder.finish_parts(cutoff); });
}

// _text_level(): the name of the level of text code in use ("avx2", "ssse3",
// "neon" or "scalar"), for the tests and `vorn --version`.
PyObject *text_level(PyObject *, PyObject *)
{
    return PyUnicode_FromString(utf8_level_name());
}

// --- Module ------------------------------------------------------------------

PyMethodDef pipeline_methods[] = {
    {"encode_pipeline", encode_pipeline, METH_O,
     "encode_pipeline(commands, /)\n--\n\n"
     "The requests of an iterable of (command, args) pairs, back to back in one bytes\n"
     "object: b\"\".join(encode_command(c, a) for c, a in commands), built in one pass."},
    {"encode_parts", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encode_parts)),
     METH_FASTCALL | METH_KEYWORDS,
     "encode_parts($module, commands, /, *, cutoff=8192)\n--\n\n"
     "The requests of encode_pipeline(commands) as a list of bytes objects, for\n"
     "socket.sendmsg() or a transport's writelines(): every bytes argument of at least\n"
     "cutoff bytes is an element of its own, that very object, and what lies between\n"
     "two of them is joined into one bytes object."},
    {"_text_level", text_level, METH_NOARGS,
     "_text_level($module, /)\n--\n\n"
     "The level of the code that writes text as UTF-8: \"avx2\", \"ssse3\", \"neon\" or\n"
     "\"scalar\", as the processor and VORN_SIMD allow."},
    {nullptr, nullptr, 0, nullptr},
};

// What this module forgets at exit besides the shared state.
void forget_state()
{
    forget_names(parts_signature);
}

int pipeline_exec(PyObject *)
{
    if (!claim_interpreter("vorn.core.pipeline", forget_state,
                           Claim::while_the_interpreter_lives)) {
        return -1;
    }
    return intern_names(parts_signature) && make_request_constants() ? 0 : -1;
}

PyModuleDef_Slot pipeline_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(pipeline_exec)},
#ifdef Py_mod_multiple_interpreters
    // Process-wide state, so no other interpreter may load the module.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef pipeline_def = {
    PyModuleDef_HEAD_INIT,
    /* m_name */ "vorn.core.pipeline",
    /* m_doc */ "Encodes many commands into one buffer.",
    /* m_size */ 0,
    /* m_methods */ pipeline_methods,
    /* m_slots */ pipeline_slots,
    /* m_traverse */ nullptr,
    /* m_clear */ nullptr,
    /* m_free */ nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_pipeline(void)
{
    return PyModuleDef_Init(&pipeline_def);
}
