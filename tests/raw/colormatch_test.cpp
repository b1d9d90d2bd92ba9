// Colour matching to the embedded preview and the border search.
#include <gtest/gtest.h>

#include <algorithm>

#include "raw/iecolormatch.h"

namespace {

// Writes each pixel through the scan line taken as TRGB, so it suits only ie24RGB bitmaps.
void Fill(TIEBitmap& b, TRGB (*f)(int x, int y)) {
  for (int y = 0; y < b.Height(); ++y) {
    TRGB* row = reinterpret_cast<TRGB*>(b.GetScanLine(y));
    for (int x = 0; x < b.Width(); ++x) row[x] = f(x, y);
  }
}

TEST(AutoCrop, FindsTheContentRectangle) {
  TIEBitmap b(20, 10, ie24RGB);
  Fill(b, [](int x, int y) {
    return (x >= 3 && x <= 15 && y >= 2 && y <= 7) ? TRGB{40, 40, 40} : TRGB{10, 16, 3};
  });
  // With a tolerance of 16 from black, the border {10, 16, 3} counts as background and the 40 grey
  // block is content. The rectangle is inclusive: columns 3 to 15, rows 2 to 7.
  TIERectangle r = IEAutoCrop(b, 16, TRGB{0, 0, 0});
  EXPECT_EQ(r.X1, 3);
  EXPECT_EQ(r.Y1, 2);
  EXPECT_EQ(r.X2, 15);
  EXPECT_EQ(r.Y2, 7);
  TIEBitmap black(8, 6, ie24RGB);
  Fill(black, [](int, int) { return TRGB{0, 0, 0}; });
  r = IEAutoCrop(black, 16, TRGB{0, 0, 0});
  // An image with no content gives a zero-width rectangle whose bottom is the last row, 5.
  EXPECT_EQ(r.X1, r.X2);
  EXPECT_EQ(r.Y2, 5);
}

TEST(AdjustColors, ReferenceCroppedToTheTargetAspect) {
  TIEBitmap ref(160, 120, ie24RGB);
  Fill(ref, [](int x, int y) { return TRGB{uint8_t(100 + y), uint8_t(50 + x / 2), 200}; });
  TIEBitmap target(3000, 2000, ie24RGB);
  Fill(target, [](int x, int y) { return TRGB{uint8_t(x % 256), uint8_t(y % 256), 30}; });
  IEAdjustColors(ref, target);
  ASSERT_EQ(ref.Width(), 160);
  // The target is 3000 / 2000 = 1.5, so 160 / 1.5 gives 106 rows. The 14 spare rows are split 7
  // above and 7 below, so row 0 now holds 100 + 7 = 107.
  ASSERT_EQ(ref.Height(), 106); // rows 7 to 112 kept
  EXPECT_EQ(ref.Pixels_ie24RGB(0, 0).b, 107);
  EXPECT_EQ(ref.Pixels_ie24RGB(0, 105).b, 212);
}

TEST(AdjustColors, NoChangeWithoutReferenceContent) {
  struct Case {
    const char* Name;
    TRGB (*Ref)(int x, int y);
  };
  // With values of at most 16 everywhere, or content in a single column only, there is no usable
  // reference and the target must stay exactly as filled.
  const Case cases[] = {
      {"all black (at most 16)",
       [](int x, int) {
         return TRGB{uint8_t(x % 17), 16, 0};
       }},
      {"one column of content",
       [](int x, int) {
         return x == 5 ? TRGB{200, 100, 50} : TRGB{0, 0, 0};
       }},
  };
  for (const Case& c : cases) {
    TIEBitmap ref(40, 30, ie24RGB);
    Fill(ref, c.Ref);
    TIEBitmap target(40, 30, ie24RGB);
    Fill(target, [](int x, int y) { return TRGB{uint8_t(x * 3), uint8_t(y * 5), 77}; });
    IEAdjustColors(ref, target);
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x)
        ASSERT_EQ(target.Pixels_ie24RGB(x, y), (TRGB{uint8_t(x * 3), uint8_t(y * 5), 77}))
            << c.Name;
  }
}

TEST(AdjustColors, EqualHistogramsChangeOnlyByRounding) {
  auto f = [](int x, int y) {
    uint8_t v = uint8_t((x + y * 256) % 256);
    return TRGB{v, uint8_t(255 - v), v};
  };
  TIEBitmap ref(256, 64, ie24RGB), target(256, 64, ie24RGB);
  Fill(ref, [](int x, int y) {
    uint8_t v = uint8_t((x + y * 256) % 256);
    return TRGB{v, uint8_t(255 - v), v};
  });
  Fill(target, f);
  // the reference is cropped to its content: make sure none of it is "black"
  for (int y = 0; y < 64; ++y) ref.Pixels_ie24RGB(0, y).g = 255;
  IEAdjustColors(ref, target);
  int worst = 0;
  for (int y = 0; y < 64; ++y)
    for (int x = 1; x < 256; ++x)
      worst = std::max(worst, std::abs(int(target.Pixels_ie24RGB(x, y).b) - int(f(x, y).b)));
  EXPECT_LE(worst, 1);
}

// For an ie48RGB target each result is an 8-bit level times 257. The red channel is mapped onto
// the reference's red range.
TEST(AdjustColors, FortyEightBitTargetsGetMultiplesOf257) {
  TIEBitmap ref(64, 48, ie24RGB);
  Fill(ref, [](int x, int y) {
    return TRGB{uint8_t(20 + x), uint8_t(40 + y * 2), uint8_t(200 - x)};
  });
  TIEBitmap target(64, 48, ie48RGB);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x)
      target.Pixels_ie48RGB(x, y) = TRGB48{uint16_t(x * 1000), uint16_t(y * 1300), 12345};
  IEAdjustColors(ref, target);
  bool changed = false;
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      TRGB48 p = target.Pixels_ie48RGB(x, y);
      ASSERT_EQ(p.r % 257, 0);
      ASSERT_EQ(p.g % 257, 0);
      ASSERT_EQ(p.b % 257, 0);
      changed |= p.r != x * 1000;
    }
  EXPECT_TRUE(changed);
  // the red channel of the target now spans the reference's red range (200 - x: 137..200)
  EXPECT_GE(target.Pixels_ie48RGB(0, 0).r / 257, 130);
  EXPECT_LE(target.Pixels_ie48RGB(63, 0).r / 257, 200);
}

// Colour matching needs an ie24RGB reference and an ie24RGB or ie48RGB target. An ie8g target or
// an ie8g reference leaves the target unchanged.
TEST(AdjustColors, OtherFormatsAreLeftAlone) {
  TIEBitmap ref(10, 10, ie24RGB);
  Fill(ref, [](int x, int y) { return TRGB{uint8_t(50 + x), uint8_t(60 + y), 70}; });
  TIEBitmap grey(10, 10, ie8g);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) grey.Pixels_ie8(x, y) = uint8_t(x);
  IEAdjustColors(ref, grey);
  for (int x = 0; x < 10; ++x) EXPECT_EQ(grey.Pixels_ie8(x, 3), x);
  TIEBitmap grey8ref(10, 10, ie8g), target(10, 10, ie24RGB);
  Fill(target, [](int x, int) { return TRGB{uint8_t(x), 1, 2}; });
  IEAdjustColors(grey8ref, target); // reference not ie24RGB: nothing happens
  EXPECT_EQ(target.Pixels_ie24RGB(4, 4), (TRGB{4, 1, 2}));
}

} // namespace
