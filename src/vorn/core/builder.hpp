// The request builder, shared by the modules that build requests: the array
// of converted payloads, the block writer, and the builder that sizes the
// requests once and writes them into one result. Everything here is internal
// to the module that includes it.
//
// A RequestBuilder takes (command, args) pairs one at a time and turns them
// into requests in two steps:
//
//     builder.add(command, args)   # exact str or None; exact tuple or None; "delete" -> "del";
//                                  # convert_item(x) for every item, user code run in order;
//                                  # the request's size added to the running total
//     builder.finish()             # one bytes object of that total, every block written into it
//     builder.finish_parts(cutoff) # or the same bytes as a list, large bytes items passed whole
//
// build_request(command, args) gives one request as add() then finish() would,
// through a scratch on the stack when every item is plain (see build_plain).

#ifndef VORN_CORE_BUILDER_HPP
#define VORN_CORE_BUILDER_HPP

#include "convert.hpp"

#include <cassert>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace {

// --- Payload storage ---------------------------------------------------------

// The converted items of one build: on the stack for a handful, one scratch
// allocation from the interpreter's heap beyond that. Kept small, since
// conversions may recurse into another call.
class Payloads {
public:
    static constexpr Py_ssize_t inline_capacity = 8;

    Payloads() = default;
    Payloads(const Payloads &) = delete;
    Payloads &operator=(const Payloads &) = delete;
    ~Payloads()
    {
        for (Py_ssize_t i = 0; may_own_ && i < count_; ++i) {
            if (items_[i].kind == Kind::owned) {
                Py_DECREF(items_[i].object);
            }
        }
        if (items_ != inline_) {
            PyMem_Free(items_);
        }
    }

    // Room for n payloads in all (at least twice the room there was, once
    // past the stack); the ones converted so far are kept.
    bool reserve(Py_ssize_t n)
    {
        if (n <= capacity_) {
            return true;
        }
        if (n < 2 * capacity_) {
            n = 2 * capacity_;  // room made one request at a time costs linear time
        }
        Payload *grown = PyMem_New(Payload, static_cast<size_t>(n));
        if (!grown) {
            PyErr_NoMemory();
            return false;
        }
        std::memcpy(grown, items_, static_cast<size_t>(count_) * sizeof(Payload));
        if (items_ != inline_) {
            PyMem_Free(items_);
        }
        items_ = grown;
        capacity_ = n;
        return true;
    }

    // The free slots, reserved beforehand; filled ones are counted (and so
    // released) by commit().
    Payload *free_slots() const noexcept { return items_ + count_; }
    void commit(Py_ssize_t filled) noexcept { count_ += filled; }

    // Owned payloads are released only if this was called: a build that
    // took fast paths alone has none.
    void may_own() noexcept { may_own_ = true; }

    Py_ssize_t size() const noexcept { return count_; }
    Payload *begin() const noexcept { return items_; }
    Payload *end() const noexcept { return items_ + count_; }

private:
    Payload inline_[inline_capacity];
    Payload *items_ = inline_;
    Py_ssize_t capacity_ = inline_capacity;
    Py_ssize_t count_ = 0;
    bool may_own_ = false;
};

// --- Block writer ------------------------------------------------------------

// Writes the UTF-8 of a str that text_size() accepted at out, in a buffer
// that ends at limit; returns the end.
char *write_text(char *out, char *limit, PyObject *text) noexcept
{
    switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
        return utf8_write<Py_UCS1>(out, limit, text);
    case PyUnicode_2BYTE_KIND:
        return utf8_write<Py_UCS2>(out, limit, text);
    default:
        return utf8_write<Py_UCS4>(out, limit, text);
    }
}
// --- Block writer ------------------------------------------------------------

// The largest request a bytes object can hold; anything larger cannot be
// allocated, so it is reported as MemoryError.
constexpr Py_ssize_t max_request =
    PY_SSIZE_T_MAX - static_cast<Py_ssize_t>(sizeof(PyBytesObject));

// The bytes of a block: the length line, the payload, its line feed and,
// if it ends its request, the terminator. Every size of the builder, the
// total and each part's, is a sum of these pieces.
constexpr Py_ssize_t length_line_size(Py_ssize_t payload) noexcept
{
    return decimal_width(payload) + 1;
}

constexpr Py_ssize_t block_end_size(const Payload &p) noexcept
{
    return 1 + p.ends_request;
}

constexpr Py_ssize_t block_size(const Payload &p) noexcept
{
    return length_line_size(p.size) + p.size + block_end_size(p);
}

// "00" to "99", for writing decimal digits two at a time.
struct DigitPairs {
    char text[200];
};

constexpr DigitPairs make_digit_pairs() noexcept
{
    DigitPairs pairs{};
    for (int i = 0; i < 100; ++i) {
        pairs.text[2 * i] = static_cast<char>('0' + i / 10);
        pairs.text[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}

constexpr DigitPairs digit_pairs = make_digit_pairs();

// Writes the decimal text of `value`, `size` characters as
// decimal_text_size() counts them, at `out`; returns the end.
[[gnu::always_inline]] inline char *write_decimal(char *out, long long value, Py_ssize_t size) noexcept
{
    unsigned long long magnitude = static_cast<unsigned long long>(value);
    if (value < 0) {
        *out = '-';
        magnitude = 0 - magnitude;
    }
    char *end = out + size;
    char *p = end;
    while (magnitude >= 100) {
        unsigned pair = static_cast<unsigned>(magnitude % 100);
        magnitude /= 100;
        p -= 2;
        std::memcpy(p, digit_pairs.text + 2 * pair, 2);
    }
    if (magnitude >= 10) {
        std::memcpy(p - 2, digit_pairs.text + 2 * magnitude, 2);
    } else {
        p[-1] = static_cast<char>('0' + magnitude);
    }
    return end;
}

// The largest magnitude write_short_decimal() takes: eight digits.
constexpr unsigned long long short_decimal_max = 99'999'999;

// |value|, without a branch.
constexpr unsigned long long magnitude_of(long long value) noexcept
{
    unsigned long long sign = value < 0 ? ~0ULL : 0;
    return (static_cast<unsigned long long>(value) ^ sign) - sign;
}

// The eight decimal digits of n <= short_decimal_max, leading zeros
// included, as numbers 0 to 9, one to a byte: the first digit in the lowest
// byte. Each step splits every lane of the word in two at once, with a
// multiply and shift that divide exactly in the lane's range: one lane of
// eight digits, two of four, four of two, eight of one.
constexpr std::uint64_t decimal_lanes(std::uint32_t n) noexcept
{
    std::uint64_t high = n * std::uint64_t{109'951'163} >> 40;  // n / 10'000
    std::uint64_t x = high | (n - high * 10'000) << 32;
    high = (x * 10'486 >> 20) & 0x0000'007F'0000'007F;  // each lane / 100
    x = high | (x - high * 100) << 16;
    high = (x * 103 >> 10) & 0x000F'000F'000F'000F;  // each lane / 10
    return high | (x - high * 10) << 8;
}

static_assert(decimal_lanes(12'345'678) == 0x0807'0605'0403'0201, "digits, first in the lowest byte");
static_assert(decimal_lanes(99'999'999) == 0x0909'0909'0909'0909, "the largest");
static_assert(decimal_lanes(0) == 0, "zero");

// Writes a block's length line at `out`; returns the end.
[[gnu::always_inline]] inline char *write_length(char *out, Py_ssize_t size) noexcept
{
    if (size < 10) {
        *out++ = static_cast<char>('0' + size);  // most lengths have one digit
    } else if (size < 100) {
        std::memcpy(out, digit_pairs.text + 2 * size, 2);  // and most others two
        out += 2;
    } else {
        out = write_decimal(out, size, decimal_digits(static_cast<unsigned long long>(size)));
    }
    *out++ = line_feed;
    return out;
}

// Copies n bytes to `out`, as memcpy does, but without a call for the few
// bytes most payloads have; returns the end.
[[gnu::always_inline]] inline char *copy_bytes(char *out, const char *from, Py_ssize_t n) noexcept
{
    size_t size = static_cast<size_t>(n);
    if (size > 64) {
        std::memcpy(out, from, size);
    } else if (size > 32) {  // two blocks of 32, the second written over the end of the first
        std::memcpy(out, from, 32);
        std::memcpy(out + size - 32, from + size - 32, 32);
    } else if (size > 16) {  // two blocks of 16 that may overlap
        char head[16], tail[16];
        std::memcpy(head, from, 16);
        std::memcpy(tail, from + size - 16, 16);
        std::memcpy(out, head, 16);
        std::memcpy(out + size - 16, tail, 16);
    } else if (size >= 8) {  // two words that may overlap
        std::uint64_t head, tail;
        std::memcpy(&head, from, 8);
        std::memcpy(&tail, from + size - 8, 8);
        std::memcpy(out, &head, 8);
        std::memcpy(out + size - 8, &tail, 8);
    } else if (size >= 4) {
        std::uint32_t head, tail;
        std::memcpy(&head, from, 4);
        std::memcpy(&tail, from + size - 4, 4);
        std::memcpy(out, &head, 4);
        std::memcpy(out + size - 4, &tail, 4);
    } else if (size > 0) {
        out[0] = from[0];
        out[size / 2] = from[size / 2];
        out[size - 1] = from[size - 1];
    }
    return out + n;
}

// Writes a payload's bytes at `out`, in a buffer that ends at `limit`;
// returns the end.
[[gnu::always_inline]] inline char *write_payload(char *out, char *limit, const Payload &p) noexcept
{
    switch (p.kind) {
    case Kind::borrowed:
        return copy_bytes(out, p.data, p.size);
    case Kind::passable_bytes:
    case Kind::owned:
        return copy_bytes(out, PyBytes_AS_STRING(p.object), p.size);
    case Kind::text:
        return write_text(out, limit, p.object);
    case Kind::number:
        return write_decimal(out, p.number, p.size);
    case Kind::none:
        break;  // refused before anything is written
    }
    return out;
}

// Writes what follows a payload at `out`: its line feed, and the terminator
// if it ends its request; returns the end.
[[gnu::always_inline]] inline char *write_block_end(char *out, const Payload &p) noexcept
{
    *out++ = line_feed;
    if (p.ends_request) {
        *out++ = line_feed;
    }
    return out;
}

// Writes the blocks of the payloads [first, last) at `out`, in a buffer that
// ends at `limit`; returns the end.
char *write_blocks(char *out, char *limit, const Payload *first, const Payload *last) noexcept
{
    for (const Payload *p = first; p != last; ++p) {
        out = write_length(out, p->size);
        out = write_payload(out, limit, *p);
        out = write_block_end(out, *p);
    }
    return out;
}

// --- Requests in parts -------------------------------------------------------

// A payload that goes into the parts whole: an exact bytes item of cutoff
// bytes or more (text, even when encoded to bytes, is joined).
inline bool passed_whole(const Payload &p, Py_ssize_t cutoff) noexcept
{
    return p.kind == Kind::passable_bytes && p.size >= cutoff;
}

// One joined part: what follows the payload passed whole before it (none
// for the first part), the blocks of [first, stop), and, if `stop` is passed
// whole after it, the length line of `stop`.
struct JoinedPart {
    const Payload *after;  // passed whole before the part, or nullptr
    const Payload *first;
    const Payload *stop;   // passed whole after the part, or the end
    bool before_whole;     // whether stop is passed whole
};

Py_ssize_t part_size(const JoinedPart &part) noexcept
{
    Py_ssize_t size = part.after ? block_end_size(*part.after) : 0;
    for (const Payload *p = part.first; p != part.stop; ++p) {
        size += block_size(*p);
    }
    if (part.before_whole) {
        size += length_line_size(part.stop->size);
    }
    return size;
}

// Writes a part that part_size() sized at `out`, in a buffer that ends at
// `limit`; returns the end.
char *write_part(char *out, char *limit, const JoinedPart &part) noexcept
{
    if (part.after) {
        out = write_block_end(out, *part.after);
    }
    out = write_blocks(out, limit, part.first, part.stop);
    if (part.before_whole) {
        out = write_length(out, part.stop->size);
    }
    return out;
}

// Cuts converted payloads into joined parts, one at a time, in order.
class PartWalk {
public:
    PartWalk(const Payload *first, const Payload *last, Py_ssize_t cutoff) noexcept
        : next_(first), last_(last), cutoff_(cutoff)
    {
    }

    // The next joined part; the walk moves past it and past the payload
    // passed whole after it.
    JoinedPart next() noexcept
    {
        JoinedPart part = {after_, next_, next_, false};
        while (part.stop != last_ && !passed_whole(*part.stop, cutoff_)) {
            ++part.stop;
        }
        part.before_whole = part.stop != last_;
        after_ = part.before_whole ? part.stop : nullptr;
        next_ = part.before_whole ? part.stop + 1 : last_;
        return part;
    }

private:
    const Payload *next_;
    const Payload *after_ = nullptr;
    const Payload *const last_;
    const Py_ssize_t cutoff_;
};

// --- One request of plain items ----------------------------------------------

// The items a plain build takes: exact bytes, exact str, bool and exact ints
// within 64 bits. Their conversion runs no user code, so a build that meets
// any other item starts again on the general path, with nothing observable
// done twice: the recursion check, the only thing done so far that could be
// seen, is passed once per build by the shared guard.
//
// One pass over the tuple sizes each item and writes its block into a
// scratch on the stack while the blocks fit there, and the result is one copy
// of the scratch: a small request reads each item once. The items from the
// first one that does not fit (a long payload, or past the scratch's room)
// are sized in a second pass and written in a third, straight into the
// result after the copy, each read again from its object. Of those, only the
// UTF-8 size of non-ASCII text, which takes a pass over the text, is kept,
// for a few texts; a request of more takes the general path.

// Non-ASCII texts, the command among them, whose sizes a plain build keeps.
constexpr int kept_text_sizes = 4;

// The characters of a compact ASCII str: they follow the object's header, as
// PyUnicode_DATA finds them after its tests of the kind of storage.
inline const char *ascii_data(PyObject *text) noexcept
{
    return reinterpret_cast<const char *>(reinterpret_cast<PyASCIIObject *>(text) + 1);
}

// The longest text write_short_ascii() takes.
constexpr Py_ssize_t short_ascii_max = 6;

// Whether write_short_ascii() may write the block of a compact ASCII str of
// `size` characters at `out`: the text is short, and `out` is at or before
// `last_word`, the last place in the buffer where a word fits. The result is
// sized exactly, so that holds for every item but the last one or two of a
// request.
inline bool fits_short_ascii(const char *out, const char *last_word, Py_ssize_t size) noexcept
{
    return low_byte_first && size <= short_ascii_max && out <= last_word;
}

// Writes the block of a compact ASCII str of `size` characters that
// fits_short_ascii() accepted at `out`, without its final line feed, in one
// 8-byte store; returns the end. The word holds the one-digit length, its
// line feed and the characters, then bytes that the caller's line feed and
// the next block overwrite.
//
// The characters are read in one 8-byte load that ends with the text's NUL,
// so that no byte past what the object owns is read: the load starts at most
// 7 bytes before the characters, inside the object's own header (a
// PyASCIIObject is at least 40 bytes). The header's bytes are the low ones
// of the word and are shifted out; the shift, 8 to 56 bits, is always
// defined.
[[gnu::always_inline]] inline char *write_short_ascii(char *out, PyObject *text, Py_ssize_t size) noexcept
{
    static_assert(sizeof(PyASCIIObject) >= 7, "the load starts inside the header");
    const char *end = ascii_data(text) + size + 1;  // past the NUL
    std::uint64_t word;
    std::memcpy(&word, end - 8, 8);
    word = (word >> (8 * (7 - size))) << 16;  // the characters, from the third byte
    // The length digit, then its line feed: one add, since size < 10.
    word |= static_cast<std::uint64_t>(size) + ('0' | line_feed << 8);
    std::memcpy(out, &word, 8);
    return out + 2 + size;
}

// The payload size of a plain item other than non-ASCII text; -1 for any
// other item.
[[gnu::always_inline]] inline Py_ssize_t plain_size(PyObject *item) noexcept
{
    PyTypeObject *type = Py_TYPE(item);
    if (type == &PyUnicode_Type) {
        // A compact str is always ready: only one made the old way is not.
        return PyUnicode_IS_COMPACT_ASCII(item) ? PyUnicode_GET_LENGTH(item) : -1;
    }
    if (type == &PyBytes_Type) {
        return PyBytes_GET_SIZE(item);
    }
    long long value;
    if (type == &PyLong_Type && exact_int_value(item, &value)) {
        return decimal_text_size(value);
    }
    if (type == &PyBool_Type) {
        return item == Py_True ? 4 : 5;
    }
    return -1;
}

// The UTF-8 size of an exact str that plain_size() refused, or -1 if it is
// not ready or holds a lone surrogate (which the general path reports).
[[gnu::noinline]] Py_ssize_t plain_text_size(PyObject *text) noexcept
{
    return PyUnicode_IS_READY(text) ? text_size_or_fault(text) : -1;
}

// Writes the block of a bool at `out`, without its final line feed; returns
// the end.
[[gnu::always_inline]] inline char *write_bool(char *out, PyObject *item) noexcept
{
    bool truth = item == Py_True;
    return copy_bytes(write_length(out, truth ? 4 : 5), truth ? "True" : "False", truth ? 4 : 5);
}

// Writes the block of an int's `value` at `out`, without its final line
// feed; returns the end.
[[gnu::always_inline]] inline char *write_int(char *out, long long value) noexcept
{
    Py_ssize_t size = decimal_text_size(value);
    return write_decimal(write_length(out, size), value, size);
}

// Writes the block of an item that plain_size() accepted, a str aside, at
// `out`, without its final line feed; returns the end.
[[gnu::always_inline]] inline char *write_plain(char *out, PyObject *item) noexcept
{
    PyTypeObject *type = Py_TYPE(item);
    if (type == &PyBytes_Type) {
        Py_ssize_t size = PyBytes_GET_SIZE(item);
        return copy_bytes(write_length(out, size), PyBytes_AS_STRING(item), size);
    }
    if (type == &PyBool_Type) {
        return write_bool(out, item);
    }
    long long value;
    exact_int_value(item, &value);  // within 64 bits, as plain_size() found
    return write_int(out, value);
}

// Adds the block of a payload of `size` bytes to *total; false past the range
// of sizes, which the general path reports.
inline bool add_block(Py_ssize_t *total, Py_ssize_t size) noexcept
{
    return !__builtin_add_overflow(*total, length_line_size(size) + size + 1, total);
}

// The UTF-8 sizes of the non-ASCII texts a plain build left out of its
// scratch, in order: kept by the pass that sizes them, taken back by the one
// that writes them.
class TextSizes {
public:
    // Sizes `text`, an exact str that plain_size() refused, and keeps the
    // size; -1 if the text is refused or no room is left.
    Py_ssize_t keep(PyObject *text) noexcept
    {
        if (count_ == kept_text_sizes) {
            return -1;
        }
        Py_ssize_t size = plain_text_size(text);
        sizes_[count_++] = size;
        return size;
    }
    // Writes the block of the next text kept at `out`, without its final
    // line feed, in a buffer that ends at `limit`; returns the end.
    char *write(char *out, char *limit, PyObject *text) noexcept
    {
        return write_text(write_length(out, sizes_[next_++]), limit, text);
    }

private:
    Py_ssize_t sizes_[kept_text_sizes];
    int count_ = 0;
    int next_ = 0;
};

// What a plain build came to.
enum class OnePass : unsigned char {
    built,   // *result is the request
    failed,  // an exception is set
    other,   // an item it does not take: build on the general path
};

// Writes the block of `value`, whose magnitude is at most short_decimal_max,
// at `out`, without its final line feed; returns the end. The digits go in
// one 8-byte store, and the caller has room for it; the sign, written
// whatever the value, is kept only for a negative one. No branch depends on
// the number of digits.
[[gnu::always_inline]] inline char *write_short_decimal(char *out, long long value) noexcept
{
    bool negative = value < 0;
    std::uint64_t lanes = decimal_lanes(static_cast<std::uint32_t>(magnitude_of(value)));
    // The leading zeros are the lowest bytes; the last digit always counts.
    int leading = __builtin_ctzll(lanes | std::uint64_t{1} << 56) >> 3;
    int digits = 8 - leading;
    out[0] = static_cast<char>('0' + digits + negative);  // at most 9: one digit
    out[1] = line_feed;
    out[2] = '-';
    out += 2 + negative;
    std::uint64_t text = (lanes + 0x3030'3030'3030'3030) >> (8 * leading);
    std::memcpy(out, &text, 8);
    return out + digits;
}

// The scratch of a plain build. While the blocks fit in its room, the pass
// that sizes them writes them there too, and the result is one copy of them.
// Word stores of the last block may reach scratch_slack bytes past the room.
constexpr Py_ssize_t scratch_room = 2048;
constexpr Py_ssize_t scratch_slack = 16;

// The largest payload written through the scratch: a larger one is copied
// once, straight into the result.
constexpr Py_ssize_t scratch_payload_max = 256;

// The room a block of at most `payload` bytes (scratch_payload_max at most)
// needs: its length of at most three digits, its payload, two line feeds.
constexpr Py_ssize_t scratch_block_room(Py_ssize_t payload) noexcept
{
    return payload + 5;
}

// The room the block of an int within 64 bits needs: a length of two digits,
// a sign and 19 digits, two line feeds.
constexpr Py_ssize_t scratch_int_room = 24;

// scratch_block() for an exact str that is not compact ASCII: its block,
// or nullptr if it may not fit or is refused (the next passes see to it).
[[gnu::noinline]] char *scratch_text(char *out, const char *room_end, char *limit, PyObject *text) noexcept
{
    // A text too long is refused before `most` is counted, which then cannot
    // overflow.
    if (!PyUnicode_IS_READY(text) || PyUnicode_GET_LENGTH(text) > scratch_payload_max) {
        return nullptr;
    }
    // Each character of storage takes at most this many bytes of UTF-8.
    int kind = PyUnicode_KIND(text);
    Py_ssize_t most = PyUnicode_GET_LENGTH(text) * (kind == PyUnicode_4BYTE_KIND ? 4 : kind + 1);
    if (most > scratch_payload_max || scratch_block_room(most) > room_end - out) {
        return nullptr;
    }
    Py_ssize_t size = text_size_or_fault(text);
    if (size < 0) {
        return nullptr;
    }
    return write_text(write_length(out, size), limit, text);
}

// Writes the block of `item` at `out` in a plain build's scratch, its line
// feed included, and returns the end, if the item is plain and the block
// fits before `room_end`; else nullptr, and the item is left to the passes
// after. `limit` is the scratch's end.
[[gnu::always_inline]] inline char *scratch_block(char *out, const char *room_end, char *limit, PyObject *item) noexcept
{
    PyTypeObject *type = Py_TYPE(item);
    Py_ssize_t room = room_end - out;
    if (type == &PyUnicode_Type && PyUnicode_IS_COMPACT_ASCII(item)) {
        Py_ssize_t size = PyUnicode_GET_LENGTH(item);
        if (size > scratch_payload_max || scratch_block_room(size) > room) {
            return nullptr;
        }
        out = low_byte_first && size <= short_ascii_max
                  ? write_short_ascii(out, item, size)
                  : copy_bytes(write_length(out, size), ascii_data(item), size);
    } else if (type == &PyLong_Type) {
        long long value;
        if (room < scratch_int_room || !exact_int_value(item, &value)) {
            return nullptr;
        }
        out = low_byte_first && magnitude_of(value) <= short_decimal_max ? write_short_decimal(out, value)
                                                                         : write_int(out, value);
    } else if (type == &PyBytes_Type) {
        Py_ssize_t size = PyBytes_GET_SIZE(item);
        if (size > scratch_payload_max || scratch_block_room(size) > room) {
            return nullptr;
        }
        out = copy_bytes(write_length(out, size), PyBytes_AS_STRING(item), size);
    } else if (type == &PyBool_Type) {
        if (room < scratch_block_room(5)) {
            return nullptr;
        }
        out = write_bool(out, item);
    } else if (type == &PyUnicode_Type) {
        out = scratch_text(out, room_end, limit, item);
        if (!out) {
            return nullptr;
        }
    } else {
        return nullptr;
    }
    *out++ = line_feed;
    return out;
}

// Adds the blocks of the items of a plain build from `first` on, the command
// before them if `first` is -1, to *total, keeping the sizes of non-ASCII
// texts in `texts`; false for an item that is not plain, or a total past the
// largest request.
inline bool size_plain(PyObject *command, PyObject *const *items, Py_ssize_t first, Py_ssize_t n,
                       TextSizes &texts, Py_ssize_t *total)
{
    // An item's payload size, a non-ASCII text's kept; false if it is not plain.
    auto add = [&](PyObject *item) {
        Py_ssize_t size;
        if (Py_TYPE(item) == &PyUnicode_Type && PyUnicode_IS_COMPACT_ASCII(item)) {
            size = PyUnicode_GET_LENGTH(item);
        } else {
            size = plain_size(item);
            if (size < 0 && Py_TYPE(item) == &PyUnicode_Type) {
                size = texts.keep(item);
            }
        }
        return size >= 0 && add_block(total, size);
    };
    if (first < 0 && !add(command)) {
        return false;
    }
    for (Py_ssize_t i = first < 0 ? 0 : first; i < n; ++i) {
        if (!add(items[i])) {
            return false;
        }
    }
    return *total <= max_request;
}

// Writes the blocks that size_plain() added, at `out` in the request that
// starts at `start` and ends at `limit`; returns the end.
char *write_plain_rest(char *out, char *start, char *limit, PyObject *command, PyObject *const *items,
                       Py_ssize_t first, Py_ssize_t n, TextSizes &texts) noexcept
{
    if (first < 0) {
        if (PyUnicode_IS_COMPACT_ASCII(command)) {
            Py_ssize_t size = PyUnicode_GET_LENGTH(command);
            out = copy_bytes(write_length(out, size), ascii_data(command), size);
        } else {
            out = texts.write(out, limit, command);
        }
        *out++ = line_feed;
        first = 0;
    }
    // Where the last word fits; in a request shorter than a word, its start,
    // which lies before every item.
    char *const last_word = limit - start >= 8 ? limit - 8 : start;
    for (PyObject *const *it = items + first; it != items + n; ++it) {
        PyObject *item = *it;
        if (Py_TYPE(item) == &PyUnicode_Type && PyUnicode_IS_COMPACT_ASCII(item)) {
            Py_ssize_t size = PyUnicode_GET_LENGTH(item);
            out = fits_short_ascii(out, last_word, size)
                      ? write_short_ascii(out, item, size)
                      : copy_bytes(write_length(out, size), ascii_data(item), size);
        } else if (Py_TYPE(item) != &PyUnicode_Type) {
            out = write_plain(out, item);
        } else {
            out = texts.write(out, limit, item);
        }
        *out++ = line_feed;
    }
    return out;
}

// The request of a command (an exact, ready str, the alias applied) and args
// (an exact tuple) whose items are all plain, without a payload array. One
// pass over the tuple writes each block into a scratch on the stack as it
// sizes it, while the blocks fit there; if some do not, a second pass sizes
// the rest and a third writes them after the copy of the scratch. The caller
// has passed the recursion check. Out of line, so that its scratch is on the
// stack only while it runs: never while user code nests calls.
[[gnu::noinline]] OnePass build_plain(PyObject *command, PyObject *args, PyObject **result)
{
    char scratch[scratch_room + scratch_slack];
    char *const room_end = scratch + scratch_room;
    char *const scratch_end = room_end + scratch_slack;
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    PyObject *const *items = &PyTuple_GET_ITEM(args, 0);
    Py_ssize_t first = -1;  // the first item left out of the scratch; -1: the command
    char *out = scratch_block(scratch, room_end, scratch_end, command);
    if (out) {
        for (first = 0; first < n; ++first) {
            char *next = scratch_block(out, room_end, scratch_end, items[first]);
            if (!next) {
                break;
            }
            out = next;
        }
    } else {
        out = scratch;
    }
    Py_ssize_t head = out - scratch;
    Py_ssize_t total = head + 1;  // the terminator
    TextSizes texts;
    if (first < n && !size_plain(command, items, first, n, texts, &total)) {
        return OnePass::other;
    }
    PyObject *request = PyBytes_FromStringAndSize(nullptr, total);
    if (!request) {
        return OnePass::failed;
    }
    char *const start = PyBytes_AS_STRING(request);
    char *const limit = start + total;
    out = copy_bytes(start, scratch, head);
    if (first < n) {
        out = write_plain_rest(out, start, limit, command, items, first, n, texts);
    }
    *out++ = line_feed;
    assert(out == limit);
    *result = request;
    return OnePass::built;
}

// --- The request builder -----------------------------------------------------

// Converts the command and then each element of args (a tuple, or None) into
// `payloads`, in order, marks the request's last payload, and adds the
// request's size to *total. A None payload raises the interpreter's own
// TypeError, as len(None), once every item has converted; a total past the
// range sets *too_large, reported when the result is made, so that a later
// None still comes first. False once the first failure has ended the build.
bool add_request(PyObject *command, PyObject *args, Payloads &payloads, GuardCheck &guard,
                 Py_ssize_t *total, bool *too_large)
{
    Payload head;
    if (!convert_item(command, head, guard)) {
        return false;
    }
    Ref head_owner(head.kind == Kind::owned ? head.object : nullptr);  // until stored
    if (args == Py_None) {
        return raise_args_none();
    }
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (!payloads.reserve(payloads.size() + n + 1)) {
        return false;
    }
    Payload *slot = payloads.free_slots();
    slot[0] = head;
    head_owner.release();
    slot[0].ends_request = n == 0;
    Py_ssize_t sum = block_size(slot[0]);
    bool none = head.kind == Kind::none;
    for (Py_ssize_t i = 1; i <= n; ++i) {
        Payload &p = slot[i];
        if (!convert_item(PyTuple_GET_ITEM(args, i - 1), p, guard)) {
            payloads.commit(i);
            return false;
        }
        p.ends_request = i == n;
        none |= p.kind == Kind::none;
        *too_large |= __builtin_add_overflow(sum, block_size(p), &sum);
    }
    payloads.commit(n + 1);
    if (none) {
        PyObject_Size(Py_None);
        return false;
    }
    *too_large |= __builtin_add_overflow(*total, sum, total);
    return true;
}

// Builds the requests of one call: add() converts a pair and adds its size
// to the running total, finish() writes them all into one result. The first
// failure of add() ends the build (the caller returns); what was converted is
// released with the builder.
class RequestBuilder {
public:
    RequestBuilder() = default;
    // A build that goes on from the recursion check `guard` passed.
    explicit RequestBuilder(const GuardCheck &guard) noexcept : guard_(guard) {}
    RequestBuilder(const RequestBuilder &) = delete;
    RequestBuilder &operator=(const RequestBuilder &) = delete;

    // Room for n payloads in all, taken up front so that many requests share
    // one scratch array: a capacity only, as add() makes room for itself.
    bool reserve(Py_ssize_t n) { return payloads_.reserve(n); }

    // The type tests of command and args and the alias, then the command and
    // each argument converted in order, then the request's size added.
    bool add(PyObject *command, PyObject *args)
    {
        return check_command(&command, args) && add_checked(command, args);
    }

    // add() for a command and args whose type tests passed, the alias applied.
    bool add_checked(PyObject *command, PyObject *args)
    {
        bool added = add_request(command, args, payloads_, guard_, &total_, &too_large_);
        if (guard_.took_general_path()) {
            payloads_.may_own();
        }
        return added;
    }

    // One bytes object holding every request added, or MemoryError.
    PyObject *finish()
    {
        if (too_large_ || total_ > max_request) {
            return PyErr_NoMemory();
        }
        PyObject *result = PyBytes_FromStringAndSize(nullptr, total_);
        if (result) {
            char *out = PyBytes_AS_STRING(result);
            [[maybe_unused]] char *end =
                write_blocks(out, out + total_, payloads_.begin(), payloads_.end());
            assert(end == out + total_);
        }
        return result;
    }

    // The same bytes as a list: every exact bytes item of at least cutoff
    // bytes that very object, and what lies between two of them one new
    // bytes object, so 2k + 1 parts for k such items; or MemoryError.
    PyObject *finish_parts(Py_ssize_t cutoff)
    {
        if (too_large_ || total_ > max_request) {
            return PyErr_NoMemory();
        }
        // No payload is larger than the total: a small build has none to pass
        // whole, without a look at each.
        Py_ssize_t whole = 0;
        for (const Payload *p = payloads_.begin(); cutoff < total_ && p != payloads_.end(); ++p) {
            whole += passed_whole(*p, cutoff);
        }
        Ref parts(PyList_New(2 * whole + 1));
        if (!parts) {
            return nullptr;
        }
        if (whole == 0) {
            PyObject *joined = finish();  // one part, as finish() writes it
            if (!joined) {
                return nullptr;
            }
            PyList_SET_ITEM(parts.get(), 0, joined);
            return parts.release();
        }
        [[maybe_unused]] Py_ssize_t written = 0;
        PartWalk walk(payloads_.begin(), payloads_.end(), cutoff);
        for (Py_ssize_t i = 0; i <= whole; ++i) {
            JoinedPart part = walk.next();
            Py_ssize_t size = part_size(part);
            PyObject *joined = PyBytes_FromStringAndSize(nullptr, size);
            if (!joined) {
                return nullptr;
            }
            PyList_SET_ITEM(parts.get(), 2 * i, joined);
            char *out = PyBytes_AS_STRING(joined);
            [[maybe_unused]] char *end = write_part(out, out + size, part);
            assert(end == out + size);
            written += size;
            if (i < whole) {
                PyList_SET_ITEM(parts.get(), 2 * i + 1, Py_NewRef(part.stop->object));
                written += part.stop->size;
            }
        }
        assert(written == total_);  // the parts hold the bytes finish() would write
        return parts.release();
    }

private:
    Payloads payloads_;
    Py_ssize_t total_ = 0;  // the size of the requests added so far
    GuardCheck guard_;
    bool too_large_ = false;  // set once the total is past the range of sizes
};

// The one request of (command, args) on the general path, from where the
// recursion check `guard` got to.
[[gnu::noinline]] PyObject *build_general(PyObject *command, PyObject *args, const GuardCheck &guard)
{
    RequestBuilder builder(guard);
    return builder.add_checked(command, args) ? builder.finish() : nullptr;
}

// The one request of (command, args), as a builder's add() then finish()
// build it; a request of plain items is built without one, by build_plain.
// Inlined into the entry point's fast path.
[[gnu::always_inline]] inline PyObject *build_request(PyObject *command, PyObject *args)
{
    if (!check_command(&command, args)) {
        return nullptr;
    }
    GuardCheck guard;
    if (command != Py_None && args != Py_None && str_encode_is_builtin()
        && PyUnicode_IS_READY(command)) {
        // The command's conversion, the first, makes this check on any path;
        // it stands for the whole build while no user code runs.
        if (!guard.ok(call_context)) {
            return nullptr;
        }
        PyObject *result;
        switch (build_plain(command, args, &result)) {
        case OnePass::built:
            return result;
        case OnePass::failed:
            return nullptr;
        case OnePass::other:
            break;
        }
    }
    return build_general(command, args, guard);
}

}  // namespace

#endif  // VORN_CORE_BUILDER_HPP
