// The portable bitmap writer: exact bytes of each variant, the header with comments, and round
// trips through netpbm.
#include <gtest/gtest.h>

#include <sstream>

#include "writers/pnmfilt.h"
#include "writertest.h"

namespace {

// Runs PXMWriteStream through wt::Save, which supplies a fresh memory stream and progress record
// and hands back the bytes written.
wt::Saved SavePXM(TIEBitmap& b, TIOParams& p) {
  return wt::Save([&](TStream& s, TProgressRec& pr) { PXMWriteStream(s, b, p, pr); });
}

// Builds an expected file: the header text's characters followed by the raw sample bytes in tail,
// or the header alone when tail is empty.
std::vector<uint8_t> Bytes(const std::string& text, std::initializer_list<uint8_t> tail = {}) {
  std::vector<uint8_t> v(text.begin(), text.end());
  v.insert(v.end(), tail);
  return v;
}

TEST(PNMWriter, RedBlueAt8And16Bits) {
  auto img =
      wt::Make24(2, 1, [](int x, int) { return x ? CreateRGB(0, 0, 255) : CreateRGB(255, 0, 0); });
  TIOParams p;
  // At 8 bits the header is magic, width, height and maximum separated by single spaces and ended
  // by one newline, followed by R, G, B bytes per pixel.
  EXPECT_EQ(SavePXM(*img, p).Bytes, Bytes("P6 2 1 255\n", {0xFF, 0, 0, 0, 0, 0xFF}));
  p.BitsPerSample = 16;
  // At 16 bits each 8-bit sample becomes two bytes and the maximum becomes 65535, so 255 becomes
  // 0xFF 0xFF (255 × 257).
  EXPECT_EQ(SavePXM(*img, p).Bytes,
            Bytes("P6 2 1 65535\n", {0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}));
}

TEST(PNMWriter, DeepColourIsWrittenMostSignificantByteFirst) {
  TIEBitmap img(1, 1, ie48RGB);
  img.Pixels_ie48RGB(0, 0) = TRGB48{0x1234, 0xABCD, 0x0001};
  TIOParams p;
  EXPECT_EQ(SavePXM(img, p).Bytes, Bytes("P6 1 1 65535\n", {0x12, 0x34, 0xAB, 0xCD, 0x00, 0x01}));
}

TEST(PNMWriter, OneBitRowsAreInverted) {
  TIEBitmap img(10, 2, ie1g);
  img.Fill(0);
  img.SetPixels_ie1g(0, 0, true); // white
  img.SetPixels_ie1g(9, 1, true);
  TIOParams p;
  const auto out = SavePXM(img, p).Bytes;
  const auto head = Bytes("P4 10 2\n");
  // Ten pixels take two bytes per row, with the low six bits of each second byte as padding, so
  // two rows add four bytes after the header.
  ASSERT_EQ(out.size(), head.size() + 4);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), out.begin()));
  // In row 0 only pixel 0 is white, giving 0111 1111; the next check masks off the padding and
  // needs pixels 8 and 9 black.
  EXPECT_EQ(out[head.size()], 0x7F); // 1 = black
  EXPECT_EQ(out[head.size() + 1] & 0xC0, 0xC0);
  // In row 1, pixels 0 to 7 are black, giving 0xFF; then pixel 8 black and pixel 9 white give 10
  // in the top two bits.
  EXPECT_EQ(out[head.size() + 2], 0xFF);
  EXPECT_EQ(out[head.size() + 3] & 0xC0, 0x80);
}

TEST(PNMWriter, GreyAndComments) {
  auto img = wt::Make24(
      3, 1, [](int x, int) { return CreateRGB(uint8_t(100 * x), 200, uint8_t(50 + x)); });
  TIOParams p;
  p.SamplesPerPixel = 1;
  p.PXM_Comments = {"abc", "second line"};
  std::vector<uint8_t> grey;
  // Grey weighs R, G and B by 21, 71 and 8 hundredths, truncated: x = 1 gives (2100 + 14200 + 408)
  // / 100 = 167.
  for (int x = 0; x < 3; ++x)
    grey.push_back(uint8_t((100 * x * 21 + 200 * 71 + (50 + x) * 8) / 100));
  // The comments come after "P5 " as "#" lines, with an empty line between them, and the width,
  // height and maximum follow.
  EXPECT_EQ(SavePXM(*img, p).Bytes,
            Bytes("P5 \n# abc\n\n# second line\n3 1 255\n", {grey[0], grey[1], grey[2]}));
}

// One-bit and grey requests on colour buffers write converted images.
TEST(PNMWriter, RequestsOnColourBuffers) {
  auto img = wt::Make24(
      9, 1, [](int x, int) { return x < 4 ? CreateRGB(255, 0, 0) : CreateRGB(0, 0, 255); });
  TIOParams p;
  p.BitsPerSample = 1;
  // Pixels 0 to 3 are red and become 0, and 4 to 8 are blue and become 1, so the bytes are 0000
  // 1111 and then pixel 8 alone in the top bit.
  p.SamplesPerPixel = 1;
  // Blue is the darker colour, so it is black (1).
  EXPECT_EQ(SavePXM(*img, p).Bytes, Bytes("P4 9 1\n", {0x0F, 0x80}));

  TIEBitmap deep(2, 1, ie48RGB);
  deep.Pixels_ie48RGB(0, 0) = TRGB48{0xFFFF, 0, 0};
  deep.Pixels_ie48RGB(1, 0) = TRGB48{0, 0, 0xFFFF};
  // SamplesPerPixel is still 1, so this asks for P5: the 16-bit samples drop to 8 bits before
  // weighting, so full red gives 255 × 21 / 100 = 53 and full blue gives 20.
  p.BitsPerSample = 8;
  EXPECT_EQ(SavePXM(deep, p).Bytes, Bytes("P5 2 1 255\n", {255 * 21 / 100, 255 * 8 / 100}));
}

TEST(PNMWriter, ShortWriteSetsAbortButWritesEveryRow) {
  auto img = wt::MakePhoto(20, 10);
  TIOParams p;
  // The stream is given 30, fewer bytes than the header plus 20 × 10 × 3 pixel bytes; even so, the
  // abort flag must be raised and progress reported once for each of the 10 rows.
  TLimitedStream ls(30);
  bool abort = false;
  TProgressRec pr;
  pr.Aborting = &abort;
  int calls = 0;
  pr.OnProgress = [&](void*, int) { ++calls; };
  PXMWriteStream(ls, *img, p, pr);
  EXPECT_TRUE(abort);
  EXPECT_EQ(calls, 10);
}

// Round trips through netpbm's own reader.
TEST(PNMWriter, NetpbmReadsOurFiles) {
  if (!tktest::HaveProgram("pnmtoplainpnm")) GTEST_SKIP() << "netpbm missing";
  tktest::TempDir dir;
  auto photo = wt::MakePhoto(37, 11);
  TIEBitmap bits(37, 11, ie1g);
  bits.CopyAndConvertFormat(*photo);
  struct Case {
    const char* name;
    TIEBitmap* img;
    int bps, spp;
  } cases[] = {{"rgb8", photo.get(), 8, 3},
               {"rgb16", photo.get(), 16, 3},
               {"grey", photo.get(), 8, 1},
               {"bits", &bits, 8, 3}};
  for (const Case& c : cases) {
    TIOParams p;
    p.BitsPerSample = c.bps;
    p.SamplesPerPixel = c.spp;
    const std::string path =
        wt::WriteTemp(dir, std::string(c.name) + ".pnm", SavePXM(*c.img, p).Bytes);
    std::string plain;
    ASSERT_EQ(tktest::RunCommand("pnmtoplainpnm '" + path + "' 2>/dev/null", &plain), 0) << c.name;
    std::istringstream is(plain);
    std::string magic;
    // maxv starts at 1 because a P1 header has no maximum.
    int w, h, maxv = 1;
    is >> magic >> w >> h;
    if (magic != "P1") is >> maxv;
    ASSERT_EQ(w, 37);
    ASSERT_EQ(h, 11);
    for (int y = 0; y < 11; ++y)
      for (int x = 0; x < 37; ++x) {
        const TRGB s = c.img->GetPixels(x, y);
        if (magic == "P1") {
          char v;
          is >> v;
          // In P1 a 1 is black, so a white source pixel (nonzero red) must read '0'.
          ASSERT_EQ(v, s.r ? '0' : '1') << c.name;
        } else if (magic == "P2") {
          int v;
          is >> v;
          ASSERT_EQ(v, (s.r * 21 + s.g * 71 + s.b * 8) / 100) << c.name;
        } else {
          int r, g, b;
          is >> r >> g >> b;
          // A 16-bit file holds each 8-bit sample times 257, so 255 reads back as 65535.
          const int k = maxv == 65535 ? 257 : 1;
          ASSERT_EQ(r, s.r * k) << c.name;
          ASSERT_EQ(g, s.g * k);
          ASSERT_EQ(b, s.b * k);
        }
      }
  }
}

} // namespace
