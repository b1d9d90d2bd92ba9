// The parameter record: defaults, resets, copying, couplings and the JPEG marker list.
#include "imageio/ioparams.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <utility>

#include "imageio/iefformat.h"

namespace {

// A double truncated toward zero into the 32-bit range (NaN gives 0), so a hostile resolution
// never overflows the integer it is copied into.
int32_t TruncToInt32(double x) {
  if (std::isnan(x)) return 0;
  // Out-of-range values clamp instead of converting, because converting such a double to an
  // integer is undefined. For example, 3e9 gives 2147483647 and -7.9 gives -7.
  if (x >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (x <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return int32_t(std::trunc(x));
}

// Days since 1899-12-30 of today's local date at 0:00.
double TodayAsDayNumber() {
  using namespace std::chrono;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // If localtime_r fails, the result is day 0, which is the epoch itself.
  if (!localtime_r(&now, &local)) return 0;
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  const year_month_day today{year{local.tm_year + 1900}, month{unsigned(local.tm_mon + 1)},
                             day{unsigned(local.tm_mday)}};
  const year_month_day epoch{year{1899}, month{12}, day{30}};
  // Counts whole days between the two dates; for example, 1900-01-01 gives 2.
  return double((sys_days(today) - sys_days(epoch)).count());
}

bool StartsWith(const std::vector<uint8_t>& Data, const char* Prefix, size_t Len) {
  // The size is checked first, so memcmp never reads past the data.
  return Data.size() >= Len && std::memcmp(Data.data(), Prefix, Len) == 0;
}

// An APP1 block that holds a standard EXIF structure ("Exif", a zero byte, a pad byte).
bool IsExifBlock(const std::vector<uint8_t>& Data) {
  // The five compared bytes include the zero. The sixth byte must exist, but its value is not
  // checked.
  return Data.size() >= 6 && StartsWith(Data, "Exif\0", 5);
}

bool IsICCBlock(const std::vector<uint8_t>& Data) {
  // Needing more than 13 bytes guarantees that the sequence byte at index 12, which Sort reads, is
  // present.
  return Data.size() > 13 && StartsWith(Data, "ICC_PROFILE", 11);
}

void CheckMarker(uint8_t Type, const void* Data, int Length) {
  if (Type < 0xE0 || Type > 0xFE)
    throw EIEException("Invalid JPEG marker code " + std::to_string(Type) +
                       " (expected 0xE0 to 0xFE)");
  // A JPEG segment's 16-bit length field counts its own two bytes, so 65533 is the most data a
  // segment can carry.
  if (Length < 0 || Length > 65533)
    throw EIEException("Invalid JPEG marker length " + std::to_string(Length) +
                       " (expected 0 to 65533 bytes)");
  // Only a zero-length marker may pass null data.
  if (Length > 0 && !Data) throw EIEException("JPEG marker data missing");
}

std::vector<uint8_t> MarkerBytes(const void* Data, int Length) {
  const auto* p = static_cast<const uint8_t*>(Data);
  // The bytes are copied, so the caller's buffer need not outlive the call.
  return Length > 0 ? std::vector<uint8_t>(p, p + Length) : std::vector<uint8_t>();
}

} // namespace

// ---- TIEMarkerList ----

int TIEMarkerList::AddMarker(uint8_t Type, const void* Data, int Length) {
  // Validation runs before the list changes, so a refused marker leaves the list as it was.
  CheckMarker(Type, Data, Length);
  fItems.push_back(Marker{Type, MarkerBytes(Data, Length)});
  // The new marker is always last, so its index is Count() - 1.
  return int(fItems.size()) - 1;
}

void TIEMarkerList::SetMarker(int Index, uint8_t Type, const void* Data, int Length) {
  if (Index < 0 || Index >= Count())
    throw EIEException("JPEG marker index " + std::to_string(Index) + " out of range");
  CheckMarker(Type, Data, Length);
  fItems[size_t(Index)] = Marker{Type, MarkerBytes(Data, Length)};
}

void TIEMarkerList::InsertMarker(int Index, uint8_t Type, const void* Data, int Length) {
  // Index may equal Count() here, which appends the marker.
  if (Index < 0 || Index > Count())
    throw EIEException("JPEG marker index " + std::to_string(Index) + " out of range");
  CheckMarker(Type, Data, Length);
  fItems.insert(fItems.begin() + Index, Marker{Type, MarkerBytes(Data, Length)});
}

void TIEMarkerList::DeleteMarker(int Index) {
  if (Index < 0 || Index >= Count())
    throw EIEException("JPEG marker index " + std::to_string(Index) + " out of range");
  fItems.erase(fItems.begin() + Index);
}

void TIEMarkerList::DeleteMarkerInstances(uint8_t Type) {
  // Removes every marker with that code; a code that is absent changes nothing.
  std::erase_if(fItems, [Type](const Marker& m) { return m.Type == Type; });
}

int TIEMarkerList::IndexOf(uint8_t Type) const {
  for (size_t i = 0; i < fItems.size(); ++i)
    if (fItems[i].Type == Type) return int(i);
  return -1;
}

void TIEMarkerList::Sort() {
  // By code; ICC profile chunks (APP2 "ICC_PROFILE") by their sequence byte after the other APP2
  // markers, so a split profile is written in order. Stable otherwise.
  auto key = [](const Marker& m) {
    // The key is (code, 0) for ordinary markers and (0xE2, 1 + sequence byte) for ICC chunks. For
    // example, a chunk whose sequence byte is 2 gets (0xE2, 3), so ICC chunks follow the other
    // APP2 markers in sequence order.
    const int sub = (m.Type == 0xE2 && IsICCBlock(m.Data)) ? 1 + m.Data[12] : 0;
    return std::pair<int, int>(m.Type, sub);
  };
  std::stable_sort(fItems.begin(), fItems.end(),
                   [&key](const Marker& a, const Marker& b) { return key(a) < key(b); });
  // The EXIF block goes first among the APP1 markers (before XMP and the others).
  const int firstApp1 = IndexOf(0xE1);
  if (firstApp1 < 0) return;
  for (size_t i = size_t(firstApp1); i < fItems.size() && fItems[i].Type == 0xE1; ++i) {
    // This check uses only four bytes, which is looser than IsExifBlock. Only the first match is
    // moved.
    if (StartsWith(fItems[i].Data, "Exif", 4)) {
      // The rotate puts block i at firstApp1 and shifts the APP1 markers that preceded it back by
      // one, keeping their relative order.
      std::rotate(fItems.begin() + firstApp1, fItems.begin() + long(i),
                  fItems.begin() + long(i) + 1);
      break;
    }
  }
}

// ---- TIOParams ----

TIOParams::TIOParams(TIEParamsOwner* IOComponent) : fIOComponent(IOComponent) {
  // The record starts in the reset state and takes its size from the owner's bitmap.
  SetDefaultParams();
}

TIOParams::TIOParams(TIEBitmap* AttachedBitmap) : fAttachedBitmap(AttachedBitmap) {
  SetDefaultParams();
}

TIOParams::~TIOParams() = default;

void TIOParams::SetDefaultParams() {
  const TIOParamDefaults& defs = IOParamDefaults();
  const TIEGlobalSettings& gs = IEGlobalSettings();

  Dict.clear();
  FreeColorMap();
  FileName.clear();
  FileType = 0;
  BitsPerSample = 8;
  SamplesPerPixel = 3;
  NativePixelFormat = false;

  int32_t w = 0, h = 0;
  try {
    const TIEBitmap* bmp = fAttachedBitmap;
    // An attached bitmap takes precedence over the component's bitmap.
    if (!bmp && fIOComponent) bmp = fIOComponent->ParamsOwnerBitmap();
    if (bmp) {
      w = bmp->Width();
      h = bmp->Height();
    }
  } catch (...) {
    w = h = 0; // an owner that cannot tell its size leaves the record at 0 x 0
  }
  fWidth = w;
  fHeight = h;
  // Only unattached records take the global default DPI. Attached records keep their current DpiX
  // and DpiY.
  if (!fAttachedBitmap) {
    SetDpiX(gs.DefaultDPIX);
    SetDpiY(gs.DefaultDPIY);
  }
  LoadToWidth = 0;
  LoadToHeight = 0;
  AutoScaleImport = false;
  OriginalWidth = 0;
  OriginalHeight = 0;

  // Format groups (this also empties the marker list and the text lists).
  static_cast<TIOParamsJPEG&>(*this) = TIOParamsJPEG{};
  static_cast<TIOParamsPNG&>(*this) = TIOParamsPNG{};
  static_cast<TIOParamsJ2000&>(*this) = TIOParamsJ2000{};
  static_cast<TIOParamsTIFF&>(*this) = TIOParamsTIFF{};
  static_cast<TIOParamsGIF&>(*this) = TIOParamsGIF{};
  static_cast<TIOParamsPCX&>(*this) = TIOParamsPCX{};
  static_cast<TIOParamsBMP&>(*this) = TIOParamsBMP{};
  static_cast<TIOParamsTGA&>(*this) = TIOParamsTGA{};
  static_cast<TIOParamsPXM&>(*this) = TIOParamsPXM{};
  static_cast<TIOParamsRAW&>(*this) = TIOParamsRAW{};
  // The TGA date is set to today's date rather than the group's 0.
  TGA_Date = TodayAsDayNumber();
  JPEG_DCTMethod = defs.JPEG_DCTMethod;
  JPEG_Quality = defs.JPEG_Quality;
  JPEG_Scale = defs.JPEG_Scale;
  // The TIFF JPEG quality follows the process-wide JPEG quality, not the TIFF group's own default.
  TIFF_JPEGQuality = defs.JPEG_Quality;

  // These setters also write the TIFF and GIF copies, keeping the coupled fields equal.
  SetImageIndex(0);
  SetImageCount(0);
  SetGetThumbnail(false);
  GetMetaData = true;
  IsResource = false;
  SetEnableAdjustOrientation(defs.EnableAdjustOrientation);

  IPTC_Info.Clear();
  ImagingAnnot.clear();
  XMP_Info.clear();
  // This also resets the EXIF group, which zeroes both EXIF resolutions after SetDpiX and SetDpiY
  // above.
  ResetEXIF();
  InputICCProfile.clear();
  OutputICCProfile.clear();
  DefaultICCProfile.clear();

  RAW_HalfSize = defs.RAW_HalfSize;
  RAW_QuickInterpolate = defs.RAW_QuickInterpolate;
  RAW_Interpolation = defs.RAW_Interpolation;
  RAW_UseAutoWB = defs.RAW_UseAutoWB;
  RAW_UseCameraWB = defs.RAW_UseCameraWB;
  RAW_GetEmbeddedJpeg = defs.RAW_GetEmbeddedJpeg;
  RAW_EmbeddedJpegMinWidth = defs.RAW_EmbeddedJpegMinWidth;
  RAW_EmbeddedJpegMinHeight = defs.RAW_EmbeddedJpegMinHeight;
  RAW_EmbeddedJpegLoading = defs.RAW_EmbeddedJpegLoading;
  RAW_AutoAdjustColors = defs.RAW_AutoAdjustColors;
}

void TIOParams::ResetEXIF() {
  EXIF_Tags.clear();
  EXIF_TagNumbers.clear();
  EXIF_Bitmap.reset();
  // Resetting the group also zeroes fEXIF_XResolution and fEXIF_YResolution, while DpiX and DpiY
  // keep their values.
  static_cast<TIOParamsEXIF&>(*this) = TIOParamsEXIF{}; // every field unset, HasEXIFData false
  // The orientation lives outside the EXIF group, so it needs its own reset.
  fOrientation = 0;
  EXIF_MakerNote.Clear();
  auto& markers = JPEG_MarkerList.Items();
  // Only the first EXIF APP1 block is removed; stopping right after erase avoids using the
  // invalidated iterator.
  for (auto it = markers.begin(); it != markers.end(); ++it) {
    if (it->Type == 0xE1 && IsExifBlock(it->Data)) {
      markers.erase(it);
      break;
    }
  }
}

void TIOParams::ResetInfo(TIEResetInfoItems ResetItems) {
  // Sets every bit from ierAnnotations to ierOtherTextMeta: (1 << 8) - 1 = 0xFF.
  const TIEResetInfoItems all = (1u << (ierOtherTextMeta + 1)) - 1;
  if (ResetItems == 0) ResetItems = all;
  auto has = [ResetItems](TIEResetInfoItem i) { return (ResetItems & IERI(i)) != 0; };

  if (has(ierIPTC)) IPTC_Info.Clear();
  if (has(ierAnnotations)) ImagingAnnot.clear();
  // Without ierICC, every APP2 marker survives the marker reset, so an embedded ICC profile is
  // kept.
  if (has(ierJPEGMarkers)) {
    if (has(ierICC))
      JPEG_MarkerList.Clear();
    else
      std::erase_if(JPEG_MarkerList.Items(),
                    [](const TIEMarkerList::Marker& m) { return m.Type != 0xE2; });
  }
  // When APP1 markers survive, ResetEXIF still removes the first EXIF block among them.
  if (has(ierEXIF)) ResetEXIF();
  // ierDicomTags: this record keeps no DICOM tags.
  if (has(ierOtherTextMeta)) {
    GIF_Comments.clear();
    PNG_TextKeys.clear();
    PNG_TextValues.clear();
    TIFF_DocumentName.clear();
    TIFF_ImageDescription.clear();
    TIFF_PageName.clear();
    TGA_Descriptor.clear();
    TGA_Author.clear();
    TGA_ImageName.clear();
    PXM_Comments.clear();
    RAW_Camera.clear();
    RAW_Engine.clear();
    RAW_FallbackReason.clear();
    RAW_DecoderMessages.clear();
  }
  if (has(ierXMP)) XMP_Info.clear();
  // Only the input profile is cleared; the output and default profiles stay.
  if (has(ierICC)) InputICCProfile.clear();
}

void TIOParams::CheckHasEXIFData() {
  // A value already true is never rechecked here. Only resetting the EXIF group clears it.
  if (EXIF_HasEXIFData) return;
  int count = 0;
  for (const std::string* s :
       {&EXIF_Make, &EXIF_Model, &EXIF_Software, &EXIF_LensMake, &EXIF_LensModel,
        &EXIF_LensSerialNumber, &EXIF_DateTime, &EXIF_Artist})
    if (!s->empty()) ++count;
  // A number counts when it is neither 0 nor -1 (NaN never counts).
  auto present = [](double v) { return !std::isnan(v) && v != 0 && v != -1; };
  // Each numeric field is checked with present(); see the comment above.
  if (present(EXIF_FocalLengthIn35mmFilm)) ++count;
  if (present(EXIF_MeteringMode)) ++count;
  // The focal length is rounded and the GPS values are truncated before the test. For example, a
  // focal length of 0.4 rounds to 0, and a latitude of -1.5 truncates to -1, so neither is
  // counted.
  if (present(std::nearbyint(EXIF_FocalLength))) ++count;
  if (present(std::trunc(EXIF_GPSLatitude()))) ++count;
  if (present(std::trunc(EXIF_GPSLongitude()))) ++count;
  // The two apertures count when they hold a value (their unset values are -1000 and -1).
  if (EXIF_MaxApertureValue != -1000 && !std::isnan(EXIF_MaxApertureValue)) ++count;
  if (EXIF_ApertureValue != -1 && !std::isnan(EXIF_ApertureValue)) ++count;
  // The record counts as having EXIF data when at least 5 of the 15 checks above pass.
  EXIF_HasEXIFData = count >= 5;
}

void TIOParams::Assign(const TIOParams& Source) {
  if (&Source == this) return;
  // Each assignment copies one group base of Source, including the underscore fields it holds,
  // such as fEXIF_XResolution and fRAW_GetExifThumbnail.
  static_cast<TIOParamsRAW&>(*this) = Source;
  static_cast<TIOParamsJPEG&>(*this) = Source;
  static_cast<TIOParamsPNG&>(*this) = Source;
  static_cast<TIOParamsJ2000&>(*this) = Source;
  static_cast<TIOParamsTIFF&>(*this) = Source;
  static_cast<TIOParamsGIF&>(*this) = Source;
  static_cast<TIOParamsPCX&>(*this) = Source;
  static_cast<TIOParamsBMP&>(*this) = Source;
  static_cast<TIOParamsTGA&>(*this) = Source;
  static_cast<TIOParamsPXM&>(*this) = Source;
  static_cast<TIOParamsEXIF&>(*this) = Source;

  FileName = Source.FileName;
  FileType = Source.FileType;
  BitsPerSample = Source.BitsPerSample;
  SamplesPerPixel = Source.SamplesPerPixel;
  LoadToWidth = Source.LoadToWidth;
  LoadToHeight = Source.LoadToHeight;
  AutoScaleImport = Source.AutoScaleImport;
  GetMetaData = Source.GetMetaData;
  IsResource = Source.IsResource;
  OriginalWidth = Source.OriginalWidth;
  OriginalHeight = Source.OriginalHeight;
  NativePixelFormat = Source.NativePixelFormat;
  TIFF_EnableAdjustOrientation = Source.TIFF_EnableAdjustOrientation;
  JPEG_EnableAdjustOrientation = Source.JPEG_EnableAdjustOrientation;
  Dict = Source.Dict;
  IPTC_Info = Source.IPTC_Info;
  XMP_Info = Source.XMP_Info;
  InputICCProfile = Source.InputICCProfile;
  OutputICCProfile = Source.OutputICCProfile;
  DefaultICCProfile = Source.DefaultICCProfile;
  ImagingAnnot = Source.ImagingAnnot;
  EXIF_Tags = Source.EXIF_Tags;
  EXIF_TagNumbers = Source.EXIF_TagNumbers;
  EXIF_MakerNote = Source.EXIF_MakerNote;
  // The thumbnail is deep-copied, so each record owns its own bitmap.
  if (Source.EXIF_Bitmap) {
    auto thumb = std::make_unique<TIEBitmap>();
    thumb->Assign(Source.EXIF_Bitmap.get());
    EXIF_Bitmap = std::move(thumb);
  } else {
    EXIF_Bitmap.reset();
  }
  TIFF_ImageIndex = Source.TIFF_ImageIndex;
  GIF_ImageIndex = Source.GIF_ImageIndex;
  TIFF_ImageCount = Source.TIFF_ImageCount;
  GIF_ImageCount = Source.GIF_ImageCount;

  // These are plain assignments, not setters, so coupled values are copied exactly as they stand.
  // The owner pointers are not copied, so the record stays attached to its own owner.
  fColorMap = Source.fColorMap;
  fWidth = Source.fWidth;
  fHeight = Source.fHeight;
  fDpiX = Source.fDpiX;
  fDpiY = Source.fDpiY;
  fImageIndex = Source.fImageIndex;
  fImageCount = Source.fImageCount;
  fGetThumbnail = Source.fGetThumbnail;
  fJPEG_GetExifThumbnail = Source.fJPEG_GetExifThumbnail;
  fEnableAdjustOrientation = Source.fEnableAdjustOrientation;
  fOrientation = Source.fOrientation;
}

void TIOParams::InitColorMap(int Count, const TRGB* Source) {
  FreeColorMap();
  // A count of zero or less leaves the map empty, and a null Source fills Count default entries.
  if (Count <= 0) return;
  if (Source)
    fColorMap.assign(Source, Source + Count);
  else
    fColorMap.assign(size_t(Count), TRGB{});
}

void TIOParams::FreeColorMap() {
  fColorMap.clear();
  fColorMap.shrink_to_fit();
}

void TIOParams::OptimizeLoadingParams(int DisplayWidth, int DisplayHeight, bool AllowThumbnails) {
  const TIOParamDefaults& defs = IOParamDefaults();
  // A display size that is not positive restores the loading defaults and turns thumbnails off.
  if (DisplayWidth <= 0 || DisplayHeight <= 0) {
    SetGetThumbnail(false);
    AutoScaleImport = false;
    JPEG_Scale = defs.JPEG_Scale;
    RAW_HalfSize = defs.RAW_HalfSize;
    RAW_GetEmbeddedJpeg = defs.RAW_GetEmbeddedJpeg;
    RAW_EmbeddedJpegMinWidth = defs.RAW_EmbeddedJpegMinWidth;
    RAW_EmbeddedJpegMinHeight = defs.RAW_EmbeddedJpegMinHeight;
    RAW_EmbeddedJpegLoading = defs.RAW_EmbeddedJpegLoading;
    SetRAW_GetExifThumbnail(false);
  } else {
    AutoScaleImport = true;
    JPEG_Scale = ioJPEG_AUTOCALC;
    // Thumbnails are used only for displays of at most 120 x 120. SetJPEG_GetExifThumbnail then
    // sets both the JPEG flag and the general flag again.
    const bool thumb = AllowThumbnails && DisplayWidth <= 120 && DisplayHeight <= 120;
    SetGetThumbnail(thumb);
    SetJPEG_GetExifThumbnail(thumb);
    // RAW images decode at half size when both display sides are at most 1400.
    RAW_HalfSize = DisplayWidth <= 1400 && DisplayHeight <= 1400;
    RAW_GetEmbeddedJpeg = true;
    RAW_EmbeddedJpegMinWidth = DisplayWidth;
    RAW_EmbeddedJpegMinHeight = DisplayHeight;
    RAW_EmbeddedJpegLoading = ierlScaled;
    // This must follow SetGetThumbnail, which also writes the RAW flag. For example, a 140 x 90
    // display gets the RAW EXIF thumbnail but no general thumbnail.
    SetRAW_GetExifThumbnail(AllowThumbnails && DisplayWidth <= 150 && DisplayHeight <= 100);
  }
  JPEG_DCTMethod = defs.JPEG_DCTMethod;
  // The requested size is stored even when it is 0 or negative.
  LoadToWidth = DisplayWidth;
  LoadToHeight = DisplayHeight;
}

void TIOParams::UpdateBitDepth(TIEPixelFormat PixelFormat, int OutputFileType) {
  struct Row {
    int32_t Bits, Samples;
    TIOJPEGColorspace Jpeg;
    TIOJ2000ColorSpace J2000;
    TIOTIFFPhotometInterpret Tiff;
  };
  Row r{};
  switch (PixelFormat) {
  case ie1g:
    r = {1, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO};
    break;
  case ie8p:
    r = {8, 1, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGBPALETTE};
    break;
  case ie8g:
    r = {8, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO};
    break;
  case ie16g:
    r = {16, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO};
    break;
  case ie24RGB:
    r = {8, 3, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGB};
    break;
  case ie32f:
    r = {32, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO};
    break;
  case ieCMYK:
    r = {8, 4, ioJPEG_CMYK, ioJ2000_RGB, ioTIFF_CMYK};
    break;
  case ie48RGB:
    r = {16, 3, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGB};
    break;
  case ieCIELab:
    r = {8, 3, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_CIELAB};
    break;
  case ie32RGB:
    r = {8, 4, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGB};
    break;
  default:
    // An unknown format leaves every field unchanged.
    return; // no image: nothing to describe
  }
  BitsPerSample = r.Bits;
  SamplesPerPixel = r.Samples;
  JPEG_ColorSpace = r.Jpeg;
  J2000_ColorSpace = r.J2000;
  TIFF_PhotometInterpret = r.Tiff;
  // Set only to true; other formats never clear it.
  if (PixelFormat == ie32RGB) BMP_HandleTransparency = true;
  TIFF_JPEGColorSpace = JPEG_ColorSpace;
  // GIF and PCX cap bits and samples. For example, ie48RGB goes from 16 bits and 3 samples to 8
  // and 3, and ieCMYK goes from 8 and 4 to 8 and 3.
  if (OutputFileType == ioGIF || OutputFileType == ioPCX) {
    BitsPerSample = std::min(BitsPerSample, 8);
    SamplesPerPixel = std::min(SamplesPerPixel, 3);
  }
}

// ---- Coupled properties ----

void TIOParams::SetEXIF_XResolution(double x) {
  // SetDpiX writes the truncated value into fEXIF_XResolution, so the exact value must be stored
  // afterwards. For example, 72.5 leaves DpiX at 72 and EXIF_XResolution at 72.5.
  SetDpiX(TruncToInt32(x));
  fEXIF_XResolution = x;
}

void TIOParams::SetEXIF_YResolution(double y) {
  SetDpiY(TruncToInt32(y));
  fEXIF_YResolution = y;
}

void TIOParams::SetImageIndex(int32_t v) {
  // One value feeds the general, TIFF and GIF image indices.
  fImageIndex = v;
  TIFF_ImageIndex = v;
  GIF_ImageIndex = v;
}

void TIOParams::SetImageCount(int32_t v) {
  fImageCount = v;
  TIFF_ImageCount = v;
  GIF_ImageCount = v;
}

void TIOParams::SetGetThumbnail(bool b) {
  // All three thumbnail flags take the same value.
  fGetThumbnail = b;
  fJPEG_GetExifThumbnail = b;
  fRAW_GetExifThumbnail = b;
}

void TIOParams::SetEnableAdjustOrientation(bool b) {
  fEnableAdjustOrientation = b;
  TIFF_EnableAdjustOrientation = b;
  JPEG_EnableAdjustOrientation = b;
}

double TIOParams::GetRAW_UserWhiteBalance(int Index) const {
  // An index outside 0 to 3 reads as 0, and writing to it is ignored.
  return Index >= 0 && Index < 4 ? fRAW_UserWhiteBalance[Index] : 0.0;
}

void TIOParams::SetRAW_UserWhiteBalance(int Index, double Value) {
  if (Index >= 0 && Index < 4) fRAW_UserWhiteBalance[Index] = Value;
}

namespace {
double SignedDegrees(double Deg, double Min, double Sec, const std::string& Ref, char Negative) {
  // For example, 10 degrees, 30 minutes and 36 seconds give 10 + 0.5 + 0.01 = 10.51.
  const double v = Deg + Min / 60.0 + Sec / 3600.0;
  // Only the first letter of Ref is checked, in either case; Negative + 32 is the lower-case
  // letter.
  const bool neg = !Ref.empty() && (Ref[0] == Negative || Ref[0] == Negative + ('a' - 'A'));
  return neg ? -v : v;
}
} // namespace

// The value is negative when the reference starts with S or s.
double TIOParams::EXIF_GPSLatitude() const {
  return SignedDegrees(EXIF_GPSLatitudeDegrees, EXIF_GPSLatitudeMinutes, EXIF_GPSLatitudeSeconds,
                       EXIF_GPSLatitudeRef, 'S');
}

// The value is negative when the reference starts with W or w.
double TIOParams::EXIF_GPSLongitude() const {
  return SignedDegrees(EXIF_GPSLongitudeDegrees, EXIF_GPSLongitudeMinutes, EXIF_GPSLongitudeSeconds,
                       EXIF_GPSLongitudeRef, 'W');
}
