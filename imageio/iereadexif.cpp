/*
 * Reads EXIF metadata, a TIFF structure inside a stream, into TIOParams, and turns bitmaps by the
 * EXIF orientation. TTiffView gives bounds-checked reads relative to the structure's start, in its
 * byte order. TIfdReader builds on it to parse directories, refuse any directory offset seen
 * before, and turn entry values into numbers, text or bytes under one copy budget. ReadTIFF checks
 * the header with HeaderAt and reads IFD0, then the Exif, interoperability and GPS directories and
 * the thumbnail location in IFD1, handing each entry to the switch for its directory.
 */
#include "imageio/iereadexif.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "imageio/iebyteorder.h"
#include "imageio/iefformat.h"

namespace {

// A window [Base, Base + Size) of a stream holding a TIFF structure; offsets are relative to
// Base. Reads outside the window fail and leave the destination zeroed.
class TTiffView {
public:
  // A negative size becomes an empty window, in which every read fails.
  TTiffView(TStream& s, int64_t base, int64_t size, bool little)
      : fS(s), fBase(base), fSize(std::max<int64_t>(0, size)), fLittle(little) {}
  bool Has(int64_t off, int64_t n) const {
    // Written as n <= fSize - off so that off + n cannot overflow; an empty read at off == fSize
    // passes.
    return off >= 0 && n >= 0 && off <= fSize && n <= fSize - off;
  }
  bool Get(int64_t off, void* buf, int64_t n) const {
    if (!Has(off, n)) return false;
    // Each read seeks first, so reads may come in any order.
    fS.SetPosition(fBase + off);
    return fS.Read(buf, n) == n;
  }
  // Reads outside the window return 0.
  uint8_t U8(int64_t off) const {
    uint8_t b = 0;
    Get(off, &b, 1);
    return b;
  }
  uint16_t U16(int64_t off) const {
    uint8_t b[2] = {0, 0};
    Get(off, b, 2);
    return IEGetU16(b, fLittle);
  }
  uint32_t U32(int64_t off) const {
    uint8_t b[4] = {0, 0, 0, 0};
    Get(off, b, 4);
    return IEGetU32(b, fLittle);
  }
  bool Little() const { return fLittle; }
  int64_t Size() const { return fSize; }

private:
  TStream& fS;
  int64_t fBase, fSize;
  // fLittle sets the byte order of U16 and U32; Get copies raw bytes.
  bool fLittle;
};

// Tag values converted to integers: out-of-range and non-finite values are clamped, not undefined.
int32_t I32(double v) {
  // NaN fails v == v and gives 0; infinities are clamped like any other value.
  if (!(v == v)) return 0;
  return int32_t(std::clamp(v, -2147483648.0, 2147483647.0));
}
int64_t I64(double v) {
  if (!(v == v)) return 0;
  // 9e18 lies inside the int64 range, so the conversion is defined.
  return int64_t(std::clamp(v, -9.0e18, 9.0e18));
}

// Longest text or byte value taken from one entry.
constexpr int64_t kMaxValueBytes = int64_t(1) << 26;

struct TEntry {
  uint16_t Tag = 0, Type = 0;
  uint32_t Count = 0;
  int64_t ValueOff = 0; // offset of the value bytes (checked when Valid)
  // True only when the type has a known size and all the value bytes lie inside the view.
  bool Valid = false;
};

class TIfdReader {
public:
  // The copy budget is four times the view's size plus 1 MiB. Example: a 10000-byte block allows
  // 1088576 bytes.
  explicit TIfdReader(const TTiffView& v) : fV(v), fBudget(4 * v.Size() + (int64_t(1) << 20)) {}
  // Entries of the directory at Off; false when the directory is not readable or was read
  // before (a loop).
  bool Read(int64_t Off, std::vector<TEntry>& Out, uint32_t* Next = nullptr) {
    Out.clear();
    // The offset is remembered across every Read of this reader, even when this read then fails,
    // so a directory reached again through any chain or pointer is refused.
    if (!fV.Has(Off, 2) || !fSeen.insert(Off).second) return false;
    const uint16_t n = fV.U16(Off);
    // The whole table of n 12-byte entries must lie inside the view.
    if (!fV.Has(Off + 2, int64_t(n) * 12)) return false;
    std::vector<uint8_t> table(size_t(n) * 12);
    if (n && !fV.Get(Off + 2, table.data(), int64_t(table.size()))) return false;
    const bool le = fV.Little();
    Out.reserve(n);
    for (int i = 0; i < n; ++i) {
      const uint8_t* p = table.data() + size_t(i) * 12;
      TEntry x;
      x.Tag = IEGetU16(p, le);
      x.Type = IEGetU16(p + 2, le);
      x.Count = IEGetU32(p + 4, le);
      const int ts = IETIFFTypeSize(x.Type);
      // Computed in 64 bits, a type size times a 32-bit count cannot overflow.
      const int64_t bytes = int64_t(ts) * x.Count;
      // Entries of unknown type stay in Out with Valid false.
      if (ts > 0) {
        // Values of at most 4 bytes sit in the entry's own last four bytes; longer values sit at
        // the offset stored there.
        x.ValueOff = bytes <= 4 ? Off + 2 + int64_t(i) * 12 + 8 : int64_t(IEGetU32(p + 8, le));
        x.Valid = fV.Has(x.ValueOff, bytes);
      }
      Out.push_back(x);
    }
    // Next is the offset of the following directory, or 0 when those 4 bytes lie outside the view.
    if (Next) *Next = fV.Has(Off + 2 + int64_t(n) * 12, 4) ? fV.U32(Off + 2 + int64_t(n) * 12) : 0;
    return true;
  }
  // Converts element i according to its TIFF type; invalid entries, an i past Count and unknown
  // types give 0.
  double Num(const TEntry& e, uint32_t i = 0) const {
    if (!e.Valid || i >= e.Count) return 0;
    int64_t o = e.ValueOff + int64_t(i) * IETIFFTypeSize(e.Type);
    switch (e.Type) {
    case 1:
    case 7:
      return fV.U8(o);
    case 6:
      return int8_t(fV.U8(o));
    case 3:
      return fV.U16(o);
    case 8:
      return int16_t(fV.U16(o));
    case 4:
    case 13:
      return fV.U32(o);
    case 9:
      return int32_t(fV.U32(o));
    case 5: {
      // A zero denominator gives 0 instead of a division by zero.
      uint32_t d = fV.U32(o + 4);
      return d ? double(fV.U32(o)) / d : 0;
    }
    case 10: {
      int32_t d = int32_t(fV.U32(o + 4));
      return d ? double(int32_t(fV.U32(o))) / d : 0;
    }
    case 11: {
      uint32_t u = fV.U32(o);
      float f;
      std::memcpy(&f, &u, 4);
      // Non-finite floats read as 0.
      return std::isfinite(f) ? f : 0;
    }
    case 12: {
      uint32_t a = fV.U32(o), b = fV.U32(o + 4);
      // A double is two 32-bit words, each already put in order by U32; little-endian files store
      // the low word first.
      uint64_t u = fV.Little() ? uint64_t(a) | (uint64_t(b) << 32) : (uint64_t(a) << 32) | b;
      double d;
      std::memcpy(&d, &u, 8);
      return std::isfinite(d) ? d : 0;
    }
    default:
      return 0;
    }
  }
  std::string Text(const TEntry& e) const {
    // Only types with a 1-byte size count as text; longer values are cut to kMaxValueBytes.
    if (!e.Valid || IETIFFTypeSize(e.Type) != 1) return {};
    std::string s(static_cast<size_t>(std::min<int64_t>(e.Count, kMaxValueBytes)), 0);
    // Returns an empty string when the budget is spent or the read fails.
    if (!Spend(int64_t(s.size())) || !fV.Get(e.ValueOff, s.data(), int64_t(s.size()))) return {};
    // The text ends at the first NUL, and trailing spaces are then removed: AB followed by two
    // spaces and a NUL becomes AB.
    s.resize(strnlen(s.data(), s.size()));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
  std::vector<uint8_t> Bytes(const TEntry& e) const {
    if (!e.Valid) return {};
    const int64_t n = int64_t(IETIFFTypeSize(e.Type)) * e.Count;
    // Unlike Text, Bytes refuses a value over kMaxValueBytes instead of cutting it.
    if (n > kMaxValueBytes || !Spend(n)) return {};
    std::vector<uint8_t> b(static_cast<size_t>(n));
    if (!fV.Get(e.ValueOff, b.data(), n)) return {};
    return b;
  }

private:
  // Values copied out in all stay within a few times the block's size, however many entries
  // point at the same large value.
  bool Spend(int64_t n) const {
    // Once spent, the budget stays spent for the reader's life, so later values come back empty.
    if (n > fBudget) return false;
    fBudget -= n;
    return true;
  }
  const TTiffView& fV;
  std::set<int64_t> fSeen;
  // Mutable so that the const value readers can charge it.
  mutable int64_t fBudget;
};

// Each pair of bytes becomes one wchar_t in the given byte order; decoding stops at a zero unit,
// and an odd last byte is dropped.
std::wstring Utf16Text(const std::vector<uint8_t>& b, bool little) {
  std::wstring s;
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    wchar_t c = little ? wchar_t(b[i] | (b[i + 1] << 8)) : wchar_t((b[i] << 8) | b[i + 1]);
    if (!c) break;
    s.push_back(c);
  }
  return s;
}

// Stores the IFD0 tags it knows into Params and ignores all others. Array tags read a fixed number
// of elements, and elements past the entry's Count read as 0.
void ReadIfd0Tag(const TIfdReader& r, const TEntry& e, TIOParams& p) {
  switch (e.Tag) {
  case 0x010E:
    p.EXIF_ImageDescription = r.Text(e);
    break;
  case 0x010F:
    p.EXIF_Make = r.Text(e);
    break;
  case 0x0110:
    p.EXIF_Model = r.Text(e);
    break;
  case 0x0112:
    p.SetEXIF_Orientation(I32(r.Num(e)));
    break;
  case 0x011A:
    p.SetEXIF_XResolution(r.Num(e));
    break;
  case 0x011B:
    p.SetEXIF_YResolution(r.Num(e));
    break;
  case 0x0128:
    p.EXIF_ResolutionUnit = I32(r.Num(e));
    break;
  case 0x0131:
    p.EXIF_Software = r.Text(e);
    break;
  case 0x0132:
    p.EXIF_DateTime = r.Text(e);
    break;
  case 0x013B:
    p.EXIF_Artist = r.Text(e);
    break;
  case 0x013E:
    for (uint32_t i = 0; i < 2; ++i) p.EXIF_WhitePoint[i] = r.Num(e, i);
    break;
  case 0x013F:
    for (uint32_t i = 0; i < 6; ++i) p.EXIF_PrimaryChromaticities[i] = r.Num(e, i);
    break;
  case 0x0211:
    for (uint32_t i = 0; i < 3; ++i) p.EXIF_YCbCrCoefficients[i] = r.Num(e, i);
    break;
  case 0x0213:
    p.EXIF_YCbCrPositioning = I32(r.Num(e));
    break;
  case 0x0214:
    for (uint32_t i = 0; i < 6; ++i) p.EXIF_ReferenceBlackWhite[i] = r.Num(e, i);
    break;
  case 0x8298:
    p.EXIF_Copyright = r.Text(e);
    break;
  case 0x4746:
    p.EXIF_XPRating = I32(r.Num(e));
    break;
  default:
    break;
  }
}

// Does the same for the Exif directory; little gives the byte order of a UNICODE user comment.
void ReadExifTag(const TIfdReader& r, const TEntry& e, TIOParams& p, bool little) {
  switch (e.Tag) {
  case 0x829A:
    p.EXIF_ExposureTime = r.Num(e);
    break;
  case 0x829D:
    p.EXIF_FNumber = r.Num(e);
    break;
  case 0x8822:
    p.EXIF_ExposureProgram = I32(r.Num(e));
    break;
  case 0x8827:
    p.EXIF_ISOSpeedRatings[0] = I32(r.Num(e, 0));
    p.EXIF_ISOSpeedRatings[1] = I32(r.Num(e, 1));
    break;
  case 0x9000:
    // Version texts keep at most four characters.
    p.EXIF_ExifVersion = r.Text(e).substr(0, 4);
    break;
  case 0x9003:
    p.EXIF_DateTimeOriginal = r.Text(e);
    break;
  case 0x9004:
    p.EXIF_DateTimeDigitized = r.Text(e);
    break;
  case 0x9102:
    p.EXIF_CompressedBitsPerPixel = r.Num(e);
    break;
  case 0x9201:
    p.EXIF_ShutterSpeedValue = r.Num(e);
    break;
  case 0x9202:
    p.EXIF_ApertureValue = r.Num(e);
    break;
  case 0x9203:
    p.EXIF_BrightnessValue = r.Num(e);
    break;
  case 0x9204:
    p.EXIF_ExposureBiasValue = r.Num(e);
    break;
  case 0x9205:
    p.EXIF_MaxApertureValue = r.Num(e);
    break;
  case 0x9206:
    p.EXIF_SubjectDistance = r.Num(e);
    break;
  case 0x9207:
    p.EXIF_MeteringMode = I32(r.Num(e));
    break;
  case 0x9208:
    p.EXIF_LightSource = I32(r.Num(e));
    break;
  case 0x9209:
    p.EXIF_Flash = I32(r.Num(e));
    break;
  case 0x920A:
    p.EXIF_FocalLength = r.Num(e);
    break;
  case 0x9214:
    // Unlike the fixed-length arrays, only the first Count elements are stored, so the rest keep
    // their earlier values.
    for (uint32_t i = 0; i < 4 && i < e.Count; ++i) p.EXIF_SubjectArea[i] = I32(r.Num(e, i));
    break;
  case 0x9286: {
    std::vector<uint8_t> b = r.Bytes(e);
    // The first 8 bytes name the character code; a value shorter than that is skipped entirely.
    if (b.size() >= 8) {
      p.EXIF_UserCommentCode.assign(reinterpret_cast<const char*>(b.data()), 8);
      std::vector<uint8_t> body(b.begin() + 8, b.end());
      // A UNICODE comment is decoded as UTF-16 in the file's byte order, and its code is cleared;
      // with any other code, the bytes are widened one by one up to the first NUL.
      if (std::memcmp(b.data(), "UNICODE", 7) == 0) {
        p.EXIF_UserComment = Utf16Text(body, little);
        p.EXIF_UserCommentCode.clear();
      } else {
        std::wstring w;
        for (uint8_t c : body) {
          if (!c) break;
          w.push_back(wchar_t(c));
        }
        p.EXIF_UserComment = w;
      }
    }
    break;
  }
  case 0x9290:
    p.EXIF_SubsecTime = r.Text(e);
    break;
  case 0x9291:
    p.EXIF_SubsecTimeOriginal = r.Text(e);
    break;
  case 0x9292:
    p.EXIF_SubsecTimeDigitized = r.Text(e);
    break;
  case 0xA000:
    p.EXIF_FlashPixVersion = r.Text(e).substr(0, 4);
    break;
  case 0xA001:
    p.EXIF_ColorSpace = I32(r.Num(e));
    break;
  case 0xA002:
    p.EXIF_ExifImageWidth = I32(r.Num(e));
    break;
  case 0xA003:
    p.EXIF_ExifImageHeight = I32(r.Num(e));
    break;
  case 0xA004:
    p.EXIF_RelatedSoundFile = r.Text(e);
    break;
  case 0xA20E:
    p.EXIF_FocalPlaneXResolution = r.Num(e);
    break;
  case 0xA20F:
    p.EXIF_FocalPlaneYResolution = r.Num(e);
    break;
  case 0xA210:
    p.EXIF_FocalPlaneResolutionUnit = I32(r.Num(e));
    break;
  case 0xA214:
    p.EXIF_SubjectLocationX = I32(r.Num(e, 0));
    p.EXIF_SubjectLocationY = I32(r.Num(e, 1));
    break;
  case 0xA215:
    p.EXIF_ExposureIndex = r.Num(e);
    break;
  case 0xA217:
    p.EXIF_SensingMethod = I32(r.Num(e));
    break;
  case 0xA300:
    p.EXIF_FileSource = I32(r.Num(e));
    break;
  case 0xA301:
    p.EXIF_SceneType = I32(r.Num(e));
    break;
  case 0xA402:
    p.EXIF_ExposureMode = I32(r.Num(e));
    break;
  case 0xA403:
    p.EXIF_WhiteBalance = I32(r.Num(e));
    break;
  case 0xA404:
    p.EXIF_DigitalZoomRatio = r.Num(e);
    break;
  case 0xA405:
    p.EXIF_FocalLengthIn35mmFilm = I32(r.Num(e));
    break;
  case 0xA406:
    p.EXIF_SceneCaptureType = I32(r.Num(e));
    break;
  case 0xA407:
    p.EXIF_GainControl = I32(r.Num(e));
    break;
  case 0xA408:
    p.EXIF_Contrast = I32(r.Num(e));
    break;
  case 0xA409:
    p.EXIF_Saturation = I32(r.Num(e));
    break;
  case 0xA40A:
    p.EXIF_Sharpness = I32(r.Num(e));
    break;
  case 0xA40C:
    p.EXIF_SubjectDistanceRange = I32(r.Num(e));
    break;
  case 0xA420:
    p.EXIF_ImageUniqueID = r.Text(e);
    break;
  case 0xA430:
    p.EXIF_CameraOwnerName = r.Text(e);
    break;
  case 0xA431:
    p.EXIF_BodySerialNumber = r.Text(e);
    break;
  case 0xA433:
    p.EXIF_LensMake = r.Text(e);
    break;
  case 0xA434:
    p.EXIF_LensModel = r.Text(e);
    break;
  case 0xA435:
    p.EXIF_LensSerialNumber = r.Text(e);
    break;
  case 0xA500:
    p.EXIF_Gamma = r.Num(e);
    break;
  default:
    break;
  }
}

// Does the same for the GPS directory.
void ReadGpsTag(const TIfdReader& r, const TEntry& e, TIOParams& p) {
  switch (e.Tag) {
  case 0x0000: {
    std::string v;
    // The version bytes are joined with dots: 2, 3, 0, 0 becomes 2.3.0.0.
    for (uint32_t i = 0; i < 4 && i < e.Count; ++i)
      v += (i ? "." : "") + std::to_string(I32(r.Num(e, i)));
    p.EXIF_GPSVersionID = v;
    break;
  }
  case 0x0001:
    p.EXIF_GPSLatitudeRef = r.Text(e);
    break;
  case 0x0002:
    p.EXIF_GPSLatitudeDegrees = r.Num(e, 0);
    p.EXIF_GPSLatitudeMinutes = r.Num(e, 1);
    p.EXIF_GPSLatitudeSeconds = r.Num(e, 2);
    break;
  case 0x0003:
    p.EXIF_GPSLongitudeRef = r.Text(e);
    break;
  case 0x0004:
    p.EXIF_GPSLongitudeDegrees = r.Num(e, 0);
    p.EXIF_GPSLongitudeMinutes = r.Num(e, 1);
    p.EXIF_GPSLongitudeSeconds = r.Num(e, 2);
    break;
  case 0x0005:
    // The altitude reference is kept as its decimal number in text.
    p.EXIF_GPSAltitudeRef = std::to_string(I32(r.Num(e)));
    break;
  case 0x0006:
    p.EXIF_GPSAltitude = r.Num(e);
    break;
  case 0x0007:
    p.EXIF_GPSTimeStampHour = r.Num(e, 0);
    p.EXIF_GPSTimeStampMinute = r.Num(e, 1);
    p.EXIF_GPSTimeStampSecond = r.Num(e, 2);
    break;
  case 0x0008:
    p.EXIF_GPSSatellites = r.Text(e);
    break;
  case 0x0009:
    p.EXIF_GPSStatus = r.Text(e);
    break;
  case 0x000A:
    p.EXIF_GPSMeasureMode = r.Text(e);
    break;
  case 0x000B:
    p.EXIF_GPSDOP = r.Num(e);
    break;
  case 0x000C:
    p.EXIF_GPSSpeedRef = r.Text(e);
    break;
  case 0x000D:
    p.EXIF_GPSSpeed = r.Num(e);
    break;
  case 0x000E:
    p.EXIF_GPSTrackRef = r.Text(e);
    break;
  case 0x000F:
    p.EXIF_GPSTrack = r.Num(e);
    break;
  case 0x0010:
    p.EXIF_GPSImgDirectionRef = r.Text(e);
    break;
  case 0x0011:
    p.EXIF_GPSImgDirection = r.Num(e);
    break;
  case 0x0012:
    p.EXIF_GPSMapDatum = r.Text(e);
    break;
  case 0x0013:
    p.EXIF_GPSDestLatitudeRef = r.Text(e);
    break;
  case 0x0014:
    p.EXIF_GPSDestLatitudeDegrees = r.Num(e, 0);
    p.EXIF_GPSDestLatitudeMinutes = r.Num(e, 1);
    p.EXIF_GPSDestLatitudeSeconds = r.Num(e, 2);
    break;
  case 0x0015:
    p.EXIF_GPSDestLongitudeRef = r.Text(e);
    break;
  case 0x0016:
    p.EXIF_GPSDestLongitudeDegrees = r.Num(e, 0);
    p.EXIF_GPSDestLongitudeMinutes = r.Num(e, 1);
    p.EXIF_GPSDestLongitudeSeconds = r.Num(e, 2);
    break;
  case 0x0017:
    p.EXIF_GPSDestBearingRef = r.Text(e);
    break;
  case 0x0018:
    p.EXIF_GPSDestBearing = r.Num(e);
    break;
  case 0x0019:
    p.EXIF_GPSDestDistanceRef = r.Text(e);
    break;
  case 0x001A:
    p.EXIF_GPSDestDistance = r.Num(e);
    break;
  case 0x001D:
    p.EXIF_GPSDateStamp = r.Text(e);
    break;
  default:
    break;
  }
}

// Byte order of a TIFF header at Base whose first directory is readable.
bool HeaderAt(TStream& s, int64_t base, int64_t size, bool& little) {
  uint8_t h[8];
  // The first 8 bytes are read before the byte order is known; the byte order of this view does
  // not affect Get.
  TTiffView raw(s, base, size, true);
  if (!raw.Get(0, h, 8)) return false;
  // Both bytes must be the same: II for little-endian or MM for big-endian.
  if (h[0] != h[1] || (h[0] != 'I' && h[0] != 'M')) return false;
  little = h[0] == 'I';
  const uint16_t magic = IEGetU16(h + 2, little);
  // Any other 16-bit value after the byte-order bytes is refused.
  if (magic != 42 && magic != 0x4F52 && magic != 0x5352) return false;
  TTiffView v(s, base, size, little);
  const uint32_t ifd0 = IEGetU32(h + 4, little);
  // The first directory's count and its whole entry table must lie inside the window.
  if (!v.Has(ifd0, 2)) return false;
  return v.Has(int64_t(ifd0) + 2, int64_t(v.U16(ifd0)) * 12);
}

// Reads the structure into Params and Info; false when the header or IFD0 is unreadable.
bool ReadTIFF(TStream& s, int64_t Base, int64_t Size, TIOParams& Params, TIEExifBlockInfo& Info) {
  // Info is reset first, so a failed read leaves it empty, though Params may already be partly
  // filled.
  Info = TIEExifBlockInfo{};
  bool little;
  if (!HeaderAt(s, Base, Size, little)) return false;
  TTiffView v(s, Base, Size, little);
  TIfdReader r(v);
  std::vector<TEntry> ifd0, sub;
  uint32_t next = 0;
  // The offset of IFD0 is at byte 4; next receives the offset of IFD1.
  if (!r.Read(v.U32(4), ifd0, &next)) return false;
  int64_t exifOff = -1, gpsOff = -1;
  for (const TEntry& e : ifd0) {
    ReadIfd0Tag(r, e, Params);
    // Info.Orientation is set only from a valid entry, while ReadIfd0Tag stores whatever Num
    // gives.
    if (e.Tag == 0x0112 && e.Valid) Info.Orientation = I32(r.Num(e));
    if (e.Tag == 0x8769) exifOff = I64(r.Num(e));
    if (e.Tag == 0x8825) gpsOff = I64(r.Num(e));
  }
  // Pointers of 0 or less are not followed.
  if (exifOff > 0 && r.Read(exifOff, sub)) {
    Info.HasExifDirectory = true;
    Params.EXIF_HasEXIFData = true;
    // The tag lists are cleared only when an Exif directory is read. EXIF_TagNumbers lists every
    // entry, and EXIF_Tags lists only the valid ones other than the maker note.
    Params.EXIF_Tags.clear();
    Params.EXIF_TagNumbers.clear();
    int64_t interop = -1;
    for (const TEntry& e : sub) {
      ReadExifTag(r, e, Params, little);
      Params.EXIF_TagNumbers.push_back(e.Tag);
      if (e.Tag == 0xA005) interop = I64(r.Num(e));
      if (e.Tag == 0x927C && e.Valid) {
        Params.EXIF_MakerNote.Clear();
        Params.EXIF_MakerNote.Block = r.Bytes(e);
        Params.EXIF_MakerNote.LittleEndian = little;
        // BlockOffset is absolute in the stream; TIFFOffset is relative to the TIFF header.
        Params.EXIF_MakerNote.BlockOffset = Base + e.ValueOff;
        Params.EXIF_MakerNote.TIFFOffset = e.ValueOff;
      } else if (e.Valid) {
        TIETagEntry t;
        t.Tag = e.Tag;
        t.Type = e.Type;
        t.Count = e.Count;
        t.Data = r.Bytes(e);
        Params.EXIF_Tags.push_back(std::move(t));
      }
    }
    std::vector<TEntry> io;
    // The interoperability directory is read only through a pointer inside the Exif directory.
    if (interop > 0 && r.Read(interop, io))
      for (const TEntry& e : io) {
        if (e.Tag == 0x0001) Params.EXIF_InteropIndex = r.Text(e);
        if (e.Tag == 0x0002) Params.EXIF_InteropVersion = r.Text(e).substr(0, 4);
      }
  }
  // sub is reused, since Read clears it first; the GPS directory is refused if its offset was
  // already read as another directory.
  if (gpsOff > 0 && r.Read(gpsOff, sub))
    for (const TEntry& e : sub) ReadGpsTag(r, e, Params);
  // IFD1: where the thumbnail (JPEG) lies
  if (next > 0 && r.Read(next, sub)) {
    int64_t off = -1, len = 0;
    for (const TEntry& e : sub) {
      // IFD1 entries give the thumbnail's offset and length, both relative to the TIFF header.
      if (e.Tag == 0x0201) off = I64(r.Num(e));
      if (e.Tag == 0x0202) len = I64(r.Num(e));
    }
    // The thumbnail is recorded only when it lies wholly inside the window.
    if (off > 0 && len > 0 && v.Has(off, len)) {
      Info.ThumbnailOffset = off;
      Info.ThumbnailLength = len;
    }
  }
  return true;
}

} // namespace

bool IEReadExifBlock(TStream& Stream, int64_t Base, int64_t Size, TIOParams& IOParams,
                     TIEExifBlockInfo& Info) {
  // CheckHasEXIFData runs only after a successful read.
  if (!ReadTIFF(Stream, Base, Size, IOParams, Info)) return false;
  IOParams.CheckHasEXIFData();
  return true;
}

int64_t IEExifFindTIFFHeader(const uint8_t* Data, int64_t Size) {
  // Null or empty data give -1; otherwise the whole buffer is searched.
  if (!Data || Size <= 0) return -1;
  TIEMemoryViewStream ms(Data, Size);
  return IEExifFindTIFFHeader(ms, Size);
}

int64_t IEExifFindTIFFHeader(TStream& Stream, int64_t SearchLimit) {
  const int64_t size = Stream.Size();
  bool little;
  // A TIFF header at offset 0 needs no marker.
  if (HeaderAt(Stream, 0, size, little)) return 0;
  // the marker is looked for in one window at the start; the directories after a hit are read
  // through the stream
  const int64_t window = std::min(size, std::max<int64_t>(SearchLimit, 0));
  // The window needs at least 14 bytes: the 6-byte marker and an 8-byte TIFF header.
  if (window < 6 + 8) return -1;
  std::vector<uint8_t> head(static_cast<size_t>(window));
  TTiffView raw(Stream, 0, size, true);
  if (!raw.Get(0, head.data(), window)) return -1;
  static const uint8_t marker[6] = {'E', 'x', 'i', 'f', 0, 0};
  const uint8_t* d = head.data();
  for (int64_t i = 0; i + 6 + 8 <= window; ++i) {
    // memchr jumps to the next E; after a candidate that fails, the loop's ++i resumes the search
    // past it.
    const void* hit = std::memchr(d + i, 'E', size_t(window - i - 6));
    if (!hit) break;
    i = static_cast<const uint8_t*>(hit) - d;
    if (i + 6 + 8 > window) break;
    // The directories of a header found after the marker may lie beyond the window, so the rest of
    // the stream is passed as its size; the result is the TIFF header's offset.
    if (std::memcmp(d + i, marker, 6) == 0 && HeaderAt(Stream, i + 6, size - i - 6, little))
      return i + 6;
  }
  return -1;
}

bool IEExifReadTIFF(const uint8_t* Data, int64_t Size, int64_t TiffStart, TIOParams& Params,
                    bool ReadThumbnail) {
  // A TiffStart equal to Size is accepted here and then fails in ReadTIFF on an empty window.
  if (!Data || TiffStart < 0 || TiffStart > Size) return false;
  TIEMemoryViewStream ms(Data, Size);
  return IEExifReadTIFF(ms, TiffStart, Params, ReadThumbnail);
}

bool IEExifReadTIFF(TStream& Stream, int64_t TiffStart, TIOParams& Params, bool ReadThumbnail) {
  const int64_t size = Stream.Size();
  if (TiffStart < 0 || TiffStart > size) return false;
  TIEExifBlockInfo info;
  // The window runs from TiffStart to the end of the stream.
  if (!ReadTIFF(Stream, TiffStart, size - TiffStart, Params, info)) return false;
  if (ReadThumbnail && info.ThumbnailOffset > 0) {
    // ReadTIFF has checked that the thumbnail lies inside the stream
    std::vector<uint8_t> jpeg(static_cast<size_t>(info.ThumbnailLength));
    // Byte order does not affect a raw Get, so any flag serves here.
    TTiffView v(Stream, TiffStart, size - TiffStart, true);
    if (v.Get(info.ThumbnailOffset, jpeg.data(), info.ThumbnailLength)) {
      TIEMemoryViewStream ts(jpeg.data(), info.ThumbnailLength);
      auto bmp = std::make_unique<TIEBitmap>();
      TIOParams thumbParams;
      // The thumbnail replaces EXIF_Bitmap only when it decodes as JPEG to a non-empty bitmap.
      if (IEReadFormatStream(ts, ioJPEG, *bmp, thumbParams) && !bmp->IsEmpty())
        Params.EXIF_Bitmap = std::move(bmp);
    }
  }
  return true;
}

void IEApplyExifOrientation(TIEBitmap& Bitmap, int32_t Orientation) {
  // Orientation 1, and any value outside 2..8, leaves the bitmap unchanged.
  if (Orientation < 2 || Orientation > 8 || Bitmap.IsEmpty()) return;
  const int w = Bitmap.Width(), h = Bitmap.Height();
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  // Orientations 5 to 8 swap width and height.
  const bool swap = Orientation >= 5;
  const int dw = swap ? h : w, dh = swap ? w : h;
  TIEBitmap dst(dw, dh, pf);
  // Only ie8p copies its palette to the destination.
  if (pf == ie8p) Bitmap.CopyPaletteTo(dst);
  const bool bits1 = pf == ie1g;
  // ie1g pixels are packed bits, most significant first; every other format is copied in whole
  // bytes.
  const int bpp = bits1 ? 0 : Bitmap.BitCount() / 8;
  // Source coordinates of destination pixel (x, y).
  auto src = [&](int x, int y, int& sx, int& sy) {
    switch (Orientation) {
    case 2:
      sx = w - 1 - x;
      sy = y;
      break;
    case 3:
      sx = w - 1 - x;
      sy = h - 1 - y;
      break;
    case 4:
      sx = x;
      sy = h - 1 - y;
      break;
    case 5:
      sx = y;
      sy = x;
      break;
    case 6:
      // Example with w 4 and h 3: destination (0,0) reads source (0,2), the bottom-left pixel, so
      // case 6 gives a quarter turn clockwise; case 8 reads (3,0) for the opposite turn.
      sx = y;
      sy = h - 1 - x;
      break;
    case 7:
      sx = w - 1 - y;
      sy = h - 1 - x;
      break;
    default:
      sx = w - 1 - y;
      sy = x;
      break; // 8
    }
  };
  // Source row pointers are fetched once, since with swapped axes each destination row reads from
  // every source row.
  std::vector<const uint8_t*> rows(static_cast<size_t>(h));
  for (int y = 0; y < h; ++y) rows[size_t(y)] = Bitmap.GetScanLine(y);
  for (int y = 0; y < dh; ++y) {
    uint8_t* d = dst.GetScanLine(y);
    // 1-bit rows start cleared because pixels are only ever ORed in.
    if (bits1) std::memset(d, 0, size_t(dst.RowLen()));
    for (int x = 0; x < dw; ++x) {
      int sx, sy;
      src(x, y, sx, sy);
      const uint8_t* s = rows[size_t(sy)];
      if (bits1) {
        if (s[sx >> 3] & (0x80 >> (sx & 7))) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
      } else {
        std::memcpy(d + size_t(x) * bpp, s + size_t(sx) * bpp, size_t(bpp));
      }
    }
  }
  std::unique_ptr<TIEBitmap> alpha;
  // The alpha plane is turned on a copy by the same function, then reattached after the pixels are
  // replaced.
  if (Bitmap.HasAlphaChannel()) {
    TIEBitmap a;
    a.AssignEx(Bitmap.AlphaChannel(), false);
    IEApplyExifOrientation(a, Orientation);
    alpha = std::make_unique<TIEBitmap>();
    alpha->AssignEx(&a, false);
  }
  Bitmap.AssignEx(&dst, false);
  if (alpha) Bitmap.ReplaceAlphaChannel(std::move(alpha));
}

void IESetReadSize(TIOParams& IOParams, int32_t Width, int32_t Height) {
  // LoadToWidth and LoadToHeight are saved before the setters and restored after them, so whatever
  // SetWidth and SetHeight do to them is undone.
  const int32_t lw = IOParams.LoadToWidth, lh = IOParams.LoadToHeight;
  IOParams.SetWidth(Width);
  IOParams.SetHeight(Height);
  IOParams.LoadToWidth = lw;
  IOParams.LoadToHeight = lh;
}
