// Gain/offset, histogram equalisation and white balance.
#include <gtest/gtest.h>

#include <cmath>

#include "proc/ieproc.h"
#include "proc/imageproc.h"
#include "procfixture.h"

using tkproc::Fill24;
using tkproc::Px;

namespace {
TRGB BGR(int b, int g, int r) {
  return TRGB{uint8_t(b), uint8_t(g), uint8_t(r)};
}
TRGB Grey(int v) {
  return BGR(v, v, v);
}
} // namespace

TEST(ProcGainOffset, TwentyFourBitChannelsStretch) {
  // Red 50..200 (gain 1.7 as a double), green 0..255 (gain 1), blue 10..13 (gain 85, exact).
  const TRGB px[3] = {BGR(10, 0, 50), BGR(11, 128, 125), BGR(13, 255, 200)};
  TIEBitmap b;
  Fill24(b, 3, 1, [&](int x, int) { return px[x]; });
  IEAdjustGainOffset(b, nullptr, nullptr);
  EXPECT_EQ(Px(b, 0, 0), BGR(0, 0, 0));
  EXPECT_EQ(Px(b, 1, 0), BGR(85, 128, 127));  // 75 * 1.7 = 127.4999...
  EXPECT_EQ(Px(b, 2, 0), BGR(255, 255, 254)); // 150 * 1.7 lands just below 255
}

TEST(ProcGainOffset, FortyEightBitStaysAndStretches) {
  TIEBitmap b;
  b.Allocate(2, 1, ie48RGB);
  b.Pixels_ie48RGB(0, 0) = TRGB48{1000, 0, 300};
  b.Pixels_ie48RGB(1, 0) = TRGB48{2000, 65535, 65535};
  IEAdjustGainOffset(b, nullptr, nullptr);
  ASSERT_EQ(b.PixelFormat(), ie48RGB);
  EXPECT_EQ(b.Pixels_ie48RGB(0, 0), (TRGB48{0, 0, 0}));
  // 65535 / 1000 is not exact in binary: the top lands on 65534.
  EXPECT_EQ(b.Pixels_ie48RGB(1, 0).r, 65534);
  EXPECT_EQ(b.Pixels_ie48RGB(1, 0).g, 65535);
  EXPECT_GE(b.Pixels_ie48RGB(1, 0).b, 65534);
}

TEST(ProcGainOffset, FlatChannelStopsBeforeAnyChange) {
  TIEBasicView view;
  TImageProc proc;
  proc.SetAttachedView(&view);
  proc.SetUndoLimit(5);
  Fill24(*view.IEBitmap(), 4, 4, [](int x, int y) { return BGR(x * 10, y * 20, 77); });
  EXPECT_THROW(proc.AdjustGainOffset(), EZeroDivide);
  EXPECT_EQ(Px(*view.IEBitmap(), 3, 3), BGR(30, 60, 77));
  EXPECT_EQ(proc.GetUndoCount(), 1);
}

TEST(ProcEqualize, TablesFromTwoLevels) {
  THistogram h{};
  h[0].Gray = 8;
  h[255].Gray = 8;
  int lft[256], rgt[256];
  // avg = 16 / 256: 8 pixels are 128 averages, counted until the rest is not above one.
  IEHistEqualizeTables(h, 16, lft, rgt);
  EXPECT_EQ(lft[0], 0);
  EXPECT_EQ(rgt[0], 127);
  EXPECT_EQ(lft[100], 127);
  EXPECT_EQ(rgt[100], 127);
  EXPECT_EQ(lft[255], 127);
  EXPECT_EQ(rgt[255], 255);
}

TEST(ProcEqualize, SingleColourIsUnchanged) {
  TIEBitmap b;
  Fill24(b, 5, 4, [](int, int) { return BGR(30, 140, 200); });
  _HistAutoEqualize(b, 0, 0, 5, 4, nullptr, nullptr);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(Px(b, x, y), BGR(30, 140, 200));
}

TEST(ProcEqualize, BorderMeansReplicateEdges) {
  // Eight pixels of grey 100 and a centre of 190: Lft/Rgt are 0/227 for 100 and 227/255 for
  // 190 (9 pixels, avg 9/256). The corner's 3x3 mean uses row 0 and column 0 twice:
  // (4*100 + 2*100 + 2*100 + 190) / 9 = 110, inside 0..227, so the corner becomes the mean.
  TIEBitmap b;
  Fill24(b, 3, 3, [](int x, int y) { return x == 1 && y == 1 ? Grey(190) : Grey(100); });
  _HistAutoEqualize(b, 0, 0, 3, 3, nullptr, nullptr);
  EXPECT_EQ(Px(b, 0, 0), Grey(110));
  EXPECT_EQ(Px(b, 1, 0), Grey(110)); // (2*300 + 390) / 9
  EXPECT_EQ(Px(b, 1, 1), Grey(227)); // mean 110 below Lft[190]: each channel -> Lft[190]
}

TEST(ProcWhiteBalance, GrayWorld) {
  TIEBitmap b;
  const TRGB px[2] = {BGR(100, 200, 150), BGR(100, 40, 150)};
  Fill24(b, 2, 1, [&](int x, int) { return px[x]; });
  double avg[3];
  IEGetAverageValues(b, avg);
  EXPECT_DOUBLE_EQ(avg[0], 100);
  EXPECT_DOUBLE_EQ(avg[1], 120);
  EXPECT_DOUBLE_EQ(avg[2], 150);
  IEWhiteBalance_GrayWorld(b, nullptr, nullptr);
  EXPECT_EQ(Px(b, 0, 0), BGR(150, 250, 150));
  EXPECT_EQ(Px(b, 1, 0), BGR(150, 50, 150));

  // Blue 171 with coefficient 1.5 truncates to 256 and clamps.
  const TRGB px2[2] = {BGR(171, 120, 150), BGR(29, 120, 150)};
  Fill24(b, 2, 1, [&](int x, int) { return px2[x]; });
  IEWhiteBalance_GrayWorld(b, nullptr, nullptr);
  EXPECT_EQ(Px(b, 0, 0).b, 255);
  EXPECT_EQ(Px(b, 1, 0).b, 43);
  EXPECT_EQ(Px(b, 1, 0).r, 150);
}

TEST(ProcWhiteBalance, CandidateRule) {
  EXPECT_TRUE(IEIsWhiteCandidate(179, 179, 179));  // grey above L = 0.7
  EXPECT_FALSE(IEIsWhiteCandidate(178, 178, 178)); // L = 0.698
  EXPECT_TRUE(IEIsWhiteCandidate(244, 240, 236));  // S 0.27, hue 0.083
  EXPECT_FALSE(IEIsWhiteCandidate(244, 230, 220)); // S 0.6
  EXPECT_FALSE(IEIsWhiteCandidate(200, 206, 203)); // hue 0.417: excluded band
  EXPECT_FALSE(IEIsWhiteCandidate(240, 232, 230)); // hue 0.033 (band 0.01..0.04), S 0.25
}

TEST(ProcWhiteBalance, AutoWhiteScalesToTheCandidatesMean) {
  TIEBitmap b;
  const TRGB px[4] = {BGR(236, 240, 244), BGR(203, 206, 200), BGR(50, 60, 70), BGR(180, 255, 255)};
  Fill24(b, 4, 1, [&](int x, int) { return px[x]; });
  IEWhiteBalance_2(b, nullptr, nullptr);
  const double c[3] = {255.0 / 236, 255.0 / 240, 255.0 / 244};
  for (int x = 0; x < 4; ++x) {
    const uint8_t* s = reinterpret_cast<const uint8_t*>(&px[x]);
    const TRGB n = Px(b, x, 0);
    const uint8_t* d = reinterpret_cast<const uint8_t*>(&n);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(d[k], std::min(255, int(s[k] * c[k]))) << x << " " << k;
  }
  EXPECT_GE(Px(b, 0, 0).r, 254);

  // Without a candidate nothing changes.
  Fill24(b, 2, 1, [&](int x, int) { return px[2 + x]; });
  IEWhiteBalance_2(b, nullptr, nullptr);
  EXPECT_EQ(Px(b, 0, 0), px[2]);
  EXPECT_EQ(Px(b, 1, 0), px[3]);
}

TEST(ProcEqualize, HistogramOfRectangleAndMask) {
  TIEBitmap b;
  Fill24(b, 4, 3, [](int x, int y) { return BGR(10 * x, 20, 100 + y); });
  THistogram h;
  IEGetHistogram(b, 1, 0, 2, 1, nullptr, hcRed | hcGreen | hcBlue | hcGray, h); // inclusive
  EXPECT_EQ(h[10].B, 2u);
  EXPECT_EQ(h[20].B, 2u);
  EXPECT_EQ(h[0].B, 0u);
  EXPECT_EQ(h[20].G, 4u);
  EXPECT_EQ(h[101].R, 2u);
  // Greys (21 r + 71 g + 8 b) div 100: 3600, 3680, 3621 -> 36; 3701 -> 37.
  EXPECT_EQ(h[36].Gray, 3u);
  EXPECT_EQ(h[37].Gray, 1u);
  TIEMask m;
  m.AllocateBits(4, 3, 1);
  m.SetPixel(3, 2, 1);
  IEGetHistogram(b, 0, 0, 3, 2, &m, hcBlue, h);
  EXPECT_EQ(h[30].B, 1u);
  EXPECT_EQ(h[20].G, 0u); // channel not asked for
}
