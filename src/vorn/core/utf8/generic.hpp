// Helpers written once over a level's vector type. Each x86 level includes
// this file inside its own namespace and target region, after it has defined
// its thin layer over the instructions:
//
//     V                            the register type
//     zero(), splat<Lane>(x)       constants; Lane is 16 or 32 (bits a lane)
//     vand, vor, vandnot(m, x)     bitwise; vandnot is ~m & x
//     select(m, a, b)              a where m is set, else b
//     shl<Lane, K>, shr<Lane, K>   shifts of each lane
//     cmpeq<Lane>                  lanes of all ones where equal
//     packs16(a, b), movemask(v)   16-bit lanes to bytes; a bit a byte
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
