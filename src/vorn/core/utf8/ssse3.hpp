// The SSSE3 level (with POPCNT): 16 bytes of storage at a time.
//
// The writers spread each character's bytes over a lane of 16 or 32 bits and
// pack the lanes with a shuffle from a table indexed by the characters'
// widths; a block of ASCII is copied (or narrowed) as it stands, and a block
// of characters of one width skips the table.
//
// Each vector store writes 16 bytes of which only the block's own are kept:
// the rest is overwritten by what the request's writer puts there next. Near
// `limit`, the end of the buffer, only its own bytes are stored. A string's
// last window ends with it and repeats lanes of the window before, or begins
// in the str's header for a string shorter than the window; those lanes are
// dropped. Nothing is read past a string's storage, and only storage that
// follows its header (a compact str) is read that way. So these kernels take
// every character they are given.

#ifndef VORN_CORE_UTF8_SSSE3_HPP
#define VORN_CORE_UTF8_SSSE3_HPP

#include "scalar.hpp"

#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("ssse3,popcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("ssse3,popcnt")
#endif

namespace {
namespace ssse3 {

// --- The layer over the instructions ----------------------------------------

using V = __m128i;

[[gnu::always_inline]] inline V load16(const void *p)
{
    return _mm_loadu_si128(static_cast<const V *>(p));
}

[[gnu::always_inline]] inline void store16(char *out, V bytes)
{
    _mm_storeu_si128(reinterpret_cast<V *>(out), bytes);
}

// A mask that drops the first `dropped` bytes of a window.
[[gnu::always_inline]] inline V keep16(Py_ssize_t dropped)
{
    return load16(window_keep.bytes + 32 - dropped);
}

[[gnu::always_inline]] inline V zero() { return _mm_setzero_si128(); }
[[gnu::always_inline]] inline V vand(V a, V b) { return _mm_and_si128(a, b); }
[[gnu::always_inline]] inline V vor(V a, V b) { return _mm_or_si128(a, b); }
[[gnu::always_inline]] inline V vandnot(V m, V x) { return _mm_andnot_si128(m, x); }
[[gnu::always_inline]] inline V select(V m, V a, V b) { return vor(vand(m, a), vandnot(m, b)); }
[[gnu::always_inline]] inline V packs16(V a, V b) { return _mm_packs_epi16(a, b); }

[[gnu::always_inline]] inline unsigned movemask(V v)
{
    return static_cast<unsigned>(_mm_movemask_epi8(v));
}

template <int Lane>
[[gnu::always_inline]] inline V splat(int x)
{
    if constexpr (Lane == 16) {
        return _mm_set1_epi16(static_cast<short>(x));
    } else {
        return _mm_set1_epi32(x);
    }
}

template <int Lane, int K>
[[gnu::always_inline]] inline V shl(V c)
{
    if constexpr (Lane == 16) {
        return _mm_slli_epi16(c, K);
    } else {
        return _mm_slli_epi32(c, K);
    }
}

template <int Lane, int K>
[[gnu::always_inline]] inline V shr(V c)
{
    if constexpr (Lane == 16) {
        return _mm_srli_epi16(c, K);
    } else {
        return _mm_srli_epi32(c, K);
    }
}

template <int Lane>
[[gnu::always_inline]] inline V cmpeq(V a, V b)
{
    if constexpr (Lane == 16) {
        return _mm_cmpeq_epi16(a, b);
    } else {
        return _mm_cmpeq_epi32(a, b);
    }
}

[[gnu::always_inline]] inline V load(const void *p) { return load16(p); }
[[gnu::always_inline]] inline V keep(Py_ssize_t dropped) { return keep16(dropped); }
[[gnu::always_inline]] inline V cmpgt32(V a, V b) { return _mm_cmpgt_epi32(a, b); }
[[gnu::always_inline]] inline V sub32(V a, V b) { return _mm_sub_epi32(a, b); }

[[gnu::always_inline]] inline Py_ssize_t sum_lanes(V counts)
{
    const V sum = _mm_add_epi32(counts, _mm_unpackhi_epi64(counts, counts));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_add_epi32(sum, _mm_srli_epi64(sum, 32))));
}

[[gnu::always_inline]] inline V reverse32(V v)
{
    return _mm_shuffle_epi8(v, _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
}

#include "generic.hpp"

// --- Blocks of characters -----------------------------------------------------

// Eight characters below U+0800 (`wide` has a bit for each of two bytes);
// needs 16 bytes of room.
[[gnu::always_inline]] inline char *put8_two(char *out, V c, V ascii, unsigned wide)
{
    const V order = load16(two_byte_shuffles.order[wide]);
    store16(out, _mm_shuffle_epi8(spread_two(c, ascii), order));
    return out + two_byte_shuffles.length[wide];
}

// Packs four three-byte characters, a 32-bit lane each (low, lead), into 12.
[[gnu::always_inline]] inline V pack_three(V lanes)
{
    const V order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    return _mm_shuffle_epi8(lanes, order);
}

// Eight characters from U+0800 to U+FFFF, 24 bytes; needs 28 of room.
[[gnu::always_inline]] inline char *put8_three(char *out, V c)
{
    const V low = three_low(c), lead = three_lead(c);
    store16(out, pack_three(_mm_unpacklo_epi16(low, lead)));
    store16(out + 12, pack_three(_mm_unpackhi_epi16(low, lead)));
    return out + 24;
}

// Stores four characters' packed bytes at out, writing no further than their
// length where the buffer's end is near; returns their end.
[[gnu::always_inline]] inline char *put4_near_end(char *out, char *limit, V packed,
                                                  unsigned length)
{
    if (limit - out >= 16) {
        store16(out, packed);
    } else if (length > 8) {
        _mm_storel_epi64(reinterpret_cast<V *>(out), packed);
        store_low(out + 8, static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_srli_si128(packed, 8))),
                  length - 8);
    } else {
        store_low(out, static_cast<std::uint64_t>(_mm_cvtsi128_si64(packed)), length);
    }
    return out + length;
}

// Writes the UTF-8 of eight characters below U+10000 of any widths, less the
// dropped lanes, with the three-byte table.
[[gnu::always_inline]] inline char *put8_mixed(char *out, char *limit, V c, unsigned drop)
{
    const V below80 = below<7>(c);
    const V below800 = below<11>(c);
    const Spread lanes = spread_three(c, below80, below800);

    // Widths as index bits: lanes 0-3 in the low byte, lanes 4-7 in the high.
    const V order = _mm_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15);
    unsigned wide = ~movemask(_mm_shuffle_epi8(packs16(below80, below800), order));
    const unsigned dropped = (drop & 0x0F) | ((drop & 0xF0) << 4);
    wide = (wide & ~dropped) | (dropped << 4);

    const unsigned first = wide & 0xFF, second = (wide >> 8) & 0xFF;
    const V packed_first = _mm_shuffle_epi8(_mm_unpacklo_epi16(lanes.low, lanes.lead),
                                            load16(three_byte_shuffles.order[first]));
    const V packed_second = _mm_shuffle_epi8(_mm_unpackhi_epi16(lanes.low, lanes.lead),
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
[[gnu::always_inline]] inline char *put8_bmp(char *out, char *limit, V c)
{
    const V below80 = below<7>(c);
    const unsigned small = movemask(packs16(below80, below<11>(c)));
    if (small == 0xFFFF) {  // ASCII, narrowed
        _mm_storel_epi64(reinterpret_cast<V *>(out), _mm_packus_epi16(c, c));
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
[[gnu::always_inline]] inline V spread_four(V c, unsigned *index)
{
    const V ge80 = _mm_cmpgt_epi32(c, splat<32>(0x7F));
    const V ge800 = _mm_cmpgt_epi32(c, splat<32>(0x7FF));
    const V ge10000 = _mm_cmpgt_epi32(c, splat<32>(0xFFFF));
    // The lead's own bits at the lead byte: each bound passed undoes the mark
    // of the one before and sets its own.
    const V lead = _mm_xor_si128(
        _mm_xor_si128(vand(ge80, splat<32>(0x4000)), vand(ge800, splat<32>(0x604000))),
        vand(ge10000, splat<32>(0x70600000)));
    const V wide =
        vor(vor(continuation_bits4(c), lead), splat<32>(static_cast<int>(0x80808080)));
    const auto a = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(ge80)));
    const auto b = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(ge800)));
    const auto d = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(ge10000)));
    *index = ((a & ~b) | d) | (b << 4);
    return select(ge80, wide, c);
}

// Four characters of any widths in 32-bit lanes; needs 16 bytes of room.
[[gnu::always_inline]] inline char *put4_any(char *out, V c)
{
    unsigned index;
    const V bytes = spread_four(c, &index);
    store16(out, _mm_shuffle_epi8(bytes, load16(four_byte_shuffles.order[index])));
    return out + four_byte_shuffles.length[index];
}

// Eight characters from storage at p, in 16-bit lanes; *astral gets a bit
// for each lane whose character is beyond U+FFFF (which then reads 0xFFFF).
[[gnu::always_inline]] inline V load8(const Py_UCS1 *p, unsigned *astral)
{
    *astral = 0;
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const V *>(p)), zero());
}

[[gnu::always_inline]] inline V load8(const Py_UCS2 *p, unsigned *astral)
{
    *astral = 0;
    return load16(p);
}

// Unsigned saturation of 32-bit lanes to 16 bits, by way of the signed one.
[[gnu::always_inline]] inline V narrow(V low, V high)
{
    const V bias = splat<32>(0x8000);
    const V packed = _mm_packs_epi32(_mm_sub_epi32(low, bias), _mm_sub_epi32(high, bias));
    return _mm_xor_si128(packed, splat<16>(static_cast<short>(0x8000)));
}

[[gnu::always_inline]] inline V load8(const Py_UCS4 *p, unsigned *astral)
{
    const V low = load16(p), high = load16(p + 4);
    const V beyond = _mm_packs_epi32(astral_in(low), astral_in(high));
    *astral = movemask(packs16(beyond, beyond)) & 0xFF;
    return narrow(low, high);
}

// The lanes of a string's last window of eight that come before its
// `remaining` characters not yet written (1 to 8).
inline unsigned lanes_before(Py_ssize_t remaining)
{
    return (1u << (8 - remaining)) - 1;
}

// Writes the characters from p to end eight at a time, the last window
// ending with the string; a window with a character beyond U+FFFF is written
// one character at a time.
template <typename Char>
[[gnu::always_inline]] inline char *write_tail(char *out, char *limit, const Char *p,
                                               const Char *end)
{
    unsigned astral;
    for (; end - p > 8; p += 8) {
        const V c = load8(p, &astral);
        out = astral ? utf8_write_scalar(out, p, 8) : put8_mixed(out, limit, c, 0);
    }
    if (p == end) {
        return out;
    }
    const unsigned drop = lanes_before(end - p);
    const V c = load8(end - 8, &astral);
    return astral & ~drop ? utf8_write_scalar(out, p, end - p) : put8_mixed(out, limit, c, drop);
}

// Sixteen Latin-1 characters not all ASCII (`wide` marks the others); needs
// 32 bytes of room.
[[gnu::always_inline]] inline char *put16_latin1(char *out, V v, unsigned wide)
{
    const V low = _mm_unpacklo_epi8(v, zero()), high = _mm_unpackhi_epi8(v, zero());
    out = put8_two(out, low, below<7>(low), wide & 0xFF);
    return put8_two(out, high, below<7>(high), wide >> 8);
}

// --- Writers ----------------------------------------------------------------

inline Written<Py_UCS1> write(char *out, char *limit, const Py_UCS1 *p, const Py_UCS1 *end)
{
    for (; end - p >= 16 && limit - out >= 32; p += 16) {
        const V v = load16(p);
        const unsigned wide = movemask(v);
        if (wide) {
            out = put16_latin1(out, v, wide);
        } else {  // ASCII, copied
            store16(out, v);
            out += 16;
        }
    }
    return {end, write_tail(out, limit, p, end)};
}

// --- Sizers of two- and four-byte storage ----------------------------------------

// These count on 16-bit lanes v = c ^ 0x8000, which signed comparisons order
// as the characters: a character is below U+0080 where v is below 0x8080,
// and below U+0800 where v is below 0x8800, as signed 16-bit numbers. Of the
// v ^ 0xD800 (c ^ 0x5800), only a surrogate's is below 0x8800 too.
constexpr short biased_80 = static_cast<short>(0x8080);
constexpr short biased_800 = static_cast<short>(0x8800);

struct Tally {
    V below_80, below_800, surrogate;
    V lowest;          // the least v ^ 0xD800 so far
    Py_ssize_t small;  // bounds that characters lie below, all told

    Tally()
        : below_80(splat<16>(biased_80)), below_800(splat<16>(biased_800)),
          surrogate(splat<16>(static_cast<short>(0xD800))), lowest(splat<16>(0x7FFF)), small(0)
    {
    }

    // Adds, in 16-bit lanes less one each, the bounds that v is below.
    [[gnu::always_inline]] void add(V v, V &counts)
    {
        counts = _mm_add_epi16(counts, _mm_add_epi16(_mm_cmpgt_epi16(below_80, v), _mm_cmpgt_epi16(below_800, v)));
        lowest = _mm_min_epi16(lowest, _mm_xor_si128(v, surrogate));
    }

    bool surrogates() const { return movemask(_mm_cmpgt_epi16(below_800, lowest)) != 0; }
};

// The sum of 16-bit counts kept less one each.
[[gnu::always_inline]] inline Py_ssize_t sum_negated(V counts)
{
    return sum_lanes(_mm_madd_epi16(counts, splat<16>(-1)));
}

// Blocks a stretch: a 16-bit count, two a block at most, cannot overflow.
constexpr Py_ssize_t counted_blocks = 8192;

// Blocks of eight characters, three bytes each less one for each bound it is
// below; the last one to eight characters are left to size().
inline Sized<Py_UCS2> measure(const Py_UCS2 *p, const Py_UCS2 *end)
{
    const Py_UCS2 *const start = p;
    const V flip = splat<16>(static_cast<short>(0x8000));
    Tally tally;
    while (end - p > 8) {
        const Py_ssize_t blocks = (end - p - 1) / 8;
        const Py_UCS2 *const stop = p + 8 * (blocks < counted_blocks ? blocks : counted_blocks);
        V counts = zero();
        for (; p < stop; p += 8) {
            tally.add(_mm_xor_si128(load16(p), flip), counts);
        }
        tally.small += sum_negated(counts);
    }
    const Sized<Py_UCS2> rest = size(p, end);
    if (tally.surrogates() || rest.size < 0) {
        return {end, -1};
    }
    return {end, 3 * (p - start) - tally.small + rest.size};
}

// Four-byte storage narrowed to 16-bit lanes v = c - 0x8001 with signed
// saturation: the same order as above, one lower, with U+0000 read as U+0001
// (both ASCII) and every character beyond U+FFFF as 0x7FFF, which no other
// reaches. A character is below U+0080 where v is below 0x807F, below U+0800
// where below 0x87FF; v + 0x2801 is below 0x8800 for a surrogate alone.
struct WideBounds {
    V bias, below_80, below_800, beyond, surrogate, surrogates_below;

    WideBounds()
        : bias(splat<32>(0x8001)), below_80(splat<16>(static_cast<short>(0x807F))),
          below_800(splat<16>(static_cast<short>(0x87FF))), beyond(splat<16>(0x7FFF)),
          surrogate(splat<16>(0x2801)), surrogates_below(splat<16>(biased_800))
    {
    }
};

inline Sized<Py_UCS4> measure(const Py_UCS4 *p, const Py_UCS4 *end)
{
    const Py_UCS4 *const start = p;
    const WideBounds k;
    V lowest = splat<16>(0x7FFF);  // the least v + 0x2801 so far
    Py_ssize_t small = 0, astral = 0;
    while (end - p > 8) {
        const Py_ssize_t blocks = (end - p - 1) / 8;
        const Py_UCS4 *const stop = p + 8 * (blocks < counted_blocks ? blocks : counted_blocks);
        V counts = zero(), beyond = zero();
        for (; p < stop; p += 8) {
            const V v = _mm_packs_epi32(_mm_sub_epi32(load16(p), k.bias), _mm_sub_epi32(load16(p + 4), k.bias));
            counts = _mm_add_epi16(counts, _mm_add_epi16(_mm_cmpgt_epi16(k.below_80, v), _mm_cmpgt_epi16(k.below_800, v)));
            beyond = _mm_add_epi16(beyond, _mm_cmpeq_epi16(v, k.beyond));
            lowest = _mm_min_epi16(lowest, _mm_add_epi16(v, k.surrogate));
        }
        small += sum_negated(counts);
        astral += sum_negated(beyond);
    }
    const Sized<Py_UCS4> rest = size(p, end);
    if (movemask(_mm_cmpgt_epi16(k.surrogates_below, lowest)) || rest.size < 0) {
        return {end, -1};
    }
    return {end, 3 * (p - start) - small + astral + rest.size};
}

// Latin-1 storage has no faster way than size()'s.
inline Sized<Py_UCS1> measure(const Py_UCS1 *p, const Py_UCS1 *end)
{
    return size(p, end);
}

// --- The main loops of two- and four-byte storage ------------------------------

// Their constants, made once a call and hidden from the compiler: seen as
// constants, some would be rebuilt in every block from immediates. Hidden,
// each stays in a register or is read from the stack.
struct Constants {
    V zero, low6, middle6, two_marks, two_lead_bit, three_marks, three_lead, groups, low_words,
        high_words, astral;
};

[[gnu::always_inline]] inline V hidden(V v)
{
    __asm__("" : "+x"(v));
    return v;
}

[[gnu::always_inline]] inline Constants constants()
{
    return {hidden(zero()),
            hidden(splat<16>(0x3F)),
            hidden(splat<16>(0x3F00)),
            hidden(splat<16>(static_cast<short>(0x80C0))),
            hidden(splat<16>(0x4000)),
            hidden(splat<16>(static_cast<short>(0x8080))),
            hidden(splat<16>(0xE0)),
            // Characters 0-3 "below U+0080", then "below U+0800"; the same of 4-7.
            hidden(_mm_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15)),
            // The low 16 bits of four 32-bit lanes, in the low or the high half.
            hidden(_mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1)),
            hidden(_mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 4, 5, 8, 9, 12, 13)),
            hidden(splat<32>(static_cast<int>(0xFFFF0000)))};
}

// Eight characters below U+10000 in 16-bit lanes; needs 32 bytes of room.
[[gnu::always_inline]] inline char *put8_block(char *out, V c, const Constants &k)
{
    const V below80 = _mm_cmpeq_epi16(_mm_srli_epi16(c, 7), k.zero);
    const V below800 = _mm_cmpeq_epi16(_mm_srli_epi16(c, 11), k.zero);
    const V marks = packs16(below80, below800);
    const unsigned small = movemask(marks);
    if (small == 0xFFFF) {  // ASCII, narrowed
        _mm_storel_epi64(reinterpret_cast<V *>(out), _mm_packus_epi16(c, c));
        return out + 8;
    }
    const V continuation = vor(vand(c, k.low6), vand(_mm_slli_epi16(c, 2), k.middle6));
    if ((small >> 8) == 0xFF) {  // below U+0800: each character's bytes in order
        const V two = vor(vor(_mm_srli_epi16(c, 6), _mm_slli_epi16(vand(c, k.low6), 8)), k.two_marks);
        const unsigned wide = ~small & 0xFF;
        store16(out, _mm_shuffle_epi8(select(below80, c, two), load16(two_byte_shuffles.order[wide])));
        return out + two_byte_shuffles.length[wide];
    }
    if (!(small >> 8)) {  // three bytes each
        const V low = vor(continuation, k.three_marks);
        const V lead = vor(_mm_srli_epi16(c, 12), k.three_lead);
        store16(out, pack_three(_mm_unpacklo_epi16(low, lead)));
        store16(out + 12, pack_three(_mm_unpackhi_epi16(low, lead)));
        return out + 24;
    }
    // As spread_three(), an ASCII character standing as it is, but every
    // lane with a three-byte lead: the table takes none from a narrower one.
    const V leads = vor(vand(below800, k.two_lead_bit), k.three_marks);
    const V low = select(below80, c, vor(continuation, leads));
    const V lead = vor(_mm_srli_epi16(c, 12), k.three_lead);
    // Each group of four's length is the last byte of its shuffle: loaded
    // with it, it runs a little faster than counted from the index.
    const unsigned groups = movemask(_mm_shuffle_epi8(marks, k.groups));
    const std::uint8_t *const first = three_byte_orders.order[groups & 0xFF];
    const std::uint8_t *const second = three_byte_orders.order[groups >> 8];
    store16(out, _mm_shuffle_epi8(_mm_unpacklo_epi16(low, lead), load16(first)));
    out += first[15];
    store16(out, _mm_shuffle_epi8(_mm_unpackhi_epi16(low, lead), load16(second)));
    return out + second[15];
}

// Blocks of eight characters that fit both the storage left and the room
// left, at 32 bytes a block: the loops over them check neither.
inline Py_ssize_t blocks_within(Py_ssize_t chars, const char *out, const char *limit)
{
    const Py_ssize_t room = (limit - out) / 4;
    return (chars < room ? chars : room) / 8;
}

// --- Writers of two- and four-byte storage ---------------------------------------

inline Written<Py_UCS2> write(char *out, char *limit, const Py_UCS2 *p, const Py_UCS2 *end)
{
    for (; end - p >= 8 && limit - out >= 32; p += 8) {
        out = put8_bmp(out, limit, load16(p));
    }
    return {end, write_tail(out, limit, p, end)};
}

// Blocks of eight characters from p, the first with some beyond U+FFFF, for
// as long as each has some and up to n of them; needs 32 bytes of room a
// block. Out of line, so that its constants do not take registers from those
// of the loop that calls it; returns where it stopped.
[[gnu::noinline]] Written<Py_UCS4> put_astral_run(char *out, const Py_UCS4 *p, Py_ssize_t n)
{
    for (; n; --n, p += 8) {
        const V low = load16(p), high = load16(p + 4);
        const unsigned astral = movemask(packs16(astral_in(low), astral_in(high)));
        if (astral == 0xFFFF) {
            store16(out, four_bytes(low));
            store16(out + 16, four_bytes(high));
            out += 32;
            continue;
        }
        if (!astral) {
            break;
        }
        out = put4_any(out, low);
        out = put4_any(out, high);
    }
    return {p, out};
}

inline Written<Py_UCS4> write(char *out, char *limit, const Py_UCS4 *p, const Py_UCS4 *end)
{
    for (Py_ssize_t n; (n = blocks_within(end - p, out, limit)) > 0;) {
        // Made here, after any run beyond U+FFFF: the loop below calls out
        // only as it leaves, so none has to be kept on the stack for a call.
        const Constants k = constants();
        for (; n; --n, p += 8) {
            const V low = load16(p), high = load16(p + 4);
            if (movemask(_mm_cmpeq_epi32(vand(vor(low, high), k.astral), k.zero)) != 0xFFFF) {
                const Written<Py_UCS4> done = put_astral_run(out, p, n);
                p = done.in;
                out = done.out;
                break;
            }
            out = put8_block(out, vor(_mm_shuffle_epi8(low, k.low_words), _mm_shuffle_epi8(high, k.high_words)), k);
        }
    }
    return {end, write_tail(out, limit, p, end)};
}

}  // namespace ssse3
}  // namespace

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif  // VORN_CORE_UTF8_SSSE3_HPP
