// The RAW decoder bridge: settings sent to the processor, record fields, output formats (with a
// recording processor), and real decoding through the codec module (generated DNG files and the
// shared camera samples).
#include <ctime>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "bridge_fake.h"
#include "component/imageio.h"
#include "engine/ieengine.h"
#include "engine/ielib.h"
#include "raw/ielibraw.h"
#include "raw/ierawread.h"
#include "tktest.h"
#include "tools/tkfixtures.h"

namespace {

// Keeps, in recorded order, only the calls whose text starts with "Set" (rfind at position 0 is a
// prefix test). This way the open, unpack and process entries of the fake's log do not disturb the
// comparison.
std::vector<std::string> SettingCalls(const std::vector<std::string>& all) {
  std::vector<std::string> out;
  for (const auto& c : all)
    if (c.rfind("Set", 0) == 0) out.push_back(c);
  return out;
}

// Wraps a fake processor state, the output bitmap, the parameters and a progress record for one
// read. Each test builds a fresh FakeRun, changes S or Params, calls Run, then inspects S.Calls,
// the bitmap and the parameters.
struct FakeRun {
  TFakeState S;
  TIEBitmap Bitmap;
  TIOParams Params;
  bool Abort = false;
  TProgressRec Progress;
  std::vector<int> Percents;
  // Aborting must point at Abort before Run, because the failure tests read Abort to see whether
  // the bridge gave up.
  FakeRun() {
    Progress.Aborting = &Abort;
    Params.GetMetaData = false;
  }
  // The factory builds a TFakeLibRaw over S, so every call the bridge makes is logged in S.Calls.
  // Preview is passed through to the bridge. The default data is 64 zero bytes, moved into the
  // memory stream.
  void Run(bool Preview = false, std::vector<uint8_t> Data = std::vector<uint8_t>(64, 0)) {
    TMemoryStream ms(std::move(Data));
    IELibRawReadStreamWith([this] { return std::make_unique<TFakeLibRaw>(S); }, ms, Bitmap, Params,
                           Progress, Preview, false);
  }
  // Exact match against one logged call, for example "SetQuality(3)".
  bool Has(const std::string& call) const {
    return std::find(S.Calls.begin(), S.Calls.end(), call) != S.Calls.end();
  }
  // Prefix match, so "SetQuality" finds "SetQuality(0)" or "SetQuality(3)" whatever the value.
  bool HasPrefix(const std::string& p) const {
    return std::any_of(S.Calls.begin(), S.Calls.end(),
                       [&](const std::string& c) { return c.rfind(p, 0) == 0; });
  }
};

// With default parameters the bridge sends these fifteen setting calls and no others. Comparing
// whole vectors checks the count and the order, so an added, dropped or reordered step fails here.
// Gamma is the one setting that carries two values.
TEST(BridgeSettings, DefaultRecordSendsTheFifteenStepsInOrder) {
  FakeRun r;
  r.Run();
  std::vector<std::string> expected = {
      "SetOutputBPS(8)",   "SetHalfSize(0)",  "SetQuality(0)",      "SetUseAutoWB(0)",
      "SetUseCameraWB(0)", "SetBright(1)",    "SetNoAutoBright(0)", "SetGamma(2.222,4.5)",
      "SetRedScale(1)",    "SetBlueScale(1)", "SetFourColorRGB(0)", "SetOutputColor(1)",
      "SetUserFlip(0)",    "SetHighlight(0)", "SetShotSelect(0)"};
  EXPECT_EQ(SettingCalls(r.S.Calls), expected);
}

TEST(BridgeSettings, ConditionalSteps) {
  struct Case {
    const char* Name;
    void (*Prepare)(TIOParams&);
    // Present is compared exactly and Absent as a prefix, so a case can forbid a setting whatever
    // value it would carry.
    const char* Present; // a call that must be there (or null)
    const char* Absent;  // a call prefix that must not be there (or null)
  };
  // Defaults send SetQuality(0), as the previous test shows. Turning quick interpolation off with
  // linear interpolation drops the call, but AHD sends 3 either way. Setting only multiplier index
  // 3 to 1.0 sends it as the fourth of four values, while all-zero multipliers send no SetUserMul.
  const Case cases[] = {
      {"no quick interpolation, linear: no quality",
       [](TIOParams& p) { p.RAW_QuickInterpolate = false; }, nullptr, "SetQuality"},
      {"AHD sends its ordinal", [](TIOParams& p) { p.RAW_Interpolation = ieRAWInterpolationAHD; },
       "SetQuality(3)", nullptr},
      {"AHD without quick still sends it",
       [](TIOParams& p) {
         p.RAW_QuickInterpolate = false;
         p.RAW_Interpolation = ieRAWInterpolationAHD;
       },
       "SetQuality(3)", nullptr},
      {"auto bright off", [](TIOParams& p) { p.RAW_AutoBright = false; }, "SetNoAutoBright(-1)",
       nullptr},
      {"multipliers all zero", [](TIOParams&) {}, nullptr, "SetUserMul"},
      {"only multiplier 3 set", [](TIOParams& p) { p.SetRAW_UserWhiteBalance(3, 1.0); },
       "SetUserMul(0,0,0,1)", nullptr},
      {"orientation adjustment on: no user flip",
       [](TIOParams& p) { p.SetEnableAdjustOrientation(true); }, nullptr, "SetUserFlip"},
      {"16-bit output", [](TIOParams& p) { p.NativePixelFormat = true; }, "SetOutputBPS(16)",
       nullptr},
      {"image index", [](TIOParams& p) { p.SetImageIndex(2); }, "SetShotSelect(2)", nullptr},
  };
  // A fresh FakeRun per case keeps one case's logged calls out of the next.
  for (const Case& c : cases) {
    FakeRun r;
    c.Prepare(r.Params);
    r.Run();
    if (c.Present) {
      EXPECT_TRUE(r.Has(c.Present)) << c.Name;
    }
    if (c.Absent) {
      EXPECT_FALSE(r.HasPrefix(c.Absent)) << c.Name;
    }
  }
}

// A preview read leaves a bitmap allocated beforehand (5 x 4, ie8g) untouched. It also reports 8
// bits even with NativePixelFormat, and skips SetOutputBPS and any Unpack. SetShotSelect is still
// sent.
TEST(BridgeRecord, PreviewLeavesTheBufferAloneAndReportsEightBits) {
  FakeRun r;
  r.Params.NativePixelFormat = true;
  r.Bitmap.Allocate(5, 4, ie8g);
  r.Run(true);
  EXPECT_EQ(r.Bitmap.Width(), 5);
  EXPECT_EQ(r.Bitmap.PixelFormat(), ie8g);
  EXPECT_EQ(r.Params.BitsPerSample, 8);
  // The record gets two sizes from the fake: 40 as the image width and 44 as OriginalWidth.
  EXPECT_EQ(r.Params.Width(), 40);
  EXPECT_EQ(r.Params.OriginalWidth, 44);
  EXPECT_FALSE(r.HasPrefix("SetOutputBPS"));
  EXPECT_TRUE(r.Has("SetShotSelect(0)"));
  EXPECT_FALSE(r.HasPrefix("Unpack"));
}

TEST(BridgeRecord, MetadataFromTheProcessor) {
  FakeRun r;
  r.S.Model2Text = "Two";
  r.S.Other.shutter = 1.0f / 250;
  r.S.Other.iso_speed = 199.6f;
  struct tm local {}; // the processor's timestamp is the camera's clock through the local zone
  local.tm_year = 105;
  local.tm_mday = 1;
  local.tm_hour = 1;
  local.tm_min = 1;
  local.tm_sec = 2;
  local.tm_isdst = -1;
  r.S.Other.timestamp = int64_t(mktime(&local)); // 2005-01-01 01:01:02
  r.S.Other.aperture = 5.6f;
  r.S.Other.focal_len = 50;
  r.S.Other.parsed_gps.latitude[0] = 59;
  r.S.Other.parsed_gps.latref = 'N';
  // -1 is the processor's "unknown", which must not replace the record's 3.
  r.S.Shot.ExposureProgram = -1;
  r.Params.EXIF_ExposureProgram = 3;
  r.Params.EXIF_Make = "FromDirectory";
  r.Run(true);
  const TIOParams& p = r.Params;
  // RAW_Camera joins make, model and the second model text with single spaces.
  EXPECT_EQ(p.RAW_Camera, "FakeMake FakeModel Two");
  EXPECT_EQ(p.EXIF_Make, "FromDirectory"); // not overwritten
  EXPECT_EQ(p.EXIF_Model, "FakeModel");
  // Shutter speed is stored as APEX, log2(1 / exposure): 1/250 s gives log2(250) = 7.966.
  EXPECT_NEAR(p.EXIF_ShutterSpeedValue, std::log2(250.0), 1e-4);
  EXPECT_NEAR(p.EXIF_ShutterSpeedValue, 7.966, 1e-3);
  // ISO 199.6 is rounded to the nearest integer, 200.
  EXPECT_EQ(p.EXIF_ISOSpeedRatings[0], 200);
  EXPECT_EQ(p.EXIF_DateTime, "2005:01:01 01:01:02");
  EXPECT_EQ(p.EXIF_DateTimeOriginal, p.EXIF_DateTime);
  EXPECT_EQ(p.EXIF_ExposureProgram, 3); // -1 from the processor keeps the record's value
  EXPECT_EQ(p.EXIF_MeteringMode, 5);
  EXPECT_NEAR(p.EXIF_ApertureValue, 2 * std::log2(5.6), 1e-4); // APEX from the f-number
  EXPECT_NEAR(p.EXIF_FNumber, 5.6, 1e-4);
  // A latitude from the processor also brings its reference letter and sets the GPS version ID.
  EXPECT_EQ(p.EXIF_GPSLatitudeRef, "N");
  EXPECT_EQ(p.EXIF_GPSVersionID, "2.2.0.0");

  FakeRun z; // no timestamp: the directory's date stays
  z.Params.EXIF_DateTime = "2020:02:02 02:02:02";
  z.Run(true);
  EXPECT_EQ(z.Params.EXIF_DateTime, "2020:02:02 02:02:02");

  FakeRun k; // values read from the file are not replaced, least of all by "unknown"
  k.Params.EXIF_MeteringMode = 2;
  k.Params.EXIF_FocalLengthIn35mmFilm = 30;
  k.Params.EXIF_MaxApertureValue = 3;
  k.Params.EXIF_DateTimeOriginal = "2001:01:01 00:00:01";
  k.S.Shot.MeteringMode = -1;
  k.S.Lens.FocalLengthIn35mmFormat = 0;
  k.S.Lens.EXIF_MaxAp = 2.6f;
  // 1104537600 is 2005-01-01 00:00:00 UTC, but DateTimeOriginal already has a value and keeps it.
  k.S.Other.timestamp = 1104537600;
  k.Run(true);
  EXPECT_EQ(k.Params.EXIF_MeteringMode, 2);
  EXPECT_EQ(k.Params.EXIF_FocalLengthIn35mmFilm, 30);
  EXPECT_EQ(k.Params.EXIF_MaxApertureValue, 3);
  EXPECT_EQ(k.Params.EXIF_DateTimeOriginal, "2001:01:01 00:00:01");

  FakeRun g; // a latitude already in the record is kept
  g.Params.EXIF_GPSLatitudeDegrees = 10;
  g.S.Other.parsed_gps.latitude[0] = 59;
  g.Run(true);
  EXPECT_EQ(g.Params.EXIF_GPSLatitudeDegrees, 10);
  // The version ID stays empty when the record's own latitude is kept.
  EXPECT_EQ(g.Params.EXIF_GPSVersionID, "");
}

// The bits and colours the processor reports choose the output format: 8/3 gives ie24RGB, 8/1
// gives ie8g and 16/3 gives ie48RGB. Each case is still a full decode (Process is called) at the
// fake's 40 x 30 size.
TEST(BridgeOutput, FormatsByBitsAndColours) {
  struct Case {
    int Bits, Colors;
    TIEPixelFormat Expected;
  };
  for (Case c : {Case{8, 3, ie24RGB}, Case{8, 1, ie8g}, Case{16, 3, ie48RGB}}) {
    FakeRun r;
    r.S.Bits = c.Bits;
    r.S.Colors = c.Colors;
    r.Run();
    EXPECT_FALSE(r.Abort);
    ASSERT_EQ(r.Bitmap.PixelFormat(), c.Expected) << c.Bits << "/" << c.Colors;
    EXPECT_EQ(r.Bitmap.Width(), 40);
    EXPECT_EQ(r.Bitmap.Height(), 30);
    EXPECT_TRUE(r.Has("Process"));
  }
}

// A 16-bit output with auto colour matching on, and a reference thumbnail present, must come out
// unmatched. The expected red is (x + y) mod 256 times 257: pixel (3, 4) gives 7 x 257 = 1799. Any
// matching would move these values.
TEST(BridgeOutput, SixteenBitsAreNotColourMatched) {
  FakeRun r;
  r.S.Bits = 16;
  r.Params.NativePixelFormat = true;
  r.Params.RAW_AutoAdjustColors = true;
  r.Params.EXIF_Bitmap = std::make_unique<TIEBitmap>(16, 12, ie24RGB);
  r.Run();
  ASSERT_EQ(r.Bitmap.PixelFormat(), ie48RGB);
  for (int y = 0; y < r.Bitmap.Height(); ++y)
    for (int x = 0; x < r.Bitmap.Width(); ++x) {
      unsigned v = unsigned((x + y) % 256);
      ASSERT_EQ(r.Bitmap.Pixels_ie48RGB(x, y).r, v * 257);
    }
}

TEST(BridgeOutput, FailuresSetTheAbortFlag) {
  for (int which = 0; which < 3; ++which) {
    FakeRun r;
    (which == 0 ? r.S.OpenResult : which == 1 ? r.S.UnpackResult : r.S.MakeStatus) = -4;
    r.Run();
    // Each of the three failures must raise the abort flag and leave no image.
    EXPECT_TRUE(r.Abort) << which;
    EXPECT_TRUE(r.Bitmap.IsEmpty() || r.Bitmap.Width() == 0) << which;
  }
}

// RAW_GetEmbeddedJpeg is only a request. A 640 x 480 preview is passed over for the sensor data,
// while a 1600 x 1067 one is unpacked and made into the image without unpacking the raw data.
TEST(BridgeOutput, EmbeddedPreviewChoice) {
  // too small a preview is declined and the sensor data are decoded
  FakeRun small;
  small.Params.RAW_GetEmbeddedJpeg = true;
  small.S.ThumbW = 640;
  small.S.ThumbH = 480;
  small.Run();
  EXPECT_FALSE(small.HasPrefix("Unpack(thumb)"));
  EXPECT_TRUE(small.Has("Unpack(raw)"));
  // a large one is used
  FakeRun large;
  large.Params.RAW_GetEmbeddedJpeg = true;
  large.S.ThumbW = 1600;
  large.S.ThumbH = 1067;
  large.Run();
  EXPECT_TRUE(large.Has("Unpack(thumb)"));
  EXPECT_TRUE(large.Has("MakeThumbnail"));
  EXPECT_FALSE(large.Has("Unpack(raw)"));
}

// The percentage is Trunc(call index / 15 x 100), capped at 100. Index 1 gives 6, 14 gives 93, and
// 15 reaches 100 and stays there for the 20 calls the fake makes. The callback's reply comes back
// to the processor: 0 goes on, and -1 is returned once the callback sets Abort.
TEST(BridgeProgress, CounterOverFifteenAndAbort) {
  FakeRun r;
  r.S.ProgressCalls = 20;
  r.Progress.OnProgress = [&](void*, int per) { r.Percents.push_back(per); };
  r.Run(true);
  ASSERT_EQ(r.Percents.size(), 20u);
  EXPECT_EQ(r.Percents[0], 0);
  EXPECT_EQ(r.Percents[1], 6); // Trunc(1 / 15 x 100)
  EXPECT_EQ(r.Percents[14], 93);
  EXPECT_EQ(r.Percents[15], 100);
  EXPECT_EQ(r.Percents[19], 100); // limited to 100
  EXPECT_EQ(r.S.ProgressReturns[0], 0);

  FakeRun a;
  a.S.ProgressCalls = 1;
  a.Progress.OnProgress = [&](void*, int) { a.Abort = true; };
  a.Run(true);
  EXPECT_EQ(a.S.ProgressReturns[0], -1);
}

TEST(BridgeOrientation, FlipAndExifCodes) {
  // Builds a 3 x 2 image whose pixels hold 0 1 2 in the top row and 3 4 5 below. The first row
  // after each operation shows where every pixel went.
  auto make = [] {
    auto b = std::make_unique<TIEBitmap>(3, 2, ie24RGB);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) b->Pixels_ie24RGB(x, y) = TRGB{uint8_t(y * 3 + x), 0, 0};
    return b;
  };
  // pixel values 0 1 2 / 3 4 5; expected first row after the operation
  struct Case {
    bool Exif;
    int Code, W, H;
    std::vector<int> FirstRow;
  };
  // Flip codes 3, 6 and 5 give a half turn (5 4 3), the left column read upward (3 0) and the
  // right column read downward (2 5). Codes 6 and 5 also swap width and height. EXIF codes 2 and 4
  // mirror the rows or the columns (2 1 0, 3 4 5), 6 and 8 match flip codes 6 and 5, 5 gives 5 2,
  // 7 gives 0 3, and 1 changes nothing.
  const Case cases[] = {{false, 3, 3, 2, {5, 4, 3}}, {false, 6, 2, 3, {3, 0}},
                        {false, 5, 2, 3, {2, 5}},    {true, 2, 3, 2, {2, 1, 0}},
                        {true, 4, 3, 2, {3, 4, 5}},  {true, 6, 2, 3, {3, 0}},
                        {true, 8, 2, 3, {2, 5}},     {true, 5, 2, 3, {5, 2}},
                        {true, 7, 2, 3, {0, 3}},     {true, 1, 3, 2, {0, 1, 2}}};
  for (const Case& c : cases) {
    auto b = make();
    if (c.Exif)
      IEAdjustExifOrientation(*b, c.Code);
    else
      IERotateByFlip(*b, c.Code);
    ASSERT_EQ(b->Width(), c.W) << c.Exif << c.Code;
    ASSERT_EQ(b->Height(), c.H);
    for (int x = 0; x < c.W; ++x)
      EXPECT_EQ(b->Pixels_ie24RGB(x, 0).b, c.FirstRow[size_t(x)]) << c.Exif << c.Code;
  }
  auto tall = std::make_unique<TIEBitmap>(2, 3, ie24RGB);
  IERotateByFlip(*tall, 6); // only when wider than high
  EXPECT_EQ(tall->Width(), 2);
}

// Arguments sit between "par.000" and "par.111". The probe form (true) is just "-i". Defaults add
// "-q 0" and "-t 0", which quick interpolation off and orientation adjustment on remove. Each set
// option adds its flag: "-b 1.5", "-g 1.8 4.5", "-C 1.25 1" (blue scale at its default 1), "-o 2"
// for Adobe and "-r 0 0 0 1" for the multipliers. The extra parameters are split on blanks with
// empty pieces dropped.
TEST(BridgeLegacy, ArgumentList) {
  TIOParams p;
  EXPECT_EQ(IEDCRAWArguments(p, true), (std::vector<std::string>{"par.000", "-i", "par.111"}));
  EXPECT_EQ(IEDCRAWArguments(p, false),
            (std::vector<std::string>{"par.000", "-q", "0", "-t", "0", "par.111"}));
  p.NativePixelFormat = true;
  p.RAW_HalfSize = true;
  p.RAW_QuickInterpolate = false;
  p.RAW_UseAutoWB = true;
  p.RAW_UseCameraWB = true;
  p.RAW_Bright = 1.5;
  p.RAW_Gamma = 1.8;
  p.RAW_RedScale = 1.25;
  p.RAW_FourColorRGB = true;
  p.RAW_OutputColorSpace = iercsADOBE;
  p.SetRAW_UserWhiteBalance(3, 1.0);
  p.SetEnableAdjustOrientation(true);
  p.RAW_ExtraParams = " -H 2  -s 0";
  EXPECT_EQ(
      IEDCRAWArguments(p, false),
      (std::vector<std::string>{"par.000", "-6", "-h",   "-a", "-w", "-b", "1.5", "-g",     "1.8",
                                "4.5",     "-C", "1.25", "1",  "-f", "-o", "2",   "-r",     "0",
                                "0",       "0",  "1",    "-H", "2",  "-s", "0",   "par.111"}));
}

// ---- through the codec module ----

class BridgeModule : public ::testing::Test {
protected:
  // Points the codec search at the build's bin folder, resets the library state and selects the
  // automatic engine before each test. The test is skipped if neither library variant loads.
  void SetUp() override {
    IEGlobalSettings().CodecLibraryPath = tktest::BinaryDir() + "/bin";
    IELibReset();
    SetRawEngine(ieenAuto);
    if (!IELibAvailable(false) && !IELibAvailable(true)) GTEST_SKIP() << "codec module not built";
  }
  // Restores the automatic engine because LegacyEngineThumbnailRoutes switches to the legacy one.
  void TearDown() override { SetRawEngine(ieenAuto); }
  tktest::TempDir Dir;
};

// Both the LibRaw bridge and the legacy engine must decode the generated DNG to 600 x 400 ie24RGB.
// Colours are checked at points inside the bars and at both ends of the grey ramp. Metadata is
// only compared for the LibRaw path.
TEST_F(BridgeModule, DecodesTheGeneratedDng) {
  tkfix::TKDNGOptions o;
  std::vector<uint8_t> dng = tkfix::TKMakeDNG(o);
  for (bool legacy : {false, true}) {
    TMemoryStream ms(dng);
    TIEBitmap bmp;
    TIOParams p;
    bool abort = false;
    TProgressRec pr;
    pr.Aborting = &abort;
    if (legacy)
      IEDCRAWReadStream(ms, bmp, p, pr, false);
    else
      IELibRawReadStream(ms, bmp, p, pr, false, false);
    ASSERT_FALSE(abort) << legacy;
    ASSERT_EQ(bmp.Width(), 600);
    ASSERT_EQ(bmp.Height(), 400);
    ASSERT_EQ(bmp.PixelFormat(), ie24RGB);
    // bars: red, green, blue... above a grey ramp
    TRGB red = bmp.Pixels_ie24RGB(50, 100), blue = bmp.Pixels_ie24RGB(250, 100);
    EXPECT_GT(red.r, 150) << legacy;
    EXPECT_LT(red.g, 80);
    EXPECT_GT(blue.b, 150);
    EXPECT_LT(blue.r, 80);
    // Left end of the grey ramp is dark and the right end bright, so the ramp runs in the right
    // direction.
    EXPECT_LT(bmp.Pixels_ie24RGB(5, 380).g, 40);
    EXPECT_GT(bmp.Pixels_ie24RGB(595, 380).g, 200);
    // The third part of the camera name is empty here, which leaves the trailing space after the
    // model.
    EXPECT_EQ(p.RAW_Camera, "Tarnwick Synthetic DNG ");
    if (!legacy) {
      EXPECT_EQ(p.EXIF_Make, "Tarnwick");
      EXPECT_EQ(p.EXIF_ISOSpeedRatings[0], 200);
      EXPECT_NEAR(p.EXIF_ShutterSpeedValue, std::log2(250.0), 1e-3);
      EXPECT_EQ(p.EXIF_DateTime, "2021:06:15 10:20:30");
      EXPECT_EQ(p.OriginalWidth, 600);
    }
  }
}

// NativePixelFormat gives ie48RGB with 16 bits per sample, and half size halves 600 to 300. The
// red threshold is 150 x 257, the 8-bit threshold in 16-bit units.
TEST_F(BridgeModule, SixteenBitAndHalfSize) {
  std::vector<uint8_t> dng = tkfix::TKMakeDNG({});
  TMemoryStream ms(dng);
  TIEBitmap bmp;
  TIOParams p;
  p.NativePixelFormat = true;
  p.RAW_HalfSize = true;
  bool abort = false;
  TProgressRec pr;
  pr.Aborting = &abort;
  IELibRawReadStream(ms, bmp, p, pr, false, false);
  ASSERT_FALSE(abort);
  EXPECT_EQ(bmp.PixelFormat(), ie48RGB);
  EXPECT_EQ(bmp.Width(), 300);
  EXPECT_EQ(p.BitsPerSample, 16);
  EXPECT_GT(bmp.Pixels_ie48RGB(25, 50).r, 150 * 257);
}

// After matching, the EXIF thumbnail stays in the record as the reference that was used, 160 wide
// and cropped in height.
TEST_F(BridgeModule, AutoAdjustColorsUsesTheExifThumbnail) {
  tkfix::TKDNGOptions o;
  std::vector<uint8_t> dng = tkfix::TKMakeDNG(o);
  TMemoryStream ms(dng);
  TIEBitmap bmp;
  TIOParams p;
  p.RAW_AutoAdjustColors = true;
  bool abort = false;
  TProgressRec pr;
  pr.Aborting = &abort;
  IELibRawReadStream(ms, bmp, p, pr, false, false);
  ASSERT_FALSE(abort);
  ASSERT_TRUE(p.EXIF_Bitmap);
  EXPECT_EQ(p.EXIF_Bitmap->Width(), 160);
  EXPECT_LE(p.EXIF_Bitmap->Height(), 120); // cropped to the target's aspect (1.5: 106 rows)
  TRGB red = bmp.Pixels_ie24RGB(50, 100);
  EXPECT_GT(red.r, 150);
}

// The sensor data are cut off, so only the embedded JPEG can give an image. TImageIO loads the
// 1600 x 1067 preview, but the 640 x 480 one is too small and the load fails.
TEST_F(BridgeModule, FallbackToTheEmbeddedJpeg) {
  struct Case {
    int PW, PH;
    bool Loads;
  };
  for (Case c : {Case{1600, 1067, true}, Case{640, 480, false}}) {
    tkfix::TKDNGOptions o;
    o.PreviewWidth = c.PW;
    o.PreviewHeight = c.PH;
    o.CutSensorData = true;
    std::string f = Dir.File("cut.dng");
    ASSERT_TRUE(tkfix::TKWriteFile(f, tkfix::TKMakeDNG(o)));
    TImageIO io;
    EXPECT_EQ(io.LoadFromFileRAW(f), c.Loads) << c.PW;
    if (c.Loads) {
      EXPECT_EQ(io.IEBitmap()->Width(), 1600);
      EXPECT_EQ(io.IEBitmap()->Height(), 1067);
    }
  }
}

TEST_F(BridgeModule, ProbeAndThumbnailPath) {
  std::vector<uint8_t> dng = tkfix::TKMakeDNG({});
  TMemoryStream ms(dng);
  // The probe accepts the DNG and rejects 1000 bytes of 7.
  EXPECT_TRUE(IELibRawTryStream(ms));
  TMemoryStream junk(std::vector<uint8_t>(1000, 7));
  EXPECT_FALSE(IELibRawTryStream(junk));
  EXPECT_TRUE(IEDCRAWTryStream(ms));

  // the EXIF thumbnail first: the 160 x 120 thumbnail is the image
  TIEBitmap bmp;
  TIOParams p;
  // With the EXIF thumbnail requested, the 160 x 120 thumbnail becomes the image, and the flag is
  // still set after the read.
  p.SetRAW_GetExifThumbnail(true);
  bool abort = false;
  TProgressRec pr;
  pr.Aborting = &abort;
  TMemoryStream ms2(dng);
  IELibRawReadStream(ms2, bmp, p, pr, false, false);
  EXPECT_EQ(bmp.Width(), 160);
  EXPECT_EQ(bmp.Height(), 120);
  EXPECT_TRUE(p.RAW_GetExifThumbnail());
}

TEST_F(BridgeModule, LegacyEngineThumbnailRoutes) {
  SetRawEngine(ieenLegacy);
  struct Case {
    int ThumbW, ThumbH; // EXIF thumbnail (0: none)
    int W, H;           // expected image
  };
  // with an EXIF thumbnail it is the image; without one the decoder's embedded preview ("-e")
  for (Case c : {Case{160, 120, 160, 120}, Case{0, 0, 1600, 1067}}) {
    tkfix::TKDNGOptions o;
    o.ThumbWidth = c.ThumbW;
    o.ThumbHeight = c.ThumbH;
    o.PreviewWidth = 1600;
    o.PreviewHeight = 1067;
    TMemoryStream ms(tkfix::TKMakeDNG(o));
    TIEBitmap bmp;
    TIOParams p;
    p.SetRAW_GetExifThumbnail(true);
    bool abort = false;
    TProgressRec pr;
    pr.Aborting = &abort;
    IEDCRAWReadStream(ms, bmp, p, pr, false);
    EXPECT_FALSE(abort) << c.ThumbW;
    EXPECT_EQ(bmp.Width(), c.W) << c.ThumbW;
    EXPECT_EQ(bmp.Height(), c.H) << c.ThumbW;
    // Neither route leaves decoder options behind in RAW_ExtraParams.
    EXPECT_EQ(p.RAW_ExtraParams, "");
    EXPECT_TRUE(p.RAW_GetExifThumbnail());
  }
}

// Every file of the sample folder, decodable or not: the read ends with an image or the abort
// flag (or a clear exception), never a crash. The legacy engine takes the files LibRaw refuses
// (the others decode to large images the first pass already covers).
TEST_F(BridgeModule, EverySampleEndsCleanly) {
  // The manifest is tab-separated. A row whose seventh column starts with "no:" names, in its
  // first column, a file LibRaw refuses; only those files are also read with the legacy engine.
  std::set<std::string> refused;
  const std::vector<uint8_t> bytes =
      tktest::ReadFileBytes(tktest::SamplesRawDir() + "/MANIFEST.tsv");
  std::istringstream manifest(std::string(bytes.begin(), bytes.end()));
  for (std::string line; std::getline(manifest, line);) {
    std::vector<std::string> f;
    std::istringstream cols(line);
    for (std::string c; std::getline(cols, c, '\t');) f.push_back(c);
    if (f.size() > 6 && f[6].rfind("no:", 0) == 0) refused.insert(f[0]);
  }
  for (const auto& e : std::filesystem::directory_iterator(tktest::SamplesRawDir())) {
    // The manifest and the notes file are not images.
    if (e.path().extension() == ".tsv" || e.path().extension() == ".md") continue;
    for (bool legacy : {false, true}) {
      if (legacy && !refused.count(e.path().filename().string())) continue;
      TFileStream fs(e.path().string(), fmOpenRead);
      TIEBitmap bmp;
      TIOParams p;
      p.RAW_HalfSize = true;
      bool abort = false;
      TProgressRec pr;
      pr.Aborting = &abort;
      try {
        if (legacy)
          IEDCRAWReadStream(fs, bmp, p, pr, false);
        else
          IELibRawReadStream(fs, bmp, p, pr, false, false);
      } catch (const EIEException&) {
        abort = true;
      }
      EXPECT_TRUE(abort || (bmp.Width() > 0 && bmp.Height() > 0))
          << e.path() << " legacy " << legacy;
    }
  }
}

// Every real sample that this LibRaw decodes: size, camera, and pixels that are not blank.
TEST_F(BridgeModule, RealSamples) {
  struct Case {
    const char* File;
    int W, H;
    const char* Camera;
    const char* Make;
  };
  const Case cases[] = {
      {"Canon_CRW_0305.CRW", 2312, 1720, "Canon PowerShot G2", "Canon"},
      {"Nikon_sample.nef", 2012, 1324, "Nikon D1", "NIKON CORPORATION"},
      {"Kodak_DC0008L.KDC", 768, 512, "Kodak", "Eastman Kodak Company"},
      {"Kodak_P003908.KDC", 1301, 976, "Kodak", "Eastman Kodak Company"},
      {"Apple_TEST100.QTK", 640, 480, "Apple QuickTake 100", nullptr},
  };
  for (const Case& c : cases) {
    std::string f = tktest::SamplesRawDir() + "/" + c.File;
    // Samples that are not present are skipped without failing.
    if (!tktest::FileExists(f)) continue;
    TFileStream fs(f, fmOpenRead);
    TIEBitmap bmp;
    TIOParams p;
    bool abort = false;
    TProgressRec pr;
    pr.Aborting = &abort;
    IELibRawReadStream(fs, bmp, p, pr, false, false);
    ASSERT_FALSE(abort) << c.File;
    EXPECT_EQ(bmp.Width(), c.W) << c.File;
    EXPECT_EQ(bmp.Height(), c.H) << c.File;
    EXPECT_NE(p.RAW_Camera.find(c.Camera), std::string::npos) << c.File << ": " << p.RAW_Camera;
    if (c.Make) {
      EXPECT_EQ(p.EXIF_Make, c.Make) << c.File;
    }
    // not blank: the grey levels spread
    int lo = 255, hi = 0;
    for (int y = 0; y < bmp.Height(); y += 37) {
      const uint8_t* row = bmp.GetScanLine(y);
      for (int x = 0; x < bmp.Width() * 3; x += 31) {
        lo = std::min<int>(lo, row[x]);
        hi = std::max<int>(hi, row[x]);
      }
    }
    EXPECT_GT(hi - lo, 60) << c.File;
  }
}

// The date and exposure the files hold, as an independent reader reports them.
TEST_F(BridgeModule, RealSampleMetadataMatchesExiftool) {
  if (!tktest::HaveProgram("exiftool")) GTEST_SKIP();
  for (const char* file :
       {"Nikon_sample.nef", "Canon_CRW_0305.CRW", "Kodak_P003908.KDC", "Kodak_DC0008L.KDC"}) {
    std::string f = tktest::SamplesRawDir() + "/" + file;
    if (!tktest::FileExists(f)) continue;
    std::string out;
    tktest::RunCommand(
        "exiftool -s -d '%Y:%m:%d %H:%M:%S' -DateTimeOriginal -ExposureTime# '" + f + "'", &out);
    std::istringstream lines(out);
    std::string date, exposure;
    for (std::string line; std::getline(lines, line);) {
      // Each output line is "Name : value", and the value starts two characters after the first ":
      // ".
      auto colon = line.find(": ");
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 2);
      if (line.rfind("DateTimeOriginal", 0) == 0) date = value;
      if (line.rfind("ExposureTime", 0) == 0) exposure = value;
    }
    TFileStream fs(f, fmOpenRead);
    TIEBitmap bmp;
    TIOParams p;
    TProgressRec pr;
    // Read as a preview with no abort flag wired, since only the metadata are compared.
    IELibRawReadStream(fs, bmp, p, pr, true, false);
    if (!date.empty()) {
      EXPECT_EQ(p.EXIF_DateTime, date) << file;
    }
    // within a tenth of a stop: the CRW holds its exposure in two records that differ slightly
    ASSERT_FALSE(exposure.empty()) << file;
    // An exposure of t seconds is log2(1 / t) in APEX, so a tenth of a stop is a tolerance of 0.1.
    EXPECT_NEAR(p.EXIF_ShutterSpeedValue, std::log2(1.0 / std::stod(exposure)), 0.1) << file;
  }
}

} // namespace
