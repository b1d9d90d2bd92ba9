/*
 * Parses the TIFF structure that carries EXIF data, held in a memory buffer, into a TIOParams.
 * IEExifFindTIFFHeader finds the header either at the start or just after an "Exif\0\0" marker.
 * IEExifReadTIFF then reads IFD0, follows its EXIF and GPS pointers and the interoperability
 * pointer inside the EXIF directory, and, when asked, reads IFD1's JPEG thumbnail. TTiffView
 * resolves header-relative offsets with bounds checks. TIfdReader decodes directories into TEntry
 * records and refuses any directory offset it has read before. The ReadIfd0Tag, ReadExifTag and
 * ReadGpsTag switches copy each known tag into its field.
 */
#include "raw/ieexifread.h"

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "raw/iecrw.h"

namespace {

// Offsets are relative to fBase, the TIFF header's position in the buffer; Size counts only the
// bytes from the header on.
class TTiffView {
public:
  TTiffView(const uint8_t* d, int64_t size, int64_t base, bool little)
      : fD(d), fSize(size), fBase(base), fLittle(little) {}
  // In the TIFF's own offsets (relative to the header).
  bool Has(int64_t off, int64_t n) const {
    // The remaining length is compared as a difference, so a large n cannot wrap past the check.
    return off >= 0 && n >= 0 && fBase + off <= fSize && n <= fSize - (fBase + off);
  }
  // At, U16 and U32 do no checking; every caller tests Has first.
  const uint8_t* At(int64_t off) const { return fD + fBase + off; }
  uint16_t U16(int64_t off) const {
    const uint8_t* p = At(off);
    return fLittle ? uint16_t(p[0] | (p[1] << 8)) : uint16_t((p[0] << 8) | p[1]);
  }
  uint32_t U32(int64_t off) const {
    const uint8_t* p = At(off);
    return fLittle ? uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
                         (uint32_t(p[3]) << 24)
                   : (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) |
                         uint32_t(p[3]);
  }
  int64_t Base() const { return fBase; }
  int64_t Size() const { return fSize - fBase; }

private:
  const uint8_t* fD;
  int64_t fSize, fBase;
  bool fLittle;
};

// Bytes per value of each TIFF field type; a rational (5) is two 32-bit words, so 8. Unknown types
// give 0, and such entries stay invalid.
int TypeSize(uint16_t t) {
  switch (t) {
  case 1:
  case 2:
  case 6:
  case 7:
    return 1;
  case 3:
  case 8:
    return 2;
  case 4:
  case 9:
  case 11:
  case 13:
    return 4;
  case 5:
  case 10:
  case 12:
    return 8;
  default:
    return 0;
  }
}

struct TEntry {
  uint16_t Tag = 0, Type = 0;
  uint32_t Count = 0;
  int64_t ValueOff = 0; // TIFF offset of the value bytes (checked)
  bool Valid = false;
};

class TIfdReader {
public:
  explicit TIfdReader(const TTiffView& v) : fV(v) {}
  // Entries of the directory at Off; false when the directory is not readable.
  bool Read(int64_t Off, std::vector<TEntry>& Out, uint32_t* Next = nullptr) {
    Out.clear();
    // fSeen spans every directory this reader reads. An EXIF, GPS, interoperability or IFD1 offset
    // equal to one already read yields no entries.
    if (!fV.Has(Off, 2) || !fSeen.insert(Off).second) return false;
    uint16_t n = fV.U16(Off);
    // The whole entry table must fit in the buffer, or the directory gives no entries at all.
    if (!fV.Has(Off + 2, int64_t(n) * 12)) return false;
    for (int i = 0; i < n; ++i) {
      int64_t e = Off + 2 + int64_t(i) * 12;
      TEntry x;
      x.Tag = fV.U16(e);
      x.Type = fV.U16(e + 2);
      x.Count = fV.U32(e + 4);
      int ts = TypeSize(x.Type);
      // Computed in 64 bits, so a count of 0xFFFFFFFF of 8-byte values cannot wrap.
      int64_t bytes = int64_t(ts) * x.Count;
      if (ts > 0) {
        // Values of 4 bytes or fewer sit in the entry's offset field at e + 8. Two SHORTs (4
        // bytes) are inline, while three (6 bytes) are reached through the offset.
        x.ValueOff = bytes <= 4 ? e + 8 : int64_t(fV.U32(e + 8));
        x.Valid = fV.Has(x.ValueOff, bytes);
      }
      Out.push_back(x);
    }
    // The offset of the next directory follows the entries; it is 0 when those 4 bytes are
    // missing.
    if (Next) *Next = fV.Has(Off + 2 + int64_t(n) * 12, 4) ? fV.U32(Off + 2 + int64_t(n) * 12) : 0;
    return true;
  }
  double Num(const TEntry& e, uint32_t i = 0) const {
    // An invalid entry or an index past Count reads as 0. Callers that loop over a fixed count
    // therefore fill short arrays with zeros.
    if (!e.Valid || i >= e.Count) return 0;
    int64_t o = e.ValueOff + int64_t(i) * TypeSize(e.Type);
    switch (e.Type) {
    case 1:
    case 7:
      return *fV.At(o);
    case 6:
      return int8_t(*fV.At(o));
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
      uint32_t d = fV.U32(o + 4);
      // A rational is numerator over denominator: 1/250 gives 0.004, and a zero denominator gives
      // 0.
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
      // A non-finite float or double reads as 0.
      return std::isfinite(f) ? f : 0;
    }
    case 12: {
      uint64_t u = uint64_t(fV.U32(o)) | (uint64_t(fV.U32(o + 4)) << 32);
      double d;
      std::memcpy(&d, &u, 8);
      return std::isfinite(d) ? d : 0;
    }
    default:
      return 0;
    }
  }
  std::string Text(const TEntry& e) const {
    // Only 1-byte types are read as text. Reading stops at the first NUL or at Count, and trailing
    // spaces are trimmed, so "Canon  " becomes "Canon".
    if (!e.Valid || TypeSize(e.Type) != 1) return {};
    const char* p = reinterpret_cast<const char*>(fV.At(e.ValueOff));
    size_t n = 0;
    while (n < e.Count && p[n]) ++n;
    std::string s(p, n);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
  std::vector<uint8_t> Bytes(const TEntry& e) const {
    if (!e.Valid) return {};
    const uint8_t* p = fV.At(e.ValueOff);
    // The full value: type size times count bytes.
    return std::vector<uint8_t>(p, p + int64_t(TypeSize(e.Type)) * e.Count);
  }
  const TTiffView& View() const { return fV; }

private:
  // A reference to the view: the view must outlive the reader.
  const TTiffView& fV;
  std::set<int64_t> fSeen;
};

std::wstring Utf16Text(const std::vector<uint8_t>& b, bool little) {
  std::wstring s;
  // Two bytes per character in the given order. Reading stops at a zero character, and an odd last
  // byte is ignored.
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    wchar_t c = little ? wchar_t(b[i] | (b[i + 1] << 8)) : wchar_t((b[i] << 8) | b[i + 1]);
    if (!c) break;
    s.push_back(c);
  }
  return s;
}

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
    p.SetEXIF_Orientation(int32_t(r.Num(e)));
    break;
  case 0x011A:
    p.SetEXIF_XResolution(r.Num(e));
    break;
  case 0x011B:
    p.SetEXIF_YResolution(r.Num(e));
    break;
  case 0x0128:
    p.EXIF_ResolutionUnit = int32_t(r.Num(e));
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
    p.EXIF_YCbCrPositioning = int32_t(r.Num(e));
    break;
  case 0x0214:
    for (uint32_t i = 0; i < 6; ++i) p.EXIF_ReferenceBlackWhite[i] = r.Num(e, i);
    break;
  case 0x8298:
    p.EXIF_Copyright = r.Text(e);
    break;
  case 0x4746:
    p.EXIF_XPRating = int32_t(r.Num(e));
    break;
  default:
    break;
  }
}

void ReadExifTag(const TIfdReader& r, const TEntry& e, TIOParams& p, bool little) {
  switch (e.Tag) {
  case 0x829A:
    p.EXIF_ExposureTime = r.Num(e);
    break;
  case 0x829D:
    p.EXIF_FNumber = r.Num(e);
    break;
  case 0x8822:
    p.EXIF_ExposureProgram = int32_t(r.Num(e));
    break;
  case 0x8827:
    p.EXIF_ISOSpeedRatings[0] = int32_t(r.Num(e, 0));
    p.EXIF_ISOSpeedRatings[1] = int32_t(r.Num(e, 1));
    break;
  case 0x9000:
    // Only the first 4 characters are kept; Text accepts type 7 values as well as ASCII.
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
    p.EXIF_MeteringMode = int32_t(r.Num(e));
    break;
  case 0x9208:
    p.EXIF_LightSource = int32_t(r.Num(e));
    break;
  case 0x9209:
    p.EXIF_Flash = int32_t(r.Num(e));
    break;
  case 0x920A:
    p.EXIF_FocalLength = r.Num(e);
    break;
  case 0x9214:
    // At most 4 values are copied, and never more than the entry holds.
    for (uint32_t i = 0; i < 4 && i < e.Count; ++i) p.EXIF_SubjectArea[i] = int32_t(r.Num(e, i));
    break;
  case 0x9286: {
    std::vector<uint8_t> b = r.Bytes(e);
    // The first 8 bytes name the character code. With a "UNICODE" prefix the rest is UTF-16 in the
    // TIFF's byte order and the code is cleared. Otherwise each byte is widened to one character,
    // up to the first NUL.
    if (b.size() >= 8) {
      p.EXIF_UserCommentCode.assign(reinterpret_cast<const char*>(b.data()), 8);
      std::vector<uint8_t> body(b.begin() + 8, b.end());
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
    p.EXIF_ColorSpace = int32_t(r.Num(e));
    break;
  case 0xA002:
    p.EXIF_ExifImageWidth = int32_t(r.Num(e));
    break;
  case 0xA003:
    p.EXIF_ExifImageHeight = int32_t(r.Num(e));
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
    p.EXIF_FocalPlaneResolutionUnit = int32_t(r.Num(e));
    break;
  case 0xA214:
    p.EXIF_SubjectLocationX = int32_t(r.Num(e, 0));
    p.EXIF_SubjectLocationY = int32_t(r.Num(e, 1));
    break;
  case 0xA215:
    p.EXIF_ExposureIndex = r.Num(e);
    break;
  case 0xA217:
    p.EXIF_SensingMethod = int32_t(r.Num(e));
    break;
  case 0xA300:
    p.EXIF_FileSource = int32_t(r.Num(e));
    break;
  case 0xA301:
    p.EXIF_SceneType = int32_t(r.Num(e));
    break;
  case 0xA402:
    p.EXIF_ExposureMode = int32_t(r.Num(e));
    break;
  case 0xA403:
    p.EXIF_WhiteBalance = int32_t(r.Num(e));
    break;
  case 0xA404:
    p.EXIF_DigitalZoomRatio = r.Num(e);
    break;
  case 0xA405:
    p.EXIF_FocalLengthIn35mmFilm = int32_t(r.Num(e));
    break;
  case 0xA406:
    p.EXIF_SceneCaptureType = int32_t(r.Num(e));
    break;
  case 0xA407:
    p.EXIF_GainControl = int32_t(r.Num(e));
    break;
  case 0xA408:
    p.EXIF_Contrast = int32_t(r.Num(e));
    break;
  case 0xA409:
    p.EXIF_Saturation = int32_t(r.Num(e));
    break;
  case 0xA40A:
    p.EXIF_Sharpness = int32_t(r.Num(e));
    break;
  case 0xA40C:
    p.EXIF_SubjectDistanceRange = int32_t(r.Num(e));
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

void ReadGpsTag(const TIfdReader& r, const TEntry& e, TIOParams& p) {
  switch (e.Tag) {
  case 0x0000: {
    std::string v;
    for (uint32_t i = 0; i < 4 && i < e.Count; ++i)
      v += (i ? "." : "") + std::to_string(int(r.Num(e, i)));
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
    // The reference is kept as the decimal text of its number.
    p.EXIF_GPSAltitudeRef = std::to_string(int(r.Num(e)));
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

bool HeaderAt(const uint8_t* d, int64_t size, int64_t at, bool& little) {
  // At least 8 bytes are needed: the byte-order mark, the magic number and the IFD0 offset.
  if (at < 0 || size - at < 8) return false;
  const uint8_t* p = d + at;
  // Both bytes must be equal and be either 'I' or 'M'.
  if (p[0] != p[1] || (p[0] != 'I' && p[0] != 'M')) return false;
  little = p[0] == 'I';
  uint16_t magic = little ? uint16_t(p[2] | (p[3] << 8)) : uint16_t((p[2] << 8) | p[3]);
  if (magic != 42 && magic != 0x4F52 && magic != 0x5352) return false;
  TTiffView v(d, size, at, little);
  uint32_t ifd0 = v.U32(4);
  // A candidate counts as a header only when IFD0's entry count and whole entry table fit in the
  // buffer.
  if (!v.Has(ifd0, 2)) return false;
  return v.Has(int64_t(ifd0) + 2, int64_t(v.U16(ifd0)) * 12);
}

} // namespace

int64_t IEExifFindTIFFHeader(const uint8_t* Data, int64_t Size) {
  bool little;
  // A header right at the start is tried first.
  if (HeaderAt(Data, Size, 0, little)) return 0;
  static const uint8_t marker[6] = {'E', 'x', 'i', 'f', 0, 0};
  // Each pass jumps with memchr to the next 'E'; the 6-byte marker plus an 8-byte header must fit
  // after it. After a miss, ++i steps past that 'E'.
  for (int64_t i = 0; i + 6 + 8 <= Size; ++i) {
    const void* hit = std::memchr(Data + i, 'E', size_t(Size - i - 6));
    if (!hit) break;
    i = static_cast<const uint8_t*>(hit) - Data;
    if (i + 6 + 8 > Size) break;
    if (std::memcmp(Data + i, marker, 6) == 0 && HeaderAt(Data, Size, i + 6, little)) return i + 6;
  }
  return -1;
}

bool IEExifReadTIFF(const uint8_t* Data, int64_t Size, int64_t TiffStart, TIOParams& Params,
                    bool ReadThumbnail) {
  bool little;
  if (!HeaderAt(Data, Size, TiffStart, little)) return false;
  TTiffView v(Data, Size, TiffStart, little);
  TIfdReader r(v);
  std::vector<TEntry> ifd0, sub;
  uint32_t next = 0;
  // An unreadable IFD0 returns false before any field is written. Later directories fill fields as
  // they go, with no undo.
  if (!r.Read(v.U32(4), ifd0, &next)) return false;
  int64_t exifOff = -1, gpsOff = -1;
  for (const TEntry& e : ifd0) {
    ReadIfd0Tag(r, e, Params);
    // The EXIF and GPS pointer tags hold header-relative directory offsets as numbers.
    if (e.Tag == 0x8769) exifOff = int64_t(r.Num(e));
    if (e.Tag == 0x8825) gpsOff = int64_t(r.Num(e));
  }
  // EXIF_Tags and EXIF_TagNumbers are cleared only when the EXIF directory is readable. Every
  // entry's tag number is listed, valid or not. Every valid entry other than the maker note is
  // also kept as raw bytes.
  if (exifOff > 0 && r.Read(exifOff, sub)) {
    Params.EXIF_HasEXIFData = true;
    Params.EXIF_Tags.clear();
    Params.EXIF_TagNumbers.clear();
    int64_t interop = -1;
    for (const TEntry& e : sub) {
      ReadExifTag(r, e, Params, little);
      Params.EXIF_TagNumbers.push_back(e.Tag);
      if (e.Tag == 0xA005) interop = int64_t(r.Num(e));
      if (e.Tag == 0x927C && e.Valid) {
        Params.EXIF_MakerNote.Clear();
        Params.EXIF_MakerNote.Block = r.Bytes(e);
        Params.EXIF_MakerNote.LittleEndian = little;
        // The maker note's position is stored as an absolute offset into Data, not relative to the
        // TIFF header.
        Params.EXIF_MakerNote.BlockOffset = TiffStart + e.ValueOff;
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
    if (interop > 0 && r.Read(interop, io))
      for (const TEntry& e : io) {
        if (e.Tag == 0x0001) Params.EXIF_InteropIndex = r.Text(e);
        if (e.Tag == 0x0002) Params.EXIF_InteropVersion = r.Text(e).substr(0, 4);
      }
  }
  // sub is reused here; Read clears it first.
  if (gpsOff > 0 && r.Read(gpsOff, sub))
    for (const TEntry& e : sub) ReadGpsTag(r, e, Params);
  // IFD1: the thumbnail (JPEG)
  if (ReadThumbnail && next > 0 && r.Read(next, sub)) {
    int64_t off = -1, len = 0;
    for (const TEntry& e : sub) {
      // The thumbnail's offset (0x0201) is relative to the TIFF header, and its length (0x0202)
      // must lie wholly within the buffer.
      if (e.Tag == 0x0201) off = int64_t(r.Num(e));
      if (e.Tag == 0x0202) len = int64_t(r.Num(e));
    }
    if (off > 0 && len > 0 && v.Has(off, len)) {
      auto bmp = std::make_unique<TIEBitmap>();
      // EXIF_Bitmap is replaced only when the decode succeeds; otherwise its earlier content
      // stays.
      if (IEDecodeJpegMemory(v.At(off), len, *bmp)) Params.EXIF_Bitmap = std::move(bmp);
    }
  }
  // True once IFD0 has been read, whether or not the other directories were readable.
  return true;
}
