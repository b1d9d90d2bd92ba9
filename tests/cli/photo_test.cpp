// Real camera files through the converter as a photographer uses it: the starting settings,
// portraits turned upright, capture times in any time zone, and the EXIF values of the file kept.
// Results are checked with exiftool and ImageMagick.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <tuple>

#include "clitest.h"
#include "raw/ielibraw.h"
#include "tktest.h"

namespace {

using clitest::Exe;
using clitest::Q;
using clitest::Sample;

class Photo : public clitest::TConverterTest {
protected:
  void SetUp() override { RequireConverter("Nikon_sample.nef"); }
  // Runs the converter (stderr into the output); Env is put before the command.
  int Run(const std::string& args, std::string* out = nullptr, const std::string& env = "") {
    return tktest::RunCommand(env + " " + Q(Exe()) + " " + args + " 2>&1", out);
  }
  // exiftool's plain values of Tags, one a line.
  std::string Exif(const std::string& file, const std::string& tags) {
    std::string out;
    tktest::RunCommand("exiftool -s3 -n " + tags + " " + Q(file), &out);
    return out;
  }
  tktest::TempDir Dir;
};

TEST_F(Photo, ConverterStartsWithThePanelsCameraWhiteBalance) {
  const std::string crw = Sample("Canon_CRW_0305.CRW");
  const std::string def = Dir.File("def.ppm"), cam = Dir.File("cam.ppm"), off = Dir.File("off.ppm");
  std::string out;
  ASSERT_EQ(Run("--half-size " + Q(crw) + " " + Q(def), &out), 0) << out;
  ASSERT_EQ(Run("--half-size --camera-wb " + Q(crw) + " " + Q(cam), &out), 0) << out;
  ASSERT_EQ(Run("--half-size --no-camera-wb " + Q(crw) + " " + Q(off), &out), 0) << out;
  EXPECT_EQ(tktest::ReadFileBytes(def), tktest::ReadFileBytes(cam));
  EXPECT_NE(tktest::ReadFileBytes(def), tktest::ReadFileBytes(off));
  ASSERT_EQ(Run("--help", &out), 0);
  for (const char* opt : {"--no-camera-wb", "--no-orientation", "--verbose"})
    EXPECT_NE(out.find(opt), std::string::npos) << opt;
}

// A portrait NEF (the sample tagged "Rotate 90 CW") comes out 1324x2012 with Orientation 1;
// with --no-orientation the sensor's 2012x1324 keeps the file's tag, so viewers still turn it once.
TEST_F(Photo, PortraitComesOutUprightTaggedOnce) {
  if (!tktest::HaveProgram("exiftool")) GTEST_SKIP() << "exiftool missing";
  const std::string nef = Dir.File("portrait.nef");
  std::filesystem::copy_file(Sample("Nikon_sample.nef"), nef);
  ASSERT_EQ(tktest::RunCommand("exiftool -q -overwrite_original -Orientation=6 -n " + Q(nef)), 0);
  struct Case {
    const char* Out;
    const char* Option;
    const char* Expected; // width, height, orientation
  };
  const Case cases[] = {{"up.jpg", "", "1324\n2012\n1\n"},
                        {"up.tif", "", "1324\n2012\n1\n"},
                        {"sensor.jpg", "--no-orientation", "2012\n1324\n6\n"},
                        {"sensor.tif", "--no-orientation", "2012\n1324\n6\n"}};
  for (const Case& c : cases) {
    std::string out, f = Dir.File(c.Out);
    ASSERT_EQ(Run(std::string(c.Option) + " " + Q(nef) + " " + Q(f), &out), 0) << out;
    EXPECT_EQ(Exif(f, "-ImageWidth -ImageHeight -Orientation"), c.Expected) << c.Out;
  }
}

// The camera wrote 13:01:50 (NEF) and 08:13:42 (CRW): the same whatever the zone of the computer.
TEST_F(Photo, CaptureTimesAreTheCamerasInEveryZone) {
  struct File {
    const char* Name;
    const char* Date;
  };
  const File files[] = {{"Nikon_sample.nef", "2000:11:19 13:01:50"},
                        {"Canon_CRW_0305.CRW", "2022:01:20 08:13:42"}};
  for (const char* zone : {"UTC", "America/New_York", "Asia/Kolkata", "Pacific/Chatham"}) {
    const std::string env = std::string("TZ=") + zone;
    for (const File& f : files) {
      std::string out;
      ASSERT_EQ(Run("--info " + Q(Sample(f.Name)), &out, env), 0) << out;
      for (const char* field : {"EXIF_DateTimeOriginal=", "EXIF_DateTimeDigitized="})
        EXPECT_NE(out.find(field + std::string(f.Date) + "\n"), std::string::npos)
            << zone << " " << f.Name << " " << field << "\n"
            << out;
    }
  }
  if (!tktest::HaveProgram("exiftool")) return;
  const std::string jpg = Dir.File("ny.jpg");
  std::string out;
  ASSERT_EQ(Run("--half-size " + Q(Sample("Nikon_sample.nef")) + " " + Q(jpg), &out,
                "TZ=America/New_York"),
            0)
      << out;
  EXPECT_EQ(Exif(jpg, "-DateTimeOriginal -CreateDate"),
            "2000:11:19 13:01:50\n2000:11:19 13:01:50\n");
}

// The processor's seconds are the camera's wall clock made into a time through the local zone
// (mktime); turning them back gives the same wall clock, also across a daylight-saving change.
TEST(PhotoDates, ProcessorTimestampBackToTheCamerasClock) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  for (const char* zone : {"UTC", "America/New_York", "Asia/Kolkata", "Pacific/Chatham"}) {
    setenv("TZ", zone, 1);
    tzset();
    for (const auto& [y, mo, d, h, mi, s] :
         {std::tuple{2000, 11, 19, 13, 1, 50}, std::tuple{2021, 7, 4, 23, 59, 59},
          std::tuple{2024, 2, 29, 0, 0, 0}}) {
      struct tm t {};
      t.tm_year = y - 1900;
      t.tm_mon = mo - 1;
      t.tm_mday = d;
      t.tm_hour = h;
      t.tm_min = mi;
      t.tm_sec = s;
      t.tm_isdst = -1;
      char want[32];
      std::snprintf(want, sizeof want, "%04d:%02d:%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
      EXPECT_EQ(IETimestampToExifDate(int64_t(mktime(&t))), want) << zone;
    }
  }
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// Values the file holds survive the processor's "unknown"; apertures stay APEX values.
TEST_F(Photo, ExifValuesOfTheFileSurvive) {
  if (!tktest::HaveProgram("exiftool")) GTEST_SKIP() << "exiftool missing";
  struct Case {
    const char* Sample;
    const char* Tags;
    const char* Expected; // exiftool -n: apertures as f-numbers
  };
  const Case cases[] = {
      {"Nikon_sample.nef", "-MeteringMode -MaxApertureValue -FocalLengthIn35mmFormat",
       "5\n2.82842712474619\n"},
      {"Canon_CRW_0305.CRW", "-ApertureValue -FNumber -FocalLength -MeteringMode", "4\n4\n7\n3\n"},
  };
  for (const Case& c : cases) {
    std::string out, f = Dir.File("exif.jpg");
    ASSERT_EQ(Run("--half-size " + Q(Sample(c.Sample)) + " " + Q(f), &out), 0) << out;
    EXPECT_EQ(Exif(f, c.Tags), c.Expected) << c.Sample;
  }
  std::string out, f = Dir.File("crw.jpg");
  ASSERT_EQ(Run("--half-size " + Q(Sample("Canon_CRW_0305.CRW")) + " " + Q(f), &out), 0) << out;
  // shutter 1/50 s or so: present, and an APEX value that gives the same exposure time
  const std::string shutter = Exif(f, "-ShutterSpeedValue -ExposureTime");
  double sv = 0, et = 0;
  ASSERT_EQ(std::sscanf(shutter.c_str(), "%lf %lf", &sv, &et), 2) << shutter;
  EXPECT_GT(et, 0.01);
  EXPECT_NEAR(sv, et, 0.001);
}

// The EXIF image size of a JPEG is the written image's, after a half-size decode, a crop or the
// turn upright; a TIFF has its own size tags and no EXIF copy of them.
TEST_F(Photo, ExifSizeFollowsTheWrittenImage) {
  if (!tktest::HaveProgram("exiftool")) GTEST_SKIP() << "exiftool missing";
  const std::string portrait = Dir.File("portrait.nef");
  std::filesystem::copy_file(Sample("Nikon_sample.nef"), portrait);
  ASSERT_EQ(tktest::RunCommand("exiftool -q -overwrite_original -Orientation=6 -n " + Q(portrait)),
            0);
  struct Case {
    const char* Out;
    std::string Args;
    const char* Expected; // ImageWidth, ImageHeight, ExifImageWidth, ExifImageHeight
  };
  const std::string nef = Q(Sample("Nikon_sample.nef"));
  const Case cases[] = {
      {"half.jpg", "--half-size " + nef, "1006\n662\n1006\n662\n"},
      {"crop.jpg", "--half-size --op crop:10,20,300,200 " + nef, "300\n200\n300\n200\n"},
      {"upright.jpg", "--half-size " + Q(portrait), "662\n1006\n662\n1006\n"},
      {"crop.tif", "--half-size --op crop:10,20,300,200 " + nef, "300\n200\n"},
  };
  for (const Case& c : cases) {
    std::string out, f = Dir.File(c.Out);
    ASSERT_EQ(Run(c.Args + " " + Q(f), &out), 0) << out;
    EXPECT_EQ(Exif(f, "-ImageWidth -ImageHeight -ExifImageWidth -ExifImageHeight"), c.Expected)
        << c.Out;
  }
}

// Camera files of different maker-note layouts, to JPEG and TIFF: exiftool validates them without
// a warning, libtiff reads the TIFF without one, and the maker notes are still readable.
TEST_F(Photo, IndependentReadersAcceptTheOutputs) {
  if (!tktest::HaveProgram("exiftool") || !tktest::HaveProgram("tiffinfo"))
    GTEST_SKIP() << "exiftool or tiffinfo missing";
  struct Case {
    const char* Sample;
    const char* Why;
    const char* Tag;      // a maker-note value that must survive ("" for none)
    const char* Expected; // its value
  };
  const Case cases[] = {
      {"Nikon_sample.nef", "bare big-endian maker note addressed from the file's header",
       "-Nikon:Lens", "20 20 2.8 2.8"},
      {"Nikon_Issue 247-1.nef", "maker note with its own header, pointing past its end",
       "-Nikon:Lens", "50 50 1.8 1.8"},
      {"Canon_CRW_0305.CRW", "maker note built from the camera records", "-Canon:MacroMode", "2"},
      {"Nikon_NEF.exif", "EXIF larger than a JPEG marker", "", ""},
  };
  for (const Case& c : cases) {
    for (const char* ext : {"jpg", "tif"}) {
      const std::string f = Dir.File(std::string("out.") + ext);
      std::string out;
      ASSERT_EQ(Run("--half-size " + Q(Sample(c.Sample)) + " " + Q(f), &out), 0)
          << c.Sample << " " << ext << "\n"
          << out;
      tktest::RunCommand("exiftool -validate -warning -a " + Q(f), &out);
      EXPECT_NE(out.find("Validate                        : OK"), std::string::npos)
          << c.Sample << " (" << c.Why << ") " << ext << "\n"
          << out;
      // what did not fit in the JPEG is named on stderr
      if (std::string(c.Sample) == "Nikon_NEF.exif" && std::string(ext) == "jpg") {
        EXPECT_NE(out.find("warning: "), std::string::npos) << out;
        EXPECT_NE(out.find("left out the maker note"), std::string::npos) << out;
      }
      if (*c.Tag) {
        EXPECT_EQ(Exif(f, c.Tag), c.Expected + std::string("\n")) << c.Sample << " " << ext;
      }
      if (std::string(ext) == "tif") {
        std::string err;
        EXPECT_EQ(tktest::RunCommand("tiffinfo " + Q(f) + " 2>&1 >/dev/null", &err), 0);
        // Two limits of libtiff itself (4.5) are not faults of the file: it takes the EXIF
        // GainControl for a rational (the standard and exiftool: SHORT), and maker notes of more
        // than 65535 bytes exceed its 16-bit count for that tag.
        std::istringstream lines(err);
        std::string line, warnings;
        while (std::getline(lines, line))
          if (line.find("\"GainControl\"") == std::string::npos &&
              line.find("Incorrect count for \"MakerNote\"") == std::string::npos)
            warnings += line + "\n";
        EXPECT_EQ(warnings, "") << c.Sample << ": libtiff warns";
      }
    }
  }
}

} // namespace
