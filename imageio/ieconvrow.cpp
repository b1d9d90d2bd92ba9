// The row kernels of the hot pixel-format conversions.
#include <algorithm>
#include <cstring>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "imageio/ieconvrow.h"

namespace ieconv {
namespace {

// ---- Row kernels of the hot conversions ---------------------------------------------------------
// Written over plain byte arrays so that they vectorise; this section is compiled at the higher
// optimisation level whatever the build type, since these loops decide the conversion speed.
// (The optimisation pragmas are GCC's own; other compilers build the section at the build's level.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("O3")
#endif
// On x86-64 each kernel also gets an AVX2 version, chosen at load time on processors that have it.
#if defined(__x86_64__) && defined(__GNUC__)
#define TK_CONV_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define TK_CONV_KERNEL
#endif

// Grey of ie24RGB pixels (blue, green, red bytes), for coefficients summing to at most 100.
TK_CONV_KERNEL void KGreyRowK(const uint8_t* __restrict s, uint8_t* __restrict d, int w,
                              unsigned cr, unsigned cg, unsigned cb) {
  for (int x = 0; x < w; ++x)
    d[x] = uint8_t((s[3 * x + 2] * cr + s[3 * x + 1] * cg + s[3 * x] * cb) / 100u);
}

TK_CONV_KERNEL void KTo48Row(const uint8_t* __restrict s, uint16_t* __restrict d, int w) {
  for (int x = 0; x < w; ++x) {
    d[3 * x] = uint16_t(s[3 * x + 2] * 257u);
    d[3 * x + 1] = uint16_t(s[3 * x + 1] * 257u);
    d[3 * x + 2] = uint16_t(s[3 * x] * 257u);
  }
}

TK_CONV_KERNEL void KTo32Row(const uint8_t* __restrict s, uint8_t* __restrict d, int w) {
  for (int x = 0; x < w; ++x) {
    d[4 * x] = s[3 * x];
    d[4 * x + 1] = s[3 * x + 1];
    d[4 * x + 2] = s[3 * x + 2];
    d[4 * x + 3] = 255;
  }
}

// Channel sums of one ie24RGB row.
TK_CONV_KERNEL void KSumRow(const uint8_t* __restrict s, int w, uint64_t& r, uint64_t& g,
                            uint64_t& b) {
  constexpr int kChunk = 1 << 23; // 255 * 2^23 still fits 32 bits
  for (int x0 = 0; x0 < w; x0 += kChunk) {
    const int n = std::min(w - x0, kChunk);
    const uint8_t* p = s + 3 * int64_t(x0);
    uint32_t sr = 0, sg = 0, sb = 0;
    for (int x = 0; x < n; ++x) {
      sb += p[3 * x];
      sg += p[3 * x + 1];
      sr += p[3 * x + 2];
    }
    r += sr;
    g += sg;
    b += sb;
  }
}

// Packs 0/1 bytes into bits, most significant bit first; unused bits of the tail byte stay 0.
TK_CONV_KERNEL void KPackBitsK(const uint8_t* __restrict m, uint8_t* __restrict d, int w) {
  const int full = w / 8;
  for (int i = 0; i < full; ++i) {
    uint64_t v;
    std::memcpy(&v, m + 8 * i, 8);
    d[i] = uint8_t((v * 0x8040201008040201ull) >> 56);
  }
  if (w % 8) {
    uint8_t byte = 0;
    for (int b = 0; b < w % 8; ++b) byte = uint8_t(byte | (m[8 * full + b] << (7 - b)));
    d[full] = byte;
  }
}

TK_CONV_KERNEL void KThresholdMaskK(const uint8_t* __restrict g, uint8_t* __restrict m, int w,
                                    uint8_t t) {
  for (int x = 0; x < w; ++x) m[x] = g[x] >= t;
}

// White where the matrix entry of the column is below grey div 4 (thr: this row's entries
// repeated across the width).
TK_CONV_KERNEL void KOrderedMaskK(const uint8_t* __restrict g, const uint8_t* __restrict thr,
                                  uint8_t* __restrict m, int w) {
  for (int x = 0; x < w; ++x) m[x] = thr[x] < (g[x] >> 2);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif
#undef TK_CONV_KERNEL

// ---- SSSE3 versions of the widening copies ------------------------------------------------------
// Byte shuffles do these at memory speed. Large outputs are written with streaming stores, which
// skip reading the destination into the cache first.
#if defined(__x86_64__) && defined(__GNUC__)
bool HaveSSSE3() {
  static const bool have = __builtin_cpu_supports("ssse3");
  return have;
}

__attribute__((target("ssse3"))) void STo32Row(const uint8_t* s, uint8_t* d, int w, bool stream) {
  int x = 0;
  for (int k = 0; stream && k < 4 && x < w && (reinterpret_cast<uintptr_t>(d + 4 * x) & 15);
       ++k, ++x)
    KTo32Row(s + 3 * x, d + 4 * x, 1);
  const bool nt = stream && !(reinterpret_cast<uintptr_t>(d + 4 * x) & 15);
  const __m128i sh = _mm_setr_epi8(0, 1, 2, -128, 3, 4, 5, -128, 6, 7, 8, -128, 9, 10, 11, -128);
  const __m128i alpha = _mm_set1_epi32(int(0xFF000000u));
  for (; 3 * int64_t(x) + 16 <= 3 * int64_t(w); x += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * x));
    const __m128i o = _mm_or_si128(_mm_shuffle_epi8(v, sh), alpha);
    if (nt)
      _mm_stream_si128(reinterpret_cast<__m128i*>(d + 4 * x), o);
    else
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * x), o);
  }
  if (x < w) KTo32Row(s + 3 * x, d + 4 * x, w - x);
  if (nt) _mm_sfence();
}

// A 16-bit word of value v * 257 is the byte v twice; words in red, green, blue order.
__attribute__((target("ssse3"))) void STo48Row(const uint8_t* s, uint8_t* d, int w, bool stream) {
  int x = 0;
  for (int k = 0; stream && k < 8 && x < w && (reinterpret_cast<uintptr_t>(d + 6 * x) & 15);
       ++k, ++x)
    KTo48Row(s + 3 * x, reinterpret_cast<uint16_t*>(d + 6 * x), 1);
  const bool nt = stream && !(reinterpret_cast<uintptr_t>(d + 6 * x) & 15);
  // Eight pixels (24 bytes in, 48 out) per step, from loads at offsets 0, 4 and 8.
  const __m128i m0 = _mm_setr_epi8(2, 2, 1, 1, 0, 0, 5, 5, 4, 4, 3, 3, 8, 8, 7, 7);
  const __m128i m1 = _mm_setr_epi8(2, 2, 7, 7, 6, 6, 5, 5, 10, 10, 9, 9, 8, 8, 13, 13);
  const __m128i m2 = _mm_setr_epi8(8, 8, 7, 7, 12, 12, 11, 11, 10, 10, 15, 15, 14, 14, 13, 13);
  for (; x + 8 <= w; x += 8) {
    const uint8_t* p = s + 3 * x;
    uint8_t* q = d + 6 * x;
    const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), m0);
    const __m128i b =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4)), m1);
    const __m128i c =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)), m2);
    if (nt) {
      _mm_stream_si128(reinterpret_cast<__m128i*>(q), a);
      _mm_stream_si128(reinterpret_cast<__m128i*>(q + 16), b);
      _mm_stream_si128(reinterpret_cast<__m128i*>(q + 32), c);
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(q), a);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 16), b);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 32), c);
    }
  }
  if (x < w) KTo48Row(s + 3 * x, reinterpret_cast<uint16_t*>(d + 6 * x), w - x);
  if (nt) _mm_sfence();
}
#endif

} // namespace

void KGreyRow(const uint8_t* s, uint8_t* d, int w, unsigned cr, unsigned cg, unsigned cb) {
  KGreyRowK(s, d, w, cr, cg, cb);
}

void KPackBits(const uint8_t* m, uint8_t* d, int w) {
  KPackBitsK(m, d, w);
}

void KThresholdMask(const uint8_t* g, uint8_t* m, int w, uint8_t t) {
  KThresholdMaskK(g, m, w, t);
}

void KOrderedMask(const uint8_t* g, const uint8_t* thr, uint8_t* m, int w) {
  KOrderedMaskK(g, thr, m, w);
}

// Channel sums of one ie24RGB row: sums of absolute differences against zero over the bytes of
// each channel, sixteen pixels (three vectors) per step.
void SumRow(const uint8_t* s, int w, uint64_t& r, uint64_t& g, uint64_t& b) {
#if defined(__x86_64__) && defined(__GNUC__)
  // Byte j of vector k (row byte 16k + j) belongs to channel (k + j) mod 3.
  auto mask = [](int k, int c) {
    alignas(16) uint8_t m[16];
    for (int j = 0; j < 16; ++j) m[j] = (k + j) % 3 == c ? 0xFF : 0;
    return _mm_load_si128(reinterpret_cast<const __m128i*>(m));
  };
  const __m128i m00 = mask(0, 0), m01 = mask(0, 1), m02 = mask(0, 2);
  const __m128i m10 = mask(1, 0), m11 = mask(1, 1), m12 = mask(1, 2);
  const __m128i m20 = mask(2, 0), m21 = mask(2, 1), m22 = mask(2, 2);
  const __m128i zero = _mm_setzero_si128();
  __m128i sb = zero, sg = zero, sr = zero;
  int x = 0;
  for (; x + 16 <= w; x += 16) {
    const uint8_t* p = s + 3 * int64_t(x);
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    sb = _mm_add_epi64(sb, _mm_sad_epu8(_mm_and_si128(v0, m00), zero));
    sg = _mm_add_epi64(sg, _mm_sad_epu8(_mm_and_si128(v0, m01), zero));
    sr = _mm_add_epi64(sr, _mm_sad_epu8(_mm_and_si128(v0, m02), zero));
    sb = _mm_add_epi64(sb, _mm_sad_epu8(_mm_and_si128(v1, m10), zero));
    sg = _mm_add_epi64(sg, _mm_sad_epu8(_mm_and_si128(v1, m11), zero));
    sr = _mm_add_epi64(sr, _mm_sad_epu8(_mm_and_si128(v1, m12), zero));
    sb = _mm_add_epi64(sb, _mm_sad_epu8(_mm_and_si128(v2, m20), zero));
    sg = _mm_add_epi64(sg, _mm_sad_epu8(_mm_and_si128(v2, m21), zero));
    sr = _mm_add_epi64(sr, _mm_sad_epu8(_mm_and_si128(v2, m22), zero));
  }
  auto total = [](__m128i v) {
    uint64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), v);
    return lanes[0] + lanes[1];
  };
  b += total(sb);
  g += total(sg);
  r += total(sr);
  if (x < w) KSumRow(s + 3 * int64_t(x), w - x, r, g, b);
#else
  KSumRow(s, w, r, g, b);
#endif
}

void To32Row(const uint8_t* s, uint8_t* d, int w, bool stream) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (HaveSSSE3()) return STo32Row(s, d, w, stream);
#endif
  (void)stream;
  KTo32Row(s, d, w);
}

void To48Row(const uint8_t* s, uint8_t* d, int w, bool stream) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (HaveSSSE3()) return STo48Row(s, d, w, stream);
#endif
  (void)stream;
  KTo48Row(s, reinterpret_cast<uint16_t*>(d), w);
}

} // namespace ieconv
