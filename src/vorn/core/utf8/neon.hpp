// The NEON level, aarch64's baseline: 16 bytes of storage a step.
//
// The sizers tally, in each lane, the bytes beyond one that its characters
// take, and fold the tallies into one count before they can overflow.
//
// The writers take a block whose characters all have one UTF-8 width with
// NEON's interleaving stores (vst2, vst3: the lead bytes in one register, the
// continuations in others), a block of ASCII as it stands (narrowed), and
// one of mixed widths with a shuffle from the table of its characters'
// widths, as the x86 levels do.
//
// The kernels stay out of line: inlined, the registers they save would
// enlarge the frame of every encoder that may write text, and so the stack
// each level of nesting through a str subclass's encode() takes.
//
// The kernels read and write only whole blocks: a block is taken only while
// the string holds that many more characters and the buffer, up to `limit`,
// has room for every byte that its stores write. The scalar code finishes
// the rest, so nothing is read outside the string's storage.

#ifndef VORN_CORE_UTF8_NEON_HPP
#define VORN_CORE_UTF8_NEON_HPP

#include "scalar.hpp"

#include <arm_neon.h>

namespace {
namespace neon {

// --- Sizers --------------------------------------------------------------------

// Latin-1: a byte more for each character from U+0080, its top bit. 8-bit
// tallies take 255 blocks.
[[gnu::noinline]] Sized<Py_UCS1> size(const Py_UCS1 *p, const Py_UCS1 *end)
{
    const Py_UCS1 *const start = p;
    Py_ssize_t extra = 0;
    while (end - p >= 16) {
        const Py_ssize_t blocks = (end - p) / 16 < 255 ? (end - p) / 16 : 255;
        const Py_UCS1 *const stop = p + 16 * blocks;
        uint8x16_t tally = vdupq_n_u8(0);
        for (; p < stop; p += 16) {
            tally = vsraq_n_u8(tally, vld1q_u8(p), 7);
        }
        extra += vaddlvq_u8(tally);
    }
    return {p, (p - start) + extra};
}

// Two bytes a character: a byte more from U+0080 and another from U+0800
// (a compare gives all ones, -1, so each is subtracted); 16-bit tallies take
// 2^14 blocks. A surrogate anywhere fails the whole string.
[[gnu::noinline]] Sized<Py_UCS2> size(const Py_UCS2 *p, const Py_UCS2 *end)
{
    const Py_UCS2 *const start = p;
    Py_ssize_t extra = 0;
    uint16x8_t surrogates = vdupq_n_u16(0);
    while (end - p >= 8) {
        const Py_ssize_t blocks = (end - p) / 8 < (1 << 14) ? (end - p) / 8 : (1 << 14);
        const Py_UCS2 *const stop = p + 8 * blocks;
        uint16x8_t tally = vdupq_n_u16(0);
        for (; p < stop; p += 8) {
            const uint16x8_t c = vld1q_u16(p);
            tally = vsubq_u16(tally, vcgeq_u16(c, vdupq_n_u16(0x80)));
            tally = vsubq_u16(tally, vcgeq_u16(c, vdupq_n_u16(0x800)));
            surrogates = vorrq_u16(
                surrogates, vceqq_u16(vandq_u16(c, vdupq_n_u16(0xF800)), vdupq_n_u16(0xD800)));
        }
        extra += vaddlvq_u16(tally);
    }
    if (vmaxvq_u16(surrogates)) {
        return {p, -1};
    }
    return {p, (p - start) + extra};
}

// Four bytes a character: a byte more from U+0080, U+0800 and U+10000;
// 32-bit tallies take 2^28 blocks.
[[gnu::noinline]] Sized<Py_UCS4> size(const Py_UCS4 *p, const Py_UCS4 *end)
{
    const Py_UCS4 *const start = p;
    Py_ssize_t extra = 0;
    uint32x4_t surrogates = vdupq_n_u32(0);
    while (end - p >= 4) {
        const Py_ssize_t blocks = (end - p) / 4 < (1 << 28) ? (end - p) / 4 : (1 << 28);
        const Py_UCS4 *const stop = p + 4 * blocks;
        uint32x4_t tally = vdupq_n_u32(0);
        for (; p < stop; p += 4) {
            const uint32x4_t c = vld1q_u32(p);
            tally = vsubq_u32(tally, vcgeq_u32(c, vdupq_n_u32(0x80)));
            tally = vsubq_u32(tally, vcgeq_u32(c, vdupq_n_u32(0x800)));
            tally = vsubq_u32(tally, vcgeq_u32(c, vdupq_n_u32(0x10000)));
            surrogates = vorrq_u32(
                surrogates, vceqq_u32(vandq_u32(c, vdupq_n_u32(0xFFFFF800)), vdupq_n_u32(0xD800)));
        }
        extra += vaddlvq_u32(tally);
    }
    if (vmaxvq_u32(surrogates)) {
        return {p, -1};
    }
    return {p, (p - start) + extra};
}

// --- Blocks of eight characters below U+10000, in 16-bit lanes ----------------

// The continuation byte of each character's last six bits.
[[gnu::always_inline]] inline uint8x8_t last_six(uint16x8_t c)
{
    return vorr_u8(vmovn_u16(vandq_u16(c, vdupq_n_u16(0x3F))), vdup_n_u8(0x80));
}

// Bit i set where lane i is set, for a mask of eight 16-bit lanes.
[[gnu::always_inline]] inline unsigned lane_bits(uint16x8_t mask)
{
    constexpr uint16_t weights[8] = {1, 2, 4, 8, 16, 32, 64, 128};
    return vaddvq_u16(vandq_u16(mask, vld1q_u16(weights)));
}

// Eight characters below U+0800, some below U+0080: each lane a character's
// UTF-8 in order, then packed by the table of their widths. Stores 16 bytes.
[[gnu::always_inline]] inline char *put8_two(char *out, uint16x8_t c)
{
    const uint16x8_t ascii = vcltq_u16(c, vdupq_n_u16(0x80));
    // lead byte low, continuation high
    const uint16x8_t two = vorrq_u16(vorrq_u16(vshrq_n_u16(c, 6),
                                               vshlq_n_u16(vandq_u16(c, vdupq_n_u16(0x3F)), 8)),
                                     vdupq_n_u16(0x80C0));
    const unsigned wide = lane_bits(vmvnq_u16(ascii));
    const uint8x16_t order = vld1q_u8(two_byte_shuffles.order[wide]);
    vst1q_u8(reinterpret_cast<uint8_t *>(out),
             vqtbl1q_u8(vreinterpretq_u8_u16(vbslq_u16(ascii, c, two)), order));
    return out + two_byte_shuffles.length[wide];
}

// Eight characters below U+10000 of mixed widths, four in each 32-bit lane
// group: a lane holds a character's bytes last first (its continuations,
// then its lead), and the table of widths takes them from the top down.
// Stores 16 bytes twice; needs 28 of room.
[[gnu::always_inline]] inline char *put8_mixed(char *out, uint16x8_t c)
{
    const uint16x8_t ascii = vcltq_u16(c, vdupq_n_u16(0x80));
    const uint16x8_t two = vcltq_u16(c, vdupq_n_u16(0x800));
    // continuations of the last six bits and the six before; a two-byte
    // character's second becomes its lead (0xC0 | the bits above six)
    uint16x8_t low = vorrq_u16(vorrq_u16(vandq_u16(c, vdupq_n_u16(0x3F)),
                                         vandq_u16(vshlq_n_u16(c, 2), vdupq_n_u16(0x3F00))),
                               vdupq_n_u16(0x8080));
    low = vorrq_u16(low, vandq_u16(two, vdupq_n_u16(0x4000)));
    low = vbslq_u16(ascii, c, low);
    const uint16x8_t lead = vorrq_u16(vshrq_n_u16(c, 12), vdupq_n_u16(0xE0));
    constexpr uint16_t weights[8] = {1, 2, 4, 8, 1, 2, 4, 8};
    const uint16x8_t w = vld1q_u16(weights);
    const uint16x8_t index = vorrq_u16(vandq_u16(vmvnq_u16(ascii), w),
                                       vshlq_n_u16(vandq_u16(vmvnq_u16(two), w), 4));
    const unsigned first = vaddv_u16(vget_low_u16(index));
    const unsigned second = vaddv_u16(vget_high_u16(index));
    const uint8x16_t lanes_first = vreinterpretq_u8_u16(vzip1q_u16(low, lead));
    const uint8x16_t lanes_second = vreinterpretq_u8_u16(vzip2q_u16(low, lead));
    vst1q_u8(reinterpret_cast<uint8_t *>(out),
             vqtbl1q_u8(lanes_first, vld1q_u8(three_byte_shuffles.order[first])));
    out += three_byte_shuffles.length[first];
    vst1q_u8(reinterpret_cast<uint8_t *>(out),
             vqtbl1q_u8(lanes_second, vld1q_u8(three_byte_shuffles.order[second])));
    return out + three_byte_shuffles.length[second];
}

// Eight characters below U+10000, any widths; needs 28 bytes of room.
[[gnu::always_inline]] inline char *put8(char *out, uint16x8_t c)
{
    auto *bytes = reinterpret_cast<uint8_t *>(out);
    const uint16_t high = vmaxvq_u16(c), low = vminvq_u16(c);
    if (high < 0x80) {
        vst1_u8(bytes, vmovn_u16(c));
        return out + 8;
    }
    if (high < 0x800) {
        if (low < 0x80) {
            return put8_two(out, c);
        }
        const uint8x8x2_t two = {{vorr_u8(vshrn_n_u16(c, 6), vdup_n_u8(0xC0)), last_six(c)}};
        vst2_u8(bytes, two);
        return out + 16;
    }
    if (low >= 0x800) {
        const uint8x8x3_t three = {{vorr_u8(vmovn_u16(vshrq_n_u16(c, 12)), vdup_n_u8(0xE0)),
                                    last_six(vshrq_n_u16(c, 6)), last_six(c)}};
        vst3_u8(bytes, three);
        return out + 24;
    }
    return put8_mixed(out, c);
}

// --- Writers -------------------------------------------------------------------

// Room that a block's stores need: what put8 needs, rounded up; for latin-1
// two halves of eight, 16 bytes each.
constexpr Py_ssize_t room = 32;

[[gnu::noinline]] Written<Py_UCS1> write(char *out, char *limit, const Py_UCS1 *p, const Py_UCS1 *end)
{
    while (end - p >= 16 && limit - out >= room) {
        const uint8x16_t c = vld1q_u8(p);
        auto *bytes = reinterpret_cast<uint8_t *>(out);
        if (vmaxvq_u8(c) < 0x80) {
            vst1q_u8(bytes, c);
            out += 16;
        } else if (vminvq_u8(c) >= 0x80) {
            const uint8x16x2_t two = {{vorrq_u8(vshrq_n_u8(c, 6), vdupq_n_u8(0xC0)),
                                       vorrq_u8(vandq_u8(c, vdupq_n_u8(0x3F)), vdupq_n_u8(0x80))}};
            vst2q_u8(bytes, two);
            out += 32;
        } else {
            out = put8_two(out, vmovl_u8(vget_low_u8(c)));
            out = put8_two(out, vmovl_high_u8(c));
        }
        p += 16;
    }
    return {p, out};
}

[[gnu::noinline]] Written<Py_UCS2> write(char *out, char *limit, const Py_UCS2 *p, const Py_UCS2 *end)
{
    while (end - p >= 8 && limit - out >= room) {
        out = put8(out, vld1q_u16(p));
        p += 8;
    }
    return {p, out};
}

// Four characters beyond U+FFFF, a 32-bit lane each: its four bytes in order.
[[gnu::always_inline]] inline uint8x16_t four_bytes(uint32x4_t c)
{
    const uint32x4_t six = vdupq_n_u32(0x3F);
    uint32x4_t bytes = vorrq_u32(vshrq_n_u32(c, 18), vshlq_n_u32(vandq_u32(vshrq_n_u32(c, 12), six), 8));
    bytes = vorrq_u32(bytes, vshlq_n_u32(vandq_u32(vshrq_n_u32(c, 6), six), 16));
    bytes = vorrq_u32(bytes, vshlq_n_u32(vandq_u32(c, six), 24));
    return vreinterpretq_u8_u32(vorrq_u32(bytes, vdupq_n_u32(0x808080F0)));
}

// Four characters of any widths, a 32-bit lane each: a lane holds its
// character's bytes last first (the continuations of its six-bit groups, the
// lead made from the highest of them), and the table of widths takes them
// from the top down. Stores 16 bytes.
[[gnu::always_inline]] inline char *put4_any(char *out, uint32x4_t c)
{
    const uint32x4_t two = vcgeq_u32(c, vdupq_n_u32(0x80));
    const uint32x4_t three = vcgeq_u32(c, vdupq_n_u32(0x800));
    const uint32x4_t four = vcgeq_u32(c, vdupq_n_u32(0x10000));
    const uint32x4_t six = vdupq_n_u32(0x3F);
    uint32x4_t bytes = vorrq_u32(vandq_u32(c, six), vshlq_n_u32(vandq_u32(vshrq_n_u32(c, 6), six), 8));
    bytes = vorrq_u32(bytes, vshlq_n_u32(vandq_u32(vshrq_n_u32(c, 12), six), 16));
    bytes = vorrq_u32(bytes, vshlq_n_u32(vshrq_n_u32(c, 18), 24));
    // a lead's continuation mark, 0x80, made 0xC0, 0xE0 or 0xF0
    const uint32x4_t lead = vbslq_u32(three, vbslq_u32(four, vdupq_n_u32(0x70000000), vdupq_n_u32(0x600000)),
                                      vdupq_n_u32(0x4000));
    bytes = vbslq_u32(two, vorrq_u32(bytes, vorrq_u32(lead, vdupq_n_u32(0x80808080))), c);
    // the width less one: bit i of the index its low bit, bit i + 4 its high
    const uint32x4_t less_one = vsubq_u32(vsubq_u32(vsubq_u32(vdupq_n_u32(0), two), three), four);
    const int32x4_t low_at = {0, 1, 2, 3}, high_at = {3, 4, 5, 6};
    const unsigned index = vaddvq_u32(vorrq_u32(vshlq_u32(vandq_u32(less_one, vdupq_n_u32(1)), low_at),
                                                vshlq_u32(vandq_u32(less_one, vdupq_n_u32(2)), high_at)));
    vst1q_u8(reinterpret_cast<uint8_t *>(out),
             vqtbl1q_u8(vreinterpretq_u8_u32(bytes), vld1q_u8(four_byte_shuffles.order[index])));
    return out + four_byte_shuffles.length[index];
}

// Eight characters at a time: all below U+10000 narrowed to 16-bit lanes as
// two-byte storage is, all beyond U+FFFF four bytes each; mixed, four at a
// time, each lane by its width.
[[gnu::noinline]] Written<Py_UCS4> write(char *out, char *limit, const Py_UCS4 *p, const Py_UCS4 *end)
{
    while (end - p >= 8 && limit - out >= room) {
        const uint32x4_t first = vld1q_u32(p), second = vld1q_u32(p + 4);
        if (vmaxvq_u32(vmaxq_u32(first, second)) < 0x10000) {
            out = put8(out, vcombine_u16(vmovn_u32(first), vmovn_u32(second)));
        } else if (vminvq_u32(vminq_u32(first, second)) >= 0x10000) {
            vst1q_u8(reinterpret_cast<uint8_t *>(out), four_bytes(first));
            vst1q_u8(reinterpret_cast<uint8_t *>(out) + 16, four_bytes(second));
            out += 32;
        } else {
            out = put4_any(out, first);
            out = put4_any(out, second);
        }
        p += 8;
    }
    return {p, out};
}

}  // namespace neon
}  // namespace

#endif  // VORN_CORE_UTF8_NEON_HPP
