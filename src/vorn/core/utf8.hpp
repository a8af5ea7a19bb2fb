// UTF-8 of a str's own storage, in two passes: utf8_size() measures it and
// utf8_write() writes it, with no object in between. Storage holds 1, 2 or 4
// bytes a character (Py_UCS1, Py_UCS2, Py_UCS4), and the writer is only
// given storage the sizer has found free of lone surrogates.
//
//     U+0000..U+007F    0xxxxxxx
//     U+0080..U+07FF    110xxxxx 10xxxxxx
//     U+0800..U+FFFF    1110xxxx 10xxxxxx 10xxxxxx
//     U+10000..         11110xxx 10xxxxxx 10xxxxxx 10xxxxxx
//
// On x86-64 there are three levels of code, chosen once by utf8_init(): one
// character at a time; SSSE3 (with POPCNT), 16 bytes of storage at a time;
// AVX2, 32 bytes at a time. Each storage kind has its own vector section.
// The vector writers spread each character's bytes over a lane of 16 or 32
// bits and pack the lanes with a shuffle from a table indexed by the
// characters' widths; a block of ASCII is copied (or narrowed) as it stands,
// and a block of characters of one width skips the table.
//
// Each vector store writes 16 or 32 bytes of which only the block's own are
// kept: the rest is overwritten by what the request's writer puts there next.
// Near `limit`, the end of the buffer, only its own bytes are stored. A
// string's last window ends with it and repeats lanes of the window before,
// or begins in the str's header for a string shorter than the window; those
// lanes are dropped. Nothing is read past a string's storage, and only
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

// The levels of code, lowest first.
enum class Simd : unsigned char { scalar, ssse3, avx2 };

// The level in use: set by each module's exec step, always to the same value.
Simd utf8_level;

#if VORN_UTF8_VECTOR

// --- Shared by the vector sections ------------------------------------------

// The highest level this processor and its operating system run.
Simd cpu_simd_level() noexcept
{
    unsigned int eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_SSSE3) || !(ecx & bit_POPCNT)) {
        return Simd::scalar;
    }
    if (!(ecx & bit_OSXSAVE) || !(ecx & bit_AVX)) {
        return Simd::ssse3;
    }
    // AVX2 needs the system to save the upper halves of the ymm registers.
    unsigned int saved_low, saved_high;
    __asm__("xgetbv" : "=a"(saved_low), "=d"(saved_high) : "c"(0));
    (void)saved_high;
    if ((saved_low & 6) != 6 || !__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)
        || !(ebx & bit_AVX2)) {
        return Simd::ssse3;
    }
    return Simd::avx2;
}

// A string's last window may begin up to 31 bytes before its storage, within
// the header of a compact str.
static_assert(sizeof(PyCompactUnicodeObject) >= 31,
              "a str's header covers the start of its last window");

// Shuffles that pack the bytes of a register's lanes, by their widths, and
// the number of bytes each packs.
struct Shuffles {
    std::uint8_t order[256][16];
    std::uint8_t length[256];
};

// Bytes of `lane` under `index`, one function per table:
// eight 16-bit lanes of one or two bytes, bit i meaning two;
constexpr int two_byte_lane(int index, int lane)
{
    return 1 + ((index >> lane) & 1);
}

// four 32-bit lanes of one to three bytes, bit i meaning U+0080 or beyond and
// bit i + 4 U+0800 or beyond; bit i + 4 alone, which no character has, drops
// the lane;
constexpr int three_byte_lane(int index, int lane)
{
    const bool wide = (index >> lane) & 1;
    const bool wider = (index >> (lane + 4)) & 1;
    return wider ? (wide ? 3 : 0) : (wide ? 2 : 1);
}

// four 32-bit lanes of one to four bytes, bits i and i + 4 the width less one.
constexpr int four_byte_lane(int index, int lane)
{
    return 1 + ((index >> lane) & 1) + 2 * ((index >> (lane + 4)) & 1);
}

// Two-byte lanes hold their bytes in order; wider ones hold them last first,
// so that those are taken from the top down.
constexpr Shuffles make_shuffles(int (*bytes)(int, int), int lane_size, bool last_first)
{
    Shuffles table{};
    for (int index = 0; index < 256; ++index) {
        int at = 0;
        for (int lane = 0; lane < 16 / lane_size; ++lane) {
            const int count = bytes(index, lane);
            for (int byte = 0; byte < count; ++byte) {
                const int from = last_first ? count - 1 - byte : byte;
                table.order[index][at++] = static_cast<std::uint8_t>(lane * lane_size + from);
            }
        }
        table.length[index] = static_cast<std::uint8_t>(at);
        for (; at < 16; ++at) {
            table.order[index][at] = 0x80;  // zero
        }
    }
    return table;
}

alignas(16) constexpr Shuffles two_byte_shuffles = make_shuffles(two_byte_lane, 2, false);
alignas(16) constexpr Shuffles three_byte_shuffles = make_shuffles(three_byte_lane, 4, true);
alignas(16) constexpr Shuffles four_byte_shuffles = make_shuffles(four_byte_lane, 4, true);

// 32 zero bytes, then 32 of 0xFF: loaded from 32 - d, a mask that drops a
// window's first d bytes.
struct WindowKeep {
    std::uint8_t bytes[64];
};

constexpr WindowKeep make_window_keep()
{
    WindowKeep keep{};
    for (int i = 32; i < 64; ++i) {
        keep.bytes[i] = 0xFF;
    }
    return keep;
}

alignas(32) constexpr WindowKeep window_keep = make_window_keep();

#define VORN_SSSE3 gnu::target("ssse3,popcnt")
#define VORN_AVX2 gnu::target("avx2,popcnt")

[[VORN_SSSE3, gnu::always_inline]] inline __m128i load16(const void *p)
{
    return _mm_loadu_si128(static_cast<const __m128i *>(p));
}

[[VORN_SSSE3, gnu::always_inline]] inline void store16(char *out, __m128i bytes)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), bytes);
}

[[VORN_AVX2, gnu::always_inline]] inline __m256i load32(const void *p)
{
    return _mm256_loadu_si256(static_cast<const __m256i *>(p));
}

[[VORN_AVX2, gnu::always_inline]] inline void store32(char *out, __m256i bytes)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), bytes);
}

// A mask of 16 or 32 bytes that drops the first `dropped` bytes of a window.
[[VORN_SSSE3, gnu::always_inline]] inline __m128i keep16(Py_ssize_t dropped)
{
    return load16(window_keep.bytes + 32 - dropped);
}

[[VORN_AVX2, gnu::always_inline]] inline __m256i keep32(Py_ssize_t dropped)
{
    return load32(window_keep.bytes + 32 - dropped);
}

// Lanes of 0xFFFF where a character is below 2^bits.
[[VORN_SSSE3, gnu::always_inline]] inline __m128i below(__m128i chars, int bits)
{
    return _mm_cmpeq_epi16(_mm_srli_epi16(chars, bits), _mm_setzero_si128());
}

[[VORN_AVX2, gnu::always_inline]] inline __m256i below(__m256i chars, int bits)
{
    return _mm256_cmpeq_epi16(_mm256_srli_epi16(chars, bits), _mm256_setzero_si256());
}

// Characters from U+0080 to U+07FF in 16-bit lanes, as their UTF-8 in
// order: a lead byte, then a continuation.
[[VORN_SSSE3, gnu::always_inline]] inline __m128i two_bytes(__m128i c)
{
    return _mm_or_si128(
        _mm_or_si128(_mm_srli_epi16(c, 6),
                     _mm_slli_epi16(_mm_and_si128(c, _mm_set1_epi16(0x3F)), 8)),
        _mm_set1_epi16(static_cast<short>(0x80C0)));
}

[[VORN_AVX2, gnu::always_inline]] inline __m256i two_bytes(__m256i c)
{
    return _mm256_or_si256(
        _mm256_or_si256(_mm256_srli_epi16(c, 6),
                        _mm256_slli_epi16(_mm256_and_si256(c, _mm256_set1_epi16(0x3F)), 8)),
        _mm256_set1_epi16(static_cast<short>(0x80C0)));
}

// Characters below U+0800, the same way, but the character itself where
// `ascii` is set.
[[VORN_SSSE3, gnu::always_inline]] inline __m128i spread_two(__m128i c, __m128i ascii)
{
    return _mm_or_si128(_mm_and_si128(ascii, c), _mm_andnot_si128(ascii, two_bytes(c)));
}

[[VORN_AVX2, gnu::always_inline]] inline __m256i spread_two(__m256i c, __m256i ascii)
{
    return _mm256_blendv_epi8(two_bytes(c), c, ascii);
}

// Eight characters below U+0800 (`wide` has a bit for each of two bytes);
// needs 16 bytes of room.
[[VORN_SSSE3, gnu::always_inline]] inline char *put8_two(char *out, __m128i c, __m128i ascii,
                                                         unsigned wide)
{
    const __m128i order = load16(two_byte_shuffles.order[wide]);
    store16(out, _mm_shuffle_epi8(spread_two(c, ascii), order));
    return out + two_byte_shuffles.length[wide];
}

// Sixteen characters below U+0800, the same way, two shuffles in one; needs
// 32 bytes of room.
[[VORN_AVX2, gnu::always_inline]] inline char *put16_two(char *out, __m256i c, __m256i ascii,
                                                         unsigned first, unsigned second)
{
    const __m256i order = _mm256_inserti128_si256(
        _mm256_castsi128_si256(load16(two_byte_shuffles.order[first])),
        load16(two_byte_shuffles.order[second]), 1);
    const __m256i packed = _mm256_shuffle_epi8(spread_two(c, ascii), order);
    store16(out, _mm256_castsi256_si128(packed));
    out += two_byte_shuffles.length[first];
    store16(out, _mm256_extracti128_si256(packed, 1));
    return out + two_byte_shuffles.length[second];
}

// Characters from U+0800 to U+FFFF in 16-bit lanes: the low byte their last
// six bits, the high byte the six before them, each a continuation byte; and
// their lead bytes.
[[VORN_SSSE3, gnu::always_inline]] inline __m128i three_low(__m128i c)
{
    return _mm_or_si128(_mm_or_si128(_mm_and_si128(c, _mm_set1_epi16(0x3F)),
                                     _mm_and_si128(_mm_slli_epi16(c, 2), _mm_set1_epi16(0x3F00))),
                        _mm_set1_epi16(static_cast<short>(0x8080)));
}

[[VORN_SSSE3, gnu::always_inline]] inline __m128i three_lead(__m128i c)
{
    return _mm_or_si128(_mm_srli_epi16(c, 12), _mm_set1_epi16(0xE0));
}

// Packs four three-byte characters, a 32-bit lane each (low, lead), into 12.
[[VORN_SSSE3, gnu::always_inline]] inline __m128i pack_three(__m128i lanes)
{
    const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    return _mm_shuffle_epi8(lanes, order);
}

// Eight characters from U+0800 to U+FFFF, 24 bytes; needs 28 of room.
[[VORN_SSSE3, gnu::always_inline]] inline char *put8_three(char *out, __m128i c)
{
    const __m128i low = three_low(c), lead = three_lead(c);
    store16(out, pack_three(_mm_unpacklo_epi16(low, lead)));
    store16(out + 12, pack_three(_mm_unpackhi_epi16(low, lead)));
    return out + 24;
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

// Stores four characters' packed bytes at out, writing no further than their
// length where the buffer's end is near; returns their end.
[[VORN_SSSE3, gnu::always_inline]] inline char *put4_near_end(char *out, char *limit,
                                                              __m128i packed, unsigned length)
{
    if (limit - out >= 16) {
        store16(out, packed);
    } else if (length > 8) {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out), packed);
        store_low(out + 8, static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_srli_si128(packed, 8))),
                  length - 8);
    } else {
        store_low(out, static_cast<std::uint64_t>(_mm_cvtsi128_si64(packed)), length);
    }
    return out + length;
}

// Writes the UTF-8 of eight characters below U+10000 of any widths, less the
// dropped lanes, with the three-byte table.
[[VORN_SSSE3, gnu::always_inline]] inline char *put8_mixed(char *out, char *limit, __m128i c,
                                                           unsigned drop)
{
    const __m128i below80 = below(c, 7);
    const __m128i below800 = below(c, 11);
    // Low byte: as for three bytes, or the whole of a character below U+0080;
    // high byte: as for three bytes, or the lead of a two-byte character.
    const __m128i bits = _mm_or_si128(
        _mm_and_si128(c, _mm_set1_epi16(0x3F)),
        _mm_and_si128(_mm_slli_epi16(c, 2), _mm_set1_epi16(0x3F00)));
    __m128i marks = _mm_or_si128(_mm_and_si128(below800, _mm_set1_epi16(0x4000)),
                                 _mm_set1_epi16(static_cast<short>(0x8080)));
    marks = _mm_or_si128(_mm_and_si128(below80, _mm_and_si128(c, _mm_set1_epi16(0x40))),
                         _mm_andnot_si128(below80, marks));
    const __m128i low = _mm_or_si128(bits, marks);
    const __m128i lead = _mm_or_si128(_mm_srli_epi16(c, 12),
                                      _mm_andnot_si128(below800, _mm_set1_epi16(0xE0)));

    // Widths as index bits: lanes 0-3 in the low byte, lanes 4-7 in the high.
    const __m128i order = _mm_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15);
    unsigned wide = ~static_cast<unsigned>(
        _mm_movemask_epi8(_mm_shuffle_epi8(_mm_packs_epi16(below80, below800), order)));
    const unsigned dropped = (drop & 0x0F) | ((drop & 0xF0) << 4);
    wide = (wide & ~dropped) | (dropped << 4);

    const unsigned first = wide & 0xFF, second = (wide >> 8) & 0xFF;
    const __m128i packed_first = _mm_shuffle_epi8(_mm_unpacklo_epi16(low, lead),
                                                  load16(three_byte_shuffles.order[first]));
    const __m128i packed_second = _mm_shuffle_epi8(_mm_unpackhi_epi16(low, lead),
                                                   load16(three_byte_shuffles.order[second]));
    // Eight characters take at most 24 bytes; the second store ends 16
    // bytes after the first group's end, at most 28 bytes on.
    if (limit - out >= 28) {
        store16(out, packed_first);
        out += three_byte_shuffles.length[first];
        store16(out, packed_second);
        return out + three_byte_shuffles.length[second];
    }
    out = put4_near_end(out, limit, packed_first, three_byte_shuffles.length[first]);
    return put4_near_end(out, limit, packed_second, three_byte_shuffles.length[second]);
}

// Eight characters below U+10000 in 16-bit lanes, by the widths they have;
// needs 32 bytes of room.
[[VORN_SSSE3, gnu::always_inline]] inline char *put8_bmp(char *out, char *limit, __m128i c)
{
    const __m128i below80 = below(c, 7);
    const auto small = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_packs_epi16(below80, below(c, 11))));
    if (small == 0xFFFF) {  // ASCII, narrowed
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out), _mm_packus_epi16(c, c));
        return out + 8;
    }
    if ((small >> 8) == 0xFF) {
        return put8_two(out, c, below80, ~small & 0xFF);
    }
    if ((small >> 8) == 0) {
        return put8_three(out, c);
    }
    return put8_mixed(out, limit, c, 0);
}

// Four characters of any widths in 32-bit lanes: their UTF-8, last byte
// first in each lane; *index gets the four-byte table's index.
[[VORN_SSSE3, gnu::always_inline]] inline __m128i spread_four(__m128i c, unsigned *index)
{
    const __m128i ge80 = _mm_cmpgt_epi32(c, _mm_set1_epi32(0x7F));
    const __m128i ge800 = _mm_cmpgt_epi32(c, _mm_set1_epi32(0x7FF));
    const __m128i ge10000 = _mm_cmpgt_epi32(c, _mm_set1_epi32(0xFFFF));
    // Six bits to a byte, each marked as a continuation.
    const __m128i bits = _mm_or_si128(
        _mm_or_si128(_mm_and_si128(c, _mm_set1_epi32(0x3F)),
                     _mm_and_si128(_mm_slli_epi32(c, 2), _mm_set1_epi32(0x3F00))),
        _mm_or_si128(_mm_and_si128(_mm_slli_epi32(c, 4), _mm_set1_epi32(0x3F0000)),
                     _mm_and_si128(_mm_slli_epi32(c, 6), _mm_set1_epi32(0x3F000000))));
    // The lead's own bits at the lead byte: each bound passed undoes the mark
    // of the one before and sets its own.
    const __m128i lead = _mm_xor_si128(
        _mm_xor_si128(_mm_and_si128(ge80, _mm_set1_epi32(0x4000)),
                      _mm_and_si128(ge800, _mm_set1_epi32(0x604000))),
        _mm_and_si128(ge10000, _mm_set1_epi32(0x70600000)));
    const __m128i wide =
        _mm_or_si128(_mm_or_si128(bits, lead), _mm_set1_epi32(static_cast<int>(0x80808080)));
    const auto a = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(ge80)));
    const auto b = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(ge800)));
    const auto d = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(ge10000)));
    *index = ((a & ~b) | d) | (b << 4);
    return _mm_or_si128(_mm_and_si128(ge80, wide), _mm_andnot_si128(ge80, c));
}

// Four characters of any widths in 32-bit lanes; needs 16 bytes of room.
[[VORN_SSSE3, gnu::always_inline]] inline char *put4_any(char *out, __m128i c)
{
    unsigned index;
    const __m128i bytes = spread_four(c, &index);
    store16(out, _mm_shuffle_epi8(bytes, load16(four_byte_shuffles.order[index])));
    return out + four_byte_shuffles.length[index];
}

// Eight characters from storage at p, in 16-bit lanes; *astral gets a bit
// for each lane whose character is beyond U+FFFF (which then reads 0xFFFF).
[[VORN_SSSE3, gnu::always_inline]] inline __m128i load8(const Py_UCS1 *p, unsigned *astral)
{
    *astral = 0;
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)),
                             _mm_setzero_si128());
}

[[VORN_SSSE3, gnu::always_inline]] inline __m128i load8(const Py_UCS2 *p, unsigned *astral)
{
    *astral = 0;
    return load16(p);
}

// Unsigned saturation of 32-bit lanes to 16 bits, by way of the signed one.
[[VORN_SSSE3, gnu::always_inline]] inline __m128i narrow(__m128i low, __m128i high)
{
    const __m128i bias = _mm_set1_epi32(0x8000);
    const __m128i packed = _mm_packs_epi32(_mm_sub_epi32(low, bias), _mm_sub_epi32(high, bias));
    return _mm_xor_si128(packed, _mm_set1_epi16(static_cast<short>(0x8000)));
}

[[VORN_SSSE3, gnu::always_inline]] inline __m128i load8(const Py_UCS4 *p, unsigned *astral)
{
    const __m128i low = load16(p), high = load16(p + 4);
    const __m128i bmp_max = _mm_set1_epi32(0xFFFF);
    const __m128i beyond = _mm_packs_epi32(_mm_cmpgt_epi32(low, bmp_max),
                                           _mm_cmpgt_epi32(high, bmp_max));
    *astral = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(beyond, beyond))) & 0xFF;
    return narrow(low, high);
}

// The lanes of a string's last window of eight that come before its
// `remaining` characters not yet written (1 to 8).
inline unsigned lanes_before(Py_ssize_t remaining)
{
    return (1u << (8 - remaining)) - 1;
}

// Writes the last n characters (0 to any) eight at a time, the last window
// ending with the string; a window with a character beyond U+FFFF is written
// one character at a time.
template <typename Char>
[[VORN_SSSE3, gnu::always_inline]] inline char *write_tail(char *out, char *limit, const Char *s,
                                                           Py_ssize_t n)
{
    const Char *const end = s + n;
    const Char *p = s;
    unsigned astral;
    for (; end - p > 8; p += 8) {
        const __m128i c = load8(p, &astral);
        out = astral ? utf8_write_scalar(out, p, 8) : put8_mixed(out, limit, c, 0);
    }
    if (p == end) {
        return out;
    }
    const unsigned drop = lanes_before(end - p);
    const __m128i c = load8(end - 8, &astral);
    return astral & ~drop ? utf8_write_scalar(out, p, end - p) : put8_mixed(out, limit, c, drop);
}

// --- Latin-1 storage ---------------------------------------------------------

// Needs n >= 1 and a compact str's storage, here and in every vector kernel.
[[VORN_SSSE3]] Py_ssize_t size_ssse3(const Py_UCS1 *s, Py_ssize_t n)
{
    // A byte's top bit marks a character of two bytes.
    Py_ssize_t wide = 0;
    const Py_UCS1 *const end = s + n;
    const Py_UCS1 *p = s;
    for (; end - p > 16; p += 16) {
        wide += _mm_popcnt_u32(static_cast<unsigned>(_mm_movemask_epi8(load16(p))));
    }
    const auto last = static_cast<unsigned>(_mm_movemask_epi8(load16(end - 16)));
    return n + wide + _mm_popcnt_u32(last >> (16 - (end - p)));
}

[[VORN_AVX2]] Py_ssize_t size_avx2(const Py_UCS1 *s, Py_ssize_t n)
{
    Py_ssize_t wide = 0;
    const Py_UCS1 *const end = s + n;
    const Py_UCS1 *p = s;
    for (; end - p > 32; p += 32) {
        wide += _mm_popcnt_u32(static_cast<unsigned>(_mm256_movemask_epi8(load32(p))));
    }
    const auto last = static_cast<unsigned>(_mm256_movemask_epi8(load32(end - 32)));
    return n + wide + _mm_popcnt_u32(last >> (32 - (end - p)));
}

// Sixteen characters not all ASCII (`wide` marks the others); needs 32 bytes
// of room.
[[VORN_SSSE3, gnu::always_inline]] inline char *put16_latin1(char *out, __m128i v, unsigned wide)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = _mm_unpacklo_epi8(v, zero), high = _mm_unpackhi_epi8(v, zero);
    out = put8_two(out, low, below(low, 7), wide & 0xFF);
    return put8_two(out, high, below(high, 7), wide >> 8);
}

[[VORN_SSSE3]] char *write_ssse3(char *out, char *limit, const Py_UCS1 *s, Py_ssize_t n)
{
    const Py_UCS1 *const end = s + n;
    const Py_UCS1 *p = s;
    for (; end - p >= 16 && limit - out >= 32; p += 16) {
        const __m128i v = load16(p);
        const auto wide = static_cast<unsigned>(_mm_movemask_epi8(v));
        if (wide) {
            out = put16_latin1(out, v, wide);
        } else {  // ASCII, copied
            store16(out, v);
            out += 16;
        }
    }
    return write_tail(out, limit, p, end - p);
}

[[VORN_AVX2]] char *write_avx2(char *out, char *limit, const Py_UCS1 *s, Py_ssize_t n)
{
    const Py_UCS1 *const end = s + n;
    const Py_UCS1 *p = s;
    for (; end - p >= 32 && limit - out >= 64; p += 32) {
        const __m256i v = load32(p);
        const auto wide = static_cast<unsigned>(_mm256_movemask_epi8(v));
        if (!wide) {  // ASCII, copied
            store32(out, v);
            out += 32;
            continue;
        }
        // Each half of sixteen: copied if ASCII, else widened to 16-bit lanes.
        for (int half = 0; half < 2; ++half) {
            const __m128i bytes = load16(p + 16 * half);
            const unsigned marks = (wide >> (16 * half)) & 0xFFFF;
            if (!marks) {
                store16(out, bytes);
                out += 16;
                continue;
            }
            const __m256i c = _mm256_cvtepu8_epi16(bytes);
            if (marks == 0xFFFF) {  // no ASCII: the lanes as they stand
                store32(out, two_bytes(c));
                out += 32;
                continue;
            }
            out = put16_two(out, c, below(c, 7), marks & 0xFF, marks >> 8);
        }
    }
    return write_ssse3(out, limit, p, end - p);
}

// --- Two-byte storage --------------------------------------------------------

// Counts the characters below U+0080 and, again, those below U+0800, and
// gathers the lanes that hold a surrogate.
[[VORN_SSSE3, gnu::always_inline]] inline Py_ssize_t tally_small(__m128i c, __m128i &surrogates)
{
    const __m128i high5 = _mm_and_si128(c, _mm_set1_epi16(static_cast<short>(0xF800)));
    surrogates = _mm_or_si128(
        surrogates, _mm_cmpeq_epi16(high5, _mm_set1_epi16(static_cast<short>(0xD800))));
    return _mm_popcnt_u32(static_cast<unsigned>(
        _mm_movemask_epi8(_mm_packs_epi16(below(c, 7), below(c, 11)))));
}

[[VORN_AVX2, gnu::always_inline]] inline Py_ssize_t tally_small(__m256i c, __m256i &surrogates)
{
    const __m256i high5 = _mm256_and_si256(c, _mm256_set1_epi16(static_cast<short>(0xF800)));
    surrogates = _mm256_or_si256(
        surrogates, _mm256_cmpeq_epi16(high5, _mm256_set1_epi16(static_cast<short>(0xD800))));
    return _mm_popcnt_u32(static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_packs_epi16(below(c, 7), below(c, 11)))));
}

// Each character counts three bytes, less one for each bound it is below.
// The last window's dropped lanes read as zero: two bounds each.
[[VORN_SSSE3]] Py_ssize_t size_ssse3(const Py_UCS2 *s, Py_ssize_t n)
{
    Py_ssize_t small = 0;
    __m128i surrogates = _mm_setzero_si128();
    const Py_UCS2 *const end = s + n;
    const Py_UCS2 *p = s;
    for (; end - p > 8; p += 8) {
        small += tally_small(load16(p), surrogates);
    }
    const Py_ssize_t dropped = 8 - (end - p);
    small += tally_small(_mm_and_si128(load16(end - 8), keep16(2 * dropped)), surrogates);
    if (_mm_movemask_epi8(surrogates)) {
        return -1;
    }
    return 3 * n - (small - 2 * dropped);
}

[[VORN_AVX2]] Py_ssize_t size_avx2(const Py_UCS2 *s, Py_ssize_t n)
{
    Py_ssize_t small = 0;
    __m256i surrogates = _mm256_setzero_si256();
    const Py_UCS2 *const end = s + n;
    const Py_UCS2 *p = s;
    for (; end - p > 16; p += 16) {
        small += tally_small(load32(p), surrogates);
    }
    const Py_ssize_t dropped = 16 - (end - p);
    small += tally_small(_mm256_and_si256(load32(end - 16), keep32(2 * dropped)), surrogates);
    if (_mm256_movemask_epi8(surrogates)) {
        return -1;
    }
    return 3 * n - (small - 2 * dropped);
}

[[VORN_SSSE3]] char *write_ssse3(char *out, char *limit, const Py_UCS2 *s, Py_ssize_t n)
{
    const Py_UCS2 *const end = s + n;
    const Py_UCS2 *p = s;
    for (; end - p >= 8 && limit - out >= 32; p += 8) {
        out = put8_bmp(out, limit, load16(p));
    }
    return write_tail(out, limit, p, end - p);
}

// Sixteen characters from U+0800 to U+FFFF, 48 bytes; needs 52 of room.
[[VORN_AVX2, gnu::always_inline]] inline char *put16_three(char *out, __m256i c)
{
    const __m256i low = _mm256_or_si256(
        _mm256_or_si256(_mm256_and_si256(c, _mm256_set1_epi16(0x3F)),
                        _mm256_and_si256(_mm256_slli_epi16(c, 2), _mm256_set1_epi16(0x3F00))),
        _mm256_set1_epi16(static_cast<short>(0x8080)));
    const __m256i lead = _mm256_or_si256(_mm256_srli_epi16(c, 12), _mm256_set1_epi16(0xE0));
    // Within each half: characters 0-3 of it in `first`, 4-7 in `second`.
    const __m256i first = _mm256_unpacklo_epi16(low, lead);
    const __m256i second = _mm256_unpackhi_epi16(low, lead);
    store16(out, pack_three(_mm256_castsi256_si128(first)));
    store16(out + 12, pack_three(_mm256_castsi256_si128(second)));
    store16(out + 24, pack_three(_mm256_extracti128_si256(first, 1)));
    store16(out + 36, pack_three(_mm256_extracti128_si256(second, 1)));
    return out + 48;
}

// Sixteen characters below U+10000 of any widths, as put8_mixed() writes
// eight, given below(c, 7) and the groups' indexes (one byte each, in
// order); needs 52 bytes of room.
[[VORN_AVX2, gnu::always_inline]] inline char *put16_mixed(char *out, __m256i c, __m256i below80,
                                                           unsigned wide)
{
    const __m256i below800 = below(c, 11);
    const __m256i bits = _mm256_or_si256(
        _mm256_and_si256(c, _mm256_set1_epi16(0x3F)),
        _mm256_and_si256(_mm256_slli_epi16(c, 2), _mm256_set1_epi16(0x3F00)));
    __m256i marks = _mm256_or_si256(_mm256_and_si256(below800, _mm256_set1_epi16(0x4000)),
                                    _mm256_set1_epi16(static_cast<short>(0x8080)));
    marks = _mm256_blendv_epi8(marks, _mm256_and_si256(c, _mm256_set1_epi16(0x40)), below80);
    const __m256i low = _mm256_or_si256(bits, marks);
    const __m256i lead = _mm256_or_si256(_mm256_srli_epi16(c, 12),
                                         _mm256_andnot_si256(below800, _mm256_set1_epi16(0xE0)));
    const unsigned g0 = wide & 0xFF, g1 = (wide >> 8) & 0xFF, g2 = (wide >> 16) & 0xFF,
                   g3 = wide >> 24;
    // Within each half: its characters 0-3 in `first`, 4-7 in `second`.
    const __m256i first = _mm256_shuffle_epi8(
        _mm256_unpacklo_epi16(low, lead),
        _mm256_inserti128_si256(_mm256_castsi128_si256(load16(three_byte_shuffles.order[g0])),
                                load16(three_byte_shuffles.order[g2]), 1));
    const __m256i second = _mm256_shuffle_epi8(
        _mm256_unpackhi_epi16(low, lead),
        _mm256_inserti128_si256(_mm256_castsi128_si256(load16(three_byte_shuffles.order[g1])),
                                load16(three_byte_shuffles.order[g3]), 1));
    store16(out, _mm256_castsi256_si128(first));
    out += three_byte_shuffles.length[g0];
    store16(out, _mm256_castsi256_si128(second));
    out += three_byte_shuffles.length[g1];
    store16(out, _mm256_extracti128_si256(first, 1));
    out += three_byte_shuffles.length[g2];
    store16(out, _mm256_extracti128_si256(second, 1));
    return out + three_byte_shuffles.length[g3];
}

// The widths of sixteen characters below U+10000: byte k of the mask covers
// characters 4k to 4k + 3, four bits "U+0080 or beyond", then four "U+0800
// or beyond".
[[VORN_AVX2, gnu::always_inline]] inline unsigned widths16(__m256i c)
{
    const __m256i order = _mm256_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15,
                                           0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15);
    return ~static_cast<unsigned>(_mm256_movemask_epi8(
        _mm256_shuffle_epi8(_mm256_packs_epi16(below(c, 7), below(c, 11)), order)));
}

// Whether the widths are mixed: some character of three bytes, not all.
inline bool mixed_widths(unsigned wide)
{
    return (wide & 0xF0F0F0F0) != 0 && wide != 0xFFFFFFFF;
}

[[VORN_AVX2]] char *write_avx2(char *out, char *limit, const Py_UCS2 *s, Py_ssize_t n)
{
    const Py_UCS2 *const end = s + n;
    const Py_UCS2 *p = s;
    while (end - p >= 16 && limit - out >= 64) {
        __m256i c = load32(p);
        unsigned wide = widths16(c);
        if (mixed_widths(wide)) {
            // A run of mixed blocks in a loop of its own, its constants held
            // in registers throughout.
            do {
                out = put16_mixed(out, c, below(c, 7), wide);
                p += 16;
            } while (end - p >= 16 && limit - out >= 64
                     && mixed_widths(wide = widths16(c = load32(p))));
            continue;
        }
        if (!wide) {  // ASCII, narrowed
            store16(out, _mm_packus_epi16(_mm256_castsi256_si128(c),
                                          _mm256_extracti128_si256(c, 1)));
            out += 16;
        } else if (wide == 0x0F0F0F0F) {  // two bytes each: the lanes as they stand
            store32(out, two_bytes(c));
            out += 32;
        } else if (wide == 0xFFFFFFFF) {
            out = put16_three(out, c);
        } else {
            const unsigned first = (wide & 0x0F) | ((wide >> 4) & 0xF0);
            const unsigned second = ((wide >> 16) & 0x0F) | ((wide >> 20) & 0xF0);
            out = put16_two(out, c, below(c, 7), first, second);
        }
        p += 16;
    }
    return write_ssse3(out, limit, p, end - p);
}

// --- Four-byte storage -------------------------------------------------------

// Counts the bounds (U+0080, U+0800, U+10000) characters reach, and gathers
// the lanes that hold a surrogate.
[[VORN_SSSE3, gnu::always_inline]] inline Py_ssize_t tally_extra(__m128i c, __m128i &surrogates)
{
    const __m128i high = _mm_and_si128(c, _mm_set1_epi32(static_cast<int>(0xFFFFF800)));
    surrogates = _mm_or_si128(surrogates, _mm_cmpeq_epi32(high, _mm_set1_epi32(0xD800)));
    const __m128i reached = _mm_packs_epi16(
        _mm_packs_epi32(_mm_cmpgt_epi32(c, _mm_set1_epi32(0x7F)),
                        _mm_cmpgt_epi32(c, _mm_set1_epi32(0x7FF))),
        _mm_packs_epi32(_mm_cmpgt_epi32(c, _mm_set1_epi32(0xFFFF)), _mm_setzero_si128()));
    return _mm_popcnt_u32(static_cast<unsigned>(_mm_movemask_epi8(reached)));
}

// The same in 32-bit counters, one a lane: each compare that holds adds one.
[[VORN_AVX2, gnu::always_inline]] inline void tally_extra(__m256i c, __m256i &extra,
                                                          __m256i &surrogates)
{
    const __m256i high = _mm256_and_si256(c, _mm256_set1_epi32(static_cast<int>(0xFFFFF800)));
    surrogates = _mm256_or_si256(surrogates, _mm256_cmpeq_epi32(high, _mm256_set1_epi32(0xD800)));
    extra = _mm256_sub_epi32(extra, _mm256_cmpgt_epi32(c, _mm256_set1_epi32(0x7F)));
    extra = _mm256_sub_epi32(extra, _mm256_cmpgt_epi32(c, _mm256_set1_epi32(0x7FF)));
    extra = _mm256_sub_epi32(extra, _mm256_cmpgt_epi32(c, _mm256_set1_epi32(0xFFFF)));
}

[[VORN_AVX2, gnu::always_inline]] inline Py_ssize_t sum_lanes(__m256i counts)
{
    __m128i sum =
        _mm_add_epi32(_mm256_castsi256_si128(counts), _mm256_extracti128_si256(counts, 1));
    sum = _mm_add_epi32(sum, _mm_unpackhi_epi64(sum, sum));
    sum = _mm_add_epi32(sum, _mm_srli_epi64(sum, 32));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(sum));
}

// Each character counts one byte, plus one for each bound it reaches. The
// last window's dropped lanes read as zero, which reaches none.
[[VORN_SSSE3]] Py_ssize_t size_ssse3(const Py_UCS4 *s, Py_ssize_t n)
{
    Py_ssize_t extra = 0;
    __m128i surrogates = _mm_setzero_si128();
    const Py_UCS4 *const end = s + n;
    const Py_UCS4 *p = s;
    for (; end - p > 4; p += 4) {
        extra += tally_extra(load16(p), surrogates);
    }
    extra += tally_extra(_mm_and_si128(load16(end - 4), keep16(4 * (4 - (end - p)))), surrogates);
    return _mm_movemask_epi8(surrogates) ? -1 : n + extra;
}

[[VORN_AVX2]] Py_ssize_t size_avx2(const Py_UCS4 *s, Py_ssize_t n)
{
    constexpr Py_ssize_t stretch = Py_ssize_t{8} << 24;  // 3 a block each still fit 31 bits
    Py_ssize_t size = n;
    __m256i surrogates = _mm256_setzero_si256();
    const Py_UCS4 *const end = s + n;
    const Py_UCS4 *p = s;
    while (end - p > 8) {
        const Py_UCS4 *const stop = end - p - 8 > stretch ? p + stretch : end - 8;
        __m256i extra = _mm256_setzero_si256();
        for (; p < stop; p += 8) {
            tally_extra(load32(p), extra, surrogates);
        }
        size += sum_lanes(extra);
    }
    __m256i extra = _mm256_setzero_si256();
    tally_extra(_mm256_and_si256(load32(end - 8), keep32(4 * (8 - (end - p)))), extra, surrogates);
    return _mm256_movemask_epi8(surrogates) ? -1 : size + sum_lanes(extra);
}

// Eight characters beyond U+FFFF in 32-bit lanes, as their UTF-8 in order.
[[VORN_AVX2, gnu::always_inline]] inline __m256i four_bytes(__m256i c)
{
    const __m256i bits = _mm256_or_si256(
        _mm256_or_si256(_mm256_and_si256(c, _mm256_set1_epi32(0x3F)),
                        _mm256_and_si256(_mm256_slli_epi32(c, 2), _mm256_set1_epi32(0x3F00))),
        _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi32(c, 4), _mm256_set1_epi32(0x3F0000)),
                        _mm256_and_si256(_mm256_slli_epi32(c, 6), _mm256_set1_epi32(0x3F000000))));
    // Continuation marks and the lead's; then each lane's bytes reversed.
    const __m256i marked = _mm256_or_si256(bits, _mm256_set1_epi32(static_cast<int>(0xF0808080)));
    const __m256i reverse = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                             3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    return _mm256_shuffle_epi8(marked, reverse);
}

[[VORN_SSSE3]] char *write_ssse3(char *out, char *limit, const Py_UCS4 *s, Py_ssize_t n)
{
    const Py_UCS4 *const end = s + n;
    const Py_UCS4 *p = s;
    for (; end - p >= 8 && limit - out >= 32; p += 8) {
        const __m128i low = load16(p), high = load16(p + 4);
        const __m128i bmp_max = _mm_set1_epi32(0xFFFF);
        const __m128i astral = _mm_or_si128(_mm_cmpgt_epi32(low, bmp_max),
                                            _mm_cmpgt_epi32(high, bmp_max));
        if (_mm_movemask_epi8(astral)) {
            out = put4_any(out, low);
            out = put4_any(out, high);
        } else {
            out = put8_bmp(out, limit, narrow(low, high));
        }
    }
    return write_tail(out, limit, p, end - p);
}

// Whether eight characters in 32-bit lanes are all beyond U+FFFF.
[[VORN_AVX2, gnu::always_inline]] inline bool all_astral(__m256i c)
{
    return _mm256_movemask_epi8(_mm256_cmpgt_epi32(c, _mm256_set1_epi32(0xFFFF))) == -1;
}

[[VORN_AVX2]] char *write_avx2(char *out, char *limit, const Py_UCS4 *s, Py_ssize_t n)
{
    const Py_UCS4 *const end = s + n;
    const Py_UCS4 *p = s;
    while (end - p >= 8 && limit - out >= 32) {
        __m256i c = load32(p);
        if (all_astral(c)) {
            // A run beyond U+FFFF in a loop of its own, its constants held
            // in registers throughout.
            do {
                store32(out, four_bytes(c));
                out += 32;
                p += 8;
            } while (end - p >= 8 && limit - out >= 32 && all_astral(c = load32(p)));
            continue;
        }
        const __m128i low = _mm256_castsi256_si128(c), high = _mm256_extracti128_si256(c, 1);
        if (_mm256_movemask_epi8(_mm256_cmpgt_epi32(c, _mm256_set1_epi32(0xFFFF)))) {
            out = put4_any(out, low);
            out = put4_any(out, high);
        } else {
            out = put8_bmp(out, limit, _mm_packus_epi32(low, high));
        }
        p += 8;
    }
    return write_tail(out, limit, p, end - p);
}

// Storage bytes below which the AVX2 level runs the SSSE3 code: under two
// AVX2 blocks that is as fast, and short strings (keys, names) stay as cheap
// as they were.
constexpr Py_ssize_t short_text = 64;

#undef VORN_SSSE3
#undef VORN_AVX2

#endif  // VORN_UTF8_VECTOR

// --- Entry points ------------------------------------------------------------

// Picks the code for this processor; called by each module's exec step.
// VORN_SIMD=avx2|ssse3|scalar in the environment caps the level, to compare
// them; VORN_DISABLE_SIMD=1 picks the character-by-character code.
inline void utf8_init() noexcept
{
#if VORN_UTF8_VECTOR
    Simd level = cpu_simd_level();
    const char *disable = std::getenv("VORN_DISABLE_SIMD");
    const char *cap = std::getenv("VORN_SIMD");
    if (disable && *disable) {
        level = Simd::scalar;
    } else if (cap) {
        const struct {
            const char *name;
            Simd level;
        } names[] = {{"scalar", Simd::scalar}, {"ssse3", Simd::ssse3}, {"avx2", Simd::avx2}};
        for (const auto &name : names) {
            if (std::strcmp(cap, name.name) == 0 && name.level < level) {
                level = name.level;
            }
        }
    }
    utf8_level = level;
#else
    utf8_level = Simd::scalar;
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
    if (PyUnicode_IS_COMPACT(text)) {
        switch (utf8_level) {
        case Simd::avx2:
            if (n * static_cast<Py_ssize_t>(sizeof(Char)) >= short_text) {
                return size_avx2(s, n);
            }
            [[fallthrough]];
        case Simd::ssse3:
            return size_ssse3(s, n);
        case Simd::scalar:
            break;
        }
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
    if (PyUnicode_IS_COMPACT(text)) {
        switch (utf8_level) {
        case Simd::avx2:
            if (n * static_cast<Py_ssize_t>(sizeof(Char)) >= short_text) {
                return write_avx2(out, limit, s, n);
            }
            [[fallthrough]];
        case Simd::ssse3:
            return write_ssse3(out, limit, s, n);
        case Simd::scalar:
            break;
        }
    }
#endif
    (void)limit;
    return utf8_write_scalar(out, s, n);
}

}  // namespace

#endif  // VORN_CORE_UTF8_HPP
