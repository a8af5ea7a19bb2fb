// One run of an aarch64 text kernel over a string, for
// benchmarks/aarch64_instructions.sh to count the instructions of.
//
//     aarch64_kernel LEVEL OP KIND N PATTERN
//
// LEVEL scalar or neon; OP size, write, or none (the set-up alone); KIND the
// bytes a character of storage (1, 2 or 4); N characters, PATTERN repeated
// (code points in hex, comma-separated).

#include <Python.h>

#include "utf8/neon.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

template <typename Char>
long run(bool neon, const char *op, long n, const std::vector<unsigned> &pattern)
{
    std::vector<Char> s(static_cast<std::size_t>(n));
    for (long i = 0; i < n; ++i) {
        s[static_cast<std::size_t>(i)] = static_cast<Char>(pattern[static_cast<std::size_t>(i) % pattern.size()]);
    }
    std::vector<char> out(static_cast<std::size_t>(4 * n + 64));
    const Char *const p = s.data(), *const end = p + n;
    char *const limit = out.data() + out.size();
    if (std::strcmp(op, "size") == 0) {
        return neon ? neon::size(p, end).size : utf8_size_scalar(p, n);
    }
    if (std::strcmp(op, "write") == 0) {
        return (neon ? neon::write(out.data(), limit, p, end).out : utf8_write_scalar(out.data(), p, n))
               - out.data();
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 6) {
        return 2;
    }
    const bool neon = std::strcmp(argv[1], "neon") == 0;
    const long n = std::atol(argv[4]);
    std::vector<unsigned> pattern;
    for (char *p = argv[5]; *p;) {
        pattern.push_back(static_cast<unsigned>(std::strtoul(p, &p, 16)));
        p += *p == ',';
    }
    volatile long sink;
    switch (std::atoi(argv[3])) {
    case 1:
        sink = run<Py_UCS1>(neon, argv[2], n, pattern);
        break;
    case 2:
        sink = run<Py_UCS2>(neon, argv[2], n, pattern);
        break;
    default:
        sink = run<Py_UCS4>(neon, argv[2], n, pattern);
    }
    (void)sink;
    return 0;
}
