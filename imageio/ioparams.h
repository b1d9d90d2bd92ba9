// TIOParams: the parameter record that travels with an image through reading and writing.
// Options are public data members named as in the design (RAW_Gamma, JPEG_Quality, ...), grouped
// by format prefix; a property whose write also sets others is an accessor pair (Width() /
// SetWidth()). Each format group is a plain struct with its defaults as member initialisers, so
// SetDefaultParams can reset a group by assigning a fresh one.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "imageio/iebitmap.h"
#include "imageio/iecommon.h"

// ---- Enumerations (ordinals fixed) ----

enum TIERAWHighlight : uint8_t {
  ieRAWHighlightClip,
  ieRAWHighlightUnclip,
  ieRAWHighlightBlend,
  ieRAWHighlightRebuild1,
  ieRAWHighlightRebuild2,
  ieRAWHighlightRebuild3,
  ieRAWHighlightRebuild4,
  ieRAWHighlightRebuild5,
  ieRAWHighlightRebuild6,
  ieRAWHighlightRebuild7
};
enum TIERAWInterpolation : uint8_t {
  ieRAWInterpolationLinear,
  ieRAWInterpolationVNG,
  ieRAWInterpolationPPG,
  ieRAWInterpolationAHD,
  ieRAWInterpolationDCB
};
enum TIERAWOutputColorSpace : uint8_t {
  iercsRAW,
  iercsSRGB,
  iercsADOBE,
  iercsWIDE,
  iercsPROPHOTO,
  iercsXYZ
};
enum TIERAWEmbeddedJpegLoading : uint8_t { ierlDefault, ierlScaled, ierlWIC };

enum TIOJPEGColorspace : uint8_t {
  ioJPEG_RGB,
  ioJPEG_GRAYLEV,
  ioJPEG_YCbCr,
  ioJPEG_CMYK,
  ioJPEG_YCbCrK
};
enum TIOJPEGDctMethod : uint8_t { ioJPEG_ISLOW, ioJPEG_IFAST, ioJPEG_FLOAT };
enum TIOJPEGCromaSubsampling : uint8_t { ioJPEG_MEDIUM, ioJPEG_HIGH, ioJPEG_NONE };
enum TIOJPEGScale : uint8_t {
  ioJPEG_AUTOCALC,
  ioJPEG_FULLSIZE,
  ioJPEG_HALF,
  ioJPEG_QUARTER,
  ioJPEG_EIGHTH
};

enum TIOTIFFCompression : uint8_t {
  ioTIFF_UNCOMPRESSED,
  ioTIFF_CCITT1D,
  ioTIFF_G3FAX1D,
  ioTIFF_G3FAX2D,
  ioTIFF_G4FAX,
  ioTIFF_LZW,
  ioTIFF_OLDJPEG,
  ioTIFF_JPEG,
  ioTIFF_PACKBITS,
  ioTIFF_ZIP,
  ioTIFF_DEFLATE,
  ioTIFF_UNKNOWN
};
enum TIOTIFFPhotometInterpret : uint8_t {
  ioTIFF_WHITEISZERO,
  ioTIFF_BLACKISZERO,
  ioTIFF_RGB,
  ioTIFF_RGBPALETTE,
  ioTIFF_TRANSPMASK,
  ioTIFF_CMYK,
  ioTIFF_YCBCR,
  ioTIFF_CIELAB
};

enum TIOBMPVersion : uint8_t {
  ioBMP_BM,
  ioBMP_BM3,
  ioBMP_BMOS2V1,
  ioBMP_BMOS2V2,
  ioBMP_V3,
  ioBMP_V4,
  ioBMP_V5
};
enum TIOBMPCompression : uint8_t { ioBMP_UNCOMPRESSED, ioBMP_RLE };
enum TIOPCXCompression : uint8_t { ioPCX_UNCOMPRESSED, ioPCX_RLE };
enum TIEGIFAction : uint8_t {
  ioGIF_None,
  ioGIF_DontRemove,
  ioGIF_DrawBackground,
  ioGIF_RestorePrev
};
enum TIOPNGFilter : uint8_t {
  ioPNG_FILTER_NONE,
  ioPNG_FILTER_SUB,
  ioPNG_FILTER_PAETH,
  ioPNG_FILTER_UP,
  ioPNG_FILTER_AVG,
  ioPNG_FILTER_ALL
};
enum TIOJ2000ColorSpace : uint8_t { ioJ2000_GRAYLEV, ioJ2000_RGB, ioJ2000_YCbCr };
enum TIOJ2000ScalableBy : uint8_t { ioJ2000_Rate, ioJ2000_Resolution };

// Item kinds of ResetInfo, in ordinal order.
enum TIEResetInfoItem : uint8_t {
  ierAnnotations,
  ierDicomTags,
  ierEXIF,
  ierICC,
  ierIPTC,
  ierJPEGMarkers,
  ierXMP,
  ierOtherTextMeta
};
using TIEResetInfoItems = uint32_t; // bit set of TIEResetInfoItem; 0 = all kinds
constexpr TIEResetInfoItems IERI(TIEResetInfoItem i) {
  return 1u << i;
}

// ---- Owned containers ----

// JPEG markers written after the header: a code (0xE0..0xFE) and data of up to 65533 bytes.
// Adding, setting or inserting a marker with another code, a longer block or a bad index raises
// EIEException, so a marker that cannot be written never enters the list.
class TIEMarkerList {
public:
  struct Marker {
    uint8_t Type = 0;
    std::vector<uint8_t> Data;
  };
  int Count() const { return int(fItems.size()); }
  int AddMarker(uint8_t Type, const void* Data, int Length);
  void SetMarker(int Index, uint8_t Type, const void* Data, int Length);
  void InsertMarker(int Index, uint8_t Type, const void* Data, int Length);
  void DeleteMarker(int Index);
  void DeleteMarkerInstances(uint8_t Type);
  int IndexOf(uint8_t Type) const; // first of one code, -1 when none
  // By marker code, stable; APP2 "ICC_PROFILE" chunks by their sequence byte; then the first
  // APP1 "Exif" block moves to the place of the first APP1 marker.
  void Sort();
  void Clear() { fItems.clear(); }
  uint8_t MarkerType(int Index) const { return fItems.at(size_t(Index)).Type; }
  const std::vector<uint8_t>& MarkerData(int Index) const { return fItems.at(size_t(Index)).Data; }
  int MarkerLength(int Index) const { return int(fItems.at(size_t(Index)).Data.size()); }
  std::vector<Marker>& Items() { return fItems; }
  const std::vector<Marker>& Items() const { return fItems; }

private:
  std::vector<Marker> fItems;
};

// IPTC items: record, dataset and data bytes.
class TIEIPTCInfoList {
public:
  struct Item {
    uint8_t Record = 0;
    uint8_t DataSet = 0;
    std::vector<uint8_t> Data;
  };
  std::vector<Item> Items;
  bool fUserChanged = false;
  int Count() const { return int(Items.size()); }
  void Clear() {
    Items.clear();
    fUserChanged = false;
  }
};

// One parsed EXIF/TIFF tag as read from a file (maker notes and the raw EXIF tag list).
struct TIETagEntry {
  uint16_t Tag = 0;
  uint16_t Type = 0;
  uint32_t Count = 0;
  std::vector<uint8_t> Data; // the value bytes in the file's byte order
};

// The maker-note container: the parsed tags of the maker note and its raw block.
class TIETagsHandler {
public:
  std::vector<TIETagEntry> Tags;
  std::vector<uint8_t> Block; // the maker note as stored
  bool LittleEndian = true;
  int64_t BlockOffset = 0; // file offset the block was read from
  // Offset of the block from the TIFF header of the structure it was read from (-1: unknown).
  // Notes whose values are addressed from that header are moved with it in mind.
  int64_t TIFFOffset = -1;
  void Clear() {
    Tags.clear();
    Block.clear();
    BlockOffset = 0;
    TIFFOffset = -1;
  }
  bool Empty() const { return Tags.empty() && Block.empty(); }
};

// ---- Format groups ----

struct TIOParamsRAW {
  bool RAW_HalfSize = false;
  double RAW_Gamma = 2.222;
  double RAW_GammaToeSlope = 4.5;
  double RAW_Bright = 1.0;
  bool RAW_AutoBright = true;
  TIERAWHighlight RAW_Highlight = ieRAWHighlightClip;
  double RAW_RedScale = 1.0;
  double RAW_BlueScale = 1.0;
  bool RAW_QuickInterpolate = true;
  TIERAWInterpolation RAW_Interpolation = ieRAWInterpolationLinear;
  bool RAW_UseAutoWB = false;
  bool RAW_UseCameraWB = false;
  bool RAW_FourColorRGB = false;
  TIERAWOutputColorSpace RAW_OutputColorSpace = iercsSRGB;
  double fRAW_UserWhiteBalance[4] = {0, 0, 0, 0};
  bool RAW_GetEmbeddedJpeg = false;
  int32_t RAW_EmbeddedJpegMinWidth = 800;
  int32_t RAW_EmbeddedJpegMinHeight = 800;
  TIERAWEmbeddedJpegLoading RAW_EmbeddedJpegLoading = ierlDefault;
  bool fRAW_GetExifThumbnail = false; // accessor RAW_GetExifThumbnail()
  bool RAW_AutoAdjustColors = false;
  bool RAW_FallbackToEmbeddedJpeg = true;
  std::string RAW_ExtraParams;
  std::string RAW_Camera;
  // Who delivered the image of the last camera RAW load: "libraw" (the codec module's processor),
  // "legacy" (its legacy decoder) or "preview" (an embedded preview). FallbackReason says why the
  // camera data was not decoded when a preview stands in for it (empty when nothing fell back).
  std::string RAW_Engine;
  std::string RAW_FallbackReason;
  // The decoder's own messages of the last load (damaged or missing data), one per entry.
  std::vector<std::string> RAW_DecoderMessages;
};

struct TIOParamsJPEG {
  TIOJPEGColorspace JPEG_ColorSpace = ioJPEG_YCbCr;
  int32_t JPEG_Quality = 80;
  TIOJPEGDctMethod JPEG_DCTMethod = ioJPEG_ISLOW;
  TIOJPEGCromaSubsampling JPEG_CromaSubsampling = ioJPEG_HIGH;
  bool JPEG_OptimalHuffman = false;
  int32_t JPEG_Smooth = 0;
  bool JPEG_Progressive = false;
  TIEMarkerList JPEG_MarkerList;
  TIOJPEGScale JPEG_Scale = ioJPEG_FULLSIZE;
  int32_t JPEG_Scale_Used = 1;
  int32_t JPEG_WarningTot = 0;
  int32_t JPEG_WarningCode = 0;
};

struct TIOParamsPNG {
  bool PNG_Interlaced = false;
  TRGB PNG_Background{0, 0, 0};
  TIOPNGFilter PNG_Filter = ioPNG_FILTER_NONE;
  int32_t PNG_Compression = 5;
  std::vector<std::string> PNG_TextKeys;
  std::vector<std::string> PNG_TextValues;
};

struct TIOParamsJ2000 {
  TIOJ2000ColorSpace J2000_ColorSpace = ioJ2000_RGB;
  double J2000_Rate = 0.95;
  TIOJ2000ScalableBy J2000_ScalableBy = ioJ2000_Rate;
  int32_t J2000_SubSamplingH = 1;
  int32_t J2000_SubSamplingV = 1;
  double J2000_Quality = 100.0;
  int32_t J2000_Reduce = 0;
};

struct TIOParamsTIFF {
  TIOTIFFCompression TIFF_Compression = ioTIFF_UNCOMPRESSED;
  TIOTIFFPhotometInterpret TIFF_PhotometInterpret = ioTIFF_RGB;
  int32_t TIFF_NewSubfileType = 0;
  int32_t TIFF_XPos = 0, TIFF_YPos = 0;
  std::string TIFF_DocumentName, TIFF_ImageDescription, TIFF_PageName;
  int32_t TIFF_PageNumber = -1, TIFF_PageCount = -1;
  int32_t TIFF_JPEGQuality = 80;
  TIOJPEGColorspace TIFF_JPEGColorSpace = ioJPEG_YCbCr;
  int32_t TIFF_FillOrder = 1;
  int32_t TIFF_ZIPCompression = 1;
  int32_t TIFF_StripCount = 0;
  int32_t TIFF_SubIndex = 0;
  int32_t TIFF_PlanarConf = 1;
  bool TIFF_GetTile = false;
  bool TIFF_BigTIFF = false;
  int32_t TIFF_ByteOrder = 0; // 0 little-endian ("II")
  std::vector<uint8_t> TIFF_PhotoshopImageResources;
  std::vector<uint8_t> TIFF_PhotoshopImageSourceData;
};

struct TIOParamsGIF {
  std::string GIF_Version = "GIF89a";
  int32_t GIF_XPos = 0, GIF_YPos = 0;
  int32_t GIF_DelayTime = 0;
  bool GIF_FlagTranspColor = false;
  TRGB GIF_TranspColor{0, 0, 0};
  bool GIF_Interlaced = false;
  TRGB GIF_Background{0, 0, 0};
  TIEGIFAction GIF_Action = ioGIF_DrawBackground;
  std::vector<std::string> GIF_Comments;
};

struct TIOParamsPCX {
  int32_t PCX_Version = 5;
  TIOPCXCompression PCX_Compression = ioPCX_RLE;
};

struct TIOParamsBMP {
  TIOBMPVersion BMP_Version = ioBMP_BM3;
  TIOBMPCompression BMP_Compression = ioBMP_UNCOMPRESSED;
  bool BMP_HandleTransparency = false;
};

struct TIOParamsTGA {
  int32_t TGA_XPos = 0, TGA_YPos = 0;
  bool TGA_Compressed = true;
  std::string TGA_Descriptor, TGA_Author, TGA_ImageName;
  double TGA_Date = 0; // days since 1899-12-30 (date of the reset at 0:00)
  TRGB TGA_Background{0, 0, 0};
  double TGA_AspectRatio = 1.0;
  double TGA_Gamma = 2.2;
  bool TGA_GrayLevel = false;
};

struct TIOParamsPXM {
  std::vector<std::string> PXM_Comments;
};

// EXIF fields. Unset values: doubles -1 (brightness, exposure bias, max aperture -1000), integers
// -1 (orientation, sizes, resolution unit 0), strings empty, the GPS group 0. The rest of the EXIF
// 2.3 tag set follows the same pattern (EXIF_<TagName>).
struct TIOParamsEXIF {
  bool EXIF_HasEXIFData = false;
  std::string EXIF_Make, EXIF_Model, EXIF_Software, EXIF_Artist, EXIF_ImageDescription;
  std::string EXIF_DateTime, EXIF_DateTimeOriginal, EXIF_DateTimeDigitized;
  double fEXIF_XResolution = 0, fEXIF_YResolution = 0; // accessors EXIF_XResolution()
  int32_t EXIF_ResolutionUnit = 0;
  double EXIF_ExposureTime = -1, EXIF_FNumber = -1, EXIF_ShutterSpeedValue = -1,
         EXIF_ApertureValue = -1, EXIF_SubjectDistance = -1, EXIF_FocalLength = -1;
  double EXIF_BrightnessValue = -1000, EXIF_ExposureBiasValue = -1000,
         EXIF_MaxApertureValue = -1000;
  int32_t EXIF_ExposureProgram = -1, EXIF_MeteringMode = -1, EXIF_LightSource = -1, EXIF_Flash = -1,
          EXIF_ExposureMode = -1, EXIF_WhiteBalance = -1, EXIF_FocalLengthIn35mmFilm = -1,
          EXIF_ColorSpace = -1;
  int32_t EXIF_ISOSpeedRatings[2] = {0, 0};
  int32_t EXIF_ExifImageWidth = 0, EXIF_ExifImageHeight = 0;
  std::string EXIF_LensMake, EXIF_LensModel, EXIF_LensSerialNumber, EXIF_BodySerialNumber,
      EXIF_CameraOwnerName;
  double EXIF_GPSLatitudeDegrees = 0, EXIF_GPSLatitudeMinutes = 0, EXIF_GPSLatitudeSeconds = 0,
         EXIF_GPSLongitudeDegrees = 0, EXIF_GPSLongitudeMinutes = 0, EXIF_GPSLongitudeSeconds = 0,
         EXIF_GPSAltitude = 0, EXIF_GPSTimeStampHour = 0, EXIF_GPSTimeStampMinute = 0,
         EXIF_GPSTimeStampSecond = 0;
  std::string EXIF_GPSLatitudeRef, EXIF_GPSLongitudeRef, EXIF_GPSAltitudeRef, EXIF_GPSVersionID;
  // The rest of the EXIF 2.3 set, written and read by the EXIF directories of the TIFF and JPEG
  // writers.
  int32_t EXIF_XPRating = -1; // written when >= 0
  std::wstring EXIF_XPTitle, EXIF_XPComment, EXIF_XPAuthor, EXIF_XPKeywords, EXIF_XPSubject;
  double EXIF_WhitePoint[2] = {-1, -1};
  double EXIF_PrimaryChromaticities[6] = {-1, -1, -1, -1, -1, -1};
  double EXIF_YCbCrCoefficients[3] = {-1, -1, -1};
  double EXIF_ReferenceBlackWhite[6] = {-1, -1, -1, -1, -1, -1};
  // YCbCrPositioning is written only when not 0 (1 centred, 2 co-sited), so 0 means unset.
  int32_t EXIF_YCbCrPositioning = 0;
  std::string EXIF_Copyright;
  // Always written; the version of the EXIF standard the fields follow.
  std::string EXIF_ExifVersion = "0230";
  std::string EXIF_FlashPixVersion;
  std::string EXIF_SubsecTime, EXIF_SubsecTimeOriginal, EXIF_SubsecTimeDigitized;
  std::string EXIF_RelatedSoundFile, EXIF_ImageUniqueID;
  double EXIF_CompressedBitsPerPixel = -1;
  double EXIF_FocalPlaneXResolution = -1, EXIF_FocalPlaneYResolution = -1, EXIF_ExposureIndex = -1;
  int32_t EXIF_FocalPlaneResolutionUnit = -1, EXIF_SensingMethod = -1;
  int32_t EXIF_FileSource = -1, EXIF_SceneType = -1; // UNDEFINED, one byte
  int32_t EXIF_SceneCaptureType = -1, EXIF_GainControl = -1, EXIF_Contrast = -1,
          EXIF_Saturation = -1, EXIF_Sharpness = -1, EXIF_SubjectDistanceRange = -1;
  double EXIF_DigitalZoomRatio = -1, EXIF_Gamma = -1;
  int32_t EXIF_SubjectArea[4] = {-1, -1, -1, -1};
  int32_t EXIF_SubjectLocationX = -1, EXIF_SubjectLocationY = -1;
  std::wstring EXIF_UserComment;
  std::string EXIF_UserCommentCode; // 8 characters; empty = the Unicode code
  std::string EXIF_InteropIndex, EXIF_InteropVersion;
  // GPS group (unset: 0 and empty).
  std::string EXIF_GPSSatellites, EXIF_GPSStatus, EXIF_GPSMeasureMode, EXIF_GPSMapDatum,
      EXIF_GPSDateStamp;
  double EXIF_GPSDOP = 0;
  std::string EXIF_GPSSpeedRef, EXIF_GPSTrackRef, EXIF_GPSImgDirectionRef;
  double EXIF_GPSSpeed = 0, EXIF_GPSTrack = 0, EXIF_GPSImgDirection = 0;
  std::string EXIF_GPSDestLatitudeRef, EXIF_GPSDestLongitudeRef;
  double EXIF_GPSDestLatitudeDegrees = 0, EXIF_GPSDestLatitudeMinutes = 0,
         EXIF_GPSDestLatitudeSeconds = 0, EXIF_GPSDestLongitudeDegrees = 0,
         EXIF_GPSDestLongitudeMinutes = 0, EXIF_GPSDestLongitudeSeconds = 0;
  std::string EXIF_GPSDestBearingRef, EXIF_GPSDestDistanceRef;
  double EXIF_GPSDestBearing = 0, EXIF_GPSDestDistance = 0;
};

// ---- Process-wide defaults ----

// The RAW and JPEG switches start as the groups' own defaults above; only their values here can
// be changed for the whole process.
class TIOParamDefaults {
  static const TIOParamsRAW& Raw() {
    static const TIOParamsRAW r;
    return r;
  }
  static const TIOParamsJPEG& Jpeg() {
    static const TIOParamsJPEG j;
    return j;
  }

public:
  bool EnableAdjustOrientation = false;
  bool RAW_AutoAdjustColors = Raw().RAW_AutoAdjustColors;
  bool RAW_HalfSize = Raw().RAW_HalfSize;
  bool RAW_GetEmbeddedJpeg = Raw().RAW_GetEmbeddedJpeg;
  int32_t RAW_EmbeddedJpegMinWidth = Raw().RAW_EmbeddedJpegMinWidth;
  int32_t RAW_EmbeddedJpegMinHeight = Raw().RAW_EmbeddedJpegMinHeight;
  TIERAWEmbeddedJpegLoading RAW_EmbeddedJpegLoading = Raw().RAW_EmbeddedJpegLoading;
  TIERAWInterpolation RAW_Interpolation = Raw().RAW_Interpolation;
  bool RAW_QuickInterpolate = Raw().RAW_QuickInterpolate;
  bool RAW_UseAutoWB = Raw().RAW_UseAutoWB;
  bool RAW_UseCameraWB = Raw().RAW_UseCameraWB;
  TIOJPEGDctMethod JPEG_DCTMethod = Jpeg().JPEG_DCTMethod;
  int32_t JPEG_Quality = Jpeg().JPEG_Quality;
  TIOJPEGScale JPEG_Scale = Jpeg().JPEG_Scale;
};

// What a record can be attached to: an input/output component or an image buffer.
class TIEParamsOwner {
public:
  virtual ~TIEParamsOwner() = default;
  // The image whose size SetDefaultParams takes (may be null).
  virtual TIEBitmap* ParamsOwnerBitmap() = 0;
};

class TImageIO;

class TIOParams : public TIOParamsRAW,
                  public TIOParamsJPEG,
                  public TIOParamsPNG,
                  public TIOParamsJ2000,
                  public TIOParamsTIFF,
                  public TIOParamsGIF,
                  public TIOParamsPCX,
                  public TIOParamsBMP,
                  public TIOParamsTGA,
                  public TIOParamsPXM,
                  public TIOParamsEXIF {
public:
  // Attached to an input/output component (IOComponent), to an image buffer, or to nothing.
  explicit TIOParams(TIEParamsOwner* IOComponent = nullptr);
  explicit TIOParams(TIEBitmap* AttachedBitmap);
  ~TIOParams();
  TIOParams(const TIOParams&) = delete;
  TIOParams& operator=(const TIOParams&) = delete;

  void SetDefaultParams();
  void ResetInfo(TIEResetInfoItems ResetItems = 0);
  void ResetEXIF();
  void CheckHasEXIFData();
  void Assign(const TIOParams& Source);
  void InitColorMap(int Count, const TRGB* Source = nullptr);
  void FreeColorMap();
  void OptimizeLoadingParams(int DisplayWidth, int DisplayHeight, bool AllowThumbnails);
  void UpdateBitDepth(TIEPixelFormat PixelFormat, int OutputFileType);

  // ---- Common plain fields ----
  std::wstring FileName;
  int32_t FileType = 0;
  int32_t BitsPerSample = 8;
  int32_t SamplesPerPixel = 3;
  int32_t LoadToWidth = 0, LoadToHeight = 0;
  bool AutoScaleImport = false;
  bool GetMetaData = true;
  bool IsResource = false;
  int32_t OriginalWidth = 0, OriginalHeight = 0;
  bool NativePixelFormat = false;
  bool TIFF_EnableAdjustOrientation = false;
  bool JPEG_EnableAdjustOrientation = false;
  std::map<std::string, std::string> Dict; // key/value dictionary
  TIEIPTCInfoList IPTC_Info;
  std::vector<uint8_t> XMP_Info;
  std::vector<uint8_t> InputICCProfile, OutputICCProfile, DefaultICCProfile;
  std::vector<uint8_t> ImagingAnnot;     // annotations
  std::vector<TIETagEntry> EXIF_Tags;    // raw EXIF tags as read
  std::vector<uint16_t> EXIF_TagNumbers; // EXIF tag numbers present when the metadata was read
  TIETagsHandler EXIF_MakerNote;
  std::unique_ptr<TIEBitmap> EXIF_Bitmap; // EXIF thumbnail, or none
  // What the last save left out of the file, one note each (e.g. a maker note that did not fit).
  std::vector<std::string> SaveNotes;
  TRGB* ColorMap() { return fColorMap.empty() ? nullptr : fColorMap.data(); }
  int32_t ColorMapCount() const { return int32_t(fColorMap.size()); }

  // ---- Coupled properties ----
  int32_t Width() const { return fWidth; }
  void SetWidth(int32_t v) {
    fWidth = v;
    LoadToWidth = v;
  }
  int32_t Height() const { return fHeight; }
  void SetHeight(int32_t v) {
    fHeight = v;
    LoadToHeight = v;
  }
  int32_t DpiX() const { return fDpiX; }
  void SetDpiX(int32_t v) {
    fDpiX = v;
    fEXIF_XResolution = v;
  }
  int32_t DpiY() const { return fDpiY; }
  void SetDpiY(int32_t v) {
    fDpiY = v;
    fEXIF_YResolution = v;
  }
  void SetDpi(int32_t v) {
    SetDpiX(v);
    SetDpiY(v);
  }
  double EXIF_XResolution() const { return fEXIF_XResolution; }
  void SetEXIF_XResolution(double x);
  double EXIF_YResolution() const { return fEXIF_YResolution; }
  void SetEXIF_YResolution(double y);
  int32_t ImageIndex() const { return fImageIndex; }
  void SetImageIndex(int32_t v);
  int32_t ImageCount() const { return fImageCount; }
  void SetImageCount(int32_t v);
  int32_t TIFF_ImageIndex = 0, GIF_ImageIndex = 0;
  int32_t TIFF_ImageCount = 0, GIF_ImageCount = 0;
  bool GetThumbnail() const { return fGetThumbnail; }
  void SetGetThumbnail(bool b);
  bool JPEG_GetExifThumbnail() const { return fJPEG_GetExifThumbnail; }
  void SetJPEG_GetExifThumbnail(bool b) {
    fJPEG_GetExifThumbnail = b;
    fGetThumbnail = b;
  }
  bool RAW_GetExifThumbnail() const { return fRAW_GetExifThumbnail; }
  void SetRAW_GetExifThumbnail(bool b) { fRAW_GetExifThumbnail = b; }
  bool EnableAdjustOrientation() const { return fEnableAdjustOrientation; }
  void SetEnableAdjustOrientation(bool b);
  int32_t EXIF_Orientation() const { return fOrientation; }
  void SetEXIF_Orientation(int32_t v) { fOrientation = v; }
  // One stored value: 0 means no orientation recorded, which TIFF tags read as 1 (top-left).
  int32_t TIFF_Orientation() const { return fOrientation == 0 ? 1 : fOrientation; }
  void SetTIFF_Orientation(int32_t v) { fOrientation = v; }
  double GetRAW_UserWhiteBalance(int Index) const;
  void SetRAW_UserWhiteBalance(int Index, double Value);
  // Signed degrees from degrees, minutes and seconds.
  double EXIF_GPSLatitude() const;
  double EXIF_GPSLongitude() const;

private:
  TIEParamsOwner* fIOComponent = nullptr;
  TIEBitmap* fAttachedBitmap = nullptr;
  std::vector<TRGB> fColorMap;
  int32_t fWidth = 0, fHeight = 0;
  int32_t fDpiX = 300, fDpiY = 300;
  int32_t fImageIndex = 0, fImageCount = 0;
  bool fGetThumbnail = false;
  bool fJPEG_GetExifThumbnail = false;
  bool fEnableAdjustOrientation = false;
  int32_t fOrientation = 0; // EXIF_Orientation and TIFF_Orientation are one value
};

// ---- Field table: every option field by name (the converter's --set) ----

struct TIOParamsField {
  std::string Name;
  // "bool", "int", "double", "string", "color", "stringlist", "intlist", "doublelist", or the
  // enumeration's type name
  std::string Type;
  std::vector<std::string> EnumNames; // enumeration values in ordinal order
  // Sets the field from text; throws EIEException with a clear message on a bad value.
  std::function<void(TIOParams&, const std::string&)> Set;
  std::function<std::string(const TIOParams&)> Get;
  // True for what readers deliver (sizes, camera, EXIF ...), false for reading/writing options.
  bool Delivered = false;
  bool ReadOnly = false; // a value the record computes: Set always refuses
  // The values Set accepts for a number, or for each number of a list: Min to Max, Min itself
  // excluded when MinOpen. Unbounded sides are infinite; other types leave both infinite.
  double Min = -std::numeric_limits<double>::infinity();
  double Max = std::numeric_limits<double>::infinity();
  bool MinOpen = false;
  // For an editor of a double: the arrow step and the digits it shows (0 and 0: none given).
  double Step = 0;
  int Decimals = 0;
  std::string Default{}; // the field's text in a record as constructed
  std::string Caption{}; // short human text, as the option pages and the settings panel show it
  // The values an editor offers for an enumeration, in ordinal order, with their captions (the
  // first EnumCaptions.size() values of EnumNames; empty when no editor offers the field).
  std::vector<std::string> EnumCaptions{};

  bool IsNumber() const { return Type == "int" || Type == "double"; }
  bool IsNumberList() const { return Type == "intlist" || Type == "doublelist"; }
  // "1 to 100", "above 0 up to 1", "at least 0", "any value".
  std::string RangeText() const;
};

const std::vector<TIOParamsField>& IOParamsFields();
const TIOParamsField* IOParamsFindField(const std::string& Name);
// Sets one field by name; throws EIEException("Unknown field ...") or on a bad value.
void IOParamsSetField(TIOParams& Params, const std::string& Name, const std::string& Value);
// The field's current value as text (the form IOParamsSetField accepts); throws on an unknown name.
std::string IOParamsGetField(const TIOParams& Params, const std::string& Name);
