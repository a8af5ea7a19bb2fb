// What every level of the UTF-8 code shares: the shape of a kernel's result
// and the tables the vector kernels pack bytes with.
//
//     U+0000..U+007F    0xxxxxxx
//     U+0080..U+07FF    110xxxxx 10xxxxxx
//     U+0800..U+FFFF    1110xxxx 10xxxxxx 10xxxxxx
//     U+10000..         11110xxx 10xxxxxx 10xxxxxx 10xxxxxx
//
// A kernel takes the storage from `in` to `end` and returns how far it got:
// a sizer the characters it measured and their UTF-8 size (or -1 for a lone
// surrogate), a writer the characters it wrote and the end of their bytes.
// The next level down, and in the end the scalar code, takes what is left.

#ifndef VORN_CORE_UTF8_COMMON_HPP
#define VORN_CORE_UTF8_COMMON_HPP

#include "../format.hpp"

#include <cstdint>
#include <cstring>

namespace {

// The levels of code. Only the order within one processor family matters:
// a cap selects a level at or below the processor's own.
enum class Simd : unsigned char { scalar, ssse3, avx2, neon };

template <typename Char>
struct Sized {
    const Char *in;   // the first character not measured
    Py_ssize_t size;  // of those before it; -1 once a lone surrogate is seen
};

template <typename Char>
struct Written {
    const Char *in;  // the first character not written
    char *out;       // the end of the bytes of those before it
};

// Storage bytes below which a level with wide registers hands a string to the
// level with narrower ones: under two blocks that is as fast, and short
// strings (keys, names) stay cheap.
constexpr Py_ssize_t short_text = 64;

// --- Tables for the vector kernels ------------------------------------------

// Shuffles that pack the bytes of a register's lanes, by their widths, and
// the number of bytes each packs. An index of 0x80 gives a zero byte.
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

// The three-byte table by what the lanes are below rather than beyond, with
// each shuffle's length in its last byte: four lanes take at most 12 bytes,
// so that byte is never kept, and one address gives both.
struct Orders {
    std::uint8_t order[256][16];
};

constexpr Orders make_orders_below()
{
    const Shuffles beyond = three_byte_shuffles;
    Orders table{};
    for (int index = 0; index < 256; ++index) {
        const int wide = ~index & 0xFF;  // the same lanes, by what they reach
        for (int at = 0; at < 16; ++at) {
            table.order[index][at] = beyond.order[wide][at];
        }
        table.order[index][15] = beyond.length[wide];
    }
    return table;
}

alignas(16) constexpr Orders three_byte_orders = make_orders_below();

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

// A string's last window may begin up to 31 bytes before its storage, within
// the header of a compact str.
static_assert(sizeof(PyCompactUnicodeObject) >= 31,
              "a str's header covers the start of its last window");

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

}  // namespace

#endif  // VORN_CORE_UTF8_COMMON_HPP
