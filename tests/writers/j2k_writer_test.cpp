// The JPEG 2000 writer with both engines, decoded with opj_decompress and inspected with opj_dump.
#include <gtest/gtest.h>

#include "writers/iej2000.h"
#include "writertest.h"

using namespace wt;

namespace {

// Runs each TEST_P once per engine; the EngineScope member is built from the parameter before the
// test body and is held for the whole test.
class J2KWriter : public testing::TestWithParam<TIEImagingEngine> {
protected:
  EngineScope fEngine{GetParam()};
};

// Defaults to the JP2 container; Saved carries the written bytes, the abort flag and the last
// progress value.
Saved SaveJ2K(TIEBitmap& b, TIOParams& p, int format = ieJ2KFormatJP2) {
  return Save([&](TStream& s, TProgressRec& pr) { J2KWriteStream(s, b, p, format, pr); });
}

// Number of components, from opj_dump.
int Components(const std::vector<uint8_t>& bytes, bool j2k) {
  tktest::TempDir t;
  // The extension matters, because opj_dump picks the codestream or the JP2 reader from the file
  // name.
  const std::string f = t.File(j2k ? "a.j2k" : "a.jp2");
  tktest::WriteFileBytes(f, bytes);
  std::string out;
  tktest::RunCommand("opj_dump -i " + f + " 2>/dev/null", &out);
  const auto p = out.find("numcomps=");
  // Gives -1 when the dump has no numcomps line, for example when opj_dump fails; otherwise stoi
  // reads the digits after the nine characters of "numcomps=".
  return p == std::string::npos ? -1 : std::stoi(out.substr(p + 9));
}

TEST(J2KOptions, OptionsText) {
  TIOParams p;
  // The default record writes rate 0.95 with layer-first progression; resolution scalability
  // switches it to rlcp.
  EXPECT_EQ(IEJ2000OptionsText(p), "rate=0.95 prg=lrcp");
  p.J2000_ScalableBy = ioJ2000_Resolution;
  p.J2000_Rate = 1;
  EXPECT_EQ(IEJ2000OptionsText(p), "rate=1 prg=rlcp");
}

TEST(J2KOptions, TileArithmetic) {
  struct Case {
    int W, H, Ch;
    int64_t T;
    int TW, TH;
  } cases[] = {
      {10000, 10000, 3, 300000000, 3334,
       3334}, // v = 2 gives exactly T (not below), v = 3: 3333 -> 3334
      {1000, 800, 3, 300000000, 1000, 800}, // small: one tile
      {10000, 10000, 3, 0, 10000, 10000},   // threshold off
      {101, 81, 3, 10000, 26, 20},          // v = 4: 25 x 20 x 12 = 6000
  };
  for (const auto& c : cases) {
    int tw, th;
    IEJ2000TileSize(c.W, c.H, c.Ch, c.T, tw, th);
    EXPECT_EQ(tw, c.TW) << c.W << "x" << c.H;
    EXPECT_EQ(th, c.TH) << c.W << "x" << c.H;
  }
}

TEST_P(J2KWriter, LosslessRgbJp2AndJ2K) {
  auto b = MakeSmoothPhoto(45, 33);
  for (int fmt : {ieJ2KFormatJP2, ieJ2KFormatJ2K}) {
    SCOPED_TRACE(fmt);
    TIOParams p;
    p.J2000_Rate = 1;
    Saved r = SaveJ2K(*b, p, fmt);
    ASSERT_FALSE(r.Aborted);
    EXPECT_EQ(r.LastProgress >= 96, true);
    if (fmt == ieJ2KFormatJ2K) {
      ASSERT_GE(r.Bytes.size(), 4u);
      // A raw codestream starts with the SOC marker FF 4F; the JP2 branch checks the signature box
      // type after its four length bytes.
      EXPECT_EQ(r.Bytes[0], 0xFF);
      EXPECT_EQ(r.Bytes[1], 0x4F);
    } else {
      EXPECT_TRUE(StartsWith(std::vector<uint8_t>(r.Bytes.begin() + 4, r.Bytes.end()), "jP  "));
    }
    Raster d = OpjDecode(r.Bytes, fmt == ieJ2KFormatJ2K, false);
    ASSERT_EQ(d.Channels, 3);
    // Rate 1 is lossless, so every sample must come back and PSNR must reach its top value of 99.
    EXPECT_EQ(PSNR(d, *b), 99);
  }
}

TEST_P(J2KWriter, DefaultRateIsLossyWithinBound) {
  auto b = MakeSmoothPhoto(80, 60);
  TIOParams p;
  Saved r = SaveJ2K(*b, p);
  ASSERT_FALSE(r.Aborted);
  // The default rate must compress below the raw 80 * 60 * 3 = 14400 bytes and still keep PSNR
  // above 35.
  EXPECT_LT(r.Bytes.size(), size_t(80 * 60 * 3));
  Raster d = OpjDecode(r.Bytes, false, false);
  EXPECT_GT(PSNR(d, *b), 35.0);
}

TEST_P(J2KWriter, ResolutionProgression) {
  auto b = MakeSmoothPhoto(40, 40);
  TIOParams p;
  p.J2000_ScalableBy = ioJ2000_Resolution;
  Saved r = SaveJ2K(*b, p, ieJ2KFormatJ2K);
  // COD marker right after SIZ: progression order byte.
  size_t i = 2;
  while (i + 4 < r.Bytes.size() && !(r.Bytes[i] == 0xFF && r.Bytes[i + 1] == 0x52)) ++i;
  ASSERT_LT(i + 5, r.Bytes.size());
  EXPECT_EQ(r.Bytes[i + 5], 1); // RLCP
}

TEST_P(J2KWriter, GreyFromColourUsesTheGreyCoefficients) {
  auto b = Make24(8, 8, [](int, int) { return CreateRGB(200, 100, 50); });
  TIOParams p;
  p.J2000_ColorSpace = ioJ2000_GRAYLEV;
  p.J2000_Rate = 1;
  Saved r = SaveJ2K(*b, p);
  Raster d = OpjDecode(r.Bytes, false, true);
  ASSERT_EQ(d.Channels, 1);
  // 117 is (200 * 21 + 100 * 71 + 50 * 8) / 100 = 11700 / 100, so the grey conversion must use
  // these weights.
  EXPECT_EQ(d.At(3, 3, 0), 117u);
}

TEST_P(J2KWriter, AlphaIsKeptInTheCallersBuffer) {
  auto b = Make24(16, 16, [](int, int) { return CreateRGB(0, 0, 0); });
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) b->SetAlpha(x, y, x < 8 ? 0 : 255);
  TIOParams p;
  p.J2000_Rate = 1;
  Saved r = SaveJ2K(*b, p);
  ASSERT_FALSE(r.Aborted);
  // After the save the caller's bitmap still has its alpha and its black pixel, so merging for
  // output must not change the source buffer.
  ASSERT_TRUE(b->HasAlphaChannel());
  EXPECT_EQ(b->GetAlpha(0, 0), 0);
  EXPECT_EQ(b->GetPixels(0, 0), CreateRGB(0, 0, 0));
  if (GetParam() == ieenNative) {
    // Merged over white; no alpha component.
    EXPECT_EQ(Components(r.Bytes, false), 3);
    Raster d = OpjDecode(r.Bytes, false, false);
    // Column 2 is transparent black merged over white and decodes as 255; column 12 is opaque
    // black and stays 0.
    EXPECT_EQ(d.At(2, 2, 0), 255u);
    EXPECT_EQ(d.At(12, 2, 0), 0u);
  } else {
    EXPECT_EQ(Components(r.Bytes, false), 4);
  }
}

TEST_P(J2KWriter, DeepBuffersWriteSixteenBitSamples) {
  TIEBitmap b(12, 9, ie48RGB);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 12; ++x)
      b.Pixels_ie48RGB(x, y) = TRGB48{uint16_t(x * 5000 + 7), uint16_t(y * 7000 + 1), 1234};
  TIOParams p;
  p.J2000_Rate = 1;
  Saved r = SaveJ2K(b, p);
  ASSERT_FALSE(r.Aborted);
  Raster d = OpjDecode(r.Bytes, false, false);
  ASSERT_EQ(d.MaxVal, 65535);
  // At x = 5, y = 4 the samples were 5 * 5000 + 7 = 25007 and 4 * 7000 + 1 = 28001, and MaxVal
  // 65535 shows 16-bit samples with no reduction to 8 bits.
  EXPECT_EQ(d.At(5, 4, 0), 25007u);
  EXPECT_EQ(d.At(5, 4, 1), 28001u);
  EXPECT_EQ(d.At(5, 4, 2), 1234u);
}

TEST_P(J2KWriter, ShortWriteSetsTheAbortFlag) {
  auto b = MakeSmoothPhoto(100, 100);
  TIOParams p;
  p.J2000_Rate = 1;
  // The stream takes only 300 bytes, and the writer must report the short write through the abort
  // flag instead of throwing.
  TLimitedStream ls(300);
  bool abort = false;
  TProgressRec pr;
  pr.Aborting = &abort;
  EXPECT_NO_THROW(J2KWriteStream(ls, *b, p, ieJ2KFormatJ2K, pr));
  EXPECT_TRUE(abort);
}

INSTANTIATE_TEST_SUITE_P(Engines, J2KWriter, testing::Values(ieenNative, ieenDLL), EngineName);

TEST(J2KWriterNative, GreyBufferRewritesTheRecord) {
  EngineScope e(ieenNative, false);
  TIEBitmap b(10, 10, ie8g);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) b.Pixels_ie8(x, y) = uint8_t(x * 25 + y);
  TIOParams p;
  p.J2000_Rate = 1;
  Saved r = SaveJ2K(b, p);
  // Writing an 8-bit grey buffer changes the caller's record to grey level at 8 bits per sample.
  EXPECT_EQ(p.J2000_ColorSpace, ioJ2000_GRAYLEV);
  EXPECT_EQ(p.BitsPerSample, 8);
  EXPECT_EQ(Components(r.Bytes, false), 1);
  Raster d = OpjDecode(r.Bytes, false, true);
  ASSERT_EQ(d.W, 10);
  // Pixel (7, 3) was 7 * 25 + 3 = 178 and must survive the lossless grey write.
  EXPECT_EQ(d.At(7, 3, 0), 178u);
}

TEST(J2KWriterModule, YCbCrCodeStreamIsWrittenAsRgb) {
  EngineScope e(ieenDLL);
  auto b = MakeSmoothPhoto(30, 20);
  TIOParams p;
  p.J2000_ColorSpace = ioJ2000_YCbCr;
  p.J2000_Rate = 1;
  Saved r = SaveJ2K(*b, p, ieJ2KFormatJ2K);
  // For a raw codestream the module writes RGB and updates the record to match, and the pixels
  // still come back exactly.
  EXPECT_EQ(p.J2000_ColorSpace, ioJ2000_RGB);
  EXPECT_EQ(PSNR(OpjDecode(r.Bytes, true, false), *b), 99);

  // JP2 keeps YCbCr (sYCC), which decodes back to nearly the same colours.
  TIOParams q;
  q.J2000_ColorSpace = ioJ2000_YCbCr;
  q.J2000_Rate = 1;
  r = SaveJ2K(*b, q, ieJ2KFormatJP2);
  EXPECT_EQ(q.J2000_ColorSpace, ioJ2000_YCbCr);
  EXPECT_GT(PSNR(OpjDecode(r.Bytes, false, false), *b), 38.0);
}

TEST(J2KWriterModule, SubsamplingHalvesTheChromaOfYCbCr) {
  EngineScope e(ieenDLL);
  auto b = MakeSmoothPhoto(64, 48);
  TIOParams p;
  p.J2000_ColorSpace = ioJ2000_YCbCr;
  p.J2000_SubSamplingH = 2;
  p.J2000_SubSamplingV = 2;
  p.J2000_Rate = 1;
  Saved r = SaveJ2K(*b, p, ieJ2KFormatJP2);
  ASSERT_FALSE(r.Aborted);
  tktest::TempDir t;
  tktest::WriteFileBytes(t.File("a.jp2"), r.Bytes);
  std::string out;
  tktest::RunCommand("opj_dump -i " + t.File("a.jp2") + " 2>/dev/null", &out);
  // opj_dump prints dx=2, dy=2 for the chroma components that are halved in both directions.
  EXPECT_NE(out.find("dx=2, dy=2"), std::string::npos) << out.substr(0, 800);
  EXPECT_GT(PSNR(OpjDecode(r.Bytes, false, false), *b), 32.0);
}

TEST(J2KWriterModule, SmallThresholdSplitsIntoTiles) {
  EngineScope e(ieenDLL);
  auto& gs = IEGlobalSettings();
  const int64_t old = gs.JPEG2000SliceMemoryThreshold;
  gs.JPEG2000SliceMemoryThreshold = 10000;
  auto b = MakeSmoothPhoto(101, 81);
  TIOParams p;
  p.J2000_Rate = 1;
  Saved r = SaveJ2K(*b, p, ieJ2KFormatJ2K);
  // The global threshold is restored before the first ASSERT, because that ASSERT returns early on
  // failure and would otherwise leave 10000 set for later tests.
  gs.JPEG2000SliceMemoryThreshold = old;
  ASSERT_FALSE(r.Aborted);
  EXPECT_EQ(r.LastProgress >= 90, true);
  tktest::TempDir t;
  tktest::WriteFileBytes(t.File("a.j2k"), r.Bytes);
  std::string out;
  tktest::RunCommand("opj_dump -i " + t.File("a.j2k") + " 2>/dev/null", &out);
  // Tiles of 26 by 20 match the last case of TileArithmetic for the same size and threshold.
  EXPECT_NE(out.find("tdx=26, tdy=20"), std::string::npos) << out.substr(0, 600);
  EXPECT_EQ(PSNR(OpjDecode(r.Bytes, true, false), *b), 99);
}

} // namespace
