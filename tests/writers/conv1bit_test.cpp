// ConvertTo1bitEx: exactly two colours become one bit with the darker colour as 0.
#include <gtest/gtest.h>

#include "imageio/conv1bit.h"
#include "writertest.h"

namespace {

TEST(ConvertTo1bitEx, DarkerColourBecomesZero) {
  const TRGB red = CreateRGB(255, 0, 0), blue = CreateRGB(0, 0, 255); // grey 54 and 20
  // Both orders are tried so the result cannot depend on which colour the converter meets first.
  struct Case {
    TRGB first, second;
  } cases[] = {{red, blue}, {blue, red}};
  for (const Case& c : cases) {
    auto img =
        wt::Make24(11, 2, [&](int x, int y) { return (x + y) % 3 == 0 ? c.first : c.second; });
    TRGB c0{}, c1{};
    auto bits = ConvertTo1bitEx(*img, c0, c1);
    ASSERT_TRUE(bits);
    EXPECT_EQ(bits->PixelFormat(), ie1g);
    EXPECT_EQ(c0, blue);
    EXPECT_EQ(c1, red);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 11; ++x)
        ASSERT_EQ(bits->Pixels_ie1g(x, y), img->Pixels_ie24RGB(x, y) == red) << x << "," << y;
  }
}

TEST(ConvertTo1bitEx, EqualGreyKeepsFirstColourAsZero) {
  const TRGB a = CreateRGB(100, 100, 100), b = CreateRGB(100, 100, 101); // both round to grey 100
  auto img = wt::Make24(2, 1, [&](int x, int) { return x ? b : a; });
  TRGB c0{}, c1{};
  auto bits = ConvertTo1bitEx(*img, c0, c1);
  ASSERT_TRUE(bits);
  // The two colours tie on grey, so the colour met first, a at x = 0, stays colour 0 and its pixel
  // gets bit 0.
  EXPECT_EQ(c0, a);
  EXPECT_FALSE(bits->Pixels_ie1g(0, 0));
}

TEST(ConvertTo1bitEx, OtherColourCountsFail) {
  const TRGB c0Init = CreateRGB(1, 2, 3);
  // One, three and 200 colours all fail, and the failure must leave c0 as it was.
  for (int k : {1, 3, 200}) {
    auto img = wt::MakeKColors(20, 20, k);
    TRGB c0 = c0Init, c1 = c0Init;
    EXPECT_FALSE(ConvertTo1bitEx(*img, c0, c1)) << k;
    EXPECT_EQ(c0, c0Init);
  }
}

TEST(ConvertTo1bitEx, PaletteAndGreySources) {
  TIEBitmap pimg(9, 1, ie8p);
  pimg.SetPalette(0, CreateRGB(250, 250, 250));
  pimg.SetPalette(7, CreateRGB(0, 40, 0));
  // Pixels 0 to 3 use the light index 0 and pixels 4 to 8 the dark index 7, so the bits are 1 at
  // the left end and 0 at the right.
  for (int x = 0; x < 9; ++x) pimg.Pixels_ie8(x, 0) = x < 4 ? 0 : 7;
  TRGB c0{}, c1{};
  auto bits = ConvertTo1bitEx(pimg, c0, c1);
  ASSERT_TRUE(bits);
  EXPECT_EQ(c0, CreateRGB(0, 40, 0));
  EXPECT_TRUE(bits->Pixels_ie1g(0, 0));
  EXPECT_FALSE(bits->Pixels_ie1g(8, 0));
}

} // namespace
