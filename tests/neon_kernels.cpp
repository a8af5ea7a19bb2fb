// The NEON text kernels (src/vorn/core/utf8/neon.hpp) against a plain UTF-8
// encoder, for tests/test_neon_kernels.py: one static aarch64 program, run
// natively or under qemu's user-mode emulation.
//
//     neon_kernels     a line for each disagreement (the first 20), then one
//                      line of totals; exit status 1 if there was any
//
// Each string is checked in each storage it fits (1, 2 and 4 bytes a
// character), as a kernel and the scalar code that finishes after it:
// - a sizer gives the UTF-8 size of what it measured, or -1 if that holds a
//   lone surrogate, and leaves less than a block;
// - a writer, its buffer ending at `limit`, writes exactly the UTF-8 of what
//   it took, stores nothing at or past `limit`, and stops with a whole block
//   left only when it has less than 32 bytes of room (the most a block of
//   16 one-byte or 8 four-byte characters can need);
// - and the scalar code after either gives the whole string's size or bytes.
// The strings: one character at every position of a run of another, for
// every pair of widths and the values at the edges of each width (U+007F/
// U+0080, U+07FF/U+0800, U+FFFF/U+10000, U+D7FF/U+E000, U+10FFFF, the lone
// surrogates and their neighbours); every pattern of widths in a block; random
// mixtures of every length up to 200; a few long ones that fill the sizers'
// tallies; each writer also with little room left in its buffer.

#include <Python.h>

#include "utf8/neon.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using Text = std::vector<std::uint32_t>;

long failures = 0;
long checked = 0;

// The UTF-8 of text[0, count) at out (4 bytes a character of room), and its
// size; -1 if it holds a lone surrogate.
long reference(const Text &text, std::size_t count, unsigned char *out)
{
    long n = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDFFF) {
            return -1;
        }
        if (c < 0x80) {
            out[n++] = static_cast<unsigned char>(c);
        } else if (c < 0x800) {
            out[n++] = static_cast<unsigned char>(0xC0 | c >> 6);
            out[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out[n++] = static_cast<unsigned char>(0xE0 | c >> 12);
            out[n++] = static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F));
            out[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else {
            out[n++] = static_cast<unsigned char>(0xF0 | c >> 18);
            out[n++] = static_cast<unsigned char>(0x80 | (c >> 12 & 0x3F));
            out[n++] = static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F));
            out[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        }
    }
    return n;
}

void fail(const char *what, const char *kernel, std::size_t kind, const Text &text, long detail)
{
    if (++failures > 20) {
        return;
    }
    std::printf("%s: %zu-byte %s of %zu characters (%ld):", what, kind, kernel, text.size(), detail);
    for (std::size_t i = 0; i < text.size() && i < 24; ++i) {
        std::printf(" %X", static_cast<unsigned>(text[i]));
    }
    std::printf("%s\n", text.size() > 24 ? " ..." : "");
}

constexpr unsigned char untouched = 0xA5;
constexpr std::ptrdiff_t guard = 64;

// Whether text's code points all fit storage of Char.
template <typename Char>
bool fits(const Text &text)
{
    for (std::uint32_t c : text) {
        if (c > (sizeof(Char) == 1 ? 0xFFu : sizeof(Char) == 2 ? 0xFFFFu : 0x10FFFFu)) {
            return false;
        }
    }
    return true;
}

template <typename Char>
void check_in(const Text &text, bool rooms)
{
    constexpr std::ptrdiff_t size_block = sizeof(Char) == 4 ? 4 : 16 / sizeof(Char);
    constexpr std::ptrdiff_t write_block = sizeof(Char) == 1 ? 16 : 8;
    const std::size_t kind = sizeof(Char);
    const std::size_t n = text.size();
    static std::vector<Char> storage;
    storage.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        storage[i] = static_cast<Char>(text[i]);
    }
    const Char *const p = storage.data(), *const end = p + n;
    static std::vector<unsigned char> expected;
    expected.resize(4 * n + 1);
    const long total = reference(text, n, expected.data());
    // bytes[i]: the UTF-8 size of the first i characters, -1 once one is a lone surrogate
    static std::vector<long> bytes;
    bytes.resize(n + 1);
    for (std::size_t i = 0, at = 0; i <= n; ++i) {
        bytes[i] = at == static_cast<std::size_t>(-1) ? -1 : static_cast<long>(at);
        if (i < n && at != static_cast<std::size_t>(-1)) {
            const std::uint32_t c = text[i];
            at = c >= 0xD800 && c <= 0xDFFF ? static_cast<std::size_t>(-1)
                                            : at + 1 + (c >= 0x80) + (c >= 0x800) + (c >= 0x10000);
        }
    }
    ++checked;

    const Sized<Char> sized = neon::size(p, end);
    const std::ptrdiff_t measured = sized.in - p;
    if (measured < 0 || measured > end - p) {
        fail("sizer went out of the string", "sizer", kind, text, measured);
        return;
    }
    if (end - sized.in >= size_block) {
        fail("sizer left a whole block", "sizer", kind, text, measured);
    }
    if (sized.size != bytes[static_cast<std::size_t>(measured)]) {
        fail("sizer's size", "sizer", kind, text, sized.size);
    }
    Py_ssize_t whole = sized.size;
    if (whole >= 0) {
        const Py_ssize_t rest = utf8_size_scalar(sized.in, end - sized.in);
        whole = rest < 0 ? -1 : whole + rest;
    }
    if (whole != total) {
        fail("size with the scalar rest", "sizer", kind, text, whole);
    }
    if (total < 0) {
        return;  // the writers are given no lone surrogate
    }

    // Rooms: ample, exact, and each around what one block needs.
    static std::vector<long> limits;
    limits.assign({total + 40, total});
    if (rooms) {
        limits.insert(limits.end(), {0, 8, 16});
        for (long room = 20; room <= 40; ++room) {
            limits.push_back(room);
        }
    }
    static std::vector<unsigned char> buffer;
    buffer.resize(static_cast<std::size_t>(total + 40 + 2 * guard));
    for (long room : limits) {
        if (room > total + 40) {
            continue;
        }
        std::memset(buffer.data(), untouched, buffer.size());
        char *const out = reinterpret_cast<char *>(buffer.data());
        char *const limit = out + room;
        const Written<Char> written = neon::write(out, limit, p, end);
        const std::ptrdiff_t taken = written.in - p, wrote = written.out - out;
        if (taken < 0 || taken > end - p || wrote < 0 || wrote > room) {
            fail("writer went out of the string or the buffer", "writer", kind, text, room);
            continue;
        }
        if (wrote != bytes[static_cast<std::size_t>(taken)]
            || std::memcmp(out, expected.data(), static_cast<std::size_t>(wrote)) != 0) {
            fail("writer's bytes", "writer", kind, text, room);
        }
        for (std::ptrdiff_t i = 0; i < guard; ++i) {
            if (buffer[static_cast<std::size_t>(room + i)] != untouched) {
                fail("writer stored past its limit", "writer", kind, text, room);
                break;
            }
        }
        if (end - written.in >= write_block && limit - written.out >= 32) {
            fail("writer left a block it had room for", "writer", kind, text, room);
        }
        if (room >= total + 40) {
            char *const finished = utf8_write_scalar(written.out, written.in, end - written.in);
            if (finished - out != total || std::memcmp(out, expected.data(), static_cast<std::size_t>(total)) != 0) {
                fail("bytes with the scalar rest", "writer", kind, text, room);
            }
        }
    }
}

// Checks text in every storage it fits.
void check(const Text &text, bool rooms = false)
{
    if (fits<Py_UCS1>(text)) {
        check_in<Py_UCS1>(text, rooms);
    }
    if (fits<Py_UCS2>(text)) {
        check_in<Py_UCS2>(text, rooms);
    }
    check_in<Py_UCS4>(text, rooms);
}

// Values of each width, those at its edges first; lone surrogates apart.
const std::vector<std::uint32_t> widths[4] = {
    {0x41, 0x00, 0x7F, 0x2A},
    {0xE9, 0x80, 0xFF, 0x100, 0x436, 0x7FF},
    {0x65E5, 0x800, 0xFFF, 0x1000, 0xD7FF, 0xE000, 0xFFFF},
    {0x1F600, 0x10000, 0x1D800, 0x1DFFF, 0x10FFFF},
};
const std::vector<std::uint32_t> surrogates = {0xD800, 0xDBFF, 0xDC00, 0xDFFF};

// A small generator of its own, so that every run checks the same strings.
struct Random {
    std::uint64_t state;
    std::uint32_t below(std::uint32_t bound)
    {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return static_cast<std::uint32_t>((state >> 33) % bound);
    }
    // Any character, of a width picked evenly, once in a while a surrogate.
    std::uint32_t character(std::uint32_t widest)
    {
        static constexpr std::uint32_t first[4] = {0, 0x80, 0x800, 0x10000};
        static constexpr std::uint32_t after[4] = {0x80, 0x800, 0x10000, 0x110000};
        if (below(500) == 0) {
            return 0xD800 + below(0x800);
        }
        const std::uint32_t width = below(widest);
        std::uint32_t c = first[width] + below(after[width] - first[width]);
        return c >= 0xD800 && c <= 0xDFFF ? c - 0x800 : c;
    }
};

}  // namespace

int main()
{
    // One character in a run of another, at every position.
    std::vector<std::uint32_t> probes = surrogates;
    for (const auto &values : widths) {
        probes.insert(probes.end(), values.begin(), values.end());
    }
    for (const auto &run : widths) {
        for (std::uint32_t probe : probes) {
            for (std::size_t n = 0; n <= 200; n = n < 48 ? n + 1 : n + 11) {
                // every position up to 48 characters; in longer ones, those
                // of the first and last blocks and some between
                for (std::size_t at = 0; at < n; at += n <= 48 || at < 17 || at + 18 > n ? 1 : 5) {
                    for (std::size_t r = 0; r < (n <= 24 ? 2 : 1); ++r) {
                        Text text(n, run[r]);
                        text[at] = probe;
                        check(text, n <= 40 && r == 0);
                    }
                }
            }
        }
    }

    // Every pattern of widths in the block of each storage, after a block of
    // other widths (so that the output does not start at the buffer's start)
    // and before a few characters more.
    for (std::uint32_t pattern = 0; pattern < 65536; ++pattern) {
        Text one, two, four;
        for (unsigned lane = 0; lane < 16; ++lane) {  // one or two bytes: 16 lanes, a bit each
            const auto &values = widths[pattern >> lane & 1];
            one.push_back(values[(pattern + lane) % 3]);  // the first three of each fit one byte
        }
        for (unsigned lane = 0; lane < 8; ++lane) {  // one to four bytes: 8 lanes, two bits each
            const auto &values = widths[pattern >> (2 * lane) & 3];
            four.push_back(values[(pattern + lane) % values.size()]);
        }
        if (pattern < 6561) {  // one to three bytes: 8 lanes, a base-3 digit each
            for (unsigned lane = 0, digits = pattern; lane < 8; ++lane, digits /= 3) {
                const auto &values = widths[digits % 3];
                two.push_back(values[(pattern / 3 + lane) % values.size()]);
            }
        }
        for (Text *text : {&one, &two, &four}) {
            if (text->empty()) {
                continue;
            }
            Text framed(text->size(), (*text)[(pattern * 5) % text->size()]);
            framed.insert(framed.end(), text->begin(), text->end());
            framed.insert(framed.end(), {0x41, 0xE9, 0x65E5});
            check(*text);
            check(framed);
        }
    }

    // Random mixtures, of the widths each storage holds.
    Random random{1};
    for (int round = 0; round < 40; ++round) {
        for (std::size_t n = 0; n <= 200; ++n) {
            for (std::uint32_t widest = 2; widest <= 4; ++widest) {
                Text text(n);
                for (auto &c : text) {
                    c = random.character(widest);
                }
                if (widest == 2) {
                    for (auto &c : text) {
                        c &= 0xFF;
                    }
                }
                check(text, n <= 64 && round < 4);
            }
        }
    }

    // Long ones: beyond what an 8-bit tally of one-byte storage holds (255
    // blocks of 16), and a 16-bit one of two-byte storage (2^15 blocks of 8
    // three-byte characters), each all of the widest; and some blocks short
    // of, or some more than, what one round of tallies takes (255 blocks, and
    // 2^14 blocks of 8).
    check(Text(16 * 256 + 5, 0xFF));
    check(Text(8 * (1 << 15) + 3, 0xFFFF));
    for (std::size_t n : {16 * 255 - 16 * 3 - 5, 16 * 255 + 16 * 17 + 3}) {
        check(Text(n, 0xE9));
    }
    for (std::size_t n : {8 * (1 << 14) - 8 * 3000 - 5, 8 * (1 << 14) + 8 * 3000 + 5}) {
        check(Text(n, 0x7FF));
    }
    Text mixed(100000);
    for (auto &c : mixed) {
        c = random.character(4);
        c = c >= 0xD800 && c <= 0xDFFF ? 0x41 : c;
    }
    check(mixed);

    std::printf("%ld strings checked, %ld disagreements\n", checked, failures);
    return failures ? 1 : 0;
}
