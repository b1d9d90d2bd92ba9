// Histogram equalisation against a direct evaluation of its rule, pixel by pixel, on noisy and
// smooth images of awkward sizes, sub-rectangles and non-default grey coefficients (the vector
// row kernels at each level, their scalar tails, the general grey formula and the bands of rows
// on several threads all take part).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "proc/ieproc.h"
#include "procfixture.h"

namespace {

struct TCoefs {
  int r, g, b;
};

// The rule written out plainly: 3 x 3 mean with replicated edges, decision by the grey level of
// the pixel and of its mean, tables applied to each channel.
std::vector<uint8_t> Reference(TIEBitmap& b, int x1, int y1, int x2, int y2, TCoefs c) {
  const int W = b.Width(), H = b.Height();
  std::vector<uint8_t> in(size_t(W) * H * 3);
  for (int y = 0; y < H; ++y)
    std::copy_n(b.GetScanLine(y), W * 3, in.begin() + ptrdiff_t(y) * W * 3);
  auto at = [&](int x, int y, int ch) { return int(in[(size_t(y) * W + x) * 3 + ch]); };
  auto grey = [&](int bl, int gr, int rd) {
    return std::clamp((rd * c.r + gr * c.g + bl * c.b) / 100, 0, 255);
  };
  THistogram h{};
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) ++h[size_t(grey(at(x, y, 0), at(x, y, 1), at(x, y, 2)))].Gray;
  int L[256], R[256];
  IEHistEqualizeTables(h, double(W) * H, L, R);
  std::vector<uint8_t> out = in;
  x1 = std::max(x1, 0), y1 = std::max(y1, 0), x2 = std::min(x2, W), y2 = std::min(y2, H);
  for (int y = y1; y < y2; ++y)
    for (int x = x1; x < x2; ++x) {
      int mean[3];
      for (int ch = 0; ch < 3; ++ch) {
        int s = 0;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx)
            s += at(std::clamp(x + dx, 0, W - 1), std::clamp(y + dy, 0, H - 1), ch);
        mean[ch] = s / 9;
      }
      const int g = grey(at(x, y, 0), at(x, y, 1), at(x, y, 2));
      const int m = grey(mean[0], mean[1], mean[2]);
      for (int ch = 0; ch < 3; ++ch) {
        const int v = at(x, y, ch);
        int o;
        if (L[g] == R[g] || m < L[g])
          o = L[v];
        else if (m > R[g])
          o = R[v];
        else
          o = mean[ch];
        out[(size_t(y) * W + x) * 3 + ch] = uint8_t(o);
      }
    }
  return out;
}

class ProcEqualizeRule : public ::testing::TestWithParam<TCoefs> {
protected:
  void SetUp() override {
    auto& s = IEGlobalSettings();
    saved_ = {s.RedToGrayCoef, s.GreenToGrayCoef, s.BlueToGrayCoef};
    s.RedToGrayCoef = GetParam().r;
    s.GreenToGrayCoef = GetParam().g;
    s.BlueToGrayCoef = GetParam().b;
  }
  void TearDown() override {
    auto& s = IEGlobalSettings();
    s.RedToGrayCoef = saved_.r;
    s.GreenToGrayCoef = saved_.g;
    s.BlueToGrayCoef = saved_.b;
  }
  TCoefs saved_{};
};

TEST_P(ProcEqualizeRule, MatchesDirectEvaluation) {
  std::mt19937 rng(11);
  struct TCase {
    int w, h, x1, y1, x2, y2;
  };
  // Whole images (1 pixel, one row, one column, widths around the vector steps) and clipped or
  // partly outside rectangles; the wide one has several vector steps in a row written in place
  // between untouched columns; the widest are taken in several chunks of a row, the last one
  // short, with chunk edges at odd columns in the rectangle.
  const TCase cases[] = {
      {1, 1, 0, 0, 1, 1},       {1, 9, 0, 0, 1, 9},       {37, 1, 0, 0, 37, 1},
      {33, 7, 0, 0, 33, 7},     {67, 13, 0, 0, 67, 13},   {100, 20, 5, 3, 71, 19},
      {64, 16, -4, -2, 90, 40}, {50, 12, 49, 11, 50, 12}, {41, 9, 0, 4, 41, 5},
      {230, 6, 7, 1, 222, 5},   {701, 5, 0, 0, 701, 5},   {640, 4, 3, 1, 601, 4}};
  for (const TCase& c : cases)
    for (int kind = 0; kind < 4; ++kind) {
      TIEBitmap b;
      tkproc::Fill24(b, c.w, c.h, [&](int x, int y) {
        if (kind == 0) return TRGB{uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
        if (kind == 1) // narrow range: few crowded grey levels, many mean decisions
          return TRGB{uint8_t(100 + rng() % 12), uint8_t(110 + rng() % 12),
                      uint8_t(90 + rng() % 12)};
        if (kind == 2)
          return TRGB{uint8_t(x * 5 + y), uint8_t(x * 3 + y * 7), uint8_t(200 - x - y)};
        // a third of the pixels white: grey level 255 spans several output levels
        if (rng() % 3 == 0) return TRGB{255, 255, 255};
        return TRGB{uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
      });
      const std::vector<uint8_t> want = Reference(b, c.x1, c.y1, c.x2, c.y2, GetParam());
      // Each level of vector kernels the processor has (AVX-512, AVX2, none), in one band and
      // in bands of rows on several threads (down to one row each).
      for (int level : {2, 1, 0})
        for (int threads : {1, 3, 16}) {
          TIEBitmap work;
          work.Assign(&b);
          IEGlobalSettings().MaxVectorLevel = level;
          IEGlobalSettings().ProcessingThreads = threads;
          _HistAutoEqualize(work, c.x1, c.y1, c.x2, c.y2, nullptr, nullptr);
          IEGlobalSettings().MaxVectorLevel = 2;
          IEGlobalSettings().ProcessingThreads = 0;
          for (int y = 0; y < c.h; ++y)
            ASSERT_TRUE(std::equal(work.GetScanLine(y), work.GetScanLine(y) + c.w * 3,
                                   want.begin() + ptrdiff_t(y) * c.w * 3))
                << c.w << "x" << c.h << " kind " << kind << " level " << level << " threads "
                << threads << " row " << y;
        }
    }
}

// The defaults, a set whose weighted sum passes 16 bits, and one with a negative weight.
INSTANTIATE_TEST_SUITE_P(Coefficients, ProcEqualizeRule,
                         ::testing::Values(TCoefs{21, 71, 8}, TCoefs{120, 100, 90},
                                           TCoefs{-20, 90, 30}));

} // namespace
