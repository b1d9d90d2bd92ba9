// Colour-space conversions: single pixels (CMYK, CIELab, YCbCr) and the row conversion
// IEDefaultConvertColorFunction. There is no colour-management engine: CMYK and CIELab always use
// the plain formulas below, also when EnableCMS or UseCMYKProfile are on (no built-in CMYK
// profile is shipped).
#include <array>
#include <cmath>
#include <cstring>

#include "imageio/ieconvrow.h"

using namespace ieconv;

namespace {

// ---- sRGB (D65) <-> CIELab ----------------------------------------------------------------------

const std::array<double, 256>& SRGBToLinear() {
  // Built once on first use as a function-local static, the table maps each 8-bit sRGB code to
  // linear light in 0..1, so the Lab conversion needs no pow call on the way in.
  static const std::array<double, 256> table = [] {
    std::array<double, 256> t{};
    for (int i = 0; i < 256; ++i) {
      const double c = i / 255.0;
      // sRGB decoding: a straight segment up to 0.04045, the 2.4 power curve above it; code 255
      // gives 1.0 and code 0 gives 0.
      t[size_t(i)] = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    }
    return t;
  }();
  return table;
}

// Inverse of the table for a linear value in 0..1; the result is on the 0..255 scale but neither
// rounded nor clamped, so the caller does both.
inline double LinearToSRGB(double c) {
  c = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
  return c * 255.0;
}

// D65 reference white, used to normalise XYZ before the Lab function; kDelta sets where that
// function switches from cube root to straight line.
constexpr double kXn = 0.95047, kYn = 1.0, kZn = 1.08883;
constexpr double kDelta = 6.0 / 29.0;

// Cube root above (6/29)^3 (about 0.008856) and a straight line below it, so near-black values
// avoid the cube root's steep slope; LabFInv undoes it piecewise at 6/29.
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
  // The brightest channel becomes k and the others are scaled against it; RGB (200,100,0) gives k
  // 200, c 255, m 127, y 0.
  const int k = std::max({c.r, c.g, c.b});
  // Pure black would divide by zero, so it is returned directly as no coloured ink with k 0.
  if (k == 0) return TCMYK{255, 255, 255, 0};
  return TCMYK{uint8_t(c.r * 255 / k), uint8_t(c.g * 255 / k), uint8_t(c.b * 255 / k), uint8_t(k)};
}

TRGB IECMYK2RGB(TCMYK c) {
  // Inverse of the above with truncating integer division: CMYK (255,127,0,200) gives back RGB
  // (200,99,0).
  return CreateRGB(uint8_t(c.c * c.k / 255), uint8_t(c.m * c.k / 255), uint8_t(c.y * c.k / 255));
}

// L is stored scaled to 0..255 (L * 255 / 100); a and b as signed bytes.
TCIELab IERGB2CIELAB(TRGB c) {
  const auto& lin = SRGBToLinear();
  const double r = lin[c.r], g = lin[c.g], b = lin[c.b];
  const double x = 0.4124564 * r + 0.3575761 * g + 0.1804375 * b;
  const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
  const double z = 0.0193339 * r + 0.1191920 * g + 0.9503041 * b;
  // Each component is divided by its white-point value, so sRGB white (255,255,255) reaches fx =
  // fy = fz = 1, which gives L 100 and a = b = 0.
  const double fx = LabF(x / kXn), fy = LabF(y / kYn), fz = LabF(z / kZn);
  const double L = 116 * fy - 16, A = 500 * (fx - fy), B = 200 * (fy - fz);
  TCIELab o;
  // L 100 is stored as 255; a and b outside -128..127 are clipped to that range.
  o.l = uint8_t(ClampToInt(std::lround(L * 255.0 / 100.0), 0, 255));
  o.a = int8_t(ClampToInt(std::lround(A), -128, 127));
  o.b = int8_t(ClampToInt(std::lround(B), -128, 127));
  return o;
}

TRGB IECIELAB2RGB(TCIELab c) {
  // Undoes the 0..255 scaling of L, then rebuilds the three f values from a and b before inverting
  // the Lab function.
  const double L = c.l * 100.0 / 255.0;
  const double fy = (L + 16) / 116, fx = fy + c.a / 500.0, fz = fy - c.b / 200.0;
  const double x = kXn * LabFInv(fx), y = kYn * LabFInv(fy), z = kZn * LabFInv(fz);
  const double r = 3.2404542 * x - 1.5371385 * y - 0.4985314 * z;
  const double g = -0.9692660 * x + 1.8760108 * y + 0.0415560 * z;
  const double b = 0.0556434 * x - 0.2040259 * y + 1.0572252 * z;
  // Linear values are clipped to 0..1 first, so out-of-gamut Lab colours saturate instead of
  // reaching pow with a negative base.
  auto enc = [](double v) {
    return uint8_t(ClampToInt(std::round(LinearToSRGB(std::clamp(v, 0.0, 1.0))), 0, 255));
  };
  return CreateRGB(enc(r), enc(g), enc(b));
}

// Full-range YCbCr (as in JFIF).
TRGB IEYCbCr2RGB(uint8_t Y, uint8_t Cb, uint8_t Cr) {
  // Cb and Cr are centred on 128, so Y = Cb = Cr = 128 yields grey (128,128,128); each result is
  // rounded and clipped to 0..255.
  const double cb = Cb - 128.0, cr = Cr - 128.0;
  auto c = [](double v) { return uint8_t(ClampToInt(std::round(v), 0, 255)); };
  return CreateRGB(c(Y + 1.402 * cr), c(Y - 0.344136 * cb - 0.714136 * cr), c(Y + 1.772 * cb));
}

// ---- Row colour-space conversion ----------------------------------------------------------------

void IEDefaultConvertColorFunction(const void* InputScanline, TIECMSColorSpace InputColorSpace,
                                   void* OutputScanline, TIECMSColorSpace OutputColorSpace,
                                   int ImageWidth, TIOParams* /*Params*/) {
  // Null rows or a non-positive width leave the output untouched.
  if (!InputScanline || !OutputScanline || ImageWidth <= 0) return;
  const int w = ImageWidth;
  const uint8_t* in = static_cast<const uint8_t*>(InputScanline);
  uint8_t* out = static_cast<uint8_t*>(OutputScanline);
  // Rows in iecmsBGR are TRGB arrays, blue byte first.
  if (InputColorSpace == iecmsBGR) {
    const TRGB* s = reinterpret_cast<const TRGB*>(in);
    switch (OutputColorSpace) {
    case iecmsBGR:
      // memmove rather than memcpy, so the input and output may be the same row.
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
      // The 8-bit grey goes into the high byte, so 255 becomes 65280, not 65535.
      for (int x = 0; x < w; ++x) d[x] = uint16_t(GreyOf(s[x], c) << 8);
      return;
    }
    default:
      return;
    }
  }
  // Apart from BGR input, only conversions into BGR exist; any other pair returns without writing
  // the output.
  if (OutputColorSpace != iecmsBGR) return;
  TRGB* d = reinterpret_cast<TRGB*>(out);
  switch (InputColorSpace) {
  case iecmsRGB:
    for (int x = 0; x < w; ++x) {
      // RGB input is stored red first, so each pixel is reordered into the blue-first TRGB.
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
      // The sample is read in the machine's byte order and only its high byte is kept.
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
    // Only the first byte of each two-byte sample is read, which is the high byte when the samples
    // are stored most significant byte first.
    for (int x = 0; x < w; ++x) d[x] = CreateRGB(in[x * 6], in[x * 6 + 2], in[x * 6 + 4]);
    return;
  case iecmsYCBCR:
    for (int x = 0; x < w; ++x) d[x] = IEYCbCr2RGB(in[x * 3], in[x * 3 + 1], in[x * 3 + 2]);
    return;
  default:
    return;
  }
}
