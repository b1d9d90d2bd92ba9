// The three writers reached through the converter: options by --set and engines by --engine.
#include <gtest/gtest.h>

#include "writers/pngfiltw.h"
#include "writertest.h"

using namespace wt;

namespace {

std::string Convert() {
  // The converter is looked for under the bin directory of the build tree.
  return tktest::BinaryDir() + "/bin/tarnwick-convert";
}

// A PNG source written by our own writer (exact pixels).
std::string MakeSource(tktest::TempDir& t, TIEBitmap& b) {
  // The source is written as PNG by the native engine so that its pixels equal the bitmap, which
  // lets the lossless cases expect PSNR 99.
  EngineScope e(ieenNative, false);
  TIOParams p;
  Saved r = Save([&](TStream& s, TProgressRec& pr) { WritePNGStream(s, b, p, pr, nullptr); });
  const std::string f = t.File("src.png");
  tktest::WriteFileBytes(f, r.Bytes);
  return f;
}

TEST(WritersThroughConverter, OptionsAndEnginesFromTheCommandLine) {
  // The test is skipped rather than failed when the converter has not been built.
  if (!tktest::FileExists(Convert())) GTEST_SKIP() << "converter not built";
  tktest::TempDir t;
  auto b = MakeSmoothPhoto(48, 32);
  const std::string src = MakeSource(t, *b);
  struct Case {
    const char* Name;
    std::string Args, Out;
  } cases[] = {
      {"grey JPEG, module", "--engine jpeg=dll --set JPEG_ColorSpace=ioJPEG_GRAYLEV", "a.jpg"},
      {"grey JPEG, native", "--engine jpeg=native --set JPEG_ColorSpace=ioJPEG_GRAYLEV", "b.jpg"},
      {"interlaced PNG, module", "--engine png=dll --set PNG_Interlaced=true", "c.png"},
      {"lossless J2K, module", "--engine jpeg2000=dll --set J2000_Rate=1", "d.j2k"},
      {"lossless JP2, native", "--engine jpeg2000=native --set J2000_Rate=1", "e.jp2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string out;
    ASSERT_EQ(tktest::RunCommand(
                  Convert() + " " + c.Args + " " + src + " " + t.File(c.Out) + " 2>&1", &out),
              0)
        << out;
    const auto bytes = tktest::ReadFileBytes(t.File(c.Out));
    // Output names are one letter and a dot, so the extension starts at offset 2.
    const std::string ext = c.Out.substr(2);
    if (ext == "jpg") {
      Raster d = DjpegDecode(bytes);
      EXPECT_EQ(d.Channels, 1);
      // The grey option must give a single channel; JPEG is lossy, so only a PSNR bound is
      // checked.
      EXPECT_GT(PSNR(d, *b), 30.0);
    } else if (ext == "png") {
      PngDecoded d = PngDecode(bytes);
      // Interlace 1 in the PNG header means Adam7, as the --set option asked.
      EXPECT_EQ(d.Interlace, 1);
      EXPECT_EQ(PSNR(d.R, *b), 99);
    } else {
      EXPECT_EQ(PSNR(OpjDecode(bytes, ext == "j2k", false), *b), 99);
    }
  }
}

} // namespace
