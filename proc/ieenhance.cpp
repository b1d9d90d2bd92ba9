// The three automatic enhancements: colour equalisation on a small copy (IEACE + IELLLUT),
// multi-scale retinex (IERetinex) and adaptive luminance enhancement (IELuminanceEnhancement).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "proc/ieproc.h"
#include "proc/ieprogress.h"

namespace {

// Truncates toward zero once the value is inside 0..255, so 12.9 gives 12 and 254.99 gives 254;
// NaN fails the first test and gives 0.
inline int Clamp255(double v) {
  // Clamp first so that the conversion to an integer is always defined.
  if (!(v > 0)) return 0;
  if (v > 255) return 255;
  return int(v);
}
// Integer counterpart of Clamp255, for values that are already whole numbers.
inline int Clamp255i(int v) {
  return v < 0 ? 0 : (v > 255 ? 255 : v);
}
// Round half to even, then clamp.
inline int RoundClamp(double v) {
  if (!(v > -0.5)) return 0;
  if (v >= 255.5) return 255;
  // Under the default rounding mode 2.5 gives 2 and 3.5 gives 4; exactly -0.5 passes the first
  // test and rounds to 0.
  return Clamp255i(int(std::nearbyint(v)));
}

// Natural logarithm with the value used for arguments not greater than 0.
inline double SafeLn(double v) {
  // Zero, negative and NaN arguments all give the same fixed value instead of minus infinity or
  // NaN, so differences built from it stay finite.
  return v > 0 ? std::log(v) : -744.4281322176367;
}

} // namespace

namespace ieproc {

// Arguments are red, green, blue; each result is truncated toward zero and then clamped, so black
// (0,0,0) gives Y 0, Cb 128, Cr 128.
void RGB2YCbCr(uint8_t r, uint8_t g, uint8_t b, int& Y, int& Cb, int& Cr) {
  Y = Clamp255(std::trunc(0.299 * r + 0.587 * g + 0.114 * b));
  const double cb = -0.16874 * r - 0.33126 * g + 0.5 * b + 128;
  const double cr = 0.5 * r - 0.41869 * g - 0.08131 * b + 128;
  Cb = Clamp255(std::trunc(cb));
  Cr = Clamp255(std::trunc(cr));
}

// Inverse of RGB2YCbCr with the same truncate-then-clamp rule; with Cb = Cr = 128 all three
// channels equal Y.
void YCbCr2RGB(int Y, int Cb, int Cr, uint8_t& r, uint8_t& g, uint8_t& b) {
  r = uint8_t(Clamp255(std::trunc(Y + 1.402 * (Cr - 128))));
  g = uint8_t(Clamp255(std::trunc(Y - 0.34414 * (Cb - 128) - 0.71414 * (Cr - 128))));
  b = uint8_t(Clamp255(std::trunc(Y + 1.772 * (Cb - 128))));
}

} // namespace ieproc

// ---- IEACE / IELLLUT --------------------------------------------------------------------------

void IELLLUT(TIEBitmap& Small, TIEBitmap& Enhanced, TIEBitmap& Full, int Neighbour,
             const TIEProgressEvent& OnProgress, void* Sender, int ProgressOffset,
             int ProgressScale) {
  // Rewrites every pixel of Full through tables taken from the pair Small/Enhanced around the
  // matching small pixel: three small rows (yc-1..yc+1) by Neighbour columns on each side, clipped
  // at the edges.
  const int w = Small.Width(), h = Small.Height();
  const int W = Full.Width(), H = Full.Height();
  if (w <= 0 || h <= 0 || W <= 0 || H <= 0) return;
  // One factor from the widths serves both axes; with W = 1000 and w = 250, b = 4, so full pixel
  // (10, 9) reads window column 2 and window row 2.
  const double b = double(W) / double(w);
  // A negative Neighbour counts as 0, giving a window one column wide.
  Neighbour = std::max(Neighbour, 0);
  TIEProcProgress progress(OnProgress, Sender);

  std::vector<int> xcOf(static_cast<size_t>(W));
  for (int x = 0; x < W; ++x) xcOf[size_t(x)] = std::min(int(double(x) / b), w - 1);

  // For one window the result depends only on the channel and the value: one 256-entry table
  // per channel and window column, rebuilt when the window row changes.
  std::vector<uint8_t> lut(size_t(w) * 3 * 256);
  // -1 forces a build on the first row; yc never decreases as y grows, so each window row is built
  // once.
  int lutRow = -1;
  auto buildRow = [&](int yc) {
    const int r0 = std::max(0, yc - 1), r1 = std::min(h - 1, yc + 1);
    for (int xc = 0; xc < w; ++xc) {
      const int c0 = std::max(0, xc - Neighbour), c1 = std::min(w - 1, xc + Neighbour);
      for (int c = 0; c < 3; ++c) {
        // First enhanced value found for each small-copy value (the first found wins ties).
        int firstE[256];
        // -1 marks a small-copy value that does not occur in the window.
        std::fill(std::begin(firstE), std::end(firstE), -1);
        for (int ry = r0; ry <= r1; ++ry) {
          const uint8_t* sr = Small.GetScanLine(ry);
          const uint8_t* er = Enhanced.GetScanLine(ry);
          for (int rx = c0; rx <= c1; ++rx) {
            const int r = sr[rx * 3 + c];
            if (firstE[r] < 0) firstE[r] = er[rx * 3 + c];
          }
        }
        int lowR[256], lowE[256], upR[256], upE[256];
        int lr = 0, le = 0;
        bool haveLow = false;
        // lowR/lowE hold the nearest occurring value at or below v and its enhanced value; below
        // the lowest occurring value both are 0.
        for (int v = 0; v < 256; ++v) {
          if (firstE[v] >= 0) lr = v, le = firstE[v], haveLow = true;
          lowR[v] = haveLow ? lr : 0;
          lowE[v] = haveLow ? le : 0;
        }
        int ur = 255, ue = 255;
        bool haveUp = false;
        // upR/upE hold the nearest occurring value at or above v; above the highest occurring
        // value both are 255.
        for (int v = 255; v >= 0; --v) {
          if (firstE[v] >= 0) ur = v, ue = firstE[v], haveUp = true;
          upR[v] = haveUp ? ur : 255;
          upE[v] = haveUp ? ue : 255;
        }
        uint8_t* t = lut.data() + (size_t(xc) * 3 + size_t(c)) * 256;
        for (int v = 0; v < 256; ++v) {
          // Linear interpolation between the two anchors: with 100→40 and 200→240 occurring, v =
          // 150 gives 50*200/100 + 40 = 140; an occurring v has equal anchors, num 0 and its own
          // enhanced value; max(1, …) keeps the divisor non-zero.
          const int num = (v - lowR[v]) * (upE[v] - lowE[v]);
          const double q = double(num) / double(std::max(1, upR[v] - lowR[v])) + lowE[v];
          t[v] = uint8_t(RoundClamp(q));
        }
      }
    }
    lutRow = yc;
  };

  for (int y = 0; y < H; ++y) {
    const int yc = std::min(int(double(y) / b), h - 1);
    // Pixels of one window row share tables, so only a change of yc costs a rebuild.
    if (yc != lutRow) buildRow(yc);
    uint8_t* p = Full.GetScanLine(y);
    for (int x = 0; x < W; ++x, p += 3) {
      // Tables are laid out column by column, each column holding three consecutive 256-entry
      // channel tables.
      const uint8_t* t = lut.data() + size_t(xcOf[size_t(x)]) * 3 * 256;
      p[0] = t[p[0]];
      p[1] = t[256 + p[1]];
      p[2] = t[512 + p[2]];
    }
    // Maps the row fraction onto ProgressOffset..ProgressOffset+ProgressScale; with 50 and 50, the
    // middle row reports 75.
    progress(ProgressOffset + int(double(y) / double(H) * ProgressScale));
  }
}

// Works on a subsampled copy S, writes its enhanced version E, then carries the change to the
// whole bitmap through IELLLUT; other pixel formats and empty bitmaps are left unchanged.
void IEACE(TIEBitmap& Bitmap, int SubsampledSize, int Slope, int Cut, int Neighbour,
           const TIEProgressEvent& OnProgress, void* Sender) {
  if (Bitmap.PixelFormat() != ie24RGB) return;
  const int W = Bitmap.Width(), H = Bitmap.Height();
  if (W <= 0 || H <= 0) return;
  // Slope is in degrees: 45 gives m of about 1, and Cut 50 then limits each weighted difference to
  // about ±127.5.
  const double m = std::tan(Slope * M_PI / 180.0);
  const double L = Cut / 100.0 * (m * 255.0);
  // f is the reduction factor: W = 1000 and SubsampledSize 100 give f = 10, so S is 100 by H / 10;
  // a SubsampledSize larger than W gives 0, taken as 1.
  int f = SubsampledSize > 0 ? int(double(W) / double(SubsampledSize)) : 1;
  if (f <= 0) f = 1;
  const int w = W / f, h = H / f;
  TIEProcProgress progress(OnProgress, Sender);

  TIEBitmap S, E;
  if (!S.Allocate(w, h, ie24RGB) || !E.Allocate(w, h, ie24RGB)) throw EIEException("Out of memory");
  // Nearest sampling: small pixel (j, k) copies source pixel (int(j*sx), int(k*sy)), capped at the
  // last column and row.
  const double sx = double(W) / w, sy = double(H) / h;
  for (int k = 0; k < h; ++k) {
    const uint8_t* src = Bitmap.GetScanLine(std::min(H - 1, int(k * sy)));
    uint8_t* d = S.GetScanLine(k);
    for (int j = 0; j < w; ++j) std::memcpy(d + j * 3, src + std::min(W - 1, int(j * sx)) * 3, 3);
  }

  // Distance table and the small copy as doubles, channel-interleaved.
  std::vector<float> D(size_t(w) * size_t(h));
  // D depends only on |dx| and |dy|, so one w-by-h table serves every pair of pixels.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) D[size_t(y) * w + x] = float(std::sqrt(double(x * x + y * y)));
  // The pixel paired with itself has distance 0; the large value keeps a[c]/d finite in the total
  // instead of dividing by zero.
  D[0] = 1000000.0f;
  const size_t n = size_t(w) * size_t(h);
  std::vector<int> sv(n * 3);
  for (int y = 0; y < h; ++y) {
    const uint8_t* p = S.GetScanLine(y);
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) sv[(size_t(y) * w + x) * 3 + c] = p[x * 3 + c];
  }
  std::vector<float> R(n * 3);
  // Each |s| is at most a[c], so |sum| never exceeds total and every R lies in -1..1, well inside
  // these starting bounds.
  float mn[3] = {100000.0f, 100000.0f, 100000.0f}, mx[3] = {-100000.0f, -100000.0f, -100000.0f};
  // Every small pixel is compared with every other, so the cost grows with the square of the small
  // copy's pixel count.
  for (int y0 = 0; y0 < h; ++y0) {
    for (int x0 = 0; x0 < w; ++x0) {
      const int* vp = &sv[(size_t(y0) * w + x0) * 3];
      double sum[3] = {0, 0, 0}, a[3] = {0, 0, 0};
      for (int y = 0; y < h; ++y) {
        const float* drow = &D[size_t(std::abs(y0 - y)) * w];
        const int* vq = &sv[size_t(y) * w * 3];
        for (int x = 0; x < w; ++x, vq += 3) {
          const double d = drow[std::abs(x0 - x)];
          for (int c = 0; c < 3; ++c) {
            double s = (vp[c] - vq[c]) * m;
            // Differences beyond ±L are cut to ±L before weighting by inverse distance.
            s = s < -L ? -L : (s > L ? L : s);
            sum[c] += s / d;
            a[c] = std::max(a[c], std::fabs(s));
          }
        }
      }
      double total[3] = {0, 0, 0};
      for (int y = 0; y < h; ++y) {
        const float* drow = &D[size_t(std::abs(y0 - y)) * w];
        for (int x = 0; x < w; ++x) {
          const double d = drow[std::abs(x0 - x)];
          for (int c = 0; c < 3; ++c) total[c] += a[c] / d;
        }
      }
      for (int c = 0; c < 3; ++c) {
        // A channel that is the same everywhere in the copy has every s and a[c] equal to 0, so
        // total is 0; dividing by 1 makes its R 0.
        if (total[c] == 0) total[c] = 1;
        const float r = float(sum[c] / total[c]);
        R[(size_t(y0) * w + x0) * 3 + c] = r;
        mn[c] = std::min(mn[c], r);
        mx[c] = std::max(mx[c], r);
      }
    }
    // This pass fills the first half of the progress range; IELLLUT reports the second half.
    progress(int(double(y0) / h * 50));
  }
  double scale[3];
  // Stretches each channel's R from its minimum to its maximum over 0..255; a channel with one
  // value everywhere maps to 0.
  for (int c = 0; c < 3; ++c) scale[c] = mx[c] == mn[c] ? 255.0 : 255.0 / (double(mx[c]) - mn[c]);
  for (int y = 0; y < h; ++y) {
    uint8_t* e = E.GetScanLine(y);
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        e[x * 3 + c] =
            uint8_t(RoundClamp((double(R[(size_t(y) * w + x) * 3 + c]) - mn[c]) * scale[c]));
  }
  IELLLUT(S, E, Bitmap, Neighbour, OnProgress, Sender, 50, 50);
}

// ---- Retinex ------------------------------------------------------------------------------------

namespace ieproc {

// Returns ScaleCount + 1 sigmas (at least 2); the caller reads only the first ScaleCount, and for
// more than two scales the last entry stays 0.
std::vector<float> RetinexScales(int ScaleCount, int ScaleCurve, int ScaleHigh) {
  std::vector<float> s(size_t(std::max(ScaleCount, 1)) + 1, 0.0f);
  s[0] = float(ScaleHigh / 2.0);
  s[1] = float(ScaleHigh);
  if (ScaleCount > 2) {
    // Curves 0 and 1 take the logarithm of ScaleHigh - 2, so ScaleHigh of 2 or less throws
    // EInvalidOp.
    if ((ScaleCurve == 0 || ScaleCurve == 1) && ScaleHigh - 2 <= 0) throw EInvalidOp();
    for (int i = 0; i < ScaleCount; ++i) {
      switch (ScaleCurve) {
      case 0:
        // Equals 2 + (ScaleHigh - 2)^(i / ScaleCount): ScaleHigh 66 with three scales gives about
        // 3, 6 and 18.
        s[size_t(i)] = float(
            2 + std::pow(10.0, std::log(double(ScaleHigh - 2)) / ScaleCount * i / std::log(10.0)));
        break;
      case 1:
        // Equals ScaleHigh - (ScaleHigh - 2)^(i / ScaleCount): ScaleHigh 66 with three scales
        // gives about 65, 62 and 50.
        s[size_t(i)] = float(ScaleHigh - std::pow(10.0, std::log(double(ScaleHigh - 2)) /
                                                            ScaleCount * i / std::log(10.0)));
        break;
      case 2:
        // Evenly spaced from 2: ScaleHigh 240 with three scales gives 2, 82 and 162.
        s[size_t(i)] = float(double(ScaleHigh) / ScaleCount * i + 2);
        break;
      // Any other curve leaves ScaleHigh / 2 and ScaleHigh in the first two entries and 0 in the
      // rest.
      default:
        break;
      }
    }
  }
  return s;
}

// q follows Sigma in three pieces, fixed below 0.5; b1..b3 are feedback weights divided by b0.
TYvVCoefs YvVCoefficients(float Sigma) {
  TYvVCoefs c{};
  if (Sigma >= 2.5f)
    c.q = float(0.98711 * Sigma - 0.96330);
  else if (Sigma >= 0.5f)
    c.q = float(3.97156 - 4.14554 * std::sqrt(1.0 - 0.26891 * Sigma));
  else
    c.q = 0.1147705f;
  const float q = c.q, q2 = q * q, q3 = q2 * q;
  c.b0 = float(1.57825 + 2.44413 * q + 1.4281 * q2 + 0.422205 * q3);
  c.b1 = float((2.44413 * q + 2.85619 * q2 + 1.26661 * q3) / c.b0);
  c.b2 = float(-(1.4281 * q2 + 1.26661 * q3) / c.b0);
  c.b3 = float(0.422205 * q3 / c.b0);
  // Bn makes the four weights sum to 1, so a constant sequence passes through unchanged up to
  // rounding.
  c.Bn = float(1.0 - (double(c.b1) + c.b2 + c.b3));
  return c;
}

// Filters n samples spaced Stride apart in place; Scratch must hold 3n floats. With n = 3 and
// samples a,b,c the extended sequence is c,b,a,a,b,c,c,b,a.
void YvVFilter1D(float* x, int n, int Stride, const TYvVCoefs& c, float* Scratch) {
  if (n <= 0) return;
  // e = x reversed, x, x reversed; causal pass into Scratch, anti-causal in place.
  auto e = [&](int k) -> float {
    if (k < n) return x[size_t(n - 1 - k) * Stride];
    if (k < 2 * n) return x[size_t(k - n) * Stride];
    return x[size_t(3 * n - 1 - k) * Stride];
  };
  float* w = Scratch;
  const int len = 3 * n;
  for (int k = 0; k < len; ++k) {
    double v = double(c.Bn) * e(k);
    // Terms before the start of the extended sequence count as zero.
    if (k >= 1) v += double(c.b1) * w[k - 1];
    if (k >= 2) v += double(c.b2) * w[k - 2];
    if (k >= 3) v += double(c.b3) * w[k - 3];
    w[k] = float(v);
  }
  // The backward pass stops at n because only the middle copy is written back.
  for (int k = len - 1; k >= n; --k) {
    double v = double(c.Bn) * w[k];
    if (k + 1 < len) v += double(c.b1) * w[k + 1];
    if (k + 2 < len) v += double(c.b2) * w[k + 2];
    if (k + 3 < len) v += double(c.b3) * w[k + 3];
    w[k] = float(v);
  }
  for (int j = 0; j < n; ++j) x[size_t(j) * Stride] = w[n + j];
}

namespace {

// The same filter on K interleaved sequences at once (buf[k * K + lane]); each lane gives the
// result of YvVFilter1D exactly.
template <int K> void YvVFilterLanes(float* buf, int n, const TYvVCoefs& c, float* Work) {
  const int len = 3 * n;
  const double Bn = c.Bn, b1 = c.b1, b2 = c.b2, b3 = c.b3;
  auto e = [&](int k) -> const float* {
    if (k < n) return buf + size_t(n - 1 - k) * K;
    if (k < 2 * n) return buf + size_t(k - n) * K;
    return buf + size_t(3 * n - 1 - k) * K;
  };
  for (int k = 0; k < len; ++k) {
    const float* ek = e(k);
    float* wk = Work + size_t(k) * K;
    if (k >= 3) {
      const float *w1 = wk - K, *w2 = wk - 2 * K, *w3 = wk - 3 * K;
      // From the fourth step on every earlier term exists, so the per-lane tests are left out of
      // the inner loop.
      for (int l = 0; l < K; ++l) wk[l] = float(Bn * ek[l] + b1 * w1[l] + b2 * w2[l] + b3 * w3[l]);
    } else {
      // The first three steps take only the earlier terms that exist, as YvVFilter1D does.
      for (int l = 0; l < K; ++l) {
        double v = Bn * ek[l];
        if (k >= 1) v += b1 * wk[l - K];
        if (k >= 2) v += b2 * wk[l - 2 * K];
        wk[l] = float(v);
      }
    }
  }
  for (int k = len - 1; k >= n; --k) {
    float* wk = Work + size_t(k) * K;
    if (k + 3 < len) {
      const float *y1 = wk + K, *y2 = wk + 2 * K, *y3 = wk + 3 * K;
      for (int l = 0; l < K; ++l) wk[l] = float(Bn * wk[l] + b1 * y1[l] + b2 * y2[l] + b3 * y3[l]);
    } else {
      for (int l = 0; l < K; ++l) {
        double v = Bn * wk[l];
        if (k + 1 < len) v += b1 * wk[l + K];
        if (k + 2 < len) v += b2 * wk[l + 2 * K];
        wk[l] = float(v);
      }
    }
  }
  // Work holds 3n*K floats; its middle third is the filtered data.
  std::memcpy(buf, Work + size_t(n) * K, sizeof(float) * size_t(n) * K);
}

} // namespace

// Src and Dst are W*H floats stored row by row; rows are filtered from Src into Dst, then Dst's
// columns are filtered in place.
void YvVGauss(const float* Src, float* Dst, int W, int H, float Sigma) {
  const TYvVCoefs c = YvVCoefficients(Sigma);
  constexpr int K = 8;
  const int maxN = std::max(W, H);
  // buf holds one row or column of K interleaved lanes, work its extended form, scratch one
  // extended sequence for the leftovers.
  std::vector<float> buf(size_t(maxN) * K), work(size_t(maxN) * 3 * K);
  std::vector<float> scratch(size_t(maxN) * 3);
  // Rows, K at a time.
  int y = 0;
  for (; y + K <= H; y += K) {
    for (int x = 0; x < W; ++x)
      for (int l = 0; l < K; ++l) buf[size_t(x) * K + l] = Src[size_t(y + l) * W + x];
    YvVFilterLanes<K>(buf.data(), W, c, work.data());
    for (int x = 0; x < W; ++x)
      for (int l = 0; l < K; ++l) Dst[size_t(y + l) * W + x] = buf[size_t(x) * K + l];
  }
  // Rows left over after the groups of K are filtered one at a time: with H = 20, rows 0..15 go in
  // two groups and 16..19 singly.
  for (; y < H; ++y) {
    std::memcpy(Dst + size_t(y) * W, Src + size_t(y) * W, sizeof(float) * size_t(W));
    YvVFilter1D(Dst + size_t(y) * W, W, 1, c, scratch.data());
  }
  // Columns of Dst in place, K at a time.
  int x = 0;
  for (; x + K <= W; x += K) {
    for (int r = 0; r < H; ++r)
      std::memcpy(&buf[size_t(r) * K], Dst + size_t(r) * W + x, sizeof(float) * K);
    YvVFilterLanes<K>(buf.data(), H, c, work.data());
    for (int r = 0; r < H; ++r)
      std::memcpy(Dst + size_t(r) * W + x, &buf[size_t(r) * K], sizeof(float) * K);
  }
  for (; x < W; ++x) YvVFilter1D(Dst + x, H, W, c, scratch.data());
}

} // namespace ieproc

void IERetinex(TIEBitmap& Bitmap, int ScaleCount, int ScaleCurve, float Variance, int ScaleHigh,
               bool Luminance, const TIEProgressEvent& OnProgress, void* Sender) {
  // Changes only 24-bit bitmaps; an empty bitmap or ScaleCount below 1 leaves it unchanged.
  if (Bitmap.PixelFormat() != ie24RGB) return;
  const int W = Bitmap.Width(), H = Bitmap.Height();
  if (W <= 0 || H <= 0 || ScaleCount < 1) return;
  const size_t N = size_t(W) * size_t(H);
  TIEProcProgress progress(OnProgress, Sender);
  progress(0);
  // Luminance mode works on one Y plane; otherwise on the three channels in memory order.
  const int planes = Luminance ? 1 : 3;
  // Input, blurred and result planes (only those the mode uses).
  std::vector<std::vector<float>> in(static_cast<size_t>(planes)), res(static_cast<size_t>(planes));
  std::vector<float> blur(N);
  for (int p = 0; p < planes; ++p) {
    in[size_t(p)].resize(N);
    res[size_t(p)].assign(N, 0.0f);
  }
  for (int y = 0; y < H; ++y) {
    const uint8_t* s = Bitmap.GetScanLine(y);
    const size_t o = size_t(y) * W;
    for (int x = 0; x < W; ++x, s += 3) {
      if (Luminance) {
        int Y, Cb, Cr;
        // Memory order is blue, green, red, so the bytes are passed in reverse.
        ieproc::RGB2YCbCr(s[2], s[1], s[0], Y, Cb, Cr);
        // Adding 1 keeps every input in 1..256, where the logarithm is defined and lnTab has an
        // entry.
        in[0][o + x] = float(Y + 1);
      } else {
        for (int c = 0; c < 3; ++c) in[size_t(c)][o + x] = float(s[c] + 1);
      }
    }
  }
  progress(10);
  const std::vector<float> sigma = ieproc::RetinexScales(ScaleCount, ScaleCurve, ScaleHigh);
  // Every scale has the same weight 1 / ScaleCount in the sum.
  const float inv = float(1.0 / ScaleCount);
  // The inputs are whole numbers 1..256: their logarithms come from a table.
  double lnTab[257], ln128Tab[257];
  for (int v = 1; v <= 256; ++v) {
    lnTab[v] = std::log(double(v));
    ln128Tab[v] = std::log(128.0 * v);
  }
  for (int s = 0; s < ScaleCount; ++s) {
    // The scale loop covers progress 20..70.
    progress(int(double(s) / ScaleCount * 50 + 20));
    for (int p = 0; p < planes; ++p) {
      const std::vector<float>& src = in[size_t(p)];
      ieproc::YvVGauss(src.data(), blur.data(), W, H, sigma[size_t(s)]);
      float* r = res[size_t(p)].data();
      for (size_t k = 0; k < N; ++k)
        r[k] = float(double(r[k]) + (lnTab[int(src[k])] - SafeLn(blur[k])) * double(inv));
    }
  }
  progress(80);
  if (Luminance) {
    float* r = res[0].data();
    for (size_t k = 0; k < N; ++k) {
      const int v = int(in[0][k]);
      // The factor is ln(128 v) minus ln v rounded to float, which stays close to ln 128 for every
      // v.
      r[k] = float((ln128Tab[v] - double(float(lnTab[v]))) * double(r[k]));
    }
  } else {
    for (size_t k = 0; k < N; ++k) {
      // One logarithm of the three-channel sum per pixel; each channel is then weighted by ln(128
      // I_c) minus that.
      const double lsum =
          double(float(SafeLn(double(in[0][k]) + double(in[1][k]) + double(in[2][k]))));
      for (int c = 0; c < 3; ++c) {
        float& r = res[size_t(c)][k];
        r = float((ln128Tab[int(in[size_t(c)][k])] - lsum) * double(r));
      }
    }
  }
  // Mean and deviation. Summing millions of values in single precision stalls once the sum
  // outgrows the values (the sum of squares stops growing on a large photograph), so the sums
  // are kept in double precision; the mean and deviation themselves are single precision.
  double sum = 0, sumsq = 0;
  // One mean and one deviation over all planes together, so every channel uses the same window.
  for (int p = 0; p < planes; ++p)
    for (float v : res[size_t(p)]) {
      sum += v;
      sumsq += double(v) * v;
    }
  const double cnt = double(N) * planes;
  const float mu = float(sum / cnt);
  // Rounding can make the variance slightly negative: take it as 0.
  const float var = float(sumsq / cnt - double(mu) * mu);
  const float sd = std::sqrt(std::max(var, 0.0f));
  // The window mean ± Variance deviations maps onto 0..255: mean 0, deviation 0.5 and Variance 2
  // give lo -1 and range 2, so a value of 0 becomes trunc(255 / 2) = 127.
  const float lo = mu - Variance * sd, hi = mu + Variance * sd;
  float range = hi - lo;
  // A zero deviation or a zero Variance gives an empty window; 1 avoids dividing by zero.
  if (range == 0) range = 1;
  progress(90);
  for (int y = 0; y < H; ++y) {
    uint8_t* s = Bitmap.GetScanLine(y);
    const size_t o = size_t(y) * W;
    for (int x = 0; x < W; ++x, s += 3) {
      if (Luminance) {
        // Only Y is replaced; the pixel's own Cb and Cr are kept through the round trip.
        const int Yn = Clamp255(std::trunc((double(res[0][o + x]) - lo) * 255.0 / range));
        int Y, Cb, Cr;
        ieproc::RGB2YCbCr(s[2], s[1], s[0], Y, Cb, Cr);
        ieproc::YCbCr2RGB(Yn, Cb, Cr, s[2], s[1], s[0]);
      } else {
        for (int c = 0; c < 3; ++c)
          s[c] =
              uint8_t(Clamp255(std::trunc((double(res[size_t(c)][o + x]) - lo) * 255.0 / range)));
      }
    }
  }
  progress(100);
}

// ---- Luminance enhancement
// -----------------------------------------------------------------------

namespace ieproc {

// q follows Sigma in two pieces; a1..a3 are the feedback weights and Bn the gain, and M turns the
// last three causal values into the starting values of the backward pass.
TYvVGCoefs YvVGCoefficients(double Sigma) {
  TYvVGCoefs c{};
  const double s = Sigma;
  c.q = s < 3.556 ? 0.0561 * s * s + 0.5784 * s - 0.2568 : 0.9804 * (s - 3.556) + 2.5091;
  const double q = c.q;
  const double Sq = (1.1668 + q) * (3.2037296485 + 2.21566 * q + q * q);
  c.a1 = q * (5.7889617365 + 6.76492 * q + 3 * q * q) / Sq;
  c.a2 = -q * q * (3.38246 + 3 * q) / Sq;
  c.a3 = q * q * q / Sq;
  c.Bn = 3.7381117538698 / Sq;
  const double a1 = c.a1, a2 = c.a2, a3 = c.a3;
  const double D = 1.0 / ((1 + a1 - a2 + a3) * (1 - a1 - a2 - a3) * (1 + a2 + a3 * (a1 - a3)));
  c.M[0][0] = D * (1 - a1 * a3 - a3 * a3 - a2);
  c.M[0][1] = D * (a1 + a3) * (a2 + a1 * a3);
  c.M[0][2] = D * a3 * (a1 + a3 * a2);
  c.M[1][0] = D * (a1 + a3 * a2);
  c.M[1][1] = -D * (a2 - 1) * (a2 + a1 * a3);
  c.M[1][2] = -D * a3 * (a1 * a3 + a3 * a3 + a2 - 1);
  c.M[2][0] = D * (a1 * a3 + a2 + a1 * a1 - a2 * a2);
  c.M[2][1] = D * (a1 * a2 + a3 * a2 * a2 - a1 * a3 * a3 - a3 * a3 * a3 - a3 * a2 + a3);
  c.M[2][2] = D * a3 * (a1 + a3 * a2);
  return c;
}

namespace {

// Reports stage progress: tot + truncate(r / (n - 1) * per1 * 100).
void StageRow(TProgressRec* P, int& Last, int r, int n) {
  // Does nothing without a record; otherwise reports tot plus the row's share of the stage's per1
  // * 100 points.
  if (!P) return;
  // A single row counts as the stage's start; with tot 18, per1 0.09 and the last row, the report
  // is 18 + 9 = 27.
  const double f = n > 1 ? double(r) / double(n - 1) : 0.0;
  DoProgress(*P, P->tot + int(f * P->per1 * 100), Last);
}
void StageEnd(TProgressRec* P) {
  if (P) P->tot += int(P->per1 * 100);
}

} // namespace

// Three stages: rows in both directions, then columns forward, then columns backward; each stage
// reports its rows and then adds its per1 * 100 points to Progress->tot.
void YvVGBlur(const std::vector<float>& L, std::vector<float>& Out, int W, int H, double Sigma,
              double K, TProgressRec* Progress) {
  const TYvVGCoefs c = YvVGCoefficients(Sigma);
  const double a1 = c.a1, a2 = c.a2, a3 = c.a3, Bn = c.Bn, Bn2 = Bn * Bn;
  const double sa = 1 - a1 - a2 - a3;
  int last = -1;
  if (Progress) last = -1;
  Out.assign(size_t(W) * size_t(H), 0.0f);
  // Stage: horizontal, causal and anti-causal with the boundary of the right end.
  std::vector<double> w(static_cast<size_t>(W));
  for (int y = 0; y < H; ++y) {
    const float* x = L.data() + size_t(y) * W;
    float* T = Out.data() + size_t(y) * W;
    const double init = x[0] / Bn;
    double w1 = init, w2 = init, w3 = init;
    for (int k = 0; k < W; ++k) {
      const double v = x[k] + a1 * w1 + a2 * w2 + a3 * w3;
      w[size_t(k)] = v;
      w3 = w2, w2 = w1, w1 = v;
    }
    // u is the causal pass's steady value for a constant input equal to the last sample, since w =
    // x + (a1+a2+a3)w gives w = x / sa; e1..e3 are the last causal values' deviations from it.
    const double u = x[W - 1] / sa, v = u / sa;
    const double e1 = w[size_t(W - 1)] - u;
    // Rows shorter than three pixels repeat the nearest available causal value.
    const double e2 = W >= 2 ? w[size_t(W - 2)] - u : e1;
    const double e3 = W >= 3 ? w[size_t(W - 3)] - u : e2;
    double z1 = (c.M[0][0] * e1 + c.M[0][1] * e2 + c.M[0][2] * e3 + v) * Bn2;
    double z2 = (c.M[1][0] * e1 + c.M[1][1] * e2 + c.M[1][2] * e3 + v) * Bn2;
    double z3 = (c.M[2][0] * e1 + c.M[2][1] * e2 + c.M[2][2] * e3 + v) * Bn2;
    // The boundary value itself is the output at the right end; the loop then runs leftwards from
    // it.
    T[W - 1] = float(z1);
    for (int k = W - 2; k >= 0; --k) {
      const double yv = Bn2 * w[size_t(k)] + a1 * z1 + a2 * z2 + a3 * z3;
      T[k] = float(yv);
      z3 = z2, z2 = z1, z1 = yv;
    }
    StageRow(Progress, last, y, H);
  }
  StageEnd(Progress);
  last = -1;
  // Stage: vertical causal, row by row over all columns; the running rows are floats.
  std::vector<float> causal(size_t(W) * size_t(H));
  {
    std::vector<float> init(static_cast<size_t>(W));
    for (int x = 0; x < W; ++x) init[size_t(x)] = float(Out[size_t(x)] / Bn);
    for (int r = 0; r < H; ++r) {
      const float* T = Out.data() + size_t(r) * W;
      // Rows before the first use the first row divided by Bn, as the horizontal stage starts from
      // x[0] / Bn.
      const float* p1 = r >= 1 ? &causal[size_t(r - 1) * W] : init.data();
      const float* p2 = r >= 2 ? &causal[size_t(r - 2) * W] : init.data();
      const float* p3 = r >= 3 ? &causal[size_t(r - 3) * W] : init.data();
      float* cw = &causal[size_t(r) * W];
      for (int x = 0; x < W; ++x)
        cw[x] = float(double(T[x]) + a1 * p1[x] + a2 * p2[x] + a3 * p3[x]);
      StageRow(Progress, last, r, H);
    }
  }
  StageEnd(Progress);
  last = -1;
  // Stage: vertical anti-causal with the boundary of the bottom end; outputs get the offset.
  {
    std::vector<float> z1(static_cast<size_t>(W)), z2(static_cast<size_t>(W)),
        z3(static_cast<size_t>(W));
    const float* Tl = Out.data() + size_t(H - 1) * W;
    const float* c1 = &causal[size_t(H - 1) * W];
    // Images shorter than three rows repeat the nearest causal row, as the horizontal stage does.
    const float* c2 = H >= 2 ? &causal[size_t(H - 2) * W] : c1;
    const float* c3 = H >= 3 ? &causal[size_t(H - 3) * W] : c2;
    for (int x = 0; x < W; ++x) {
      const double u = Tl[x] / sa, v = u / sa;
      const double e1 = c1[x] - u, e2 = c2[x] - u, e3 = c3[x] - u;
      z1[size_t(x)] = float((c.M[0][0] * e1 + c.M[0][1] * e2 + c.M[0][2] * e3 + v) * Bn2);
      z2[size_t(x)] = float((c.M[1][0] * e1 + c.M[1][1] * e2 + c.M[1][2] * e3 + v) * Bn2);
      z3[size_t(x)] = float((c.M[2][0] * e1 + c.M[2][1] * e2 + c.M[2][2] * e3 + v) * Bn2);
    }
    float* outLast = Out.data() + size_t(H - 1) * W;
    for (int x = 0; x < W; ++x) outLast[x] = z1[size_t(x)];
    StageRow(Progress, last, 0, H);
    for (int r = H - 2; r >= 0; --r) {
      const float* cw = &causal[size_t(r) * W];
      float* o = Out.data() + size_t(r) * W;
      for (int x = 0; x < W; ++x) {
        const double yv =
            Bn2 * cw[x] + a1 * z1[size_t(x)] + a2 * z2[size_t(x)] + a3 * z3[size_t(x)];
        o[x] = float(yv + K);
        z3[size_t(x)] = z2[size_t(x)];
        z2[size_t(x)] = z1[size_t(x)];
        z1[size_t(x)] = float(yv);
      }
      StageRow(Progress, last, H - 1 - r, H);
    }
  }
  StageEnd(Progress);
}

// Table of 255 * (i / 255)^(1 / x), rounded; x = 2.2 maps 64 to about 136, and 0 and 255 map to
// themselves.
std::array<uint8_t, 256> ToneCurve(double x) {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i)
    t[size_t(i)] = uint8_t(RoundClamp(255.0 * std::pow(i / 255.0, 1.0 / x)));
  return t;
}

} // namespace ieproc

// Amount is in percent: 100 leaves each pixel unchanged, since the weighted sums equal R - Y, G -
// Y and B - Y; 0 gives the grey Y; 200 doubles each channel's distance from Y.
void IEAdjustSaturation(TIEBitmap& Bitmap, int Amount, TProgressRec& Progress) {
  if (Bitmap.PixelFormat() != ie24RGB) return;
  const double s = Amount / 100.0;
  const int W = Bitmap.Width(), H = Bitmap.Height();
  int last = -1;
  for (int i = 0; i < H; ++i) {
    uint8_t* p = Bitmap.GetScanLine(i);
    for (int x = 0; x < W; ++x, p += 3) {
      const double R = p[2], G = p[1], B = p[0];
      const double Y = 0.3 * R + 0.59 * G + 0.11 * B;
      p[2] = uint8_t(RoundClamp(Y + s * (0.7 * R - 0.59 * G - 0.11 * B)));
      p[1] = uint8_t(RoundClamp(Y + s * (-0.3 * R + 0.41 * G - 0.11 * B)));
      p[0] = uint8_t(RoundClamp(Y + s * (-0.3 * R - 0.59 * G + 0.89 * B)));
    }
    // Progress runs from tot upward by the row fraction of per1 * 100; tot itself is not advanced.
    DoProgress(Progress, Progress.tot + int(double(i) / H * Progress.per1 * 100), last);
  }
}

void IELuminanceEnhancement(TIEBitmap& Bitmap, double Gamma, int Saturation,
                            const TIEProgressEvent& OnProgress, void* Sender) {
  // Checked before the pixel format, so zero, negative or NaN Gamma throws even on a bitmap that
  // would be left unchanged.
  if (!(Gamma > 0)) throw EIEException("Invalid Gamma value");
  if (Bitmap.PixelFormat() != ie24RGB) return;
  const int W = Bitmap.Width(), H = Bitmap.Height();
  if (W <= 0 || H <= 0) return;
  TProgressRec rec;
  rec.OnProgress = OnProgress;
  rec.Sender = Sender;
  // Ten stages of 9 points each (loading, three per blur, R1, an empty stage and the final
  // mapping) bring tot to 90; saturation then reports from there.
  rec.per1 = 0.09;
  rec.tot = 0;
  // The image is worked on as if enlarged by 8 black columns at the left and 8 black rows at
  // the bottom; only the planes carry the border, the bitmap keeps its size and alpha.
  const int Wp = W + 8, Hp = H + 8;
  const size_t N = size_t(Wp) * size_t(Hp);
  std::vector<float> L(N, 0.0f);
  double sumL = 0;
  int last = -1;
  for (int y = 0; y < Hp; ++y) {
    float* l = L.data() + size_t(y) * Wp;
    if (y < H) {
      const uint8_t* p = Bitmap.GetScanLine(y);
      for (int x = 0; x < W; ++x, p += 3) {
        int Y, Cb, Cr;
        ieproc::RGB2YCbCr(p[2], p[1], p[0], Y, Cb, Cr);
        // Luminance in 0..1 is stored 8 columns to the right; the rows from H on stay 0.
        l[x + 8] = float(Y / 255.0);
      }
    }
    for (int x = 0; x < Wp; ++x) sumL += l[x];
    ieproc::StageRow(&rec, last, y, Hp);
  }
  ieproc::StageEnd(&rec);
  const double area = double(Wp - 1) * double(Hp - 1);
  // Kl is the offset YvVGBlur adds; an all-white 2 x 2 image gives sumL 4, area 81 and Kl about
  // 0.0247.
  const double Kl = 0.5 * sumL / area;
  std::vector<float> G;
  ieproc::YvVGBlur(L, G, Wp, Hp, 3.0, Kl, &rec);
  std::vector<float> R1(N);
  double sumR = 0;
  last = -1;
  for (int y = 0; y < Hp; ++y) {
    for (int x = 0; x < Wp; ++x) {
      const size_t k = size_t(y) * Wp + x;
      const double l = L[k], g = G[k];
      // Brightens dark pixels against their blurred surroundings: l = g = 0.1 gives 0.1 * 1.1 /
      // 0.2 = 0.55; l = 1 gives 1 whatever g is.
      R1[k] = l + g > 0 ? float(l * (1 + g) / (l + g)) : 0.0f;
      sumR += R1[k];
    }
    ieproc::StageRow(&rec, last, y, Hp);
  }
  ieproc::StageEnd(&rec);
  const double K1 = 0.5 * sumR / area;
  ieproc::YvVGBlur(R1, G, Wp, Hp, 1.5, K1, &rec);
  // Stage 9 folds into stage 10: R2 per pixel.
  last = -1;
  // Only reports progress, keeping the count of stages at ten.
  for (int y = 0; y < Hp; ++y) ieproc::StageRow(&rec, last, y, Hp);
  ieproc::StageEnd(&rec);
  std::array<uint8_t, 256> A = ieproc::ToneCurve(2.2);
  // Entry 0 becomes 1 because A[li] is the divisor for every pixel.
  A[0] = 1;
  const std::array<uint8_t, 256> C = ieproc::ToneCurve(Gamma);
  last = -1;
  for (int y = 0; y < Hp; ++y) {
    if (y < H) {
      uint8_t* p = Bitmap.GetScanLine(y);
      for (int x = 0; x < W; ++x, p += 3) {
        const size_t k = size_t(y) * Wp + x + 8;
        const double r1 = R1[k], g2 = G[k];
        const float R2 = r1 + g2 > 0 ? float(r1 * (1 + g2) / (r1 + g2)) : 0.0f;
        const int li = Clamp255(std::trunc(double(L[k]) * 255.0));
        const double d = A[size_t(li)];
        // Each channel goes through A, is scaled by R2 * 255 over A of the pixel's luminance, and
        // the truncated result is looked up in the Gamma curve C.
        const double ratio = double(R2) * 255.0 / d;
        for (int c = 0; c < 3; ++c) p[c] = C[size_t(Clamp255(std::trunc(A[p[c]] * ratio)))];
      }
    }
    ieproc::StageRow(&rec, last, y, Hp);
  }
  ieproc::StageEnd(&rec);
  // Saturation continues the progress from the record's tot; rec is not used afterwards.
  TProgressRec copy = rec;
  IEAdjustSaturation(Bitmap, Saturation, copy);
}
