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

[[gnu::always_inline]] inline V load(const void *p) { return load32(p); }
[[gnu::always_inline]] inline V keep(Py_ssize_t dropped) { return keep32(dropped); }
[[gnu::always_inline]] inline V cmpgt32(V a, V b) { return _mm256_cmpgt_epi32(a, b); }
[[gnu::always_inline]] inline V sub32(V a, V b) { return _mm256_sub_epi32(a, b); }

[[gnu::always_inline]] inline Py_ssize_t sum_lanes(V counts)
{
    return ssse3::sum_lanes(_mm_add_epi32(_mm256_castsi256_si128(counts),
                                          _mm256_extracti128_si256(counts, 1)));
}

[[gnu::always_inline]] inline V reverse32(V v)
{
    return _mm256_shuffle_epi8(v, _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                                   3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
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

// --- Sizers -------------------------------------------------------------------

// As ssse3::measure(), sixteen characters a block: 16-bit lanes v = c ^ 0x8000
// compared as signed numbers, and the least v ^ 0xD800 kept.
struct Tally {
    V below_80, below_800, flip, surrogate;
    V lowest;
    Py_ssize_t small;

    Tally()
        : below_80(splat<16>(ssse3::biased_80)), below_800(splat<16>(ssse3::biased_800)),
          flip(splat<16>(static_cast<short>(0x8000))), surrogate(splat<16>(static_cast<short>(0xD800))),
          lowest(splat<16>(0x7FFF)), small(0)
    {
    }

    // Adds, in 16-bit lanes less one each, the bounds that character c
    // (below 0x10000, or 0xFFFF for one beyond) is below.
    [[gnu::always_inline]] void add(V c, V &counts)
    {
        const V v = _mm256_xor_si256(c, flip);
        counts = _mm256_add_epi16(counts, _mm256_add_epi16(_mm256_cmpgt_epi16(below_80, v),
                                                           _mm256_cmpgt_epi16(below_800, v)));
        lowest = _mm256_min_epi16(lowest, _mm256_xor_si256(v, surrogate));
    }

    bool surrogates() const { return movemask(_mm256_cmpgt_epi16(below_800, lowest)) != 0; }
};

[[gnu::always_inline]] inline Py_ssize_t sum_negated(V counts)
{
    return sum_lanes(_mm256_madd_epi16(counts, splat<16>(-1)));
}

inline Sized<Py_UCS2> measure(const Py_UCS2 *p, const Py_UCS2 *end)
{
    const Py_UCS2 *const start = p;
    Tally tally;
    while (end - p > 16) {
        const Py_ssize_t blocks = (end - p - 1) / 16;
        const Py_UCS2 *const stop =
            p + 16 * (blocks < ssse3::counted_blocks ? blocks : ssse3::counted_blocks);
        V counts = zero();
        for (; p < stop; p += 16) {
            tally.add(load32(p), counts);
        }
        tally.small += sum_negated(counts);
    }
    const Sized<Py_UCS2> rest = size(p, end);
    if (tally.surrogates() || rest.size < 0) {
        return {end, -1};
    }
    return {end, 3 * (p - start) - tally.small + rest.size};
}

// As ssse3::measure() of four-byte storage, sixteen characters a block.
inline Sized<Py_UCS4> measure(const Py_UCS4 *p, const Py_UCS4 *end)
{
    const Py_UCS4 *const start = p;
    const V bias = splat<32>(0x8001);
    const V below_80 = splat<16>(static_cast<short>(0x807F)), below_800 = splat<16>(static_cast<short>(0x87FF));
    const V top = splat<16>(0x7FFF), surrogate = splat<16>(0x2801);
    V lowest = top;  // the least v + 0x2801 so far
    Py_ssize_t small = 0, astral = 0;
    while (end - p > 16) {
        const Py_ssize_t blocks = (end - p - 1) / 16;
        const Py_UCS4 *const stop =
            p + 16 * (blocks < ssse3::counted_blocks ? blocks : ssse3::counted_blocks);
        V counts = zero(), beyond = zero();
        for (; p < stop; p += 16) {
            const V v = _mm256_packs_epi32(sub32(load32(p), bias), sub32(load32(p + 8), bias));
            counts = _mm256_add_epi16(counts, _mm256_add_epi16(_mm256_cmpgt_epi16(below_80, v),
                                                               _mm256_cmpgt_epi16(below_800, v)));
            beyond = _mm256_add_epi16(beyond, _mm256_cmpeq_epi16(v, top));
            lowest = _mm256_min_epi16(lowest, _mm256_add_epi16(v, surrogate));
        }
        small += sum_negated(counts);
        astral += sum_negated(beyond);
    }
    const Sized<Py_UCS4> rest = size(p, end);
    if (movemask(_mm256_cmpgt_epi16(splat<16>(ssse3::biased_800), lowest)) || rest.size < 0) {
        return {end, -1};
    }
    return {end, 3 * (p - start) - small + astral + rest.size};
}

inline Sized<Py_UCS1> measure(const Py_UCS1 *p, const Py_UCS1 *end)
{
    return size(p, end);
}

// --- Blocks below U+10000 ------------------------------------------------------

// The constants of the two- and four-byte writers, made once a call and
// hidden from the compiler: seen as constants, some would be rebuilt in every
// block from immediates. Hidden, each stays in a register or is read from the
// stack.
struct Constants {
    V zero, not_ascii, not_two, ascii_top, low6, middle6, two_marks, two_lead_bit, three_marks,
        three_lead, first_groups, second_groups, astral;
};

[[gnu::always_inline]] inline V hidden(V v)
{
    __asm__("" : "+x"(v));
    return v;
}

[[gnu::always_inline]] inline Constants constants()
{
    return {zero(),  // a zeroing idiom, which costs nothing to redo
            hidden(splat<16>(static_cast<short>(0xFF80))),
            hidden(splat<16>(static_cast<short>(0xF800))),
            hidden(splat<16>(0x7F)),
            hidden(splat<16>(0x3F)),
            hidden(splat<16>(0x3F00)),
            hidden(splat<16>(static_cast<short>(0x80C0))),
            hidden(splat<16>(0x4000)),
            hidden(splat<16>(static_cast<short>(0x8080))),
            hidden(splat<16>(0xE0)),
            // Within each half, between zero bytes: characters 0-3 "below
            // U+0080", then 0-3 "below U+0800"; the same of 4-7.
            hidden(_mm256_setr_epi8(-1, -1, -1, -1, 0, 1, 2, 3, 8, 9, 10, 11, -1, -1, -1, -1,
                                    -1, -1, -1, -1, 0, 1, 2, 3, 8, 9, 10, 11, -1, -1, -1, -1)),
            hidden(_mm256_setr_epi8(-1, -1, -1, -1, 4, 5, 6, 7, 12, 13, 14, 15, -1, -1, -1, -1,
                                    -1, -1, -1, -1, 4, 5, 6, 7, 12, 13, 14, 15, -1, -1, -1, -1)),
            hidden(splat<32>(static_cast<int>(0xFFFF0000)))};
}

// Whether no lane of c has any of `bits` set.
[[gnu::always_inline]] inline bool none_of(V c, V bits)
{
    return _mm256_testz_si256(c, bits);
}

// Sixteen characters from U+0800 to U+FFFF, 48 bytes; needs 52 of room.
template <bool Narrowed>
[[gnu::always_inline]] inline char *put16_three(char *out, V c, const Constants &k)
{
    const V low = vor(vor(vand(c, k.low6), vand(_mm256_slli_epi16(c, 2), k.middle6)), k.three_marks);
    const V lead = vor(_mm256_srli_epi16(c, 12), k.three_lead);
    // Within each half: its characters 0-3 in `first`, 4-7 in `second`.
    const V first = _mm256_unpacklo_epi16(low, lead);
    const V second = _mm256_unpackhi_epi16(low, lead);
    store16(out, pack_three(low_half(first)));
    store16(out + 12, pack_three(Narrowed ? high_half(first) : low_half(second)));
    store16(out + 24, pack_three(Narrowed ? low_half(second) : high_half(first)));
    store16(out + 36, pack_three(high_half(second)));
    return out + 48;
}

// Sixteen characters below U+0800, not all ASCII; needs 32 bytes of room.
// Below U+0800 a signed comparison of 16-bit lanes finds the wide ones.
[[gnu::always_inline]] inline char *put16_one_two(char *out, V c, const Constants &k)
{
    const V wide = _mm256_cmpgt_epi16(c, k.ascii_top);
    const V bytes = vor(vor(_mm256_srli_epi16(c, 6), _mm256_slli_epi16(vand(c, k.low6), 8)), k.two_marks);
    // Bits 0-7 for characters 0-7, bits 16-23 for 8-15 (the others repeat them).
    const unsigned marks = movemask(packs16(wide, wide));
    if (marks == 0xFFFFFFFF) {  // two bytes each: the lanes as they stand
        store32(out, bytes);
        return out + 32;
    }
    const unsigned first = marks & 0xFF, second = (marks >> 16) & 0xFF;
    const V packed = _mm256_shuffle_epi8(select(wide, bytes, c), orders(two_byte_shuffles, first, second));
    return store_halves(out, packed, two_byte_shuffles, first, second);
}

// Which of sixteen characters below U+10000 in 16-bit lanes are below U+0080
// and below U+0800, and both as bytes: within each half, its characters'
// "below U+0080" in bytes 0-7 and "below U+0800" in bytes 8-15.
struct Widths {
    V below80, below800, marks;
};

[[gnu::always_inline]] inline Widths widths(V c, const Constants &k)
{
    const V below80 = _mm256_cmpeq_epi16(_mm256_srli_epi16(c, 7), k.zero);
    const V below800 = _mm256_cmpeq_epi16(_mm256_srli_epi16(c, 11), k.zero);
    return {below80, below800, packs16(below80, below800)};
}

// Sixteen characters below U+10000 of any widths, some of three bytes, as
// ssse3::put8_mixed() writes eight; needs 52 bytes of room. Narrowed, they
// come from four-byte storage as _mm256_packus_epi32() leaves them, the
// characters 0-3 and 8-11 in the low half, 4-7 and 12-15 in the high, and
// the groups are stored in their order. Each group's length is loaded with
// its shuffle's address: counted from its index (twelve less its bits), it
// runs a few per cent slower.
template <bool Narrowed>
[[gnu::always_inline]] inline char *put16_mixed(char *out, V c, const Widths &w, const Constants &k)
{
    const V below80 = w.below80, below800 = w.below800;
    // Each group of four characters' index in three_byte_orders, times 16:
    // its eight marks gathered between zero bytes, one group a half, so that
    // a mask takes them at bits 4 to 11 and 20 to 27.
    const unsigned firsts = movemask(_mm256_shuffle_epi8(w.marks, k.first_groups));
    const unsigned seconds = movemask(_mm256_shuffle_epi8(w.marks, k.second_groups));
    if (!(firsts | seconds)) {
        return put16_three<Narrowed>(out, c, k);
    }
    // As spread_three(), an ASCII character standing as it is, but every
    // lane with a three-byte lead: the table takes none from a narrower one.
    const V leads = vor(vand(below800, k.two_lead_bit), k.three_marks);
    const V continuation = vor(vand(c, k.low6), vand(_mm256_slli_epi16(c, 2), k.middle6));
    const V low = select(below80, c, vor(continuation, leads));
    const V lead = vor(_mm256_srli_epi16(c, 12), k.three_lead);
    // Within each half: its characters 0-3 in `first`, 4-7 in `second`.
    const std::uint8_t *const table = &three_byte_orders.order[0][0];
    const std::size_t g0 = firsts & 0xFFFF, g1 = seconds & 0xFFFF, g2 = firsts >> 16,
                      g3 = seconds >> 16;
    const V first = _mm256_shuffle_epi8(
        _mm256_unpacklo_epi16(low, lead),
        _mm256_inserti128_si256(_mm256_castsi128_si256(load16(table + g0)), load16(table + g2), 1));
    const V second = _mm256_shuffle_epi8(
        _mm256_unpackhi_epi16(low, lead),
        _mm256_inserti128_si256(_mm256_castsi128_si256(load16(table + g1)), load16(table + g3), 1));
    if constexpr (Narrowed) {
        store16(out, low_half(first));
        out += table[g0 + 15];
        store16(out, high_half(first));
        out += table[g2 + 15];
        store16(out, low_half(second));
        out += table[g1 + 15];
        store16(out, high_half(second));
        return out + table[g3 + 15];
    }
    store16(out, low_half(first));
    out += table[g0 + 15];
    store16(out, low_half(second));
    out += table[g1 + 15];
    store16(out, high_half(first));
    out += table[g2 + 15];
    store16(out, high_half(second));
    return out + table[g3 + 15];
}

// Sixteen characters below U+10000 in 16-bit lanes, from two-byte storage;
// needs 52 bytes of room.
[[gnu::always_inline]] inline char *put16_bmp(char *out, V c, const Constants &k)
{
    if (none_of(c, k.not_ascii)) {  // ASCII, narrowed
        store16(out, _mm_packus_epi16(low_half(c), high_half(c)));
        return out + 16;
    }
    if (none_of(c, k.not_two)) {
        return put16_one_two(out, c, k);
    }
    return put16_mixed<false>(out, c, widths(c, k), k);
}

// --- Writers ----------------------------------------------------------------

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

// Blocks of sixteen characters that fit both the storage left and the room
// left, at 64 bytes a block: the loops over them check neither.
inline Py_ssize_t blocks_within(const void *p, const void *end, Py_ssize_t char_size,
                                const char *out, const char *limit)
{
    const Py_ssize_t chars = (static_cast<const char *>(end) - static_cast<const char *>(p)) / char_size;
    const Py_ssize_t room = limit - out;
    return (chars < room / 4 ? chars : room / 4) / 16;
}

inline Written<Py_UCS2> write(char *out, char *limit, const Py_UCS2 *p, const Py_UCS2 *end)
{
    const Constants k = constants();
    for (Py_ssize_t n; (n = blocks_within(p, end, 2, out, limit)) > 0;) {
        for (; n; --n, p += 16) {
            out = put16_bmp(out, load32(p), k);
        }
    }
    return {p, out};
}

// Sixteen characters below U+10000 narrowed from four-byte storage, in the
// order _mm256_packus_epi32() leaves them; needs 52 bytes of room. Their
// widths are found first, as every block of mixed text needs them, and one
// mask of them tells a block of ASCII or of characters below U+0800.
[[gnu::always_inline]] inline char *put16_narrowed(char *out, V c, const Constants &k)
{
    const Widths w = widths(c, k);
    const unsigned marks = movemask(w.marks);
    if (marks == 0xFFFFFFFF) {  // ASCII, narrowed in order
        const V in_order = _mm256_permute4x64_epi64(c, 0xD8);
        store16(out, _mm_packus_epi16(low_half(in_order), high_half(in_order)));
        return out + 16;
    }
    if ((marks & 0xFF00FF00) == 0xFF00FF00) {  // all below U+0800
        return put16_one_two(out, _mm256_permute4x64_epi64(c, 0xD8), k);
    }
    return put16_mixed<true>(out, c, w, k);
}

// Blocks of sixteen characters from p, the first with some beyond U+FFFF,
// for as long as each has some and up to n of them; needs 64 bytes of room a
// block. Out of line, so that the loop that calls it keeps its constants in
// registers; returns where it stopped.
[[gnu::noinline]] Written<Py_UCS4> put_astral_run(char *out, const Py_UCS4 *p, Py_ssize_t n)
{
    for (; n; --n, p += 16) {
        const V c0 = load32(p), c1 = load32(p + 8);
        const V beyond0 = astral_in(c0), beyond1 = astral_in(c1);
        if (movemask(vand(beyond0, beyond1)) == 0xFFFFFFFF) {
            store32(out, four_bytes(c0));
            store32(out + 32, four_bytes(c1));
            out += 64;
            continue;
        }
        const V some = vor(beyond0, beyond1);
        if (_mm256_testz_si256(some, some)) {
            break;
        }
        out = put4_any(out, low_half(c0));
        out = put4_any(out, high_half(c0));
        out = put4_any(out, low_half(c1));
        out = put4_any(out, high_half(c1));
    }
    return {p, out};
}

// Blocks below U+10000 are narrowed to 16-bit lanes and written as two-byte
// storage is; a run of blocks beyond it goes to put_astral_run().
inline Written<Py_UCS4> write(char *out, char *limit, const Py_UCS4 *p, const Py_UCS4 *end)
{
    for (Py_ssize_t n; (n = blocks_within(p, end, 4, out, limit)) > 0;) {
        // Made here, after any run beyond U+FFFF: the loop below calls out
        // only as it leaves, so all of them stay in registers through it.
        const Constants k = constants();
        for (; n; --n, p += 16) {
            const V c0 = load32(p), c1 = load32(p + 8);
            if (!none_of(vor(c0, c1), k.astral)) {
                const Written<Py_UCS4> done = put_astral_run(out, p, n);
                p = done.in;
                out = done.out;
                break;
            }
            out = put16_narrowed(out, _mm256_packus_epi32(c0, c1), k);
        }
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
