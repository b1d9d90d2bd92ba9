// Pixel-format conversions of TIEBitmap, the per-pixel accessors, Fill, CheckFormat and the
// row colour-space conversion IEDefaultConvertColorFunction.
//
// Every conversion walks rows. Formats other than ie24RGB are first decoded one row at a time into
// TRGB (the same mapping as GetPixels) and then encoded with the ie24RGB rules, except for a few
// pairs converted directly to keep 16-bit precision (ie16g <-> ie48RGB/ie32f).
//
// There is no colour-management engine: CMYK and CIELab always use the plain formulas below, also
// when EnableCMS or UseCMYKProfile are on (no built-in CMYK profile is shipped).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "imageio/iebitmap.h"
#include "imageio/ioparams.h"
#include "imageio/neurquant.h"

namespace {

struct TGreyCoefs {
  int r, g, b;
};

TGreyCoefs GreyCoefs() {
  const auto& s = IEGlobalSettings();
  return {s.RedToGrayCoef, s.GreenToGrayCoef, s.BlueToGrayCoef};
}

inline uint8_t ClampByte(int v) {
  return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

inline uint8_t GreyOf(const TRGB& p, const TGreyCoefs& c) {
  return ClampByte((p.r * c.r + p.g * c.g + p.b * c.b) / 100);
}

// Float to integer without undefined behaviour for NaN or out-of-range values.
inline int ClampToInt(double v, int lo, int hi) {
  if (!(v >= lo)) return lo;
  if (v > hi) return hi;
  return int(v);
}

// The 8 x 8 ordered-dither matrix; the conversion reads it as M[column mod 8][row mod 8].
constexpr uint8_t kBayer[8][8] = {{0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
                                  {12, 44, 4, 36, 14, 46, 6, 38}, {60, 28, 52, 20, 62, 30, 54, 22},
                                  {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
                                  {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21}};

// ---- sRGB (D65) <-> CIELab ----------------------------------------------------------------------

const std::array<double, 256>& SRGBToLinear() {
  static const std::array<double, 256> table = [] {
    std::array<double, 256> t{};
    for (int i = 0; i < 256; ++i) {
      const double c = i / 255.0;
      t[size_t(i)] = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    }
    return t;
  }();
  return table;
}

inline double LinearToSRGB(double c) {
  c = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
  return c * 255.0;
}

constexpr double kXn = 0.95047, kYn = 1.0, kZn = 1.08883;
constexpr double kDelta = 6.0 / 29.0;

inline double LabF(double t) {
  return t > kDelta * kDelta * kDelta ? std::cbrt(t) : t / (3 * kDelta * kDelta) + 4.0 / 29.0;
}
inline double LabFInv(double t) {
  return t > kDelta ? t * t * t : 3 * kDelta * kDelta * (t - 4.0 / 29.0);
}

} // namespace

// ---- Single-pixel colour conversions ------------------------------------------------------------

// Stored CMYK values are complements of ink amounts: 255 means no ink, k = 0 full black.
TCMYK IERGB2CMYK(TRGB c) {
  const int k = std::max({c.r, c.g, c.b});
  if (k == 0) return TCMYK{255, 255, 255, 0};
  return TCMYK{uint8_t(c.r * 255 / k), uint8_t(c.g * 255 / k), uint8_t(c.b * 255 / k), uint8_t(k)};
}

TRGB IECMYK2RGB(TCMYK c) {
  return CreateRGB(uint8_t(c.c * c.k / 255), uint8_t(c.m * c.k / 255), uint8_t(c.y * c.k / 255));
}

// L is stored scaled to 0..255 (L * 255 / 100); a and b as signed bytes.
TCIELab IERGB2CIELAB(TRGB c) {
  const auto& lin = SRGBToLinear();
  const double r = lin[c.r], g = lin[c.g], b = lin[c.b];
  const double x = 0.4124564 * r + 0.3575761 * g + 0.1804375 * b;
  const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
  const double z = 0.0193339 * r + 0.1191920 * g + 0.9503041 * b;
  const double fx = LabF(x / kXn), fy = LabF(y / kYn), fz = LabF(z / kZn);
  const double L = 116 * fy - 16, A = 500 * (fx - fy), B = 200 * (fy - fz);
  TCIELab o;
  o.l = uint8_t(ClampToInt(std::lround(L * 255.0 / 100.0), 0, 255));
  o.a = int8_t(ClampToInt(std::lround(A), -128, 127));
  o.b = int8_t(ClampToInt(std::lround(B), -128, 127));
  return o;
}

TRGB IECIELAB2RGB(TCIELab c) {
  const double L = c.l * 100.0 / 255.0;
  const double fy = (L + 16) / 116, fx = fy + c.a / 500.0, fz = fy - c.b / 200.0;
  const double x = kXn * LabFInv(fx), y = kYn * LabFInv(fy), z = kZn * LabFInv(fz);
  const double r = 3.2404542 * x - 1.5371385 * y - 0.4985314 * z;
  const double g = -0.9692660 * x + 1.8760108 * y + 0.0415560 * z;
  const double b = 0.0556434 * x - 0.2040259 * y + 1.0572252 * z;
  auto enc = [](double v) {
    return uint8_t(ClampToInt(std::round(LinearToSRGB(std::clamp(v, 0.0, 1.0))), 0, 255));
  };
  return CreateRGB(enc(r), enc(g), enc(b));
}

// Full-range YCbCr (as in JFIF).
TRGB IEYCbCr2RGB(uint8_t Y, uint8_t Cb, uint8_t Cr) {
  const double cb = Cb - 128.0, cr = Cr - 128.0;
  auto c = [](double v) { return uint8_t(ClampToInt(std::round(v), 0, 255)); };
  return CreateRGB(c(Y + 1.402 * cr), c(Y - 0.344136 * cb - 0.714136 * cr), c(Y + 1.772 * cb));
}

namespace {

// ---- Row kernels of the hot conversions ---------------------------------------------------------
// Written over plain byte arrays so that they vectorise; this section is compiled at the higher
// optimisation level whatever the build type, since these loops decide the conversion speed.
// On x86-64 each kernel also gets an AVX2 version, chosen at load time on processors that have it.
// (The optimisation pragmas are GCC's own; other compilers build the section at the build's level.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("O3")
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#define TK_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define TK_KERNEL
#endif

// Grey of ie24RGB pixels (blue, green, red bytes), for coefficients summing to at most 100.
TK_KERNEL void KGreyRow(const uint8_t* __restrict s, uint8_t* __restrict d, int w, unsigned cr,
                        unsigned cg, unsigned cb) {
  for (int x = 0; x < w; ++x)
    d[x] = uint8_t((s[3 * x + 2] * cr + s[3 * x + 1] * cg + s[3 * x] * cb) / 100u);
}

TK_KERNEL void KTo48Row(const uint8_t* __restrict s, uint16_t* __restrict d, int w) {
  for (int x = 0; x < w; ++x) {
    d[3 * x] = uint16_t(s[3 * x + 2] * 257u);
    d[3 * x + 1] = uint16_t(s[3 * x + 1] * 257u);
    d[3 * x + 2] = uint16_t(s[3 * x] * 257u);
  }
}

TK_KERNEL void KTo32Row(const uint8_t* __restrict s, uint8_t* __restrict d, int w) {
  for (int x = 0; x < w; ++x) {
    d[4 * x] = s[3 * x];
    d[4 * x + 1] = s[3 * x + 1];
    d[4 * x + 2] = s[3 * x + 2];
    d[4 * x + 3] = 255;
  }
}

// Channel sums of one ie24RGB row.
TK_KERNEL void KSumRow(const uint8_t* __restrict s, int w, uint64_t& r, uint64_t& g, uint64_t& b) {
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
TK_KERNEL void KPackBits(const uint8_t* __restrict m, uint8_t* __restrict d, int w) {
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

TK_KERNEL void KThresholdMask(const uint8_t* __restrict g, uint8_t* __restrict m, int w,
                              uint8_t t) {
  for (int x = 0; x < w; ++x) m[x] = g[x] >= t;
}

// White where the matrix entry of the column is below grey div 4 (thr: this row's entries
// repeated across the width).
TK_KERNEL void KOrderedMask(const uint8_t* __restrict g, const uint8_t* __restrict thr,
                            uint8_t* __restrict m, int w) {
  for (int x = 0; x < w; ++x) m[x] = thr[x] < (g[x] >> 2);
}

#undef TK_KERNEL
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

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

// ---- Row decoding (any format -> TRGB) and encoding (TRGB -> format) ----------------------------

// Grey stretch between the buffer's black and white values (both 0: none).
struct TStretch {
  bool on = false;
  double black = 0, scale = 1;
};

TStretch StretchOf(const TIEBitmap& b) {
  TStretch s;
  if ((b.fBlackValue != 0 || b.fWhiteValue != 0) && b.fWhiteValue != b.fBlackValue &&
      std::isfinite(b.fBlackValue) && std::isfinite(b.fWhiteValue)) {
    s.on = true;
    s.black = b.fBlackValue;
    s.scale = 255.0 / (b.fWhiteValue - b.fBlackValue);
  }
  return s;
}

void DecodeRow(const TIEBitmap& src, const uint8_t* in, TRGB* out, int w, const TStretch& st) {
  switch (src.PixelFormat()) {
  case ie1g:
    for (int x = 0; x < w; ++x) {
      const uint8_t v = (in[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
      out[x] = TRGB{v, v, v};
    }
    break;
  case ie8p: {
    const auto& pal = src.fRGBPalette;
    for (int x = 0; x < w; ++x) out[x] = in[x] < pal.size() ? pal[in[x]] : TRGB{};
    break;
  }
  case ie8g:
    for (int x = 0; x < w; ++x) {
      const uint8_t v = st.on ? uint8_t(ClampToInt((in[x] - st.black) * st.scale, 0, 255)) : in[x];
      out[x] = TRGB{v, v, v};
    }
    break;
  case ie16g: {
    const uint16_t* p = reinterpret_cast<const uint16_t*>(in);
    for (int x = 0; x < w; ++x) {
      const uint8_t v =
          st.on ? uint8_t(ClampToInt((p[x] - st.black) * st.scale, 0, 255)) : uint8_t(p[x] >> 8);
      out[x] = TRGB{v, v, v};
    }
    break;
  }
  case ie24RGB:
    std::memcpy(out, in, size_t(w) * 3);
    break;
  case ie32f: {
    const float* p = reinterpret_cast<const float*>(in);
    for (int x = 0; x < w; ++x) {
      const uint8_t v = uint8_t(ClampToInt(double(p[x]) * 255.0, 0, 255));
      out[x] = TRGB{v, v, v};
    }
    break;
  }
  case ieCMYK: {
    const TCMYK* p = reinterpret_cast<const TCMYK*>(in);
    for (int x = 0; x < w; ++x) out[x] = IECMYK2RGB(p[x]);
    break;
  }
  case ie48RGB: {
    const TRGB48* p = reinterpret_cast<const TRGB48*>(in);
    for (int x = 0; x < w; ++x)
      out[x] = CreateRGB(uint8_t(p[x].r >> 8), uint8_t(p[x].g >> 8), uint8_t(p[x].b >> 8));
    break;
  }
  case ieCIELab: {
    const TCIELab* p = reinterpret_cast<const TCIELab*>(in);
    for (int x = 0; x < w; ++x) out[x] = IECIELAB2RGB(p[x]);
    break;
  }
  case ie32RGB: {
    const TRGBA* p = reinterpret_cast<const TRGBA*>(in);
    for (int x = 0; x < w; ++x) out[x] = TRGB{p[x].b, p[x].g, p[x].r};
    break;
  }
  default:
    std::memset(static_cast<void*>(out), 0, size_t(w) * 3);
    break;
  }
}

// ie24RGB rules for every target except ie1g and ie8p.
void EncodeRow(const TRGB* in, uint8_t* out, int w, TIEPixelFormat f, const TGreyCoefs& c,
               bool stream = false) {
  switch (f) {
  case ie8g:
    if (c.r >= 0 && c.g >= 0 && c.b >= 0 && c.r + c.g + c.b <= 100) {
      KGreyRow(reinterpret_cast<const uint8_t*>(in), out, w, unsigned(c.r), unsigned(c.g),
               unsigned(c.b));
    } else {
      for (int x = 0; x < w; ++x) out[x] = GreyOf(in[x], c);
    }
    break;
  case ie16g: {
    uint16_t* p = reinterpret_cast<uint16_t*>(out);
    for (int x = 0; x < w; ++x)
      p[x] = uint16_t((unsigned(in[x].r) * 257 * 212 + unsigned(in[x].g) * 257 * 713 +
                       unsigned(in[x].b) * 257 * 75) /
                      1000);
    break;
  }
  case ie24RGB:
    std::memcpy(out, in, size_t(w) * 3);
    break;
  case ie32f: {
    float* p = reinterpret_cast<float*>(out);
    for (int x = 0; x < w; ++x)
      p[x] = float((in[x].r * 0.2126 + in[x].g * 0.7152 + in[x].b * 0.0722) / 255.0);
    break;
  }
  case ieCMYK: {
    TCMYK* p = reinterpret_cast<TCMYK*>(out);
    for (int x = 0; x < w; ++x) p[x] = IERGB2CMYK(in[x]);
    break;
  }
  case ie48RGB:
    To48Row(reinterpret_cast<const uint8_t*>(in), out, w, stream);
    break;
  case ieCIELab: {
    TCIELab* p = reinterpret_cast<TCIELab*>(out);
    for (int x = 0; x < w; ++x) p[x] = IERGB2CIELAB(in[x]);
    break;
  }
  case ie32RGB:
    To32Row(reinterpret_cast<const uint8_t*>(in), out, w, stream);
    break;
  default:
    break;
  }
}

// Source rows as TRGB: ie24RGB rows are used in place, others are decoded into a scratch row.
class TRGBRows {
public:
  explicit TRGBRows(const TIEBitmap& Src) : fSrc(Src), fStretch(StretchOf(Src)) {
    if (Src.PixelFormat() != ie24RGB) fBuf.resize(size_t(Src.Width()));
  }
  const TRGB* Row(int y) {
    const uint8_t* in = fSrc.GetScanLine(y);
    if (fBuf.empty()) return reinterpret_cast<const TRGB*>(in);
    DecodeRow(fSrc, in, fBuf.data(), fSrc.Width(), fStretch);
    return fBuf.data();
  }

private:
  const TIEBitmap& fSrc;
  TStretch fStretch;
  std::vector<TRGB> fBuf;
};

// Direct conversions that keep 16-bit precision. False when the pair has none.
bool ConvertDirect(const TIEBitmap& src, TIEBitmap& dst) {
  const TIEPixelFormat sf = src.PixelFormat(), df = dst.PixelFormat();
  const int w = src.Width(), h = src.Height();
  if (sf == ie16g && df == ie48RGB) {
    for (int y = 0; y < h; ++y) {
      const uint16_t* s = reinterpret_cast<const uint16_t*>(src.GetScanLine(y));
      TRGB48* d = reinterpret_cast<TRGB48*>(dst.GetScanLine(y));
      for (int x = 0; x < w; ++x) d[x] = TRGB48{s[x], s[x], s[x]};
    }
    return true;
  }
  if (sf == ie48RGB && df == ie16g) {
    for (int y = 0; y < h; ++y) {
      const TRGB48* s = reinterpret_cast<const TRGB48*>(src.GetScanLine(y));
      uint16_t* d = reinterpret_cast<uint16_t*>(dst.GetScanLine(y));
      for (int x = 0; x < w; ++x)
        d[x] = uint16_t((unsigned(s[x].r) * 212 + unsigned(s[x].g) * 713 + unsigned(s[x].b) * 75) /
                        1000);
    }
    return true;
  }
  if (sf == ie16g && df == ie32f) {
    for (int y = 0; y < h; ++y) {
      const uint16_t* s = reinterpret_cast<const uint16_t*>(src.GetScanLine(y));
      float* d = reinterpret_cast<float*>(dst.GetScanLine(y));
      for (int x = 0; x < w; ++x) d[x] = float(s[x] / 65535.0);
    }
    return true;
  }
  if (sf == ie32f && df == ie16g) {
    for (int y = 0; y < h; ++y) {
      const float* s = reinterpret_cast<const float*>(src.GetScanLine(y));
      uint16_t* d = reinterpret_cast<uint16_t*>(dst.GetScanLine(y));
      for (int x = 0; x < w; ++x)
        d[x] = uint16_t(ClampToInt(double(s[x]) * 65535.0 + 0.5, 0, 65535));
    }
    return true;
  }
  return false;
}

// Encodes one TRGB into the bytes of one pixel of format f (not ie1g/ie8p). Returns its size.
int EncodePixel(TRGB v, TIEPixelFormat f, uint8_t* out) {
  EncodeRow(&v, out, 1, f, GreyCoefs());
  if (f == ie8g) out[0] = GreyOf(v, GreyCoefs());
  return IEPixelFormatBits(f) / 8;
}

int NearestPaletteIndex(const std::vector<TRGB>& pal, int used, TRGB v) {
  const int n = std::min<int>(used, int(pal.size()));
  int best = 0, bestD = 1 << 30;
  for (int i = 0; i < n; ++i) {
    const int dr = pal[size_t(i)].r - v.r, dg = pal[size_t(i)].g - v.g, db = pal[size_t(i)].b - v.b;
    const int d = dr * dr + dg * dg + db * db;
    if (d < bestD) {
      bestD = d;
      best = i;
      if (d == 0) break;
    }
  }
  return best;
}

} // namespace

// ---- Conversions --------------------------------------------------------------------------------

void TIEBitmap::ConvertDitheredTo1g(TIEBitmap& Source) {
  const int w = fWidth, h = fHeight;
  const TGreyCoefs c = GreyCoefs();
  const bool plainCoefs = c.r >= 0 && c.g >= 0 && c.b >= 0 && c.r + c.g + c.b <= 100;
  TRGBRows rows(Source);
  std::vector<uint8_t> grey(static_cast<size_t>(w)), mask(static_cast<size_t>(w));
  auto greyRow = [&](int y) {
    const TRGB* p = rows.Row(y);
    if (plainCoefs)
      KGreyRow(reinterpret_cast<const uint8_t*>(p), grey.data(), w, unsigned(c.r), unsigned(c.g),
               unsigned(c.b));
    else
      for (int x = 0; x < w; ++x) grey[size_t(x)] = GreyOf(p[x], c);
  };
  switch (fDefaultDitherMethod) {
  case ieOrdered: {
    // The matrix entries of each row, repeated across the width, for the eight row phases.
    std::vector<uint8_t> thr(static_cast<size_t>(w) * 8);
    for (int ry = 0; ry < 8; ++ry)
      for (int x = 0; x < w; ++x) thr[size_t(ry) * size_t(w) + size_t(x)] = kBayer[x & 7][ry];
    for (int y = 0; y < h; ++y) {
      greyRow(y);
      KOrderedMask(grey.data(), thr.data() + size_t(y & 7) * size_t(w), mask.data(), w);
      KPackBits(mask.data(), GetScanLine(y), w);
    }
    break;
  }
  case ieDithering: {
    // Floyd-Steinberg error diffusion around mid grey.
    std::vector<int> err(static_cast<size_t>(w) + 2, 0), next(static_cast<size_t>(w) + 2, 0);
    for (int y = 0; y < h; ++y) {
      greyRow(y);
      std::fill(next.begin(), next.end(), 0);
      for (int x = 0; x < w; ++x) {
        const int v = grey[size_t(x)] + err[size_t(x) + 1] / 16;
        const bool white = v >= 128;
        mask[size_t(x)] = white;
        const int e = v - (white ? 255 : 0);
        err[size_t(x) + 2] += e * 7;
        next[size_t(x)] += e * 3;
        next[size_t(x) + 1] += e * 5;
        next[size_t(x) + 2] += e;
      }
      std::swap(err, next);
      KPackBits(mask.data(), GetScanLine(y), w);
    }
    break;
  }
  default: {
    // Threshold at the grey of the mean colour: channel means per row, then over the rows.
    uint64_t sr = 0, sg = 0, sb = 0;
    for (int y = 0; y < h; ++y) {
      uint64_t rr = 0, rg = 0, rb = 0;
      SumRow(reinterpret_cast<const uint8_t*>(rows.Row(y)), w, rr, rg, rb);
      sr += rr / unsigned(w);
      sg += rg / unsigned(w);
      sb += rb / unsigned(w);
    }
    const TRGB mean =
        CreateRGB(uint8_t(sr / unsigned(h)), uint8_t(sg / unsigned(h)), uint8_t(sb / unsigned(h)));
    const uint8_t t = GreyOf(mean, c);
    for (int y = 0; y < h; ++y) {
      greyRow(y);
      KThresholdMask(grey.data(), mask.data(), w, t);
      KPackBits(mask.data(), GetScanLine(y), w);
    }
    break;
  }
  }
}

void TIEBitmap::CopyAndConvertFormat(TIEBitmap& Source) {
  if (&Source == this || Source.IsEmpty() || IsEmpty() || Source.fWidth != fWidth ||
      Source.fHeight != fHeight)
    return;
  const TIEPixelFormat sf = Source.fPixelFormat, df = fPixelFormat;
  const int w = fWidth, h = fHeight;
  if (sf == df) {
    const size_t n = size_t(std::min(fRowLen, Source.fRowLen));
    for (int y = 0; y < h; ++y) std::memcpy(GetScanLine(y), Source.GetScanLine(y), n);
    if (df == ie8p) {
      fRGBPalette = Source.fRGBPalette;
      fRGBPalette.resize(256);
      fPaletteUsed = Source.fPaletteUsed;
    }
    fFull = Source.fFull;
    return;
  }
  fFull = false;
  if (df == ie1g) {
    ConvertDitheredTo1g(Source);
    return;
  }
  if (df == ie8p) {
    if (fRGBPalette.size() != 256) fRGBPalette.resize(256);
    if (sf == ie1g) {
      std::fill(fRGBPalette.begin(), fRGBPalette.end(), TRGB{});
      fRGBPalette[1] = CreateRGB(255, 255, 255);
      fPaletteUsed = 2;
      for (int y = 0; y < h; ++y) {
        const uint8_t* s = Source.GetScanLine(y);
        uint8_t* d = GetScanLine(y);
        for (int x = 0; x < w; ++x) d[x] = (s[x >> 3] & (0x80 >> (x & 7))) ? 1 : 0;
      }
      return;
    }
    TIEBitmap* src24 = &Source;
    TIEBitmap tmp;
    if (sf != ie24RGB) {
      tmp.fMinFileSize = fMinFileSize;
      if (!tmp.Allocate(w, h, ie24RGB)) return;
      tmp.CopyAndConvertFormat(Source);
      src24 = &tmp;
    }
    IEQuantizeToPalette(*src24, *this, std::clamp(fPaletteUsed, 2, 256));
    return;
  }
  if (ConvertDirect(Source, *this)) return;
  const TGreyCoefs c = GreyCoefs();
  TRGBRows rows(Source);
  // Outputs much larger than the caches are written past them.
  const bool stream = fRowLen * h > 16 * (int64_t(1) << 20);
  for (int y = 0; y < h; ++y) EncodeRow(rows.Row(y), GetScanLine(y), w, df, c, stream);
}

void TIEBitmap::ConvertToPixelFormat(TIEPixelFormat Target) {
  if (Target == fPixelFormat || Target == ieNull || Target > ie32RGB) return;
  if (fLocation == ieTBitmap && Target == ie16g && fPixelFormat == ie8g) return; // stored as such
  if (IsEmpty()) {
    if (fWidth > 0 && fHeight > 0) {
      Allocate(fWidth, fHeight, Target);
    } else {
      fPixelFormat = Target;
    }
    return;
  }
  TIEBitmap old;
  old.fMinFileSize = fMinFileSize;
  const bool inDib = fLocation == ieTBitmap;
  if (inDib) {
    old.AssignEx(this, false);
  } else {
    old.SwapImage(*this);
    fLocation = old.fLocation;
    fOrigin = old.fOrigin;
    fBitAlignment = old.fBitAlignment;
    fRGBPalette = old.fRGBPalette;
    fPaletteUsed = old.fPaletteUsed;
    fBlackValue = old.fBlackValue;
    fWhiteValue = old.fWhiteValue;
  }
  auto restore = [&] {
    if (inDib) {
      AssignEx(&old, false);
    } else {
      FreeImage(false);
      SwapImage(old);
    }
  };
  bool ok;
  try {
    ok = AllocateImage(old.fWidth, old.fHeight, Target);
  } catch (...) {
    restore();
    throw;
  }
  if (!ok) {
    restore();
    return;
  }
  CopyAndConvertFormat(old);
  fAlphaChannel = std::move(old.fAlphaChannel);
  Changed();
}

bool TIEBitmap::CheckFormat(TIEPixelFormatSet Allowed, bool Convert) {
  if (Allowed.Empty() || Allowed.Contains(fPixelFormat)) return true;
  if (!Convert) return false;
  static const std::vector<TIEPixelFormat> kCandidates[] = {
      {},                                             // ieNull
      {ie8g, ie16g, ie32f, ie24RGB},                  // ie1g
      {ie24RGB, ieCMYK, ie48RGB, ieCIELab},           // ie8p
      {ie16g, ie32f, ie24RGB, ieCMYK, ie48RGB},       // ie8g
      {ie32f, ie8g, ie48RGB, ie24RGB, ieCMYK},        // ie16g
      {ieCMYK, ieCIELab, ie48RGB, ie8p, ie16g, ie8g}, // ie24RGB
      {ie16g, ie8g, ie24RGB, ie48RGB, ieCIELab},      // ie32f
      {ie24RGB, ie48RGB, ieCIELab, ie8g},             // ieCMYK
      {ie24RGB, ieCMYK, ieCIELab, ie16g},             // ie48RGB
      {ie24RGB, ieCMYK, ie48RGB, ie8g},               // ieCIELab
      {ie24RGB, ieCMYK, ie48RGB, ie8g},               // ie32RGB
  };
  TIEPixelFormat target = ieNull;
  for (TIEPixelFormat f : kCandidates[fPixelFormat <= ie32RGB ? fPixelFormat : 0])
    if (Allowed.Contains(f)) {
      target = f;
      break;
    }
  if (target == ieNull)
    for (int f = ie32RGB; f >= ie1g; --f)
      if (Allowed.Contains(TIEPixelFormat(f))) {
        target = TIEPixelFormat(f);
        break;
      }
  if (target == ieNull) return false;
  ConvertToPixelFormat(target);
  // A conversion that could not allocate leaves the format unchanged: report it.
  return fPixelFormat == target ||
         (fLocation == ieTBitmap && target == ie16g && fPixelFormat == ie8g);
}

// ---- Per-pixel access ---------------------------------------------------------------------------

TRGB TIEBitmap::GetPixels(int x, int y) const {
  if (x < 0 || x >= fWidth) return TRGB{};
  const uint8_t* row = GetScanLine(y);
  if (!row) return TRGB{};
  const int64_t off = int64_t(x) * fBitCount / 8;
  TRGB out;
  if (fPixelFormat == ie1g) {
    const uint8_t v = (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
    return TRGB{v, v, v};
  }
  DecodeRow(*this, row + off, &out, 1, TStretch{});
  return out;
}

void TIEBitmap::SetPixels(int x, int y, TRGB v) {
  if (x < 0 || x >= fWidth) return;
  uint8_t* row = GetScanLine(y);
  if (!row) return;
  switch (fPixelFormat) {
  case ie1g: {
    const bool white = v.r || v.g || v.b;
    if (white)
      row[x >> 3] |= uint8_t(0x80 >> (x & 7));
    else {
      row[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
      fFull = false;
    }
    return;
  }
  case ie8p:
    row[x] = uint8_t(NearestPaletteIndex(fRGBPalette, fPaletteUsed, v));
    if (row[x] != 255) fFull = false;
    return;
  default: {
    uint8_t px[8];
    const int n = EncodePixel(v, fPixelFormat, px);
    std::memcpy(row + int64_t(x) * n, px, size_t(n));
    for (int i = 0; i < n; ++i)
      if (px[i] != 255) fFull = false;
  }
  }
}

namespace {
[[noreturn]] void PixelAccessError() {
  throw EIEException("Pixel access outside the image or in another pixel format");
}
} // namespace

#define TK_PIXEL_REF(Type, Bits)                                                                   \
  if (x < 0 || x >= fWidth || fBitCount != (Bits)) PixelAccessError();                             \
  uint8_t* row = GetScanLine(y);                                                                   \
  if (!row) PixelAccessError();                                                                    \
  fFull = false; /* the caller may write through the reference */                                  \
  return reinterpret_cast<Type*>(row)[x];

TRGB& TIEBitmap::Pixels_ie24RGB(int x, int y){
    TK_PIXEL_REF(TRGB, 24)} TRGB48& TIEBitmap::Pixels_ie48RGB(int x, int y){
    TK_PIXEL_REF(TRGB48, 48)} uint8_t& TIEBitmap::Pixels_ie8(int x, int y){
    TK_PIXEL_REF(uint8_t, 8)} uint16_t& TIEBitmap::Pixels_ie16g(int x, int y) {
  TK_PIXEL_REF(uint16_t, 16)
}
float& TIEBitmap::Pixels_ie32f(int x, int y){
    TK_PIXEL_REF(float, 32)} TCMYK& TIEBitmap::Pixels_ieCMYK(int x, int y){
    TK_PIXEL_REF(TCMYK, 32)} TCIELab& TIEBitmap::Pixels_ieCIELab(int x, int y){
    TK_PIXEL_REF(TCIELab, 24)} TRGBA& TIEBitmap::Pixels_ie32RGB(int x, int y) {
  TK_PIXEL_REF(TRGBA, 32)
}
#undef TK_PIXEL_REF

bool TIEBitmap::Pixels_ie1g(int x, int y) const {
  if (x < 0 || x >= fWidth || fBitCount != 1) return false;
  const uint8_t* row = GetScanLine(y);
  return row && (row[x >> 3] & (0x80 >> (x & 7)));
}

void TIEBitmap::SetPixels_ie1g(int x, int y, bool v) {
  if (x < 0 || x >= fWidth || fBitCount != 1) return;
  uint8_t* row = GetScanLine(y);
  if (!row) return;
  if (v)
    row[x >> 3] |= uint8_t(0x80 >> (x & 7));
  else {
    row[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
    fFull = false;
  }
}

void TIEBitmap::Fill(double Value) {
  if (IsEmpty()) return;
  uint8_t px[8] = {};
  int n = 1;
  switch (fPixelFormat) {
  case ie1g:
    px[0] = Value != 0 ? 0xFF : 0;
    break;
  case ie8p:
  case ie8g:
    px[0] = uint8_t(ClampToInt(Value, 0, 255));
    break;
  case ie16g: {
    const uint16_t v = uint16_t(ClampToInt(Value, 0, 65535));
    std::memcpy(px, &v, 2);
    n = 2;
    break;
  }
  default: {
    const TRGB c = TColor2TRGB(TColor(ClampToInt(Value, 0, 0xFFFFFF)));
    n = EncodePixel(c, fPixelFormat, px);
    break;
  }
  }
  const size_t rowBytes = fPixelFormat == ie1g ? size_t(fRowLen) : size_t(int64_t(fWidth) * n);
  bool allSame = true;
  for (int i = 1; i < n; ++i) allSame = allSame && px[i] == px[0];
  for (int y = 0; y < fHeight; ++y) {
    uint8_t* row = GetScanLine(y);
    if (allSame) {
      std::memset(row, px[0], rowBytes);
    } else {
      // Fill the first pixel, then double the filled span.
      std::memcpy(row, px, size_t(n));
      size_t done = size_t(n);
      while (done < rowBytes) {
        const size_t k = std::min(done, rowBytes - done);
        std::memcpy(row + done, row, k);
        done += k;
      }
    }
  }
  bool full = true;
  for (int i = 0; i < n; ++i) full = full && px[i] == 255;
  fFull = full;
  Changed();
}

// ---- Row colour-space conversion ----------------------------------------------------------------

void IEDefaultConvertColorFunction(const void* InputScanline, TIECMSColorSpace InputColorSpace,
                                   void* OutputScanline, TIECMSColorSpace OutputColorSpace,
                                   int ImageWidth, TIOParams* /*Params*/) {
  if (!InputScanline || !OutputScanline || ImageWidth <= 0) return;
  const int w = ImageWidth;
  const uint8_t* in = static_cast<const uint8_t*>(InputScanline);
  uint8_t* out = static_cast<uint8_t*>(OutputScanline);
  if (InputColorSpace == iecmsBGR) {
    const TRGB* s = reinterpret_cast<const TRGB*>(in);
    switch (OutputColorSpace) {
    case iecmsBGR:
      std::memmove(out, in, size_t(w) * 3);
      return;
    case iecmsCMYK: {
      TCMYK* d = reinterpret_cast<TCMYK*>(out);
      for (int x = 0; x < w; ++x) d[x] = IERGB2CMYK(s[x]);
      return;
    }
    case iecmsCIELab: {
      TCIELab* d = reinterpret_cast<TCIELab*>(out);
      for (int x = 0; x < w; ++x) d[x] = IERGB2CIELAB(s[x]);
      return;
    }
    case iecmsGray8: {
      const TGreyCoefs c = GreyCoefs();
      for (int x = 0; x < w; ++x) out[x] = GreyOf(s[x], c);
      return;
    }
    case iecmsGray16: {
      const TGreyCoefs c = GreyCoefs();
      uint16_t* d = reinterpret_cast<uint16_t*>(out);
      for (int x = 0; x < w; ++x) d[x] = uint16_t(GreyOf(s[x], c) << 8);
      return;
    }
    default:
      return;
    }
  }
  if (OutputColorSpace != iecmsBGR) return;
  TRGB* d = reinterpret_cast<TRGB*>(out);
  switch (InputColorSpace) {
  case iecmsRGB:
    for (int x = 0; x < w; ++x) {
      const uint8_t r = in[x * 3], g = in[x * 3 + 1], b = in[x * 3 + 2];
      d[x] = CreateRGB(r, g, b);
    }
    return;
  case iecmsCMYK:
  case iecmsCMYK6: {
    // CMYK6 holds inverted values; they are inverted here, the caller's row is left alone.
    const uint8_t inv = InputColorSpace == iecmsCMYK6 ? 0xFF : 0;
    for (int x = 0; x < w; ++x) {
      const TCMYK c{uint8_t(in[x * 4] ^ inv), uint8_t(in[x * 4 + 1] ^ inv),
                    uint8_t(in[x * 4 + 2] ^ inv), uint8_t(in[x * 4 + 3] ^ inv)};
      d[x] = IECMYK2RGB(c);
    }
    return;
  }
  case iecmsCIELab:
    for (int x = 0; x < w; ++x) {
      TCIELab c;
      std::memcpy(&c, in + x * 3, 3);
      d[x] = IECIELAB2RGB(c);
    }
    return;
  case iecmsGray8:
    for (int x = 0; x < w; ++x) {
      const uint8_t v = in[x];
      d[x] = TRGB{v, v, v};
    }
    return;
  case iecmsGray16:
    for (int x = 0; x < w; ++x) {
      uint16_t v;
      std::memcpy(&v, in + x * 2, 2);
      const uint8_t b = uint8_t(v >> 8);
      d[x] = TRGB{b, b, b};
    }
    return;
  case iecmsRGB48:
    for (int x = 0; x < w; ++x) {
      uint16_t r, g, b;
      std::memcpy(&r, in + x * 6, 2);
      std::memcpy(&g, in + x * 6 + 2, 2);
      std::memcpy(&b, in + x * 6 + 4, 2);
      d[x] = CreateRGB(uint8_t(r >> 8), uint8_t(g >> 8), uint8_t(b >> 8));
    }
    return;
  case iecmsRGB48_SE:
    for (int x = 0; x < w; ++x) d[x] = CreateRGB(in[x * 6], in[x * 6 + 2], in[x * 6 + 4]);
    return;
  case iecmsYCBCR:
    for (int x = 0; x < w; ++x) d[x] = IEYCbCr2RGB(in[x * 3], in[x * 3 + 1], in[x * 3 + 2]);
    return;
  default:
    return;
  }
}
