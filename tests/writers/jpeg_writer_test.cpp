// The JPEG writer with both engines, checked with djpeg and a marker walker; metadata with
// exiftool.
#include <gtest/gtest.h>

#include "writers/jpegfilt.h"
#include "writertest.h"

using namespace wt;

namespace {

// Runs each TEST_P once per engine; the EngineScope member selects the engine before the test body
// and is held until the test ends.
class JpegWriter : public testing::TestWithParam<TIEImagingEngine> {
protected:
  EngineScope fEngine{GetParam()};
};

// Save supplies the stream and the progress record and collects the bytes, the abort flag and the
// last progress value.
Saved SaveJpeg(TIEBitmap& b, TIOParams& p) {
  return Save([&](TStream& s, TProgressRec& pr) { WriteJpegStream(s, b, p, pr); });
}

// Returns the first marker with the code, or nullptr; the pointer points into m, so callers keep
// the marker list in a named variable for as long as they use it.
const Marker* Find(const std::vector<Marker>& m, uint8_t code) {
  for (const auto& x : m)
    if (x.Code == code) return &x;
  return nullptr;
}

// Components of the frame header: count and the sampling byte of each.
std::vector<uint8_t> Sampling(const std::vector<Marker>& m) {
  // Only SOF0, SOF1 and SOF2 frame headers are read; Data starts after the length field, so byte 5
  // is the component count and the three bytes of each component (id, sampling, table) start at 6,
  // which puts the sampling bytes of three components at 7, 10 and 13.
  for (const auto& x : m)
    if (x.Code == 0xC0 || x.Code == 0xC1 || x.Code == 0xC2) {
      std::vector<uint8_t> s;
      for (int i = 0; i < x.Data[5]; ++i) s.push_back(x.Data[size_t(6 + 3 * i + 1)]);
      return s;
    }
  return {};
}

TEST_P(JpegWriter, DefaultSaveDecodesCloseToTheSource) {
  auto b = MakeSmoothPhoto(67, 45);
  TIOParams p;
  Saved r = SaveJpeg(*b, p);
  ASSERT_FALSE(r.Aborted);
  EXPECT_EQ(r.LastProgress, 100);
  Raster d = DjpegDecode(r.Bytes);
  ASSERT_EQ(d.Channels, 3);
  EXPECT_GT(PSNR(d, *b), 32.0);
  auto m = JpegMarkers(r.Bytes);
  ASSERT_FALSE(m.empty());
  // The JFIF APP0 marker comes first, luma is sampled 2 by 2 against 1 by 1 chroma, and no Adobe
  // APP14 marker appears in the default YCbCr file.
  EXPECT_EQ(m[0].Code, 0xE0);
  EXPECT_EQ(Sampling(m), (std::vector<uint8_t>{0x22, 0x11, 0x11}));
  EXPECT_EQ(Find(m, 0xEE), nullptr);
}

// Colour space and chroma subsampling: component count, sampling factors, and colours that decode
// right (a red/blue swap fails the PSNR bound).
struct CsCase {
  const char* Name;
  TIOJPEGColorspace Cs;
  TIOJPEGCromaSubsampling Sub;
  std::vector<uint8_t> Sampling;
};
TEST_P(JpegWriter, ColourSpacesAndSampling) {
  // Grey writes one component and RGB keeps full sampling whatever subsampling is asked for;
  // medium halves chroma horizontally only.
  const CsCase cases[] = {
      {"YCbCr high", ioJPEG_YCbCr, ioJPEG_HIGH, {0x22, 0x11, 0x11}},
      {"YCbCr medium", ioJPEG_YCbCr, ioJPEG_MEDIUM, {0x21, 0x11, 0x11}},
      {"YCbCr none", ioJPEG_YCbCr, ioJPEG_NONE, {0x11, 0x11, 0x11}},
      {"grey ignores subsampling", ioJPEG_GRAYLEV, ioJPEG_HIGH, {0x11}},
      {"RGB ignores subsampling", ioJPEG_RGB, ioJPEG_MEDIUM, {0x11, 0x11, 0x11}},
  };
  auto b = MakeSmoothPhoto(40, 32);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TIOParams p;
    p.JPEG_ColorSpace = c.Cs;
    p.JPEG_CromaSubsampling = c.Sub;
    p.JPEG_Quality = 95;
    Saved r = SaveJpeg(*b, p);
    ASSERT_FALSE(r.Aborted);
    EXPECT_EQ(Sampling(JpegMarkers(r.Bytes)), c.Sampling);
    Raster d = DjpegDecode(r.Bytes);
    EXPECT_EQ(d.Channels, c.Cs == ioJPEG_GRAYLEV ? 1 : 3);
    EXPECT_GT(PSNR(d, *b), 34.0);
  }
}

TEST_P(JpegWriter, OneBitImageIsWrittenAsThreeComponentYCbCr) {
  TIEBitmap b(2, 2, ie1g);
  b.Fill(0);
  b.SetPixels_ie1g(0, 0, true);
  b.SetPixels_ie1g(1, 1, true);
  TIOParams p;
  Saved r = SaveJpeg(b, p);
  ASSERT_FALSE(r.Aborted);
  // The one-bit source is still written with three components.
  EXPECT_EQ(Sampling(JpegMarkers(r.Bytes)).size(), 3u);
  Raster d = DjpegDecode(r.Bytes);
  ASSERT_EQ(d.W, 2);
  EXPECT_GT(d.At(0, 0, 1), 128u);
  // Read on the green channel, the set pixel (0, 0) decodes bright and the clear pixel (1, 0)
  // decodes dark.
  EXPECT_LT(d.At(1, 0, 1), 128u);
}

TEST_P(JpegWriter, DensityInDotsPerInch) {
  auto b = MakeSmoothPhoto(8, 8);
  for (int dpi : {0, 72}) {
    TIOParams p;
    p.SetDpi(dpi);
    Saved r = SaveJpeg(*b, p);
    const auto markers = JpegMarkers(r.Bytes);
    const Marker* app0 = Find(markers, 0xE0);
    ASSERT_NE(app0, nullptr);
    const auto& d = app0->Data; // "JFIF\0", version (2), unit, X density, Y density
    // Unit 1 means dots per inch, and a dpi of 0 is written as 300 in both densities.
    EXPECT_EQ(d[7], 1);
    EXPECT_EQ((d[8] << 8) | d[9], dpi == 0 ? 300 : 72);
    EXPECT_EQ((d[10] << 8) | d[11], dpi == 0 ? 300 : 72);
  }
}

TEST_P(JpegWriter, ProgressiveOptimisedQuality100) {
  auto b = MakeSmoothPhoto(64, 64);
  TIOParams base;
  base.JPEG_Quality = 100;
  base.JPEG_Progressive = true;
  Saved plain = SaveJpeg(*b, base);
  TIOParams p;
  p.JPEG_Quality = 100;
  p.JPEG_Progressive = true;
  p.JPEG_OptimalHuffman = true;
  Saved r = SaveJpeg(*b, p);
  auto m = JpegMarkers(r.Bytes);
  // A progressive file uses SOF2 and has no baseline SOF0.
  EXPECT_NE(Find(m, 0xC2), nullptr);
  EXPECT_EQ(Find(m, 0xC0), nullptr);
  EXPECT_GT(PSNR(DjpegDecode(r.Bytes), *b), 45.0);
  // Progressive files always carry optimised tables; a baseline file shows the difference.
  TIOParams bl;
  bl.JPEG_Quality = 100;
  TIOParams blo;
  blo.JPEG_Quality = 100;
  blo.JPEG_OptimalHuffman = true;
  // At the same quality, the baseline file with optimal tables must be smaller than the one with
  // the default tables.
  EXPECT_LT(SaveJpeg(*b, blo).Bytes.size(), SaveJpeg(*b, bl).Bytes.size());
  std::string out;
  tktest::TempDir t;
  tktest::WriteFileBytes(t.File("a.jpg"), r.Bytes);
  tktest::RunCommand("identify -format '%[interlace]' " + t.File("a.jpg"), &out);
  // identify reports the interlace type JPEG for a progressive file.
  EXPECT_EQ(out, "JPEG");
}

TEST_P(JpegWriter, MarkerOrderIccSplitAndApp14Dropped) {
  auto b = MakeSmoothPhoto(16, 16);
  TIOParams p;
  const std::vector<uint8_t> app13 = {'P', 'h', 'o', 't', 'o', 's', 'h',
                                      'o', 'p', ' ', '3', '.', '0', 0};
  // The Adobe APP14 marker passed in here must be dropped from the output.
  p.JPEG_MarkerList.AddMarker(0xEE, "Adobe\0\0\0\0\0\0", 12);
  p.JPEG_MarkerList.AddMarker(0xED, app13.data(), int(app13.size()));
  const std::string xmp = "http://ns.adobe.com/xap/1.0/";
  std::vector<uint8_t> xd(xmp.begin(), xmp.end());
  xd.push_back(0);
  xd.push_back('x');
  p.JPEG_MarkerList.AddMarker(0xE1, xd.data(), int(xd.size()));
  p.JPEG_MarkerList.AddMarker(0xE1, "Exif\0\0II*\0\x08\0\0\0\0\0\0\0\0\0", 20);
  // A profile of 70000 bytes: three APP2 chunks.
  p.InputICCProfile.assign(70000, 7);
  // The colour space field at offset 16 and the acsp signature at offset 36 give the filler bytes
  // the header of an ICC profile.
  std::memcpy(&p.InputICCProfile[16], "RGB ", 4);
  std::memcpy(&p.InputICCProfile[36], "acsp", 4);
  Saved r = SaveJpeg(*b, p);
  ASSERT_FALSE(r.Aborted);
  std::vector<uint8_t> codes;
  std::vector<int> iccSeq;
  for (const auto& m : JpegMarkers(r.Bytes)) {
    if (m.Code >= 0xE0 && m.Code <= 0xEF) codes.push_back(m.Code);
    if (m.Code == 0xE2) {
      ASSERT_TRUE(StartsWith(m.Data, std::string("ICC_PROFILE\0", 12)));
      // Each ICC chunk carries its sequence number right after the 12-byte ICC_PROFILE tag,
      // followed by the chunk count.
      iccSeq.push_back(m.Data[12]);
      EXPECT_EQ(m.Data[13], 3);
    }
  }
  // Expected order: JFIF first, then both APP1 markers, the three ICC chunks and APP13, with no
  // APP14 left.
  EXPECT_EQ(codes, (std::vector<uint8_t>{0xE0, 0xE1, 0xE1, 0xE2, 0xE2, 0xE2, 0xED}));
  EXPECT_EQ(iccSeq, (std::vector<int>{1, 2, 3}));
  auto m = JpegMarkers(r.Bytes);
  // Although XMP was added first, the Exif APP1 is written right after APP0.
  EXPECT_TRUE(StartsWith(m[1].Data, "Exif"));
  EXPECT_GT(PSNR(DjpegDecode(r.Bytes), *b), 30.0);
}

TEST_P(JpegWriter, CmykFileHasFourComponents) {
  auto b = MakeSmoothPhoto(16, 16);
  TIOParams p;
  p.JPEG_ColorSpace = ioJPEG_CMYK;
  Saved r = SaveJpeg(*b, p);
  ASSERT_FALSE(r.Aborted);
  auto m = JpegMarkers(r.Bytes);
  EXPECT_EQ(Sampling(m).size(), 4u);
  EXPECT_NE(Find(m, 0xEE), nullptr); // written by the compressor itself
  // JFIF allows one or three components: a CMYK file has the Adobe marker only.
  EXPECT_EQ(Find(m, 0xE0), nullptr);
  if (tktest::HaveProgram("djpeg")) {
    tktest::TempDir t;
    const std::string path = t.File("cmyk.jpg");
    tktest::WriteFileBytes(path, r.Bytes);
    std::string out;
    // djpeg prints its marker trace on stderr; 2>&1 before >/dev/null sends that trace into out
    // and discards the pixels.
    EXPECT_EQ(tktest::RunCommand("djpeg -verbose '" + path + "' 2>&1 >/dev/null", &out), 0);
    EXPECT_EQ(out.find("JFIF"), std::string::npos) << out;
    EXPECT_NE(out.find("Adobe"), std::string::npos) << out;
  }
}

TEST_P(JpegWriter, AlphaIsMergedOverWhiteAndKept) {
  auto b = Make24(8, 8, [](int, int) { return CreateRGB(0, 0, 0); });
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) b->SetAlpha(x, y, x < 4 ? 0 : 255);
  TIOParams p;
  p.JPEG_CromaSubsampling = ioJPEG_NONE;
  p.JPEG_Quality = 100;
  Saved r = SaveJpeg(*b, p);
  Raster d = DjpegDecode(r.Bytes);
  ASSERT_EQ(d.W, 8);
  // With no subsampling and quality 100, the transparent left half merged over white decodes near
  // 255 and the opaque black half near 0.
  EXPECT_GT(d.At(1, 4, 0), 240u);
  EXPECT_LT(d.At(6, 4, 0), 15u);
  // The caller's bitmap keeps its alpha and its black pixels after the save.
  ASSERT_TRUE(b->HasAlphaChannel());
  EXPECT_EQ(b->GetAlpha(0, 0), 0);
  EXPECT_EQ(b->GetPixels(0, 0), CreateRGB(0, 0, 0));
}

TEST_P(JpegWriter, FailuresSetTheAbortFlag) {
  TIEBitmap empty;
  TIOParams p;
  Saved r = SaveJpeg(empty, p);
  // An empty bitmap aborts with nothing written.
  EXPECT_TRUE(r.Aborted);
  EXPECT_TRUE(r.Bytes.empty());

  auto b = MakeSmoothPhoto(300, 200);
  TLimitedStream ls(1000);
  bool abort = false;
  TProgressRec pr;
  pr.Aborting = &abort;
  EXPECT_NO_THROW(WriteJpegStream(ls, *b, p, pr));
  EXPECT_TRUE(abort);
  // The stream accepts exactly 1000 bytes; the writer fills them, sets the abort flag and throws
  // nothing.
  EXPECT_EQ(ls.Accepted(), 1000);
}

TEST_P(JpegWriter, LibraryErrorsRaiseWithTheMessageForm) {
  // Wider than libjpeg's 65500-pixel limit: the start of compression fails.
  TIEBitmap b(70000, 1, ie24RGB);
  b.Fill(0);
  TIOParams p;
  TMemoryStream ms;
  bool abort = false;
  TProgressRec pr;
  pr.Aborting = &abort;
  try {
    WriteJpegStream(ms, b, p, pr);
    FAIL() << "no exception";
  } catch (const EIEJpegException& e) {
    const std::string m = e.what();
    // The message must start with this text, go on with the library's message number and end with
    // a closing parenthesis; the abort flag is set as well.
    EXPECT_EQ(m.rfind("Unsupported JPEG process (#", 0), 0u) << m;
    EXPECT_EQ(m.back(), ')');
  }
  EXPECT_TRUE(abort);
}

TEST_P(JpegWriter, AbortFromProgressStopsTheRows) {
  auto b = MakeSmoothPhoto(32, 64);
  TIOParams p;
  TMemoryStream ms;
  bool abort = false;
  int calls = 0;
  TProgressRec pr;
  pr.Aborting = &abort;
  pr.OnProgress = [&](void*, int) {
    if (++calls == 10) abort = true;
  };
  WriteJpegStream(ms, *b, p, pr);
  // Exactly ten calls show that no progress is reported after the callback sets the abort flag.
  EXPECT_EQ(calls, 10);
  EXPECT_TRUE(abort);
}

// Each TEST_P runs once with the native engine and once with the module, and EngineName names the
// two runs.
INSTANTIATE_TEST_SUITE_P(Engines, JpegWriter, testing::Values(ieenNative, ieenDLL), EngineName);

// ---- Metadata ----

TEST(JpegMetadata, IptcBlockLengthForms) {
  TIEIPTCInfoList l;
  l.Items.push_back({2, 0, {1, 2}});                             // record 2, data set 0: skipped
  l.Items.push_back({2, 5, {'T', 'i', 't'}});                    // short form
  l.Items.push_back({2, 120, std::vector<uint8_t>(40000, 'c')}); // long form
  l.Items.push_back({2, 25, {}});                                // no data: skipped
  auto blk = IEJpegIPTCBlock(l);
  // The block starts with the 14-byte Photoshop 3.0 signature, the 8BIM resource 0x0404 and an
  // empty padded name, which puts the four-byte size at 22 and the IPTC body at 26.
  ASSERT_TRUE(StartsWith(blk, std::string("Photoshop 3.0\0"
                                          "8BIM\x04\x04\0\0",
                                          22)));
  const uint32_t size = BE32(blk, 22);
  const size_t body = 26;
  // The short item takes 5 header bytes plus 3, and the long item takes 9 header bytes, where
  // 0x8004 announces a four-byte length, plus 40000: 40017 in all, with both empty items skipped.
  EXPECT_EQ(size, 5u + 3 + 9 + 40000);
  EXPECT_EQ(blk[body], 0x1C);
  EXPECT_EQ(blk[body + 2], 5);
  EXPECT_EQ((blk[body + 3] << 8) | blk[body + 4], 3);
  const size_t second = body + 8;
  EXPECT_EQ(blk[second + 2], 120);
  EXPECT_EQ(blk[second + 3], 0x80);
  EXPECT_EQ(blk[second + 4], 0x04);
  EXPECT_EQ(BE32(blk, second + 5), 40000u);
  EXPECT_EQ(blk.size() % 2, 0u);
  // An odd size such as 40017 is padded with one byte to keep the block even.
  EXPECT_EQ(blk.size(), body + size + (size % 2));
  // An empty list gives no block at all.
  EXPECT_TRUE(IEJpegIPTCBlock(TIEIPTCInfoList{}).empty());
}

TEST(JpegMetadata, PhotoshopResolutionIsRewritten) {
  EngineScope e(ieenNative, false);
  std::vector<uint8_t> d = {'P', 'h', 'o', 't', 'o', 's',  'h',  'o', 'p', ' ', '3', '.', '0',
                            0,   '8', 'B', 'I', 'M', 0x03, 0xED, 0,   0,   0,   0,   0,   16};
  // The 0x03ED resource holds 16 bytes of filler that the writer must replace.
  d.resize(d.size() + 16, 0xAA);
  TIOParams p;
  p.SetDpiX(200);
  p.SetDpiY(150);
  p.JPEG_MarkerList.AddMarker(0xED, d.data(), int(d.size()));
  auto b = MakeSmoothPhoto(8, 8);
  Saved r = Save([&](TStream& s, TProgressRec& pr) { IESaveToStreamJpeg(s, *b, p, pr); });
  const auto markers = JpegMarkers(r.Bytes);
  const Marker* m = Find(markers, 0xED);
  ASSERT_NE(m, nullptr);
  // Each axis is written as a 16.16 fixed-point resolution, 200 or 150, followed by two unit words
  // of 1.
  const std::vector<uint8_t> expect = {0, 200, 0, 0, 0, 1, 0, 1, 0, 150, 0, 0, 0, 1, 0, 1};
  // The comparison covers the data after the 26-byte Photoshop and resource header.
  EXPECT_EQ(std::vector<uint8_t>(m->Data.begin() + 26, m->Data.end()), expect);
}

TEST(JpegMetadata, ExiftoolReadsExifGpsThumbnailXmpAndIptc) {
  if (!tktest::HaveProgram("exiftool")) GTEST_SKIP() << "exiftool missing";
  EngineScope e(ieenNative, false);
  auto b = MakeSmoothPhoto(64, 48);
  TIOParams p;
  p.EXIF_HasEXIFData = true;
  p.EXIF_Make = "Velmora";
  p.EXIF_Model = "Test Camera";
  p.EXIF_GPSLatitudeRef = "N";
  p.EXIF_GPSLatitudeDegrees = 45;
  p.EXIF_GPSLatitudeMinutes = 30;
  p.EXIF_GPSLatitudeSeconds = 0;
  p.EXIF_GPSLongitudeRef = "E";
  p.EXIF_GPSLongitudeDegrees = 9;
  p.EXIF_GPSVersionID = "2.2.0.0";
  p.EXIF_Bitmap = MakeSmoothPhoto(32, 24);
  const std::string xmp =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
      "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
      "<rdf:Description rdf:about='' "
      "xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:format>image/jpeg</dc:format>"
      "</rdf:Description></rdf:RDF></x:xmpmeta>";
  p.XMP_Info.assign(xmp.begin(), xmp.end());
  p.IPTC_Info.Items.push_back({2, 5, {'H', 'e', 'l', 'l', 'o'}});
  p.IPTC_Info.fUserChanged = true;
  Saved r = Save([&](TStream& s, TProgressRec& pr) { IESaveToStreamJpeg(s, *b, p, pr); });
  ASSERT_FALSE(r.Aborted);
  tktest::TempDir t;
  tktest::WriteFileBytes(t.File("a.jpg"), r.Bytes);
  std::string out;
  // With -s -s -s and -n, exiftool prints one bare numeric value per line, in the order of the
  // tags asked for.
  tktest::RunCommand("exiftool -s -s -s -n -Make -Model -GPSLatitude -GPSLatitudeRef "
                     "-ObjectName -Format -ThumbnailLength " +
                         t.File("a.jpg"),
                     &out);
  std::istringstream is(out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(is, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 6u) << out;
  EXPECT_EQ(lines[0], "Velmora");
  EXPECT_EQ(lines[1], "Test Camera");
  // 45 degrees and 30 minutes read as 45.5.
  EXPECT_EQ(lines[2], "45.5");
  EXPECT_EQ(lines[3], "N");
  EXPECT_EQ(lines[4], "Hello");
  EXPECT_EQ(lines[5], "image/jpeg");
  if (lines.size() >= 7) {
    // ThumbnailLength appears only when EXIF_Bitmap was stored as a thumbnail, and its absence
    // fails the test.
    EXPECT_GT(std::stoi(lines[6]), 100);
  } else {
    ADD_FAILURE() << "no thumbnail in " << out;
  }
  EXPECT_GT(PSNR(DjpegDecode(r.Bytes), *b), 30.0);
}

} // namespace
