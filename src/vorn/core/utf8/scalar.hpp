// The scalar level: one character at a time, on any processor. It finishes
// whatever a vector kernel leaves, and runs alone where there is none.

#ifndef VORN_CORE_UTF8_SCALAR_HPP
#define VORN_CORE_UTF8_SCALAR_HPP

#include "common.hpp"

#include <type_traits>

namespace {

// UTF-8 size of a string's storage, or -1 if it holds a lone surrogate.
// Branch-free, with counters as narrow as the storage over bounded
// stretches, so that the compiler can vectorise it with as many lanes as a
// register holds characters.
template <typename Char>
Py_ssize_t utf8_size_scalar(const Char *s, Py_ssize_t n) noexcept
{
    // Two extra bytes at most a character below U+10000, three beyond: a
    // stretch's sum fits its counter.
    using Count = std::conditional_t<sizeof(Char) == 4, std::uint32_t, std::uint16_t>;
    constexpr Py_ssize_t stretch = sizeof(Char) == 4 ? Py_ssize_t{1} << 28 : Py_ssize_t{1} << 14;
    Py_ssize_t size = n;
    Count surrogates = 0;
    for (Py_ssize_t start = 0; start < n; start += stretch) {
        const Py_ssize_t end = n - start < stretch ? n : start + stretch;
        Count extra = 0;
        for (Py_ssize_t i = start; i < end; ++i) {
            // Four-byte storage compared as signed, which needs no fix-up of
            // the sign where the processor compares no other way: no
            // character reaches 2^31.
            const auto c = static_cast<std::conditional_t<sizeof(Char) == 4, std::int32_t, Char>>(s[i]);
            extra += static_cast<Count>((c >= 0x80) + (c >= 0x800) + (c > 0xFFFF));
            // Masked in the storage's own width, so that the lanes stay that narrow.
            surrogates |= static_cast<Count>(static_cast<Char>(s[i] & static_cast<Char>(0xFFFFF800)) == 0xD800);
        }
        size += extra;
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

// Four characters in the 16-bit lanes of a 64-bit word, the first lowest;
// false if one is beyond U+FFFF.
inline bool load4(const Py_UCS1 *s, std::uint64_t &lanes) noexcept
{
    std::uint32_t bytes;
    std::memcpy(&bytes, s, 4);
    const std::uint64_t b = bytes;
    lanes = (b & 0xFF) | ((b & 0xFF00) << 8) | ((b & 0xFF0000) << 16) | ((b & 0xFF000000) << 24);
    return true;
}

inline bool load4(const Py_UCS2 *s, std::uint64_t &lanes) noexcept
{
    std::memcpy(&lanes, s, 8);
    return true;
}

inline bool load4(const Py_UCS4 *s, std::uint64_t &lanes) noexcept
{
    std::uint64_t w[2];
    std::memcpy(w, s, 16);
    lanes = (w[0] & 0xFFFF) | ((w[0] >> 16) & 0xFFFF0000) | ((w[1] & 0xFFFF) << 32)
            | ((w[1] >> 32) << 48);
    return !((w[0] | w[1]) & 0xFFFF0000FFFF0000);
}

constexpr std::uint64_t lanes_of(std::uint64_t v)
{
    return v * 0x0001000100010001;
}

// Writes the UTF-8 form of a string's storage (free of lone surrogates).
// Four characters at a time, in the 16-bit lanes of a word: all ASCII, or
// all of two bytes, take a few operations for the four; other groups go one
// character at a time.
template <typename Char>
char *utf8_write_scalar(char *out, const Char *s, Py_ssize_t n) noexcept
{
    const Char *const end = s + n;
    std::uint64_t x;
    for (; end - s >= 4; s += 4) {
        if (load4(s, x)) {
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
            // All below U+0800, some ASCII: each character's one or two
            // bytes stored as two, the next character's overwriting the
            // second where there is one; more characters follow these.
            if (!(x & lanes_of(0xF800)) && end - s > 4) {
                for (int k = 0; k < 4; ++k, x >>= 16) {
                    const auto c = static_cast<std::uint32_t>(x & 0xFFFF);
                    const std::uint32_t two = c > 0x7F;
                    const auto bytes = static_cast<std::uint16_t>(
                        two ? 0x80C0 | (c >> 6) | ((c & 0x3F) << 8) : c);
                    std::memcpy(out, &bytes, 2);
                    out += 1 + two;
                }
                continue;
            }
            // All from U+0800 (to U+FFFF, none a surrogate): three bytes
            // each, stored as four, the next character's overwriting the
            // fourth; more characters follow these.
            const std::uint64_t top = (x >> 11) & lanes_of(0x1F);
            if (((top + lanes_of(0x1F)) & lanes_of(0x20)) == lanes_of(0x20) && end - s > 4) {
                for (int k = 0; k < 4; ++k, x >>= 16, out += 3) {
                    const auto c = static_cast<std::uint32_t>(x & 0xFFFF);
                    const std::uint32_t bytes = 0x8080E0 | (c >> 12) | ((c << 2) & 0x3F00) | ((c & 0x3F) << 16);
                    std::memcpy(out, &bytes, 4);
                }
                continue;
            }
        }
        for (int k = 0; k < 4; ++k) {
            out = put_one(out, s[k]);
        }
    }
    for (; s < end; ++s) {
        out = put_one(out, *s);
    }
    return out;
}

// Four-byte storage one character at a time: narrowing it to 16-bit lanes
// costs more than the groups save. Kept out of line: inlined into the
// request's writer, its loop runs a fifth slower.
[[gnu::noinline]] char *utf8_write_scalar(char *out, const Py_UCS4 *s, Py_ssize_t n) noexcept
{
    for (Py_ssize_t i = 0; i < n; ++i) {
        out = put_one(out, s[i]);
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
                std::uint64_t x;
                load4(s + 4 * half, x);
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
