// Inversion for every pixel format, the channel set, the palette rule and the helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "proc/ieproc.h"
#include "proc/imageproc.h"
#include "procfixture.h"

namespace {

// Fills every byte of every row (padding included) with a pattern.
void Scramble(TIEBitmap& b) {
  for (int y = 0; y < b.Height(); ++y) {
    uint8_t* p = b.GetScanLine(y);
    for (int64_t i = 0; i < b.RowLen(); ++i) p[i] = uint8_t(i * 37 + y * 11 + 5);
  }
  // Quarter steps are exact in float, so 1 - (1 - v) gives back v bit for bit.
  if (b.PixelFormat() == ie32f) // keep floats inside 0..1
    for (int y = 0; y < b.Height(); ++y)
      for (int x = 0; x < b.Width(); ++x) b.Pixels_ie32f(x, y) = float((x + y) % 5) / 4.0f;
}

} // namespace

// Two negatives must give back the original in every format. The widths leave partial bytes: 13
// one-bit pixels fill 2 bytes, and 7 or 8 RGB pixels make rows of 21 or 24 bytes.
TEST(ProcNegative, TwiceIsIdentityForEveryExactFormat) {
  const struct {
    TIEPixelFormat pf;
    int w;
  } cases[] = {{ie1g, 13},   {ie8g, 5},    {ie16g, 3},   {ie24RGB, 7},
               {ie24RGB, 8}, {ie32RGB, 3}, {ie48RGB, 5}, {ie32f, 4}};
  for (const auto& c : cases) {
    TIEBitmap a, b;
    a.Allocate(c.w, 4, c.pf);
    Scramble(a);
    b.Assign(&a);
    IENegative(b, 0, 0, c.w, 4, nullptr, nullptr);
    EXPECT_FALSE(tkproc::SameImage(a, b)) << int(c.pf);
    IENegative(b, 0, 0, c.w, 4, nullptr, nullptr);
    EXPECT_TRUE(tkproc::SameImage(a, b)) << int(c.pf);
  }
}

TEST(ProcNegative, ValuesPerFormat) {
  TIEBitmap b;
  b.Allocate(9, 1, ie24RGB); // 27 bytes: eight-byte blocks and a tail
  for (int x = 0; x < 9; ++x) b.Pixels_ie24RGB(x, 0) = TRGB{uint8_t(x), uint8_t(100 + x), 255};
  // The rectangle reaches past the 9x1 image and is clipped. Each pixel {x, 100 + x, 255} becomes
  // {255 - x, 155 - x, 0}.
  IENegative(b, 0, 0, 100, 100, nullptr, nullptr); // clipped to the image
  for (int x = 0; x < 9; ++x)
    EXPECT_EQ(b.Pixels_ie24RGB(x, 0), (TRGB{uint8_t(255 - x), uint8_t(155 - x), 0}));

  b.Allocate(2, 1, ie48RGB);
  b.Pixels_ie48RGB(0, 0) = TRGB48{1000, 0, 65535};
  IENegative(b, 0, 0, 2, 1, nullptr, nullptr);
  // 16-bit channels are taken from 65535: 1000 becomes 64535.
  EXPECT_EQ(b.Pixels_ie48RGB(0, 0), (TRGB48{64535, 65535, 0}));

  b.Allocate(1, 1, ie32f);
  b.Pixels_ie32f(0, 0) = 0.25f;
  IENegative(b, 0, 0, 1, 1, nullptr, nullptr);
  EXPECT_FLOAT_EQ(b.Pixels_ie32f(0, 0), 0.75f);

  b.Allocate(1, 1, ie16g);
  b.Pixels_ie16g(0, 0) = 1000;
  IENegative(b, 0, 0, 1, 1, nullptr, nullptr);
  EXPECT_EQ(b.Pixels_ie16g(0, 0), 64535);
}

TEST(ProcNegative, ChannelSetAndOneBitSpan) {
  TIEBitmap b;
  b.Allocate(1, 1, ie24RGB);
  b.Pixels_ie24RGB(0, 0) = TRGB{10, 20, 30};
  IENegative(b, 0, 0, 1, 1, nullptr, nullptr, TIEChannels{iecRed});
  // Only the listed channels change; the others keep their values.
  EXPECT_EQ(b.Pixels_ie24RGB(0, 0), (TRGB{10, 20, 225}));
  b.Allocate(1, 1, ie48RGB);
  b.Pixels_ie48RGB(0, 0) = TRGB48{1, 2, 3};
  IENegative(b, 0, 0, 1, 1, nullptr, nullptr, TIEChannels{iecBlue, iecGreen});
  EXPECT_EQ(b.Pixels_ie48RGB(0, 0), (TRGB48{1, 65533, 65532}));

  b.Allocate(12, 2, ie1g);
  for (int y = 0; y < 2; ++y) std::memset(b.GetScanLine(y), 0, size_t(b.RowLen()));
  // Here the end coordinates are exclusive: columns 3..9 of row 1 change, while column 10 and row
  // 0 stay 0.
  IENegative(b, 3, 1, 10, 2, nullptr, nullptr);
  for (int x = 0; x < 12; ++x) {
    EXPECT_FALSE(b.Pixels_ie1g(x, 0));
    EXPECT_EQ(b.Pixels_ie1g(x, 1), x >= 3 && x < 10) << x;
  }
}

// For a palette image the palette entries are inverted and the indexes and format stay. Entry 3,
// {3, 0, 200}, becomes {252, 255, 55}.
TEST(ProcNegative, PaletteImageInvertsThePalette) {
  TIEBasicView view;
  TImageProc proc;
  proc.SetAttachedView(&view);
  TIEBitmap& b = *view.IEBitmap();
  b.Allocate(4, 2, ie8p);
  for (int i = 0; i < 256; ++i) b.SetPalette(i, TRGB{uint8_t(i), 0, 200});
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) b.Pixels_ie8(x, y) = uint8_t(x + y);
  proc.Negative();
  EXPECT_EQ(b.PixelFormat(), ie8p);
  EXPECT_EQ(b.GetPalette(3), (TRGB{252, 255, 55}));
  EXPECT_EQ(b.Pixels_ie8(3, 1), 4);
  EXPECT_EQ(proc.UndoList().GetOperation(0), 68);
}

TEST(ProcNegative, HelpersAndBufferNegative) {
  uint8_t buf[5] = {0, 1, 2, 254, 255};
  // The length is the second argument: 0 changes nothing, and 3 complements only bytes 0..2.
  _NegativeBuffer(buf, 0);
  EXPECT_EQ(buf[1], 1);
  _NegativeBuffer(buf, 3);
  EXPECT_EQ(buf[0], 255);
  EXPECT_EQ(buf[2], 253);
  EXPECT_EQ(buf[3], 254); // beyond the length

  TIEBitmap one;
  one.Allocate(3, 2, ie1g); // one row is 4 bytes: the padding is complemented too
  for (int y = 0; y < 2; ++y) std::memset(one.GetScanLine(y), 0x0F, size_t(one.RowLen()));
  // Every byte of each row, padding included, is complemented: 0x0F becomes 0xF0.
  _Negative1BitEx(one);
  for (int y = 0; y < 2; ++y)
    for (int64_t i = 0; i < one.RowLen(); ++i) EXPECT_EQ(one.GetScanLine(y)[i], 0xF0);

  TIEBitmap b;
  tkproc::Fill24(b, 3, 3, tkproc::Noise);
  int changed = 0;
  b.fOnChanged = [&](TIEBitmap*) { ++changed; };
  // The bitmap's own Negative inverts every channel and fires fOnChanged once.
  b.Negative();
  EXPECT_EQ(tkproc::Px(b, 2, 2).g, 255 - tkproc::Noise(2, 2).g);
  EXPECT_EQ(changed, 1);
}
