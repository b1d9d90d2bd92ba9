// The parameter record: defaults, couplings, resets, copying, loading hints, bit depth and the
// JPEG marker list.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "imageio/iebitmap.h"
#include "imageio/iefformat.h"
#include "imageio/ioparams.h"

namespace {

// Copies the characters of s into a byte vector, including any embedded NUL bytes, because
// std::string carries its own length. Tests use it to build and compare marker, XMP and IPTC
// payloads.
std::vector<uint8_t> Bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

// Passes the data pointer and the size explicitly, so strings built with an explicit length such
// as kExif keep their NUL bytes in the stored marker. The size is narrowed to int to match
// AddMarker.
void AddMarker(TIEMarkerList& l, uint8_t Type, const std::string& Data) {
  l.AddMarker(Type, Data.data(), int(Data.size()));
}

// Reads marker i's payload back as a std::string built from the byte range, so embedded zeros
// survive and comparisons against kExif-based strings work.
std::string MarkerText(const TIEMarkerList& l, int i) {
  const auto& d = l.MarkerData(i);
  return std::string(d.begin(), d.end());
}

// The length 10 is passed explicitly because the literal contains NUL bytes that the const char*
// constructor would stop at. ResetEXIF and Sort are expected to recognise this payload as EXIF
// when it sits in an APP1 marker.
const std::string kExif("Exif\0\0II*\0", 10);

// Restores the process-wide parameter defaults when a test changed them.
struct DefaultsGuard {
  // Copies the process-wide defaults at construction. A guard declared before a test edits
  // IOParamDefaults() therefore holds the original values, and the destructor writes them back
  // even if an assertion ends the test early.
  TIOParamDefaults saved = IOParamDefaults();
  ~DefaultsGuard() { IOParamDefaults() = saved; }
};

// A parameter owner whose ParamsOwnerBitmap either returns bmp or throws when fail is set. This
// lets tests check how a record sizes itself when its owner has an image, has none, or cannot
// report one.
class FakeComponent : public TIEParamsOwner {
public:
  TIEBitmap* bmp = nullptr;
  bool fail = false;
  TIEBitmap* ParamsOwnerBitmap() override {
    if (fail) throw std::runtime_error("no image");
    return bmp;
  }
};

// Computes today's local calendar date as a serial day count, the form the TGA_Date default is
// compared against with EXPECT_DOUBLE_EQ.
double ExpectedToday() {
  using namespace std::chrono;
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  // Days from 1899-12-30 computed by the civil calendar through mktime on both dates.
  std::tm a{}, b{};
  // Both dates are set at noon and converted with timegm, which reads the fields as UTC. Their
  // difference is then free of local offsets and daylight-saving shifts.
  a.tm_year = t.tm_year, a.tm_mon = t.tm_mon, a.tm_mday = t.tm_mday, a.tm_hour = 12;
  b.tm_year = 70, b.tm_mon = 0, b.tm_mday = 1, b.tm_hour = 12;
  // The timegm values of the two noons differ by a whole number of days. Rounding turns the
  // quotient into an exact count; for example, a date one day after the base gives 86400 / 86400 =
  // 1, which becomes 25570.
  const double since1970 = std::round(std::difftime(timegm(&a), timegm(&b)) / 86400.0);
  return since1970 + 25569.0; // 1970-01-01 is day 25569
}

} // namespace

// ---- Creation and defaults ----

TEST(Params, NewRecordAttachedToNothingHasTheDefaults) {
  // A record built without an owner has no image to size from, so Width and Height read 0 while
  // the other fields take the documented defaults.
  TIOParams p;
  EXPECT_EQ(p.Width(), 0);
  EXPECT_EQ(p.Height(), 0);
  EXPECT_EQ(p.DpiX(), 300);
  EXPECT_EQ(p.DpiY(), 300);
  EXPECT_EQ(p.BitsPerSample, 8);
  EXPECT_EQ(p.SamplesPerPixel, 3);
  EXPECT_TRUE(p.GetMetaData);
  EXPECT_FALSE(p.GetThumbnail());
  EXPECT_DOUBLE_EQ(p.RAW_Gamma, 2.222);
  EXPECT_DOUBLE_EQ(p.RAW_GammaToeSlope, 4.5);
  EXPECT_TRUE(p.RAW_AutoBright);
  EXPECT_TRUE(p.RAW_QuickInterpolate);
  EXPECT_TRUE(p.RAW_FallbackToEmbeddedJpeg);
  EXPECT_EQ(p.RAW_OutputColorSpace, iercsSRGB);
  EXPECT_EQ(p.RAW_EmbeddedJpegMinWidth, 800);
  EXPECT_EQ(p.JPEG_Quality, 80);
  EXPECT_EQ(p.TIFF_JPEGQuality, 80);
  EXPECT_EQ(p.PNG_Compression, 5);
  EXPECT_EQ(p.GIF_Version, "GIF89a");
  // The default date depends on the day the test runs, so the expectation is recomputed rather
  // than written as a constant.
  EXPECT_DOUBLE_EQ(p.TGA_Date, ExpectedToday());
  // Resolution fields of EXIF are unset even though DpiX was set through its coupling.
  EXPECT_EQ(p.EXIF_XResolution(), 0);
  EXPECT_EQ(p.EXIF_Orientation(), 0);
  EXPECT_EQ(p.TIFF_Orientation(), 1); // no orientation recorded reads as top-left
}

TEST(Params, SizeComesFromTheAttachedImageAndResolutionOnlyFromDefaults) {
  TIEBitmap bmp(37, 21, ie24RGB);
  // A record attached to a bitmap reads its size from that bitmap. The constructor does not copy
  // the size into LoadToWidth, unlike SetWidth below.
  TIOParams onBitmap(&bmp);
  EXPECT_EQ(onBitmap.Width(), 37);
  EXPECT_EQ(onBitmap.Height(), 21);
  EXPECT_EQ(onBitmap.LoadToWidth, 0);
  // After SetDpi(72), SetDefaultParams on a bitmap-attached record leaves the resolution alone.
  // The component-owned record below returns to 300 instead.
  onBitmap.SetDpi(72);
  onBitmap.SetDefaultParams();
  EXPECT_EQ(onBitmap.DpiX(), 72); // a record on an image keeps the image's resolution

  FakeComponent comp;
  comp.bmp = &bmp;
  // With a component owner, the size comes through ParamsOwnerBitmap, here the same 37x21 bitmap.
  TIOParams onComponent(&comp);
  EXPECT_EQ(onComponent.Width(), 37);
  onComponent.SetDpi(72);
  onComponent.SetDefaultParams();
  EXPECT_EQ(onComponent.DpiX(), 300);

  comp.fail = true; // an owner that cannot tell its size
  // The exception thrown by the owner does not escape SetDefaultParams; the size simply falls back
  // to 0x0.
  onComponent.SetDefaultParams();
  EXPECT_EQ(onComponent.Width(), 0);
  EXPECT_EQ(onComponent.Height(), 0);
  // An owner that returns a null bitmap is treated like one that fails: the size stays 0.
  comp.bmp = nullptr;
  comp.fail = false;
  onComponent.SetDefaultParams();
  EXPECT_EQ(onComponent.Width(), 0);
}

TEST(Params, SetDefaultParamsTakesTheProcessDefaultsAndEmptiesEverything) {
  // The guard must be constructed before the edits below so that its saved copy holds the
  // untouched defaults.
  DefaultsGuard guard;
  auto& d = IOParamDefaults();
  // Records read these process defaults when they are created or reset. The checks below show that
  // coupled fields follow them too: both orientation flags come from EnableAdjustOrientation, and
  // TIFF_JPEGQuality comes from JPEG_Quality.
  d.EnableAdjustOrientation = true;
  d.RAW_HalfSize = true;
  d.RAW_Interpolation = ieRAWInterpolationAHD;
  d.RAW_EmbeddedJpegMinWidth = 640;
  d.RAW_EmbeddedJpegLoading = ierlWIC;
  d.RAW_AutoAdjustColors = true;
  d.JPEG_Quality = 93;
  d.JPEG_DCTMethod = ioJPEG_FLOAT;
  d.JPEG_Scale = ioJPEG_HALF;

  TIOParams p;
  p.RAW_Camera = "Cam X";
  p.RAW_ExtraParams = "-w";
  p.Dict["k"] = "v";
  p.InitColorMap(4);
  AddMarker(p.JPEG_MarkerList, 0xE2, "ICC_PROFILE");
  p.PNG_TextKeys = {"a"};
  p.InputICCProfile = {1, 2};
  p.XMP_Info = {1};
  p.IPTC_Info.Items.push_back({2, 5, {1}});
  p.EXIF_Make = "M";
  // One call both reloads the process defaults and empties all collected data: strings, the
  // dictionary, the palette, markers, profiles and IPTC items.
  p.SetDefaultParams();

  EXPECT_TRUE(p.EnableAdjustOrientation());
  EXPECT_TRUE(p.TIFF_EnableAdjustOrientation);
  EXPECT_TRUE(p.JPEG_EnableAdjustOrientation);
  EXPECT_TRUE(p.RAW_HalfSize);
  EXPECT_EQ(p.RAW_Interpolation, ieRAWInterpolationAHD);
  EXPECT_EQ(p.RAW_EmbeddedJpegMinWidth, 640);
  EXPECT_EQ(p.RAW_EmbeddedJpegLoading, ierlWIC);
  EXPECT_TRUE(p.RAW_AutoAdjustColors);
  EXPECT_EQ(p.JPEG_Quality, 93);
  EXPECT_EQ(p.TIFF_JPEGQuality, 93);
  EXPECT_EQ(p.JPEG_DCTMethod, ioJPEG_FLOAT);
  EXPECT_EQ(p.JPEG_Scale, ioJPEG_HALF);
  EXPECT_TRUE(p.RAW_Camera.empty());
  EXPECT_TRUE(p.RAW_ExtraParams.empty());
  EXPECT_TRUE(p.Dict.empty());
  // Resetting frees the palette, so the pointer is null and the count is zero, not an empty
  // buffer.
  EXPECT_EQ(p.ColorMap(), nullptr);
  EXPECT_EQ(p.ColorMapCount(), 0);
  EXPECT_EQ(p.JPEG_MarkerList.Count(), 0);
  EXPECT_TRUE(p.PNG_TextKeys.empty());
  EXPECT_TRUE(p.InputICCProfile.empty());
  EXPECT_TRUE(p.XMP_Info.empty());
  EXPECT_EQ(p.IPTC_Info.Count(), 0);
  EXPECT_TRUE(p.EXIF_Make.empty());
}

TEST(Params, ExifFieldsStartUnset) {
  // Unset numeric EXIF fields mostly read -1. BrightnessValue and MaxApertureValue read -1000, and
  // resolution unit, ISO, GPS parts and YCbCrPositioning read 0. CheckHasEXIFData later compares
  // against these values.
  TIOParams p;
  EXPECT_FALSE(p.EXIF_HasEXIFData);
  EXPECT_EQ(p.EXIF_ExposureTime, -1);
  EXPECT_EQ(p.EXIF_FocalLength, -1);
  EXPECT_EQ(p.EXIF_BrightnessValue, -1000);
  EXPECT_EQ(p.EXIF_MaxApertureValue, -1000);
  EXPECT_EQ(p.EXIF_Flash, -1);
  EXPECT_EQ(p.EXIF_ResolutionUnit, 0);
  EXPECT_EQ(p.EXIF_ISOSpeedRatings[0], 0);
  EXPECT_EQ(p.EXIF_GPSLatitudeDegrees, 0);
  EXPECT_EQ(p.EXIF_XPRating, -1);
  EXPECT_EQ(p.EXIF_WhitePoint[1], -1);
  EXPECT_EQ(p.EXIF_PrimaryChromaticities[5], -1);
  EXPECT_EQ(p.EXIF_ReferenceBlackWhite[0], -1);
  EXPECT_EQ(p.EXIF_SubjectArea[3], -1);
  EXPECT_EQ(p.EXIF_DigitalZoomRatio, -1);
  EXPECT_EQ(p.EXIF_SceneCaptureType, -1);
  EXPECT_EQ(p.EXIF_YCbCrPositioning, 0);
  EXPECT_EQ(p.EXIF_GPSDOP, 0);
  EXPECT_EQ(p.EXIF_GPSDestBearing, 0);
  EXPECT_TRUE(p.EXIF_XPTitle.empty());
  EXPECT_TRUE(p.EXIF_UserComment.empty());
  EXPECT_EQ(p.EXIF_Bitmap, nullptr);
}

// ---- Couplings ----

TEST(Params, CouplingsFollowTheTable) {
  TIOParams p;
  // SetWidth and SetHeight also write LoadToWidth and LoadToHeight.
  p.SetWidth(640);
  p.SetHeight(480);
  EXPECT_EQ(p.LoadToWidth, 640);
  EXPECT_EQ(p.LoadToHeight, 480);

  // Resolution is coupled both ways: the DPI setters write the EXIF resolutions, and the EXIF
  // setters write the integer DPI.
  p.SetDpiX(150);
  p.SetDpiY(96);
  EXPECT_DOUBLE_EQ(p.EXIF_XResolution(), 150.0);
  EXPECT_DOUBLE_EQ(p.EXIF_YResolution(), 96.0);
  p.SetDpi(200);
  EXPECT_EQ(p.DpiX(), 200);
  EXPECT_EQ(p.DpiY(), 200);
  EXPECT_DOUBLE_EQ(p.EXIF_YResolution(), 200.0);

  // Converting the EXIF resolution to DPI truncates toward zero, so 299.7 becomes 299 while the
  // EXIF field keeps the fraction.
  p.SetEXIF_XResolution(299.7);
  EXPECT_EQ(p.DpiX(), 299); // truncated
  EXPECT_DOUBLE_EQ(p.EXIF_XResolution(), 299.7);
  p.SetEXIF_YResolution(1e30); // hostile value: no overflow of the integer
  // A value above the int range is clamped to the largest int rather than wrapped.
  EXPECT_EQ(p.DpiY(), 2147483647);

  // One image index and one image count feed both the TIFF and the GIF fields.
  p.SetImageIndex(3);
  EXPECT_EQ(p.TIFF_ImageIndex, 3);
  EXPECT_EQ(p.GIF_ImageIndex, 3);
  p.SetImageCount(7);
  EXPECT_EQ(p.TIFF_ImageCount, 7);
  EXPECT_EQ(p.GIF_ImageCount, 7);

  // The GetThumbnail setter writes both the JPEG and the RAW flags.
  p.SetGetThumbnail(true);
  EXPECT_TRUE(p.JPEG_GetExifThumbnail());
  EXPECT_TRUE(p.RAW_GetExifThumbnail());
  p.SetGetThumbnail(false);
  p.SetRAW_GetExifThumbnail(true); // plain: sets only itself
  // Reading GetThumbnail follows only the JPEG flag: with RAW true and JPEG false it reads false,
  // and setting JPEG true makes it read true.
  EXPECT_FALSE(p.GetThumbnail());
  p.SetJPEG_GetExifThumbnail(true);
  EXPECT_TRUE(p.GetThumbnail());

  p.SetEnableAdjustOrientation(true);
  EXPECT_TRUE(p.TIFF_EnableAdjustOrientation);
  EXPECT_TRUE(p.JPEG_EnableAdjustOrientation);
  p.JPEG_EnableAdjustOrientation = false; // plain field
  // The getter does not depend on the JPEG field, so clearing that field leaves the combined value
  // true.
  EXPECT_TRUE(p.EnableAdjustOrientation());

  // The EXIF and TIFF orientations mirror each other whichever one is set.
  p.SetEXIF_Orientation(6);
  EXPECT_EQ(p.TIFF_Orientation(), 6);
  p.SetTIFF_Orientation(3);
  EXPECT_EQ(p.EXIF_Orientation(), 3);
}

TEST(Params, UserWhiteBalanceIgnoresIndicesOutsideZeroToThree) {
  TIOParams p;
  // Only indices 0 to 3 are stored; each slot here gets 1.5 + i.
  for (int i = 0; i < 4; ++i) p.SetRAW_UserWhiteBalance(i, 1.5 + i);
  // Out-of-range writes at 4 and -1 are ignored and leave the four slots unchanged, and
  // out-of-range reads return 0.
  p.SetRAW_UserWhiteBalance(4, 9);
  p.SetRAW_UserWhiteBalance(-1, 9);
  for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(p.GetRAW_UserWhiteBalance(i), 1.5 + i);
  EXPECT_EQ(p.GetRAW_UserWhiteBalance(-1), 0);
  EXPECT_EQ(p.GetRAW_UserWhiteBalance(4), 0);
}

TEST(Params, GpsViewsCombineDegreesMinutesSecondsWithTheirSign) {
  // Decimal degrees are degrees + minutes/60 + seconds/3600, negated for an S or W reference. For
  // example, 45 + 30/60 + 36/3600 = 45.51, which becomes -45.51 for S. Longitude 9 + 15/60 = 9.25
  // uses 0 seconds.
  TIOParams p;
  p.EXIF_GPSLatitudeDegrees = 45;
  p.EXIF_GPSLatitudeMinutes = 30;
  p.EXIF_GPSLatitudeSeconds = 36;
  p.EXIF_GPSLatitudeRef = "S";
  p.EXIF_GPSLongitudeDegrees = 9;
  p.EXIF_GPSLongitudeMinutes = 15;
  p.EXIF_GPSLongitudeRef = "E";
  EXPECT_NEAR(p.EXIF_GPSLatitude(), -45.51, 1e-12);
  EXPECT_NEAR(p.EXIF_GPSLongitude(), 9.25, 1e-12);
  p.EXIF_GPSLongitudeRef = "W";
  EXPECT_NEAR(p.EXIF_GPSLongitude(), -9.25, 1e-12);
}

// ---- Resets ----

TEST(Params, ResetInfoClearsDeliveredInformationAndKeepsOptions) {
  TIOParams p;
  // These option fields must survive ResetInfo, while everything a loader would fill in (camera,
  // EXIF, comments, text, XMP, ICC, IPTC, thumbnail) must be cleared.
  p.RAW_Gamma = 1.8;
  p.RAW_UseCameraWB = true;
  p.JPEG_Quality = 55;
  p.TIFF_Compression = ioTIFF_LZW;
  p.SetRAW_UserWhiteBalance(2, 1.25);
  p.RAW_Camera = "Maker Model";
  p.EXIF_Make = "Maker";
  p.EXIF_HasEXIFData = true;
  p.EXIF_XPTitle = L"t";
  p.SetEXIF_Orientation(8);
  p.EXIF_Tags.push_back({271, 2, 6, Bytes("Maker")});
  p.EXIF_TagNumbers = {271};
  p.EXIF_MakerNote.Block = {1, 2, 3};
  // EXIF_Bitmap owns its thumbnail through unique_ptr, so clearing it releases the image.
  p.EXIF_Bitmap = std::make_unique<TIEBitmap>(4, 4, ie24RGB);
  p.GIF_Comments = {"c"};
  p.PNG_TextKeys = {"k"};
  p.PNG_TextValues = {"v"};
  p.TIFF_DocumentName = "doc";
  p.TIFF_ImageDescription = "desc";
  p.TIFF_PageName = "page";
  p.TGA_Author = "a";
  p.TGA_Descriptor = "d";
  p.TGA_ImageName = "n";
  p.PXM_Comments = {"x"};
  p.XMP_Info = Bytes("<x/>");
  p.InputICCProfile = {9};
  p.ImagingAnnot = {1};
  p.IPTC_Info.Items.push_back({2, 120, Bytes("cap")});

  // Without an argument, every kind of information is reset.
  p.ResetInfo();

  EXPECT_DOUBLE_EQ(p.RAW_Gamma, 1.8);
  EXPECT_TRUE(p.RAW_UseCameraWB);
  EXPECT_EQ(p.JPEG_Quality, 55);
  EXPECT_EQ(p.TIFF_Compression, ioTIFF_LZW);
  // User white balance counts as an option, while RAW_Camera counts as delivered information.
  EXPECT_DOUBLE_EQ(p.GetRAW_UserWhiteBalance(2), 1.25);
  EXPECT_TRUE(p.RAW_Camera.empty());
  EXPECT_TRUE(p.EXIF_Make.empty());
  EXPECT_FALSE(p.EXIF_HasEXIFData);
  EXPECT_TRUE(p.EXIF_XPTitle.empty());
  // The orientation returns to 0, which TIFF_Orientation reads as 1.
  EXPECT_EQ(p.EXIF_Orientation(), 0);
  EXPECT_TRUE(p.EXIF_Tags.empty());
  EXPECT_TRUE(p.EXIF_TagNumbers.empty());
  EXPECT_TRUE(p.EXIF_MakerNote.Empty());
  EXPECT_EQ(p.EXIF_Bitmap, nullptr);
  EXPECT_TRUE(p.GIF_Comments.empty());
  EXPECT_TRUE(p.PNG_TextKeys.empty());
  EXPECT_TRUE(p.PNG_TextValues.empty());
  EXPECT_TRUE(p.TIFF_DocumentName.empty() && p.TIFF_ImageDescription.empty() &&
              p.TIFF_PageName.empty());
  EXPECT_TRUE(p.TGA_Author.empty() && p.TGA_Descriptor.empty() && p.TGA_ImageName.empty());
  EXPECT_TRUE(p.PXM_Comments.empty());
  EXPECT_TRUE(p.XMP_Info.empty());
  EXPECT_TRUE(p.InputICCProfile.empty());
  EXPECT_TRUE(p.ImagingAnnot.empty());
  EXPECT_EQ(p.IPTC_Info.Count(), 0);
}

TEST(Params, ResetInfoOfOneKindTouchesOnlyThatKind) {
  TIOParams p;
  p.XMP_Info = {1};
  p.EXIF_Make = "M";
  p.RAW_Camera = "C";
  p.InputICCProfile = {1};
  // IERI turns one kind into a set bit. Here only the XMP block is cleared; EXIF, camera and ICC
  // data stay.
  p.ResetInfo(IERI(ierXMP));
  EXPECT_TRUE(p.XMP_Info.empty());
  EXPECT_EQ(p.EXIF_Make, "M");
  EXPECT_EQ(p.RAW_Camera, "C");
  EXPECT_EQ(p.InputICCProfile.size(), 1u);
  // RAW_Camera belongs to the other-text-metadata kind, not to EXIF.
  p.ResetInfo(IERI(ierOtherTextMeta));
  EXPECT_TRUE(p.RAW_Camera.empty());
  EXPECT_EQ(p.EXIF_Make, "M");
}

TEST(Params, ResetInfoKeepsIccMarkersUnlessIccIsResetToo) {
  // Each case gives an item set and the number of markers that should remain out of the five added
  // below.
  struct Case {
    const char* name;
    TIEResetInfoItems items;
    int expectedCount;
  } cases[] = {
      {"markers alone keep APP2", IERI(ierJPEGMarkers), 2},
      {"markers and ICC clear all", IERI(ierJPEGMarkers) | IERI(ierICC), 0},
      {"empty set means all kinds", 0, 0},
      {"ICC alone keeps every marker", IERI(ierICC), 5},
  };
  // Every case starts from a fresh record with two APP2 markers and three of other codes.
  // Resetting markers alone leaves 2, which shows the APP2 ones are kept, and resetting ICC alone
  // leaves all 5.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIOParams p;
    AddMarker(p.JPEG_MarkerList, 0xE1, "http://ns.adobe.com/xap/1.0/");
    AddMarker(p.JPEG_MarkerList, 0xE2, "ICC_PROFILE\0\1\2a");
    AddMarker(p.JPEG_MarkerList, 0xED, "Photoshop 3.0");
    AddMarker(p.JPEG_MarkerList, 0xE2, "ICC_PROFILE\0\2\2b");
    AddMarker(p.JPEG_MarkerList, 0xFE, "comment");
    p.ResetInfo(c.items);
    ASSERT_EQ(p.JPEG_MarkerList.Count(), c.expectedCount);
    // The type check runs only in the case that keeps two markers, confirming that the survivors
    // are APP2.
    for (int i = 0; i < p.JPEG_MarkerList.Count() && c.expectedCount == 2; ++i)
      EXPECT_EQ(p.JPEG_MarkerList.MarkerType(i), 0xE2);
  }
}

TEST(Params, ResetExifRemovesOnlyTheFirstExifApp1) {
  // Only the first APP1 whose payload starts with the EXIF header is removed. The earlier APP1
  // with different text does not match, a later EXIF APP1 survives, and an EXIF payload under APP0
  // does not count.
  TIOParams p;
  AddMarker(p.JPEG_MarkerList, 0xE1, "http://ns.adobe.com/xap/1.0/");
  AddMarker(p.JPEG_MarkerList, 0xE1, kExif);
  // std::string concatenation keeps kExif's NUL bytes, so this payload still starts with the full
  // header.
  AddMarker(p.JPEG_MarkerList, 0xE1, kExif + "second");
  AddMarker(p.JPEG_MarkerList, 0xE0, kExif); // not APP1
  p.ResetEXIF();
  // The remaining markers keep their original relative order.
  ASSERT_EQ(p.JPEG_MarkerList.Count(), 3);
  EXPECT_EQ(MarkerText(p.JPEG_MarkerList, 0), "http://ns.adobe.com/xap/1.0/");
  EXPECT_EQ(MarkerText(p.JPEG_MarkerList, 1), kExif + "second");
  EXPECT_EQ(p.JPEG_MarkerList.MarkerType(2), 0xE0);
}

// ---- EXIF presence ----

TEST(Params, CheckHasExifDataNeedsFiveCountedItems) {
  // Make, Model, DateTime and FocalLength count as four items, and ISO and exposure time add
  // nothing, so the flag stays false; a fifth counted item is required.
  TIOParams p;
  p.EXIF_Make = "Maker";
  p.EXIF_Model = "Model";
  p.EXIF_DateTime = "2024:01:02 03:04:05";
  p.EXIF_FocalLength = 50;
  p.EXIF_ISOSpeedRatings[0] = 200; // not counted
  p.EXIF_ExposureTime = 0.01;      // not counted
  p.CheckHasEXIFData();
  EXPECT_FALSE(p.EXIF_HasEXIFData);

  using Setter = void (*)(TIOParams&);
  // Each case adds one field to the same four-item base. The flag is expected to become true only
  // when that field counts as a fifth item.
  struct Case {
    const char* name;
    Setter set;
    bool counts;
  } cases[] = {
      {"software", [](TIOParams& q) { q.EXIF_Software = "s"; }, true},
      {"lens make", [](TIOParams& q) { q.EXIF_LensMake = "s"; }, true},
      {"lens model", [](TIOParams& q) { q.EXIF_LensModel = "s"; }, true},
      {"lens serial", [](TIOParams& q) { q.EXIF_LensSerialNumber = "s"; }, true},
      {"artist", [](TIOParams& q) { q.EXIF_Artist = "s"; }, true},
      {"35mm focal length", [](TIOParams& q) { q.EXIF_FocalLengthIn35mmFilm = 75; }, true},
      {"35mm focal length 0", [](TIOParams& q) { q.EXIF_FocalLengthIn35mmFilm = 0; }, false},
      {"metering mode", [](TIOParams& q) { q.EXIF_MeteringMode = 5; }, true},
      {"latitude", [](TIOParams& q) { q.EXIF_GPSLatitudeDegrees = 12; }, true},
      {"latitude below one degree", [](TIOParams& q) { q.EXIF_GPSLatitudeMinutes = 30; }, false},
      {"latitude -1",
       [](TIOParams& q) {
         q.EXIF_GPSLatitudeDegrees = 1;
         q.EXIF_GPSLatitudeRef = "S";
       },
       false},
      {"longitude", [](TIOParams& q) { q.EXIF_GPSLongitudeDegrees = 7; }, true},
      {"max aperture", [](TIOParams& q) { q.EXIF_MaxApertureValue = 0; }, true},
      {"aperture", [](TIOParams& q) { q.EXIF_ApertureValue = 2.8; }, true},
      {"white balance", [](TIOParams& q) { q.EXIF_WhiteBalance = 1; }, false},
      {"description", [](TIOParams& q) { q.EXIF_ImageDescription = "d"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TIOParams q;
    q.EXIF_Make = "Maker";
    q.EXIF_Model = "Model";
    q.EXIF_DateTime = "2024:01:02 03:04:05";
    q.EXIF_FocalLength = 50;
    // A latitude of 12 degrees counts, but 0.5 degrees (30 minutes) and -1 (1 degree south) do
    // not. MaxApertureValue 0 counts because its unset value is -1000, while white balance and
    // description never count.
    c.set(q);
    q.CheckHasEXIFData();
    EXPECT_EQ(q.EXIF_HasEXIFData, c.counts);
  }

  // Focal length 0.4 rounds to 0 and does not count; an already true flag stays true.
  TIOParams r;
  // The chained assignment sets four counted strings; focal length 0.4 rounds to 0 and adds
  // nothing, so the total stays at four.
  r.EXIF_Make = r.EXIF_Model = r.EXIF_Software = r.EXIF_Artist = "x";
  r.EXIF_FocalLength = 0.4;
  r.CheckHasEXIFData();
  EXPECT_FALSE(r.EXIF_HasEXIFData);
  // CheckHasEXIFData only sets the flag and never clears it, even when the count drops below five.
  r.EXIF_HasEXIFData = true;
  r.EXIF_Make.clear();
  r.CheckHasEXIFData();
  EXPECT_TRUE(r.EXIF_HasEXIFData);
}

// ---- Copy and palette ----

TEST(Params, AssignCopiesEveryFieldButNotTheAttachment) {
  // The two owners have different sizes, which shows that Assign leaves dst attached to its own
  // image.
  TIEBitmap ownerA(10, 10, ie24RGB);
  TIEBitmap ownerB(20, 30, ie24RGB);
  TIOParams src(&ownerA);
  src.FileName = L"photo.cr2";
  src.FileType = ioRAW;
  src.SetWidth(4000);
  src.SetDpi(240);
  src.SetImageIndex(2);
  src.SetGetThumbnail(true);
  src.SetEnableAdjustOrientation(true);
  src.SetEXIF_Orientation(6);
  src.RAW_Gamma = 1.0;
  src.SetRAW_UserWhiteBalance(3, 2.5);
  src.RAW_Camera = "Maker Model";
  src.JPEG_Quality = 42;
  AddMarker(src.JPEG_MarkerList, 0xE1, kExif);
  src.PNG_TextKeys = {"Title"};
  src.GIF_Comments = {"hello"};
  src.PXM_Comments = {"pxm"};
  src.TGA_Date = 1234;
  src.EXIF_Make = "Maker";
  src.EXIF_GPSVersionID = "2.2.0.0";
  src.EXIF_XPTitle = L"Title";
  src.EXIF_SubjectArea[2] = 17;
  src.EXIF_TagNumbers = {33434};
  src.EXIF_MakerNote.Block = {7, 7};
  src.IPTC_Info.Items.push_back({2, 120, Bytes("caption")});
  src.Dict["key"] = "value";
  src.InputICCProfile = {1, 2, 3};
  const TRGB pal[2] = {CreateRGB(1, 2, 3), CreateRGB(4, 5, 6)};
  // InitColorMap copies the two given entries into a buffer that the record owns.
  src.InitColorMap(2, pal);
  src.EXIF_Bitmap = std::make_unique<TIEBitmap>(3, 2, ie24RGB);
  src.EXIF_Bitmap->SetPixels(1, 1, CreateRGB(9, 8, 7));

  TIOParams dst(&ownerB);
  // Assign copies values along with their coupled fields, so LoadToWidth, the thumbnail flags and
  // the orientation mirrors all arrive set.
  dst.Assign(src);
  EXPECT_EQ(dst.FileName, L"photo.cr2");
  EXPECT_EQ(dst.FileType, ioRAW);
  EXPECT_EQ(dst.Width(), 4000);
  EXPECT_EQ(dst.LoadToWidth, 4000);
  EXPECT_EQ(dst.DpiY(), 240);
  EXPECT_EQ(dst.GIF_ImageIndex, 2);
  EXPECT_TRUE(dst.RAW_GetExifThumbnail());
  EXPECT_TRUE(dst.JPEG_EnableAdjustOrientation);
  EXPECT_EQ(dst.TIFF_Orientation(), 6);
  EXPECT_DOUBLE_EQ(dst.RAW_Gamma, 1.0);
  EXPECT_DOUBLE_EQ(dst.GetRAW_UserWhiteBalance(3), 2.5);
  EXPECT_EQ(dst.RAW_Camera, "Maker Model");
  EXPECT_EQ(dst.JPEG_Quality, 42);
  EXPECT_EQ(dst.JPEG_MarkerList.Count(), 1);
  EXPECT_EQ(dst.PNG_TextKeys, src.PNG_TextKeys);
  EXPECT_EQ(dst.GIF_Comments, src.GIF_Comments);
  EXPECT_EQ(dst.PXM_Comments, src.PXM_Comments);
  EXPECT_EQ(dst.TGA_Date, 1234);
  EXPECT_EQ(dst.EXIF_Make, "Maker");
  EXPECT_EQ(dst.EXIF_GPSVersionID, "2.2.0.0");
  EXPECT_EQ(dst.EXIF_XPTitle, L"Title");
  EXPECT_EQ(dst.EXIF_SubjectArea[2], 17);
  EXPECT_EQ(dst.EXIF_TagNumbers, src.EXIF_TagNumbers);
  EXPECT_EQ(dst.EXIF_MakerNote.Block, src.EXIF_MakerNote.Block);
  ASSERT_EQ(dst.IPTC_Info.Count(), 1);
  EXPECT_EQ(dst.IPTC_Info.Items[0].Data, Bytes("caption"));
  EXPECT_EQ(dst.Dict.at("key"), "value");
  EXPECT_EQ(dst.InputICCProfile, src.InputICCProfile);

  // Palette and thumbnail are independent copies.
  ASSERT_EQ(dst.ColorMapCount(), 2);
  // Different buffer addresses show the palette was deep-copied; the thumbnail check below shows
  // the same for the bitmap.
  EXPECT_NE(dst.ColorMap(), src.ColorMap());
  EXPECT_EQ(dst.ColorMap()[1], pal[1]);
  ASSERT_NE(dst.EXIF_Bitmap, nullptr);
  EXPECT_NE(dst.EXIF_Bitmap.get(), src.EXIF_Bitmap.get());
  EXPECT_EQ(dst.EXIF_Bitmap->Width(), 3);
  EXPECT_EQ(dst.EXIF_Bitmap->GetPixels(1, 1), CreateRGB(9, 8, 7));
  // Changing src's palette and releasing its thumbnail after the copy must not affect dst.
  src.ColorMap()[1] = CreateRGB(0, 0, 0);
  src.EXIF_Bitmap.reset();
  EXPECT_EQ(dst.ColorMap()[1], pal[1]);

  // The attachment stays: the defaults take the size of dst's own image.
  dst.SetDefaultParams();
  EXPECT_EQ(dst.Width(), 20);
  EXPECT_EQ(dst.Height(), 30);

  // Assigning a record without thumbnail or palette removes them.
  TIOParams empty;
  dst.Assign(empty);
  EXPECT_EQ(dst.EXIF_Bitmap, nullptr);
  EXPECT_EQ(dst.ColorMapCount(), 0);
}

TEST(Params, ColorMapIsAllocatedCopiedAndFreed) {
  TIOParams p;
  const TRGB pal[3] = {CreateRGB(1, 1, 1), CreateRGB(2, 2, 2), CreateRGB(3, 3, 3)};
  p.InitColorMap(2, pal); // only the first count entries
  ASSERT_EQ(p.ColorMapCount(), 2);
  EXPECT_EQ(p.ColorMap()[1], pal[1]);
  // Re-initialising replaces the previous map with a new one of the new size, whose entries are
  // writable through ColorMap().
  p.InitColorMap(256);
  EXPECT_EQ(p.ColorMapCount(), 256);
  p.ColorMap()[255] = pal[2];
  // A negative count is treated as zero: the map is freed and the pointer becomes null.
  p.InitColorMap(-5);
  EXPECT_EQ(p.ColorMapCount(), 0);
  EXPECT_EQ(p.ColorMap(), nullptr);
  p.InitColorMap(1);
  // FreeColorMap releases a live map and resets both the pointer and the count.
  p.FreeColorMap();
  EXPECT_EQ(p.ColorMap(), nullptr);
  EXPECT_EQ(p.ColorMapCount(), 0);
}

// ---- Loading hints and bit depth ----

TEST(Params, OptimizeLoadingParamsForDisplaySizes) {
  DefaultsGuard guard;
  // The DCT method is set in the process defaults to show that OptimizeLoadingParams takes it from
  // there rather than choosing one.
  IOParamDefaults().JPEG_DCTMethod = ioJPEG_IFAST;
  TIOParams p;
  // A 160x120 target enables half-size RAW decoding and scaled loading of the embedded JPEG, with
  // its minimum size set to the target. It also enables auto-scaled import with JPEG scale
  // auto-calculation, and sets the load size.
  p.OptimizeLoadingParams(160, 120, true);
  EXPECT_FALSE(p.GetThumbnail());
  EXPECT_FALSE(p.JPEG_GetExifThumbnail());
  EXPECT_FALSE(p.RAW_GetExifThumbnail()); // width 160 exceeds 150
  EXPECT_TRUE(p.RAW_HalfSize);
  EXPECT_EQ(p.RAW_EmbeddedJpegLoading, ierlScaled);
  EXPECT_TRUE(p.RAW_GetEmbeddedJpeg);
  EXPECT_EQ(p.RAW_EmbeddedJpegMinWidth, 160);
  EXPECT_EQ(p.RAW_EmbeddedJpegMinHeight, 120);
  EXPECT_TRUE(p.AutoScaleImport);
  EXPECT_EQ(p.JPEG_Scale, ioJPEG_AUTOCALC);
  EXPECT_EQ(p.JPEG_DCTMethod, ioJPEG_IFAST);
  EXPECT_EQ(p.LoadToWidth, 160);
  EXPECT_EQ(p.LoadToHeight, 120);

  // At 120 wide with the third argument true, thumbnails are requested for both JPEG and RAW. With
  // false they are not, whatever the size.
  p.OptimizeLoadingParams(120, 90, true);
  EXPECT_TRUE(p.GetThumbnail());
  EXPECT_TRUE(p.JPEG_GetExifThumbnail());
  EXPECT_TRUE(p.RAW_GetExifThumbnail());
  p.OptimizeLoadingParams(120, 90, false);
  EXPECT_FALSE(p.GetThumbnail());
  EXPECT_FALSE(p.RAW_GetExifThumbnail());
  // A 1401-wide target turns half-size RAW decoding off.
  p.OptimizeLoadingParams(1401, 800, true);
  EXPECT_FALSE(p.RAW_HalfSize);

  p.OptimizeLoadingParams(0, 500, true); // no size: back to the process defaults
  EXPECT_FALSE(p.AutoScaleImport);
  EXPECT_FALSE(p.GetThumbnail());
  EXPECT_FALSE(p.RAW_GetExifThumbnail());
  EXPECT_EQ(p.JPEG_Scale, ioJPEG_FULLSIZE);
  EXPECT_FALSE(p.RAW_HalfSize);
  EXPECT_FALSE(p.RAW_GetEmbeddedJpeg);
  // The minimum embedded JPEG width returns to the default 800. LoadToHeight still takes the given
  // 500 although the width is 0.
  EXPECT_EQ(p.RAW_EmbeddedJpegMinWidth, 800);
  EXPECT_EQ(p.RAW_EmbeddedJpegLoading, ierlDefault);
  EXPECT_EQ(p.LoadToWidth, 0);
  EXPECT_EQ(p.LoadToHeight, 500);
}

TEST(Params, UpdateBitDepthDescribesEachPixelFormat) {
  // Each row gives a pixel format and the bit depth, sample count and colour spaces expected for
  // it when the target file type is TIFF.
  struct Case {
    TIEPixelFormat pf;
    int bits, samples;
    TIOJPEGColorspace jpeg;
    TIOJ2000ColorSpace j2k;
    TIOTIFFPhotometInterpret tiff;
  } cases[] = {
      {ie1g, 1, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO},
      {ie8p, 8, 1, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGBPALETTE},
      {ie8g, 8, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO},
      {ie16g, 16, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO},
      {ie24RGB, 8, 3, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGB},
      {ie32f, 32, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO},
      {ieCMYK, 8, 4, ioJPEG_CMYK, ioJ2000_RGB, ioTIFF_CMYK},
      {ie48RGB, 16, 3, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGB},
      {ieCIELab, 8, 3, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_CIELAB},
      {ie32RGB, 8, 4, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.pf));
    TIOParams p;
    // Presetting TIFF_JPEGColorSpace to RGB shows that UpdateBitDepth overwrites it with the JPEG
    // colour space.
    p.TIFF_JPEGColorSpace = ioJPEG_RGB;
    p.UpdateBitDepth(c.pf, ioTIFF);
    EXPECT_EQ(p.BitsPerSample, c.bits);
    EXPECT_EQ(p.SamplesPerPixel, c.samples);
    EXPECT_EQ(p.JPEG_ColorSpace, c.jpeg);
    EXPECT_EQ(p.TIFF_JPEGColorSpace, c.jpeg);
    EXPECT_EQ(p.J2000_ColorSpace, c.j2k);
    EXPECT_EQ(p.TIFF_PhotometInterpret, c.tiff);
    // BMP transparency is enabled only for the 32-bit RGB format.
    EXPECT_EQ(p.BMP_HandleTransparency, c.pf == ie32RGB);

    // GIF and PCX limit the result to at most 8 bits and 3 samples. For example, ie48RGB's 16x3
    // becomes 8x3 and ieCMYK's 8x4 becomes 8x3.
    for (int type : {ioGIF, ioPCX}) {
      TIOParams q;
      q.UpdateBitDepth(c.pf, type);
      EXPECT_EQ(q.BitsPerSample, std::min(c.bits, 8));
      EXPECT_EQ(q.SamplesPerPixel, std::min(c.samples, 3));
    }
  }
  // With ieNull there is no format to describe, so the preset 12 bits must survive.
  TIOParams n;
  n.BitsPerSample = 12;
  n.UpdateBitDepth(ieNull, ioTIFF); // nothing to describe
  EXPECT_EQ(n.BitsPerSample, 12);
}

// ---- JPEG marker list ----

TEST(Params, MarkerListOperationsAndLimits) {
  TIEMarkerList l;
  // The list keeps insertion order, and IndexOf returns the first index with the given code, or -1
  // when none exists.
  AddMarker(l, 0xE1, "a");
  AddMarker(l, 0xED, "b");
  AddMarker(l, 0xE1, "c");
  EXPECT_EQ(l.IndexOf(0xE1), 0);
  EXPECT_EQ(l.IndexOf(0xFE), -1);
  // SetMarker replaces both the code and the payload in place; its length then reads 2.
  l.SetMarker(1, 0xFE, "zz", 2);
  EXPECT_EQ(l.MarkerType(1), 0xFE);
  EXPECT_EQ(l.MarkerLength(1), 2);
  // Inserting at 0 shifts the existing markers up by one.
  l.InsertMarker(0, 0xE0, "JFIF", 4);
  EXPECT_EQ(l.MarkerType(0), 0xE0);
  // DeleteMarkerInstances removes every marker with the code: E0, E1, FE, E1 becomes E0, FE.
  l.DeleteMarkerInstances(0xE1);
  ASSERT_EQ(l.Count(), 2);
  l.DeleteMarker(0);
  EXPECT_EQ(l.MarkerType(0), 0xFE);

  // Codes outside APPn/COM, blocks too long for a marker and bad indices are refused.
  std::vector<uint8_t> big(65534, 0);
  EXPECT_THROW(l.AddMarker(0xD8, "x", 1), EIEException);
  EXPECT_THROW(l.AddMarker(0xFF, "x", 1), EIEException);
  // A JPEG segment's 16-bit length field counts its own two bytes, so 65533 bytes is the largest
  // payload accepted and 65534 is refused.
  EXPECT_THROW(l.AddMarker(0xE1, big.data(), int(big.size())), EIEException);
  EXPECT_NO_THROW(l.AddMarker(0xE1, big.data(), 65533));
  // A null pointer is refused with a positive length but accepted with length 0.
  EXPECT_THROW(l.AddMarker(0xE1, nullptr, 4), EIEException);
  EXPECT_NO_THROW(l.AddMarker(0xE1, nullptr, 0));
  // Indices past the end, or negative ones, make SetMarker, DeleteMarker and InsertMarker throw.
  EXPECT_THROW(l.SetMarker(9, 0xE1, "x", 1), EIEException);
  EXPECT_THROW(l.DeleteMarker(-1), EIEException);
  EXPECT_THROW(l.InsertMarker(99, 0xE1, "x", 1), EIEException);
}

TEST(Params, MarkerSortOrdersCodesIccChunksAndPutsExifFirst) {
  TIEMarkerList l;
  AddMarker(l, 0xED, "iptc");
  // The explicit length 14 keeps the NULs, so the sequence byte after the 12-byte ICC_PROFILE
  // header, together with the byte after it, is stored. Sort orders the profile chunks by that
  // sequence byte.
  AddMarker(l, 0xE2, std::string("ICC_PROFILE\0\2\2", 14) + "second");
  AddMarker(l, 0xE1, "http://ns.adobe.com/xap/1.0/");
  AddMarker(l, 0xE2, "FPXR"); // another APP2 block goes before the profile chunks
  AddMarker(l, 0xFE, "comment");
  AddMarker(l, 0xE2, std::string("ICC_PROFILE\0\1\2", 14) + "first");
  AddMarker(l, 0xE1, kExif);
  AddMarker(l, 0xE0, "JFIF");
  // Sort orders markers by ascending code. Within APP1 the EXIF block comes first; within APP2
  // other blocks come before the ICC chunks, which are ordered by sequence.
  l.Sort();
  std::vector<uint8_t> codes;
  for (int i = 0; i < l.Count(); ++i) codes.push_back(l.MarkerType(i));
  EXPECT_EQ(codes, (std::vector<uint8_t>{0xE0, 0xE1, 0xE1, 0xE2, 0xE2, 0xE2, 0xED, 0xFE}));
  EXPECT_EQ(MarkerText(l, 1), kExif);
  EXPECT_EQ(MarkerText(l, 2), "http://ns.adobe.com/xap/1.0/");
  EXPECT_EQ(MarkerText(l, 3), "FPXR");
  // substr(14) removes the 14-byte chunk header, leaving the text that identifies each chunk.
  EXPECT_EQ(MarkerText(l, 4).substr(14), "first");
  EXPECT_EQ(MarkerText(l, 5).substr(14), "second");
}
