#include "imageio/iereadexif.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>

namespace {

constexpr int kMaxEntries = 1000;

class TBlock {
public:
  TBlock(TStream& s, int64_t base, int64_t size) : fS(s), fBase(base), fSize(size) {}
  bool Le = true;
  int64_t Size() const { return fSize; }
  bool Read(int64_t off, void* buf, int64_t n) {
    if (off < 0 || n < 0 || off > fSize || n > fSize - off) return false;
    fS.SetPosition(fBase + off);
    return fS.Read(buf, n) == n;
  }
  bool U16(int64_t off, uint16_t& v) {
    uint8_t b[2];
    if (!Read(off, b, 2)) return false;
    v = Le ? uint16_t(b[0] | b[1] << 8) : uint16_t(b[0] << 8 | b[1]);
    return true;
  }
  bool U32(int64_t off, uint32_t& v) {
    uint8_t b[4];
    if (!Read(off, b, 4)) return false;
    v = Le ? uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24
           : uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
    return true;
  }

private:
  TStream& fS;
  int64_t fBase, fSize;
};

struct TEntry {
  uint16_t Tag = 0, Type = 0;
  uint32_t Count = 0;
  int64_t ValueOffset = 0; // where the value bytes lie in the block
};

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

bool ReadDir(TBlock& b, int64_t off, std::vector<TEntry>& out, uint32_t* next) {
  uint16_t n = 0;
  if (!b.U16(off, n) || n > kMaxEntries) return false;
  out.clear();
  for (int i = 0; i < n; ++i) {
    int64_t e = off + 2 + int64_t(i) * 12;
    TEntry t;
    uint32_t v = 0;
    if (!b.U16(e, t.Tag) || !b.U16(e + 2, t.Type) || !b.U32(e + 4, t.Count) || !b.U32(e + 8, v))
      return false;
    int64_t bytes = int64_t(TypeSize(t.Type)) * t.Count;
    t.ValueOffset = bytes <= 4 ? e + 8 : int64_t(v);
    if (TypeSize(t.Type) == 0 || bytes > b.Size() || t.ValueOffset + bytes > b.Size()) continue;
    out.push_back(t);
  }
  if (next) {
    uint32_t nx = 0;
    *next = b.U32(off + 2 + int64_t(n) * 12, nx) ? nx : 0;
  }
  return true;
}

double Num(TBlock& b, const TEntry& e, uint32_t i = 0) {
  if (i >= e.Count) return 0;
  int64_t o = e.ValueOffset + int64_t(i) * TypeSize(e.Type);
  switch (e.Type) {
  case 1:
  case 7: {
    uint8_t v = 0;
    b.Read(o, &v, 1);
    return v;
  }
  case 6: {
    uint8_t v = 0;
    b.Read(o, &v, 1);
    return int8_t(v);
  }
  case 3: {
    uint16_t v = 0;
    b.U16(o, v);
    return v;
  }
  case 8: {
    uint16_t v = 0;
    b.U16(o, v);
    return int16_t(v);
  }
  case 4:
  case 13: {
    uint32_t v = 0;
    b.U32(o, v);
    return v;
  }
  case 9: {
    uint32_t v = 0;
    b.U32(o, v);
    return int32_t(v);
  }
  case 5:
  case 10: {
    uint32_t n = 0, d = 0;
    b.U32(o, n);
    b.U32(o + 4, d);
    if (d == 0) return 0;
    return e.Type == 5 ? double(n) / d : double(int32_t(n)) / double(int32_t(d));
  }
  case 11: {
    uint32_t v = 0;
    b.U32(o, v);
    float f;
    std::memcpy(&f, &v, 4);
    return std::isfinite(f) ? f : 0;
  }
  default:
    return 0;
  }
}

// Tag values converted to integers: out-of-range and non-finite values are clamped, not undefined.
int32_t I32(double v) {
  if (!(v == v)) return 0;
  return int32_t(std::clamp(v, -2147483648.0, 2147483647.0));
}
int64_t I64(double v) {
  if (!(v == v)) return 0;
  return int64_t(std::clamp(v, -9.0e18, 9.0e18));
}

std::string Text(TBlock& b, const TEntry& e) {
  if (e.Type != 2 && e.Type != 7 && e.Type != 1) return {};
  std::string s(std::min<uint32_t>(e.Count, 65536), '\0');
  if (!b.Read(e.ValueOffset, s.data(), int64_t(s.size()))) return {};
  s.resize(strnlen(s.data(), s.size()));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

} // namespace

bool IEReadExifBlock(TStream& Stream, int64_t Base, int64_t Size, TIOParams& p,
                     TIEExifBlockInfo& Info) {
  Info = TIEExifBlockInfo{};
  TBlock b(Stream, Base, Size);
  uint8_t h[4];
  if (!b.Read(0, h, 4)) return false;
  if (h[0] == 'I' && h[1] == 'I')
    b.Le = true;
  else if (h[0] == 'M' && h[1] == 'M')
    b.Le = false;
  else
    return false;
  uint16_t magic = 0;
  uint32_t ifd0 = 0;
  if (!b.U16(2, magic) || (magic != 42 && magic != 0x4F52 && magic != 0x5352) || !b.U32(4, ifd0))
    return false;
  std::vector<TEntry> dir;
  uint32_t next = 0;
  if (!ReadDir(b, ifd0, dir, &next)) return false;
  int64_t exifOff = -1, gpsOff = -1;
  for (const auto& e : dir) {
    switch (e.Tag) {
    case 0x010E:
      p.EXIF_ImageDescription = Text(b, e);
      break;
    case 0x010F:
      p.EXIF_Make = Text(b, e);
      break;
    case 0x0110:
      p.EXIF_Model = Text(b, e);
      break;
    case 0x0112:
      Info.Orientation = I32(Num(b, e));
      p.SetEXIF_Orientation(Info.Orientation);
      break;
    case 0x011A:
      p.SetEXIF_XResolution(Num(b, e));
      break;
    case 0x011B:
      p.SetEXIF_YResolution(Num(b, e));
      break;
    case 0x0128:
      p.EXIF_ResolutionUnit = I32(Num(b, e));
      break;
    case 0x0131:
      p.EXIF_Software = Text(b, e);
      break;
    case 0x0132:
      p.EXIF_DateTime = Text(b, e);
      break;
    case 0x013B:
      p.EXIF_Artist = Text(b, e);
      break;
    case 0x8298:
      p.EXIF_Copyright = Text(b, e);
      break;
    case 0x8769:
      exifOff = I64(Num(b, e));
      break;
    case 0x8825:
      gpsOff = I64(Num(b, e));
      break;
    default:
      break;
    }
  }
  if (exifOff > 0 && ReadDir(b, exifOff, dir, nullptr)) {
    Info.HasExifDirectory = true;
    p.EXIF_HasEXIFData = true;
    for (const auto& e : dir) {
      switch (e.Tag) {
      case 0x829A:
        p.EXIF_ExposureTime = Num(b, e);
        break;
      case 0x829D:
        p.EXIF_FNumber = Num(b, e);
        break;
      case 0x8822:
        p.EXIF_ExposureProgram = I32(Num(b, e));
        break;
      case 0x8827:
        p.EXIF_ISOSpeedRatings[0] = I32(Num(b, e, 0));
        if (e.Count > 1) p.EXIF_ISOSpeedRatings[1] = I32(Num(b, e, 1));
        break;
      case 0x9003:
        p.EXIF_DateTimeOriginal = Text(b, e);
        break;
      case 0x9004:
        p.EXIF_DateTimeDigitized = Text(b, e);
        break;
      case 0x9201:
        p.EXIF_ShutterSpeedValue = Num(b, e);
        break;
      case 0x9202:
        p.EXIF_ApertureValue = Num(b, e);
        break;
      case 0x9203:
        p.EXIF_BrightnessValue = Num(b, e);
        break;
      case 0x9204:
        p.EXIF_ExposureBiasValue = Num(b, e);
        break;
      case 0x9205:
        p.EXIF_MaxApertureValue = Num(b, e);
        break;
      case 0x9206:
        p.EXIF_SubjectDistance = Num(b, e);
        break;
      case 0x9207:
        p.EXIF_MeteringMode = I32(Num(b, e));
        break;
      case 0x9208:
        p.EXIF_LightSource = I32(Num(b, e));
        break;
      case 0x9209:
        p.EXIF_Flash = I32(Num(b, e));
        break;
      case 0x920A:
        p.EXIF_FocalLength = Num(b, e);
        break;
      case 0xA001:
        p.EXIF_ColorSpace = I32(Num(b, e));
        break;
      case 0xA002:
        p.EXIF_ExifImageWidth = I32(Num(b, e));
        break;
      case 0xA003:
        p.EXIF_ExifImageHeight = I32(Num(b, e));
        break;
      case 0xA402:
        p.EXIF_ExposureMode = I32(Num(b, e));
        break;
      case 0xA403:
        p.EXIF_WhiteBalance = I32(Num(b, e));
        break;
      case 0xA405:
        p.EXIF_FocalLengthIn35mmFilm = I32(Num(b, e));
        break;
      case 0xA430:
        p.EXIF_CameraOwnerName = Text(b, e);
        break;
      case 0xA431:
        p.EXIF_BodySerialNumber = Text(b, e);
        break;
      case 0xA433:
        p.EXIF_LensMake = Text(b, e);
        break;
      case 0xA434:
        p.EXIF_LensModel = Text(b, e);
        break;
      case 0xA435:
        p.EXIF_LensSerialNumber = Text(b, e);
        break;
      default:
        break;
      }
    }
  }
  if (gpsOff > 0 && ReadDir(b, gpsOff, dir, nullptr)) {
    for (const auto& e : dir) {
      switch (e.Tag) {
      case 0: {
        std::string v;
        for (uint32_t i = 0; i < std::min<uint32_t>(e.Count, 4); ++i)
          v += (i ? "." : "") + std::to_string(I32(Num(b, e, i)));
        p.EXIF_GPSVersionID = v;
        break;
      }
      case 1:
        p.EXIF_GPSLatitudeRef = Text(b, e);
        break;
      case 2:
        p.EXIF_GPSLatitudeDegrees = Num(b, e, 0);
        p.EXIF_GPSLatitudeMinutes = Num(b, e, 1);
        p.EXIF_GPSLatitudeSeconds = Num(b, e, 2);
        break;
      case 3:
        p.EXIF_GPSLongitudeRef = Text(b, e);
        break;
      case 4:
        p.EXIF_GPSLongitudeDegrees = Num(b, e, 0);
        p.EXIF_GPSLongitudeMinutes = Num(b, e, 1);
        p.EXIF_GPSLongitudeSeconds = Num(b, e, 2);
        break;
      case 5:
        p.EXIF_GPSAltitudeRef = std::to_string(I32(Num(b, e)));
        break;
      case 6:
        p.EXIF_GPSAltitude = Num(b, e);
        break;
      case 7:
        p.EXIF_GPSTimeStampHour = Num(b, e, 0);
        p.EXIF_GPSTimeStampMinute = Num(b, e, 1);
        p.EXIF_GPSTimeStampSecond = Num(b, e, 2);
        break;
      default:
        break;
      }
    }
  }
  if (next > 0 && ReadDir(b, next, dir, nullptr)) {
    int64_t off = -1, len = 0;
    for (const auto& e : dir) {
      if (e.Tag == 0x0201) off = I64(Num(b, e));
      if (e.Tag == 0x0202) len = I64(Num(b, e));
    }
    if (off > 0 && len > 0 && off <= Size && len <= Size - off) {
      Info.ThumbnailOffset = off;
      Info.ThumbnailLength = len;
    }
  }
  p.CheckHasEXIFData();
  return true;
}

void IEApplyExifOrientation(TIEBitmap& Bitmap, int32_t Orientation) {
  if (Orientation < 2 || Orientation > 8 || Bitmap.IsEmpty()) return;
  const int w = Bitmap.Width(), h = Bitmap.Height();
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  const bool swap = Orientation >= 5;
  const int dw = swap ? h : w, dh = swap ? w : h;
  TIEBitmap dst(dw, dh, pf);
  if (pf == ie8p) Bitmap.CopyPaletteTo(dst);
  const bool bits1 = pf == ie1g;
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
  std::vector<const uint8_t*> rows(static_cast<size_t>(h));
  for (int y = 0; y < h; ++y) rows[size_t(y)] = Bitmap.GetScanLine(y);
  for (int y = 0; y < dh; ++y) {
    uint8_t* d = dst.GetScanLine(y);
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
  const int32_t lw = IOParams.LoadToWidth, lh = IOParams.LoadToHeight;
  IOParams.SetWidth(Width);
  IOParams.SetHeight(Height);
  IOParams.LoadToWidth = lw;
  IOParams.LoadToHeight = lh;
}
