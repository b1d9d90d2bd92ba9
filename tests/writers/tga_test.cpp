// The Targa writer: header, image ID, colour map, run-length packets, extension area and footer,
// the depth rules, and round trips through ImageMagick.
#include <gtest/gtest.h>

#include "writers/ietgafil.h"
#include "writertest.h"

namespace {

// Runs WriteTGAStream through wt::Save. A null mask writes no alpha; with a mask the writer
// produces 32-bit pixels that carry the mask as alpha, as DepthRules checks.
wt::Saved SaveTGA(TIEBitmap& b, TIOParams& p, TIEBitmap* mask = nullptr) {
  return wt::Save([&](TStream& s, TProgressRec& pr) { WriteTGAStream(s, b, p, mask, pr); });
}

TEST(TGAWriter, RunLengthPackets) {
  auto enc = [](const std::vector<uint8_t>& row) {
    std::vector<uint8_t> out;
    // The third argument is bytes per pixel. A packet header with the top bit set is a run whose
    // low seven bits hold the count minus one; without that bit, the header is followed by
    // count-plus-one raw pixels.
    IETGAEncodeRow(row.data(), int(row.size()), 1, out);
    return out;
  };
  // 130 equal pixels: a run of 128 and a run of 2.
  EXPECT_EQ(enc(std::vector<uint8_t>(130, 9)), (std::vector<uint8_t>{0xFF, 9, 0x81, 9}));
  // 200 pixels all differing from their neighbours: raw packets of 127 and 73.
  std::vector<uint8_t> diff(200);
  // Alternating 0 and 1, so no two neighbours are equal and no run can form.
  for (size_t i = 0; i < 200; ++i) diff[i] = uint8_t(i & 1);
  auto out = enc(diff);
  // Two packet headers plus the 200 raw bytes; the second header follows the first header and its
  // 127 bytes, hence index 128.
  ASSERT_EQ(out.size(), 2u + 200);
  EXPECT_EQ(out[0], 126);
  EXPECT_EQ(out[128], 72);
  // A last pixel that differs joins the raw packet before it, or stands alone after a run.
  EXPECT_EQ(enc({1, 2, 3}), (std::vector<uint8_t>{2, 1, 2, 3}));
  // A run of two 4s (0x81, 4) followed by a one-pixel raw packet (0, 5).
  EXPECT_EQ(enc({4, 4, 5}), (std::vector<uint8_t>{0x81, 4, 0, 5}));
  EXPECT_EQ(enc({1, 2, 2}), (std::vector<uint8_t>{0, 1, 0x81, 2}));
  // 24-bit pixels compare as a whole.
  const std::vector<uint8_t> px = {1, 2, 3, 1, 2, 3, 1, 2, 4};
  std::vector<uint8_t> o3;
  IETGAEncodeRow(px.data(), 3, 3, o3);
  // The pixels 1 2 3, 1 2 3 and 1 2 4 give a run of two and then one raw pixel, with whole pixels
  // copied.
  EXPECT_EQ(o3, (std::vector<uint8_t>{0x81, 1, 2, 3, 0, 1, 2, 4}));
}

TEST(TGAWriter, Default24BitFileLayout) {
  auto img =
      wt::Make24(4, 2, [](int x, int) { return CreateRGB(10, 20, uint8_t(x < 3 ? 30 : 31)); });
  TIOParams p;
  p.TGA_Date = 45000; // 2023-03-15
  const auto b = SaveTGA(*img, p).Bytes;
  // The file must hold at least the 18-byte header, the 495-byte extension area and the 26-byte
  // footer.
  ASSERT_GT(b.size(), 18u + 495 + 26);
  // ID length 1 (the single zero byte at offset 18), no colour map, and image type 10, run-length
  // true colour.
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(b[2], 10);
  EXPECT_EQ(wt::LE16(b, 12), 4u);
  EXPECT_EQ(wt::LE16(b, 14), 2u);
  EXPECT_EQ(b[16], 24);
  // Descriptor 0x20 marks a top-left origin, so rows are stored top-down.
  EXPECT_EQ(b[17], 0x20);
  EXPECT_EQ(b[18], 0); // the image ID: one zero byte
  // Pixels are stored B, G, R. Three equal pixels form a run (0x82) and the last becomes a
  // one-pixel raw packet; both rows are alike, so together they take 16 bytes from offset 19.
  const std::vector<uint8_t> row = {0x82, 30, 20, 10, 0, 31, 20, 10};
  EXPECT_TRUE(std::equal(row.begin(), row.end(), b.begin() + 19));
  // The footer begins with the extension area's offset, which here comes straight after the two
  // encoded rows.
  const size_t ext = wt::LE32(b, b.size() - 26);
  EXPECT_EQ(ext, 19u + 16);
  EXPECT_EQ(wt::LE16(b, ext), 495u);
  // These are the date stamp's month, day, year and hour words; a whole-number date leaves the
  // hour at 0.
  EXPECT_EQ(wt::LE16(b, ext + 367), 3u);
  EXPECT_EQ(wt::LE16(b, ext + 369), 15u);
  EXPECT_EQ(wt::LE16(b, ext + 371), 2023u);
  EXPECT_EQ(wt::LE16(b, ext + 373), 0u);
  // Aspect ratio defaults to 10000 over 10000, and gamma to 22000 over 10000, that is 2.2.
  EXPECT_EQ(wt::LE16(b, ext + 474), 10000u);
  EXPECT_EQ(wt::LE16(b, ext + 476), 10000u);
  EXPECT_EQ(wt::LE16(b, ext + 478), 22000u);
  EXPECT_EQ(wt::LE16(b, ext + 480), 10000u);
  EXPECT_EQ(b[ext + 494], 0);
  const std::string sig(b.end() - 18, b.end() - 2);
  EXPECT_EQ(sig, "TRUEVISION-XFILE");
  EXPECT_EQ(b[b.size() - 2], '.');
  EXPECT_EQ(b[b.size() - 1], 0);
  // Only the extension area and the footer follow the pixel data.
  EXPECT_EQ(b.size(), ext + 495 + 26);
}

TEST(TGAWriter, TextsDateAndKeyColour) {
  auto img = wt::Make24(1, 1, [](int, int) { return TRGB{}; });
  TIOParams p;
  // The descriptor becomes the image ID, cut to 254 characters plus a terminating zero so that its
  // length fits the one-byte ID length field.
  p.TGA_Descriptor = std::string(300, 'd');
  p.TGA_Author = "Author with a name longer than forty characters";
  p.TGA_ImageName = "job";
  p.TGA_Date = 45000.75; // 18:00
  p.TGA_Background = CreateRGB(1, 2, 3);
  p.TGA_AspectRatio = 1.5;
  const auto b = SaveTGA(*img, p).Bytes;
  EXPECT_EQ(b[0], 255); // 254 characters and the zero
  EXPECT_EQ(b[18 + 254], 0);
  const size_t ext = wt::LE32(b, b.size() - 26);
  // The author is cut to its first 40 characters and zero-terminated, starting at ext + 2.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[ext + 2])), p.TGA_Author.substr(0, 40));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[ext + 379])), "job");
  // A date fraction of .75 of a day gives hour 18.
  EXPECT_EQ(wt::LE16(b, ext + 373), 18u);
  // The key colour takes four bytes at ext + 470: a zero, then 1, 2 and 3 from the background
  // colour.
  EXPECT_EQ((std::vector<uint8_t>(b.begin() + int64_t(ext) + 470, b.begin() + int64_t(ext) + 474)),
            (std::vector<uint8_t>{0, 1, 2, 3}));
  // Aspect 1.5 is stored as 15000 over the denominator of 10000.
  EXPECT_EQ(wt::LE16(b, ext + 474), 15000u);
}

TEST(TGAWriter, DepthRules) {
  auto img = wt::MakeKColors(6, 3, 10);
  // Each case lists the expected map type (offset 1), image type (2), map length (5), depth (16)
  // and descriptor (17); compressedAfter is what the writer leaves in p.TGA_Compressed. Types 1,
  // 9, 3, 11 and 2 are raw and run-length colour-mapped, raw and run-length black-and-white, and
  // raw true colour.
  struct Case {
    const char* name;
    int bps, spp;
    bool grey, mask;
    uint8_t mapType, imageType, depth, descriptor;
    uint16_t mapLength;
    bool compressedAfter;
  } cases[] = {
      {"1", 1, 1, false, false, 0, 3, 1, 0x20, 0, false},
      {"4", 4, 1, false, false, 1, 1, 4, 0x20, 16, false},
      {"8", 8, 1, false, false, 1, 9, 8, 0x20, 256, true},
      {"8 grey", 8, 1, true, false, 0, 11, 8, 0x20, 256, true},
      {"other one-sample depth", 16, 1, false, false, 1, 9, 8, 0x20, 256, true},
      {"32", 8, 3, false, true, 0, 2, 32, 0x28, 0, false},
  };
  for (const Case& c : cases) {
    TIOParams p;
    p.BitsPerSample = c.bps;
    p.SamplesPerPixel = c.spp;
    p.TGA_GrayLevel = c.grey;
    TIEBitmap mask(6, 3, ie8g);
    mask.Fill(200);
    const auto b = SaveTGA(*img, p, c.mask ? &mask : nullptr).Bytes;
    EXPECT_EQ(b[1], c.mapType) << c.name;
    EXPECT_EQ(b[2], c.imageType) << c.name;
    EXPECT_EQ(wt::LE16(b, 5), c.mapLength) << c.name;
    // The map entry size at offset 7 is expected to be 24 bits whenever a map length is set.
    EXPECT_EQ(b[7], c.mapLength ? 24 : 0) << c.name;
    EXPECT_EQ(b[16], c.depth) << c.name;
    EXPECT_EQ(b[17], c.descriptor) << c.name;
    // The writer writes back whether it compressed: the 1-bit, 4-bit and 32-bit outputs come out
    // raw and the 8-bit ones run-length encoded.
    EXPECT_EQ(p.TGA_Compressed, c.compressedAfter) << c.name;
    const size_t mapBytes = c.mapType ? size_t(c.mapLength) * 3 : 0;
    if (c.depth == 4) {
      // Six 4-bit pixels pack into three bytes per row, over three rows, stored raw.
      EXPECT_EQ(b.size(), 19 + mapBytes + 3 * 3 + 495 + 26) << c.name; // raw rows
    }
    if (c.depth == 32) {
      EXPECT_EQ(b.size(), 19u + 6 * 3 * 4 + 495 + 26);
      // Pixels are B, G, R, A, so byte 3 of the first pixel is the mask value 200.
      EXPECT_EQ(b[19 + 3], 200);
    }
  }
}

// No independent reader takes 4-bit colour-mapped or 1-bit Targa files (ImageMagick reads the
// nibbles as single bits and refuses one-bit headers, netpbm refuses both), so these rows are
// decoded here.
TEST(TGAWriter, FourBitRowsDecodeThroughTheMap) {
  auto img = wt::MakeKColors(31, 9, 16);
  TIOParams p;
  p.BitsPerSample = 4;
  p.SamplesPerPixel = 1;
  const auto b = SaveTGA(*img, p).Bytes;
  // The 16 three-byte map entries follow the 18-byte header and the 1-byte ID; 31 pixels need 16
  // bytes per row, leaving the last low nibble unused.
  const size_t map = 19, rows = map + 48;
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 31; ++x) {
      const uint8_t byte = b[rows + size_t(y) * 16 + size_t(x / 2)];
      // Even x sits in the high nibble and odd x in the low one.
      const int i = (x & 1) ? byte & 15 : byte >> 4;
      const TRGB c{b[map + 3 * size_t(i)], b[map + 3 * size_t(i) + 1], b[map + 3 * size_t(i) + 2]};
      ASSERT_EQ(c, img->Pixels_ie24RGB(x, y)) << x << "," << y;
    }
}

TEST(TGAWriter, OneBitRowsArePackedBits) {
  auto img = wt::Make24(
      11, 2, [](int x, int y) { return (x + y) % 3 ? CreateRGB(200, 0, 0) : CreateRGB(0, 0, 50); });
  TIOParams p;
  p.BitsPerSample = 1;
  p.SamplesPerPixel = 1;
  const auto b = SaveTGA(*img, p).Bytes;
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(b[2], 3);
  // The darker colour (dark blue) reads as black (0).
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 11; ++x) {
      // One bit per pixel, most significant bit first, so 11 pixels take two bytes per row.
      const bool bit = (b[19 + size_t(y) * 2 + size_t(x / 8)] >> (7 - x % 8)) & 1;
      ASSERT_EQ(bit, (x + y) % 3 != 0) << x << "," << y;
    }
}

TEST(TGAWriter, OneBitBufferAt24Bits) {
  TIEBitmap bits(3, 1, ie1g);
  bits.Fill(0);
  bits.SetPixels_ie1g(1, 0, true);
  TIOParams p;
  p.TGA_Compressed = false;
  const auto b = SaveTGA(bits, p).Bytes;
  // A 1-bit buffer with default params is written as 24-bit; with compression off, the three
  // pixels appear raw and the white one reads 255 255 255.
  EXPECT_EQ((std::vector<uint8_t>(b.begin() + 19, b.begin() + 28)),
            (std::vector<uint8_t>{0, 0, 0, 255, 255, 255, 0, 0, 0}));
}

TEST(TGAWriter, ProgressAbortStillWritesEverything) {
  auto img = wt::MakePhoto(10, 10);
  TIOParams p;
  bool abort = false;
  TProgressRec pr;
  pr.Aborting = &abort;
  // The first progress call requests an abort; the file must still end with the footer signature.
  pr.OnProgress = [&](void*, int) { abort = true; };
  TMemoryStream ms;
  WriteTGAStream(ms, *img, p, nullptr, pr);
  EXPECT_TRUE(abort);
  const std::string sig(ms.Data().end() - 18, ms.Data().end() - 2);
  EXPECT_EQ(sig, "TRUEVISION-XFILE");
}

TEST(TGAWriter, ImageMagickReadsOurFiles) {
  if (!wt::HaveIM()) GTEST_SKIP() << "ImageMagick missing";
  tktest::TempDir dir;
  // 140 pixels exceed the 128-pixel packet limit, so each row needs several packets.
  auto photo = wt::MakePhoto(140, 9); // rows longer than one packet
  auto flat = wt::Make24(
      300, 3, [](int x, int y) { return CreateRGB(uint8_t(x / 100 * 50), uint8_t(y), 7); });
  auto c200 = wt::MakeKColors(33, 17, 200);
  auto c16 = wt::MakeKColors(31, 9, 16);
  auto grey = wt::Make24(40, 5, [](int x, int y) {
    const uint8_t v = uint8_t((x * 6 + y) & 0xFF);
    return CreateRGB(v, v, v);
  });
  TIEBitmap bits(35, 7, ie1g);
  bits.CopyAndConvertFormat(*wt::MakePhoto(35, 7));
  struct Case {
    const char* name;
    TIEBitmap* img;
    int bps, spp;
    bool compressed, grey;
  } cases[] = {
      {"24", photo.get(), 8, 3, true, false},      {"24-flat", flat.get(), 8, 3, true, false},
      {"24-raw", photo.get(), 8, 3, false, false}, {"8", c200.get(), 8, 1, true, false},
      {"8-raw", c200.get(), 8, 1, false, false},   {"8-grey", grey.get(), 8, 1, true, true},
      {"bits-as-24", &bits, 8, 3, true, false},
  };
  for (const Case& c : cases) {
    const wt::RoundTripResult r = wt::RoundTrip(ioTGA, *c.img, [&](TIOParams& p) {
      p.BitsPerSample = c.bps;
      p.SamplesPerPixel = c.spp;
      p.TGA_Compressed = c.compressed;
      p.TGA_GrayLevel = c.grey;
    });
    // A maximum difference of zero means ImageMagick decodes every case to exactly the source
    // colours.
    EXPECT_EQ(r.MaxDiff, 0) << c.name << ": " << r.Error;
  }
  // With a mask: 32 bits with the mask as alpha.
  TIEBitmap mask(140, 9, ie8g);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 140; ++x) mask.Pixels_ie8(x, y) = uint8_t(x + y);
  TIOParams p;
  const std::string path = wt::WriteTemp(dir, "alpha.tga", SaveTGA(*photo, p, &mask).Bytes);
  wt::Decoded d;
  // Decoding with alpha gives four bytes per pixel: R, G, B, A.
  ASSERT_TRUE(wt::DecodeIM(path, d, true));
  const auto src = wt::RGBOf(*photo);
  for (int i = 0; i < 140 * 9; ++i) {
    ASSERT_EQ(d.Pixels[size_t(i) * 4], src[size_t(i) * 3]);
    // i % 140 is x and i / 140 is y, so the decoded alpha must equal the mask value x + y.
    ASSERT_EQ(d.Pixels[size_t(i) * 4 + 3], (i % 140) + i / 140);
  }
}

} // namespace
