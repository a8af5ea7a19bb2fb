// The scalar level: one character at a time, on any processor. It finishes
// whatever a vector kernel leaves, and runs alone where there is none.

#ifndef VORN_CORE_UTF8_SCALAR_HPP
#define VORN_CORE_UTF8_SCALAR_HPP

#include "common.hpp"

namespace {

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

}  // namespace

#endif  // VORN_CORE_UTF8_SCALAR_HPP
