// The AVX2 level: 32 bytes of storage at a time, as the SSSE3 level does 16
// (see ssse3.hpp for how blocks are packed and stored). A writer stops where
// fewer than a block of characters, or of room for its bytes, are left, and
// the SSSE3 kernel takes the rest.

#ifndef VORN_CORE_UTF8_AVX2_HPP
#define VORN_CORE_UTF8_AVX2_HPP

#include "ssse3.hpp"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,popcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,popcnt")
#endif

namespace {
namespace avx2 {

using ssse3::load16;
using ssse3::pack_three;
using ssse3::put4_any;
using ssse3::put8_bmp;
using ssse3::store16;

// --- The layer over the instructions ----------------------------------------

using V = __m256i;

[[gnu::always_inline]] inline V load32(const void *p)
{
    return _mm256_loadu_si256(static_cast<const V *>(p));
}

[[gnu::always_inline]] inline void store32(char *out, V bytes)
{
    _mm256_storeu_si256(reinterpret_cast<V *>(out), bytes);
}

// A mask that drops the first `dropped` bytes of a window.
[[gnu::always_inline]] inline V keep32(Py_ssize_t dropped)
{
    return load32(window_keep.bytes + 32 - dropped);
}

[[gnu::always_inline]] inline V zero() { return _mm256_setzero_si256(); }
[[gnu::always_inline]] inline V vand(V a, V b) { return _mm256_and_si256(a, b); }
[[gnu::always_inline]] inline V vor(V a, V b) { return _mm256_or_si256(a, b); }
[[gnu::always_inline]] inline V vandnot(V m, V x) { return _mm256_andnot_si256(m, x); }
[[gnu::always_inline]] inline V select(V m, V a, V b) { return _mm256_blendv_epi8(b, a, m); }
[[gnu::always_inline]] inline V packs16(V a, V b) { return _mm256_packs_epi16(a, b); }

[[gnu::always_inline]] inline unsigned movemask(V v)
{
    return static_cast<unsigned>(_mm256_movemask_epi8(v));
}

template <int Lane>
[[gnu::always_inline]] inline V splat(int x)
{
    if constexpr (Lane == 16) {
        return _mm256_set1_epi16(static_cast<short>(x));
    } else {
        return _mm256_set1_epi32(x);
    }
}

template <int Lane, int K>
[[gnu::always_inline]] inline V shl(V c)
{
    if constexpr (Lane == 16) {
        return _mm256_slli_epi16(c, K);
    } else {
        return _mm256_slli_epi32(c, K);
    }
}

template <int Lane, int K>
[[gnu::always_inline]] inline V shr(V c)
{
    if constexpr (Lane == 16) {
        return _mm256_srli_epi16(c, K);
    } else {
        return _mm256_srli_epi32(c, K);
    }
}

template <int Lane>
[[gnu::always_inline]] inline V cmpeq(V a, V b)
{
    if constexpr (Lane == 16) {
        return _mm256_cmpeq_epi16(a, b);
    } else {
        return _mm256_cmpeq_epi32(a, b);
    }
}

#include "generic.hpp"

// --- Blocks of characters -----------------------------------------------------

// The two 128-bit halves of a register.
[[gnu::always_inline]] inline __m128i low_half(V v) { return _mm256_castsi256_si128(v); }
[[gnu::always_inline]] inline __m128i high_half(V v) { return _mm256_extracti128_si256(v, 1); }

// Two shuffles from a table, one for each half.
[[gnu::always_inline]] inline V orders(const Shuffles &table, unsigned first, unsigned second)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(load16(table.order[first])),
                                   load16(table.order[second]), 1);
}

// Stores each half's first `length` bytes, one after the other.
[[gnu::always_inline]] inline char *store_halves(char *out, V packed, const Shuffles &table,
                                                 unsigned first, unsigned second)
{
    store16(out, low_half(packed));
    out += table.length[first];
    store16(out, high_half(packed));
    return out + table.length[second];
}

// Sixteen characters below U+0800, as put8_two() writes eight, two shuffles
// in one; needs 32 bytes of room.
[[gnu::always_inline]] inline char *put16_two(char *out, V c, V ascii, unsigned first,
                                              unsigned second)
{
    const V packed = _mm256_shuffle_epi8(spread_two(c, ascii), orders(two_byte_shuffles, first, second));
    return store_halves(out, packed, two_byte_shuffles, first, second);
}

// Sixteen characters from U+0800 to U+FFFF, 48 bytes; needs 52 of room.
[[gnu::always_inline]] inline char *put16_three(char *out, V c)
{
    const V low = three_low(c), lead = three_lead(c);
    // Within each half: characters 0-3 of it in `first`, 4-7 in `second`.
    const V first = _mm256_unpacklo_epi16(low, lead);
    const V second = _mm256_unpackhi_epi16(low, lead);
    store16(out, pack_three(low_half(first)));
    store16(out + 12, pack_three(low_half(second)));
    store16(out + 24, pack_three(high_half(first)));
    store16(out + 36, pack_three(high_half(second)));
    return out + 48;
}

// Sixteen characters below U+10000 of any widths, as ssse3::put8_mixed()
// writes eight, given below<7>(c) and the groups' indexes (one byte each, in
// order); needs 52 bytes of room.
[[gnu::always_inline]] inline char *put16_mixed(char *out, V c, V below80, unsigned wide)
{
    const Spread lanes = spread_three(c, below80, below<11>(c));
    const unsigned g0 = wide & 0xFF, g1 = (wide >> 8) & 0xFF, g2 = (wide >> 16) & 0xFF,
                   g3 = wide >> 24;
    // Within each half: its characters 0-3 in `first`, 4-7 in `second`.
    const V first = _mm256_shuffle_epi8(_mm256_unpacklo_epi16(lanes.low, lanes.lead),
                                        orders(three_byte_shuffles, g0, g2));
    const V second = _mm256_shuffle_epi8(_mm256_unpackhi_epi16(lanes.low, lanes.lead),
                                         orders(three_byte_shuffles, g1, g3));
    store16(out, low_half(first));
    out += three_byte_shuffles.length[g0];
    store16(out, low_half(second));
    out += three_byte_shuffles.length[g1];
    store16(out, high_half(first));
    out += three_byte_shuffles.length[g2];
    store16(out, high_half(second));
    return out + three_byte_shuffles.length[g3];
}

// The widths of sixteen characters below U+10000: byte k of the mask covers
// characters 4k to 4k + 3, four bits "U+0080 or beyond", then four "U+0800
// or beyond".
[[gnu::always_inline]] inline unsigned widths16(V c)
{
    const V order = _mm256_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15,
                                     0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15);
    return ~movemask(_mm256_shuffle_epi8(packs16(below<7>(c), below<11>(c)), order));
}

// Whether the widths are mixed: some character of three bytes, not all.
inline bool mixed_widths(unsigned wide)
{
    return (wide & 0xF0F0F0F0) != 0 && wide != 0xFFFFFFFF;
}

// Counts, in 32-bit counters a lane, the bounds (U+0080, U+0800, U+10000)
// characters reach, and gathers the lanes that hold a surrogate.
[[gnu::always_inline]] inline void tally_extra(V c, V &extra, V &surrogates)
{
    surrogates = vor(surrogates, surrogates_in<32>(c));
    extra = _mm256_sub_epi32(extra, _mm256_cmpgt_epi32(c, splat<32>(0x7F)));
    extra = _mm256_sub_epi32(extra, _mm256_cmpgt_epi32(c, splat<32>(0x7FF)));
    extra = _mm256_sub_epi32(extra, _mm256_cmpgt_epi32(c, splat<32>(0xFFFF)));
}

[[gnu::always_inline]] inline Py_ssize_t sum_lanes(V counts)
{
    __m128i sum = _mm_add_epi32(low_half(counts), high_half(counts));
    sum = _mm_add_epi32(sum, _mm_unpackhi_epi64(sum, sum));
    sum = _mm_add_epi32(sum, _mm_srli_epi64(sum, 32));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(sum));
}

// Eight characters beyond U+FFFF in 32-bit lanes, as their UTF-8 in order.
[[gnu::always_inline]] inline V four_bytes(V c)
{
    // Continuation marks and the lead's; then each lane's bytes reversed.
    const V marked = vor(continuation_bits4(c), splat<32>(static_cast<int>(0xF0808080)));
    const V reverse = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                       3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    return _mm256_shuffle_epi8(marked, reverse);
}

// Lanes of all ones where a character in a 32-bit lane is beyond U+FFFF.
[[gnu::always_inline]] inline V astral_in(V c)
{
    return _mm256_cmpgt_epi32(c, splat<32>(0xFFFF));
}

// --- Kernels ----------------------------------------------------------------

// Each needs a compact str's storage and at least one character before `end`.

inline Sized<Py_UCS1> size(const Py_UCS1 *p, const Py_UCS1 *end)
{
    const Py_ssize_t n = end - p;
    Py_ssize_t wide = 0;
    for (; end - p > 32; p += 32) {
        wide += _mm_popcnt_u32(movemask(load32(p)));
    }
    const unsigned last = movemask(load32(end - 32));
    return {end, n + wide + _mm_popcnt_u32(last >> (32 - (end - p)))};
}

inline Sized<Py_UCS2> size(const Py_UCS2 *p, const Py_UCS2 *end)
{
    const Py_ssize_t n = end - p;
    Py_ssize_t small = 0;
    V surrogates = zero();
    for (; end - p > 16; p += 16) {
        small += tally_small(load32(p), surrogates);
    }
    const Py_ssize_t dropped = 16 - (end - p);
    small += tally_small(vand(load32(end - 16), keep32(2 * dropped)), surrogates);
    return {end, movemask(surrogates) ? -1 : 3 * n - (small - 2 * dropped)};
}

inline Sized<Py_UCS4> size(const Py_UCS4 *p, const Py_UCS4 *end)
{
    constexpr Py_ssize_t stretch = Py_ssize_t{8} << 24;  // 3 a block each still fit 31 bits
    Py_ssize_t size = end - p;
    V surrogates = zero();
    while (end - p > 8) {
        const Py_UCS4 *const stop = end - p - 8 > stretch ? p + stretch : end - 8;
        V extra = zero();
        for (; p < stop; p += 8) {
            tally_extra(load32(p), extra, surrogates);
        }
        size += sum_lanes(extra);
    }
    V extra = zero();
    tally_extra(vand(load32(end - 8), keep32(4 * (8 - (end - p)))), extra, surrogates);
    return {end, movemask(surrogates) ? -1 : size + sum_lanes(extra)};
}

inline Written<Py_UCS1> write(char *out, char *limit, const Py_UCS1 *p, const Py_UCS1 *end)
{
    for (; end - p >= 32 && limit - out >= 64; p += 32) {
        const V v = load32(p);
        const unsigned wide = movemask(v);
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
            const V c = _mm256_cvtepu8_epi16(bytes);
            if (marks == 0xFFFF) {  // no ASCII: the lanes as they stand
                store32(out, two_bytes(c));
                out += 32;
                continue;
            }
            out = put16_two(out, c, below<7>(c), marks & 0xFF, marks >> 8);
        }
    }
    return {p, out};
}

// Sixteen characters below U+10000 in 16-bit lanes, of the widths `wide`
// gives (widths16()) and not mixed_widths(); needs 52 bytes of room.
[[gnu::always_inline]] inline char *put16_bmp(char *out, V c, unsigned wide)
{
    if (!wide) {  // ASCII, narrowed
        store16(out, _mm_packus_epi16(low_half(c), high_half(c)));
        return out + 16;
    }
    if (wide == 0x0F0F0F0F) {  // two bytes each: the lanes as they stand
        store32(out, two_bytes(c));
        return out + 32;
    }
    if (wide == 0xFFFFFFFF) {
        return put16_three(out, c);
    }
    const unsigned first = (wide & 0x0F) | ((wide >> 4) & 0xF0);
    const unsigned second = ((wide >> 16) & 0x0F) | ((wide >> 20) & 0xF0);
    return put16_two(out, c, below<7>(c), first, second);
}

inline Written<Py_UCS2> write(char *out, char *limit, const Py_UCS2 *p, const Py_UCS2 *end)
{
    while (end - p >= 16 && limit - out >= 64) {
        V c = load32(p);
        unsigned wide = widths16(c);
        if (mixed_widths(wide)) {
            // A run of mixed blocks in a loop of its own, its constants held
            // in registers throughout.
            do {
                out = put16_mixed(out, c, below<7>(c), wide);
                p += 16;
            } while (end - p >= 16 && limit - out >= 64
                     && mixed_widths(wide = widths16(c = load32(p))));
            continue;
        }
        out = put16_bmp(out, c, wide);
        p += 16;
    }
    return {p, out};
}

// Sixteen characters at p, beyond U+FFFF or not, in 32-bit lanes; needs 64
// bytes of room. Those below U+10000 are narrowed to 16-bit lanes and
// written as two-byte storage is.
[[gnu::always_inline]] inline char *put16_any(char *out, const Py_UCS4 *p)
{
    const V c0 = load32(p), c1 = load32(p + 8);
    if (!movemask(vor(astral_in(c0), astral_in(c1)))) {
        const V c = _mm256_permute4x64_epi64(_mm256_packus_epi32(c0, c1), 0xD8);
        const unsigned wide = widths16(c);
        return mixed_widths(wide) ? put16_mixed(out, c, below<7>(c), wide) : put16_bmp(out, c, wide);
    }
    out = put4_any(out, low_half(c0));
    out = put4_any(out, high_half(c0));
    out = put4_any(out, low_half(c1));
    return put4_any(out, high_half(c1));
}

inline Written<Py_UCS4> write(char *out, char *limit, const Py_UCS4 *p, const Py_UCS4 *end)
{
    while (end - p >= 16 && limit - out >= 64) {
        V c = load32(p);
        if (movemask(astral_in(c)) == 0xFFFFFFFF) {
            // A run beyond U+FFFF in a loop of its own, its constants held
            // in registers throughout.
            do {
                store32(out, four_bytes(c));
                out += 32;
                p += 8;
            } while (end - p >= 8 && limit - out >= 32
                     && movemask(astral_in(c = load32(p))) == 0xFFFFFFFF);
            continue;
        }
        out = put16_any(out, p);
        p += 16;
    }
    return {p, out};
}

}  // namespace avx2
}  // namespace

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif  // VORN_CORE_UTF8_AVX2_HPP
