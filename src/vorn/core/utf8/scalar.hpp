// The scalar level: one character at a time, on any processor. It finishes
// whatever a vector kernel leaves, and runs alone where there is none.

#ifndef VORN_CORE_UTF8_SCALAR_HPP
#define VORN_CORE_UTF8_SCALAR_HPP

#include "common.hpp"

namespace {

// UTF-8 size of a string's storage, or -1 if it holds a lone surrogate.
// Branch-free, with counters as narrow as the storage over bounded
// stretches, so that the compiler can vectorise it with as many lanes as a
// register holds characters.
template <typename Char>
Py_ssize_t utf8_size_scalar(const Char *s, Py_ssize_t n) noexcept
{
    static_assert(sizeof(Char) <= 2, "four-byte storage has a sizer of its own");
    // Two extra bytes at most a character: a stretch's sum fits its counter.
    constexpr Py_ssize_t stretch = Py_ssize_t{1} << 14;
    Py_ssize_t size = n;
    std::uint16_t surrogates = 0;
    for (Py_ssize_t start = 0; start < n; start += stretch) {
        const Py_ssize_t end = n - start < stretch ? n : start + stretch;
        std::uint16_t extra = 0;
        for (Py_ssize_t i = start; i < end; ++i) {
            const Char c = s[i];
            extra += static_cast<std::uint16_t>((c >= 0x80) + (c >= 0x800));
            // Masked in the storage's own width, so that the lanes stay that narrow.
            surrogates |= static_cast<std::uint16_t>(static_cast<Char>(c & static_cast<Char>(0xFFFFF800)) == 0xD800);
        }
        size += extra;
    }
    return surrogates ? -1 : size;
}

// Four-byte storage the same way, compared as signed 32-bit lanes, which
// needs no fix-up of the sign where the processor compares no other way (no
// character reaches 2^31). Each bound a character reaches counts -1, as a
// compare's lane of all ones does: the vector loop adds those lanes as they
// come, with no mask to make each a one.
inline Py_ssize_t utf8_size_scalar(const Py_UCS4 *s, Py_ssize_t n) noexcept
{
    // Three extra bytes at most a character: a stretch's sum fits 32 bits.
    constexpr Py_ssize_t stretch = Py_ssize_t{1} << 28;
    Py_ssize_t size = n;
    std::int32_t surrogates = 0;
    for (Py_ssize_t start = 0; start < n; start += stretch) {
        const Py_ssize_t end = n - start < stretch ? n : start + stretch;
        std::int32_t less = 0;
        for (Py_ssize_t i = start; i < end; ++i) {
            const auto c = static_cast<std::int32_t>(s[i]);
            less += -(c > 0x7F) - (c > 0x7FF) - (c > 0xFFFF);
            surrogates |= -((s[i] & 0xFFFFF800) == 0xD800);
        }
        size -= less;
    }
    return surrogates ? -1 : size;
}

// Whether a word's lowest byte comes first in memory: then one store can
// write a character's bytes built in a word, the first lowest.
constexpr bool low_byte_first =
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    true;
#else
    false;
#endif

// The `length` low bytes of `bytes`, the first lowest, at out; returns the end.
template <typename Word>
inline char *put_word(char *out, Word bytes, int length) noexcept
{
    if constexpr (low_byte_first) {
        std::memcpy(out, &bytes, sizeof(Word));
    } else {
        for (int i = 0; i < length; ++i) {
            out[i] = static_cast<char>(bytes >> (8 * i));
        }
    }
    return out + length;
}

// A character beyond U+FFFF, in one store; returns the end.
inline char *put_four(char *out, Py_UCS4 c) noexcept
{
    return put_word(out, 0x808080F0 | (c >> 18) | ((c >> 4) & 0x3F00) | ((c << 10) & 0x3F0000)
                             | ((c << 24) & 0x3F000000), 4);
}

// One character's UTF-8, as the loop of a run of characters of mixed widths
// writes it; returns the end. (Narrower characters' bytes stored one by one
// run faster there than built in a word.)
inline char *put_one(char *out, Py_UCS4 c) noexcept
{
    if (c < 0x80) {
        *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *out++ = static_cast<char>(0xC0 | (c >> 6));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (c >> 12));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out = put_four(out, c);
    }
    return out;
}

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__

// The UTF-8 of every character below U+0800, in two bytes: a character
// below U+0080 is followed by a zero byte, which the next one overwrites.
struct SmallUtf8 {
    char bytes[0x800][2];
};

constexpr SmallUtf8 make_small_utf8()
{
    SmallUtf8 table{};
    for (int c = 0; c < 0x800; ++c) {
        if (c < 0x80) {
            table.bytes[c][0] = static_cast<char>(c);
        } else {
            table.bytes[c][0] = static_cast<char>(0xC0 | (c >> 6));
            table.bytes[c][1] = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return table;
}

constexpr SmallUtf8 small_utf8 = make_small_utf8();

// The continuation bytes of a character from U+0800 to U+FFFF by its low
// twelve bits, after a lead byte's marks: the character's three bytes,
// once its top four bits are added.
struct ThreeUtf8 {
    std::uint32_t bytes[0x1000];
};

constexpr ThreeUtf8 make_three_utf8()
{
    ThreeUtf8 table{};
    for (std::uint32_t c = 0; c < 0x1000; ++c) {
        table.bytes[c] = 0x8080E0 | ((c << 2) & 0x3F00) | ((c & 0x3F) << 16);
    }
    return table;
}

constexpr ThreeUtf8 three_utf8 = make_three_utf8();

// The UTF-8 of a character below U+10000 where another character follows:
// it may store one byte beyond its own, which the next character's bytes
// overwrite. The table gives the one or two bytes of a character below
// U+0800, with no branch between those widths. Returns the end.
inline char *put_over(char *out, std::uint32_t c) noexcept
{
    if (c < 0x800) {
        std::memcpy(out, small_utf8.bytes[c], 2);
        return out + 1 + (c >= 0x80);
    }
    return put_word(out, 0x8080E0 | (c >> 12) | ((c << 2) & 0x3F00) | ((c & 0x3F) << 16), 3);
}

// Four Latin-1 characters in the 16-bit lanes of a 64-bit word, the first
// lowest.
inline std::uint64_t load4(const Py_UCS1 *s) noexcept
{
    std::uint32_t bytes;
    std::memcpy(&bytes, s, 4);
    const std::uint64_t b = bytes;
    return (b & 0xFF) | ((b & 0xFF00) << 8) | ((b & 0xFF0000) << 16) | ((b & 0xFF000000) << 24);
}

constexpr std::uint64_t lanes_of(std::uint64_t v)
{
    return v * 0x0001000100010001;
}

// Four characters all beyond U+FFFF: their UTF-8 at out, sixteen bytes,
// two characters to a word; false, storing nothing, if one is not.
inline bool four_astral(const Py_UCS4 *s, char *out) noexcept
{
    constexpr std::uint64_t lanes = 0x0000000100000001;  // times a 32-bit lane
    std::uint64_t w[2];
    std::memcpy(w, s, 16);
    // A lane beyond U+FFFF has a bit from 16 to 20, which carries into bit 21.
    const std::uint64_t plane = lanes * 0x1F0000;
    if ((((w[0] & plane) + plane) & ((w[1] & plane) + plane) & (lanes << 21)) != lanes << 21) {
        return false;
    }
    for (std::uint64_t x : w) {
        const std::uint64_t bytes = lanes * 0x808080F0 | ((x >> 18) & lanes * 0x07) | ((x >> 4) & lanes * 0x3F00)
                                    | ((x << 10) & lanes * 0x3F0000) | ((x << 24) & lanes * 0x3F000000);
        std::memcpy(out, &bytes, 8);
        out += 8;
    }
    return true;
}

// Writes the UTF-8 form of a string's storage (free of lone surrogates).
// Four characters at a time, in the 16-bit lanes of a word: all ASCII, all
// of two bytes, or all of three take a few operations for the four; other
// groups go one character at a time, through the table below U+0800. Kept
// out of line, as is the loop of four-byte storage below, for the same reason.
[[gnu::noinline]] char *utf8_write_scalar(char *out, const Py_UCS2 *s, Py_ssize_t n) noexcept
{
    const Py_UCS2 *const end = s + n;
    // More characters follow every group, to overwrite what its last one
    // stores beyond its own bytes.
    for (; end - s > 4; s += 4) {
        std::uint64_t x;  // the four in 16-bit lanes, the first lowest
        std::memcpy(&x, s, 8);
        if (!(x & lanes_of(0xFF80))) {  // ASCII: the low byte of each lane
            const std::uint32_t bytes = static_cast<std::uint32_t>(
                (x & 0xFF) | ((x >> 8) & 0xFF00) | ((x >> 16) & 0xFF0000) | ((x >> 24) & 0xFF000000));
            std::memcpy(out, &bytes, 4);
            out += 4;
            continue;
        }
        // From U+0080 to U+07FF: nothing above bit 10, and each lane
        // carries into bit 15 when 0x7F80 is added.
        if (!(x & lanes_of(0xF800))
            && ((x + lanes_of(0x7F80)) & lanes_of(0x8000)) == lanes_of(0x8000)) {
            const std::uint64_t bytes = ((x >> 6) & lanes_of(0x1F)) | ((x & lanes_of(0x3F)) << 8)
                                        | lanes_of(0x80C0);
            std::memcpy(out, &bytes, 8);
            out += 8;
            continue;
        }
        // All from U+0800 (to U+FFFF, none a surrogate): three bytes
        // each, stored as four, the next character's overwriting the
        // fourth.
        const std::uint64_t top = (x >> 11) & lanes_of(0x1F);
        if (((top + lanes_of(0x1F)) & lanes_of(0x20)) == lanes_of(0x20)) {
            for (int k = 0; k < 4; ++k, x >>= 16, out += 3) {
                const auto c = static_cast<std::uint32_t>(x & 0xFFFF);
                const std::uint32_t bytes = 0x8080E0 | (c >> 12) | ((c << 2) & 0x3F00) | ((c & 0x3F) << 16);
                std::memcpy(out, &bytes, 4);
            }
            continue;
        }
        for (int k = 0; k < 4; ++k) {
            out = put_over(out, s[k]);
        }
    }
    for (; s < end; ++s) {
        out = put_one(out, *s);
    }
    return out;
}

// Four-byte storage one character at a time, where another follows: the
// one or two bytes of a character below U+0800 from the table, three from
// the other table, stored as four that the next character overwrites; runs
// of characters beyond U+FFFF go four at a time. (Narrowing the storage to
// 16-bit lanes, for the groups above, costs more than they save.) Kept out
// of line: inlined into the request's writer, its loop runs a fifth slower.
[[gnu::noinline]] char *utf8_write_scalar(char *out, const Py_UCS4 *s, Py_ssize_t n) noexcept
{
    const Py_UCS4 *const end = s + n;
    for (; end - s > 4; s += 4) {
        if (s[0] > 0xFFFF && four_astral(s, out)) {
            out += 16;
            continue;
        }
        // Beyond U+FFFF is kept out of the way of the others' code, which
        // then takes no more than one jump a character.
        for (int k = 0; k < 4; ++k) {
            const Py_UCS4 c = s[k];
            if (c < 0x800) {
                std::memcpy(out, small_utf8.bytes[c], 2);
                out += 1 + (c >= 0x80);
            } else if (__builtin_expect(c > 0xFFFF, 0)) {
                out = put_four(out, c);
            } else {
                out = put_word(out, three_utf8.bytes[c & 0xFFF] | (c >> 12), 3);
            }
        }
    }
    for (; s < end; ++s) {
        out = put_one(out, *s);
    }
    return out;
}

// Latin-1 storage, eight characters at a time: a word of ASCII copied as it
// stands, else each character's one or two bytes stored as two, as above.
char *utf8_write_scalar(char *out, const Py_UCS1 *s, Py_ssize_t n) noexcept
{
    const Py_UCS1 *const end = s + n;
    for (; end - s > 8; s += 8) {
        std::uint64_t word;
        std::memcpy(&word, s, 8);
        if (!(word & 0x8080808080808080)) {
            std::memcpy(out, &word, 8);
            out += 8;
            continue;
        }
        if ((word & 0x8080808080808080) == 0x8080808080808080) {  // two bytes each
            for (int half = 0; half < 2; ++half, out += 8) {
                const std::uint64_t x = load4(s + 4 * half);
                const std::uint64_t bytes = ((x >> 6) & lanes_of(0x1F)) | ((x & lanes_of(0x3F)) << 8)
                                            | lanes_of(0x80C0);
                std::memcpy(out, &bytes, 8);
            }
            continue;
        }
        for (int k = 0; k < 8; ++k) {
            const std::uint32_t c = s[k], two = c >> 7;
            const auto bytes = static_cast<std::uint16_t>(two ? 0x80C0 | (c >> 6) | ((c & 0x3F) << 8) : c);
            std::memcpy(out, &bytes, 2);
            out += 1 + two;
        }
    }
    for (; s < end; ++s) {
        out = put_one(out, *s);
    }
    return out;
}

#else

// Writes the UTF-8 form of a string's storage (free of lone surrogates).
template <typename Char>
char *utf8_write_scalar(char *out, const Char *s, Py_ssize_t n) noexcept
{
    for (Py_ssize_t i = 0; i < n; ++i) {
        out = put_one(out, s[i]);
    }
    return out;
}

#endif

}  // namespace

#endif  // VORN_CORE_UTF8_SCALAR_HPP
