// Automatic sharpening: the Gaussian, the per-pixel push, and the edge detector's stages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "proc/ieproc.h"
#include "proc/imageproc.h"
#include "procfixture.h"

using tkproc::Fill24;
using tkproc::Px;

namespace {
// Expected 16.16 weights of radius 4 (w[-i] = w[i]).
const int32_t kW4[18] = {6536, 6335, 5768, 4934, 3964, 2993, 2122, 1414, 885,
                         520,  287,  149,  73,   33,   14,   6,    2,    1};
TRGB Grey(int v) {
  return TRGB{uint8_t(v), uint8_t(v), uint8_t(v)};
}

// Reference line filter with clamped indexes, straight from the definition.
std::vector<uint8_t> RefLine(const std::vector<uint8_t>& s) {
  const int n = int(s.size());
  std::vector<uint8_t> o(s.size());
  for (int x = 0; x < n; ++x) {
    uint32_t acc = 32768;
    for (int i = -17; i <= 17; ++i)
      acc += uint32_t(kW4[std::abs(i)]) * s[size_t(std::clamp(x + i, 0, n - 1))];
    o[size_t(x)] = uint8_t(acc >> 16);
  }
  return o;
}
} // namespace

TEST(ProcGBlur, RadiusFourKernel) {
  const ieproc::TGBlurKernel k = ieproc::GBlurKernel(4.0);
  EXPECT_EQ(k.r, 17);
  int64_t sum = 0;
  for (int i = 0; i <= 17; ++i) {
    EXPECT_EQ(k.w[size_t(100 + i)], kW4[i]) << i;
    EXPECT_EQ(k.w[size_t(100 - i)], kW4[i]) << i;
  }
  for (int i = -k.r; i <= k.r; ++i) sum += k.w[size_t(100 + i)];
  EXPECT_EQ(sum, 65536);
}

TEST(ProcGBlur, LinesImagesAndDegenerateRadius) {
  const ieproc::TGBlurKernel k = ieproc::GBlurKernel(4.0);
  std::vector<uint8_t> line(50, 77), out(50);
  ieproc::GBlurLine(k, line.data(), out.data(), 50, 1);
  EXPECT_EQ(out, line); // a constant line is unchanged

  // A 24-bit image: rows then columns, each channel alone, ends clamped.
  TIEBitmap b;
  Fill24(b, 23, 9, tkproc::Noise);
  std::vector<std::vector<uint8_t>> ch(3, std::vector<uint8_t>(23 * 9));
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 23; ++x)
      for (int c = 0; c < 3; ++c) ch[size_t(c)][size_t(y * 23 + x)] = b.GetScanLine(y)[x * 3 + c];
  for (auto& p : ch) {
    for (int y = 0; y < 9; ++y) {
      std::vector<uint8_t> r(p.begin() + y * 23, p.begin() + y * 23 + 23);
      r = RefLine(r);
      std::copy(r.begin(), r.end(), p.begin() + y * 23);
    }
    for (int x = 0; x < 23; ++x) {
      std::vector<uint8_t> col(9);
      for (int y = 0; y < 9; ++y) col[size_t(y)] = p[size_t(y * 23 + x)];
      col = RefLine(col);
      for (int y = 0; y < 9; ++y) p[size_t(y * 23 + x)] = col[size_t(y)];
    }
  }
  IEGBlur(b, 4.0, nullptr, nullptr);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 23; ++x)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(b.GetScanLine(y)[x * 3 + c], ch[size_t(c)][size_t(y * 23 + x)]) << x << "," << y;

  TIEBitmap orig;
  Fill24(b, 5, 5, tkproc::Noise);
  orig.Assign(&b);
  IEGBlur(b, 0, nullptr, nullptr);
  IEGBlur(b, -2, nullptr, nullptr);
  EXPECT_TRUE(tkproc::SameImage(orig, b));
}

TEST(ProcSharpen, FactorsAndNeighbourhoods) {
  EXPECT_EQ(ieproc::SharpAmount(0, 68), 68);   // factor 6.8 on an edge
  EXPECT_EQ(ieproc::SharpAmount(128, 68), 34); // round(33.87): factor 3.4
  EXPECT_EQ(ieproc::SharpAmount(255, 68), 0);

  // Centre 130 with its 16 neighbours (centre row and column left out) at 100.
  TIEBitmap b;
  Fill24(b, 5, 5, [](int x, int y) {
    return x == 2 && y == 2 ? Grey(130) : x == 2 || y == 2 ? Grey(0) : Grey(100);
  });
  EXPECT_EQ(ieproc::SharpenPixel(b, 2, 2, 6.8), Grey(255)); // 30 * 6.8 + 130 = 334
  Fill24(b, 5, 5, [](int x, int y) {
    return x == 2 && y == 2 ? Grey(100) : x == 2 || y == 2 ? Grey(250) : Grey(110);
  });
  EXPECT_EQ(ieproc::SharpenPixel(b, 2, 2, 6.8), Grey(32)); // -10 * 6.8 + 100
  // The corner compares with the 4 pixels of columns 1..2 and rows 1..2: mean 25.
  Fill24(b, 4, 4, [](int x, int y) {
    if (x == 0 && y == 0) return Grey(50);
    if (x >= 1 && x <= 2 && y >= 1 && y <= 2) return Grey(10 * (x + 2 * y - 2)); // 10,20,30,40
    return Grey(200);
  });
  EXPECT_EQ(ieproc::SharpenPixel(b, 0, 0, 1.0), Grey(75));
  // One pixel wide: no neighbours, mean 0.
  Fill24(b, 1, 5, [](int, int) { return Grey(100); });
  EXPECT_EQ(ieproc::SharpenPixel(b, 0, 2, 0.5), Grey(150));
  EXPECT_EQ(ieproc::SharpenPixel(b, 0, 2, 3.4), Grey(255));
}

TEST(ProcEdges, ThresholdEstimate) {
  const int W = 60, H = 60; // interior rows and columns 25..34: 100 elements
  std::vector<float> G(size_t(W * H), 0.0f);
  for (int j = 25; j < 35; ++j) G[size_t(30 * W + j)] = 255.0f;
  double hi, lo;
  ieproc::ShenCastanThresholds(G, W, H, 0.002, true, hi, lo); // N = 7: inside bin 255
  EXPECT_DOUBLE_EQ(hi, 255.0);
  EXPECT_DOUBLE_EQ(lo, 127.5);
  ieproc::ShenCastanThresholds(G, W, H, 0.01, false, hi, lo); // N = 36: down to bin 0
  EXPECT_DOUBLE_EQ(hi, 0.0);
  EXPECT_DOUBLE_EQ(lo, 0.0);
  ieproc::ShenCastanThresholds(G, W, H, 0.1, true, hi, lo); // N = 360 > 100: k ends at -1
  EXPECT_DOUBLE_EQ(hi, -1.0);
}

TEST(ProcEdges, HysteresisFollowsConnectedGradientsWithoutRecursion) {
  const int W = 60, H = 60;
  std::vector<float> G(size_t(W * H), 0.0f);
  auto g = [&](int i, int j) -> float& { return G[size_t(i * W + j)]; };
  g(30, 30) = 10;   // seed above hi
  g(30, 31) = 0.1f; // at or below lo: traversed, not marked
  g(31, 32) = 5;    // above lo, reached through the weak pixel (diagonal)
  g(40, 40) = 5;    // island without a seed
  std::vector<uint8_t> M;
  ieproc::ShenCastanHysteresis(G, M, W, H, 8.0, 1.0, 0);
  EXPECT_EQ(M[size_t(30 * W + 30)], 1);
  EXPECT_EQ(M[size_t(30 * W + 31)], 0);
  EXPECT_EQ(M[size_t(31 * W + 32)], 1);
  EXPECT_EQ(M[size_t(40 * W + 40)], 0);

  // A connected set of millions of pixels (a call stack would overflow on it).
  const int BW = 2100, BH = 2100;
  std::vector<float> big(size_t(BW) * BH, 0.5f);
  big[size_t(1000) * BW + 1000] = 10;
  ieproc::ShenCastanHysteresis(big, M, BW, BH, 8.0, 0.25, 0);
  EXPECT_EQ(std::count(M.begin(), M.end(), uint8_t(1)), int64_t(BW) * BH);
}

TEST(ProcEdges, DetectorOutputAndAutoSharp) {
  // A vertical step: dark left, bright right.
  TIEBitmap b;
  Fill24(b, 80, 40, [](int x, int) { return x < 40 ? Grey(40) : Grey(200); });
  TIEBitmap e;
  TProgressRec rec;
  std::vector<int> seen;
  rec.OnProgress = [&](void*, int p) { seen.push_back(p); };
  _IEEdgeDetect_ShenCastan(b, e, 0.035, 0.9, 7, 0, true, rec);
  ASSERT_EQ(e.PixelFormat(), ie1g);
  ASSERT_EQ(e.Width(), 80);
  EXPECT_EQ(seen, (std::vector<int>{16, 33, 50, 66, 83, 100}));
  int edges = 0;
  for (int y = 0; y < 40; ++y) {
    EXPECT_TRUE(e.Pixels_ie1g(0, y)); // left column never an edge
    for (int x = 0; x < 80; ++x) {
      if (y == 39) {
        EXPECT_TRUE(e.Pixels_ie1g(x, y)); // bottom row never an edge
      }
      if (!e.Pixels_ie1g(x, y)) {
        ++edges;
        EXPECT_NEAR(x, 40, 2); // only along the step
      }
    }
  }
  EXPECT_GT(edges, 30);

  TIEBasicView view;
  TImageProc proc;
  proc.SetAttachedView(&view);
  Fill24(*view.IEBitmap(), 120, 40, [](int x, int) { return x < 60 ? Grey(40) : Grey(200); });
  proc.AutoSharp();
  TIEBitmap& s = *view.IEBitmap();
  EXPECT_EQ(Px(s, 5, 20), Grey(40)); // more than 17 columns from the edge: exact
  EXPECT_EQ(Px(s, 115, 20), Grey(200));
  EXPECT_LT(Px(s, 59, 20).g, 40); // pushed away from the mean on both sides
  EXPECT_GT(Px(s, 60, 20).g, 200);
  EXPECT_EQ(proc.UndoList().GetOperation(0), 13);

  Fill24(*view.IEBitmap(), 30, 30, [](int, int) { return Grey(90); });
  proc.AutoSharp(); // no edges at all
  EXPECT_EQ(Px(s, 15, 15), Grey(90));
}
