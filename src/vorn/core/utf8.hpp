// UTF-8 of a str's own storage, in two passes: utf8_size() measures it and
// utf8_write() writes it, with no object in between. Storage holds 1, 2 or 4
// bytes a character (Py_UCS1, Py_UCS2, Py_UCS4), and the writer is only
// given storage the sizer has found free of lone surrogates.
//
// On x86-64 processors with SSSE3 and POPCNT both passes take windows of
// eight characters in 16-bit lanes; a window holding a character beyond
// U+FFFF is written by the character-by-character code. The writer spreads
// each character over three bytes, last byte first, and a shuffle from a
// table indexed by the characters' widths packs four characters' bytes:
//
//     U+0000..U+007F    0xxxxxxx
//     U+0080..U+07FF    110xxxxx 10xxxxxx
//     U+0800..U+FFFF    1110xxxx 10xxxxxx 10xxxxxx
//     U+10000..         11110xxx 10xxxxxx 10xxxxxx 10xxxxxx
//
// Each group of four is stored as 16 bytes, of which only its own are kept:
// the rest is overwritten by what the request's writer puts there next.
// Near `limit`, the end of the buffer, only its own bytes are stored.
// A string's last window ends with it and repeats lanes of the window
// before, or begins in the str's header for a string shorter than eight;
// those lanes are dropped. Nothing is read past a string's storage, and only
// storage that follows its header (a compact str) is read that way.

#ifndef VORN_CORE_UTF8_HPP
#define VORN_CORE_UTF8_HPP

#include "format.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VORN_UTF8_VECTOR 1
#include <cpuid.h>
#include <immintrin.h>
#else
#define VORN_UTF8_VECTOR 0
#endif

namespace {

// --- One character at a time -------------------------------------------------

// UTF-8 size of a string's storage, or -1 if it holds a lone surrogate.
// Branch-free, with 32-bit counters over bounded stretches, so that the
// compiler can vectorise it.
template <typename Char>
Py_ssize_t utf8_size_scalar(const Char *s, Py_ssize_t n) noexcept
{
    constexpr Py_ssize_t stretch = Py_ssize_t{1} << 28;  // 3 extra bytes each fit 32 bits
    Py_ssize_t size = n;
    std::uint32_t surrogates = 0;
    for (Py_ssize_t start = 0; start < n; start += stretch) {
        const Py_ssize_t end = n - start < stretch ? n : start + stretch;
        std::uint32_t extra = 0;
        for (Py_ssize_t i = start; i < end; ++i) {
            std::uint32_t c = s[i];
            extra += (c >= 0x80) + (c >= 0x800) + (c >= 0x10000);
            surrogates |= (c & 0xFFFFF800) == 0xD800;
        }
        size += extra;
    }
    return surrogates ? -1 : size;
}

// Writes the UTF-8 form of a string's storage (free of lone surrogates).
template <typename Char>
char *utf8_write_scalar(char *out, const Char *s, Py_ssize_t n) noexcept
{
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = s[i];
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
            *out++ = static_cast<char>(0xF0 | (c >> 18));
            *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *out++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

#if VORN_UTF8_VECTOR

// --- Eight characters at a time ----------------------------------------------

// Whether this processor runs the vector code: set by each module's exec
// step, always to the same value.
bool utf8_vector;

bool cpu_has_vector_code() noexcept
{
    unsigned int eax, ebx, ecx, edx;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_SSSE3) && (ecx & bit_POPCNT);
}

// A string's last window may begin up to seven characters before its
// storage, within the header of a compact str.
static_assert(sizeof(PyCompactUnicodeObject) >= 7 * sizeof(Py_UCS4),
              "a str's header covers the start of its last window");

// Shuffles that pack four characters' bytes, by their widths. Bit i of the
// index (lane i, 0 to 3) says the character is U+0080 or beyond, bit i + 4
// that it is U+0800 or beyond; the one combination no character has, bit
// i + 4 alone, drops the lane. A lane holds its character's bytes last
// first, so they are taken from the top down.
struct Utf8Shuffles {
    std::uint8_t order[256][16];
    std::uint8_t length[256];
};

constexpr Utf8Shuffles make_utf8_shuffles()
{
    Utf8Shuffles table{};
    for (int index = 0; index < 256; ++index) {
        int at = 0;
        for (int lane = 0; lane < 4; ++lane) {
            const bool wide = (index >> lane) & 1;
            const bool wider = (index >> (lane + 4)) & 1;
            const int bytes = wider ? (wide ? 3 : 0) : (wide ? 2 : 1);
            for (int byte = bytes - 1; byte >= 0; --byte) {
                table.order[index][at++] = static_cast<std::uint8_t>(lane * 4 + byte);
            }
        }
        table.length[index] = static_cast<std::uint8_t>(at);
        for (; at < 16; ++at) {
            table.order[index][at] = 0x80;  // zero
        }
    }
    return table;
}

alignas(16) constexpr Utf8Shuffles utf8_shuffles = make_utf8_shuffles();

#define VORN_VECTOR gnu::target("ssse3,popcnt"), gnu::always_inline

// Eight characters from storage at p, in 16-bit lanes; *astral gets a bit
// for each lane whose character is beyond U+FFFF (which then reads 0xFFFF).
[[VORN_VECTOR]] inline __m128i load8(const Py_UCS1 *p, unsigned *astral)
{
    *astral = 0;
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)),
                             _mm_setzero_si128());
}

[[VORN_VECTOR]] inline __m128i load8(const Py_UCS2 *p, unsigned *astral)
{
    *astral = 0;
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

[[VORN_VECTOR]] inline __m128i load8(const Py_UCS4 *p, unsigned *astral)
{
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 4));
    const __m128i bmp_max = _mm_set1_epi32(0xFFFF);
    const __m128i beyond = _mm_packs_epi32(_mm_cmpgt_epi32(low, bmp_max),
                                           _mm_cmpgt_epi32(high, bmp_max));
    *astral = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(beyond, beyond))) & 0xFF;
    // Unsigned saturation to 16 bits, by way of the signed one.
    const __m128i bias = _mm_set1_epi32(0x8000);
    const __m128i packed = _mm_packs_epi32(_mm_sub_epi32(low, bias), _mm_sub_epi32(high, bias));
    return _mm_xor_si128(packed, _mm_set1_epi16(static_cast<short>(0x8000)));
}

// Lanes of 0xFFFF where a character is below 2^bits.
[[VORN_VECTOR]] inline __m128i below(__m128i chars, int bits)
{
    return _mm_cmpeq_epi16(_mm_srli_epi16(chars, bits), _mm_setzero_si128());
}

// Sums over the lanes kept: characters below U+0080 and, again, those below
// U+0800; characters beyond U+FFFF; surrogates.
struct Tally {
    Py_ssize_t small = 0;
    Py_ssize_t astral = 0;
    unsigned surrogates = 0;
};

template <typename Char>
[[VORN_VECTOR]] inline void tally8(Tally &t, const Char *at, unsigned drop)
{
    unsigned astral;
    const __m128i c = load8(at, &astral);
    const unsigned kept = ~(drop | (drop << 8));
    const auto small = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_packs_epi16(below(c, 7), below(c, 11))));
    t.small += _mm_popcnt_u32(small & kept);
    t.astral += _mm_popcnt_u32(astral & kept);
    if constexpr (sizeof(Char) > 1) {
        const __m128i high5 = _mm_and_si128(c, _mm_set1_epi16(static_cast<short>(0xF800)));
        const __m128i surrogate =
            _mm_cmpeq_epi16(high5, _mm_set1_epi16(static_cast<short>(0xD800)));
        t.surrogates |=
            static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(surrogate, surrogate)))
            & kept;
    }
}

// The lanes of a string's last window (eight characters ending with it) that
// come before its `remaining` characters not yet taken (1 to 8).
inline unsigned lanes_before(Py_ssize_t remaining)
{
    return (1u << (8 - remaining)) - 1;
}

// Needs n >= 1 and a compact str's storage.
template <typename Char>
[[gnu::target("ssse3,popcnt")]] Py_ssize_t utf8_size_vector(const Char *s, Py_ssize_t n)
{
    Tally t;
    const Char *const end = s + n;
    const Char *p = s;
    for (; end - p > 8; p += 8) {
        tally8(t, p, 0);
    }
    tally8(t, end - 8, lanes_before(end - p));
    // Each character counts 3 bytes, less one for each of the two bounds it
    // is below, plus one beyond U+FFFF.
    return t.surrogates ? -1 : 3 * n - t.small + t.astral;
}

// Stores the low `length` bytes of `bytes` at out, and no more; from
// registers only, as a load from a store just made would stall.
inline void store_low(char *out, std::uint64_t bytes, unsigned length)
{
    if (length >= 4) {
        const auto first = static_cast<std::uint32_t>(bytes);
        const auto last = static_cast<std::uint32_t>(bytes >> (8 * (length - 4)));
        std::memcpy(out, &first, 4);
        std::memcpy(out + length - 4, &last, 4);
    } else if (length >= 2) {
        const auto first = static_cast<std::uint16_t>(bytes);
        const auto last = static_cast<std::uint16_t>(bytes >> (8 * (length - 2)));
        std::memcpy(out, &first, 2);
        std::memcpy(out + length - 2, &last, 2);
    } else if (length) {
        *out = static_cast<char>(bytes);
    }
}

// Packs four characters' bytes (lanes of 32 bits) by `index`.
[[VORN_VECTOR]] inline __m128i pack4(__m128i bytes, unsigned index)
{
    return _mm_shuffle_epi8(
        bytes, _mm_load_si128(reinterpret_cast<const __m128i *>(utf8_shuffles.order[index])));
}

// Stores four characters' packed bytes at out, writing no further than their
// length where the buffer's end is near; returns their end.
[[VORN_VECTOR]] inline char *put4_near_end(char *out, char *limit, __m128i packed, unsigned index)
{
    const unsigned length = utf8_shuffles.length[index];
    if (limit - out >= 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), packed);
    } else if (length > 8) {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out), packed);
        store_low(out + 8, static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_srli_si128(packed, 8))),
                  length - 8);
    } else {
        store_low(out, static_cast<std::uint64_t>(_mm_cvtsi128_si64(packed)), length);
    }
    return out + length;
}

// Writes the UTF-8 of eight characters below U+10000, less the dropped lanes.
[[VORN_VECTOR]] inline char *put8(char *out, char *limit, __m128i c, unsigned drop)
{
    const __m128i below80 = below(c, 7);
    const __m128i below800 = below(c, 11);
    // Low byte: the last six bits as a continuation byte, or the whole of a
    // character below U+0080; high byte: the six before them as a
    // continuation byte, or the lead of a two-byte character.
    const __m128i bits = _mm_or_si128(
        _mm_and_si128(c, _mm_set1_epi16(0x3F)),
        _mm_and_si128(_mm_slli_epi16(c, 2), _mm_set1_epi16(0x3F00)));
    __m128i marks = _mm_or_si128(_mm_and_si128(below800, _mm_set1_epi16(0x4000)),
                                 _mm_set1_epi16(static_cast<short>(0x8080)));
    marks = _mm_or_si128(_mm_and_si128(below80, _mm_and_si128(c, _mm_set1_epi16(0x40))),
                         _mm_andnot_si128(below80, marks));
    const __m128i low = _mm_or_si128(bits, marks);
    // Third byte: the lead of a three-byte character.
    const __m128i lead = _mm_or_si128(_mm_srli_epi16(c, 12),
                                      _mm_andnot_si128(below800, _mm_set1_epi16(0xE0)));

    // Widths as index bits: lanes 0-3 in the low byte, lanes 4-7 in the high.
    const __m128i order = _mm_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15);
    unsigned wide = ~static_cast<unsigned>(
        _mm_movemask_epi8(_mm_shuffle_epi8(_mm_packs_epi16(below80, below800), order)));
    const unsigned dropped = (drop & 0x0F) | ((drop & 0xF0) << 4);
    wide = (wide & ~dropped) | (dropped << 4);

    const unsigned first = wide & 0xFF, second = (wide >> 8) & 0xFF;
    const __m128i packed_first = pack4(_mm_unpacklo_epi16(low, lead), first);
    const __m128i packed_second = pack4(_mm_unpackhi_epi16(low, lead), second);
    // Eight characters take at most 24 bytes; the second store ends 16
    // bytes after the first group's end, at most 28 bytes on.
    if (limit - out >= 28) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), packed_first);
        out += utf8_shuffles.length[first];
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), packed_second);
        return out + utf8_shuffles.length[second];
    }
    out = put4_near_end(out, limit, packed_first, first);
    return put4_near_end(out, limit, packed_second, second);
}

// The window of eight characters at `at`, of which the lanes in `drop` were
// written already; the others are `count` characters from `first`.
template <typename Char>
[[VORN_VECTOR]] inline char *write8(char *out, char *limit, const Char *at, unsigned drop,
                                    const Char *first, Py_ssize_t count)
{
    unsigned astral;
    const __m128i c = load8(at, &astral);
    if (astral & ~drop) {
        return utf8_write_scalar(out, first, count);
    }
    return put8(out, limit, c, drop);
}

// Needs n >= 1 and a compact str's storage.
template <typename Char>
[[gnu::target("ssse3,popcnt")]] char *utf8_write_vector(char *out, char *limit, const Char *s,
                                                        Py_ssize_t n)
{
    const Char *const end = s + n;
    const Char *p = s;
    for (; end - p > 8; p += 8) {
        out = write8(out, limit, p, 0, p, 8);
    }
    return write8(out, limit, end - 8, lanes_before(end - p), p, end - p);
}

#undef VORN_VECTOR

#endif  // VORN_UTF8_VECTOR

// --- Entry points ------------------------------------------------------------

// Picks the code for this processor; called by each module's exec step.
// Setting VORN_DISABLE_SIMD in the environment picks the character-by-
// character code everywhere, to compare the two.
inline void utf8_init() noexcept
{
#if VORN_UTF8_VECTOR
    const char *disable = std::getenv("VORN_DISABLE_SIMD");
    utf8_vector = cpu_has_vector_code() && !(disable && *disable);
#endif
}

// The UTF-8 size of a non-empty, non-ASCII str, or -1 if it holds a lone
// surrogate.
template <typename Char>
Py_ssize_t utf8_size(PyObject *text) noexcept
{
    const Char *s = static_cast<const Char *>(PyUnicode_DATA(text));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
#if VORN_UTF8_VECTOR
    if (utf8_vector && PyUnicode_IS_COMPACT(text)) {
        return utf8_size_vector(s, n);
    }
#endif
    return utf8_size_scalar(s, n);
}

// Writes the UTF-8 of a str that utf8_size() accepted at out, in a buffer
// that ends at limit; returns the end.
template <typename Char>
char *utf8_write(char *out, char *limit, PyObject *text) noexcept
{
    const Char *s = static_cast<const Char *>(PyUnicode_DATA(text));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
#if VORN_UTF8_VECTOR
    if (utf8_vector && PyUnicode_IS_COMPACT(text)) {
        return utf8_write_vector(out, limit, s, n);
    }
#endif
    (void)limit;
    return utf8_write_scalar(out, s, n);
}

}  // namespace

#endif  // VORN_CORE_UTF8_HPP
