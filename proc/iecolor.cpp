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
    uint32_t cy[256] = {};
    for (int y = y1; y <= y2; ++y) {
      const uint8_t* p = Bitmap.GetScanLine(y) + int64_t(x1) * 3;
      for (int x = x1; x <= x2; ++x, p += 3) ++cy[GrayOf(p[2], p[1], p[0])];
    }
    for (int i = 0; i < 256; ++i) Hist[size_t(i)].Gray = cy[i];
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

  // Rows are written back one behind: copies of the original previous and current rows are
  // kept, the row below is still untouched in the image. Each row is split into channel planes
  // so that the 3 x 3 sums, means and grey levels run over plain arrays.
  const TGrey GrayOf;
  const int64_t rowBytes = int64_t(W) * 3;
  std::vector<uint8_t> prev(static_cast<size_t>(rowBytes)), cur(prev.size()), out(prev.size());
  // Per channel: the column sums with one replicated column at each end, then the means.
  std::vector<int32_t> cs(static_cast<size_t>(W + 2) * 3), mean(static_cast<size_t>(W) * 3);
  std::vector<int32_t> gp(static_cast<size_t>(W)), gm(static_cast<size_t>(W));
  std::memcpy(cur.data(), Bitmap.GetScanLine(y1), size_t(rowBytes));
  if (y1 > 0)
    std::memcpy(prev.data(), Bitmap.GetScanLine(y1 - 1), size_t(rowBytes));
  else
    prev = cur;
  const int cr = GrayOf.cr, cg = GrayOf.cg, cb = GrayOf.cb;
  // The decision depends only on the pixel's grey level g and its mean's m.
  std::vector<uint8_t> modeTab(256 * 256);
  for (int g = 0; g < 256; ++g)
    for (int m = 0; m < 256; ++m)
      modeTab[size_t(g) * 256 + size_t(m)] =
          uint8_t(Lft[g] == Rgt[g] || m < Lft[g] ? 0 : (m > Rgt[g] ? 1 : 2));
  uint8_t lft8[256], rgt8[256];
  for (int i = 0; i < 256; ++i) lft8[i] = uint8_t(Lft[i]), rgt8[i] = uint8_t(Rgt[i]);
  TIEProcProgress progress(OnProgress, Sender);
  for (int y = y1; y < y2; ++y) {
    const uint8_t* up = prev.data();
    const uint8_t* mid = cur.data();
    const uint8_t* down = y + 1 < H ? Bitmap.GetScanLine(y + 1) : cur.data();
    // Vertical sums, interleaved, with one replicated pixel at each end; then the horizontal
    // three-pixel sums over the same layout.
    int32_t* vs = cs.data() + 3;
    for (int64_t i = 0; i < rowBytes; ++i) vs[i] = up[i] + mid[i] + down[i];
    for (int c = 0; c < 3; ++c) {
      vs[c - 3] = vs[c];
      vs[rowBytes + c] = vs[rowBytes - 3 + c];
    }
    int32_t* mi = mean.data();
    for (int64_t i = 0; i < rowBytes; ++i) mi[i] = (vs[i - 3] + vs[i] + vs[i + 3]) / 9;
    for (int x = 0; x < W; ++x) {
      gp[size_t(x)] = (mid[x * 3 + 2] * cr + mid[x * 3 + 1] * cg + mid[x * 3] * cb) / 100;
      gm[size_t(x)] = (mi[x * 3 + 2] * cr + mi[x * 3 + 1] * cg + mi[x * 3] * cb) / 100;
    }
    for (int x = x1; x < x2; ++x) {
      const uint8_t* p = mid + int64_t(x) * 3;
      uint8_t* o = out.data() + int64_t(x) * 3;
      const int g = std::clamp(gp[size_t(x)], 0, 255);
      const int m = std::clamp(gm[size_t(x)], 0, 255);
      // 0: Lft of each channel, 1: Rgt of each channel, 2: the mean colour.
      const uint8_t mode = modeTab[size_t(g) * 256 + size_t(m)];
      const uint8_t* t = mode == 0 ? lft8 : rgt8;
      const uint8_t a0 = t[p[0]], a1 = t[p[1]], a2 = t[p[2]];
      const bool useMean = mode == 2;
      o[0] = useMean ? uint8_t(mi[x * 3]) : a0;
      o[1] = useMean ? uint8_t(mi[x * 3 + 1]) : a1;
      o[2] = useMean ? uint8_t(mi[x * 3 + 2]) : a2;
    }
    // Keep the original of row y for the next row's window, then store the result.
    std::swap(prev, cur);
    if (y + 1 < H) std::memcpy(cur.data(), Bitmap.GetScanLine(y + 1), size_t(rowBytes));
    uint8_t* dst = Bitmap.GetScanLine(y);
    std::memcpy(dst + int64_t(x1) * 3, out.data() + int64_t(x1) * 3, size_t(x2 - x1) * 3);
    progress(ieproc::RowProgress(y, y1, y2));
  }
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
