// Image buffer conversions: the ie24RGB rules, one-bit threshold and ordered dither, the
// conversions back to ie24RGB, CheckFormat's candidate lists and the row colour-space function.
// Expected values are computed here from the formulas, not by the code under test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "imageio/iebitmap.h"
#include "tktest.h"

namespace {

// Black, white, the three primaries and a few uneven mixes, so every rule below is checked at its
// extremes and on channels that differ from each other.
const TRGB kColours[] = {CreateRGB(0, 0, 0),     CreateRGB(255, 255, 255), CreateRGB(255, 0, 0),
                         CreateRGB(0, 255, 0),   CreateRGB(0, 0, 255),     CreateRGB(12, 200, 99),
                         CreateRGB(128, 64, 32), CreateRGB(1, 2, 3)};
// std::size on the array gives 8; it is both the row width and the loop bound, so adding a colour
// needs no other change.
constexpr int kNumColours = int(std::size(kColours));

// One row holding every test colour.
void MakeColourRow(TIEBitmap& b) {
  // Allocate replaces whatever b held, so every block below starts from a fresh single-row ie24RGB
  // image with one test colour per column.
  b.Allocate(kNumColours, 1, ie24RGB);
  // The ie24RGB row is written directly as TRGB values, which assumes a row stores three bytes per
  // pixel in TRGB's memory order.
  TRGB* row = reinterpret_cast<TRGB*>(b.GetScanLine(0));
  for (int i = 0; i < kNumColours; ++i) row[i] = kColours[i];
}

// A deterministic busy image.
void FillBusy(TIEBitmap& b) {
  // Each channel is a different function of x and y masked to 0..255, which varies the image
  // without a random generator so failures reproduce. For example, at x=3, y=2:
  // r=(111+22)&255=133, g=9+10=19, b=(3^2)*13=13.
  for (int y = 0; y < b.Height(); ++y) {
    TRGB* row = reinterpret_cast<TRGB*>(b.GetScanLine(y));
    for (int x = 0; x < b.Width(); ++x)
      row[x] = CreateRGB(uint8_t((x * 37 + y * 11) & 255), uint8_t((x * x + y * 5) & 255),
                         uint8_t((x ^ y) * 13 & 255));
  }
}

// Integer luma with weights 21/71/8 out of 100, truncated. For example, (12,200,99) gives
// (252+14200+792)/100 = 152.
int Grey(TRGB c) {
  return (c.r * 21 + c.g * 71 + c.b * 8) / 100;
}

} // namespace

// ---- From ie24RGB -------------------------------------------------------------------------------

TEST(BitmapConvert, RulesFromRGB24) {
  for (int i = 0; i < kNumColours; ++i) {
    const TRGB c = kColours[i];
    SCOPED_TRACE(testing::Message() << "colour " << int(c.r) << "," << int(c.g) << "," << int(c.b));
    {
      TIEBitmap b;
      MakeColourRow(b);
      // The whole row is converted at once and colour i is read back from column i.
      b.ConvertToPixelFormat(ie8g);
      EXPECT_EQ(b.Pixels_ie8(i, 0), Grey(c));
    }
    {
      TIEBitmap b;
      MakeColourRow(b);
      b.ConvertToPixelFormat(ie16g);
      // Each channel is widened by 257 so that 255 becomes 65535, then weighted 212/713/75 per
      // mille and truncated; white gives 65535*1000/1000 = 65535.
      EXPECT_EQ(b.Pixels_ie16g(i, 0),
                (c.r * 257u * 212 + c.g * 257u * 713 + c.b * 257u * 75) / 1000);
    }
    {
      TIEBitmap b;
      MakeColourRow(b);
      b.ConvertToPixelFormat(ie32f);
      // Rec. 709 weights in double, scaled to 0..1; EXPECT_FLOAT_EQ allows a few ulps of float
      // rounding.
      EXPECT_FLOAT_EQ(b.Pixels_ie32f(i, 0),
                      float((c.r * 0.2126 + c.g * 0.7152 + c.b * 0.0722) / 255));
    }
    {
      TIEBitmap b;
      MakeColourRow(b);
      b.ConvertToPixelFormat(ie48RGB);
      // Widening multiplies by 257, so 255 maps to 65535 and 0 to 0.
      EXPECT_EQ(b.Pixels_ie48RGB(i, 0),
                (TRGB48{uint16_t(c.r * 257), uint16_t(c.g * 257), uint16_t(c.b * 257)}));
      // The round trip back must be exact; for any v, the high byte of v*257 is v again.
      b.ConvertToPixelFormat(ie24RGB);
      EXPECT_EQ(b.GetPixels(i, 0), c);
    }
    {
      TIEBitmap b;
      MakeColourRow(b);
      b.ConvertToPixelFormat(ie32RGB);
      // The bytes of ie32RGB are blue, green, red and then an opaque alpha of 255.
      EXPECT_EQ(b.Pixels_ie32RGB(i, 0), (TRGBA{c.b, c.g, c.r, 255}));
    }
    {
      TIEBitmap b;
      MakeColourRow(b);
      b.ConvertToPixelFormat(ieCMYK);
      // k is the largest channel and each channel is scaled by 255/k; black has k=0 and gets
      // {255,255,255,0}, which avoids a division by zero. For example, (128,64,32) gives c=255,
      // m=127, y=63, k=128.
      const int k = std::max({c.r, c.g, c.b});
      const TCMYK e = k == 0 ? TCMYK{255, 255, 255, 0}
                             : TCMYK{uint8_t(c.r * 255 / k), uint8_t(c.g * 255 / k),
                                     uint8_t(c.b * 255 / k), uint8_t(k)};
      EXPECT_EQ(b.Pixels_ieCMYK(i, 0), e);
      // Back through r = c * k div 255.
      EXPECT_EQ(b.GetPixels(i, 0), CreateRGB(uint8_t(e.c * e.k / 255), uint8_t(e.m * e.k / 255),
                                             uint8_t(e.y * e.k / 255)));
    }
    {
      TIEBitmap b;
      MakeColourRow(b);
      b.ConvertToPixelFormat(ieCIELab);
      // A tolerance of 10 per channel absorbs the 8-bit quantisation of the Lab buffer.
      const TRGB back = b.GetPixels(i, 0);
      EXPECT_NEAR(back.r, c.r, 10); // 8-bit Lab steps
      EXPECT_NEAR(back.g, c.g, 10); // 8-bit Lab steps
      EXPECT_NEAR(back.b, c.b, 10); // 8-bit Lab steps
    }
  }
}

TEST(BitmapConvert, CIELabReferenceValues) {
  struct Case {
    TRGB rgb;
    int l, a, b; // L scaled to 0..255
  } cases[] = {
      {CreateRGB(255, 255, 255), 255, 0, 0}, {CreateRGB(0, 0, 0), 0, 0, 0},
      {CreateRGB(255, 0, 0), 136, 80, 67},   // L 53.24, a 80.09, b 67.20
      {CreateRGB(0, 0, 255), 82, 79, -108},  // L 32.30, a 79.19, b -107.86
      {CreateRGB(128, 128, 128), 137, 0, 0}, // L 53.59
  };
  // IERGB2CIELAB is called directly here. L is scaled by 255/100, so red's 53.24 becomes 135.8,
  // rounded to 136, and grey's 53.59 becomes 136.7, rounded to 137.
  for (const auto& c : cases) {
    const TCIELab lab = IERGB2CIELAB(c.rgb);
    EXPECT_NEAR(lab.l, c.l, 1) << int(c.rgb.r) << "," << int(c.rgb.g) << "," << int(c.rgb.b);
    EXPECT_NEAR(lab.a, c.a, 1);
    EXPECT_NEAR(lab.b, c.b, 1);
  }
}

// ---- One bit ------------------------------------------------------------------------------------

TEST(BitmapConvert, ThresholdOfUniformGreyIsAllWhite) {
  TIEBitmap b(21, 7, ie24RGB);
  // Grey(200,200,200) is 200, which is also the grey of the mean colour, so this pins the >= side
  // of the threshold.
  b.Fill(0xC8C8C8); // (200, 200, 200): grey equals the threshold
  b.ConvertToPixelFormat(ie1g);
  ASSERT_EQ(b.PixelFormat(), ie1g);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 21; ++x) ASSERT_TRUE(b.Pixels_ie1g(x, y)) << x << "," << y;
}

TEST(BitmapConvert, ThresholdAtTheGreyOfTheMeanColour) {
  TIEBitmap src(37, 23, ie24RGB);
  FillBusy(src);
  // Mean colour: per row the channel sums divided by the width, then over the rows.
  int64_t sr = 0, sg = 0, sb = 0;
  for (int y = 0; y < 23; ++y) {
    int64_t r = 0, g = 0, b = 0;
    for (int x = 0; x < 37; ++x) {
      const TRGB c = src.GetPixels(x, y);
      r += c.r;
      g += c.g;
      b += c.b;
    }
    sr += r / 37;
    sg += g / 37;
    sb += b / 37;
  }
  // The threshold is the grey of the truncated mean colour, not the mean of the greys.
  const int t = Grey(CreateRGB(uint8_t(sr / 23), uint8_t(sg / 23), uint8_t(sb / 23)));
  TIEBitmap b;
  b.Assign(&src);
  b.ConvertToPixelFormat(ie1g);
  int white = 0;
  for (int y = 0; y < 23; ++y)
    for (int x = 0; x < 37; ++x) {
      // A pixel is white when its grey is at or above t, the same >= used for the uniform case.
      const bool expected = Grey(src.GetPixels(x, y)) >= t;
      ASSERT_EQ(b.Pixels_ie1g(x, y), expected) << x << "," << y;
      white += expected;
    }
  // Both bounds make sure the busy image straddles the threshold, so an all-black or all-white
  // result cannot pass.
  EXPECT_GT(white, 0);
  EXPECT_LT(white, 37 * 23);
}

TEST(BitmapConvert, OrderedDitherUsesTheBayerMatrix) {
  // Entries 0..63 each appear once. The check indexes M[x % 8][y % 8], column first, and compares
  // against grey/4, which also lies in 0..63.
  static const int M[8][8] = {{0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
                              {12, 44, 4, 36, 14, 46, 6, 38}, {60, 28, 52, 20, 62, 30, 54, 22},
                              {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
                              {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21}};
  TIEBitmap src(29, 19, ie24RGB);
  FillBusy(src);
  TIEBitmap b;
  b.Assign(&src);
  b.fDefaultDitherMethod = ieOrdered;
  b.ConvertToPixelFormat(ie1g);
  for (int y = 0; y < 19; ++y)
    for (int x = 0; x < 29; ++x)
      ASSERT_EQ(b.Pixels_ie1g(x, y), M[x % 8][y % 8] < Grey(src.GetPixels(x, y)) / 4)
          << x << "," << y;

  // A flat mid grey gives the matrix pattern: exactly the entries below 128 / 4 = 32 are white.
  TIEBitmap flat(8, 8, ie24RGB);
  // 0x80 gives grey 128 and 128/4 = 32; entries 0..31 pass the strict < test, so exactly half of
  // the 64 pixels are white.
  flat.Fill(0x808080);
  flat.fDefaultDitherMethod = ieOrdered;
  flat.ConvertToPixelFormat(ie1g);
  int white = 0;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) white += flat.Pixels_ie1g(x, y);
  EXPECT_EQ(white, 32);
}

TEST(BitmapConvert, ErrorDiffusionKeepsTheMeanLevel) {
  TIEBitmap b(64, 64, ie24RGB);
  // Grey 64 is about a quarter of 255. The tolerance is 64*64/20 = 204 pixels around the expected
  // 1024, because the error-diffusion pattern itself is not pinned.
  b.Fill(0x404040); // grey 64: about a quarter white
  b.fDefaultDitherMethod = ieDithering;
  b.ConvertToPixelFormat(ie1g);
  int white = 0;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) white += b.Pixels_ie1g(x, y);
  EXPECT_NEAR(white, 64 * 64 / 4, 64 * 64 / 20);
}

// ---- Back to ie24RGB and the palette conversions ------------------------------------------------

TEST(BitmapConvert, ToRGB24FollowsThePixelMapping) {
  TIEBitmap g1(10, 1, ie1g);
  g1.Fill(0);
  // In ie1g a set bit maps to white and a clear bit to black.
  g1.SetPixels_ie1g(3, 0, true);
  g1.ConvertToPixelFormat(ie24RGB);
  EXPECT_EQ(g1.GetPixels(3, 0), CreateRGB(255, 255, 255));
  EXPECT_EQ(g1.GetPixels(4, 0), CreateRGB(0, 0, 0));

  TIEBitmap p(3, 1, ie8p);
  // Palette entry 7 is written explicitly and pixel 2 refers to it; the other pixels' entries are
  // not checked.
  p.SetPalette(7, CreateRGB(10, 20, 30));
  p.Pixels_ie8(2, 0) = 7;
  p.ConvertToPixelFormat(ie24RGB);
  EXPECT_EQ(p.GetPixels(2, 0), CreateRGB(10, 20, 30));

  TIEBitmap g8(2, 1, ie8g);
  g8.Pixels_ie8(1, 0) = 99;
  g8.ConvertToPixelFormat(ie24RGB);
  EXPECT_EQ(g8.GetPixels(1, 0), CreateRGB(99, 99, 99));

  TIEBitmap g16(2, 1, ie16g);
  g16.Pixels_ie16g(1, 0) = 0xA1FF;
  g16.ConvertToPixelFormat(ie24RGB);
  // Only the high byte is kept: 0xA1FF becomes 0xA1, and the low byte 0xFF does not round it up to
  // 0xA2.
  EXPECT_EQ(g16.GetPixels(1, 0), CreateRGB(0xA1, 0xA1, 0xA1));

  // Black and white values stretch the grey range between them.
  TIEBitmap s(3, 1, ie8g);
  s.Pixels_ie8(0, 0) = 40;
  s.Pixels_ie8(1, 0) = 100;
  s.Pixels_ie8(2, 0) = 160;
  // The expected values fit (v − black) × 255 / (white − black), truncated and clamped: 40 is
  // below black and gives 0, 100 gives 50*255/100 = 127, and 160 gives 280, clamped to 255.
  s.fBlackValue = 50;
  s.fWhiteValue = 150;
  s.ConvertToPixelFormat(ie24RGB);
  EXPECT_EQ(s.GetPixels(0, 0).r, 0);
  EXPECT_EQ(s.GetPixels(1, 0).r, 127);
  EXPECT_EQ(s.GetPixels(2, 0).r, 255);

  // Equal non-zero black and white values cannot stretch: the plain mapping applies.
  TIEBitmap e(1, 1, ie8g);
  e.Pixels_ie8(0, 0) = 77;
  // Equal values would make the stretch's divisor zero, so 77 must come through unchanged.
  e.fBlackValue = e.fWhiteValue = 9;
  e.ConvertToPixelFormat(ie24RGB);
  EXPECT_EQ(e.GetPixels(0, 0).r, 77);
}

TEST(BitmapConvert, OneBitToPaletteAndQuantizedPalette) {
  TIEBitmap b(9, 2, ie1g);
  b.Fill(0);
  b.SetPixels_ie1g(8, 1, true);
  // The ie1g to ie8p conversion builds a two-entry palette, black at 0 and white at 1, and each
  // set bit becomes index 1.
  b.ConvertToPixelFormat(ie8p);
  ASSERT_EQ(b.PixelFormat(), ie8p);
  EXPECT_EQ(b.GetPalette(0), CreateRGB(0, 0, 0));
  EXPECT_EQ(b.GetPalette(1), CreateRGB(255, 255, 255));
  EXPECT_EQ(b.Pixels_ie8(8, 1), 1);
  EXPECT_EQ(b.Pixels_ie8(0, 0), 0);

  // Through the quantizer: black and white survive exactly.
  TIEBitmap q(16, 4, ie24RGB);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 16; ++x)
      q.SetPixels(x, y, (x + y) % 2 ? CreateRGB(255, 255, 255) : CreateRGB(0, 0, 0));
  // An ie24RGB source goes through the quantizer; each index must stay below PaletteUsed and map
  // back to its exact colour.
  q.ConvertToPixelFormat(ie8p);
  ASSERT_EQ(q.PixelFormat(), ie8p);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 16; ++x) {
      ASSERT_LT(q.Pixels_ie8(x, y), q.PaletteUsed());
      EXPECT_EQ(q.GetPixels(x, y), (x + y) % 2 ? CreateRGB(255, 255, 255) : CreateRGB(0, 0, 0));
    }
}

TEST(BitmapConvert, OtherPairsAgreeWithThePixelMapping) {
  // Every format to every other: the result's pixels match the mapping of the source's pixels
  // re-encoded, checked on grey levels that every format can hold.
  for (int sf = ie1g; sf <= ie32RGB; ++sf)
    for (int df = ie1g; df <= ie32RGB; ++df) {
      // The ranges assume the formats are numbered contiguously from ie1g to ie32RGB. ie1g and
      // ie8p are skipped because thresholding and quantizing are tested separately above.
      if (sf == ie8p || df == ie8p || df == ie1g || sf == ie1g) continue;
      TIEBitmap b(3, 1, ie24RGB);
      b.SetPixels(0, 0, CreateRGB(0, 0, 0));
      b.SetPixels(1, 0, CreateRGB(255, 255, 255));
      b.SetPixels(2, 0, CreateRGB(128, 128, 128));
      // Converting to sf first makes "before" what sf can hold, so a loss caused by sf is not
      // blamed on the df conversion; the tolerance is 2.
      b.ConvertToPixelFormat(TIEPixelFormat(sf));
      const TRGB before[3] = {b.GetPixels(0, 0), b.GetPixels(1, 0), b.GetPixels(2, 0)};
      b.ConvertToPixelFormat(TIEPixelFormat(df));
      ASSERT_EQ(b.PixelFormat(), df);
      for (int x = 0; x < 3; ++x) {
        const TRGB a = b.GetPixels(x, 0);
        EXPECT_NEAR(a.r, before[x].r, 2) << sf << " -> " << df << " pixel " << x;
        EXPECT_NEAR(a.g, before[x].g, 2) << sf << " -> " << df << " pixel " << x;
        EXPECT_NEAR(a.b, before[x].b, 2) << sf << " -> " << df << " pixel " << x;
      }
    }
  // 16-bit precision is kept between the 16-bit formats.
  TIEBitmap g(1, 1, ie16g);
  g.Pixels_ie16g(0, 0) = 0x1234;
  // Both directions keep all 16 bits, low byte included, unlike the ie24RGB paths that keep only
  // the high byte.
  g.ConvertToPixelFormat(ie48RGB);
  EXPECT_EQ(g.Pixels_ie48RGB(0, 0), (TRGB48{0x1234, 0x1234, 0x1234}));
  g.ConvertToPixelFormat(ie16g);
  EXPECT_EQ(g.Pixels_ie16g(0, 0), 0x1234);
}

TEST(BitmapConvert, GetPixelsMapping) {
  TIEBitmap f(1, 1, ie32f);
  f.Pixels_ie32f(0, 0) = 0.5f;
  // 0.5*255 = 127.5, truncated to 127; values above 1 clamp to 255 and NaN reads as black.
  EXPECT_EQ(f.GetPixels(0, 0), CreateRGB(127, 127, 127));
  f.Pixels_ie32f(0, 0) = 7.0f; // out of range: clamped
  EXPECT_EQ(f.GetPixels(0, 0), CreateRGB(255, 255, 255));
  f.Pixels_ie32f(0, 0) = std::nanf("");
  EXPECT_EQ(f.GetPixels(0, 0), CreateRGB(0, 0, 0));
  f.SetPixels(0, 0, CreateRGB(255, 255, 255));
  EXPECT_FLOAT_EQ(f.Pixels_ie32f(0, 0), 1.0f);

  TIEBitmap g(1, 1, ie16g);
  g.SetPixels(0, 0, CreateRGB(100, 100, 100));
  // SetPixels widens by 257, so 100 becomes 25700.
  EXPECT_EQ(g.Pixels_ie16g(0, 0), 100 * 257);
  TIEBitmap a(1, 1, ie32RGB);
  a.SetPixels(0, 0, CreateRGB(1, 2, 3));
  EXPECT_EQ(a.Pixels_ie32RGB(0, 0), (TRGBA{3, 2, 1, 255}));
  TIEBitmap k(1, 1, ieCMYK);
  k.Pixels_ieCMYK(0, 0) = TCMYK{255, 128, 0, 200};
  // r = c*k/255: 255*200/255 = 200 and 128*200/255 = 100.4, truncated to 100; y=0 gives 0.
  EXPECT_EQ(k.GetPixels(0, 0), CreateRGB(200, 100, 0));
}

TEST(BitmapConvert, KeepsSizeAlphaAndPlacement) {
  TIEBitmap b(40, 30, ie24RGB);
  // A limit of 100 bytes is far below 40×30×3, so the buffer is placed in a temporary file.
  b.SetMinFileSize(100);
  FillBusy(b);
  b.SetMinFileSize(100);
  b.SetLocation(ieFile);
  ASSERT_EQ(b.Location(), ieFile);
  b.SetAlpha(3, 4, 17);
  TIEBitmap ref;
  // Assign gives ref an in-memory copy, so comparing the 40 bytes of each ie8g row shows that
  // converting in a file gives the same bytes as converting in memory.
  ref.Assign(&b);
  ref.ConvertToPixelFormat(ie8g);
  b.ConvertToPixelFormat(ie8g);
  EXPECT_EQ(b.Location(), ieFile);
  EXPECT_EQ(b.Width(), 40);
  EXPECT_EQ(b.Height(), 30);
  EXPECT_EQ(b.GetAlpha(3, 4), 17);
  for (int y = 0; y < 30; ++y) ASSERT_EQ(std::memcmp(b.GetScanLine(y), ref.GetScanLine(y), 40), 0);

  // A refused allocation leaves the image as it was.
  TIEBitmap c(8, 8, ie24RGB);
  FillBusy(c);
  const TRGB p = c.GetPixels(5, 5);
  // Every allocation is refused. The conversion needs a new buffer, so it must leave the format
  // and the pixels as they were, and CheckFormat with conversion then reports false.
  c.fAllocFilter = [](TIEAllocKind, int64_t) { return false; };
  c.ConvertToPixelFormat(ie48RGB);
  EXPECT_EQ(c.PixelFormat(), ie24RGB);
  EXPECT_EQ(c.GetPixels(5, 5), p);
  EXPECT_FALSE(c.CheckFormat({ie48RGB}, true));

  // In a component-library bitmap the conversion happens on that bitmap.
  TIEBitmap d(12, 6, ie24RGB);
  d.Fill(0xC8C8C8);
  // After the move to a component-library bitmap, every conversion is mirrored in VclBitmap's bits
  // per pixel.
  d.SetLocation(ieTBitmap);
  d.ConvertToPixelFormat(ie1g);
  ASSERT_NE(d.VclBitmap(), nullptr);
  EXPECT_EQ(d.VclBitmap()->BitsPerPixel(), 1);
  EXPECT_TRUE(d.Pixels_ie1g(11, 5));
  d.ConvertToPixelFormat(ie24RGB);
  EXPECT_EQ(d.VclBitmap()->BitsPerPixel(), 24);
  // ieCMYK is refused there with an exception. The image stays ie24RGB, and grey 200 went through
  // the threshold as white and back to 255.
  EXPECT_THROW(d.ConvertToPixelFormat(ieCMYK), EIEException);
  EXPECT_EQ(d.PixelFormat(), ie24RGB);
  EXPECT_EQ(d.GetPixels(0, 0), CreateRGB(255, 255, 255));
}

// ---- CheckFormat --------------------------------------------------------------------------------

TEST(BitmapCheckFormat, CandidateListsAndFallback) {
  struct Case {
    TIEPixelFormat from;
    TIEPixelFormatSet allowed;
    TIEPixelFormat expected;
  } cases[] = {
      {ie24RGB, {}, ie24RGB},              // empty set: anything goes
      {ie24RGB, {ie24RGB, ie8g}, ie24RGB}, // already allowed
      {ie24RGB, {ie8g, ie16g}, ie16g},     // ie16g comes before ie8g
      {ie24RGB, {ie8p, ie48RGB}, ie48RGB}, // ie48RGB comes before ie8p
      {ie1g, {ie24RGB, ie8g}, ie8g},
      {ie8g, {ie48RGB, ie24RGB}, ie24RGB},
      {ie16g, {ie8g, ie48RGB}, ie8g},
      {ie48RGB, {ie16g, ie8p}, ie16g},
      {ie32RGB, {ie8g, ie24RGB}, ie24RGB},
      {ie32RGB, {ie1g, ie8p}, ie8p}, // no candidate: highest ordinal allowed
      {ieCMYK, {ie1g}, ie1g},
  };
  for (const auto& c : cases) {
    TIEBitmap b(4, 4, ie24RGB);
    b.Fill(0x808080);
    b.ConvertToPixelFormat(c.from);
    ASSERT_EQ(b.PixelFormat(), c.from);
    TIEBitmap untouched;
    untouched.Assign(&b);
    // Without conversion, CheckFormat only reports; it is true exactly when the current format is
    // already acceptable, and the image is left untouched.
    EXPECT_EQ(untouched.CheckFormat(c.allowed, false), c.expected == c.from);
    EXPECT_EQ(untouched.PixelFormat(), c.from);
    // With conversion it succeeds even when falling back to the highest allowed ordinal.
    EXPECT_TRUE(b.CheckFormat(c.allowed, true));
    EXPECT_EQ(b.PixelFormat(), c.expected) << "from " << int(c.from);
  }
}

// ---- Row colour-space conversion ----------------------------------------------------------------

TEST(BitmapColorFunction, PairsOfColourSpaces) {
  // The TRGB values are used directly as an iecmsBGR row of two pixels.
  const TRGB bgr[2] = {CreateRGB(200, 100, 50), CreateRGB(0, 0, 0)};
  uint8_t out[16] = {};

  IEDefaultConvertColorFunction(bgr, iecmsBGR, out, iecmsBGR, 2, nullptr);
  EXPECT_EQ(std::memcmp(out, bgr, 6), 0);

  IEDefaultConvertColorFunction(bgr, iecmsBGR, out, iecmsGray8, 2, nullptr);
  // Grey(200,100,50) = (4200+7100+400)/100 = 117.
  EXPECT_EQ(out[0], Grey(bgr[0]));
  EXPECT_EQ(out[1], 0);

  uint16_t g16[2];
  IEDefaultConvertColorFunction(bgr, iecmsBGR, g16, iecmsGray16, 2, nullptr);
  // The 16-bit grey is the 8-bit grey shifted left by 8 (117 becomes 29952), not multiplied by
  // 257.
  EXPECT_EQ(g16[0], Grey(bgr[0]) << 8);

  TCMYK cmyk[2];
  IEDefaultConvertColorFunction(bgr, iecmsBGR, cmyk, iecmsCMYK, 2, nullptr);
  // k=200 and c=255, m=100*255/200=127, y=50*255/200=63, all truncated; black gets the k=0 form.
  EXPECT_EQ(cmyk[0], (TCMYK{255, 127, 63, 200}));
  EXPECT_EQ(cmyk[1], (TCMYK{255, 255, 255, 0}));

  TCIELab lab[2];
  IEDefaultConvertColorFunction(bgr, iecmsBGR, lab, iecmsCIELab, 2, nullptr);
  EXPECT_EQ(lab[0], IERGB2CIELAB(bgr[0]));

  // Each case is a single pixel in the source layout, converted to BGR and compared within 1.
  struct ToBGR {
    const char* name;
    TIECMSColorSpace space;
    std::vector<uint8_t> input;
    TRGB expected;
  } cases[] = {
      {"RGB", iecmsRGB, {10, 20, 30}, CreateRGB(10, 20, 30)},
      {"CMYK", iecmsCMYK, {255, 127, 63, 200}, CreateRGB(200, 99, 49)},
      {"CMYK6 (inverted)", iecmsCMYK6, {0, 128, 192, 55}, CreateRGB(200, 99, 49)},
      {"Gray8", iecmsGray8, {77}, CreateRGB(77, 77, 77)},
      {"Gray16", iecmsGray16, {0x34, 0x12}, CreateRGB(0x12, 0x12, 0x12)},
      {"RGB48", iecmsRGB48, {0x00, 0x11, 0x00, 0x22, 0xFF, 0x33}, CreateRGB(0x11, 0x22, 0x33)},
      {"RGB48_SE",
       iecmsRGB48_SE,
       {0x11, 0x00, 0x22, 0x00, 0x33, 0xFF},
       CreateRGB(0x11, 0x22, 0x33)},
      {"YCbCr grey", iecmsYCBCR, {90, 128, 128}, CreateRGB(90, 90, 90)},
      {"YCbCr red", iecmsYCBCR, {76, 85, 255}, CreateRGB(254, 0, 0)},
      {"CIELab white", iecmsCIELab, {255, 0, 0}, CreateRGB(255, 255, 255)},
  };
  for (const auto& c : cases) {
    // Starting at {1,1,1} makes an output that was never written show up as a mismatch.
    TRGB o{1, 1, 1};
    // The input is copied so the row can be compared afterwards, to show the conversion did not
    // write to its source.
    const std::vector<uint8_t> in = c.input;
    IEDefaultConvertColorFunction(in.data(), c.space, &o, iecmsBGR, 1, nullptr);
    EXPECT_NEAR(o.r, c.expected.r, 1) << c.name;
    EXPECT_NEAR(o.g, c.expected.g, 1) << c.name;
    EXPECT_NEAR(o.b, c.expected.b, 1) << c.name;
    EXPECT_EQ(in, c.input) << c.name << ": the input row is left alone";
  }

  // Any other pair leaves the output unchanged.
  uint8_t sentinel[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  IEDefaultConvertColorFunction(bgr, iecmsCMYK, sentinel, iecmsGray8, 2, nullptr);
  IEDefaultConvertColorFunction(bgr, iecmsRGB, sentinel, iecmsCIELab, 2, nullptr);
  for (uint8_t v : sentinel) EXPECT_EQ(v, 9);
}

// ---- Row kernels: every width and a large image -------------------------------------------------

TEST(BitmapConvert, WideningCopiesAtEveryWidthAndSize) {
  // CopyAndConvertFormat is compared with the per-pixel formulas; on tall images only every 97th
  // row is checked, to keep the run short.
  auto check = [](int w, int h) {
    TIEBitmap src(w, h, ie24RGB);
    FillBusy(src);
    TIEBitmap b48(w, h, ie48RGB), b32(w, h, ie32RGB), b8(w, h, ie8g);
    b48.CopyAndConvertFormat(src);
    b32.CopyAndConvertFormat(src);
    b8.CopyAndConvertFormat(src);
    for (int y = 0; y < h; y += (h > 8 ? 97 : 1))
      for (int x = 0; x < w; ++x) {
        const TRGB c = src.GetPixels(x, y);
        ASSERT_EQ(b48.Pixels_ie48RGB(x, y),
                  (TRGB48{uint16_t(c.r * 257), uint16_t(c.g * 257), uint16_t(c.b * 257)}))
            << w << "x" << h << " at " << x << "," << y;
        ASSERT_EQ(b32.Pixels_ie32RGB(x, y), (TRGBA{c.b, c.g, c.r, 255}))
            << w << "x" << h << " at " << x << "," << y;
        ASSERT_EQ(b8.Pixels_ie8(x, y), Grey(c)) << w << "x" << h << " at " << x << "," << y;
      }
  };
  // Widths 1..40 reach every leftover count at the end of a row in the row kernels.
  for (int w = 1; w <= 40; ++w) check(w, 3);
  // The ie48RGB output is about 2003×6×2500 = 30 MB and the ie32RGB output about 20 MB, both above
  // 16 MiB; the ie8g output of about 5 MB stays below.
  check(2003, 2500); // outputs above 16 MiB take the streaming path
}
