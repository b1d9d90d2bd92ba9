// The PCX writer: run-length coding of plane lines, header fields, the trailing palette, the
// refused depths, and round trips through ImageMagick.
#include <gtest/gtest.h>

#include "writers/pcxfilter.h"
#include "writertest.h"

namespace {

// Routes WritePcxStream through wt::Save, whose Saved result the tests inspect.
wt::Saved SavePCX(TIEBitmap& b, TIOParams& p) {
  return wt::Save([&](TStream& s, TProgressRec& pr) { WritePcxStream(s, b, p, pr); });
}

TEST(PCXWriter, LineCoding) {
  // The cases show the coding rules. A run is 0xC0 plus its count, then the value. A lone byte of
  // 192 or more becomes a run of one (0xC1) so it cannot be read as a count, while 191 stays
  // literal. An odd line gets one zero pad byte after coding.
  struct Case {
    const char* name;
    std::vector<uint8_t> in, out;
  } cases[] = {
      {"high byte alone", {200, 1}, {0xC1, 200, 1}},
      {"run of four", {7, 7, 7, 7}, {0xC4, 7}},
      {"odd length padded", {1, 2, 3}, {1, 2, 3, 0}},
      {"192 alone", {192, 191}, {0xC1, 192, 191}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    IEPCXEncodeLine(c.in.data(), int(c.in.size()), out);
    EXPECT_EQ(out, c.out) << c.name;
  }
  // A run longer than 63 is split: 0xFF is 0xC0+63, and the remaining 37 become 0xC0+37 = 0xE5.
  std::vector<uint8_t> run(100, 5), out;
  IEPCXEncodeLine(run.data(), 100, out);
  EXPECT_EQ(out, (std::vector<uint8_t>{0xFF, 5, 0xE5, 5}));
}

TEST(PCXWriter, Default24BitHeader) {
  auto img =
      wt::Make24(5, 2, [](int x, int y) { return CreateRGB(uint8_t(10 * x), uint8_t(y), 200); });
  TIOParams p;
  // 0x12345 does not fit the 16-bit field, so only the low half, 0x2345, is expected.
  p.SetDpiX(0x12345);
  const auto b = SavePCX(*img, p).Bytes;
  ASSERT_GE(b.size(), 128u);
  // The header starts with manufacturer 10, version 5, encoding 1 (RLE) and 8 bits per plane.
  // Offsets 8 and 10 hold the last column (4) and last row (1) of the 5x2 image. Offset 14 holds
  // the vertical DPI, which is not set here and is expected to be 300.
  EXPECT_EQ(b[0], 10);
  EXPECT_EQ(b[1], 5);
  EXPECT_EQ(b[2], 1);
  EXPECT_EQ(b[3], 8);
  EXPECT_EQ(wt::LE16(b, 8), 4u);
  EXPECT_EQ(wt::LE16(b, 10), 1u);
  EXPECT_EQ(wt::LE16(b, 12), 0x2345u);
  EXPECT_EQ(wt::LE16(b, 14), 300u);
  // There are three planes, and each plane line takes 6 bytes because the 5 pixels are rounded up
  // to even. Palette info is 0 for truecolour.
  EXPECT_EQ(b[65], 3);
  EXPECT_EQ(wt::LE16(b, 66), 6u);
  EXPECT_EQ(wt::LE16(b, 68), 0u);
  // The 48-byte header palette stays all zero for 24-bit output.
  for (int i = 16; i < 64; ++i) ASSERT_EQ(b[size_t(i)], 0);
  // First row: red plane 0 10 20 30 40 + pad, green plane five 0 + pad, blue plane five 200 + pad.
  const std::vector<uint8_t> row0 = {0, 10, 20, 30, 40, 0, 0xC5, 0, 0, 0xC5, 200, 0};
  // Each plane line is coded on its own and the pad is added after coding. That is why five zeros
  // plus the pad give 0xC5 0 0 rather than one run of six.
  EXPECT_TRUE(std::equal(row0.begin(), row0.end(), b.begin() + 128));
}

TEST(PCXWriter, PalettesOf256And16And2Colours) {
  auto img = wt::MakeKColors(7, 3, 12);
  TIOParams p;
  p.SamplesPerPixel = 1;
  auto b = SavePCX(*img, p).Bytes;
  // The 8-bit palette follows the data as 0x0C plus 768 bytes, so the marker sits 769 bytes from
  // the end.
  ASSERT_GT(b.size(), 128u + 769);
  EXPECT_EQ(b[b.size() - 769], 0x0C);
  // One plane, 8 bytes per line (7 rounded up to even), and palette info 1.
  EXPECT_EQ(b[65], 1);
  EXPECT_EQ(wt::LE16(b, 66), 8u);
  EXPECT_EQ(wt::LE16(b, 68), 1u);
  // Palette entry 0 holds the colour of the first pixel.
  const TRGB first = img->Pixels_ie24RGB(0, 0);
  EXPECT_EQ(b[b.size() - 768], first.r);
  EXPECT_EQ(b[b.size() - 767], first.g);
  EXPECT_EQ(b[b.size() - 766], first.b);

  // At 4 bits the 16-colour palette moves into the header at byte 16. Seven pixels at two per byte
  // round up to 4 bytes per line.
  p.BitsPerSample = 4;
  b = SavePCX(*img, p).Bytes;
  EXPECT_EQ(b[3], 4);
  EXPECT_EQ(wt::LE16(b, 66), 4u);
  EXPECT_EQ(b[16], first.r);

  auto two =
      wt::Make24(3, 1, [](int x, int) { return x ? CreateRGB(255, 0, 0) : CreateRGB(0, 0, 90); });
  // Pixel 0 takes index 0 (0,0,90) and the two red pixels take index 1, so the row's bits are 011
  // then zeros, which is 0x60. Two bytes per line add the trailing pad.
  p.BitsPerSample = 1;
  b = SavePCX(*two, p).Bytes;
  EXPECT_EQ(b[3], 1);
  EXPECT_EQ((std::vector<uint8_t>(b.begin() + 16, b.begin() + 22)),
            (std::vector<uint8_t>{0, 0, 90, 255, 0, 0}));
  EXPECT_EQ(wt::LE16(b, 66), 2u);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 128, b.end()),
            (std::vector<uint8_t>{0x60, 0})); // literal, then the pad
}

TEST(PCXWriter, UnsupportedDepthWritesHeaderOnly) {
  TIEBitmap img(4, 4, ie24RGB);
  TIOParams p;
  p.BitsPerSample = 2; // three 2-bit planes: no such PCX layout
  // The header is still written, with depth and planes at 0, and the abort flag is set.
  const auto r = SavePCX(img, p);
  EXPECT_TRUE(r.Aborted);
  ASSERT_EQ(r.Bytes.size(), 128u);
  EXPECT_EQ(r.Bytes[3], 0);
  EXPECT_EQ(r.Bytes[65], 0);
}

TEST(PCXWriter, AbortInRowsDropsThePalette) {
  auto img = wt::MakeKColors(16, 10, 30);
  TIOParams p;
  p.SamplesPerPixel = 1;
  bool abort = false;
  TProgressRec pr;
  pr.Aborting = &abort;
  int calls = 0;
  // Aborts on the fourth progress call, partway through the ten rows.
  pr.OnProgress = [&](void*, int) {
    if (++calls == 4) abort = true;
  };
  TMemoryStream ms;
  WritePcxStream(ms, *img, p, pr);
  EXPECT_TRUE(abort);
  // The file holds the header and some rows, but less than ten lines of 16 bytes and no trailing
  // palette.
  EXPECT_LT(ms.Size(), 128 + 10 * 16);
  EXPECT_GT(ms.Size(), 128);
}

// A record that still describes a 16-bit load (48-bit colour or 16-bit grey) writes the 8-bit
// layout the format has instead of failing.
TEST(PCXWriter, SixteenBitRecordWritesEightBitPlanes) {
  auto photo = wt::MakePhoto(9, 4);
  TIEBitmap rgb48(9, 4, ie48RGB);
  rgb48.CopyAndConvertFormat(*photo);
  TIEBitmap grey16(9, 4, ie16g);
  grey16.CopyAndConvertFormat(*photo);
  struct Case {
    const char* name;
    TIEBitmap* img;
    int spp;
    uint8_t planes;
  } cases[] = {{"rgb48", &rgb48, 3, 3}, {"grey16", &grey16, 1, 1}};
  for (const Case& c : cases) {
    TIOParams p;
    p.BitsPerSample = 16;
    p.SamplesPerPixel = c.spp;
    const auto r = SavePCX(*c.img, p);
    EXPECT_FALSE(r.Aborted) << c.name;
    ASSERT_GT(r.Bytes.size(), 128u) << c.name;
    // The depth falls to 8 bits per plane, and the plane count follows the sample count.
    EXPECT_EQ(r.Bytes[3], 8) << c.name;
    EXPECT_EQ(r.Bytes[65], c.planes) << c.name;
    if (!wt::HaveIM()) continue;
    tktest::TempDir dir;
    const std::string path = wt::WriteTemp(dir, std::string(c.name) + ".pcx", r.Bytes);
    wt::Decoded d;
    ASSERT_TRUE(wt::DecodeIM(path, d)) << c.name;
    EXPECT_EQ(d.Width, 9) << c.name;
    // Only the colour case compares pixels. It compares against the 48-bit buffer reduced to 24
    // bits, not against the original photo.
    if (c.planes == 3) {
      TIEBitmap back(9, 4, ie24RGB);
      back.CopyAndConvertFormat(rgb48);
      EXPECT_EQ(d.Pixels, wt::RGBOf(back)) << c.name;
    }
  }
}

TEST(PCXWriter, ImageMagickReadsOurFiles) {
  // The whole test is skipped when ImageMagick is missing.
  if (!wt::HaveIM()) GTEST_SKIP() << "ImageMagick missing";
  tktest::TempDir dir;
  wt::SampleImages s;
  TIEBitmap *photo = s.Photo.get(), *c200 = s.C200.get(), *c16 = s.C16.get(), *c2 = s.C2.get();
  TIEBitmap& bits = s.Bits;
  struct Case {
    const char* name;
    TIEBitmap* img;
    int bps, spp;
    TIOPCXCompression comp;
  } cases[] = {
      {"24", photo, 8, 3, ioPCX_RLE},     {"24-raw", photo, 8, 3, ioPCX_UNCOMPRESSED},
      {"8", c200, 8, 1, ioPCX_RLE},       {"8-raw", c200, 8, 1, ioPCX_UNCOMPRESSED},
      {"4", c16, 4, 1, ioPCX_RLE},        {"1", c2, 1, 1, ioPCX_RLE},
      {"1-bits", &bits, 1, 1, ioPCX_RLE}, {"bits-as-24", &bits, 8, 3, ioPCX_RLE},
  };
  // Covers RLE and uncompressed output at 24 and 8 bits, the 4-bit and 1-bit palettes, and the
  // Bits bitmap written both at one bit and as 24-bit.
  for (const Case& c : cases) {
    TIOParams p;
    p.BitsPerSample = c.bps;
    p.SamplesPerPixel = c.spp;
    p.PCX_Compression = c.comp;
    const std::string path =
        wt::WriteTemp(dir, std::string(c.name) + ".pcx", SavePCX(*c.img, p).Bytes);
    wt::Decoded d;
    // ImageMagick ignores the header palette of one-bit files and reads 0 as white; netpbm follows
    // the palette.
    if (c.bps == 1)
      ASSERT_TRUE(wt::DecodePPMCommand("pcxtoppm '" + path + "'", d)) << c.name;
    else
      ASSERT_TRUE(wt::DecodeIM(path, d)) << c.name;
    ASSERT_EQ(d.Width, c.img->Width()) << c.name;
    ASSERT_EQ(d.Height, c.img->Height()) << c.name;
    // Pixels are compared as 24-bit RGB, so every case must reproduce its source exactly.
    EXPECT_EQ(d.Pixels, wt::RGBOf(*c.img)) << c.name;
  }
}

} // namespace
