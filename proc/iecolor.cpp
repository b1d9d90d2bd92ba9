// Tonal and colour corrections: gain/offset, histogram equalisation and white balance.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "proc/ieproc.h"
#include "proc/ieprogress.h"

namespace {

inline int Clamp255(int64_t v) {
  return int(v < 0 ? 0 : (v > 255 ? 255 : v));
}

inline int GrayOf(int r, int g, int b) {
  const TIEGlobalSettings& s = IEGlobalSettings();
  return (r * s.RedToGrayCoef + g * s.GreenToGrayCoef + b * s.BlueToGrayCoef) / 100;
}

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
  for (int y = 0; y < H; ++y) {
    if (pf == ie24RGB) {
      const uint8_t* p = Bitmap.GetScanLine(y);
      for (int x = 0; x < W; ++x, p += 3)
        for (int c = 0; c < 3; ++c) {
          mn[c] = std::min<int>(mn[c], p[c]);
          mx[c] = std::max<int>(mx[c], p[c]);
        }
    } else {
      const uint16_t* p = reinterpret_cast<const uint16_t*>(Bitmap.GetScanLine(y));
      for (int x = 0; x < W; ++x, p += 3)
        for (int c = 0; c < 3; ++c) {
          mn[c] = std::min<int>(mn[c], p[c]);
          mx[c] = std::max<int>(mx[c], p[c]);
        }
    }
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
  IEGetHistogram(Bitmap, 0, 0, W - 1, H - 1, nullptr, hcRed | hcGreen | hcBlue | hcGray, hist);
  int Lft[256], Rgt[256];
  IEHistEqualizeTables(hist, double(W) * double(H), Lft, Rgt);

  // Output rows of the rectangle; the input is only read until the end.
  const int rw = x2 - x1;
  std::vector<uint8_t> out(size_t(rw) * 3 * size_t(y2 - y1));
  TIEProcProgress progress(OnProgress, Sender);
  for (int y = y1; y < y2; ++y) {
    const uint8_t* rows[3] = {Bitmap.GetScanLine(std::max(y - 1, 0)), Bitmap.GetScanLine(y),
                              Bitmap.GetScanLine(std::min(y + 1, H - 1))};
    uint8_t* o = out.data() + size_t(y - y1) * size_t(rw) * 3;
    for (int x = x1; x < x2; ++x, o += 3) {
      const int xs[3] = {std::max(x - 1, 0), x, std::min(x + 1, W - 1)};
      int sum[3] = {0, 0, 0};
      for (const uint8_t* r : rows)
        for (int xx : xs) {
          const uint8_t* q = r + int64_t(xx) * 3;
          sum[0] += q[0];
          sum[1] += q[1];
          sum[2] += q[2];
        }
      const int mean[3] = {sum[0] / 9, sum[1] / 9, sum[2] / 9};
      const uint8_t* p = rows[1] + int64_t(x) * 3;
      const int g = GrayOf(p[2], p[1], p[0]);
      const int m = GrayOf(mean[2], mean[1], mean[0]);
      if (Lft[g] == Rgt[g] || m < Lft[g]) {
        for (int c = 0; c < 3; ++c) o[c] = uint8_t(Lft[p[c]]);
      } else if (m > Rgt[g]) {
        for (int c = 0; c < 3; ++c) o[c] = uint8_t(Rgt[p[c]]);
      } else {
        for (int c = 0; c < 3; ++c) o[c] = uint8_t(mean[c]);
      }
    }
    progress(ieproc::RowProgress(y, y1, y2));
  }
  for (int y = y1; y < y2; ++y)
    std::memcpy(Bitmap.GetScanLine(y) + int64_t(x1) * 3,
                out.data() + size_t(y - y1) * size_t(rw) * 3, size_t(rw) * 3);
}

// ---- White balance
// --------------------------------------------------------------------------------

void IEGetAverageValues(TIEBitmap& Bitmap, double Averages[3]) {
  Averages[0] = Averages[1] = Averages[2] = 0;
  const int W = Bitmap.Width(), H = Bitmap.Height();
  if (Bitmap.PixelFormat() != ie24RGB || W <= 0 || H <= 0) return;
  uint64_t sum[3] = {0, 0, 0};
  for (int y = 0; y < H; ++y) {
    const uint8_t* p = Bitmap.GetScanLine(y);
    uint64_t rs[3] = {0, 0, 0};
    for (int x = 0; x < W; ++x, p += 3) {
      rs[0] += p[0];
      rs[1] += p[1];
      rs[2] += p[2];
    }
    for (int c = 0; c < 3; ++c) sum[c] += rs[c];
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
