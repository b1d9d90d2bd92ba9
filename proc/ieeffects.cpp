/*
 * Image effects on 24-bit bitmaps, each reading a const source and returning a newly allocated
 * result rather than changing the source. Most effects are built from a few helpers: per-channel
 * lookup tables applied by ApplyLUT, per-pixel lambdas run by MapPixels, separable box and min/max
 * filters, and resampling taps. Pixels are stored blue, green, red, so colour conversions read
 * bytes 2, 1, 0 as red, green, blue, and histogram-based tables are passed to ApplyLUT in reverse.
 * The frequency filter needs FFTW at run time and throws EIEException when it cannot be bound, as
 * every allocation failure does.
 */
#include "proc/ieeffects.h"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "imageio/iecommon.h"
#include "imageio/ielazylib.h"
#include "proc/ieproc.h"

namespace {

using LUT = std::array<uint8_t, 256>;

// Rounds half away from zero, then clamps: 255.6 gives 255 and -0.4 gives 0.
uint8_t Clamp8(double v) {
  return uint8_t(std::clamp(std::lround(v), 0L, 255L));
}

// Sizes below 1 become 1, so a degenerate request still yields a valid bitmap; the result is
// always ie24RGB whatever the source format.
TIEBitmapPtr NewLike(int w, int h) {
  auto b = std::make_unique<TIEBitmap>();
  if (!b->Allocate(std::max(w, 1), std::max(h, 1), ie24RGB)) throw EIEException("Out of memory");
  return b;
}

// Copies each row's Width*3 pixel bytes through GetScanLine instead of assuming the rows are
// contiguous.
TIEBitmapPtr Clone(const TIEBitmap& s) {
  TIEBitmapPtr d = NewLike(s.Width(), s.Height());
  for (int y = 0; y < s.Height(); ++y)
    std::memcpy(d->GetScanLine(y), s.GetScanLine(y), size_t(s.Width()) * 3);
  return d;
}

// Tables in channel order red, green, blue (the pixels are stored blue, green, red).
TIEBitmapPtr ApplyLUT(const TIEBitmap& s, const LUT& r, const LUT& g, const LUT& b) {
  TIEBitmapPtr d = NewLike(s.Width(), s.Height());
  for (int y = 0; y < s.Height(); ++y) {
    const uint8_t* p = s.GetScanLine(y);
    uint8_t* q = d->GetScanLine(y);
    for (int x = 0; x < s.Width(); ++x, p += 3, q += 3) {
      // Byte 0 is blue, so it goes through table b, and byte 2 through table r.
      q[0] = b[p[0]];
      q[1] = g[p[1]];
      q[2] = r[p[2]];
    }
  }
  return d;
}
TIEBitmapPtr ApplyLUT(const TIEBitmap& s, const LUT& l) {
  return ApplyLUT(s, l, l, l);
}

// Per-pixel function f(x, y, source pixel, result pixel) over rows.
template <class F> TIEBitmapPtr MapPixels(const TIEBitmap& s, F f) {
  // MapPixels writes nothing itself: f must fill all three destination bytes of every pixel.
  TIEBitmapPtr d = NewLike(s.Width(), s.Height());
  for (int y = 0; y < s.Height(); ++y) {
    const uint8_t* p = s.GetScanLine(y);
    uint8_t* q = d->GetScanLine(y);
    for (int x = 0; x < s.Width(); ++x, p += 3, q += 3) f(x, y, p, q);
  }
  return d;
}

// Histograms of the three stored channels (blue, green, red).
std::array<std::array<uint64_t, 256>, 3> ChannelHistograms(const TIEBitmap& s) {
  // Zero-initialised; index 0 is the stored blue channel, so callers hand tables l[2], l[1], l[0]
  // to ApplyLUT.
  std::array<std::array<uint64_t, 256>, 3> hist{};
  for (int y = 0; y < s.Height(); ++y) {
    const uint8_t* p = s.GetScanLine(y);
    for (int x = 0; x < s.Width(); ++x)
      for (int c = 0; c < 3; ++c) ++hist[size_t(c)][p[x * 3 + c]];
  }
  return hist;
}

// Inputs in 0..1; h comes out in degrees in [0, 360), s and v in 0..1. Grey gives hue 0 and black
// gives saturation 0. The +6 keeps the red sector positive: r=1, g=0, b=0.5 gives c=1 and h =
// 60*5.5 = 330.
void RGBtoHSV(double r, double g, double b, double& h, double& s, double& v) {
  const double mx = std::max({r, g, b}), mn = std::min({r, g, b}), c = mx - mn;
  v = mx;
  s = mx > 0 ? c / mx : 0;
  if (c <= 0)
    h = 0;
  else if (mx == r)
    h = 60 * std::fmod((g - b) / c + 6, 6);
  else if (mx == g)
    h = 60 * ((b - r) / c + 2);
  else
    h = 60 * ((r - g) / c + 4);
}
void HSVtoRGB(double h, double s, double v, double& r, double& g, double& b) {
  // Wraps any hue shift into [0, 360), so -30 becomes 330.
  h = std::fmod(std::fmod(h, 360) + 360, 360);
  // x is the middle component; h=90, s=1, v=1 gives c=1, x = 1-|1.5-1| = 0.5, sector 1, so r=0.5,
  // g=1, b=0.
  const double c = v * s, x = c * (1 - std::fabs(std::fmod(h / 60, 2) - 1)), m = v - c;
  double rr = 0, gg = 0, bb = 0;
  switch (int(h / 60) % 6) {
  case 0:
    rr = c, gg = x;
    break;
  case 1:
    rr = x, gg = c;
    break;
  case 2:
    gg = c, bb = x;
    break;
  case 3:
    gg = x, bb = c;
    break;
  case 4:
    rr = x, bb = c;
    break;
  default:
    rr = c, bb = x;
    break;
  }
  r = rr + m, g = gg + m, b = bb + m;
}
void RGBtoHSL(double r, double g, double b, double& h, double& s, double& l) {
  double v, sv;
  RGBtoHSV(r, g, b, h, sv, v);
  const double mn = std::min({r, g, b});
  l = (v + mn) / 2;
  // Black and white have saturation 0, which also keeps the denominator from reaching zero.
  s = (l <= 0 || l >= 1) ? 0 : (v - mn) / (1 - std::fabs(2 * l - 1));
}
void HSLtoRGB(double h, double s, double l, double& r, double& g, double& b) {
  // Converts through HSV: c is the chroma and v = l + c/2 the largest component; l=0.5, s=1 gives
  // c=1, v=1 and HSV saturation 1.
  const double c = (1 - std::fabs(2 * l - 1)) * s;
  const double v = l + c / 2;
  HSVtoRGB(h, v > 0 ? c / v : 0, v, r, g, b);
}

// Separable box filter of radius R (clamped edges), per channel, on rows then columns.
TIEBitmapPtr BoxBlur(const TIEBitmap& s, int R) {
  const int w = s.Width(), h = s.Height();
  TIEBitmapPtr tmp = NewLike(w, h), d = NewLike(w, h);
  // A negative radius acts as 0, so n is 1 and the pass copies.
  R = std::max(R, 0);
  const int n = 2 * R + 1;
  for (int y = 0; y < h; ++y) {
    const uint8_t* p = s.GetScanLine(y);
    uint8_t* q = tmp->GetScanLine(y);
    for (int c = 0; c < 3; ++c) {
      // Running sum of n samples per channel: the first window covers -R..R with indices clamped
      // to the row, then each step adds the sample entering at x+R+1 and drops the one leaving at
      // x-R. With R=1 at x=0 the window is p0, p0, p1. Division truncates.
      int sum = 0;
      for (int i = -R; i <= R; ++i) sum += p[std::clamp(i, 0, w - 1) * 3 + c];
      for (int x = 0; x < w; ++x) {
        q[x * 3 + c] = uint8_t(sum / n);
        sum += p[std::min(x + R + 1, w - 1) * 3 + c] - p[std::max(x - R, 0) * 3 + c];
      }
    }
  }
  // The column pass keeps one running sum per byte of a row and slides it down the rows the same
  // way, with row indices clamped.
  std::vector<int> sum(size_t(w) * 3);
  auto row = [&](int y) { return tmp->GetScanLine(std::clamp(y, 0, h - 1)); };
  for (int i = -R; i <= R; ++i) {
    const uint8_t* p = row(i);
    for (int k = 0; k < w * 3; ++k) sum[size_t(k)] += p[k];
  }
  for (int y = 0; y < h; ++y) {
    uint8_t* q = d->GetScanLine(y);
    const uint8_t* add = row(y + R + 1);
    const uint8_t* sub = row(y - R);
    for (int k = 0; k < w * 3; ++k) {
      q[k] = uint8_t(sum[size_t(k)] / n);
      sum[size_t(k)] += add[k] - sub[k];
    }
  }
  return d;
}

int Luma(const uint8_t* p) {
  // Weights for red, green and blue sum to 100, so the result stays in 0..255; white gives 255.
  return (p[2] * 21 + p[1] * 71 + p[0] * 8) / 100;
}

// Per-channel minimum or maximum over a square window (separable).
TIEBitmapPtr MinMax(const TIEBitmap& s, int R, bool Max) {
  const int w = s.Width(), h = s.Height();
  TIEBitmapPtr tmp = NewLike(w, h), d = NewLike(w, h);
  // The horizontal pass then the vertical pass together give the extreme over a (2R+1) square
  // window. Windows are cut at the edges instead of repeated, which leaves minima and maxima
  // unchanged.
  auto pick = [Max](uint8_t a, uint8_t b) { return Max ? std::max(a, b) : std::min(a, b); };
  for (int y = 0; y < h; ++y) {
    const uint8_t* p = s.GetScanLine(y);
    uint8_t* q = tmp->GetScanLine(y);
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        // Starting from the pixel itself means a radius of 0 or below returns a copy.
        uint8_t v = p[x * 3 + c];
        for (int i = std::max(x - R, 0); i <= std::min(x + R, w - 1); ++i)
          v = pick(v, p[i * 3 + c]);
        q[x * 3 + c] = v;
      }
  }
  for (int y = 0; y < h; ++y) {
    uint8_t* q = d->GetScanLine(y);
    std::memcpy(q, tmp->GetScanLine(y), size_t(w) * 3);
    for (int j = std::max(y - R, 0); j <= std::min(y + R, h - 1); ++j) {
      const uint8_t* p = tmp->GetScanLine(j);
      for (int k = 0; k < w * 3; ++k) q[k] = pick(q[k], p[k]);
    }
  }
  return d;
}

// Source samples and weights of one output coordinate of a resampling.
struct TTaps {
  // Index of the source sample that Weight[0] applies to; Weight[j] applies to sample First+j.
  int First = 0;
  // In every mode the weights of one tap sum to 1 up to rounding.
  std::vector<float> Weight;
};

// Taps of every output coordinate for Src -> Dst samples along one axis.
std::vector<TTaps> ResampleTaps(int Src, int Dst, bool Smooth) {
  std::vector<TTaps> taps(static_cast<size_t>(Dst));
  const double ratio = double(Src) / Dst;
  for (int i = 0; i < Dst; ++i) {
    TTaps& t = taps[size_t(i)];
    if (!Smooth) {
      // the pixel under the output pixel's centre; a centre on a boundary takes the first one
      t.First = std::clamp(int(std::ceil((i + 0.5) * ratio)) - 1, 0, Src - 1);
      t.Weight = {1.0f};
    } else if (Dst < Src) {
      // the covered source interval [a, b), each sample weighted by its overlap
      const double a = i * ratio, b = (i + 1) * ratio;
      // Src 5 to Dst 2 (ratio 2.5): output 0 covers [0, 2.5) with weights 0.4, 0.4, 0.2; output 1
      // covers [2.5, 5) from sample 2 with 0.2, 0.4, 0.4.
      const int first = int(a), last = std::min(int(std::ceil(b)) - 1, Src - 1);
      t.First = first;
      for (int k = first; k <= last; ++k)
        t.Weight.push_back(float((std::min(b, k + 1.0) - std::max(a, double(k))) / ratio));
    } else {
      // pixel centres aligned; the border pixels extend to the edges
      const double x = std::clamp((i + 0.5) * ratio - 0.5, 0.0, double(Src - 1));
      const int k = int(x);
      const double f = x - k;
      t.First = k;
      t.Weight = {float(1 - f)};
      if (f > 0) t.Weight.push_back(float(f));
    }
  }
  return taps;
}

// Turns a source sample position into (possibly) a pixel: false outside the image.
bool SampleAt(const TIEBitmap& s, double x, double y, bool Smooth, uint8_t* out) {
  const int w = s.Width(), h = s.Height();
  // Written as a negated conjunction so NaN coordinates are also rejected.
  if (!(x >= 0 && y >= 0 && x < w && y < h)) return false;
  if (!Smooth) {
    // Truncation equals floor here because both coordinates are non-negative.
    std::memcpy(out, s.GetScanLine(int(y)) + int(x) * 3, 3);
    return true;
  }
  // Bilinear with pixel centres at half-integers: x=2.75 gives fx=2.25 and blends 0.75 of pixel 2
  // with 0.25 of pixel 3. Near the edges both taps clamp to the border pixel, so it is repeated.
  const double fx = std::max(0.0, x - 0.5), fy = std::max(0.0, y - 0.5);
  const int x0 = std::min(int(fx), w - 1), y0 = std::min(int(fy), h - 1);
  const int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
  const double tx = fx - x0, ty = fy - y0;
  const uint8_t* r0 = s.GetScanLine(y0);
  const uint8_t* r1 = s.GetScanLine(y1);
  for (int c = 0; c < 3; ++c) {
    const double top = r0[x0 * 3 + c] * (1 - tx) + r0[x1 * 3 + c] * tx;
    const double bottom = r1[x0 * 3 + c] * (1 - tx) + r1[x1 * 3 + c] * tx;
    out[c] = Clamp8(top * (1 - ty) + bottom * ty);
  }
  return true;
}

// FFTW's functions, bound at the first frequency filter.
struct TFftwApi : TIELazyLibrary {
  // IEFxFFTFilter checks Error() before calling any of these members.
  TFftwApi() : TIELazyLibrary(TK_SONAME_FFTW3) {}
  TK_LAZY_FUNCTION(alloc_complex, fftw_alloc_complex);
  TK_LAZY_FUNCTION(alloc_real, fftw_alloc_real);
  TK_LAZY_FUNCTION(destroy_plan, fftw_destroy_plan);
  TK_LAZY_FUNCTION(execute, fftw_execute);
  TK_LAZY_FUNCTION(free, fftw_free);
  TK_LAZY_FUNCTION(plan_dft_c2r_2d, fftw_plan_dft_c2r_2d);
  TK_LAZY_FUNCTION(plan_dft_r2c_2d, fftw_plan_dft_r2c_2d);
};

const TFftwApi& Fftw() {
  return IELazyApi<TFftwApi>();
}

// Deleter for the fftw_alloc_* buffers, so they are released through fftw_free even when a later
// step throws.
struct TFFTWFree {
  void operator()(void* p) const { Fftw().free(p); }
};
// TFFTWPlan owns the opaque plan that fftw_plan points to, so plans are destroyed on every exit
// path.
struct TFFTWPlanFree {
  void operator()(fftw_plan p) const { Fftw().destroy_plan(p); }
};
using TFFTWPlan = std::unique_ptr<std::remove_pointer_t<fftw_plan>, TFFTWPlanFree>;

} // namespace

TIEBitmapPtr IEFxContrast(const TIEBitmap& s, int Contrast, int Brightness) {
  // Contrast 100 gives c = 255.
  const double c = Contrast * 2.55;
  // c=0 gives f=1 (unchanged); c=255 gives 259*510/(255*4) = 129.5; c=-255 gives 0, so every level
  // becomes 128 plus Brightness.
  const double f = (259 * (c + 255)) / (255 * (259 - c));
  LUT l;
  for (int i = 0; i < 256; ++i) l[size_t(i)] = Clamp8(f * (i - 128) + 128 + Brightness);
  return ApplyLUT(s, l);
}

TIEBitmapPtr IEFxHSV(const TIEBitmap& s, int Hue, int Saturation, int Value) {
  // Hue shifts by degrees; Saturation and Value are percentages added to 0..1 components and
  // clamped, so +50 on v=0.6 gives 1.0.
  const double dh = Hue, ds = Saturation / 100.0, dv = Value / 100.0;
  return MapPixels(s, [&](int, int, const uint8_t* a, uint8_t* b) {
    double h, sa, va, r, g, bl;
    RGBtoHSV(a[2] / 255.0, a[1] / 255.0, a[0] / 255.0, h, sa, va);
    HSVtoRGB(h + dh, std::clamp(sa + ds, 0.0, 1.0), std::clamp(va + dv, 0.0, 1.0), r, g, bl);
    b[0] = Clamp8(bl * 255), b[1] = Clamp8(g * 255), b[2] = Clamp8(r * 255);
  });
}

TIEBitmapPtr IEFxHSL(const TIEBitmap& s, int Hue, int Saturation, int Lightness) {
  const double dh = Hue, ds = Saturation / 100.0, dl = Lightness / 100.0;
  return MapPixels(s, [&](int, int, const uint8_t* a, uint8_t* b) {
    double h, sa, l, r, g, bl;
    RGBtoHSL(a[2] / 255.0, a[1] / 255.0, a[0] / 255.0, h, sa, l);
    // Lightness clamped to 1 yields white, and to 0 black, whatever the hue and saturation.
    HSLtoRGB(h + dh, std::clamp(sa + ds, 0.0, 1.0), std::clamp(l + dl, 0.0, 1.0), r, g, bl);
    b[0] = Clamp8(bl * 255), b[1] = Clamp8(g * 255), b[2] = Clamp8(r * 255);
  });
}

TIEBitmapPtr IEFxRGB(const TIEBitmap& s, int Red, int Green, int Blue) {
  LUT r, g, b;
  for (int i = 0; i < 256; ++i) {
    // Per-channel offsets, clamped: Red=+30 maps 240 to 255.
    r[size_t(i)] = Clamp8(i + Red);
    g[size_t(i)] = Clamp8(i + Green);
    b[size_t(i)] = Clamp8(i + Blue);
  }
  return ApplyLUT(s, r, g, b);
}

TIEBitmapPtr IEFxConvolve3(const TIEBitmap& s, const int k[9], int Div, int Bias) {
  const int w = s.Width(), h = s.Height();
  // A zero divisor acts as 1.
  Div = Div == 0 ? 1 : Div;
  TIEBitmapPtr d = NewLike(w, h);
  for (int y = 0; y < h; ++y) {
    // Edge pixels reuse their nearest neighbour. The kernel is row-major, so k[0] weights the
    // pixel up and to the left.
    const uint8_t* rows[3] = {s.GetScanLine(std::max(y - 1, 0)), s.GetScanLine(y),
                              s.GetScanLine(std::min(y + 1, h - 1))};
    uint8_t* q = d->GetScanLine(y);
    for (int x = 0; x < w; ++x) {
      const int xs[3] = {std::max(x - 1, 0), x, std::min(x + 1, w - 1)};
      for (int c = 0; c < 3; ++c) {
        int acc = 0;
        for (int j = 0; j < 3; ++j)
          for (int i = 0; i < 3; ++i) acc += k[j * 3 + i] * rows[j][xs[i] * 3 + c];
        // Integer sum, then divided, biased, rounded and clamped per channel.
        q[x * 3 + c] = Clamp8(double(acc) / Div + Bias);
      }
    }
  }
  return d;
}

TIEBitmapPtr IEFxEqualize(const TIEBitmap& s, int Amount) {
  const auto hist = ChannelHistograms(s);
  const double n = double(s.Width()) * s.Height(), a = Amount / 100.0;
  LUT l[3];
  for (int c = 0; c < 3; ++c) {
    uint64_t cum = 0;
    for (int i = 0; i < 256; ++i) {
      cum += hist[size_t(c)][size_t(i)];
      // Blends the identity with the cumulative-histogram mapping: with cum/n = 0.6 level 100 maps
      // to 153 at Amount 100, and to 126.5, rounded to 127, at Amount 50; Amount 0 leaves levels
      // unchanged.
      l[c][size_t(i)] = Clamp8(i + a * (255.0 * cum / n - i));
    }
  }
  return ApplyLUT(s, l[2], l[1], l[0]);
}

TIEBitmapPtr IEFxBumpMap(const TIEBitmap& s, int Angle, int Elevation, double Depth) {
  const double az = Angle * M_PI / 180, el = Elevation * M_PI / 180;
  // Unit light vector from the azimuth Angle and the elevation above the image plane.
  const double lx = std::cos(az) * std::cos(el), ly = std::sin(az) * std::cos(el),
               lz = std::sin(el);
  const int w = s.Width(), h = s.Height();
  return MapPixels(s, [&](int x, int y, const uint8_t* a, uint8_t* b) {
    auto L = [&](int xx, int yy) {
      return Luma(s.GetScanLine(std::clamp(yy, 0, h - 1)) + std::clamp(xx, 0, w - 1) * 3) / 255.0;
    };
    // The surface normal comes from central differences of luma in 0..1, scaled by Depth, with
    // edge pixels repeated.
    const double nx = -(L(x + 1, y) - L(x - 1, y)) * Depth,
                 ny = -(L(x, y + 1) - L(x, y - 1)) * Depth;
    const double len = std::sqrt(nx * nx + ny * ny + 1);
    // Dividing by lz makes a flat area (nx=ny=0) give shade 1 and keep its colour; slopes facing
    // the light brighten and the others darken, down to 0. The 1e-6 floor avoids dividing by zero
    // at elevation 0.
    const double shade = std::max(0.0, (nx * lx + ny * ly + lz) / len) / std::max(lz, 1e-6);
    for (int c = 0; c < 3; ++c) b[c] = Clamp8(a[c] * shade);
  });
}

TIEBitmapPtr IEFxLens(const TIEBitmap& s, int RadiusPercent, double Refraction) {
  const int w = s.Width(), h = s.Height();
  const double cx = w / 2.0, cy = h / 2.0;
  // Radius is RadiusPercent of half the smaller side, at least one pixel, centred on the image.
  const double R = std::max(1.0, std::min(w, h) / 2.0 * RadiusPercent / 100.0);
  return MapPixels(s, [&](int x, int y, const uint8_t* a, uint8_t* b) {
    const double dx = x + 0.5 - cx, dy = y + 0.5 - cy, r = std::sqrt(dx * dx + dy * dy);
    if (r >= R || r == 0) {
      std::memcpy(b, a, 3);
      return;
    }
    // The source lies at distance R*(r/R)^Refraction: with R=100, r=50 and Refraction 2, f=0.5 and
    // the sample comes from distance 25. Sampling is nearest-pixel by truncation.
    const double f = std::pow(r / R, Refraction - 1); // magnifies the centre
    const int sx = std::clamp(int(cx + dx * f), 0, w - 1),
              sy = std::clamp(int(cy + dy * f), 0, h - 1);
    std::memcpy(b, s.GetScanLine(sy) + sx * 3, 3);
  });
}

TIEBitmapPtr IEFxMorph(const TIEBitmap& s, TIEMorphOp Op, int Radius) {
  switch (Op) {
  case iemErode:
    return MinMax(s, Radius, false);
  case iemDilate:
    return MinMax(s, Radius, true);
  case iemOpen:
    // Opening is erosion then dilation; the default case is the reverse. Each intermediate bitmap
    // lives until the end of its return statement.
    return MinMax(*MinMax(s, Radius, false), Radius, true);
  default:
    return MinMax(*MinMax(s, Radius, true), Radius, false);
  }
}

TIEBitmapPtr IEFxRotate(const TIEBitmap& s, double Angle, bool Smooth) {
  // exact quarter turns, so that 90 degrees moves pixels without resampling
  double sn, cs;
  // fmod keeps the sign, so -90 and 270 both reach the quarter-turn cases.
  const double q = std::fmod(Angle, 360.0);
  if (q == 0)
    sn = 0, cs = 1;
  else if (q == 90 || q == -270)
    sn = 1, cs = 0;
  else if (q == 180 || q == -180)
    sn = 0, cs = -1;
  else if (q == 270 || q == -90)
    sn = -1, cs = 0;
  else
    sn = std::sin(Angle * M_PI / 180), cs = std::cos(Angle * M_PI / 180);
  const double w = s.Width(), h = s.Height();
  // (x, y) -> (x cos - y sin, x sin + y cos); the bounding box of the four corners
  const double xs[4] = {0, w * cs, -h * sn, w * cs - h * sn};
  const double ys[4] = {0, w * sn, h * cs, w * sn + h * cs};
  // The 1e-9 nudges keep rounding noise such as 99.9999999 from adding an extra row or column.
  const double left = std::floor(*std::min_element(xs, xs + 4) + 1e-9);
  const double top = std::floor(*std::min_element(ys, ys + 4) + 1e-9);
  // For 90 degrees the corners give xs = {0, 0, -h, -h} and ys = {0, w, 0, w}, so left = -h, top =
  // 0 and the result is h by w.
  const int bw = int(std::ceil(*std::max_element(xs, xs + 4) - 1e-9) - left);
  const int bh = int(std::ceil(*std::max_element(ys, ys + 4) - 1e-9) - top);
  TIEBitmapPtr d = NewLike(bw, bh);
  for (int y = 0; y < d->Height(); ++y) {
    uint8_t* q8 = d->GetScanLine(y);
    const double py = y + 0.5 + top;
    for (int x = 0; x < d->Width(); ++x, q8 += 3) {
      const double px = x + 0.5 + left;
      // Each destination pixel centre is rotated back by the inverse rotation; for 90 degrees (x,
      // y) reads source (y+0.5, h-x-0.5). Points outside the source become white.
      if (!SampleAt(s, px * cs + py * sn, -px * sn + py * cs, Smooth, q8))
        q8[0] = q8[1] = q8[2] = 255;
    }
  }
  return d;
}

TIEBitmapPtr IEFxFFTFilter(const TIEBitmap& s, bool HighPass, int RadiusPercent) {
  const int w = s.Width(), h = s.Height();
  // A real-to-complex transform stores only the non-negative column frequencies: w/2+1 complex
  // columns.
  const int cw = w / 2 + 1;
  // Checked first, so no FFTW member is called when the library could not be bound.
  if (!Fftw().Error().empty()) throw EIEException(Fftw().Error());
  TIEBitmapPtr d = NewLike(w, h);
  std::unique_ptr<double, TFFTWFree> inBuf(Fftw().alloc_real(size_t(w) * h));
  std::unique_ptr<fftw_complex, TFFTWFree> frBuf(Fftw().alloc_complex(size_t(cw) * h));
  if (!inBuf || !frBuf) throw EIEException("Out of memory");
  double* in = inBuf.get();
  fftw_complex* fr = frBuf.get();
  // Both plans use FFTW_ESTIMATE, which leaves the arrays alone, so they can be made before the
  // input is filled and then reused for all three channels.
  const TFFTWPlan fwd(Fftw().plan_dft_r2c_2d(h, w, in, fr, FFTW_ESTIMATE));
  const TFFTWPlan inv(Fftw().plan_dft_c2r_2d(h, w, fr, in, FFTW_ESTIMATE));
  if (!fwd || !inv) throw EIEException("Out of memory");
  const double r = RadiusPercent / 100.0;
  for (int c = 0; c < 3; ++c) {
    for (int y = 0; y < h; ++y) {
      const uint8_t* p = s.GetScanLine(y);
      for (int x = 0; x < w; ++x) in[size_t(y) * w + x] = p[x * 3 + c];
    }
    Fftw().execute(fwd.get());
    for (int y = 0; y < h; ++y) {
      // Rows past h/2 hold negative frequencies, so the distance folds to h-y; both axes are
      // normalised so the highest frequency is about 1. With w=h=8 and r=0.5, bin (2,0) is inside
      // and (3,1), at about 0.79, is outside.
      const double fy = (y <= h / 2 ? y : h - y) / (h / 2.0 + 1e-9);
      for (int x = 0; x < cw; ++x) {
        const double fx = x / (w / 2.0 + 1e-9);
        const double f = std::sqrt(fx * fx + fy * fy);
        const bool inside = f <= r;
        // The zero-frequency bin is always kept, so a high pass still keeps each channel's mean
        // level.
        const bool keep = (x == 0 && y == 0) || (HighPass ? !inside : inside);
        if (!keep) fr[size_t(y) * cw + x][0] = fr[size_t(y) * cw + x][1] = 0;
      }
    }
    Fftw().execute(inv.get());
    // FFTW's round trip is unnormalised and scales every sample by w*h.
    const double n = double(w) * h;
    for (int y = 0; y < h; ++y) {
      uint8_t* q = d->GetScanLine(y);
      for (int x = 0; x < w; ++x) q[x * 3 + c] = Clamp8(in[size_t(y) * w + x] / n);
    }
  }
  return d;
}

TIEBitmapPtr IEFxGamma(const TIEBitmap& s, double Gamma) {
  LUT l;
  // Gamma 2 maps 64 to 255*sqrt(64/255), about 127.75, so 128; gammas above 1 brighten.
  for (int i = 0; i < 256; ++i) l[size_t(i)] = Clamp8(255 * std::pow(i / 255.0, 1 / Gamma));
  return ApplyLUT(s, l);
}

TIEBitmapPtr IEFxSharpen(const TIEBitmap& s, int Amount, int Radius) {
  TIEBitmapPtr blur = BoxBlur(s, Radius);
  const double a = Amount / 100.0;
  return MapPixels(s, [&](int x, int y, const uint8_t* p, uint8_t* q) {
    const uint8_t* m = blur->GetScanLine(y) + x * 3;
    // Unsharp mask: a pixel of 150 over a blurred 130 with Amount 100 becomes 170.
    for (int c = 0; c < 3; ++c) q[c] = Clamp8(p[c] + a * (p[c] - m[c]));
  });
}

TIEBitmapPtr IEFxResize(const TIEBitmap& s, int Width, int Height, bool Smooth) {
  const int sw = s.Width(), sh = s.Height();
  Width = std::max(Width, 1), Height = std::max(Height, 1);
  TIEBitmapPtr d = NewLike(Width, Height);
  // Taps are computed once per axis and reused for every row and column.
  const std::vector<TTaps> tx = ResampleTaps(sw, Width, Smooth);
  const std::vector<TTaps> ty = ResampleTaps(sh, Height, Smooth);
  std::vector<float> col(size_t(sw) * 3);
  for (int y = 0; y < Height; ++y) {
    // the source rows of this output row, weighted, then each output pixel from that row
    const TTaps& t = ty[size_t(y)];
    std::fill(col.begin(), col.end(), 0.0f);
    for (size_t j = 0; j < t.Weight.size(); ++j) {
      const uint8_t* p = s.GetScanLine(t.First + int(j));
      const float wgt = t.Weight[j];
      // col holds the weighted sum of this row's source rows, sw*3 floats in stored channel order.
      for (size_t k = 0; k < col.size(); ++k) col[k] += wgt * p[k];
    }
    uint8_t* q = d->GetScanLine(y);
    for (int x = 0; x < Width; ++x, q += 3) {
      const TTaps& u = tx[size_t(x)];
      float acc[3] = {0, 0, 0};
      for (size_t i = 0; i < u.Weight.size(); ++i) {
        const float* p = &col[size_t(u.First + int(i)) * 3];
        for (int c = 0; c < 3; ++c) acc[c] += u.Weight[i] * p[c];
      }
      for (int c = 0; c < 3; ++c) q[c] = Clamp8(acc[c]);
    }
  }
  return d;
}

TIEBitmapPtr IEFxSoftShadow(const TIEBitmap& s, int r, int ox, int oy, int Intensity) {
  const int pad = 2 * r;
  // The canvas grows by the offsets plus 2r padding on each side: a 100 by 50 image with r=4,
  // ox=5, oy=-3 gives 121 by 69, with the image at (8, 11).
  const int w = s.Width() + std::abs(ox) + 2 * pad, h = s.Height() + std::abs(oy) + 2 * pad;
  // Placing the image after the negative part of each offset keeps the shifted shadow on the
  // canvas in every direction.
  const int ix = pad + std::max(0, -ox), iy = pad + std::max(0, -oy);
  // the shadow: the image's rectangle shifted, blurred twice (close to a Gaussian)
  TIEBitmapPtr mask = NewLike(w, h);
  for (int y = 0; y < h; ++y) {
    uint8_t* q = mask->GetScanLine(y);
    const bool rowIn = y >= iy + oy && y < iy + oy + s.Height();
    for (int x = 0; x < w; ++x) {
      const bool in = rowIn && x >= ix + ox && x < ix + ox + s.Width();
      q[x * 3] = q[x * 3 + 1] = q[x * 3 + 2] = in ? 255 : 0;
    }
  }
  // Two box passes of radius r/2+1 spread each edge over roughly r pixels.
  mask = BoxBlur(*BoxBlur(*mask, r / 2 + 1), r / 2 + 1);
  const double k = Intensity / 100.0;
  TIEBitmapPtr d = NewLike(w, h);
  for (int y = 0; y < h; ++y) {
    const uint8_t* m = mask->GetScanLine(y);
    uint8_t* q = d->GetScanLine(y);
    // The background stays white and darkens toward 255*(1-k) under a full shadow; the image is
    // then copied over it.
    for (int x = 0; x < w * 3; ++x) q[x] = Clamp8(255 * (1 - k * m[x] / 255.0));
  }
  for (int y = 0; y < s.Height(); ++y)
    std::memcpy(d->GetScanLine(iy + y) + ix * 3, s.GetScanLine(y), size_t(s.Width()) * 3);
  return d;
}

TIEBitmapPtr IEFxAutoEnhance(const TIEBitmap& s, TIEAutoEnhanceMethod Method) {
  // ACE, Retinex and luminance enhancement work on this copy; the default case replaces it.
  TIEBitmapPtr d = Clone(s);
  switch (Method) {
  case ieaeACE:
    IEACE(*d, tkmenu::kACESubsampledSize, tkmenu::kACESlope, tkmenu::kACECut, tkmenu::kACENeighbour,
          nullptr, nullptr);
    break;
  case ieaeRetinex:
    IERetinex(*d, tkmenu::kRetinexScaleCount, tkmenu::kRetinexScaleCurve,
              float(tkmenu::kRetinexVariance), tkmenu::kRetinexScaleHigh, tkmenu::kRetinexLuminance,
              nullptr, nullptr);
    break;
  case ieaeLuminance:
    IELuminanceEnhancement(*d, tkmenu::kLuminanceGamma, tkmenu::kLuminanceSaturation, nullptr,
                           nullptr);
    break;
  default: {
    // stretch each channel between its 0.5 % and 99.5 % points
    const auto hist = ChannelHistograms(s);
    const double n = double(s.Width()) * s.Height();
    LUT l[3];
    for (int c = 0; c < 3; ++c) {
      int lo = 0, hi = 255;
      double acc = 0;
      for (int i = 0; i < 256; ++i) {
        acc += hist[size_t(c)][size_t(i)];
        // lo is the highest level at which the count from the bottom is still at most 0.5 % of the
        // pixels; hi is found the same way from the top.
        if (acc <= n * 0.005) lo = i;
      }
      acc = 0;
      for (int i = 255; i >= 0; --i) {
        acc += hist[size_t(c)][size_t(i)];
        if (acc <= n * 0.005) hi = i;
      }
      // A channel with almost no spread falls back to the identity.
      if (hi <= lo) lo = 0, hi = 255;
      // With lo=10 and hi=245, 10 maps to 0, 245 to 255 and 128 to 128.
      for (int i = 0; i < 256; ++i) l[c][size_t(i)] = Clamp8((i - lo) * 255.0 / (hi - lo));
    }
    d = ApplyLUT(s, l[2], l[1], l[0]);
  }
  }
  return d;
}

TIEBitmapPtr IEFxCropMargins(const TIEBitmap& s, int l, int t, int r, int b) {
  // Left and top margins are clamped so at least one column and one row remain.
  l = std::clamp(l, 0, s.Width() - 1), t = std::clamp(t, 0, s.Height() - 1);
  const int w = std::max(1, s.Width() - l - r), h = std::max(1, s.Height() - t - b);
  // The width from the margins is at least 1 and capped at what lies right of l: a 100-wide image
  // with l=30 and r=80 gives width 1.
  const int cw = std::min(w, s.Width() - l), ch = std::min(h, s.Height() - t);
  TIEBitmapPtr d = NewLike(cw, ch);
  for (int y = 0; y < ch; ++y)
    std::memcpy(d->GetScanLine(y), s.GetScanLine(t + y) + l * 3, size_t(cw) * 3);
  return d;
}

TIEBitmapPtr IEFxColorCurve(const TIEBitmap& s, int Shadows, int Highlights) {
  // piecewise, the mean of the straight and the smooth-step segment
  const double xs[4] = {0, 64, 192, 255};
  // Shadows and Highlights are the outputs at inputs 64 and 192; the ends stay fixed at 0 and 255.
  const double ys[4] = {0, double(Shadows), double(Highlights), 255};
  LUT l;
  for (int i = 0; i < 256; ++i) {
    const int k = i < 64 ? 0 : (i < 192 ? 1 : 2);
    const double t = (i - xs[k]) / (xs[k + 1] - xs[k]);
    // Smoothstep t*t*(3-2t) has the same end values as the straight segment, so the curve stays
    // continuous. With i=16 and Shadows=80, the straight value 20 and the smooth value 12.5 give
    // 16.
    const double s3 = t * t * (3 - 2 * t);
    const double lin = ys[k] + (ys[k + 1] - ys[k]) * t;
    const double smooth = ys[k] + (ys[k + 1] - ys[k]) * s3;
    l[size_t(i)] = Clamp8((lin + smooth) / 2);
  }
  return ApplyLUT(s, l);
}

TIEBitmapPtr IEFxLevels(const TIEBitmap& s, int ib, int iw, double g, int ob, int ow) {
  // Keeps the input white point above the black point so the division is never by zero.
  iw = std::max(iw, ib + 1);
  LUT l;
  for (int i = 0; i < 256; ++i) {
    const double t = std::clamp((i - ib) / double(iw - ib), 0.0, 1.0);
    // With ib=50, iw=200, g=1, ob=0 and ow=255, input 125 gives t=0.5 and output 128.
    l[size_t(i)] = Clamp8(ob + (ow - ob) * std::pow(t, 1 / g));
  }
  return ApplyLUT(s, l);
}

TIEBitmapPtr IEFxSmooth(const TIEBitmap& s, double Radius) {
  TIEBitmapPtr d = Clone(s);
  // IEGBlur runs on a copy, leaving the source untouched.
  IEGBlur(*d, Radius, nullptr, nullptr);
  return d;
}

TIEBitmapPtr IEFxPixelize(const TIEBitmap& s, int bs) {
  bs = std::max(bs, 1);
  const int w = s.Width(), h = s.Height();
  TIEBitmapPtr d = NewLike(w, h);
  // One sum per block column and channel for the current band of rows; 64-bit sums cannot overflow
  // for any block size.
  std::vector<uint64_t> acc(size_t((w + bs - 1) / bs) * 3);
  for (int by = 0; by < h; by += bs) {
    const int bh = std::min(bs, h - by);
    std::fill(acc.begin(), acc.end(), 0);
    for (int y = by; y < by + bh; ++y) {
      const uint8_t* p = s.GetScanLine(y);
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) acc[size_t(x / bs) * 3 + c] += p[x * 3 + c];
    }
    for (int y = by; y < by + bh; ++y) {
      uint8_t* q = d->GetScanLine(y);
      for (int x = 0; x < w; ++x) {
        // Blocks at the right and bottom edges are averaged over their true size: w=10 with bs=4
        // leaves a last block 2 wide. The division truncates.
        const int bx = x / bs, bw = std::min(bs, w - bx * bs);
        for (int c = 0; c < 3; ++c)
          q[x * 3 + c] = uint8_t(acc[size_t(bx) * 3 + c] / uint64_t(int64_t(bw) * bh));
      }
    }
  }
  return d;
}

TIEBitmapPtr IEFxOtherColor(const TIEBitmap& s, TIEOtherColor Effect, int Levels) {
  const int lv = std::max(2, Levels);
  return MapPixels(s, [&](int, int, const uint8_t* a, uint8_t* b) {
    const int y = Luma(a);
    switch (Effect) {
    case ieocGrey:
      b[0] = b[1] = b[2] = uint8_t(y);
      break;
    case ieocSepia:
      b[2] = Clamp8(y + 40), b[1] = Clamp8(y + 20), b[0] = Clamp8(y - 20);
      break;
    case ieocNegative:
      b[0] = uint8_t(255 - a[0]), b[1] = uint8_t(255 - a[1]), b[2] = uint8_t(255 - a[2]);
      break;
    default:
      for (int c = 0; c < 3; ++c)
        b[c] = Clamp8(std::round(a[c] * (lv - 1) / 255.0) * 255.0 / (lv - 1));
    }
  });
}

TIEBitmapPtr IEFxOtherEffect(const TIEBitmap& s, TIEOtherEffect Effect, int Amount) {
  const int w = s.Width(), h = s.Height();
  switch (Effect) {
  case ieoeFlipHorizontal:
    return MapPixels(s, [&](int x, int y, const uint8_t*, uint8_t* b) {
      std::memcpy(b, s.GetScanLine(y) + (w - 1 - x) * 3, 3);
    });
  case ieoeFlipVertical:
    return MapPixels(s, [&](int x, int y, const uint8_t*, uint8_t* b) {
      std::memcpy(b, s.GetScanLine(h - 1 - y) + x * 3, 3);
    });
  case ieoeEmboss: {
    // The weights sum to 1, so flat areas keep their value while edges along the diagonal brighten
    // or darken.
    const int k[9] = {-2, -1, 0, -1, 1, 1, 0, 1, 2};
    return IEFxConvolve3(s, k, 1, 0);
  }
  default: {
    const double a = Amount * 1.28;
    // A 32-bit xorshift advances once per pixel; seed is captured by reference and MapPixels
    // visits pixels in a fixed order, so the noise pattern repeats.
    uint32_t seed = 2463534242u; // fixed, so preview and result agree
    return MapPixels(s, [&](int, int, const uint8_t* p, uint8_t* q) {
      seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
      // Noise is in [-a, a] in 2001 steps, with a = 128 at Amount 100, and the same offset is
      // added to all three channels.
      const double n = (double(seed % 2001) / 1000.0 - 1.0) * a;
      for (int c = 0; c < 3; ++c) q[c] = Clamp8(p[c] + n);
    });
  }
  }
}
