// The PNG writer with both engines: chunks read back by a walker, pngcheck on every file, and
// libpng decoding compared pixel for pixel with the source.
#include <gtest/gtest.h>
#include <zlib.h>

#include "writers/pngfiltw.h"
#include "writertest.h"

using namespace wt;

namespace {

// Each test holds an EngineScope for its engine parameter from fixture construction to
// destruction.
class PngWriter : public testing::TestWithParam<TIEImagingEngine> {
protected:
  EngineScope fEngine{GetParam()};
};

// After a write that did not abort, pngcheck validates the file when it is installed. A nonzero
// exit fails the test with pngcheck's output, but the result is still returned. Aborted partial
// files are not checked.
Saved SavePng(TIEBitmap& b, TIOParams& p, TIEBitmap* mask = nullptr) {
  Saved r = Save([&](TStream& s, TProgressRec& pr) { WritePNGStream(s, b, p, pr, mask); });
  if (!r.Aborted && tktest::HaveProgram("pngcheck")) {
    tktest::TempDir t;
    tktest::WriteFileBytes(t.File("a.png"), r.Bytes);
    std::string out;
    EXPECT_EQ(tktest::RunCommand("pngcheck -q " + t.File("a.png") + " 2>&1", &out), 0) << out;
  }
  return r;
}

// Returns the first chunk of the given type, or null when there is none.
const Chunk* FindChunk(const std::vector<Chunk>& c, const std::string& t) {
  for (const auto& x : c)
    if (x.Type == t) return &x;
  return nullptr;
}

int CountChunks(const std::vector<Chunk>& c, const std::string& t) {
  int n = 0;
  // Each matching chunk adds 1 through the bool-to-int conversion.
  for (const auto& x : c) n += x.Type == t;
  return n;
}

// Expects every pixel of the decoded raster to equal the source's colour (and alpha when given).
void ExpectSameRGB(const Raster& d, TIEBitmap& src, TIEBitmap* alpha = nullptr) {
  ASSERT_EQ(d.W, src.Width());
  ASSERT_EQ(d.H, src.Height());
  int bad = 0;
  for (int y = 0; y < d.H; ++y)
    for (int x = 0; x < d.W; ++x) {
      const TRGB c = src.GetPixels(x, y);
      // One or two channels count as grey, and only red is compared. When alpha is given, the last
      // channel is compared with the mask.
      const bool grey = d.Channels <= 2;
      bool ok = grey ? d.At(x, y, 0) == c.r
                     : (d.At(x, y, 0) == c.r && d.At(x, y, 1) == c.g && d.At(x, y, 2) == c.b);
      if (alpha) ok = ok && d.At(x, y, d.Channels - 1) == alpha->Pixels_ie8(x, y);
      bad += !ok;
    }
  // Mismatches are summed, so a wrong picture gives one failure rather than one per pixel.
  EXPECT_EQ(bad, 0);
}

TEST_P(PngWriter, DefaultTruecolourSave) {
  auto b = MakeSmoothPhoto(61, 37);
  TIOParams p;
  Saved r = SavePng(*b, p);
  ASSERT_FALSE(r.Aborted);
  EXPECT_EQ(r.LastProgress, 100);
  auto c = PngChunks(r.Bytes);
  const Chunk* ihdr = FindChunk(c, "IHDR");
  ASSERT_NE(ihdr, nullptr);
  EXPECT_EQ(ihdr->Data[8], 8);  // depth
  EXPECT_EQ(ihdr->Data[9], 2);  // colour type
  EXPECT_EQ(ihdr->Data[12], 0); // interlace
  const Chunk* phys = FindChunk(c, "pHYs");
  ASSERT_NE(phys, nullptr);
  // 11811 pixels per metre on both axes, with unit 1 (metre), is 300 DPI: 300/0.0254 ≈ 11811.
  EXPECT_EQ(BE32(phys->Data, 0), 11811u);
  EXPECT_EQ(BE32(phys->Data, 4), 11811u);
  EXPECT_EQ(phys->Data[8], 1);
  // zlib header: level 5 is "fast" (FLEVEL 1); every row uses filter type 0.
  std::vector<uint8_t> z;
  // The zlib stream may span several IDAT chunks, so their data is joined before inflating.
  for (const auto& x : c)
    if (x.Type == "IDAT") z.insert(z.end(), x.Data.begin(), x.Data.end());
  ASSERT_GE(z.size(), 2u);
  EXPECT_EQ(z[1] >> 6, 1);
  // Each row inflates to one filter byte plus 61×3 samples, 184 bytes, and there are 37 rows. The
  // buffer is exactly that size.
  std::vector<uint8_t> raw(size_t(37) * (1 + 61 * 3));
  uLongf rawLen = raw.size();
  ASSERT_EQ(uncompress(raw.data(), &rawLen, z.data(), z.size()), Z_OK);
  // The first byte of each inflated row is its filter type.
  for (int y = 0; y < 37; ++y) EXPECT_EQ(raw[size_t(y) * (1 + 61 * 3)], 0) << y;
  ExpectSameRGB(PngDecode(r.Bytes).R, *b);
}

TEST_P(PngWriter, FilterMaskAndCompressionLevel) {
  auto b = MakeSmoothPhoto(40, 30);
  TIOParams p;
  p.PNG_Filter = ioPNG_FILTER_SUB;
  p.PNG_Compression = 9;
  Saved r = SavePng(*b, p);
  auto c = PngChunks(r.Bytes);
  std::vector<uint8_t> z;
  for (const auto& x : c)
    if (x.Type == "IDAT") z.insert(z.end(), x.Data.begin(), x.Data.end());
  // Level 9 puts FLEVEL 3 in the zlib header.
  EXPECT_EQ(z[1] >> 6, 3);
  std::vector<uint8_t> raw(size_t(30) * (1 + 40 * 3));
  uLongf rawLen = raw.size();
  ASSERT_EQ(uncompress(raw.data(), &rawLen, z.data(), z.size()), Z_OK);
  // The Sub filter gives type 1 on every row.
  for (int y = 0; y < 30; ++y) EXPECT_EQ(raw[size_t(y) * (1 + 40 * 3)], 1) << y;
  ExpectSameRGB(PngDecode(r.Bytes).R, *b);
}

TEST_P(PngWriter, AlphaMaskGivesColourType6) {
  auto b = MakeSmoothPhoto(20, 10);
  TIEBitmap mask(20, 10, ie8g);
  // Mask values run from 0 to 228 in steps of 12 across each row.
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x) mask.Pixels_ie8(x, y) = uint8_t(x * 12);
  TIOParams p;
  Saved r = SavePng(*b, p, &mask);
  ASSERT_FALSE(r.Aborted);
  PngDecoded d = PngDecode(r.Bytes);
  EXPECT_EQ(d.ColorType, 6);
  EXPECT_EQ(d.Depth, 8);
  // Colour type 6 is RGBA, and the decoded alpha must equal the mask at every pixel.
  ExpectSameRGB(d.R, *b, &mask);
}

TEST_P(PngWriter, BitsPerSample16WithThreeSamplesStillWritesDepth8) {
  auto b = MakeSmoothPhoto(9, 9);
  TIOParams p;
  p.BitsPerSample = 16;
  Saved r = SavePng(*b, p);
  PngDecoded d = PngDecode(r.Bytes);
  EXPECT_EQ(d.Depth, 8);
  EXPECT_EQ(d.ColorType, 2);
  // The params record keeps the request at 16 even though the file is 8-bit truecolour.
  EXPECT_EQ(p.BitsPerSample, 16);
}

TEST_P(PngWriter, PaletteGreyAndOneBitChoices) {
  struct Case {
    const char* Name;
    std::unique_ptr<TIEBitmap> Img;
    int Bits;
    int ColorType, Depth;
    bool Exact;
  };
  std::vector<Case> cases;
  // At most 8×4×3 = 96 distinct colours, so an exact palette is possible.
  cases.push_back({"few colours, 8 bits: palette",
                   Make24(30, 20,
                          [](int x, int y) {
                            return CreateRGB(uint8_t(x % 8 * 30), uint8_t(y % 4 * 60),
                                             uint8_t((x + y) % 3 * 100));
                          }),
                   8, 3, 8, true});
  cases.push_back({"grey image, 8 bits: grey",
                   Make24(30, 20,
                          [](int x, int y) {
                            const uint8_t v = uint8_t((x * 7 + y * 5) % 256);
                            return CreateRGB(v, v, v);
                          }),
                   8, 0, 8, true});
  // Sixteen colours asked for at 4 bits still give an 8-bit palette.
  cases.push_back(
      {"4 bits with one sample becomes 8",
       Make24(16, 16,
              [](int x, int) { return CreateRGB(uint8_t(x * 16), uint8_t(255 - x * 16), 7); }),
       4, 3, 8, true});
  cases.push_back({"two colours, 1 bit: black and white",
                   Make24(13, 7,
                          [](int x, int y) {
                            return (x + y) % 2 ? CreateRGB(255, 255, 255) : CreateRGB(0, 0, 0);
                          }),
                   1, 0, 1, true});
  // The photo has more than 256 colours, so it is checked only by mean error.
  cases.push_back({"colour photo, 8 bits: 256 colours", MakeSmoothPhoto(50, 40), 8, 3, 8, false});
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TIOParams p;
    p.SamplesPerPixel = 1;
    p.BitsPerSample = c.Bits;
    Saved r = SavePng(*c.Img, p);
    ASSERT_FALSE(r.Aborted);
    PngDecoded d = PngDecode(r.Bytes);
    EXPECT_EQ(d.ColorType, c.ColorType);
    EXPECT_EQ(d.Depth, c.Depth);
    auto chunks = PngChunks(r.Bytes);
    if (c.ColorType == 3) {
      ASSERT_NE(FindChunk(chunks, "PLTE"), nullptr);
      // 3 << 8 = 768 bytes, so at depth 8 the palette is written with all 256 entries.
      EXPECT_EQ(FindChunk(chunks, "PLTE")->Data.size(), size_t(3) << c.Depth);
    }
    if (c.Exact) {
      ExpectSameRGB(d.R, *c.Img);
    } else {
      // se sums absolute differences, and the mean per sample must stay below 6 levels.
      double se = 0;
      for (int y = 0; y < d.R.H; ++y)
        for (int x = 0; x < d.R.W; ++x) {
          const TRGB s = c.Img->GetPixels(x, y);
          se += std::abs(int(d.R.At(x, y, 0)) - s.r) + std::abs(int(d.R.At(x, y, 1)) - s.g) +
                std::abs(int(d.R.At(x, y, 2)) - s.b);
        }
      EXPECT_LT(se / (3.0 * d.R.W * d.R.H), 6.0);
    }
  }
}

TEST_P(PngWriter, PaletteWithTransparency) {
  auto b =
      Make24(12, 12, [](int x, int y) { return CreateRGB(uint8_t(x * 20), uint8_t(y * 20), 50); });
  TIEBitmap mask(12, 12, ie8g);
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 12; ++x) mask.Pixels_ie8(x, y) = x < 3 ? 0 : x < 6 ? 224 : 255;
  TIOParams p;
  p.SamplesPerPixel = 1;
  p.BitsPerSample = 8;
  p.PNG_Background = CreateRGB(1, 2, 3);
  Saved r = SavePng(*b, p, &mask);
  auto c = PngChunks(r.Bytes);
  const Chunk* trns = FindChunk(c, "tRNS");
  ASSERT_NE(trns, nullptr);
  // A single tRNS entry of 0 makes index 0 fully transparent and leaves the others opaque. Palette
  // entry 0 carries PNG_Background.
  EXPECT_EQ(trns->Data, std::vector<uint8_t>{0});
  const Chunk* plte = FindChunk(c, "PLTE");
  ASSERT_NE(plte, nullptr);
  EXPECT_EQ(plte->Data.size(), 256u * 3);
  EXPECT_EQ(std::vector<uint8_t>(plte->Data.begin(), plte->Data.begin() + 3),
            (std::vector<uint8_t>{1, 2, 3}));
  PngDecoded d = PngDecode(r.Bytes);
  EXPECT_EQ(d.ColorType, 3);
  // The decoder's tRNS expansion adds the fourth channel.
  ASSERT_EQ(d.R.Channels, 4);
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 12; ++x) {
      // Pixels with alpha 224 also come out transparent. Opaque pixels keep their red and green
      // exactly.
      if (x < 6) {
        EXPECT_EQ(d.R.At(x, y, 3), 0u);
      } else {
        EXPECT_EQ(d.R.At(x, y, 3), 255u);
        EXPECT_EQ(d.R.At(x, y, 0), uint32_t(x * 20));
        EXPECT_EQ(d.R.At(x, y, 1), uint32_t(y * 20));
      }
    }
}

TEST_P(PngWriter, TextChunksPairKeysWithValues) {
  auto b = MakeSmoothPhoto(4, 4);
  TIOParams p;
  p.PNG_TextKeys = {"Title", "Author"};
  p.PNG_TextValues = {"Lake"};
  Saved r = SavePng(*b, p);
  auto c = PngChunks(r.Bytes);
  // Only "Title" has a value, so only one tEXt chunk is written. Its data is key, NUL, value:
  // 5+1+4 = 10 bytes.
  EXPECT_EQ(CountChunks(c, "tEXt"), 1);
  const Chunk* t = FindChunk(c, "tEXt");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::string(t->Data.begin(), t->Data.end()), std::string("Title\0Lake", 10));
}

TEST_P(PngWriter, InterlacedSevenPasses) {
  auto b = MakeSmoothPhoto(23, 17);
  TIOParams p;
  p.PNG_Interlaced = true;
  Saved r = SavePng(*b, p);
  PngDecoded d = PngDecode(r.Bytes);
  EXPECT_EQ(d.Interlace, 1);
  EXPECT_EQ(r.LastProgress, 100);
  // Progress is reported once per image row in each of the seven Adam7 passes: 7 × 17 = 119 calls.
  EXPECT_EQ(r.ProgressCalls, 7 * 17);
  ExpectSameRGB(d.R, *b);
}

TEST_P(PngWriter, DeepBuffersKeepTheirSamples) {
  // 48-bit colour: 16-bit truecolour.
  TIEBitmap rgb48(10, 6, ie48RGB);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 10; ++x)
      rgb48.Pixels_ie48RGB(x, y) = TRGB48{uint16_t(x * 6000 + 1), uint16_t(y * 9000 + 3), 40000};
  TIOParams p;
  Saved r = SavePng(rgb48, p);
  PngDecoded d = PngDecode(r.Bytes);
  EXPECT_EQ(d.Depth, 16);
  EXPECT_EQ(d.ColorType, 2);
  ASSERT_EQ(d.R.W, 10);
  // Pixel (3,2) is 3·6000+1 = 18001, 2·9000+3 = 18003, and blue 40000.
  EXPECT_EQ(d.R.At(3, 2, 0), 18001u);
  EXPECT_EQ(d.R.At(3, 2, 1), 18003u);
  EXPECT_EQ(d.R.At(3, 2, 2), 40000u);

  // 16-bit grey with one sample: all 16 bits.
  TIEBitmap g16(10, 6, ie16g);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 10; ++x) g16.Pixels_ie16g(x, y) = uint16_t(x * 6553 + y * 7);
  TIOParams pg;
  pg.SamplesPerPixel = 1;
  pg.BitsPerSample = 16;
  r = SavePng(g16, pg);
  d = PngDecode(r.Bytes);
  EXPECT_EQ(d.Depth, 16);
  EXPECT_EQ(d.ColorType, 0);
  ASSERT_EQ(d.R.W, 10);
  // Pixel (7,5) is 45871+35 = 45906, so all 16 bits are kept.
  EXPECT_EQ(d.R.At(7, 5, 0), uint32_t(7 * 6553 + 5 * 7));

  // 8-bit grey asked for as truecolour: converted, written right.
  TIEBitmap g8(5, 5, ie8g);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) g8.Pixels_ie8(x, y) = uint8_t(x * 50 + y);
  TIOParams pc;
  r = SavePng(g8, pc);
  d = PngDecode(r.Bytes);
  EXPECT_EQ(d.ColorType, 2);
  // Default params write the grey image as truecolour; pixel (4,3) is 4·50+3 = 203 in every
  // channel.
  EXPECT_EQ(d.R.At(4, 3, 0), 203u);
  EXPECT_EQ(d.R.At(4, 3, 2), 203u);
}

TEST_P(PngWriter, BackgroundAtTheFileDepth) {
  auto b = MakeSmoothPhoto(4, 4);
  TIOParams p;
  p.PNG_Background = CreateRGB(10, 20, 30);
  Saved r = SavePng(*b, p);
  auto c = PngChunks(r.Bytes);
  const Chunk* bk = FindChunk(c, "bKGD");
  ASSERT_NE(bk, nullptr);
  // For truecolour, bKGD holds three 16-bit big-endian values, and at 8-bit depth each colour
  // fills the low byte.
  EXPECT_EQ(bk->Data, (std::vector<uint8_t>{0, 10, 0, 20, 0, 30}));
}

TEST_P(PngWriter, FailuresSetTheAbortFlag) {
  auto b = MakeSmoothPhoto(200, 100);
  TIOParams p;
  // in the header, in the colour chunks added after it, in the image data
  for (int64_t limit : {20, 40, 500}) {
    // The stream accepts exactly limit bytes and then fails. IHDR ends at byte 33 (8-byte
    // signature plus 12+13), so 20 falls inside it and 40 just after it.
    TLimitedStream ls(limit);
    bool abort = false;
    TProgressRec pr;
    pr.Aborting = &abort;
    // A failing stream must not throw out of the writer; it sets the abort flag instead.
    EXPECT_NO_THROW(WritePNGStream(ls, *b, p, pr, nullptr));
    EXPECT_TRUE(abort) << limit;
    EXPECT_EQ(ls.Accepted(), limit);
  }

  // A bitmap with no pixels also aborts.
  TIEBitmap empty;
  Saved r = Save([&](TStream& s, TProgressRec& q) { WritePNGStream(s, empty, p, q, nullptr); });
  EXPECT_TRUE(r.Aborted);
}

// Each test runs once per engine, named through EngineName.
INSTANTIATE_TEST_SUITE_P(Engines, PngWriter, testing::Values(ieenNative, ieenDLL), EngineName);

} // namespace
