// Automatic sharpening: Shen-Castan edge detection, a 16.16 fixed-point Gaussian of the edge map,
// and a push away from the neighbourhood mean that grows near edges.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "proc/ieproc.h"
#include "proc/ieprogress.h"

namespace {

inline int Clamp255(double v) {
  if (!(v > 0)) return 0;
  if (v > 255) return 255;
  return int(v);
}

} // namespace

// ---- Gaussian ---------------------------------------------------------------------------------

namespace ieproc {

// Samples exp(-(i/Radius)^2 / 2) for i in -100..100 and scales the taps to sum to about 65536,
// each rounded, giving 16.16 fixed-point weights. r is then cut back to the farthest tap still
// non-zero, never below 1. Example: Radius 1 gives about 9 at i = 4 and 0 at i = 5, so r becomes
// 4.
TGBlurKernel GBlurKernel(double Radius) {
  TGBlurKernel k;
  double kv[201];
  double K = 0;
  for (int i = -100; i <= 100; ++i) {
    const double t = i / Radius;
    kv[i + 100] = std::exp(-t * t / 2);
  }
  for (int i = 0; i < 201; ++i) K += kv[i];
  for (int i = 0; i < 201; ++i) k.w[size_t(i)] = int32_t(std::nearbyint(kv[i] * 65536.0 / K));
  k.r = 100;
  while (k.r > 1 && k.w[size_t(100 + k.r)] == 0 && k.w[size_t(100 - k.r)] == 0) --k.r;
  return k;
}

// Filters n samples spaced Stride apart, replicating the end samples r times on each side. The
// accumulator starts at 32768, half of 65536, so the shift by 16 rounds to nearest, and the result
// is capped at 255.
void GBlurLine(const TGBlurKernel& k, const uint8_t* Src, uint8_t* Dst, int n, int Stride) {
  const int r = k.r;
  std::vector<uint32_t> pad(size_t(n + 2 * r));
  for (int i = 0; i < n + 2 * r; ++i)
    pad[size_t(i)] = Src[size_t(std::clamp(i - r, 0, n - 1)) * Stride];
  for (int x = 0; x < n; ++x) {
    uint32_t acc = 32768;
    for (int i = -r; i <= r; ++i) acc += uint32_t(k.w[size_t(100 + i)]) * pad[size_t(x + i + r)];
    Dst[size_t(x) * Stride] = uint8_t(std::min<uint32_t>(acc >> 16, 255));
  }
}

} // namespace ieproc

namespace {

// Filters L interleaved lanes of n samples each: buf holds (n + 2r) rows of L bytes with the
// ends replicated; out receives n rows of L bytes.
void GBlurLanes(const ieproc::TGBlurKernel& k, const uint8_t* buf, uint8_t* out, int n, int L,
                std::vector<uint32_t>& acc) {
  // acc is passed in so its storage is reused between strips. Each output row sums 2r+1 input rows
  // lane by lane, with the inner loop running over contiguous bytes.
  const int r = k.r;
  acc.resize(size_t(L));
  for (int x = 0; x < n; ++x) {
    uint32_t* a = acc.data();
    for (int l = 0; l < L; ++l) a[l] = 32768;
    for (int i = -r; i <= r; ++i) {
      const uint32_t w = uint32_t(k.w[size_t(100 + i)]);
      const uint8_t* s = buf + size_t(x + i + r) * L;
      for (int l = 0; l < L; ++l) a[l] += w * s[l];
    }
    uint8_t* o = out + size_t(x) * L;
    for (int l = 0; l < L; ++l) o[l] = uint8_t(std::min<uint32_t>(a[l] >> 16, 255));
  }
}

} // namespace

void IEGBlur(TIEBitmap& Bitmap, double Radius, const TIEProgressEvent& OnProgress, void* Sender) {
  if (!(Radius > 0)) return;
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  // Only 8-bit grey and 24-bit RGB are blurred; other formats, empty bitmaps and radii that are
  // not positive (NaN included) leave the bitmap untouched.
  if (pf != ie8g && pf != ie24RGB) return;
  const int W = Bitmap.Width(), H = Bitmap.Height();
  if (W <= 0 || H <= 0) return;
  const ieproc::TGBlurKernel k = ieproc::GBlurKernel(Radius);
  const int r = k.r;
  const int ch = pf == ie24RGB ? 3 : 1;
  // Rows report progress 0..H*p and columns continue from H*p to 100. Example: W = H = 100 gives p
  // = 0.5, so row 50 reports 25 and column 50 reports 75.
  const double p = 100.0 / (H + W);
  TIEProcProgress progress(OnProgress, Sender);
  std::vector<uint32_t> acc;
  // Rows: the channels of a row are the lanes, read with the pixel stride.
  {
    const int n = W;
    std::vector<uint8_t> buf(size_t(n + 2 * r) * ch), out(size_t(n) * ch);
    std::vector<uint8_t> lanes(size_t(n + 2 * r) * ch);
    for (int y = 0; y < H; ++y) {
      uint8_t* row = Bitmap.GetScanLine(y);
      // The row is copied with r replicated pixels at each end before filtering, which lets the
      // result be written straight back into the same scanline.
      for (int i = 0; i < n + 2 * r; ++i)
        std::memcpy(&buf[size_t(i) * ch], row + size_t(std::clamp(i - r, 0, n - 1)) * ch,
                    size_t(ch));
      // Channels as lanes would leave the inner loop 1..3 wide; filter row-major instead.
      for (int x = 0; x < n; ++x) {
        uint32_t a[3] = {32768, 32768, 32768};
        for (int i = -r; i <= r; ++i) {
          const uint32_t w = uint32_t(k.w[size_t(100 + i)]);
          const uint8_t* s = &buf[size_t(x + i + r) * ch];
          for (int c = 0; c < ch; ++c) a[c] += w * s[c];
        }
        for (int c = 0; c < ch; ++c)
          row[size_t(x) * ch + c] = uint8_t(std::min<uint32_t>(a[c] >> 16, 255));
      }
      progress(int(y * p));
    }
  }
  // Columns, a block of pixels at a time so that reads stay in cache lines.
  {
    // Gives strips of 64 grey pixels or 21 RGB pixels (63 bytes).
    const int block = 64 / ch * ch >= ch ? std::max(1, 64 / ch) : 1;
    std::vector<uint8_t> buf, out;
    for (int x0 = 0; x0 < W; x0 += block) {
      const int bw = std::min(block, W - x0);
      const int L = bw * ch;
      buf.resize(size_t(H + 2 * r) * L);
      out.resize(size_t(H) * L);
      // Copies the strip from every row, with the first and last rows repeated r times above and
      // below, filters all its lanes down the columns at once, then writes the strip back.
      for (int i = 0; i < H + 2 * r; ++i)
        std::memcpy(&buf[size_t(i) * L],
                    Bitmap.GetScanLine(std::clamp(i - r, 0, H - 1)) + size_t(x0) * ch, size_t(L));
      GBlurLanes(k, buf.data(), out.data(), H, L, acc);
      for (int y = 0; y < H; ++y)
        std::memcpy(Bitmap.GetScanLine(y) + size_t(x0) * ch, &out[size_t(y) * L], size_t(L));
      for (int x = x0; x < x0 + bw; ++x) progress(int((x + H) * p));
    }
  }
}

// ---- Shen-Castan ----------------------------------------------------------------------------

namespace ieproc {

// Applies, along columns and then along rows, the causal recursion A[i] = b1*x[i] + b*A[i-1] and
// the anticausal B[i] = b2*x[i] + b*B[i+1], with output A[i] + B[i+1] and A alone at the last
// index. Example: b = 0.9 gives b1 = 0.1/1.9 ≈ 0.0526 and b2 ≈ 0.0474; a b nearer 1 decays more
// slowly and smooths more.
void ShenCastanSmooth(const std::vector<float>& F, std::vector<float>& S, int W, int H, double b) {
  const double b1 = (1 - b) / (1 + b), b2 = b * b1;
  S.resize(size_t(W) * size_t(H));
  // Columns, all at once row by row: A (causal) goes into S, then the outputs replace it from
  // the bottom while one row keeps B (anticausal).
  for (int x = 0; x < W; ++x) S[size_t(x)] = float(b1 * F[size_t(x)]);
  for (int i = 1; i < H; ++i) {
    const float* xr = &F[size_t(i) * W];
    const float* ap = &S[size_t(i - 1) * W];
    float* a = &S[size_t(i) * W];
    for (int x = 0; x < W; ++x) a[x] = float(b1 * xr[x] + b * ap[x]);
  }
  std::vector<float> B(static_cast<size_t>(W));
  {
    const float* xr = &F[size_t(H - 1) * W];
    for (int x = 0; x < W; ++x) B[size_t(x)] = float(b2 * xr[x]);
  }
  // y[H-1] = A[H-1] is already in place.
  for (int i = H - 2; i >= 0; --i) {
    const float* xr = &F[size_t(i) * W];
    float* a = &S[size_t(i) * W];
    for (int x = 0; x < W; ++x) {
      const float bnext = B[size_t(x)];
      const float bi = float(b2 * xr[x] + b * bnext);
      a[x] = float(double(a[x]) + bnext);
      B[size_t(x)] = bi;
    }
  }
  // Rows, with S as input and output; each row's A and B are complete before it is written.
  std::vector<float> A(static_cast<size_t>(W)), Bv(static_cast<size_t>(W));
  // Each row's A and B are built in scratch vectors first, because the output overwrites the row
  // they are computed from.
  for (int i = 0; i < H; ++i) {
    float* s = &S[size_t(i) * W];
    A[0] = float(b1 * s[0]);
    for (int j = 1; j < W; ++j) A[size_t(j)] = float(b1 * s[j] + b * A[size_t(j - 1)]);
    Bv[size_t(W - 1)] = float(b2 * s[W - 1]);
    for (int j = W - 2; j >= 0; --j) Bv[size_t(j)] = float(b2 * s[j] + b * Bv[size_t(j + 1)]);
    s[W - 1] = A[size_t(W - 1)];
    for (int j = 0; j < W - 1; ++j) s[j] = float(double(A[size_t(j)]) + Bv[size_t(j + 1)]);
  }
}

// Scans only the interior, 25 pixels in from each side, and starts min and max at 0, so the range
// always includes 0. Values go into 256 bins of width (max - min + 1)/256, summed from the top
// down until they hold at least Ratio*W*H values; Hi is the lower edge of that bin. Example: min 0
// and max 255 give width 1; Ratio 0.01 on 100x100 needs 100 values, and if bins 255 down to 200
// first reach that, Hi is 200.
void ShenCastanThresholds(const std::vector<float>& G, int W, int H, double Ratio,
                          bool DoHysteresis, double& Hi, double& Lo) {
  double mn = 0, mx = 0;
  for (int i = 25; i <= H - 26; ++i)
    for (int j = 25; j <= W - 26; ++j) {
      const double v = G[size_t(i) * W + j];
      mn = std::min(mn, v);
      mx = std::max(mx, v);
    }
  const double scale = 256.0 / (mx - mn + 1);
  int64_t count[256] = {};
  for (int i = 25; i <= H - 26; ++i)
    for (int j = 25; j <= W - 26; ++j) {
      const double t = (double(G[size_t(i) * W + j]) - mn) * scale;
      ++count[std::clamp(int(t), 0, 255)];
    }
  const int64_t N = int64_t(double(H) * Ratio * double(W));
  int k = 255;
  int64_t sum = count[255];
  while (N > sum) {
    --k;
    // If the whole histogram holds fewer than N values, the walk ends at k = -1, one bin below
    // min.
    if (k < 0) break;
    sum += count[k];
  }
  Hi = k / scale + mn;
  Lo = DoHysteresis ? Hi / 2 : Hi;
}

// M holds 0 for unvisited, 1 for a visited pixel above Lo, and 255 for a visited pixel at or below
// Lo, which the last loop turns back into 0. Seeds are interior pixels above Hi. Growth follows
// every 8-connected pixel with a non-zero gradient anywhere in the plane, so pixels at or below Lo
// still link further pixels above Lo to the seed.
void ShenCastanHysteresis(const std::vector<float>& G, std::vector<uint8_t>& M, int W, int H,
                          double Hi, double Lo, int ThinFactor) {
  M.assign(size_t(W) * size_t(H), 0);
  static const int di[8] = {0, 0, 1, 1, 1, -1, -1, -1};
  static const int dj[8] = {1, -1, 1, 0, -1, -1, 0, 1};
  auto visit = [&](int i, int j) {
    const size_t k = size_t(i) * W + j;
    M[k] = G[k] > Lo ? 1 : 255;
  };
  auto open = [&](int i, int j) {
    if (i < 0 || j < 0 || i >= H || j >= W) return false;
    const size_t k = size_t(i) * W + j;
    return M[k] == 0 && G[k] != 0;
  };
  if (ThinFactor <= 0) {
    // Without thinning the marks are those of the whole 8-connected set of non-zero gradients
    // around each seed, whatever the order of visits: a plain explicit stack.
    std::vector<int64_t> stack;
    for (int i = 25; i <= H - 26; ++i)
      for (int j = 25; j <= W - 26; ++j) {
        if (!(G[size_t(i) * W + j] > Hi) || !open(i, j)) continue;
        visit(i, j);
        stack.push_back(int64_t(i) * W + j);
        while (!stack.empty()) {
          const int64_t p = stack.back();
          stack.pop_back();
          // Positions are packed as i*W + j in 64 bits and unpacked here.
          const int pi = int(p / W), pj = int(p % W);
          for (int n = 0; n < 8; ++n) {
            const int ni = pi + di[n], nj = pj + dj[n];
            if (!open(ni, nj)) continue;
            visit(ni, nj);
            stack.push_back(int64_t(ni) * W + nj);
          }
        }
      }
  } else {
    // With thinning the depth matters: a depth-first walk with explicit frames.
    struct TFrame {
      // d is the depth from the seed, next the next of the 8 directions to try, and any whether a
      // neighbour was opened from this pixel.
      int i, j, d;
      uint8_t next;
      bool any;
    };
    std::vector<TFrame> stack;
    for (int i = 25; i <= H - 26; ++i)
      for (int j = 25; j <= W - 26; ++j) {
        if (!(G[size_t(i) * W + j] > Hi) || !open(i, j)) continue;
        visit(i, j);
        stack.push_back({i, j, 0, 0, false});
        while (!stack.empty()) {
          TFrame& f = stack.back();
          if (f.next < 8) {
            const int ni = f.i + di[f.next], nj = f.j + dj[f.next];
            ++f.next;
            if (open(ni, nj)) {
              f.any = true;
              visit(ni, nj);
              const int d = f.d + 1;
              stack.push_back({ni, nj, d, 0, false});
            }
            continue;
          }
          // Once all its neighbours are tried, a pixel with children that is not the seed is
          // dropped unless its depth is a multiple of ThinFactor, even if it was above Lo; leaves
          // are kept. Example: ThinFactor 2 drops such pixels at depths 1, 3 and 5 and keeps those
          // at 2 and 4.
          if (f.any && f.d > 0 && f.d % ThinFactor != 0) M[size_t(f.i) * W + f.j] = 255;
          stack.pop_back();
        }
      }
  }
  for (auto& m : M)
    if (m == 255) m = 0;
}

} // namespace ieproc

// Converts the RGB source to grey and embeds it in a plane with a 27-pixel periodic border, then
// smooths it and marks where the smoothed value exceeds the original. It keeps the zero crossings
// of that mark, with an adaptive gradient as their strength, then thresholds and links them. The
// output is a 1-bit image in which edges are cleared bits and everything else is set. Other
// formats and empty sources leave Dest untouched.
void _IEEdgeDetect_ShenCastan(TIEBitmap& Source, TIEBitmap& Dest, double Ratio, double Smooth,
                              int WindowSize, int ThinFactor, bool DoHysteresis,
                              TProgressRec& Progress) {
  const int W = Source.Width(), H = Source.Height();
  if (Source.PixelFormat() != ie24RGB || W <= 0 || H <= 0) return;
  // With at most 50, the half window is at most 25, the width of the margin around the interior.
  WindowSize = std::min(WindowSize, 50);
  Progress.per1 = 100.0 / 6;
  int last = -1;
  auto stage = [&](int k) { DoProgress(Progress, int(k * 100 / 6), last); };
  const int Wb = W + 54, Hb = H + 54;
  const size_t Nb = size_t(Wb) * size_t(Hb);
  // Grey plane and its periodic bordered copy, straight into the float plane F.
  const TIEGlobalSettings& gs = IEGlobalSettings();
  std::vector<float> F(Nb);
  {
    std::vector<uint8_t> g(size_t(W) * size_t(H));
    for (int y = 0; y < H; ++y) {
      const uint8_t* p = Source.GetScanLine(y);
      uint8_t* d = &g[size_t(y) * W];
      for (int x = 0; x < W; ++x, p += 3)
        d[x] = uint8_t(
            (p[2] * gs.RedToGrayCoef + p[1] * gs.GreenToGrayCoef + p[0] * gs.BlueToGrayCoef) / 100);
    }
    std::vector<int> col(static_cast<size_t>(Wb));
    // Wraps the index into the source. Example: W = 10 and j = 0 give ((-27 % 10) + 10) % 10 = 3,
    // so the first bordered column copies source column 3.
    for (int j = 0; j < Wb; ++j) col[size_t(j)] = (((j - 27) % W) + W) % W;
    for (int i = 0; i < Hb; ++i) {
      const uint8_t* src = &g[size_t((((i - 27) % H) + H) % H) * W];
      float* f = &F[size_t(i) * Wb];
      for (int j = 0; j < Wb; ++j) f[j] = src[col[size_t(j)]];
    }
  }
  stage(1);
  std::vector<float> S;
  ieproc::ShenCastanSmooth(F, S, Wb, Hb, Smooth);
  stage(2);
  // Binary Laplacian over the interior.
  std::vector<uint8_t> L(Nb, 0);
  // The interior stops 25 pixels from each edge of the bordered plane, 2 pixels into the periodic
  // border, so the one-pixel neighbour reads below never leave the plane.
  const int i0 = 25, i1 = Hb - 26, j0 = 25, j1 = Wb - 26;
  for (int i = i0; i <= i1; ++i)
    for (int j = j0; j <= j1; ++j) {
      const size_t k = size_t(i) * Wb + j;
      L[k] = S[k] > F[k] ? 1 : 0;
    }
  stage(3);
  // Zero crossings with the adaptive gradient; F becomes the gradient plane G.
  std::fill(F.begin(), F.end(), 0.0f);
  // F is cleared first because the original grey is no longer needed and only zero crossings
  // receive a value. The window is 2h+1 wide, 7 for WindowSize 7.
  const int h = WindowSize / 2;
  for (int i = i0; i <= i1; ++i)
    for (int j = j0; j <= j1; ++j) {
      const size_t k = size_t(i) * Wb + j;
      if (L[k] != 1) continue;
      const double dv = double(S[k + Wb]) - S[k - Wb];
      const double dh = double(S[k + 1]) - S[k - 1];
      bool zc;
      // Only the first neighbour whose mark is 0 decides, checked below, right, above, then left,
      // and the smoothed slope across that axis must have the matching sign.
      if (L[k + Wb] == 0)
        zc = dv > 0;
      else if (L[k + 1] == 0)
        zc = dh > 0;
      else if (L[k - Wb] == 0)
        zc = dv < 0;
      else if (L[k - 1] == 0)
        zc = dh < 0;
      else
        zc = false;
      if (!zc) continue;
      // The strength is the mean of S over marked pixels in the window minus its mean over
      // unmarked ones. A zero sum gives a zero mean, which also keeps an empty side from dividing
      // by zero.
      double sOn = 0, sOff = 0;
      int nOn = 0, nOff = 0;
      for (int wi = std::max(0, i - h); wi <= std::min(Hb - 1, i + h); ++wi) {
        const float* sr = &S[size_t(wi) * Wb];
        const uint8_t* lr = &L[size_t(wi) * Wb];
        for (int wj = std::max(0, j - h); wj <= std::min(Wb - 1, j + h); ++wj) {
          if (lr[wj]) {
            sOn += sr[wj];
            ++nOn;
          } else {
            sOff += sr[wj];
            ++nOff;
          }
        }
      }
      const double mOn = sOn != 0 ? sOn / nOn : 0;
      const double mOff = sOff != 0 ? sOff / nOff : 0;
      F[k] = float(mOff - mOn);
    }
  stage(4);
  // The smoothed plane and the marks are released before thresholding.
  std::vector<float>().swap(S);
  std::vector<uint8_t>().swap(L);
  double hi, lo;
  ieproc::ShenCastanThresholds(F, Wb, Hb, Ratio, DoHysteresis, hi, lo);
  std::vector<uint8_t> M;
  ieproc::ShenCastanHysteresis(F, M, Wb, Hb, hi, lo, ThinFactor);
  stage(5);
  std::vector<float>().swap(F);
  if (!Dest.Allocate(W, H, ie1g)) throw EIEException("Out of memory");
  for (int y = 0; y < H; ++y) {
    uint8_t* d = Dest.GetScanLine(y);
    std::memset(d, 0, size_t(Dest.RowLen()));
    for (int x = 0; x < W; ++x) {
      // No edge unless the mark says so; column 0 and the last row never show one.
      const bool white = x == 0 || y == H - 1 || M[size_t(y + 27) * Wb + x + 27] == 0;
      if (white) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
    }
  }
  stage(6);
}

// ---- Sharpening ------------------------------------------------------------------------------

namespace ieproc {

// Example: Intensity 10 gives 10 at e = 0, 0 at e = 255, and 5 at e = 128 (127/255*10 ≈ 4.98).
int SharpAmount(int e, int Intensity) {
  return int(std::nearbyint((255 - e) / 255.0 * Intensity));
}

// The mean is taken over the clipped 5x5 window without the pixel's whole row and column, so an
// interior pixel averages 16 neighbours and a corner pixel 4. The result is v + (v - mean)*f,
// truncated and clamped. Example: v = 100, mean 80 and f = 0.5 give 110.
TRGB SharpenPixel(TIEBitmap& Bitmap, int x, int y, double f) {
  const int W = Bitmap.Width(), H = Bitmap.Height();
  const int a = std::max(0, x - 2), c = std::min(W - 1, x + 2);
  const int t = std::max(0, y - 2), u = std::min(H - 1, y + 2);
  int S[3] = {0, 0, 0};
  for (int yy = t; yy <= u; ++yy) {
    if (yy == y) continue;
    const uint8_t* p = Bitmap.GetScanLine(yy);
    for (int xx = a; xx <= c; ++xx) {
      if (xx == x) continue;
      for (int k = 0; k < 3; ++k) S[k] += p[xx * 3 + k];
    }
  }
  const int n = (c - a) * (u - t);
  const uint8_t* v = Bitmap.GetScanLine(y) + size_t(x) * 3;
  uint8_t o[3];
  for (int k = 0; k < 3; ++k) {
    const int m = n != 0 ? S[k] / n : 0;
    o[k] = uint8_t(Clamp255(std::trunc((v[k] - m) * f + v[k])));
  }
  return TRGB{o[0], o[1], o[2]};
}

} // namespace ieproc

// Finds edges with ratio Rate, smoothing 0.9, a 7-pixel window, no thinning and hysteresis. It
// expands them to an 8-bit map that is 0 on edges and 255 elsewhere, then blurs the map with
// radius 4 so the sharpening amount fades with distance from an edge. Only 24-bit RGB bitmaps are
// changed.
void IEAutoSharp(TIEBitmap& Bitmap, int Intensity, double Rate, const TIEProgressEvent& OnProgress,
                 void* Sender) {
  if (Bitmap.PixelFormat() != ie24RGB) return;
  const int W = Bitmap.Width(), H = Bitmap.Height();
  if (W <= 0 || H <= 0) return;
  TIEBitmap E;
  {
    TIEBitmap E1;
    TProgressRec rec;
    _IEEdgeDetect_ShenCastan(Bitmap, E1, Rate, 0.9, 7, 0, true, rec);
    if (!E.Allocate(W, H, ie8g)) throw EIEException("Out of memory");
    for (int y = 0; y < H; ++y) {
      const uint8_t* s = E1.GetScanLine(y);
      uint8_t* d = E.GetScanLine(y);
      for (int x = 0; x < W; ++x) d[x] = (s[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
    }
  }
  IEGBlur(E, 4.0, TIEProgressEvent(), nullptr);
  int amountOf[256];
  // Amounts are computed once per map level, 256 in all, instead of once per pixel.
  for (int e = 0; e < 256; ++e) amountOf[e] = ieproc::SharpAmount(e, Intensity);

  // Every pixel is sharpened against the values its neighbours had before: rows are written
  // back once the rows that read them (up to two below) are done, through a ring of copies.
  const size_t rowBytes = size_t(W) * 3;
  // Row y reads the original rows y-2..y+2, five ring slots. Row y+2 is copied into slot (y+2) % 5
  // only when row y starts, after row y-3, whose slot it takes, has been written and is no longer
  // read.
  std::vector<uint8_t> ring(rowBytes * 5), outRow(rowBytes);
  auto orig = [&](int yy) { return &ring[size_t(yy % 5) * rowBytes]; };
  for (int yy = 0; yy < std::min(H, 3); ++yy)
    std::memcpy(orig(yy), Bitmap.GetScanLine(yy), rowBytes);
  TIEProcProgress progress(OnProgress, Sender);
  for (int y = 0; y < H; ++y) {
    if (y + 2 < H) std::memcpy(orig(y + 2), Bitmap.GetScanLine(y + 2), rowBytes);
    const uint8_t* e = E.GetScanLine(y);
    const uint8_t* cur = orig(y);
    const int t = std::max(0, y - 2), u = std::min(H - 1, y + 2);
    for (int x = 0; x < W; ++x) {
      const int amount = amountOf[e[x]];
      uint8_t* o = &outRow[size_t(x) * 3];
      // A zero amount copies the pixel unchanged.
      if (amount == 0) {
        std::memcpy(o, cur + size_t(x) * 3, 3);
        continue;
      }
      // Example: amount 10 gives f = 1, doubling the pixel's distance from the mean.
      const double f = amount / 10.0;
      const int a = std::max(0, x - 2), c = std::min(W - 1, x + 2);
      int S[3] = {0, 0, 0};
      for (int yy = t; yy <= u; ++yy) {
        if (yy == y) continue;
        const uint8_t* p = orig(yy);
        for (int xx = a; xx <= c; ++xx) {
          if (xx == x) continue;
          S[0] += p[xx * 3];
          S[1] += p[xx * 3 + 1];
          S[2] += p[xx * 3 + 2];
        }
      }
      // Same window, count and formula as SharpenPixel, but read from the ring so that rows
      // already written back do not feed their neighbours.
      const int n = (c - a) * (u - t);
      for (int k = 0; k < 3; ++k) {
        const int v = cur[size_t(x) * 3 + k];
        const int m = n != 0 ? S[k] / n : 0;
        o[k] = uint8_t(Clamp255(std::trunc((v - m) * f + v)));
      }
    }
    // Writing row y now is safe: the ring keeps its original for the two rows below that still
    // read it.
    std::memcpy(Bitmap.GetScanLine(y), outRow.data(), rowBytes);
    progress(int(double(y) / H * 100));
  }
}
