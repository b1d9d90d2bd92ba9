// Colour tagging of written files, checked with readers of their own: exiftool (EXIF ColorSpace,
// the embedded ICC profile), pngcheck (the PNG chunks) and ImageMagick (inputs carrying a profile).
#include <gtest/gtest.h>
#include <lcms2.h>

#include <memory>
#include <string>
#include <vector>

#include "component/imageio.h"
#include "imageio/ioparams.h"
#include "tktest.h"
#include "writers/iecolorprofile.h"
#include "writertest.h"

namespace {

std::string Q(const std::string& s) {
  return "'" + s + "'";
}

std::string Capture(const std::string& Command) {
  std::string out;
  tktest::RunCommand(Command + " 2>&1", &out);
  return out;
}

// A wide-gamut RGB profile of more than 64 KB (a long copyright text), so that a JPEG needs several
// APP2 chunks for it.
std::vector<uint8_t> MakeBigWideProfile() {
  const cmsCIExyY white = {0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries = {
      {0.7347, 0.2653, 1.0}, {0.1152, 0.8264, 1.0}, {0.1566, 0.0177, 1.0}};
  std::unique_ptr<cmsToneCurve, decltype(&cmsFreeToneCurve)> gamma(cmsBuildGamma(nullptr, 1.8),
                                                                   &cmsFreeToneCurve);
  cmsToneCurve* curves[3] = {gamma.get(), gamma.get(), gamma.get()};
  std::unique_ptr<void, decltype(&cmsCloseProfile)> h(
      cmsCreateRGBProfile(&white, &primaries, curves), &cmsCloseProfile);
  auto text = [&](cmsTagSignature sig, const std::string& s) {
    std::unique_ptr<cmsMLU, decltype(&cmsMLUfree)> mlu(cmsMLUalloc(nullptr, 1), &cmsMLUfree);
    cmsMLUsetASCII(mlu.get(), "en", "US", s.c_str());
    cmsWriteTag(h.get(), sig, mlu.get());
  };
  text(cmsSigProfileDescriptionTag, "Tarnwick test wide RGB");
  text(cmsSigCopyrightTag, std::string(70000, 'c'));
  cmsUInt32Number n = 0;
  cmsSaveProfileToMem(h.get(), nullptr, &n);
  std::vector<uint8_t> bytes(n);
  cmsSaveProfileToMem(h.get(), bytes.data(), &n);
  return bytes;
}

class ColourTag : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* p : {"exiftool", "pngcheck", "convert"})
      if (!tktest::HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  // Saves the record and image of Io as each of the three formats; returns the file names.
  std::vector<std::string> SaveAll(TImageIO& Io, const std::string& Stem) {
    std::vector<std::string> files;
    for (const char* ext : {".jpg", ".tif", ".png"}) {
      files.push_back(Dir.File(Stem + ext));
      Io.SaveToFile(files.back());
      EXPECT_FALSE(Io.Aborting()) << files.back();
    }
    return files;
  }
  std::string Tag(const std::string& File, const char* Name) {
    return Capture("exiftool -s3 -n -" + std::string(Name) + " " + Q(File));
  }
  tktest::TempDir Dir;
};

// A camera file and a plain image come out as sRGB: JPEG and TIFF with EXIF ColorSpace 1 (where
// EXIF is written) and the sRGB profile; PNG with its sRGB chunk (no iCCP) and the EXIF block.
TEST_F(ColourTag, SRGBImagesAreTaggedSRGB) {
  const std::string kdc = tktest::SamplesRawDir() + "/Kodak_DC0008L.KDC";
  const std::string ppm = Dir.File("plain.ppm");
  ASSERT_EQ(tktest::RunCommand("convert -size 8x6 gradient:red-blue " + Q(ppm)), 0);
  struct Case {
    std::string Input;
    bool Exif;
  };
  std::vector<Case> cases = {{ppm, false}};
  if (tktest::FileExists(kdc)) cases.push_back({kdc, true});
  // the coders linked into the program and the codec module's
  for (TIEImagingEngine engine : {ieenNative, ieenDLL}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Input + (engine == ieenDLL ? " (module)" : " (linked)"));
      wt::EngineScope scope(engine);
      TImageIO io;
      ASSERT_TRUE(io.LoadFromFile(c.Input, true));
      ASSERT_EQ(io.Params().EXIF_HasEXIFData, c.Exif);
      const auto files = SaveAll(io, c.Exif ? "camera" : "plain");
      for (const std::string& f : files) {
        SCOPED_TRACE(f);
        const bool png = f.ends_with(".png");
        EXPECT_EQ(Tag(f, "ColorSpace"), c.Exif ? "1\n" : "");
        if (!png) {
          EXPECT_NE(Tag(f, "ProfileDescription").find("sRGB"), std::string::npos);
        }
      }
      const std::string chunks = Capture("pngcheck -v " + Q(files[2]));
      EXPECT_NE(chunks.find("chunk sRGB"), std::string::npos) << chunks;
      EXPECT_EQ(chunks.find("chunk iCCP"), std::string::npos) << chunks;
      EXPECT_EQ(chunks.find("chunk eXIf") != std::string::npos, c.Exif) << chunks;
      EXPECT_NE(chunks.find("No errors"), std::string::npos) << chunks;
      if (c.Exif) {
        EXPECT_EQ(Tag(files[2], "Make"), Tag(files[0], "Make"));
      }
    }
  }
  // the record is left as it was: the tagging belongs to the written file
  TImageIO io;
  ASSERT_TRUE(io.LoadFromFile(ppm, true));
  EXPECT_EQ(io.Params().EXIF_ColorSpace, -1);
  io.SaveToFile(Dir.File("again.jpg"));
  EXPECT_EQ(io.Params().EXIF_ColorSpace, -1);
  EXPECT_TRUE(io.Params().EXIF_TagNumbers.empty());
}

// An input carrying another profile (JPEG, TIFF, PNG, made by ImageMagick) gives it back in every
// output, byte for byte, instead of sRGB; EXIF says uncalibrated. The profile is larger than one
// JPEG marker holds.
TEST_F(ColourTag, InputProfileIsWrittenBack) {
  const std::vector<uint8_t> wide = MakeBigWideProfile();
  ASSERT_GT(wide.size(), 65535u);
  const std::string icc = Dir.File("wide.icc");
  tktest::WriteFileBytes(icc, wide);
  for (const char* ext : {"jpg", "tif", "png"}) {
    const std::string in = Dir.File(std::string("in.") + ext);
    SCOPED_TRACE(in);
    ASSERT_EQ(
        tktest::RunCommand("convert -size 8x6 gradient:red-blue -profile " + Q(icc) + " " + Q(in)),
        0);
    TImageIO io;
    ASSERT_TRUE(io.LoadFromFile(in, true));
    ASSERT_EQ(io.Params().InputICCProfile, wide);
    io.Params().EXIF_HasEXIFData = true;
    io.Params().EXIF_Make = "Tarnwick";
    for (const std::string& f : SaveAll(io, std::string("from_") + ext)) {
      SCOPED_TRACE(f);
      const std::string back = Dir.File("back.icc");
      ASSERT_EQ(tktest::RunCommand("exiftool -b -ICC_Profile " + Q(f) + " > " + Q(back)), 0);
      EXPECT_EQ(tktest::ReadFileBytes(back), wide);
      EXPECT_EQ(Tag(f, "ColorSpace"), "65535\n");
      if (f.ends_with(".png")) {
        const std::string chunks = Capture("pngcheck -v " + Q(f));
        EXPECT_NE(chunks.find("chunk iCCP"), std::string::npos) << chunks;
        EXPECT_EQ(chunks.find("chunk sRGB"), std::string::npos) << chunks;
      }
    }
  }
}

// A profile that does not fit the written samples is not embedded (a grey JPEG gets no RGB
// profile); the sRGB profile is what lcms2 reads as sRGB.
TEST_F(ColourTag, ProfilesFitTheSamples) {
  EXPECT_TRUE(IEProfileFits(IESRGBProfile(), 3));
  EXPECT_FALSE(IEProfileFits(IESRGBProfile(), 1));
  EXPECT_FALSE(IEProfileFits(std::vector<uint8_t>(200, 0), 3));
  EXPECT_TRUE(IEProfileIsSRGB(IESRGBProfile()));
  EXPECT_FALSE(IEProfileIsSRGB(MakeBigWideProfile()));
  const std::string ppm = Dir.File("plain.ppm");
  ASSERT_EQ(tktest::RunCommand("convert -size 8x6 gradient:red-blue " + Q(ppm)), 0);
  TImageIO io;
  ASSERT_TRUE(io.LoadFromFile(ppm, true));
  io.Params().JPEG_ColorSpace = ioJPEG_GRAYLEV;
  const std::string grey = Dir.File("grey.jpg");
  io.SaveToFile(grey);
  EXPECT_EQ(Tag(grey, "ProfileDescription"), "");
}

} // namespace
