#include "platform/iepreviews.h"

#include <fftw3.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "proc/ieproc.h"

namespace {

using Bmp = std::unique_ptr<TIEBitmap>;
using LUT = std::array<uint8_t, 256>;

uint8_t Clamp8(double v) {
  return uint8_t(std::clamp(std::lround(v), 0L, 255L));
}

Bmp NewLike(int w, int h) {
  auto b = std::make_unique<TIEBitmap>();
  if (!b->Allocate(std::max(w, 1), std::max(h, 1), ie24RGB)) throw EIEException("Out of memory");
  return b;
}

Bmp Clone(const TIEBitmap& s) {
  Bmp d = NewLike(s.Width(), s.Height());
  for (int y = 0; y < s.Height(); ++y)
    std::memcpy(d->GetScanLine(y), s.GetScanLine(y), size_t(s.Width()) * 3);
  return d;
}

Bmp ApplyLUT(const TIEBitmap& s, const LUT& r, const LUT& g, const LUT& b) {
  Bmp d = NewLike(s.Width(), s.Height());
  for (int y = 0; y < s.Height(); ++y) {
    const uint8_t* p = s.GetScanLine(y);
    uint8_t* q = d->GetScanLine(y);
    for (int x = 0; x < s.Width(); ++x, p += 3, q += 3) {
      q[0] = b[p[0]];
      q[1] = g[p[1]];
      q[2] = r[p[2]];
    }
  }
  return d;
}
Bmp ApplyLUT(const TIEBitmap& s, const LUT& l) {
  return ApplyLUT(s, l, l, l);
}

// Per-pixel colour function over rows.
template <class F> Bmp MapPixels(const TIEBitmap& s, F f) {
  Bmp d = NewLike(s.Width(), s.Height());
  for (int y = 0; y < s.Height(); ++y) {
    const uint8_t* p = s.GetScanLine(y);
    uint8_t* q = d->GetScanLine(y);
    for (int x = 0; x < s.Width(); ++x, p += 3, q += 3) f(x, y, p, q);
  }
  return d;
}

QImage ToQImage(const TIEBitmap& s) {
  QImage q(s.Width(), s.Height(), QImage::Format_BGR888);
  for (int y = 0; y < s.Height(); ++y)
    std::memcpy(q.scanLine(y), s.GetScanLine(y), size_t(s.Width()) * 3);
  return q;
}
Bmp FromQImage(const QImage& in) {
  const QImage q = in.convertToFormat(QImage::Format_BGR888);
  Bmp d = NewLike(q.width(), q.height());
  for (int y = 0; y < q.height(); ++y)
    std::memcpy(d->GetScanLine(y), q.constScanLine(y), size_t(q.width()) * 3);
  return d;
}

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
  h = std::fmod(std::fmod(h, 360) + 360, 360);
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
  s = (l <= 0 || l >= 1) ? 0 : (v - mn) / (1 - std::fabs(2 * l - 1));
}
void HSLtoRGB(double h, double s, double l, double& r, double& g, double& b) {
  const double c = (1 - std::fabs(2 * l - 1)) * s;
  const double v = l + c / 2;
  HSVtoRGB(h, v > 0 ? c / v : 0, v, r, g, b);
}

// Separable box filter of radius R (clamped edges), per channel, on rows then columns.
Bmp BoxBlur(const TIEBitmap& s, int R) {
  const int w = s.Width(), h = s.Height();
  Bmp tmp = NewLike(w, h), d = NewLike(w, h);
  R = std::max(R, 0);
  const int n = 2 * R + 1;
  for (int y = 0; y < h; ++y) {
    const uint8_t* p = s.GetScanLine(y);
    uint8_t* q = tmp->GetScanLine(y);
    for (int c = 0; c < 3; ++c) {
      int sum = 0;
      for (int i = -R; i <= R; ++i) sum += p[std::clamp(i, 0, w - 1) * 3 + c];
      for (int x = 0; x < w; ++x) {
        q[x * 3 + c] = uint8_t(sum / n);
        sum += p[std::min(x + R + 1, w - 1) * 3 + c] - p[std::max(x - R, 0) * 3 + c];
      }
    }
  }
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
  return (p[2] * 21 + p[1] * 71 + p[0] * 8) / 100;
}

// 3x3 convolution with clamped edges.
Bmp Convolve3(const TIEBitmap& s, const int k[9], int Div, int Bias) {
  const int w = s.Width(), h = s.Height();
  Div = Div == 0 ? 1 : Div;
  Bmp d = NewLike(w, h);
  for (int y = 0; y < h; ++y) {
    const uint8_t* rows[3] = {s.GetScanLine(std::max(y - 1, 0)), s.GetScanLine(y),
                              s.GetScanLine(std::min(y + 1, h - 1))};
    uint8_t* q = d->GetScanLine(y);
    for (int x = 0; x < w; ++x) {
      const int xs[3] = {std::max(x - 1, 0), x, std::min(x + 1, w - 1)};
      for (int c = 0; c < 3; ++c) {
        int acc = 0;
        for (int j = 0; j < 3; ++j)
          for (int i = 0; i < 3; ++i) acc += k[j * 3 + i] * rows[j][xs[i] * 3 + c];
        q[x * 3 + c] = Clamp8(double(acc) / Div + Bias);
      }
    }
  }
  return d;
}

// Per-channel minimum or maximum over a square window (separable).
Bmp MinMax(const TIEBitmap& s, int R, bool Max) {
  const int w = s.Width(), h = s.Height();
  Bmp tmp = NewLike(w, h), d = NewLike(w, h);
  auto pick = [Max](uint8_t a, uint8_t b) { return Max ? std::max(a, b) : std::min(a, b); };
  for (int y = 0; y < h; ++y) {
    const uint8_t* p = s.GetScanLine(y);
    uint8_t* q = tmp->GetScanLine(y);
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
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

// Frequency filter of each channel through FFTW: keeps the frequencies inside (low pass) or
// outside (high pass, DC kept) the radius, given in percent of the Nyquist limit.
Bmp FFTFilter(const TIEBitmap& s, bool HighPass, int RadiusPercent) {
  const int w = s.Width(), h = s.Height();
  const int cw = w / 2 + 1;
  Bmp d = NewLike(w, h);
  double* in = fftw_alloc_real(size_t(w) * h);
  fftw_complex* fr = fftw_alloc_complex(size_t(cw) * h);
  if (!in || !fr) {
    fftw_free(in);
    fftw_free(fr);
    throw EIEException("Out of memory");
  }
  fftw_plan fwd = fftw_plan_dft_r2c_2d(h, w, in, fr, FFTW_ESTIMATE);
  fftw_plan inv = fftw_plan_dft_c2r_2d(h, w, fr, in, FFTW_ESTIMATE);
  const double r = RadiusPercent / 100.0;
  for (int c = 0; c < 3; ++c) {
    for (int y = 0; y < h; ++y) {
      const uint8_t* p = s.GetScanLine(y);
      for (int x = 0; x < w; ++x) in[size_t(y) * w + x] = p[x * 3 + c];
    }
    fftw_execute(fwd);
    for (int y = 0; y < h; ++y) {
      const double fy = (y <= h / 2 ? y : h - y) / (h / 2.0 + 1e-9);
      for (int x = 0; x < cw; ++x) {
        const double fx = x / (w / 2.0 + 1e-9);
        const double f = std::sqrt(fx * fx + fy * fy);
        const bool inside = f <= r;
        const bool keep = (x == 0 && y == 0) || (HighPass ? !inside : inside);
        if (!keep) fr[size_t(y) * cw + x][0] = fr[size_t(y) * cw + x][1] = 0;
      }
    }
    fftw_execute(inv);
    const double n = double(w) * h;
    for (int y = 0; y < h; ++y) {
      uint8_t* q = d->GetScanLine(y);
      for (int x = 0; x < w; ++x) q[x * 3 + c] = Clamp8(in[size_t(y) * w + x] / n);
    }
  }
  fftw_destroy_plan(fwd);
  fftw_destroy_plan(inv);
  fftw_free(in);
  fftw_free(fr);
  return d;
}

int V(const TIEPageValues& v, const char* n) {
  auto it = v.find(n);
  return it == v.end() ? 0 : it->second;
}
int Scaled(int v, double scale) {
  return std::max(v == 0 ? 0 : 1, int(std::lround(v * scale)));
}

const QStringList kCheck = {"", ""};

std::vector<TIEPreviewPage> MakePages() {
  std::vector<TIEPreviewPage> p;
  p.push_back({peContrast,
               "Contrast",
               {{"Contrast", -100, 100, 0, {}}, {"Brightness", -255, 255, 0, {}}},
               [](const TIEBitmap& s, const TIEPageValues& v, double) {
                 const double c = V(v, "Contrast") * 2.55;
                 const double f = (259 * (c + 255)) / (255 * (259 - c));
                 LUT l;
                 for (int i = 0; i < 256; ++i)
                   l[i] = Clamp8(f * (i - 128) + 128 + V(v, "Brightness"));
                 return ApplyLUT(s, l);
               }});
  p.push_back(
      {peHSV,
       "HSV",
       {{"Hue", -180, 180, 0, {}}, {"Saturation", -100, 100, 0, {}}, {"Value", -100, 100, 0, {}}},
       [](const TIEBitmap& s, const TIEPageValues& v, double) {
         const double dh = V(v, "Hue"), ds = V(v, "Saturation") / 100.0, dv = V(v, "Value") / 100.0;
         return MapPixels(s, [&](int, int, const uint8_t* a, uint8_t* b) {
           double h, sa, va, r, g, bl;
           RGBtoHSV(a[2] / 255.0, a[1] / 255.0, a[0] / 255.0, h, sa, va);
           HSVtoRGB(h + dh, std::clamp(sa + ds, 0.0, 1.0), std::clamp(va + dv, 0.0, 1.0), r, g, bl);
           b[0] = Clamp8(bl * 255), b[1] = Clamp8(g * 255), b[2] = Clamp8(r * 255);
         });
       }});
  p.push_back({peHSL,
               "HSL",
               {{"Hue", -180, 180, 0, {}},
                {"Saturation", -100, 100, 0, {}},
                {"Lightness", -100, 100, 0, {}}},
               [](const TIEBitmap& s, const TIEPageValues& v, double) {
                 const double dh = V(v, "Hue"), ds = V(v, "Saturation") / 100.0,
                              dl = V(v, "Lightness") / 100.0;
                 return MapPixels(s, [&](int, int, const uint8_t* a, uint8_t* b) {
                   double h, sa, l, r, g, bl;
                   RGBtoHSL(a[2] / 255.0, a[1] / 255.0, a[0] / 255.0, h, sa, l);
                   HSLtoRGB(h + dh, std::clamp(sa + ds, 0.0, 1.0), std::clamp(l + dl, 0.0, 1.0), r,
                            g, bl);
                   b[0] = Clamp8(bl * 255), b[1] = Clamp8(g * 255), b[2] = Clamp8(r * 255);
                 });
               }});
  p.push_back({peRGB,
               "RGB",
               {{"Red", -255, 255, 0, {}}, {"Green", -255, 255, 0, {}}, {"Blue", -255, 255, 0, {}}},
               [](const TIEBitmap& s, const TIEPageValues& v, double) {
                 LUT r, g, b;
                 for (int i = 0; i < 256; ++i) {
                   r[i] = Clamp8(i + V(v, "Red"));
                   g[i] = Clamp8(i + V(v, "Green"));
                   b[i] = Clamp8(i + V(v, "Blue"));
                 }
                 return ApplyLUT(s, r, g, b);
               }});
  p.push_back({peUserFilt,
               "User filter",
               {{"k1", -20, 20, 0, {}},
                {"k2", -20, 20, -1, {}},
                {"k3", -20, 20, 0, {}},
                {"k4", -20, 20, -1, {}},
                {"k5", -20, 20, 5, {}},
                {"k6", -20, 20, -1, {}},
                {"k7", -20, 20, 0, {}},
                {"k8", -20, 20, -1, {}},
                {"k9", -20, 20, 0, {}},
                {"Divisor", 1, 100, 1, {}},
                {"Bias", -255, 255, 0, {}}},
               [](const TIEBitmap& s, const TIEPageValues& v, double) {
                 int k[9];
                 for (int i = 0; i < 9; ++i) k[i] = V(v, ("k" + std::to_string(i + 1)).c_str());
                 return Convolve3(s, k, V(v, "Divisor"), V(v, "Bias"));
               }});
  p.push_back({peEqualize,
               "Equalize",
               {{"Amount (%)", 0, 100, 100, {}}},
               [](const TIEBitmap& s, const TIEPageValues& v, double) {
                 std::array<std::array<uint64_t, 256>, 3> hist{};
                 for (int y = 0; y < s.Height(); ++y) {
                   const uint8_t* p = s.GetScanLine(y);
                   for (int x = 0; x < s.Width(); ++x)
                     for (int c = 0; c < 3; ++c) ++hist[size_t(c)][p[x * 3 + c]];
                 }
                 const double n = double(s.Width()) * s.Height(), a = V(v, "Amount (%)") / 100.0;
                 LUT l[3];
                 for (int c = 0; c < 3; ++c) {
                   uint64_t cum = 0;
                   for (int i = 0; i < 256; ++i) {
                     cum += hist[size_t(c)][size_t(i)];
                     l[c][size_t(i)] = Clamp8(i + a * (255.0 * cum / n - i));
                   }
                 }
                 return ApplyLUT(s, l[2], l[1], l[0]);
               }});
  p.push_back(
      {peBumpMap,
       "Bump map",
       {{"Angle", 0, 359, 135, {}}, {"Elevation", 1, 90, 45, {}}, {"Depth", 1, 20, 3, {}}},
       [](const TIEBitmap& s, const TIEPageValues& v, double) {
         const double az = V(v, "Angle") * M_PI / 180, el = V(v, "Elevation") * M_PI / 180;
         const double lx = std::cos(az) * std::cos(el), ly = std::sin(az) * std::cos(el),
                      lz = std::sin(el);
         const double depth = V(v, "Depth");
         const int w = s.Width(), h = s.Height();
         return MapPixels(s, [&](int x, int y, const uint8_t* a, uint8_t* b) {
           auto L = [&](int xx, int yy) {
             return Luma(s.GetScanLine(std::clamp(yy, 0, h - 1)) + std::clamp(xx, 0, w - 1) * 3) /
                    255.0;
           };
           const double nx = -(L(x + 1, y) - L(x - 1, y)) * depth,
                        ny = -(L(x, y + 1) - L(x, y - 1)) * depth;
           const double len = std::sqrt(nx * nx + ny * ny + 1);
           const double shade = std::max(0.0, (nx * lx + ny * ly + lz) / len) / std::max(lz, 1e-6);
           for (int c = 0; c < 3; ++c) b[c] = Clamp8(a[c] * shade);
         });
       }});
  p.push_back({peLens,
               "Lens",
               {{"Radius (%)", 10, 100, 50, {}}, {"Refraction (x10)", 10, 50, 20, {}}},
               [](const TIEBitmap& s, const TIEPageValues& v, double) {
                 const int w = s.Width(), h = s.Height();
                 const double cx = w / 2.0, cy = h / 2.0;
                 const double R = std::max(1.0, std::min(w, h) / 2.0 * V(v, "Radius (%)") / 100.0);
                 const double k = V(v, "Refraction (x10)") / 10.0;
                 return MapPixels(s, [&](int x, int y, const uint8_t* a, uint8_t* b) {
                   const double dx = x + 0.5 - cx, dy = y + 0.5 - cy,
                                r = std::sqrt(dx * dx + dy * dy);
                   if (r >= R || r == 0) {
                     std::memcpy(b, a, 3);
                     return;
                   }
                   const double f = std::pow(r / R, k - 1); // magnifies the centre
                   const int sx = std::clamp(int(cx + dx * f), 0, w - 1),
                             sy = std::clamp(int(cy + dy * f), 0, h - 1);
                   std::memcpy(b, s.GetScanLine(sy) + sx * 3, 3);
                 });
               }});
  p.push_back({peMorph,
               "Morph",
               {{"Operation", 0, 3, 0, {"Erode (minimum)", "Dilate (maximum)", "Open", "Close"}},
                {"Window", 1, 10, 1, {}}},
               [](const TIEBitmap& s, const TIEPageValues& v, double scale) {
                 const int r = Scaled(V(v, "Window"), scale);
                 switch (V(v, "Operation")) {
                 case 0:
                   return MinMax(s, r, false);
                 case 1:
                   return MinMax(s, r, true);
                 case 2:
                   return MinMax(*MinMax(s, r, false), r, true);
                 default:
                   return MinMax(*MinMax(s, r, true), r, false);
                 }
               }});
  p.push_back({peRotate,
               "Rotate",
               {{"Angle", -360, 360, 90, {}}, {"Smooth", 0, 1, 1, kCheck}},
               [](const TIEBitmap& s, const TIEPageValues& v, double) {
                 QTransform t;
                 t.rotate(V(v, "Angle"));
                 const QImage src = ToQImage(s);
                 const QRect box = t.mapRect(QRectF(0, 0, s.Width(), s.Height())).toAlignedRect();
                 QImage out(box.size(), QImage::Format_RGB888);
                 out.fill(Qt::white);
                 QPainter pt(&out);
                 pt.setRenderHint(QPainter::SmoothPixmapTransform, V(v, "Smooth") != 0);
                 pt.translate(-box.topLeft());
                 pt.setTransform(t, true);
                 pt.drawImage(0, 0, src);
                 pt.end();
                 return FromQImage(out);
               }});
  p.push_back({peFFT,
               "FFT",
               {{"Filter", 0, 1, 0, {"Low pass", "High pass"}}, {"Radius (%)", 1, 100, 30, {}}},
               [](const TIEBitmap& s, const TIEPageValues& v, double) {
                 return FFTFilter(s, V(v, "Filter") == 1, V(v, "Radius (%)"));
               }});
  p.push_back({peGamma,
               "Gamma",
               {{"Gamma (x100)", 10, 500, 100, {}}},
               [](const TIEBitmap& s, const TIEPageValues& v, double) {
                 const double g = V(v, "Gamma (x100)") / 100.0;
                 LUT l;
                 for (int i = 0; i < 256; ++i) l[i] = Clamp8(255 * std::pow(i / 255.0, 1 / g));
                 return ApplyLUT(s, l);
               }});
  p.push_back({peSharpen,
               "Sharpen",
               {{"Amount (%)", 0, 300, 100, {}}, {"Radius", 1, 10, 1, {}}},
               [](const TIEBitmap& s, const TIEPageValues& v, double scale) {
                 Bmp blur = BoxBlur(s, Scaled(V(v, "Radius"), scale));
                 const double a = V(v, "Amount (%)") / 100.0;
                 return MapPixels(s, [&](int x, int y, const uint8_t* p, uint8_t* q) {
                   const uint8_t* m = blur->GetScanLine(y) + x * 3;
                   for (int c = 0; c < 3; ++c) q[c] = Clamp8(p[c] + a * (p[c] - m[c]));
                 });
               }});
  p.push_back({peResize,
               "Resize",
               {{"Width (%)", 1, 400, 50, {}},
                {"Height (%)", 1, 400, 50, {}},
                {"Keep aspect", 0, 1, 1, kCheck},
                {"Smooth", 0, 1, 1, kCheck}},
               [](const TIEBitmap& s, const TIEPageValues& v, double) {
                 const int pw = V(v, "Width (%)");
                 const int ph = V(v, "Keep aspect") ? pw : V(v, "Height (%)");
                 const int w = std::max(1, int(std::lround(s.Width() * pw / 100.0)));
                 const int h = std::max(1, int(std::lround(s.Height() * ph / 100.0)));
                 return FromQImage(ToQImage(s).scaled(w, h, Qt::IgnoreAspectRatio,
                                                      V(v, "Smooth") ? Qt::SmoothTransformation
                                                                     : Qt::FastTransformation));
               }});
  p.push_back(
      {peSoftShadow,
       "Soft shadow",
       {{"Radius", 1, 30, 5, {}},
        {"Offset X", -50, 50, 5, {}},
        {"Offset Y", -50, 50, 5, {}},
        {"Intensity (%)", 0, 100, 60, {}}},
       [](const TIEBitmap& s, const TIEPageValues& v, double scale) {
         const int r = Scaled(V(v, "Radius"), scale);
         const int ox = int(std::lround(V(v, "Offset X") * scale)),
                   oy = int(std::lround(V(v, "Offset Y") * scale));
         const int pad = 2 * r;
         const int w = s.Width() + std::abs(ox) + 2 * pad, h = s.Height() + std::abs(oy) + 2 * pad;
         const int ix = pad + std::max(0, -ox), iy = pad + std::max(0, -oy);
         // the shadow: the image's rectangle shifted, blurred twice (close to a Gaussian)
         Bmp mask = NewLike(w, h);
         for (int y = 0; y < h; ++y) {
           uint8_t* q = mask->GetScanLine(y);
           const bool rowIn = y >= iy + oy && y < iy + oy + s.Height();
           for (int x = 0; x < w; ++x) {
             const bool in = rowIn && x >= ix + ox && x < ix + ox + s.Width();
             q[x * 3] = q[x * 3 + 1] = q[x * 3 + 2] = in ? 255 : 0;
           }
         }
         mask = BoxBlur(*BoxBlur(*mask, r / 2 + 1), r / 2 + 1);
         const double k = V(v, "Intensity (%)") / 100.0;
         Bmp d = NewLike(w, h);
         for (int y = 0; y < h; ++y) {
           const uint8_t* m = mask->GetScanLine(y);
           uint8_t* q = d->GetScanLine(y);
           for (int x = 0; x < w * 3; ++x) q[x] = Clamp8(255 * (1 - k * m[x] / 255.0));
         }
         for (int y = 0; y < s.Height(); ++y)
           std::memcpy(d->GetScanLine(iy + y) + ix * 3, s.GetScanLine(y), size_t(s.Width()) * 3);
         return d;
       }});
  p.push_back({peAutoEnhance,
               "Auto enhance",
               {{"Method", 0, 3, 0, {"Auto levels", "Adaptive contrast", "Retinex", "Luminance"}}},
               [](const TIEBitmap& s, const TIEPageValues& v, double) {
                 Bmp d = Clone(s);
                 switch (V(v, "Method")) {
                 case 1:
                   IEACE(*d, 60, 20, 25, 2, nullptr, nullptr);
                   break;
                 case 2:
                   IERetinex(*d, 3, 2, 1.8f, 200, true, nullptr, nullptr);
                   break;
                 case 3:
                   IELuminanceEnhancement(*d, 0.35, 80, nullptr, nullptr);
                   break;
                 default: {
                   // stretch each channel between its 0.5 % and 99.5 % points
                   std::array<std::array<uint64_t, 256>, 3> hist{};
                   for (int y = 0; y < s.Height(); ++y) {
                     const uint8_t* p = s.GetScanLine(y);
                     for (int x = 0; x < s.Width(); ++x)
                       for (int c = 0; c < 3; ++c) ++hist[size_t(c)][p[x * 3 + c]];
                   }
                   const double n = double(s.Width()) * s.Height();
                   LUT l[3];
                   for (int c = 0; c < 3; ++c) {
                     int lo = 0, hi = 255;
                     double acc = 0;
                     for (int i = 0; i < 256; ++i) {
                       acc += hist[size_t(c)][size_t(i)];
                       if (acc <= n * 0.005) lo = i;
                     }
                     acc = 0;
                     for (int i = 255; i >= 0; --i) {
                       acc += hist[size_t(c)][size_t(i)];
                       if (acc <= n * 0.005) hi = i;
                     }
                     if (hi <= lo) lo = 0, hi = 255;
                     for (int i = 0; i < 256; ++i)
                       l[c][size_t(i)] = Clamp8((i - lo) * 255.0 / (hi - lo));
                   }
                   d = ApplyLUT(s, l[2], l[1], l[0]);
                 }
                 }
                 return d;
               }});
  p.push_back({peCrop,
               "Crop",
               {{"Left", 0, 10000, 10, {}},
                {"Top", 0, 10000, 10, {}},
                {"Right", 0, 10000, 10, {}},
                {"Bottom", 0, 10000, 10, {}}},
               [](const TIEBitmap& s, const TIEPageValues& v, double scale) {
                 int l = int(V(v, "Left") * scale), t = int(V(v, "Top") * scale);
                 int r = int(V(v, "Right") * scale), b = int(V(v, "Bottom") * scale);
                 l = std::clamp(l, 0, s.Width() - 1), t = std::clamp(t, 0, s.Height() - 1);
                 const int w = std::max(1, s.Width() - l - r), h = std::max(1, s.Height() - t - b);
                 const int cw = std::min(w, s.Width() - l), ch = std::min(h, s.Height() - t);
                 Bmp d = NewLike(cw, ch);
                 for (int y = 0; y < ch; ++y)
                   std::memcpy(d->GetScanLine(y), s.GetScanLine(t + y) + l * 3, size_t(cw) * 3);
                 return d;
               }});
  p.push_back({peColorCurve,
               "Color curve",
               {{"Shadows (in 64)", 0, 255, 64, {}}, {"Highlights (in 192)", 0, 255, 192, {}}},
               [](const TIEBitmap& s, const TIEPageValues& v, double) {
                 // a monotone curve through (0,0), (64,a), (192,b), (255,255), piecewise cubic
                 const double xs[4] = {0, 64, 192, 255};
                 const double ys[4] = {0, double(V(v, "Shadows (in 64)")),
                                       double(V(v, "Highlights (in 192)")), 255};
                 LUT l;
                 for (int i = 0; i < 256; ++i) {
                   int k = i < 64 ? 0 : (i < 192 ? 1 : 2);
                   const double t = (i - xs[k]) / (xs[k + 1] - xs[k]);
                   const double s3 = t * t * (3 - 2 * t);
                   const double lin = ys[k] + (ys[k + 1] - ys[k]) * t;
                   const double smooth = ys[k] + (ys[k + 1] - ys[k]) * s3;
                   l[size_t(i)] = Clamp8((lin + smooth) / 2);
                 }
                 return ApplyLUT(s, l);
               }});
  p.push_back({peLevels,
               "Levels",
               {{"Input black", 0, 254, 0, {}},
                {"Input white", 1, 255, 255, {}},
                {"Gamma (x100)", 10, 500, 100, {}},
                {"Output black", 0, 255, 0, {}},
                {"Output white", 0, 255, 255, {}}},
               [](const TIEBitmap& s, const TIEPageValues& v, double) {
                 const int ib = V(v, "Input black"), iw = std::max(V(v, "Input white"), ib + 1);
                 const double g = V(v, "Gamma (x100)") / 100.0;
                 const int ob = V(v, "Output black"), ow = V(v, "Output white");
                 LUT l;
                 for (int i = 0; i < 256; ++i) {
                   const double t = std::clamp((i - ib) / double(iw - ib), 0.0, 1.0);
                   l[size_t(i)] = Clamp8(ob + (ow - ob) * std::pow(t, 1 / g));
                 }
                 return ApplyLUT(s, l);
               }});
  p.push_back({peSmoothing,
               "Smoothing",
               {{"Radius", 1, 20, 2, {}}},
               [](const TIEBitmap& s, const TIEPageValues& v, double scale) {
                 Bmp d = Clone(s);
                 IEGBlur(*d, std::max(0.5, V(v, "Radius") * scale), nullptr, nullptr);
                 return d;
               }});
  p.push_back({pePixelize,
               "Pixelize",
               {{"Block size", 2, 64, 8, {}}},
               [](const TIEBitmap& s, const TIEPageValues& v, double scale) {
                 const int bs = std::max(1, Scaled(V(v, "Block size"), scale));
                 const int w = s.Width(), h = s.Height();
                 Bmp d = NewLike(w, h);
                 std::vector<uint32_t> acc(size_t((w + bs - 1) / bs) * 3);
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
                       const int bx = x / bs, bw = std::min(bs, w - bx * bs);
                       for (int c = 0; c < 3; ++c)
                         q[x * 3 + c] = uint8_t(acc[size_t(bx) * 3 + c] / uint32_t(bw * bh));
                     }
                   }
                 }
                 return d;
               }});
  p.push_back({peOtherColor,
               "Other colour",
               {{"Effect", 0, 3, 0, {"Grey scale", "Sepia", "Negative", "Posterize"}},
                {"Levels", 2, 64, 4, {}}},
               [](const TIEBitmap& s, const TIEPageValues& v, double) {
                 const int e = V(v, "Effect"), lv = std::max(2, V(v, "Levels"));
                 return MapPixels(s, [&](int, int, const uint8_t* a, uint8_t* b) {
                   const int y = Luma(a);
                   switch (e) {
                   case 0:
                     b[0] = b[1] = b[2] = uint8_t(y);
                     break;
                   case 1:
                     b[2] = Clamp8(y + 40), b[1] = Clamp8(y + 20), b[0] = Clamp8(y - 20);
                     break;
                   case 2:
                     b[0] = uint8_t(255 - a[0]), b[1] = uint8_t(255 - a[1]),
                     b[2] = uint8_t(255 - a[2]);
                     break;
                   default:
                     for (int c = 0; c < 3; ++c)
                       b[c] = Clamp8(std::round(a[c] * (lv - 1) / 255.0) * 255.0 / (lv - 1));
                   }
                 });
               }});
  p.push_back({peOtherEffects,
               "Other effects",
               {{"Effect", 0, 3, 0, {"Flip horizontal", "Flip vertical", "Emboss", "Noise"}},
                {"Amount", 0, 100, 20, {}}},
               [](const TIEBitmap& s, const TIEPageValues& v, double) {
                 const int w = s.Width(), h = s.Height();
                 switch (V(v, "Effect")) {
                 case 0:
                   return MapPixels(s, [&](int x, int y, const uint8_t*, uint8_t* b) {
                     std::memcpy(b, s.GetScanLine(y) + (w - 1 - x) * 3, 3);
                   });
                 case 1:
                   return MapPixels(s, [&](int x, int y, const uint8_t*, uint8_t* b) {
                     std::memcpy(b, s.GetScanLine(h - 1 - y) + x * 3, 3);
                   });
                 case 2: {
                   const int k[9] = {-2, -1, 0, -1, 1, 1, 0, 1, 2};
                   return Convolve3(s, k, 1, 0);
                 }
                 default: {
                   const double a = V(v, "Amount") * 1.28;
                   uint32_t seed = 2463534242u; // fixed, so preview and result agree
                   return MapPixels(s, [&](int, int, const uint8_t* p, uint8_t* q) {
                     seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
                     const double n = (double(seed % 2001) / 1000.0 - 1.0) * a;
                     for (int c = 0; c < 3; ++c) q[c] = Clamp8(p[c] + n);
                   });
                 }
                 }
               }});
  std::sort(p.begin(), p.end(), [](const auto& a, const auto& b) { return a.Effect < b.Effect; });
  return p;
}

// A reduced copy for the live preview (at most Max pixels on the long side).
Bmp Reduced(const TIEBitmap& s, int Max, double& Scale) {
  Scale = std::min(1.0, double(Max) / std::max(s.Width(), s.Height()));
  if (Scale >= 1.0) return Clone(s);
  const int w = std::max(1, int(s.Width() * Scale)), h = std::max(1, int(s.Height() * Scale));
  return FromQImage(ToQImage(s).scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

} // namespace

const std::vector<TIEPreviewPage>& IEPreviewPages() {
  static const std::vector<TIEPreviewPage> pages = MakePages();
  return pages;
}

const TIEPreviewPage* IEPreviewPage(TPreviewEffect e) {
  for (const auto& p : IEPreviewPages())
    if (p.Effect == e) return &p;
  return nullptr;
}

TIEPageValues IEPageDefaults(const TIEPreviewPage& Page) {
  TIEPageValues v;
  for (const auto& p : Page.Params) v[p.Name] = p.Default;
  return v;
}

bool TIEQtPreviewsDialog::Execute(TIEPreviewsDialogData& Data) {
  if (!Data.Source || Data.Source->IsEmpty()) return false;
  QDialog dlg(fParent);
  dlg.setObjectName("PreviewsDialog");
  dlg.setWindowTitle(QObject::tr("Preview"));
  if (Data.Width > 0 && Data.Height > 0) dlg.resize(Data.Width, Data.Height);
  if (Data.Left >= 0 && Data.Top >= 0) dlg.move(Data.Left, Data.Top);
  if (!Data.IsResizeable) dlg.setFixedSize(dlg.size());
  auto* top = new QVBoxLayout(&dlg);
  auto* tabs = new QTabWidget(&dlg);
  tabs->setObjectName("Pages");
  top->addWidget(tabs, 1);
  auto* previews = new QHBoxLayout();
  auto* before = new QLabel(&dlg);
  auto* after = new QLabel(&dlg);
  after->setObjectName("PreviewResult");
  before->setAlignment(Qt::AlignCenter);
  after->setAlignment(Qt::AlignCenter);
  // room for the largest preview, so a page that turns the picture does not resize the dialog
  before->setFixedSize(244, 244);
  after->setFixedSize(244, 244);
  previews->addWidget(before);
  previews->addWidget(after);
  top->addLayout(previews, 2);
  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dlg);
  top->addWidget(box);
  QObject::connect(box, &QDialogButtonBox::accepted, &dlg, &QDialog::accept);
  QObject::connect(box, &QDialogButtonBox::rejected, &dlg, &QDialog::reject);

  double scale = 1;
  const Bmp small = Reduced(*Data.Source, 240, scale);
  before->setPixmap(QPixmap::fromImage(ToQImage(*small)));

  struct TPageState {
    const TIEPreviewPage* Page;
    std::vector<std::function<int()>> Get;
  };
  std::vector<TPageState> states;
  for (const auto& page : IEPreviewPages()) {
    if (!(Data.Pages & (1u << page.Effect))) continue;
    auto* w = new QWidget(tabs);
    w->setObjectName(QString("page%1").arg(int(page.Effect)));
    auto* form = new QFormLayout(w);
    TPageState st{&page, {}};
    for (const auto& prm : page.Params) {
      if (prm.Choices == kCheck) {
        auto* c = new QCheckBox(prm.Name, w);
        c->setObjectName(prm.Name);
        c->setChecked(prm.Default != 0);
        form->addRow(QString(), c);
        st.Get.push_back([c] { return c->isChecked() ? 1 : 0; });
      } else if (!prm.Choices.isEmpty()) {
        auto* c = new QComboBox(w);
        c->setObjectName(prm.Name);
        c->addItems(prm.Choices);
        c->setCurrentIndex(prm.Default);
        form->addRow(prm.Name, c);
        st.Get.push_back([c] { return c->currentIndex(); });
      } else {
        auto* c = new QSpinBox(w);
        c->setObjectName(prm.Name);
        c->setRange(prm.Min, prm.Max);
        c->setValue(prm.Default);
        form->addRow(prm.Name, c);
        st.Get.push_back([c] { return c->value(); });
      }
    }
    tabs->addTab(w, QObject::tr(page.Title.toUtf8().constData()));
    states.push_back(std::move(st));
  }
  if (states.empty()) return false;
  auto values = [&](int i) {
    TIEPageValues v;
    for (size_t k = 0; k < states[size_t(i)].Page->Params.size(); ++k)
      v[states[size_t(i)].Page->Params[k].Name] = states[size_t(i)].Get[k]();
    return v;
  };
  // the live preview, coalesced: a change schedules one refresh
  QTimer refresh;
  refresh.setSingleShot(true);
  refresh.setInterval(0);
  QObject::connect(&refresh, &QTimer::timeout, &dlg, [&] {
    const int i = tabs->currentIndex();
    if (i < 0) return;
    try {
      Bmp r = states[size_t(i)].Page->Apply(*small, values(i), scale);
      after->setPixmap(QPixmap::fromImage(ToQImage(*r)).scaled(240, 240, Qt::KeepAspectRatio));
    } catch (const std::exception& e) {
      after->setText(QString::fromUtf8(e.what()));
    }
  });
  for (auto* sb : tabs->findChildren<QSpinBox*>())
    QObject::connect(sb, &QSpinBox::valueChanged, &refresh, qOverload<>(&QTimer::start));
  for (auto* cb : tabs->findChildren<QComboBox*>())
    QObject::connect(cb, &QComboBox::currentIndexChanged, &refresh, qOverload<>(&QTimer::start));
  for (auto* cb : tabs->findChildren<QCheckBox*>())
    QObject::connect(cb, &QCheckBox::toggled, &refresh, qOverload<>(&QTimer::start));
  QObject::connect(tabs, &QTabWidget::currentChanged, &refresh, qOverload<>(&QTimer::start));
  if (Data.ActivePage >= 0) {
    for (size_t i = 0; i < states.size(); ++i)
      if (states[i].Page->Effect == Data.ActivePage) tabs->setCurrentIndex(int(i));
  }
  refresh.start();
  if (OnShow)
    QMetaObject::invokeMethod(
        &dlg, [&] { OnShow(dlg); }, Qt::QueuedConnection);
  const bool ok = dlg.exec() == QDialog::Accepted;
  const int i = tabs->currentIndex();
  Data.ActivePage = i >= 0 ? int(states[size_t(i)].Page->Effect) : -1;
  Data.Width = dlg.width();
  Data.Height = dlg.height();
  Data.Left = dlg.x();
  Data.Top = dlg.y();
  if (!ok || i < 0) return false;
  Data.Result = states[size_t(i)].Page->Apply(*Data.Source, values(i), 1.0);
  Data.UndoCaption = states[size_t(i)].Page->Title.toStdString();
  return true;
}
