// The preview pages' operations on small images: geometry of rotate and resize, the frequency
// filter, and that the source is left alone.
#include <gtest/gtest.h>

#include "proc/ieeffects.h"
#include "procfixture.h"

using tkproc::Fill24;
using tkproc::Px;

namespace {

TRGB Grey(uint8_t v) {
  return TRGB{v, v, v};
}

} // namespace

// Quarter turns move pixels exactly (clockwise on screen); the box takes the turned size.
TEST(Effects, RotateQuarterTurnsMovePixelsExactly) {
  TIEBitmap s;
  Fill24(s, 5, 3, tkproc::Noise);
  for (bool smooth : {false, true}) {
    SCOPED_TRACE(smooth);
    auto r90 = IEFxRotate(s, 90, smooth);
    ASSERT_EQ(r90->Width(), 3);
    ASSERT_EQ(r90->Height(), 5);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x) EXPECT_EQ(Px(*r90, 2 - y, x), tkproc::Noise(x, y));
    auto r180 = IEFxRotate(s, -180, smooth);
    ASSERT_EQ(r180->Width(), 5);
    EXPECT_EQ(Px(*r180, 0, 0), tkproc::Noise(4, 2));
    auto r270 = IEFxRotate(s, 270, smooth);
    auto m90 = IEFxRotate(s, -90, smooth);
    EXPECT_TRUE(tkproc::SameImage(*r270, *m90));
    EXPECT_EQ(Px(*r270, 0, 0), tkproc::Noise(4, 0));
  }
}

// Other angles: the bounding box, white where the source does not reach, the centre kept.
TEST(Effects, RotateByAnAngleFillsTheCornersWithWhite) {
  TIEBitmap s;
  Fill24(s, 40, 40, [](int, int) { return Grey(10); });
  auto r = IEFxRotate(s, 45, true);
  EXPECT_EQ(r->Width(), 58);  // -28.3 .. 28.3, rounded out
  EXPECT_EQ(r->Height(), 57); // 0 .. 56.6
  EXPECT_EQ(Px(*r, 0, 0), Grey(255));
  EXPECT_EQ(Px(*r, 57, 56), Grey(255));
  EXPECT_EQ(Px(*r, 28, 28), Grey(10));
}

TEST(Effects, ResizeAveragesWhenShrinkingAndInterpolatesWhenEnlarging) {
  TIEBitmap s; // 2 x 2 blocks of 0 and 200 in a checkerboard of single pixels
  Fill24(s, 8, 6, [](int x, int y) { return Grey((x + y) % 2 ? 200 : 0); });
  auto half = IEFxResize(s, 4, 3, true);
  ASSERT_EQ(half->Width(), 4);
  ASSERT_EQ(half->Height(), 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(Px(*half, x, y), Grey(100)) << x << "," << y;
  auto nearest = IEFxResize(s, 4, 3, false);
  EXPECT_EQ(Px(*nearest, 0, 0).r % 200, 0); // a source pixel, not a mean

  TIEBitmap ramp; // enlarging a ramp keeps it monotone and within the end values
  Fill24(ramp, 4, 1, [](int x, int) { return Grey(uint8_t(x * 60)); });
  auto big = IEFxResize(ramp, 16, 2, true);
  ASSERT_EQ(big->Width(), 16);
  EXPECT_EQ(Px(*big, 0, 0), Grey(0));
  EXPECT_EQ(Px(*big, 15, 1), Grey(180));
  for (int x = 1; x < 16; ++x) EXPECT_GE(Px(*big, x, 0).r, Px(*big, x - 1, 0).r);
  // a third of a pixel is never dropped: 3 -> 2 weights every source column
  TIEBitmap three;
  Fill24(three, 3, 1, [](int x, int) { return Grey(x == 1 ? 90 : 0); });
  auto two = IEFxResize(three, 2, 1, true);
  EXPECT_EQ(Px(*two, 0, 0), Grey(30));
  EXPECT_EQ(Px(*two, 1, 0), Grey(30));
}

TEST(Effects, FFTLowPassKeepsTheMeanAndSmooths) {
  TIEBitmap src; // pure Nyquist stripes
  Fill24(src, 64, 32, [](int x, int) { return Grey(x % 2 ? 200 : 100); });
  auto out = IEFxFFTFilter(src, false, 50);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 64; ++x) ASSERT_NEAR(Px(*out, x, y).g, 150, 1) << x << "," << y;
  auto high = IEFxFFTFilter(src, true, 50); // the stripes stay, the mean too
  EXPECT_NEAR(Px(*high, 0, 0).g, 100, 1);
  EXPECT_NEAR(Px(*high, 1, 0).g, 200, 1);
}
