// The grammar of a stream of requests, as a state machine over bytes that may
// stop at any byte and go on when more arrives. It owns no memory and no
// Python object: it reads the bytes it is shown, keeps its place in a Scan,
// and names a fault by its kind and the numbers its message needs.
//
// A request is one or more blocks, then a line feed. A block is a length
// line (the payload's size in ASCII decimal, no sign, no leading zero, at
// most max_length_digits digits, then a line feed), the payload, and a line
// feed. The states, in the order a block takes them:
//
//     block       at a length line's first digit, or the request's final LF
//     length      in a length line's digits, up to its line feed
//     payload     in the payload, `remaining` bytes of it still to pass
//     terminator  at the line feed after the payload
//
// and `complete` once the request's final line feed is read: the caller cuts
// the request out (cut_request) and starts the next one (Scan::next_request).

#ifndef VORN_CORE_GRAMMAR_HPP
#define VORN_CORE_GRAMMAR_HPP

#include "format.hpp"

namespace {

using Length = unsigned long long;  // max_length_digits digits always fit

// No limit: more than any length line or block count can reach.
constexpr Length unlimited = ~Length{0};

struct Limits {
    Length max_payload;
    Length max_blocks;
};

enum class FaultKind : unsigned char {
    none,
    no_blocks,          // a request's first byte is its final line feed
    expected_digit,     // at a request's first length line
    expected_digit_or_end,  // at a later block: a length line or the final LF
    leading_zero,
    too_many_digits,
    expected_digit_or_lf,   // in a length line
    expected_lf,        // after a payload
    too_many_blocks,
    too_large,
    runs_past,          // the stream ends inside a payload
    incomplete,         // the stream ends elsewhere inside a request
    trailing,           // bytes after the one request split_request takes
    not_read,           // the stream ends after a request never read
};

// A fault in the stream: `offset` is the stream offset it is about (that of
// the length line for the faults of a length), and the other fields are what
// its message quotes.
struct Fault {
    FaultKind kind;
    long long offset;
    Length size;   // too_large, runs_past: the length
    Length limit;  // too_many_blocks, too_large
    Length block;  // too_many_blocks: the block's number, from 1
};

// The states that read bytes come first: run() steps while below `complete`.
// A state that has read every byte shown returns `wait`, and is resumed once
// more arrives.
enum class State : unsigned char {
    block, length, payload, terminator, complete, broken, wait, failed,
};

// Where the grammar stands between calls. Zero-initialised, it is at the
// start of a request.
struct Scan {
    State state;
    int digits;        // length: digits read so far
    Length size;       // length: its value so far; later, the payload's size
    Length remaining;  // payload: its bytes still to pass
    long long line;    // stream offset of the current length line
    Length blocks;     // length lines read in the current request

    // At the start of the next request; the other fields are set by the
    // state that first uses them.
    void next_request() noexcept
    {
        state = State::block;
        blocks = 0;
    }
};

// One block of a request that the grammar read whole: its length line's
// stream offset, and its payload (null where the caller keeps it elsewhere).
struct Block {
    Length index;
    long long line;
    const char *payload;
    Length size;
};

// Takes each block that a run reads whole, as the run reads it: take()
// returns false if it failed, which stops the run at once. This one takes
// nothing; a run given no sink only reads.
struct BlockSink {
    bool take(const Block &) noexcept { return true; }
};

enum class Stop : unsigned char {
    more,      // every byte shown was read; the request needs more
    complete,  // the request's final line feed was read
    fault,     // the stream breaks the format
    failed,    // the sink failed; the run stopped at that block's final line feed
};

// One run of the grammar over data[pos, len): data[0] is at stream offset
// `base`. With `final`, the bytes shown are all the stream has. Each block
// read whole in the run goes to `sink`, if there is one (see BlockSink).
template <class Sink = BlockSink> class Grammar {
public:
    Grammar(Scan &scan, const Limits &limits, const char *data, long long base, bool final,
            Fault &fault, Sink *sink = nullptr) noexcept
        : scan_(scan), limits_(limits), data_(data), base_(base), final_(final), fault_(fault),
          sink_(sink)
    {
    }

    // Reads from *pos up to `len`, leaving *pos where it stopped; the state
    // is kept in the Scan, so that a later run goes on from there. The order
    // of the states is written once: here.
    [[gnu::always_inline]] inline Stop run(Py_ssize_t *pos, Py_ssize_t len) noexcept
    {
        const char *p = data_ + *pos;
        const char *const end = data_ + len;
        State state = scan_.state;  // the state being read
        State next = state;
        // Each state reads what it can and returns the next, in the order of
        // a block: the switch goes straight on to it, and a state that stops
        // the run (wait, complete, broken) leaves the loop.
        while (next < State::complete) {
            switch (state = next) {
            case State::block:
                if ((next = at_block(p, end)) != State::length) {
                    break;
                }
                state = next;
                [[fallthrough]];
            case State::length:
                if ((next = in_length(p, end)) != State::payload) {
                    break;
                }
                state = next;
                [[fallthrough]];
            case State::payload:
                if ((next = in_payload(p, end)) != State::terminator) {
                    break;
                }
                state = next;
                [[fallthrough]];
            case State::terminator:
                next = at_terminator(p, end);
                break;
            case State::complete:
            case State::broken:
            case State::wait:
            case State::failed:
                break;
            }
        }
        *pos = p - data_;
        Stop stop = next == State::complete ? Stop::complete
                    : next == State::failed ? Stop::failed
                                             : Stop::fault;
        if (next == State::wait) {
            // every byte shown is read: resumed in this state once more arrives
            scan_.state = state;
            stop = final_ ? cut_short(state, end) : Stop::more;
        } else {
            scan_.state = next == State::failed ? state : next;  // failed: at the line feed
        }
        return stop;
    }

private:

    Scan &scan_;
    const Limits &limits_;
    const char *data_;
    long long base_;
    bool final_;
    Fault &fault_;
    Sink *sink_;

    long long offset(const char *at) const noexcept { return base_ + (at - data_); }

    State broken(FaultKind kind, long long at, Length size = 0, Length limit = 0,
                 Length block = 0) noexcept
    {
        fault_ = Fault{kind, at, size, limit, block};
        return State::broken;
    }

    // The stream ended in `state`: the request is cut short.
    Stop cut_short(State state, const char *end) noexcept
    {
        if (state == State::payload) {
            broken(FaultKind::runs_past, scan_.line, scan_.size);
        } else {
            broken(FaultKind::incomplete, offset(end));
        }
        scan_.state = State::broken;
        return Stop::fault;
    }

    State at_block(const char *&p, const char *end) noexcept
    {
        if (p == end) {
            return State::wait;
        }
        if (*p == line_feed) {
            if (scan_.blocks == 0) {
                return broken(FaultKind::no_blocks, offset(p));
            }
            ++p;
            return State::complete;
        }
        if (!is_length_digit(*p)) {
            return broken(scan_.blocks ? FaultKind::expected_digit_or_end
                                       : FaultKind::expected_digit,
                          offset(p));
        }
        scan_.digits = 0;
        scan_.size = 0;
        scan_.line = offset(p);
        return State::length;
    }

    // The digits of a length line. A first 0 stands alone; no digit may
    // follow the max_length_digits-th.
    State in_length(const char *&p, const char *end) noexcept
    {
        Length size = scan_.size;
        int digits = scan_.digits;
        if (digits == 0 && end - p > max_length_digits) {
            // The whole line is at hand, from its first digit: read without
            // end checks. A first 0 stands alone.
            const char *const first = p;
            size = static_cast<Length>(*p++ - '0');
            for (; size != 0 && p - first < max_length_digits && is_length_digit(*p); ++p) {
                size = size * 10 + static_cast<Length>(*p - '0');
            }
            if (*p == line_feed) {
                return length_read(p, size);  // the common case
            }
            digits = static_cast<int>(p - first);
        }
        for (; p != end && is_length_digit(*p); ++p) {
            if ((digits > 0 && size == 0) || digits == max_length_digits) {
                return broken(size == 0 ? FaultKind::leading_zero : FaultKind::too_many_digits,
                              scan_.line);
            }
            size = size * 10 + static_cast<Length>(*p - '0');
            ++digits;
        }
        scan_.size = size;
        scan_.digits = digits;
        if (p == end) {
            return State::wait;
        }
        if (*p != line_feed) {
            return broken(FaultKind::expected_digit_or_lf, offset(p));
        }
        return length_read(p, size);
    }

    // At the line feed of a whole length line: the limits apply before any
    // payload.
    State length_read(const char *&p, Length size) noexcept
    {
        if (scan_.blocks >= limits_.max_blocks) {
            return broken(FaultKind::too_many_blocks, scan_.line, 0, limits_.max_blocks,
                          scan_.blocks + 1);
        }
        if (size > limits_.max_payload) {
            return broken(FaultKind::too_large, scan_.line, size, limits_.max_payload);
        }
        ++p;
        ++scan_.blocks;
        scan_.size = size;
        scan_.remaining = size;
        return State::payload;
    }

    State in_payload(const char *&p, const char *end) noexcept
    {
        Length at_hand = static_cast<Length>(end - p);
        Length take = at_hand < scan_.remaining ? at_hand : scan_.remaining;
        p += take;
        scan_.remaining -= take;
        return scan_.remaining ? State::wait : State::terminator;
    }

    State at_terminator(const char *&p, const char *end) noexcept
    {
        if (p == end) {
            return State::wait;
        }
        if (*p != line_feed) {
            return broken(FaultKind::expected_lf, offset(p));
        }
        if (sink_ && !sink_->take(Block{scan_.blocks - 1, scan_.line, p - scan_.size, scan_.size})) {
            return State::failed;
        }
        ++p;
        return State::block;
    }
};

// Walks a request that the grammar read whole, from its first byte at
// stream offset `offset`, and hands each block to `sink`:
//     bool sink.elsewhere(index)  its payload's bytes are not in the data
//     bool sink.take(block)       false on failure, which ends the walk
// The bytes were checked by the grammar; a payload kept elsewhere left only
// its length line and its line feed in the data.
template <class Sink> bool cut_request(const char *p, long long offset, Sink &sink)
{
    for (Length index = 0; *p != line_feed; ++index) {
        const char *const first = p;
        Length size = 0;
        for (; *p != line_feed; ++p) {
            size = size * 10 + static_cast<Length>(*p - '0');
        }
        ++p;
        bool here = !sink.elsewhere(index);
        if (!sink.take(Block{index, offset, here ? p : nullptr, size})) {
            return false;
        }
        if (here) {
            p += size;
        }
        ++p;
        offset += (p - first) + static_cast<long long>(here ? 0 : size);
    }
    return true;
}

// --- Messages ----------------------------------------------------------------

// The words of a fault, as a new str.
[[gnu::cold, gnu::noinline]] PyObject *fault_message(const Fault &f)
{
    long long at = f.offset;
    switch (f.kind) {
    case FaultKind::no_blocks:
        return PyUnicode_FromFormat("request has no blocks: line feed at offset %lld "
                                    "where the first length should start",
                                    at);
    case FaultKind::expected_digit:
        return PyUnicode_FromFormat("expected a digit at offset %lld", at);
    case FaultKind::expected_digit_or_end:
        return PyUnicode_FromFormat(
            "expected a digit or the request's final line feed at offset %lld", at);
    case FaultKind::leading_zero:
        return PyUnicode_FromFormat("leading zero in length at offset %lld", at);
    case FaultKind::too_many_digits:
        return PyUnicode_FromFormat("length at offset %lld has more than %d digits", at,
                                    max_length_digits);
    case FaultKind::expected_digit_or_lf:
        return PyUnicode_FromFormat("expected a digit or a line feed at offset %lld", at);
    case FaultKind::expected_lf:
        return PyUnicode_FromFormat("expected a line feed at offset %lld", at);
    case FaultKind::too_many_blocks:
        return PyUnicode_FromFormat("block %llu at offset %lld is beyond max_blocks (%llu)",
                                    f.block, at, f.limit);
    case FaultKind::too_large:
        return PyUnicode_FromFormat("length %llu at offset %lld is above max_payload (%llu)",
                                    f.size, at, f.limit);
    case FaultKind::runs_past:
        return PyUnicode_FromFormat("length %llu at offset %lld runs past the end of the data",
                                    f.size, at);
    case FaultKind::incomplete:
        return PyUnicode_FromFormat("incomplete request: the data ends at offset %lld", at);
    case FaultKind::trailing:
        return PyUnicode_FromFormat("trailing bytes after the request at offset %lld", at);
    case FaultKind::not_read:
        return PyUnicode_FromFormat(
            "the request at offset %lld was not read before the end of the stream", at);
    case FaultKind::none:
        break;
    }
    PyErr_SetString(PyExc_SystemError, "no fault to report");
    return nullptr;
}

// Raises the fault as a `type` (a ProtocolError) with its offset; made here,
// not left for the interpreter to make later: if memory runs out, that
// happens here, as a MemoryError, and the fault itself is kept unchanged.
[[gnu::cold, gnu::noinline]] PyObject *raise_fault(PyObject *type, const Fault &fault)
{
    Ref message(fault_message(fault));
    Ref error(message ? PyObject_CallOneArg(type, message.get()) : nullptr);
    Ref offset(error ? PyLong_FromLongLong(fault.offset) : nullptr);
    if (offset && PyObject_SetAttrString(error.get(), "offset", offset.get()) == 0) {
        PyErr_SetObject(type, error.get());
    }
    return nullptr;
}

}  // namespace

#endif  // VORN_CORE_GRAMMAR_HPP
