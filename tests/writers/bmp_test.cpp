// The BMP writer: header fields, row padding and order, palettes, RLE4/RLE8 coding, OS/2
// headers, alpha handling, failures, and round trips through ImageMagick.
#include <gtest/gtest.h>

#include "writers/bmpfilt.h"
#include "writertest.h"

namespace {

// Runs BMPWriteStream through wt::Save and returns its bytes and abort flag; keepAlpha defaults to
// false, so alpha is flattened unless a test asks to keep it.
wt::Saved SaveBMP(TIEBitmap& b, TIOParams& p, bool keepAlpha = false) {
  return wt::Save([&](TStream& s, TProgressRec& pr) { BMPWriteStream(s, b, p, pr, keepAlpha); });
}

TEST(BMPWriter, Default24BitHeaderAndPadding) {
  auto img = wt::Make24(
      3, 2, [](int x, int y) { return CreateRGB(uint8_t(x + 1), uint8_t(y + 10), 0x80); });
  TIOParams p;
  const auto r = SaveBMP(*img, p);
  ASSERT_FALSE(r.Aborted);
  const auto& b = r.Bytes;
  // Each row is 3 pixels × 3 bytes = 9, padded to 12 (a multiple of 4), so two rows take 24 bytes
  // after the 54-byte header, giving the file size of 78 checked at offset 2.
  ASSERT_EQ(b.size(), 54u + 2 * 12);
  EXPECT_EQ(b[0], 'B');
  EXPECT_EQ(b[1], 'M');
  EXPECT_EQ(wt::LE32(b, 2), 78u);  // file size
  EXPECT_EQ(wt::LE32(b, 10), 54u); // data offset
  EXPECT_EQ(wt::LE32(b, 14), 40u);
  EXPECT_EQ(wt::LE32(b, 18), 3u);
  EXPECT_EQ(wt::LE32(b, 22), 2u);
  EXPECT_EQ(wt::LE16(b, 26), 1u);
  EXPECT_EQ(wt::LE16(b, 28), 24u);
  EXPECT_EQ(wt::LE32(b, 30), 0u);
  EXPECT_EQ(wt::LE32(b, 34), 24u);    // image size
  // 300 dpi / 0.0254 m per inch = 11811.02 pixels per metre, stored as 11811.
  EXPECT_EQ(wt::LE32(b, 38), 11811u); // 300 dpi
  EXPECT_EQ(wt::LE32(b, 42), 11811u);
  EXPECT_EQ(wt::LE32(b, 46), 0u);
  // 16777216 is 2^24, the value expected here for a 24-bit image; the 32-bit alpha test expects 1
  // at this offset.
  EXPECT_EQ(wt::LE32(b, 50), 16777216u);
  // Bottom row first: blue, green, red per pixel, then 3 zero bytes.
  const std::vector<uint8_t> bottom = {0x80, 11, 1, 0x80, 11, 2, 0x80, 11, 3, 0, 0, 0};
  EXPECT_TRUE(std::equal(bottom.begin(), bottom.end(), b.begin() + 54));
  // The top row (y = 0) starts at 54 + 12 = 66, and its byte 1 is the first pixel's green, so it
  // holds 10 where the bottom row holds 11.
  EXPECT_EQ(b[66 + 1], 10);
}

TEST(BMPWriter, PixelsPerMetreRoundHalfToEven) {
  auto img = wt::Make24(1, 1, [](int, int) { return TRGB{}; });
  TIOParams p;
  p.SetDpiX(72);  // 2834.6
  p.SetDpiY(127); // 5000 exactly
  const auto b = SaveBMP(*img, p).Bytes;
  // 72 / 0.0254 = 2834.65, which rounds up to 2835; 127 / 0.0254 is exactly 5000.
  EXPECT_EQ(wt::LE32(b, 38), 2835u);
  EXPECT_EQ(wt::LE32(b, 42), 5000u);
}

TEST(BMPWriter, TwoColoursBlackAndRed) {
  auto img = wt::Make24(
      10, 1, [](int x, int) { return x % 3 ? CreateRGB(0, 0, 0) : CreateRGB(255, 0, 0); });
  TIOParams p;
  p.BitsPerSample = 1;
  const auto b = SaveBMP(*img, p).Bytes;
  EXPECT_EQ(wt::LE16(b, 28), 1u);
  EXPECT_EQ(wt::LE32(b, 10), 62u);
  // Two palette entries of 4 bytes each (blue, green, red, 0): black at index 0 and red at index
  // 1. They push the data offset to 54 + 8 = 62.
  const std::vector<uint8_t> pal = {0, 0, 0, 0, 0, 0, 255, 0};
  EXPECT_TRUE(std::equal(pal.begin(), pal.end(), b.begin() + 54));
  // Red sits at x = 0, 3, 6 and 9, giving the bits 1001 0010 01, so the bytes are 0x92 and 0x40;
  // the 2 bytes are padded to 4.
  const std::vector<uint8_t> row = {0x92, 0x40, 0, 0}; // pixels 0, 3, 6, 9 red
  EXPECT_TRUE(std::equal(row.begin(), row.end(), b.begin() + 62));
  // The writer leaves the palette it chose in the params' colour map.
  ASSERT_EQ(p.ColorMapCount(), 2);
  EXPECT_EQ(p.ColorMap()[1], CreateRGB(255, 0, 0));
}

TEST(BMPWriter, RLERowCoding) {
  struct Case {
    const char* name;
    int bits;
    std::vector<uint8_t> in, out;
  } cases[] = {
      {"literal of 3", 8, {7, 8, 9}, {0, 3, 7, 8, 9, 0, 0, 0}},
      {"literal of 4", 8, {7, 8, 9, 10}, {0, 4, 7, 8, 9, 10, 0, 0}},
      {"run then single", 8, {5, 5, 5, 7}, {3, 5, 1, 7, 0, 0}},
      {"two singles", 8, {1, 2}, {1, 1, 1, 2, 0, 0}},
      {"single then run", 8, {4, 6, 6}, {1, 4, 2, 6, 0, 0}},
      {"last two differ", 8, {3, 3, 3, 3, 9}, {4, 3, 1, 9, 0, 0}},
      {"rle4 literal of 3", 4, {1, 2, 3}, {0, 3, 0x12, 0x30, 0, 0}},
      {"rle4 literal of 5", 4, {1, 2, 3, 4, 5}, {0, 5, 0x12, 0x34, 0x50, 0, 0, 0}},
      {"rle4 run", 4, {4, 4, 4}, {3, 0x44, 0, 0}},
      {"rle4 pair", 4, {1, 2}, {2, 0x12, 0, 0}},
  };
  // Runs are written as count and value, and a literal as 0, n, values, padded to an even byte
  // count; each row ends with 0, 0. Single pixels and pairs come out as runs, as the cases show.
  // At 4 bits, counts are in pixels and two indices are packed per byte, so a 3-pixel literal is
  // 0, 3, 0x12, 0x30.
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    IEBMPEncodeRLERow(c.in.data(), int(c.in.size()), c.bits, out);
    EXPECT_EQ(out, c.out) << c.name;
  }
  // A run of 300 is cut at 255; a literal longer than 255 is cut into pieces.
  std::vector<uint8_t> run(300, 9), out;
  IEBMPEncodeRLERow(run.data(), 300, 8, out);
  // 300 = 255 + 45, so the run becomes two pairs, followed by the end-of-row 0, 0.
  EXPECT_EQ(out, (std::vector<uint8_t>{255, 9, 45, 9, 0, 0}));
  std::vector<uint8_t> lit(258);
  for (size_t i = 0; i < lit.size(); ++i) lit[i] = uint8_t(i & 1);
  out.clear();
  IEBMPEncodeRLERow(lit.data(), 258, 8, out);
  // The first literal takes 0, 255, 255 values and one pad byte, 258 bytes in all. The three
  // values left (1, 0, 1) become a run of one (2 bytes) and two more one-pixel runs (4 bytes),
  // then 0, 0.
  ASSERT_EQ(out.size(), 2u + 255 + 1 + 2 + 4 + 2);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 255);
  EXPECT_EQ(out[258], 1); // the 256th index written as the run 01 a
}

TEST(BMPWriter, RLE8FileEndsEachRowAndTheBitmap) {
  auto img = wt::MakeKColors(21, 5, 40);
  TIOParams p;
  p.SamplesPerPixel = 1;
  p.BMP_Compression = ioBMP_RLE;
  const auto b = SaveBMP(*img, p).Bytes;
  EXPECT_EQ(wt::LE32(b, 30), 1u);
  const size_t data = wt::LE32(b, 10);
  // 256 palette entries × 4 bytes = 1024 between the header and the pixels.
  EXPECT_EQ(data, 54u + 1024);
  // The image size field counts only the coded pixel bytes.
  EXPECT_EQ(wt::LE32(b, 34), b.size() - data);
  // The bitmap ends with 0, 1, directly after the last row's 0, 0 end-of-row.
  EXPECT_EQ(b[b.size() - 2], 0);
  EXPECT_EQ(b[b.size() - 1], 1);
  EXPECT_EQ(b[b.size() - 4], 0);
  EXPECT_EQ(b[b.size() - 3], 0);
}

TEST(BMPWriter, OS2V1IgnoresRLE) {
  auto img = wt::MakeKColors(5, 3, 10);
  TIOParams p;
  p.SamplesPerPixel = 1;
  p.BMP_Compression = ioBMP_RLE;
  p.BMP_Version = ioBMP_BMOS2V1;
  const auto b = SaveBMP(*img, p).Bytes;
  // The 12-byte OS/2 v1 header stores width and height as 16-bit values at 18 and 20, with the bit
  // count at 24.
  EXPECT_EQ(wt::LE32(b, 14), 12u);
  EXPECT_EQ(wt::LE16(b, 18), 5u);
  EXPECT_EQ(wt::LE16(b, 20), 3u);
  EXPECT_EQ(wt::LE16(b, 24), 8u);
  // OS/2 v1 palette entries are 3 bytes each, so 256 × 3 = 768.
  EXPECT_EQ(wt::LE32(b, 10), 14u + 12 + 256 * 3);
  // Compression is ignored here: three uncompressed rows of 5 pixels, each padded to 8 bytes.
  EXPECT_EQ(b.size(), 14u + 12 + 768 + 3 * 8);
}

TEST(BMPWriter, OS2V2HeaderIs64Bytes) {
  auto img = wt::Make24(2, 2, [](int, int) { return CreateRGB(1, 2, 3); });
  TIOParams p;
  p.BMP_Version = ioBMP_BMOS2V2;
  const auto b = SaveBMP(*img, p).Bytes;
  EXPECT_EQ(wt::LE32(b, 14), 64u);
  // 14 + 64 = 78, since a 24-bit file has no palette.
  EXPECT_EQ(wt::LE32(b, 10), 78u);
}

TEST(BMPWriter, AlphaKeptOrFlattened) {
  auto img = wt::Make24(2, 1, [](int, int) { return CreateRGB(0, 0, 0); });
  img->SetAlpha(0, 0, 0);
  img->SetAlpha(1, 0, 128);
  TIOParams p;
  auto b = SaveBMP(*img, p, true).Bytes;
  EXPECT_EQ(wt::LE16(b, 28), 32u);
  EXPECT_EQ(wt::LE32(b, 50), 1u);
  // Kept alpha gives 4 bytes per pixel (blue, green, red, alpha), so the alphas 0 and 128 appear
  // unchanged.
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 54, b.end()),
            (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 128}));

  b = SaveBMP(*img, p, false).Bytes; // flattened on white, buffer restored afterwards
  EXPECT_EQ(wt::LE16(b, 28), 24u);
  // Pixel 0 has alpha 0 and becomes white (255). Black at alpha 128 over white gives 255 × (255 −
  // 128) / 255 = 127, read at b[57], the first byte of pixel 1.
  EXPECT_EQ(b[54], 255);
  EXPECT_EQ(b[57], 127);
  // Flattening must not change the caller's bitmap: its alpha and its black pixel are still there
  // afterwards.
  ASSERT_TRUE(img->HasAlphaChannel());
  EXPECT_EQ(img->GetAlpha(1, 0), 128);
  EXPECT_EQ(img->Pixels_ie24RGB(1, 0), CreateRGB(0, 0, 0));
}

TEST(BMPWriter, FailuresLeaveHeadersIncomplete) {
  auto img = wt::MakePhoto(50, 40);
  TIOParams p;
  // The stream takes 200 bytes and then fails. The write sets the abort flag and leaves the file
  // size and bit-count fields at zero.
  TLimitedStream ls(200);
  bool abort = false;
  TProgressRec pr;
  pr.Aborting = &abort;
  BMPWriteStream(ls, *img, p, pr, false);
  EXPECT_TRUE(abort);
  EXPECT_EQ(wt::LE32(ls.Data(), 2), 0u);
  EXPECT_EQ(wt::LE16(ls.Data(), 28), 0u);

  // An abort from the progress handler stops the rows.
  TMemoryStream ms;
  abort = false;
  int calls = 0;
  // The handler aborts on its third call.
  pr.OnProgress = [&](void*, int) {
    if (++calls == 3) abort = true;
  };
  BMPWriteStream(ms, *img, p, pr, false);
  EXPECT_TRUE(abort);
  // Only two rows follow the header: 50 × 3 = 150 bytes, padded to 152.
  EXPECT_EQ(ms.Size(), 54 + 2 * 152);
}

// Our files decoded by ImageMagick give back the source pixels (palette outputs of images with
// few enough colours are lossless).
TEST(BMPWriter, ImageMagickReadsOurFiles) {
  if (!wt::HaveIM()) GTEST_SKIP() << "ImageMagick missing";
  tktest::TempDir dir;
  wt::SampleImages s;
  TIEBitmap* photo = s.Photo.get();
  TIEBitmap *c200 = s.C200.get(), *c16 = s.C16.get(), *c2 = s.C2.get();
  TIEBitmap grey(33, 17, ie8g);
  grey.CopyAndConvertFormat(*photo);
  TIEBitmap& bits = s.Bits;
  TIEBitmap deep(9, 4, ie48RGB);
  deep.CopyAndConvertFormat(*wt::MakePhoto(9, 4));
  struct Case {
    const char* name;
    TIEBitmap* img;
    int bps, spp;
    TIOBMPVersion ver;
    TIOBMPCompression comp;
  } cases[] = {
      {"24", photo, 8, 3, ioBMP_BM3, ioBMP_UNCOMPRESSED},
      {"24-os2", photo, 8, 3, ioBMP_BMOS2V1, ioBMP_UNCOMPRESSED},
      {"48", &deep, 8, 3, ioBMP_BM3, ioBMP_UNCOMPRESSED},
      {"8", c200, 8, 1, ioBMP_BM3, ioBMP_UNCOMPRESSED},
      {"8-rle", c200, 8, 1, ioBMP_BM3, ioBMP_RLE},
      {"8-os2", c200, 8, 1, ioBMP_BMOS2V1, ioBMP_UNCOMPRESSED},
      {"8-grey", &grey, 8, 1, ioBMP_BM3, ioBMP_RLE},
      {"4", c16, 4, 1, ioBMP_BM3, ioBMP_UNCOMPRESSED},
      {"4-rle", c16, 4, 1, ioBMP_BM3, ioBMP_RLE},
      {"1", c2, 1, 1, ioBMP_BM3, ioBMP_UNCOMPRESSED},
      {"1-bits", &bits, 1, 1, ioBMP_BM3, ioBMP_UNCOMPRESSED},
      {"bits-as-8", &bits, 8, 1, ioBMP_BM3, ioBMP_RLE},
  };
  // Every case must decode from ImageMagick with no difference from the source pixels (MaxDiff 0).
  for (const Case& c : cases) {
    const wt::RoundTripResult r = wt::RoundTrip(ioBMP, *c.img, [&](TIOParams& p) {
      p.BitsPerSample = c.bps;
      p.SamplesPerPixel = c.spp;
      p.BMP_Version = c.ver;
      p.BMP_Compression = c.comp;
    });
    EXPECT_EQ(r.MaxDiff, 0) << c.name << ": " << r.Error;
  }
  // A photograph at 256 and 16 colours: decoded pixels are the written palette's colours of the
  // quantizer's indices, close to the source.
  for (int bits : {8, 4}) {
    TIOParams p;
    p.BitsPerSample = bits;
    p.SamplesPerPixel = 1;
    p.BMP_Compression = ioBMP_RLE;
    const std::string path =
        wt::WriteTemp(dir, "q" + std::to_string(bits) + ".bmp", SaveBMP(*photo, p).Bytes);
    wt::Decoded d;
    ASSERT_TRUE(wt::DecodeIM(path, d));
    const auto src = wt::RGBOf(*photo);
    double err = 0;
    for (size_t i = 0; i < src.size(); ++i) {
      err += std::abs(int(src[i]) - int(d.Pixels[i]));
      bool inPalette = false;
      // The summed error covers every sample, but the palette check runs only once per pixel, at
      // its red sample.
      if (i % 3 != 0) continue;
      for (int k = 0; k < p.ColorMapCount() && !inPalette; ++k) {
        const TRGB c = p.ColorMap()[k];
        inPalette = c.r == d.Pixels[i] && c.g == d.Pixels[i + 1] && c.b == d.Pixels[i + 2];
      }
      ASSERT_TRUE(inPalette) << i;
    }
    // Mean absolute error per sample must stay below 12 with 256 colours and below 20 with 16.
    EXPECT_LT(err / double(src.size()), bits == 8 ? 12.0 : 20.0);
  }
  // Alpha kept as a 32-bit image.
  auto a = wt::MakePhoto(8, 3);
  // Only row 1 gets alphas 0, 30, …, 210; row 0 is expected to decode as 255.
  for (int x = 0; x < 8; ++x) a->SetAlpha(x, 1, uint8_t(x * 30));
  TIOParams p;
  const std::string path = wt::WriteTemp(dir, "alpha.bmp", SaveBMP(*a, p, true).Bytes);
  wt::Decoded d;
  ASSERT_TRUE(wt::DecodeIM(path, d, true));
  for (int x = 0; x < 8; ++x) {
    // The decoded data is RGBA, 4 bytes per pixel, so row 1's pixels start at pixel index 8.
    EXPECT_EQ(d.Pixels[size_t(8 + x) * 4 + 3], x * 30);
    EXPECT_EQ(d.Pixels[size_t(x) * 4 + 3], 255);
  }
}

} // namespace
