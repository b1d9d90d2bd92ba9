// Tonal and colour corrections: gain/offset, histogram equalisation and white balance.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "imageio/iecommon.h"
#include "proc/ieproc.h"
#include "proc/ieprogress.h"

namespace {

inline int Clamp255(int64_t v) {
  return int(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Grey level with the process-wide coefficients, read once per routine.
struct TGrey {
  int cr, cg, cb;
  TGrey()
      : cr(IEGlobalSettings().RedToGrayCoef), cg(IEGlobalSettings().GreenToGrayCoef),
        cb(IEGlobalSettings().BlueToGrayCoef) {}
  int operator()(int r, int g, int b) const {
    // Clamped: coefficients other than the defaults may not sum to 100.
    const int v = (r * cr + g * cg + b * cb) / 100;
    return v < 0 ? 0 : (v > 255 ? 255 : v);
  }
};

// Per-channel minimum and maximum of a 24-bit row: 48-byte blocks hold 16 pixels, so byte k of
// every block belongs to channel k mod 3 and the running values vectorise.
void RowMinMax24(const uint8_t* p, int W, uint8_t mn48[48], uint8_t mx48[48]) {
  const int64_t n = int64_t(W) * 3;
  int64_t i = 0;
  for (; i + 48 <= n; i += 48)
    for (int k = 0; k < 48; ++k) {
      mn48[k] = std::min(mn48[k], p[i + k]);
      mx48[k] = std::max(mx48[k], p[i + k]);
    }
  for (; i < n; ++i) {
    const int k = int(i % 3);
    mn48[k] = std::min(mn48[k], p[i]);
    mx48[k] = std::max(mx48[k], p[i]);
  }
}

// ---- Row kernels -------------------------------------------------------------------------------
// Plain loops over byte and word arrays, written for the vectoriser; on x86-64 each also gets an
// AVX2 version, chosen at load time on processors that have it.
#if defined(__x86_64__) && defined(__GNUC__)
#define TK_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define TK_KERNEL
#endif

// Grey levels of w ie24RGB pixels, for non-negative coefficients summing to at most 257 (the
// weighted sum then fits 16 bits, which halves the vector work).
TK_KERNEL void KGreyRow(const uint8_t* __restrict s, uint8_t* __restrict d, int w, uint16_t cr,
                        uint16_t cg, uint16_t cb) {
  for (int x = 0; x < w; ++x) {
    const uint16_t v = uint16_t(s[3 * x + 2] * cr + s[3 * x + 1] * cg + s[3 * x] * cb);
    const uint16_t q = v / 100;
    d[x] = uint8_t(q < 255 ? q : 255);
  }
}

// Column sums of three rows, per byte.
TK_KERNEL void KColumnSum(const uint8_t* __restrict up, const uint8_t* __restrict mid,
                          const uint8_t* __restrict down, uint16_t* __restrict sum, int64_t n) {
  for (int64_t i = 0; i < n; ++i) sum[i] = uint16_t(up[i] + mid[i] + down[i]);
}

// 3 x 3 means of n bytes from their column sums: mean[i] takes sum[i], sum[i + 3] and
// sum[i + 6] (the neighbours 3 bytes away on either side of byte i + 3 of sum).
TK_KERNEL void KMeanRow(const uint16_t* __restrict sum, uint8_t* __restrict mean, int64_t n) {
  for (int64_t i = 0; i < n; ++i) mean[i] = uint8_t(uint16_t(sum[i] + sum[i + 3] + sum[i + 6]) / 9);
}

// Decision index g + 256 m.
TK_KERNEL void KIndexRow(const uint8_t* __restrict g, const uint8_t* __restrict m,
                         uint16_t* __restrict idx, int w) {
  for (int x = 0; x < w; ++x) idx[x] = uint16_t(g[x] | m[x] << 8);
}

#undef TK_KERNEL

#if defined(__x86_64__) && defined(__GNUC__)
// Weighted sums of 8 pixels (24 bytes from p) as 32-bit lanes: pixels 0-3, then 4-7.
__attribute__((target("avx2"))) inline __m256i GreySums8(const uint8_t* p, __m256i sh, __m256i wt,
                                                         __m256i one) {
  const __m256i v = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1);
  return _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(v, sh), wt), one);
}

// Grey levels of 16 pixels per step with byte multiply-adds, for coefficients with cr <= 127 and
// cb + cg <= 128 (no 16-bit saturation). Returns the number of pixels done; the loads reach four
// bytes beyond the last pixel of a step, so the final pixels are left to the caller.
__attribute__((target("avx2"))) int KGreyRowAVX2(const uint8_t* s, uint8_t* d, int w, int cr,
                                                 int cg, int cb) {
  const __m256i sh = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1, 2,
                                      -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m256i wt = _mm256_set1_epi32(cb | cg << 8 | cr << 16);
  const __m256i one = _mm256_set1_epi16(1);
  const __m256i magic = _mm256_set1_epi16(20972); // (v / 4) * 20972 / 2^19 = v / 100, v < 2^16
  const __m256i cap = _mm256_set1_epi16(255);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 0, 0, 0, 0);
  int x = 0;
  for (; 3 * int64_t(x + 16) + 4 <= 3 * int64_t(w); x += 16) {
    const uint8_t* p = s + 3 * int64_t(x);
    // Lanes: pixels 0-3 and 8-11, then 4-7 and 12-15.
    const __m256i v =
        _mm256_packus_epi32(GreySums8(p, sh, wt, one), GreySums8(p + 24, sh, wt, one));
    __m256i q = _mm256_srli_epi16(_mm256_mulhi_epu16(_mm256_srli_epi16(v, 2), magic), 3);
    q = _mm256_min_epu16(q, cap);
    const __m256i b = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(q, q), order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), _mm256_castsi256_si128(b));
  }
  return x;
}

// 3 x 3 means of bytes i0..i1-1 of a row of n bytes (up, mid and down its rows, neighbours 3
// bytes away, the first and last pixel standing in for their outer neighbours) into mean[0..].
// The column sums of bytes a = i0 - 3 .. i1 + 2 are kept split by the parity of j = byte - a:
// ev[k] for j = 2 k, od[k] for j = 2 k + 1, so that bytes widen to words with a mask and a
// shift instead of shuffles. Both take (i1 - i0) / 2 + 20 words.
__attribute__((target("avx2"))) void KMeanChunkAVX2(const uint8_t* up, const uint8_t* mid,
                                                    const uint8_t* down, int64_t n, int64_t i0,
                                                    int64_t i1, uint16_t* ev, uint16_t* od,
                                                    uint8_t* mean) {
  const int64_t a = i0 - 3, len = i1 - i0 + 6;
  auto sum = [&](int64_t j) {
    int64_t p = a + j;
    p = p < 0 ? p + 3 : (p >= n ? p - 3 : p);
    return uint16_t(up[p] + mid[p] + down[p]);
  };
  const __m256i lowByte = _mm256_set1_epi16(0xFF);
  for (int64_t j = 0; j < len; j += 32) {
    const int64_t p = a + j;
    if (p >= 0 && p + 32 <= n) {
      const __m256i u = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(up + p));
      const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mid + p));
      const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(down + p));
      const __m256i e = _mm256_add_epi16(
          _mm256_add_epi16(_mm256_and_si256(u, lowByte), _mm256_and_si256(m, lowByte)),
          _mm256_and_si256(d, lowByte));
      const __m256i o =
          _mm256_add_epi16(_mm256_add_epi16(_mm256_srli_epi16(u, 8), _mm256_srli_epi16(m, 8)),
                           _mm256_srli_epi16(d, 8));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(ev + j / 2), e);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(od + j / 2), o);
    } else {
      for (int64_t k = j; k < std::min(j + 32, len); k += 2) {
        ev[k / 2] = sum(k);
        if (k + 1 < len) od[k / 2] = sum(k + 1);
      }
    }
  }
  // Byte 2 u of the output takes j = 2 u, 2 u + 3, 2 u + 6, byte 2 u + 1 takes 2 u + 1, 2 u + 4,
  // 2 u + 7. s / 9 = s * 7282 / 2^16 for the sums of nine bytes.
  const __m256i ninth = _mm256_set1_epi16(7282);
  const int64_t outLen = i1 - i0;
  int64_t t = 0;
  for (; t + 32 <= outLen; t += 32) {
    const int64_t u = t / 2;
    const __m256i* e = reinterpret_cast<const __m256i*>(ev + u);
    const __m256i* o = reinterpret_cast<const __m256i*>(od + u);
    const __m256i* e2 = reinterpret_cast<const __m256i*>(ev + u + 2);
    const __m256i* o1 = reinterpret_cast<const __m256i*>(od + u + 1);
    const __m256i* e3 = reinterpret_cast<const __m256i*>(ev + u + 3);
    const __m256i* o3 = reinterpret_cast<const __m256i*>(od + u + 3);
    const __m256i se = _mm256_add_epi16(
        _mm256_add_epi16(_mm256_loadu_si256(e), _mm256_loadu_si256(o1)), _mm256_loadu_si256(e3));
    const __m256i so = _mm256_add_epi16(
        _mm256_add_epi16(_mm256_loadu_si256(o), _mm256_loadu_si256(e2)), _mm256_loadu_si256(o3));
    const __m256i q = _mm256_or_si256(_mm256_mulhi_epu16(se, ninth),
                                      _mm256_slli_epi16(_mm256_mulhi_epu16(so, ninth), 8));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(mean + t), q);
  }
  auto col = [&](int64_t j) { return (j & 1) ? od[j / 2] : ev[j / 2]; };
  for (; t < outLen; ++t) mean[t] = uint8_t((col(t) + col(t + 3) + col(t + 6)) / 9);
}

// The vector kernels run where the processor has the instructions and the settings allow them.
bool HaveAVX2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have && IEGlobalSettings().MaxVectorLevel >= 1;
}

// A 256-byte table for vpshufb lookups, in two halves of eight 16-byte rows (both 128-bit lanes
// hold the same row). Within a half, row r holds t[16 r + j] ^ t[16 (r - 1) + j] (its first row
// the values themselves), so the XOR of the half's rows up to v / 16 gives t[v].
struct TShufTable {
  __m256i row[16];
};

__attribute__((target("avx2"))) void MakeShufTable(const uint8_t* t, TShufTable& s) {
  for (int r = 0; r < 16; ++r) {
    uint8_t b[16];
    for (int j = 0; j < 16; ++j)
      b[j] = uint8_t(t[16 * r + j] ^ (r % 8 != 0 ? t[16 * (r - 1) + j] : 0));
    s.row[r] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
  }
}

// Row indices of 32 bytes v for both halves. vpshufb gives 0 for an index with the top bit set.
// Read as signed bytes, the index of the low half starts at v and that of the high half at
// v - 128, and both drop by 16 per row with signed saturation: an index is negative from the
// start when v lies in the other half (and stays so), and otherwise turns negative after row
// (v mod 128) / 16; while it is not, its low four bits are v's.
struct TShufIndex {
  __m256i lo, hi;
};

__attribute__((target("avx2"))) inline TShufIndex ShufIndex(__m256i v) {
  return {v, _mm256_xor_si256(v, _mm256_set1_epi8(char(0x80)))};
}

// t[v] (into r) and, with a second table u, u[v] (into q) for N vectors of 32 bytes v at once;
// each table row is loaded once for all of them.
template <int N>
__attribute__((target("avx2"))) inline void ShufLookupN(const TShufTable& t, const TShufTable* u,
                                                        const __m256i* v, __m256i* r, __m256i* q) {
  const __m256i step = _mm256_set1_epi8(16);
  TShufIndex ix[N];
  for (int k = 0; k < N; ++k) {
    ix[k] = ShufIndex(v[k]);
    r[k] = _mm256_xor_si256(_mm256_shuffle_epi8(t.row[0], ix[k].lo),
                            _mm256_shuffle_epi8(t.row[8], ix[k].hi));
    if (u)
      q[k] = _mm256_xor_si256(_mm256_shuffle_epi8(u->row[0], ix[k].lo),
                              _mm256_shuffle_epi8(u->row[8], ix[k].hi));
  }
  for (int row = 1; row < 8; ++row) {
    for (int k = 0; k < N; ++k) {
      ix[k].lo = _mm256_subs_epi8(ix[k].lo, step);
      ix[k].hi = _mm256_subs_epi8(ix[k].hi, step);
      // The indices and sums are pinned row by row: left free, the compiler folds the index
      // chain into seven offsets and runs all shuffles before the XORs, which needs more
      // registers than there are and parks the shuffles' results on the stack.
      __asm__("" : "+x"(ix[k].lo), "+x"(ix[k].hi));
    }
    const __m256i tl = t.row[row], th = t.row[8 + row];
    for (int k = 0; k < N; ++k) {
      r[k] = _mm256_xor_si256(r[k], _mm256_xor_si256(_mm256_shuffle_epi8(tl, ix[k].lo),
                                                     _mm256_shuffle_epi8(th, ix[k].hi)));
      __asm__("" : "+x"(r[k]));
    }
    if (u) {
      const __m256i ul = u->row[row], uh = u->row[8 + row];
      for (int k = 0; k < N; ++k) {
        q[k] = _mm256_xor_si256(q[k], _mm256_xor_si256(_mm256_shuffle_epi8(ul, ix[k].lo),
                                                       _mm256_shuffle_epi8(uh, ix[k].hi)));
        __asm__("" : "+x"(q[k]));
      }
    }
  }
}

// Grey levels of 32 pixels (96 bytes from p; the loads reach four bytes beyond them) with the
// arithmetic of KGreyRowAVX2.
struct TGreyAVX2 {
  __m256i sh, wt, one, magic, cap, order;
};

__attribute__((target("avx2"))) inline TGreyAVX2 MakeGreyAVX2(int cr, int cg, int cb) {
  return {_mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1, 2, -1, 3, 4,
                           5, -1, 6, 7, 8, -1, 9, 10, 11, -1),
          _mm256_set1_epi32(cb | cg << 8 | cr << 16),
          _mm256_set1_epi16(1),
          _mm256_set1_epi16(20972),
          _mm256_set1_epi16(255),
          _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)};
}

__attribute__((target("avx2"))) inline __m256i GreyDivAVX2(const TGreyAVX2& G, __m256i w) {
  return _mm256_min_epu16(
      _mm256_srli_epi16(_mm256_mulhi_epu16(_mm256_srli_epi16(w, 2), G.magic), 3), G.cap);
}

__attribute__((target("avx2"))) inline __m256i Grey32AVX2(const TGreyAVX2& G, const uint8_t* p) {
  // 32-bit lanes: pixels 0-3 and 8-11, then 4-7 and 12-15 (and the same from 16 on); after the
  // byte pack the dwords hold pixels 0, 8, 16, 24 | 4, 12, 20, 28 (times four onwards).
  const __m256i w01 =
      _mm256_packus_epi32(GreySums8(p, G.sh, G.wt, G.one), GreySums8(p + 24, G.sh, G.wt, G.one));
  const __m256i w23 = _mm256_packus_epi32(GreySums8(p + 48, G.sh, G.wt, G.one),
                                          GreySums8(p + 72, G.sh, G.wt, G.one));
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(GreyDivAVX2(G, w01), GreyDivAVX2(G, w23)),
                                     G.order);
}

// Equalisation of the first pixels of a chunk, a multiple of 32 of them: src holds the w
// pixels, mean their 3 x 3 means, out receives the result. g and m receive (or, without grey
// coefficients, hold) the grey levels of the pixels and means; sc takes a byte per channel
// byte. With coefficients (cr, cg, cb) the kernel reads four bytes beyond the pixels it does in
// src and mean. lft is Lft[0..255], rgt is Rgt[0..255], and Lft[v + 1] = Rgt[v] (see
// _HistAutoEqualize), so mode 1's Rgt[v] is lft's entry v + 1, with Rgt[255] (top) for
// v = 255. Returns the number of pixels done.
//
// The stages run one after the other over the chunk (which stays in the first-level cache), each
// a loop whose values fit the registers.
template <bool Top>
__attribute__((target("avx2"))) int
KEqualizeAVX2(const uint8_t* src, const uint8_t* mean, uint8_t* out, int w, uint8_t* g, uint8_t* m,
              uint8_t* sc, const TShufTable& lft, const TShufTable& rgt, uint8_t top,
              const int* coef) {
  const int done = w & ~31;
  if (coef) {
    const TGreyAVX2 G = MakeGreyAVX2(coef[0], coef[1], coef[2]);
    for (int x = 0; x < done; x += 32) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(g + x), Grey32AVX2(G, src + 3 * x));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(m + x), Grey32AVX2(G, mean + 3 * x));
    }
  }
  // The pixel's mode, spread over its three channel bytes: 1 for mode 1, the top bit for mode 2.
  // Byte j of the c-th 32-byte block of 32 pixels belongs to pixel (32 c + j) / 3; the qword
  // permutes bring that pixel's mode into the lane, the shuffles spread it.
  {
    alignas(32) uint8_t spreadIdx[3][32];
    constexpr int kBase[3][2] = {{0, 0}, {8, 16}, {16, 16}};
    for (int c = 0; c < 3; ++c)
      for (int j = 0; j < 32; ++j) spreadIdx[c][j] = uint8_t((32 * c + j) / 3 - kBase[c][j / 16]);
    const __m256i one = _mm256_set1_epi8(1), mark2 = _mm256_set1_epi8(char(0x80));
    auto modes = [&]<int N>(int x) __attribute__((target("avx2"))) {
      __m256i gv[N], L[N], R[N];
      for (int j = 0; j < N; ++j)
        gv[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g + x + 32 * j));
      ShufLookupN<N>(lft, &rgt, gv, L, R);
      for (int j = 0; j < N; ++j) {
        const __m256i mv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + x + 32 * j));
        // Mode 0 when L = R or m < L, 1 when m > R, 2 otherwise.
        const __m256i geL = _mm256_cmpeq_epi8(_mm256_max_epu8(mv, L[j]), mv);
        const __m256i leR = _mm256_cmpeq_epi8(_mm256_min_epu8(mv, R[j]), mv);
        const __m256i open = _mm256_andnot_si256(_mm256_cmpeq_epi8(L[j], R[j]), geL);
        const __m256i s = _mm256_or_si256(_mm256_and_si256(_mm256_and_si256(open, leR), mark2),
                                          _mm256_and_si256(_mm256_andnot_si256(leR, open), one));
        __m256i* d = reinterpret_cast<__m256i*>(sc + 3 * (x + 32 * j));
        // (the permute takes its selector as an immediate: one line per block)
        auto spread = [&](int c, __m256i q) __attribute__((target("avx2"))) {
          _mm256_storeu_si256(
              d + c, _mm256_shuffle_epi8(
                         q, _mm256_load_si256(reinterpret_cast<const __m256i*>(spreadIdx[c]))));
        };
        spread(0, _mm256_permute4x64_epi64(s, 0x44));
        spread(1, _mm256_permute4x64_epi64(s, 0xE9));
        spread(2, _mm256_permute4x64_epi64(s, 0xEE));
      }
    };
    // One vector at a time: with two, the two tables' rows and sums no longer fit the registers.
    for (int x = 0; x < done; x += 32) modes.template operator()<1>(x);
  }
  // Each channel byte through Lft at v (mode 0) or v + 1 (mode 1), or the mean's byte (mode 2),
  // two vectors at a time while there are.
  const __m256i one = _mm256_set1_epi8(1), ff = _mm256_set1_epi8(-1);
  const __m256i topv = _mm256_set1_epi8(char(top));
  auto bytes = [&]<int N>(int64_t i) __attribute__((target("avx2"))) {
    __m256i v[N], k[N], r[N];
    for (int j = 0; j < N; ++j) {
      v[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 32 * j));
      k[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sc + i + 32 * j));
    }
    __m256i u[N];
    for (int j = 0; j < N; ++j) u[j] = _mm256_adds_epu8(v[j], _mm256_and_si256(k[j], one));
    ShufLookupN<N>(lft, nullptr, u, r, nullptr);
    for (int j = 0; j < N; ++j) {
      if constexpr (Top) {
        // Lft[255] < Rgt[255]: v = 255 in mode 1 takes Rgt[255].
        const __m256i last = _mm256_and_si256(_mm256_cmpeq_epi8(v[j], ff),
                                              _mm256_cmpeq_epi8(_mm256_and_si256(k[j], one), one));
        r[j] = _mm256_blendv_epi8(r[j], topv, last);
      }
      r[j] = _mm256_blendv_epi8(
          r[j], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mean + i + 32 * j)), k[j]);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 32 * j), r[j]);
    }
  };
  const int64_t nb = 3 * int64_t(done);
  int64_t i = 0;
  for (; i + 64 <= nb; i += 64) bytes.template operator()<2>(i);
  if (i < nb) bytes.template operator()<1>(i);
  return done;
}

#define TK_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi")))

bool HaveVBMI() {
  static const bool have = __builtin_cpu_supports("avx512f") &&
                           __builtin_cpu_supports("avx512bw") &&
                           __builtin_cpu_supports("avx512vbmi");
  return have && IEGlobalSettings().MaxVectorLevel >= 2;
}

// t[v] for 64 bytes v: two 128-entry two-register permutes, the high bit picks between them.
TK_VBMI inline __m512i Lut256(const __m512i t[4], __m512i v) {
  const __m512i lo = _mm512_permutex2var_epi8(t[0], v, t[1]);
  const __m512i hi = _mm512_permutex2var_epi8(t[2], v, t[3]);
  return _mm512_mask_blend_epi8(_mm512_movepi8_mask(v), lo, hi);
}

// The byte orders that turn 64 pixels (192 bytes in three registers) into grey levels with byte
// multiply-adds, the same arithmetic as KGreyRowAVX2: pick[q] gathers pixels 16 q.. 16 q + 15 as
// (b, g, r, any) from two neighbouring registers, order undoes the lane order of the packs.
struct TGreyPlan {
  alignas(64) uint8_t pick[4][64];
  alignas(64) uint8_t order[64];
  int cr, cg, cb;
};

void MakeGreyPlan(int cr, int cg, int cb, TGreyPlan& G) {
  for (int q = 0; q < 4; ++q)
    for (int i = 0; i < 16; ++i)
      for (int k = 0; k < 4; ++k)
        G.pick[q][4 * i + k] = uint8_t(3 * (16 * q + i) + std::min(k, 2) - (q < 2 ? 0 : 64));
  // After the packs, lane l holds pixels 4 l.. of each group of 16 in turn.
  for (int s = 0; s < 4; ++s)
    for (int l = 0; l < 4; ++l)
      for (int i = 0; i < 4; ++i) G.order[16 * s + 4 * l + i] = uint8_t(16 * l + 4 * s + i);
  G.cr = cr;
  G.cg = cg;
  G.cb = cb;
}

// Equalisation output of pixels x0.. in steps of 64 while the step ends at or before xEnd:
// mode 0 maps the pixel's channels through lft, mode 1 through rgt, mode 2 copies the mean's
// channels (see the decision in _HistAutoEqualize). Reads and writes stay inside the pixels
// done, and each step reads its pixels before writing them, so out may be mid itself. Returns
// the first pixel not done.
struct TGreyVBMI {
  __m512i pick[4], order, wt, one, magic, cap;
};

// min(w / 100, 255) for 16-bit w: (w / 4) * 20972 / 2^19 is exact below 2^16.
TK_VBMI inline __m512i GreyDivVBMI(const TGreyVBMI& G, __m512i w) {
  return _mm512_min_epu16(
      _mm512_srli_epi16(_mm512_mulhi_epu16(_mm512_srli_epi16(w, 2), G.magic), 3), G.cap);
}

TK_VBMI inline __m512i GreyVBMI(const TGreyVBMI& G, const __m512i v[3]) {
  __m512i s[4];
  for (int q = 0; q < 4; ++q) {
    const __m512i b = q < 2 ? _mm512_permutex2var_epi8(v[0], G.pick[q], v[1])
                            : _mm512_permutex2var_epi8(v[1], G.pick[q], v[2]);
    s[q] = _mm512_madd_epi16(_mm512_maddubs_epi16(b, G.wt), G.one);
  }
  const __m512i w01 = _mm512_packus_epi32(s[0], s[1]), w23 = _mm512_packus_epi32(s[2], s[3]);
  // The zero-masking form: the plain one leaves GCC warning about its undefined pass-through.
  return _mm512_maskz_permutexvar_epi8(
      ~__mmask64(0), G.order, _mm512_packus_epi16(GreyDivVBMI(G, w01), GreyDivVBMI(G, w23)));
}

TK_VBMI int KEqualizeRowVBMI(const uint8_t* mid, const uint8_t* mean, const uint8_t* g,
                             const uint8_t* m, uint8_t* out, int x0, int xEnd, const uint8_t* lft,
                             const uint8_t* rgt, const TGreyPlan* plan) {
  TGreyVBMI G{};
  if (plan) {
    for (int q = 0; q < 4; ++q) G.pick[q] = _mm512_load_si512(plan->pick[q]);
    G.order = _mm512_load_si512(plan->order);
    G.wt = _mm512_set1_epi32(plan->cb | plan->cg << 8 | plan->cr << 16);
    G.one = _mm512_set1_epi16(1);
    G.magic = _mm512_set1_epi16(20972);
    G.cap = _mm512_set1_epi16(255);
  }
  __m512i tl[4], tr[4];
  for (int i = 0; i < 4; ++i) {
    tl[i] = _mm512_loadu_si512(lft + 64 * i);
    tr[i] = _mm512_loadu_si512(rgt + 64 * i);
  }
  // Byte i of the j-th 64-byte block of 64 pixels belongs to pixel (64 j + i) / 3.
  alignas(64) uint8_t spread[3][64];
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 64; ++i) spread[j][i] = uint8_t((64 * j + i) / 3);
  __m512i sp[3];
  for (int j = 0; j < 3; ++j) sp[j] = _mm512_load_si512(spread[j]);
  const __m512i one = _mm512_set1_epi8(1), two = _mm512_set1_epi8(2);
  int x = x0;
  for (; x + 64 <= xEnd; x += 64) {
    const int64_t o = int64_t(x) * 3;
    __m512i v[3], a[3];
    for (int j = 0; j < 3; ++j) {
      v[j] = _mm512_loadu_si512(mid + o + 64 * j);
      a[j] = _mm512_loadu_si512(mean + o + 64 * j);
    }
    const __m512i gv = plan ? GreyVBMI(G, v) : _mm512_loadu_si512(g + x);
    const __m512i mv = plan ? GreyVBMI(G, a) : _mm512_loadu_si512(m + x);
    const __m512i L = Lut256(tl, gv), R = Lut256(tr, gv);
    const __mmask64 k0 = _mm512_cmpeq_epi8_mask(L, R) | _mm512_cmplt_epu8_mask(mv, L);
    const __mmask64 k1 = ~k0 & _mm512_cmpgt_epu8_mask(mv, R);
    const __mmask64 k2 = ~k0 & ~k1;
    const __m512i mode =
        _mm512_or_si512(_mm512_maskz_mov_epi8(k1, one), _mm512_maskz_mov_epi8(k2, two));
    for (int j = 0; j < 3; ++j) {
      const __m512i e = _mm512_maskz_permutexvar_epi8(~__mmask64(0), sp[j], mode);
      __m512i r = _mm512_mask_blend_epi8(_mm512_cmpeq_epi8_mask(e, one), Lut256(tl, v[j]),
                                         Lut256(tr, v[j]));
      r = _mm512_mask_blend_epi8(_mm512_cmpeq_epi8_mask(e, two), r, a[j]);
      _mm512_storeu_si512(out + o + 64 * j, r);
    }
  }
  return x;
}
#undef TK_VBMI
#endif

// Equalisation of pixels x0..x1-1 of src into out (which may be src): the pixel's mode from the
// decision table (indexed by its grey level and its mean's, g + 256 m), then each channel byte
// through that mode's table; mode 2 feeds the mean's bytes through the identity. The four-byte
// loads read one byte beyond the pixel, so byte 3 x1 must exist in src and mean.
void KEqualizeRow(const uint8_t* src, const uint8_t* __restrict mean, uint8_t* out,
                  const uint16_t* __restrict idx, const uint8_t* __restrict modeTab,
                  const uint8_t (*__restrict tabs)[256], int x0, int x1) {
  for (int x = x0; x < x1; ++x) {
    const unsigned k = modeTab[idx[x]];
    const uint8_t* s = (k == 2 ? mean : src) + int64_t(x) * 3;
    uint32_t v;
    std::memcpy(&v, s, 4);
    const uint8_t* t = tabs[k];
    const uint16_t lo = uint16_t(t[v & 255] | t[(v >> 8) & 255] << 8);
    uint8_t* p = out + int64_t(x) * 3;
    std::memcpy(p, &lo, 2);
    p[2] = t[(v >> 16) & 255];
  }
}

// Grey levels of a row with the process-wide coefficients: the vectorised kernel when the
// coefficients allow it, the general clamped formula otherwise.
class TGreyRowFn {
public:
  explicit TGreyRowFn(const TGrey& Grey)
      : fGrey(Grey), fFast(Grey.cr >= 0 && Grey.cg >= 0 && Grey.cb >= 0 &&
                           int64_t(Grey.cr) + Grey.cg + Grey.cb <= 257),
        fBytes(fFast && Grey.cr <= 127 && Grey.cg + Grey.cb <= 128) {}
  void operator()(const uint8_t* s, uint8_t* d, int w) const {
    if (fFast) {
      int x = 0;
#if defined(__x86_64__) && defined(__GNUC__)
      if (fBytes && HaveAVX2()) x = KGreyRowAVX2(s, d, w, fGrey.cr, fGrey.cg, fGrey.cb);
#endif
      KGreyRow(s + 3 * int64_t(x), d + x, w - x, uint16_t(fGrey.cr), uint16_t(fGrey.cg),
               uint16_t(fGrey.cb));
      return;
    }
    for (int x = 0; x < w; ++x, s += 3) d[x] = uint8_t(fGrey(s[2], s[1], s[0]));
  }

  // The coefficients fit the byte multiply-adds of the vector kernels.
  bool Bytes() const {
    return fBytes;
  }

private:
  TGrey fGrey;
  bool fFast;
  bool fBytes;
};

// truncate(i * (100 / H)) after row i of H rows.
inline int RowPercent(int i, int H) {
  return int(double(i) * (100.0 / double(H)));
}

} // namespace

// ---- Gain/offset ------------------------------------------------------------------------------

void IEAdjustGainOffset(TIEBitmap& Bitmap, const TIEProgressEvent& OnProgress, void* Sender) {
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  if (pf != ie24RGB && pf != ie48RGB) return;
  const int W = Bitmap.Width(), H = Bitmap.Height();
  if (W <= 0 || H <= 0) return;
  // Channels in storage order: ie24RGB blue, green, red; ie48RGB red, green, blue.
  int mn[3] = {65535, 65535, 65535}, mx[3] = {0, 0, 0};
  uint8_t mn48[48], mx48[48];
  std::fill(std::begin(mn48), std::end(mn48), uint8_t(255));
  std::fill(std::begin(mx48), std::end(mx48), uint8_t(0));
  for (int y = 0; y < H; ++y) {
    if (pf == ie24RGB) {
      RowMinMax24(Bitmap.GetScanLine(y), W, mn48, mx48);
    } else {
      const uint16_t* p = reinterpret_cast<const uint16_t*>(Bitmap.GetScanLine(y));
      for (int x = 0; x < W; ++x, p += 3)
        for (int c = 0; c < 3; ++c) {
          mn[c] = std::min<int>(mn[c], p[c]);
          mx[c] = std::max<int>(mx[c], p[c]);
        }
    }
  }
  if (pf == ie24RGB)
    for (int k = 0; k < 48; ++k) {
      mn[k % 3] = std::min<int>(mn[k % 3], mn48[k]);
      mx[k % 3] = std::max<int>(mx[k % 3], mx48[k]);
    }
  const double A = pf == ie24RGB ? 255.0 : 65535.0;
  double gain[3];
  for (int c = 0; c < 3; ++c) {
    // The span is 0 for a flat channel: stop before any pixel changes.
    if (mx[c] == mn[c]) throw EZeroDivide();
    gain[c] = A / double(mx[c] - mn[c]);
  }
  TIEProcProgress progress(OnProgress, Sender);
  if (pf == ie24RGB) {
    // Per-channel tables; the product is taken in extended precision from the double gain.
    uint8_t lut[3][256];
    for (int c = 0; c < 3; ++c)
      for (int v = 0; v < 256; ++v) {
        const long double t = (long double)(v - mn[c]) * (long double)gain[c];
        lut[c][v] = v < mn[c] || v > mx[c] ? 0 : uint8_t((long long)t);
      }
    for (int y = 0; y < H; ++y) {
      uint8_t* p = Bitmap.GetScanLine(y);
      for (int x = 0; x < W; ++x, p += 3) {
        p[0] = lut[0][p[0]];
        p[1] = lut[1][p[1]];
        p[2] = lut[2][p[2]];
      }
      progress(RowPercent(y, H));
    }
  } else {
    std::vector<uint16_t> lut[3];
    for (int c = 0; c < 3; ++c) {
      lut[c].assign(65536, 0);
      for (int v = mn[c]; v <= mx[c]; ++v)
        lut[c][size_t(v)] = uint16_t((long long)((long double)(v - mn[c]) * (long double)gain[c]));
    }
    for (int y = 0; y < H; ++y) {
      uint16_t* p = reinterpret_cast<uint16_t*>(Bitmap.GetScanLine(y));
      for (int x = 0; x < W; ++x, p += 3) {
        p[0] = lut[0][p[0]];
        p[1] = lut[1][p[1]];
        p[2] = lut[2][p[2]];
      }
      progress(RowPercent(y, H));
    }
  }
}

// ---- Histogram
// ------------------------------------------------------------------------------------

void IERGB2HSL(uint8_t r8, uint8_t g8, uint8_t b8, double& H, double& S, double& L) {
  const double r = r8 / 255.0, g = g8 / 255.0, b = b8 / 255.0;
  const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
  L = (mx + mn) / 2;
  if (mx == mn) {
    S = 0;
    H = 0;
    return;
  }
  const double d = mx - mn;
  S = L < 0.5 ? d / (mx + mn) : d / (2 - mx - mn);
  if (r == mx)
    H = (g - b) / d;
  else if (g != mx)
    H = (r - g) / d + 4;
  else
    H = (b - r) / d + 2;
  H = H / 6;
  if (H < 0) H += 1;
}

void IEGetHistogram(TIEBitmap& Bitmap, int x1, int y1, int x2, int y2, const TIEMask* Mask,
                    unsigned Channels, THistogram& Hist) {
  Hist.fill(THistogramItem{});
  if (Bitmap.PixelFormat() != ie24RGB) return;
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, Bitmap.Width() - 1);
  y2 = std::min(y2, Bitmap.Height() - 1);
  const TGrey GrayOf;
  if (!Mask && Channels == unsigned(hcGray)) {
    // Grey levels a chunk of a row at a time, counted into eight partial tables so that
    // increments of the same level (frequent in smooth areas) do not wait for each other. The
    // rows two ahead are fetched meanwhile.
    if (x1 > x2) return;
    const TGreyRowFn greyRow(GrayOf);
    const int w = x2 - x1 + 1;
    constexpr int kChunk = 512;
    uint8_t g[kChunk];
    std::vector<uint32_t> cnt(8 * 256, 0);
    uint32_t* c = cnt.data();
    for (int y = y1; y <= y2; ++y) {
      const uint8_t* row = Bitmap.GetScanLine(y) + int64_t(x1) * 3;
      const uint8_t* ahead = y + 2 <= y2 ? Bitmap.GetScanLine(y + 2) + int64_t(x1) * 3 : nullptr;
      for (int xa = 0; xa < w; xa += kChunk) {
        const int cw = std::min(kChunk, w - xa);
        greyRow(row + int64_t(xa) * 3, g, cw);
        int x = 0;
        for (; x + 8 <= cw; x += 8) {
          // One line of the row ahead per 64 bytes of this one, spread over the counting.
          if (ahead && x % 32 == 0)
            for (int k = 0; k < 96; k += 64) __builtin_prefetch(ahead + (xa + x) * 3 + k);
          for (int k = 0; k < 8; ++k) ++c[256 * k + g[x + k]];
        }
        for (; x < cw; ++x) ++c[g[x]];
      }
    }
    for (int i = 0; i < 256; ++i) {
      uint32_t t = 0;
      for (int k = 0; k < 8; ++k) t += c[256 * k + i];
      Hist[size_t(i)].Gray = t;
    }
    return;
  }
  if (!Mask && Channels == unsigned(hcRed | hcGreen | hcBlue | hcGray)) {
    // Plain counter arrays (one per channel) keep the increments independent.
    std::vector<uint32_t> cnt(4 * 256, 0);
    uint32_t *cr = cnt.data(), *cg = cr + 256, *cb = cg + 256, *cy = cb + 256;
    for (int y = y1; y <= y2; ++y) {
      const uint8_t* p = Bitmap.GetScanLine(y) + int64_t(x1) * 3;
      for (int x = x1; x <= x2; ++x, p += 3) {
        ++cr[p[2]];
        ++cg[p[1]];
        ++cb[p[0]];
        ++cy[GrayOf(p[2], p[1], p[0])];
      }
    }
    for (int i = 0; i < 256; ++i) {
      Hist[size_t(i)].R = cr[i];
      Hist[size_t(i)].G = cg[i];
      Hist[size_t(i)].B = cb[i];
      Hist[size_t(i)].Gray = cy[i];
    }
    return;
  }
  for (int y = y1; y <= y2; ++y) {
    const uint8_t* p = Bitmap.GetScanLine(y) + int64_t(x1) * 3;
    for (int x = x1; x <= x2; ++x, p += 3) {
      if (Mask && !Mask->GetPixel(x, y)) continue;
      if (Channels & hcRed) ++Hist[p[2]].R;
      if (Channels & hcGreen) ++Hist[p[1]].G;
      if (Channels & hcBlue) ++Hist[p[0]].B;
      if (Channels & hcGray) ++Hist[size_t(GrayOf(p[2], p[1], p[0]))].Gray;
      if (Channels & hcHue) {
        double h, s, l;
        IERGB2HSL(p[2], p[1], p[0], h, s, l);
        ++Hist[size_t(std::min(255, int(h * 255)))].Hue;
      }
    }
  }
}

// ---- Equalisation -----------------------------------------------------------------------------

void IEHistEqualizeTables(const THistogram& Hist, double PixelCount, int Lft[256], int Rgt[256]) {
  const double avg = PixelCount / 256.0;
  int i = 0;
  double acc = 0;
  for (int g = 0; g < 256; ++g) {
    Lft[g] = Clamp255(i);
    acc += Hist[size_t(g)].Gray;
    while (acc > avg) {
      acc -= avg;
      ++i;
    }
    Rgt[g] = Clamp255(i);
  }
}

namespace {

// Bands the equalisation's rows are shared out in: the setting, or one per processor for a
// rectangle of a megapixel or more; at most one per row.
int EqualizeBands(int Width, int Rows) {
  int n = IEGlobalSettings().ProcessingThreads;
  if (n <= 0) n = int64_t(Width) * Rows >= (int64_t(1) << 20) ? IEProcessorCount() : 1;
  return std::clamp(n, 1, std::max(1, Rows));
}

} // namespace

void _HistAutoEqualize(TIEBitmap& Bitmap, int x1, int y1, int x2, int y2,
                       const TIEProgressEvent& OnProgress, void* Sender) {
  if (Bitmap.PixelFormat() != ie24RGB) return;
  const int W = Bitmap.Width(), H = Bitmap.Height();
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, W);
  y2 = std::min(y2, H);
  if (x1 >= x2 || y1 >= y2) return;
  THistogram hist;
  // Only the grey counts decide the tables.
  IEGetHistogram(Bitmap, 0, 0, W - 1, H - 1, nullptr, hcGray, hist);
  int Lft[256], Rgt[256];
  IEHistEqualizeTables(hist, double(W) * double(H), Lft, Rgt);

  // The decision depends only on the pixel's grey level g and its mean's m: 0 takes Lft of each
  // channel, 1 Rgt of each channel, 2 the mean colour. The table is indexed by g + 256 m. Byte
  // tables per mode; mode 2 maps the mean's channels through the identity.
  std::vector<uint8_t> modeTab(256 * 256);
  for (int m = 0; m < 256; ++m)
    for (int g = 0; g < 256; ++g)
      modeTab[size_t(m) * 256 + size_t(g)] =
          uint8_t(Lft[g] == Rgt[g] || m < Lft[g] ? 0 : (m > Rgt[g] ? 1 : 2));
  uint8_t tabs[3][256];
  for (int i = 0; i < 256; ++i) {
    tabs[0][i] = uint8_t(Lft[i]);
    tabs[1][i] = uint8_t(Rgt[i]);
    tabs[2][i] = uint8_t(i);
  }

  // Every output pixel depends on the original rows y - 1, y and y + 1 only. Before row y is
  // written, the columns it reads are copied aside; that copy is the pixels' source and, for
  // row y + 1, the original row above. The row below is still untouched in the image.
  const TGreyRowFn greyRow(TGrey{});
  const int64_t n = int64_t(W) * 3;
  TIEProcProgress progress(OnProgress, Sender);
#if defined(__x86_64__) && defined(__GNUC__)
  const bool vbmi = HaveVBMI();
  // With AVX-512 the kernel takes the grey levels of its pixels and means itself.
  TGreyPlan plan;
  const TGreyPlan* greyPlan = nullptr;
  const TGrey coefs;
  if (vbmi && greyRow.Bytes()) {
    MakeGreyPlan(coefs.cr, coefs.cg, coefs.cb, plan);
    greyPlan = &plan;
  }
  // The shuffle lookups take mode 1's Rgt[v] as Lft[v + 1]; the tables built above always
  // satisfy it, the check keeps the kernel honest if their rule changes.
  bool shifted = Lft[0] == 0;
  for (int i = 1; i < 256; ++i) shifted = shifted && Lft[i] == Rgt[i - 1];
  const bool avx2 = !vbmi && shifted && HaveAVX2();
  TShufTable lftShuf, rgtShuf;
  if (avx2) {
    MakeShufTable(tabs[0], lftShuf);
    MakeShufTable(tabs[1], rgtShuf);
  }
  // The AVX2 kernel likewise takes the grey levels itself when the coefficients fit its bytes.
  const int avx2Coef[3] = {coefs.cr, coefs.cg, coefs.cb};
  const int* avx2Grey = avx2 && greyRow.Bytes() ? avx2Coef : nullptr;
  const bool kernelGrey = greyPlan || avx2Grey;
  const bool vecMean = HaveAVX2();
#else
  const bool kernelGrey = false;
#endif
  // The rows are taken in chunks of pixels, so that a chunk's means and grey levels stay in the
  // first-level cache between the steps. A multiple of the vector kernels' steps.
  constexpr int kChunk = 256;
  // Slack after the row copies and the chunk's means: the kernels read a few bytes beyond the
  // pixels they do.
  constexpr size_t kPad = 64;
  // Columns read: the rectangle and one pixel either side, inside the image.
  const int xa = std::max(x1 - 1, 0), xb = std::min(x2 + 1, W);

  // Rows ya..yb - 1 of the rectangle. Above is the original row ya - 1 (ya itself at the top of
  // the image); Below, when not null, the original row yb, which another band is writing.
  auto band = [&](int ya, int yb, const uint8_t* Above, const uint8_t* Below, bool Report) {
    std::vector<uint8_t> rowA(size_t(n) + kPad), rowB(size_t(n) + kPad);
    uint8_t *cur = rowA.data(), *prev = rowB.data();
    // Column sums: in order, or split by parity into two halves of kHalf words.
    constexpr size_t kHalf = 3 * size_t(kChunk) / 2 + 24;
    std::vector<uint16_t> sum(2 * kHalf);
    std::vector<uint8_t> mean(3 * size_t(kChunk) + kPad);
    std::vector<uint8_t> gp(static_cast<size_t>(kChunk)), gm(gp.size());
    std::vector<uint16_t> idx(static_cast<size_t>(kChunk));
    std::vector<uint8_t> sc(3 * size_t(kChunk));
    const uint8_t* up = Above;
    for (int y = ya; y < yb; ++y) {
      uint8_t* mid = Bitmap.GetScanLine(y);
      std::memcpy(cur + int64_t(xa) * 3, mid + int64_t(xa) * 3, size_t(xb - xa) * 3);
      if (up == mid) up = cur; // the top row stands in for its own upper neighbour
      const uint8_t* down =
          y + 1 >= H ? cur : (y + 1 == yb && Below ? Below : Bitmap.GetScanLine(y + 1));
      // The row after next, fetched a chunk at a time while this one is worked on.
      const uint8_t* ahead = y + 2 < yb ? Bitmap.GetScanLine(y + 2) : nullptr;
      for (int c0 = x1; c0 < x2; c0 += kChunk) {
        const int cw = std::min(kChunk, x2 - c0);
        if (ahead)
          for (int64_t i = 0; i < int64_t(cw) * 3; i += 64) __builtin_prefetch(ahead + c0 * 3 + i);
        // Column sums of bytes i0 - 3 .. i1 + 2; the first and last pixel replicate themselves
        // as their outer neighbour.
        const int64_t i0 = int64_t(c0) * 3, i1 = i0 + int64_t(cw) * 3, a = i0 - 3;
        const int64_t lo = std::max<int64_t>(a, 0), hi = std::min(i1 + 3, n);
#if defined(__x86_64__) && defined(__GNUC__)
        if (vecMean)
          KMeanChunkAVX2(up, cur, down, n, i0, i1, sum.data(), sum.data() + kHalf, mean.data());
        else
#endif
        {
          KColumnSum(up + lo, cur + lo, down + lo, sum.data() + (lo - a), hi - lo);
          for (int64_t j = lo - a - 1; j >= 0; --j) sum[size_t(j)] = sum[size_t(j) + 3];
          for (int64_t j = hi - a; j < i1 + 3 - a; ++j) sum[size_t(j)] = sum[size_t(j) - 3];
          KMeanRow(sum.data(), mean.data(), i1 - i0);
        }

        const uint8_t* src = cur + i0;
        uint8_t* out = mid + i0;
        if (!kernelGrey) {
          greyRow(src, gp.data(), cw);
          greyRow(mean.data(), gm.data(), cw);
        }
        int x = 0;
#if defined(__x86_64__) && defined(__GNUC__)
        if (vbmi)
          x = KEqualizeRowVBMI(src, mean.data(), gp.data(), gm.data(), out, 0, cw, tabs[0], tabs[1],
                               greyPlan);
        else if (avx2)
          x = (tabs[0][255] == tabs[1][255]
                   ? KEqualizeAVX2<false>
                   : KEqualizeAVX2<true>)(src, mean.data(), out, cw, gp.data(), gm.data(),
                                          sc.data(), lftShuf, rgtShuf, tabs[1][255], avx2Grey);
#endif
        if (x < cw) {
          if (kernelGrey) {
            greyRow(src + int64_t(x) * 3, gp.data() + x, cw - x);
            greyRow(mean.data() + int64_t(x) * 3, gm.data() + x, cw - x);
          }
          KIndexRow(gp.data() + x, gm.data() + x, idx.data() + x, cw - x);
          KEqualizeRow(src, mean.data(), out, idx.data(), modeTab.data(), tabs, x, cw);
        }
      }
      up = cur;
      std::swap(cur, prev);
      if (Report) progress(ieproc::RowProgress(y, ya, yb));
    }
  };

  // Bands of rows on several processors: each band starts from copies of the original rows
  // around its upper edge, which the band above writes meanwhile, so the pixels are the same
  // whatever the count. The caller's thread takes the first band and reports the progress.
  const int bands = EqualizeBands(x2 - x1, y2 - y1);
  if (bands <= 1) {
    band(y1, y2, Bitmap.GetScanLine(y1 > 0 ? y1 - 1 : y1), nullptr, true);
    return;
  }
  std::vector<int> edges(size_t(bands) + 1);
  for (int k = 0; k <= bands; ++k) edges[size_t(k)] = y1 + int(int64_t(y2 - y1) * k / bands);
  // Per band from the second: the original rows edges[k] - 1 and edges[k].
  std::vector<std::vector<uint8_t>> saved(size_t(bands) * 2);
  for (int k = 1; k < bands; ++k)
    for (int j = 0; j < 2; ++j) {
      const uint8_t* r = Bitmap.GetScanLine(edges[size_t(k)] - 1 + j);
      saved[size_t(k) * 2 + size_t(j)].assign(r, r + n);
    }
  std::vector<std::exception_ptr> failed(static_cast<size_t>(bands));
  auto run = [&](int k) {
    try {
      const int ya = edges[size_t(k)], yb = edges[size_t(k) + 1];
      const uint8_t* above =
          k == 0 ? Bitmap.GetScanLine(y1 > 0 ? y1 - 1 : y1) : saved[size_t(k) * 2].data();
      const uint8_t* below = k + 1 < bands ? saved[size_t(k + 1) * 2 + 1].data() : nullptr;
      band(ya, yb, above, below, k == 0);
    } catch (...) {
      failed[size_t(k)] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> workers;
    std::vector<int> inline_;
    for (int k = 1; k < bands; ++k) {
      try {
        workers.emplace_back(run, k);
      } catch (const std::system_error&) {
        inline_.push_back(k); // no thread to be had: this one runs here
      }
    }
    run(0);
    for (int k : inline_) run(k);
  } // joins
  for (const auto& e : failed)
    if (e) std::rethrow_exception(e);
}

// ---- White balance
// --------------------------------------------------------------------------------

void IEGetAverageValues(TIEBitmap& Bitmap, double Averages[3]) {
  Averages[0] = Averages[1] = Averages[2] = 0;
  const int W = Bitmap.Width(), H = Bitmap.Height();
  if (Bitmap.PixelFormat() != ie24RGB || W <= 0 || H <= 0) return;
  uint64_t sum[3] = {0, 0, 0};
  for (int y = 0; y < H; ++y) {
    // 48-byte blocks: byte k belongs to channel k mod 3 (a row of 6000 pixels stays far below
    // the 32-bit range per lane).
    const uint8_t* p = Bitmap.GetScanLine(y);
    const int64_t n = int64_t(W) * 3;
    uint32_t lanes[48] = {};
    int64_t i = 0;
    for (; i + 48 <= n; i += 48)
      for (int k = 0; k < 48; ++k) lanes[k] += p[i + k];
    for (; i < n; ++i) sum[i % 3] += p[i];
    for (int k = 0; k < 48; ++k) sum[k % 3] += lanes[k];
  }
  const double n = double(W) * double(H);
  for (int c = 0; c < 3; ++c) Averages[c] = double(sum[c]) / n;
}

void IEApplyCoefficients(TIEBitmap& Bitmap, const double Coef[3], void* Sender,
                         const TIEProgressEvent& OnProgress) {
  if (Bitmap.PixelFormat() != ie24RGB) return;
  uint8_t lut[3][256];
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 256; ++i) {
      const double v = std::trunc(i * Coef[c]);
      lut[c][i] = uint8_t(v < 0 ? 0 : (v > 255 ? 255 : int(v)));
    }
  const int W = Bitmap.Width(), H = Bitmap.Height();
  TIEProcProgress progress(OnProgress, Sender);
  for (int y = 0; y < H; ++y) {
    uint8_t* p = Bitmap.GetScanLine(y);
    for (int x = 0; x < W; ++x, p += 3) {
      p[0] = lut[0][p[0]];
      p[1] = lut[1][p[1]];
      p[2] = lut[2][p[2]];
    }
    progress(RowPercent(y, H));
  }
}

void IEWhiteBalance_GrayWorld(TIEBitmap& Bitmap, void* Sender, const TIEProgressEvent& OnProgress) {
  double a[3];
  IEGetAverageValues(Bitmap, a);
  const double M = std::max({0.0, a[0], a[1], a[2]});
  double c[3];
  for (int k = 0; k < 3; ++k) c[k] = a[k] == 0 ? 1.0 : M / a[k];
  IEApplyCoefficients(Bitmap, c, Sender, OnProgress);
}

bool IEIsWhiteCandidate(uint8_t r, uint8_t g, uint8_t b) {
  double h, s, l;
  IERGB2HSL(r, g, b, h, s, l);
  if (!(s < 0.3 && l > 0.7)) return false;
  const bool banned =
      (h >= 0.01 && h <= 0.04) || (h >= 0.35 && h <= 0.50) || (h >= 0.57 && h <= 0.59);
  return !banned;
}

void IEWhiteBalance_2(TIEBitmap& Bitmap, void* Sender, const TIEProgressEvent& OnProgress) {
  if (Bitmap.PixelFormat() != ie24RGB) return;
  // Candidate decision per distinct colour would need 16M entries; a small cache per row run
  // is enough since photographs repeat colours locally.
  double sum[3] = {0, 0, 0};
  int64_t count = 0;
  const int W = Bitmap.Width(), H = Bitmap.Height();
  for (int y = 0; y < H; ++y) {
    const uint8_t* p = Bitmap.GetScanLine(y);
    uint32_t lastKey = 0xFFFFFFFF;
    bool lastAns = false;
    for (int x = 0; x < W; ++x, p += 3) {
      // Lightness above 0.7 needs max + min > 357: a cheap reject before the HSL conversion.
      const int mx = std::max({p[0], p[1], p[2]}), mn = std::min({p[0], p[1], p[2]});
      if (mx + mn <= 357) continue;
      const uint32_t key = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
      if (key != lastKey) {
        lastKey = key;
        lastAns = IEIsWhiteCandidate(p[2], p[1], p[0]);
      }
      if (lastAns) {
        sum[0] += p[0];
        sum[1] += p[1];
        sum[2] += p[2];
        ++count;
      }
    }
  }
  double c[3];
  for (int k = 0; k < 3; ++k) {
    const double w = count > 0 ? sum[k] / double(count) : 255.0;
    c[k] = 255.0 / w;
  }
  IEApplyCoefficients(Bitmap, c, Sender, OnProgress);
}
