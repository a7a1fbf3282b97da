#include "common/crc32.h"

#include <array>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define MORV_CRC32_FOLD 1
// Not on Windows: there GCC keeps 64-byte values on a stack it aligns to
// 16 bytes only.
#ifndef _WIN32
#define MORV_CRC32_WIDE 1
#endif
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

// Slicing by eight: table k carries a byte through k more zero bytes, so
// that eight bytes fold into the CRC with eight lookups and no loop-carried
// chain of byte steps. Portable: the eight bytes are read one by one, so
// neither alignment nor the host's byte order matters.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables make_tables()
{
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    for (size_t k = 1; k < 8; ++k)
        for (size_t i = 0; i < 256; ++i)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr Tables T = make_tables();

uint32_t le32_at(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Carries the inverted CRC `c` over `n` bytes by the tables.
uint32_t by_tables(uint32_t c, const unsigned char *p, size_t n)
{
    uint32_t crc = c;
    for (; n >= 8; n -= 8, p += 8) {
        uint32_t lo = le32_at(p) ^ crc, hi = le32_at(p + 4);
        crc = T[7][lo & 0xFF] ^ T[6][(lo >> 8) & 0xFF] ^ T[5][(lo >> 16) & 0xFF] ^ T[4][lo >> 24] ^
              T[3][hi & 0xFF] ^ T[2][(hi >> 8) & 0xFF] ^ T[1][(hi >> 16) & 0xFF] ^ T[0][hi >> 24];
    }
    for (; n > 0; --n, ++p)
        crc = T[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
    return crc;
}

#ifdef MORV_CRC32_FOLD
// Where the processor multiplies without carries (PCLMULQDQ, on every x86
// processor of the last decade), 64 bytes at a time fold into the CRC four
// times sixteen at once, about ten times the pace of the tables: a carried
// file's CRC keeps up with its copy. The constants are x^k mod P for the
// reflected polynomial (the folding distances 4*128+-32 and 128+-32, then
// 64 for the last fold), and P with its Barrett quotient.
bool can_fold()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_PCLMUL) && (c & bit_SSE4_1);
}

#define MORV_FOLDS __attribute__((target("pclmul,sse4.1")))

MORV_FOLDS __m128i load(const unsigned char *at)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
}

// `x` carried 128 +- 32 bits on (by the constants `k`), and `next` added.
MORV_FOLDS __m128i fold(__m128i x, __m128i k, __m128i next)
{
    __m128i lo = _mm_clmulepi64_si128(x, k, 0x00), hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
}

MORV_FOLDS uint32_t folded(__m128i x1, __m128i x2, __m128i x3, __m128i x4, const unsigned char *p,
                           size_t n);

// The inverted CRC `crc` carried over `n` bytes, n >= 64 and a multiple of 16.
MORV_FOLDS uint32_t by_folding(uint32_t crc, const unsigned char *p, size_t n)
{
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
    p += 64;
    n -= 64;
    for (; n >= 64; p += 64, n -= 64) {
        x1 = fold(x1, k1k2, load(p));
        x2 = fold(x2, k1k2, load(p + 16));
        x3 = fold(x3, k1k2, load(p + 32));
        x4 = fold(x4, k1k2, load(p + 48));
    }
    return folded(x1, x2, x3, x4, p, n);
}

// Four 128-bit remainders of the bytes before `p`, in order, folded into
// one with the `n` bytes (a multiple of 16) from `p`, and reduced to the
// inverted CRC.
MORV_FOLDS uint32_t folded(__m128i x1, __m128i x2, __m128i x3, __m128i x4, const unsigned char *p,
                           size_t n)
{
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i k5k0 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    x1 = fold(x1, k3k4, x2);
    x1 = fold(x1, k3k4, x3);
    x1 = fold(x1, k3k4, x4);
    for (; n >= 16; p += 16, n -= 16)
        x1 = fold(x1, k3k4, load(p));
    // 128 bits to 64, then Barrett's reduction to 32.
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5k0, 0x00),
                       _mm_srli_si128(x1, 4));
    __m128i q = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
    q = _mm_clmulepi64_si128(_mm_and_si128(q, low32), poly, 0x00);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, q), 1));
}

const bool FOLDS = can_fold();
#endif

#ifdef MORV_CRC32_WIDE
// Where the processor also multiplies four 128-bit lanes at once (AVX-512
// with VPCLMULQDQ) and the system saves their registers, each register
// holds four remainders: a quarter of the instructions per byte.
bool can_fold_wide()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE))
        return false;
    unsigned lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    const unsigned saved = 0xE6; // the SSE, AVX and AVX-512 states
    if ((lo & saved) != saved)
        return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX512F) && (c & bit_VPCLMULQDQ);
}

#define MORV_FOLDS_WIDE __attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1")))

// One step of the wide folding: each of x's four lanes carried forward over
// the bits that `k` was made for, onto `next`.
MORV_FOLDS_WIDE inline __m512i fold_onto(__m512i x, __m512i k, __m512i next)
{
    __m512i lo = _mm512_clmulepi64_epi128(x, k, 0x00);
    __m512i hi = _mm512_clmulepi64_epi128(x, k, 0x11);
    return _mm512_ternarylogic_epi64(lo, hi, next, 0x96); // lo ^ hi ^ next
}

// As by_folding, for n >= 256. Four registers fold side by side, 256 bytes
// apart, so that the multiplier's latency is not waited for at every step;
// they then fold into one, 64 bytes at a time.
MORV_FOLDS_WIDE uint32_t by_folding_wide(uint32_t crc, const unsigned char *p, size_t n)
{
    const __m512i k64 = _mm512_set_epi64(0x01c6e41596, 0x0154442bd4, 0x01c6e41596, 0x0154442bd4,
                                         0x01c6e41596, 0x0154442bd4, 0x01c6e41596, 0x0154442bd4);
    const __m512i k256 = _mm512_set_epi64(0x01322d1430, 0x011542778a, 0x01322d1430, 0x011542778a,
                                          0x01322d1430, 0x011542778a, 0x01322d1430, 0x011542778a);
    __m512i x[4];
    x[0] = _mm512_xor_si512(_mm512_loadu_si512(p),
                            _mm512_castsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc))));
    for (int i = 1; i < 4; ++i)
        x[i] = _mm512_loadu_si512(p + 64 * i);
    p += 256;
    n -= 256;
    for (; n >= 256; p += 256, n -= 256)
        for (int i = 0; i < 4; ++i)
            x[i] = fold_onto(x[i], k256, _mm512_loadu_si512(p + 64 * i));
    __m512i one = x[0];
    for (int i = 1; i < 4; ++i)
        one = fold_onto(one, k64, x[i]);
    for (; n >= 64; p += 64, n -= 64)
        one = fold_onto(one, k64, _mm512_loadu_si512(p));
    __m128i lanes[4];
    _mm512_storeu_si512(lanes, one);
    return folded(lanes[0], lanes[1], lanes[2], lanes[3], p, n);
}

const bool FOLDS_WIDE = FOLDS && can_fold_wide();
#endif

#ifdef MORV_CRC32_FOLD
// By the widest folding the processor has: the wide way from 256 bytes on,
// so that both ways meet the tests' lengths on a processor that has both.
uint32_t by_best_folding(uint32_t crc, const unsigned char *p, size_t n)
{
#ifdef MORV_CRC32_WIDE
    if (FOLDS_WIDE && n >= 256)
        return by_folding_wide(crc, p, n);
#endif
    return by_folding(crc, p, n);
}
#endif

} // namespace

uint32_t crc32_update(uint32_t crc, const void *data, size_t n)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    crc = ~crc;
#ifdef MORV_CRC32_FOLD
    if (FOLDS && n >= 64) {
        size_t whole = n & ~static_cast<size_t>(15);
        crc = by_best_folding(crc, p, whole);
        p += whole;
        n -= whole;
    }
#endif
    return ~by_tables(crc, p, n);
}

uint32_t crc32_update_by_tables(uint32_t crc, const void *data, size_t n)
{
    return ~by_tables(~crc, static_cast<const unsigned char *>(data), n);
}
