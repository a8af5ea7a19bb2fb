// UTF-8 of a str's own storage, in two passes: utf8_size() measures it and
// utf8_write() writes it, with no object in between. Storage holds 1, 2 or 4
// bytes a character (Py_UCS1, Py_UCS2, Py_UCS4), and the writer is only
// given storage the sizer has found free of lone surrogates.
//
// utf8_init() picks the level of code once, from the processor and the
// environment; each level's kernels live in a file of their own:
//
//     scalar.hpp   one character at a time, on every processor
//     ssse3.hpp    x86-64 with SSSE3 and POPCNT, 16 bytes of storage a step
//     avx2.hpp     x86-64 with AVX2, 32 bytes a step
//     neon.hpp     aarch64, where NEON is the baseline, 16 bytes a step
//
// A kernel returns how far it got; the level below it takes the rest, and
// the scalar code finishes whatever is left.

#ifndef VORN_CORE_UTF8_DISPATCH_HPP
#define VORN_CORE_UTF8_DISPATCH_HPP

#include "scalar.hpp"

#include <cstdlib>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VORN_UTF8_X86 1
#include "avx2.hpp"
#include <cpuid.h>
#else
#define VORN_UTF8_X86 0
#endif

#if defined(__aarch64__) && (defined(__GNUC__) || defined(__clang__))
#define VORN_UTF8_NEON 1
#include "neon.hpp"
#else
#define VORN_UTF8_NEON 0
#endif

namespace {

// The level in use: set by utf8_init(), which the exec step of every module
// that writes text calls, always to the same value.
Simd utf8_level;

// Each level's name, as VORN_SIMD takes it and _text_level() reports it.
constexpr const char *simd_names[] = {"scalar", "ssse3", "avx2", "neon"};

#if VORN_UTF8_X86

// The levels of this processor family, lowest first.
constexpr Simd family[] = {Simd::scalar, Simd::ssse3, Simd::avx2};
constexpr char family_names[] = "scalar, ssse3, avx2";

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

#elif VORN_UTF8_NEON

constexpr Simd family[] = {Simd::scalar, Simd::neon};
constexpr char family_names[] = "scalar, neon";

// Every aarch64 processor has NEON.
Simd cpu_simd_level() noexcept
{
    return Simd::neon;
}

#else

constexpr Simd family[] = {Simd::scalar};
constexpr char family_names[] = "scalar";

Simd cpu_simd_level() noexcept
{
    return Simd::scalar;
}

#endif

// The level of this family that VORN_SIMD names, or nullptr.
const Simd *named_level(const char *name) noexcept
{
    for (const Simd &level : family) {
        if (std::strcmp(name, simd_names[static_cast<int>(level)]) == 0) {
            return &level;
        }
    }
    return nullptr;
}

// Picks the code for this processor. VORN_SIMD names a level to cap it at,
// to compare them; VORN_DISABLE_SIMD=1 picks the scalar code. A VORN_SIMD
// that names no level of this family is reported in one RuntimeWarning and
// changes nothing; false if that warning was raised as an error.
[[nodiscard]] inline bool utf8_init() noexcept
{
    Simd level = cpu_simd_level();
    const char *disable = std::getenv("VORN_DISABLE_SIMD");
    const char *cap = std::getenv("VORN_SIMD");
    if (disable && *disable) {
        level = Simd::scalar;
    } else if (cap && *cap) {
        const Simd *named = named_level(cap);
        if (!named) {
            if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                                 "VORN_SIMD=%.40s names no level of this processor (%s); using %s",
                                 cap, family_names, simd_names[static_cast<int>(level)])
                < 0) {
                return false;
            }
        } else if (*named < level) {
            level = *named;
        }
    }
    utf8_level = level;
    return true;
}

// The name of the level in use.
inline const char *utf8_level_name() noexcept
{
    return simd_names[static_cast<int>(utf8_level)];
}

// The scalar sizer, out of line: inlined, its loops take the registers that
// the vector levels' short path would otherwise not have to save.
template <typename Char>
[[gnu::noinline]] Py_ssize_t utf8_size_rest(const Char *s, Py_ssize_t n) noexcept
{
    return utf8_size_scalar(s, n);
}

// The UTF-8 size of a non-empty, non-ASCII str, or -1 if it holds a lone
// surrogate.
template <typename Char>
Py_ssize_t utf8_size(PyObject *text) noexcept
{
    const Char *const s = static_cast<const Char *>(PyUnicode_DATA(text));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const Char *const end = s + n;
    Sized<Char> done{s, 0};
    // The vector kernels read a last window that may begin in a compact str's
    // header. The x86 ones take every character: no scalar rest follows.
    if (PyUnicode_IS_COMPACT(text)) {
        switch (utf8_level) {
#if VORN_UTF8_X86
        case Simd::avx2:
            if (n * static_cast<Py_ssize_t>(sizeof(Char)) >= short_text) {
                return avx2::measure(s, end).size;
            }
            [[fallthrough]];
        case Simd::ssse3:
            // A short string is tallied window by window: the block loop's
            // set-up and final sums cost more than they save on a few blocks.
            if (n * static_cast<Py_ssize_t>(sizeof(Char)) < short_text) {
                return ssse3::size(s, end).size;
            }
            return ssse3::measure(s, end).size;
#endif
#if VORN_UTF8_NEON
        case Simd::neon:
            done = neon::size(s, end);
            break;
#endif
        default:
            break;
        }
    }
    if (done.size < 0) {
        return -1;
    }
    const Py_ssize_t rest = utf8_size_rest(done.in, end - done.in);
    return rest < 0 ? -1 : done.size + rest;
}

// The scalar writer, out of line for the same reason.
template <typename Char>
[[gnu::noinline]] char *utf8_write_rest(char *out, const Char *s, Py_ssize_t n) noexcept
{
    return utf8_write_scalar(out, s, n);
}

// Writes the UTF-8 of a str that utf8_size() accepted at out, in a buffer
// that ends at limit; returns the end.
template <typename Char>
char *utf8_write(char *out, char *limit, PyObject *text) noexcept
{
    const Char *const s = static_cast<const Char *>(PyUnicode_DATA(text));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const Char *const end = s + n;
    Written<Char> done{s, out};
    // As in utf8_size(), the x86 kernels leave the scalar code nothing.
    if (PyUnicode_IS_COMPACT(text)) {
        switch (utf8_level) {
#if VORN_UTF8_X86
        case Simd::avx2:
            if (n * static_cast<Py_ssize_t>(sizeof(Char)) >= short_text) {
                done = avx2::write(done.out, limit, done.in, end);
            }
            [[fallthrough]];
        case Simd::ssse3:
            return ssse3::write(done.out, limit, done.in, end).out;
#endif
#if VORN_UTF8_NEON
        case Simd::neon:
            done = neon::write(done.out, limit, done.in, end);
            break;
#endif
        default:
            break;
        }
    }
    (void)limit;
    return utf8_write_rest(done.out, done.in, end - done.in);
}

}  // namespace

#endif  // VORN_CORE_UTF8_DISPATCH_HPP
