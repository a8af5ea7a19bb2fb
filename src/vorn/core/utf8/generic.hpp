// Helpers written once over a level's vector type. Each x86 level includes
// this file inside its own namespace and target region, after it has defined
// its thin layer over the instructions:
//
//     V                            the register type
//     load(p), keep(d)             an unaligned load; a mask that drops a
//                                  window's first d bytes
//     zero(), splat<Lane>(x)       constants; Lane is 16 or 32 (bits a lane)
//     vand, vor, vandnot(m, x)     bitwise; vandnot is ~m & x
//     select(m, a, b)              a where m is set, else b
//     shl<Lane, K>, shr<Lane, K>   shifts of each lane
//     cmpeq<Lane>                  lanes of all ones where equal
//     cmpgt32, sub32               signed compare and subtraction, 32-bit lanes
//     sum_lanes(v)                 the sum of the 32-bit lanes
//     packs16(a, b), movemask(v)   16-bit lanes to bytes; a bit a byte
//     reverse32(v)                 each 32-bit lane's bytes in reverse order
//
// No include guard: it is meant to be read once per level.

// Lanes of all ones where a character in a 16-bit lane is below 2^Bits.
template <int Bits>
[[gnu::always_inline]] inline V below(V c)
{
    return cmpeq<16>(shr<16, Bits>(c), zero());
}

// The continuation bits of a lane's character: its last six bits in the low
// byte, the six before them in the next, neither marked yet.
template <int Lane>
[[gnu::always_inline]] inline V continuation_bits(V c)
{
    return vor(vand(c, splat<Lane>(0x3F)), vand(shl<Lane, 2>(c), splat<Lane>(0x3F00)));
}

// The same over all four bytes of a 32-bit lane, last byte lowest.
[[gnu::always_inline]] inline V continuation_bits4(V c)
{
    return vor(continuation_bits<32>(c), shl<32, 16>(continuation_bits<32>(shr<32, 12>(c))));
}

// Characters beyond U+FFFF in 32-bit lanes, as their UTF-8 in order: the
// continuation marks and the lead's, then each lane's bytes reversed.
[[gnu::always_inline]] inline V four_bytes(V c)
{
    return reverse32(vor(continuation_bits4(c), splat<32>(static_cast<int>(0xF0808080))));
}

// Lanes of all ones where a character is a surrogate (U+D800..U+DFFF).
template <int Lane>
[[gnu::always_inline]] inline V surrogates_in(V c)
{
    return cmpeq<Lane>(vand(c, splat<Lane>(~0x7FF)), splat<Lane>(0xD800));
}

// Characters from U+0080 to U+07FF in 16-bit lanes, as their UTF-8 in
// order: a lead byte, then a continuation.
[[gnu::always_inline]] inline V two_bytes(V c)
{
    return vor(vor(shr<16, 6>(c), shl<16, 8>(vand(c, splat<16>(0x3F)))),
               splat<16>(static_cast<short>(0x80C0)));
}

// Characters below U+0800, the same way, but the character itself where
// `ascii` is set.
[[gnu::always_inline]] inline V spread_two(V c, V ascii)
{
    return select(ascii, c, two_bytes(c));
}

// Characters from U+0800 to U+FFFF in 16-bit lanes: their two continuation
// bytes, and their lead bytes.
[[gnu::always_inline]] inline V three_low(V c)
{
    return vor(continuation_bits<16>(c), splat<16>(static_cast<short>(0x8080)));
}

[[gnu::always_inline]] inline V three_lead(V c)
{
    return vor(shr<16, 12>(c), splat<16>(0xE0));
}

// Characters below U+10000 of any widths in 16-bit lanes, spread as three
// bytes are: in `low`, as for three bytes, or the whole of a character below
// U+0080, or a two-byte character's continuation and lead; in `lead`, a
// three-byte character's lead, else zero.
struct Spread {
    V low, lead;
};

[[gnu::always_inline]] inline Spread spread_three(V c, V below80, V below800)
{
    V marks = vor(vand(below800, splat<16>(0x4000)), splat<16>(static_cast<short>(0x8080)));
    marks = select(below80, vand(c, splat<16>(0x40)), marks);
    return {vor(continuation_bits<16>(c), marks),
            vor(shr<16, 12>(c), vandnot(below800, splat<16>(0xE0)))};
}

// Counts the characters below U+0080 and, again, those below U+0800, and
// gathers the lanes that hold a surrogate.
[[gnu::always_inline]] inline Py_ssize_t tally_small(V c, V &surrogates)
{
    surrogates = vor(surrogates, surrogates_in<16>(c));
    return _mm_popcnt_u32(movemask(packs16(below<7>(c), below<11>(c))));
}

// Lanes of all ones where a character in a 32-bit lane is beyond U+FFFF.
[[gnu::always_inline]] inline V astral_in(V c)
{
    return cmpgt32(c, splat<32>(0xFFFF));
}

// Counts, in 32-bit counters a lane, the bounds (U+0080, U+0800, U+10000)
// characters reach, and gathers the lanes that hold a surrogate.
[[gnu::always_inline]] inline void tally_extra(V c, V &extra, V &surrogates)
{
    surrogates = vor(surrogates, surrogates_in<32>(c));
    extra = sub32(extra, cmpgt32(c, splat<32>(0x7F)));
    extra = sub32(extra, cmpgt32(c, splat<32>(0x7FF)));
    extra = sub32(extra, astral_in(c));
}

// --- Sizers ---------------------------------------------------------------------

// Each needs a compact str's storage and at least one character before `end`
// (a level above may have taken the others): the last window ends with the
// string and may begin in its header.

// Characters in one register of each storage kind.
template <typename Char>
constexpr Py_ssize_t block = static_cast<Py_ssize_t>(sizeof(V) / sizeof(Char));

// A byte's top bit marks a character of two bytes.
inline Sized<Py_UCS1> size(const Py_UCS1 *p, const Py_UCS1 *end)
{
    constexpr Py_ssize_t lanes = block<Py_UCS1>;
    const Py_ssize_t n = end - p;
    Py_ssize_t wide = 0;
    for (; end - p > lanes; p += lanes) {
        wide += _mm_popcnt_u32(movemask(load(p)));
    }
    const unsigned last = movemask(load(end - lanes));
    return {end, n + wide + _mm_popcnt_u32(last >> (lanes - (end - p)))};
}

// Each character counts three bytes, less one for each bound it is below.
// The last window's dropped lanes read as zero: two bounds each.
inline Sized<Py_UCS2> size(const Py_UCS2 *p, const Py_UCS2 *end)
{
    constexpr Py_ssize_t lanes = block<Py_UCS2>;
    const Py_ssize_t n = end - p;
    Py_ssize_t small = 0;
    V surrogates = zero();
    for (; end - p > lanes; p += lanes) {
        small += tally_small(load(p), surrogates);
    }
    const Py_ssize_t dropped = lanes - (end - p);
    small += tally_small(vand(load(end - lanes), keep(2 * dropped)), surrogates);
    return {end, movemask(surrogates) ? -1 : 3 * n - (small - 2 * dropped)};
}

// Each character counts one byte, plus one for each bound it reaches, in
// counters summed every stretch before they could overflow. The last
// window's dropped lanes read as zero, which reaches none.
inline Sized<Py_UCS4> size(const Py_UCS4 *p, const Py_UCS4 *end)
{
    constexpr Py_ssize_t lanes = block<Py_UCS4>;
    constexpr Py_ssize_t stretch = lanes << 24;  // 3 a character, all lanes summed, fit 32 bits
    Py_ssize_t size = end - p;
    V surrogates = zero();
    while (end - p > lanes) {
        const Py_UCS4 *const stop = end - p - lanes > stretch ? p + stretch : end - lanes;
        V extra = zero();
        for (; p < stop; p += lanes) {
            tally_extra(load(p), extra, surrogates);
        }
        size += sum_lanes(extra);
    }
    V extra = zero();
    tally_extra(vand(load(end - lanes), keep(4 * (lanes - (end - p)))), extra, surrogates);
    return {end, movemask(surrogates) ? -1 : size + sum_lanes(extra)};
}
