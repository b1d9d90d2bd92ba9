// Synthetic sample files for the tests and the main command, built in memory.
//
// TKMakeDNG writes a little-endian DNG: IFD0 carries an embedded JPEG preview (optional), the
// make, model, orientation and the colour tags; its SubIFD holds a 16-bit RGGB Bayer mosaic of a
// rendered colour scene; the EXIF directory holds exposure, aperture, ISO, focal length and date;
// IFD1 carries the EXIF thumbnail (optional). With CutSensorData the file ends a few bytes into
// the mosaic, so that the sensor data cannot be decoded while the previews stay intact.
//
// TKMakeCRW writes a CIFF heap: texts, date, focal length, exposure, ISO, image size, a thumbnail
// and a preview JPEG in a sub-heap, and maker-note records; options make hostile variants
// (padding entries, a sub-heap that points back at its parent).
//
// The scene (TKSceneRGB) is six colour bars over the upper two thirds (red, green, blue, cyan,
// magenta, yellow from left to right) above a grey ramp (black at the left, white at the right).
// Header-only so that the generator programs and the tests share it.
#pragma once

#include <cstddef>
#include <cstdio>
// jpeglib.h needs size_t and FILE first
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace tkfix {

struct RGB8 {
  uint8_t r, g, b;
};

// Colour of the scene at (x, y) of a w x h rendering, sRGB 8-bit.
inline RGB8 TKSceneRGB(int x, int y, int w, int h) {
  static const RGB8 bars[6] = {{220, 30, 30},  {30, 200, 30},  {30, 30, 220},
                               {30, 200, 200}, {200, 30, 200}, {220, 220, 30}};
  if (y * 3 < h * 2) return bars[std::min(5, x * 6 / std::max(1, w))];
  uint8_t v = uint8_t(w > 1 ? x * 255 / (w - 1) : 0);
  return {v, v, v};
}

// Baseline JPEG of the scene (optionally drawn on a black frame of Border pixels).
inline std::vector<uint8_t> TKSceneJPEG(int w, int h, int Quality = 90, int Border = 0) {
  jpeg_compress_struct c{};
  jpeg_error_mgr e{};
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = JDIMENSION(w);
  c.image_height = JDIMENSION(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, Quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(size_t(w) * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      RGB8 p{0, 0, 0};
      if (x >= Border && y >= Border && x < w - Border && y < h - Border)
        p = TKSceneRGB(x - Border, y - Border, w - 2 * Border, h - 2 * Border);
      row[size_t(x) * 3] = p.r;
      row[size_t(x) * 3 + 1] = p.g;
      row[size_t(x) * 3 + 2] = p.b;
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  std::vector<uint8_t> out(mem, mem + size);
  jpeg_destroy_compress(&c);
  free(mem);
  return out;
}

// ---- little/big-endian byte sink ----

class Bytes {
public:
  explicit Bytes(bool Little = true) : fLittle(Little) {}
  std::vector<uint8_t> d;
  size_t Pos() const { return d.size(); }
  void U8(uint8_t v) { d.push_back(v); }
  void U16(uint16_t v) {
    if (fLittle) {
      U8(uint8_t(v));
      U8(uint8_t(v >> 8));
    } else {
      U8(uint8_t(v >> 8));
      U8(uint8_t(v));
    }
  }
  void U32(uint32_t v) {
    if (fLittle) {
      U16(uint16_t(v));
      U16(uint16_t(v >> 16));
    } else {
      U16(uint16_t(v >> 16));
      U16(uint16_t(v));
    }
  }
  void Raw(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    d.insert(d.end(), b, b + n);
  }
  void Raw(const std::vector<uint8_t>& v) { d.insert(d.end(), v.begin(), v.end()); }
  void Str(const std::string& s) { Raw(s.data(), s.size()); }
  void Put32At(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
      d[at + size_t(i)] = uint8_t(fLittle ? v >> (8 * i) : v >> (8 * (3 - i)));
  }
  void Align2() {
    if (d.size() & 1) U8(0);
  }

private:
  bool fLittle;
};

// ---- TIFF directory builder (little-endian) ----

class TiffIFD {
public:
  struct Entry {
    uint16_t Tag, Type;
    uint32_t Count;
    std::vector<uint8_t> Data; // value bytes, little-endian
    int Patch = -1;            // index of an offset to fix up (see Offset())
  };
  std::vector<Entry> e;

  void Short(uint16_t tag, std::vector<uint16_t> v) {
    Bytes b;
    for (auto x : v) b.U16(x);
    e.push_back({tag, 3, uint32_t(v.size()), b.d});
  }
  void Long(uint16_t tag, std::vector<uint32_t> v) {
    Bytes b;
    for (auto x : v) b.U32(x);
    e.push_back({tag, 4, uint32_t(v.size()), b.d});
  }
  void ByteV(uint16_t tag, std::vector<uint8_t> v, uint16_t type = 1) {
    e.push_back({tag, type, uint32_t(v.size()), v});
  }
  void Ascii(uint16_t tag, const std::string& s) {
    std::vector<uint8_t> v(s.begin(), s.end());
    v.push_back(0);
    e.push_back({tag, 2, uint32_t(v.size()), v});
  }
  void Rational(uint16_t tag, std::vector<std::pair<uint32_t, uint32_t>> v, bool Signed = false) {
    Bytes b;
    for (auto [n, dd] : v) {
      b.U32(n);
      b.U32(dd);
    }
    e.push_back({tag, uint16_t(Signed ? 10 : 5), uint32_t(v.size()), b.d});
  }
  // A LONG whose value is an offset known only at layout time; returns a handle for SetOffset.
  int Offset(uint16_t tag) {
    e.push_back({tag, 4, 1, {0, 0, 0, 0}, 0});
    return int(e.size()) - 1;
  }

  // Writes the directory at the current end of Out (word aligned); values larger than 4 bytes
  // follow the directory. Returns the directory offset; Fixups receives, per entry index, the
  // file position of its 4-byte value field.
  uint32_t Write(Bytes& Out, std::vector<size_t>& ValuePos, size_t& NextPos) {
    std::stable_sort(e.begin(), e.end(),
                     [](const Entry& a, const Entry& b) { return a.Tag < b.Tag; });
    Out.Align2();
    uint32_t at = uint32_t(Out.Pos());
    size_t extra = at + 2 + e.size() * 12 + 4;
    Out.U16(uint16_t(e.size()));
    ValuePos.assign(e.size(), 0);
    std::vector<std::pair<size_t, const Entry*>> later;
    for (size_t i = 0; i < e.size(); ++i) {
      const Entry& x = e[i];
      Out.U16(x.Tag);
      Out.U16(x.Type);
      Out.U32(x.Count);
      ValuePos[i] = Out.Pos();
      if (x.Data.size() <= 4) {
        Out.Raw(x.Data);
        for (size_t k = x.Data.size(); k < 4; ++k) Out.U8(0);
      } else {
        Out.U32(uint32_t(extra));
        later.push_back({extra, &x});
        extra += x.Data.size() + (x.Data.size() & 1);
      }
    }
    NextPos = Out.Pos();
    Out.U32(0);
    for (auto& [pos, x] : later) {
      (void)pos;
      Out.Raw(x->Data);
      Out.Align2();
    }
    return at;
  }
  size_t IndexOf(uint16_t tag) const {
    for (size_t i = 0; i < e.size(); ++i)
      if (e[i].Tag == tag) return i;
    return size_t(-1);
  }
};

struct TKDNGOptions {
  int Width = 600, Height = 400;           // sensor size (even numbers)
  int PreviewWidth = 0, PreviewHeight = 0; // embedded JPEG preview in IFD0; 0: none
  int ThumbWidth = 160, ThumbHeight = 120; // EXIF thumbnail in IFD1; 0: none
  std::string Make = "Tarnwick", Model = "Synthetic DNG";
  int Orientation = 1;
  std::string DateTime = "2021:06:15 10:20:30";
  uint32_t ExposureNum = 1, ExposureDen = 250;
  uint32_t FNumberNum = 56, FNumberDen = 10;
  uint32_t FocalNum = 50, FocalDen = 1;
  int ISO = 200;
  bool CutSensorData = false;
};

// sRGB 8-bit to linear 0..1.
inline double TKLinear(uint8_t v) {
  double c = v / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

inline std::vector<uint8_t> TKMakeDNG(const TKDNGOptions& o) {
  const int W = o.Width & ~1, H = o.Height & ~1;
  if (W <= 0 || H <= 0) throw std::invalid_argument("sensor size must be positive");
  const uint32_t White = 4095;
  std::vector<uint8_t> preview, thumb;
  if (o.PreviewWidth > 0 && o.PreviewHeight > 0)
    preview = TKSceneJPEG(o.PreviewWidth, o.PreviewHeight);
  if (o.ThumbWidth > 0 && o.ThumbHeight > 0) thumb = TKSceneJPEG(o.ThumbWidth, o.ThumbHeight, 85);

  TiffIFD ifd0, raw, exif, ifd1;
  // IFD0: the preview (or a tiny reduced image description when there is none)
  ifd0.Long(254, {1});
  ifd0.Ascii(271, o.Make);
  ifd0.Ascii(272, o.Model);
  ifd0.Short(274, {uint16_t(o.Orientation)});
  ifd0.Ascii(305, "tk-mkdng");
  ifd0.Ascii(306, o.DateTime);
  ifd0.ByteV(50706, {1, 4, 0, 0});
  ifd0.ByteV(50707, {1, 1, 0, 0});
  ifd0.Ascii(50708, o.Make + " " + o.Model);
  // XYZ (D65) to camera: the camera sees linear sRGB primaries.
  const int32_t cm[9] = {32406, -15372, -4986, -9689, 18758, 415, 557, -2040, 10570};
  {
    std::vector<std::pair<uint32_t, uint32_t>> v;
    for (int32_t x : cm) v.push_back({uint32_t(x), 10000});
    ifd0.Rational(50721, v, true);
  }
  ifd0.Short(50778, {21});
  ifd0.Rational(50728, {{1, 1}, {1, 1}, {1, 1}});
  int subPatch = ifd0.Offset(330);
  int exifPatch = ifd0.Offset(34665);
  int prevOff = -1;
  if (!preview.empty()) {
    ifd0.Long(256, {uint32_t(o.PreviewWidth)});
    ifd0.Long(257, {uint32_t(o.PreviewHeight)});
    ifd0.Short(258, {8, 8, 8});
    ifd0.Short(259, {7});
    ifd0.Short(262, {6});
    ifd0.Short(277, {3});
    ifd0.Long(278, {uint32_t(o.PreviewHeight)});
    ifd0.Long(279, {uint32_t(preview.size())});
    ifd0.Short(284, {1});
    prevOff = ifd0.Offset(273);
  }
  // The mosaic
  raw.Long(254, {0});
  raw.Long(256, {uint32_t(W)});
  raw.Long(257, {uint32_t(H)});
  raw.Short(258, {16});
  raw.Short(259, {1});
  raw.Short(262, {32803});
  raw.Short(277, {1});
  raw.Long(278, {uint32_t(H)});
  raw.Long(279, {uint32_t(size_t(W) * H * 2)});
  raw.Short(284, {1});
  raw.Short(33421, {2, 2});
  raw.ByteV(33422, {0, 1, 1, 2});
  raw.ByteV(50710, {0, 1, 2});
  raw.Short(50711, {1});
  raw.Long(50714, {0});
  raw.Long(50717, {White});
  int rawOff = raw.Offset(273);
  // EXIF
  exif.Rational(33434, {{o.ExposureNum, o.ExposureDen}});
  exif.Rational(33437, {{o.FNumberNum, o.FNumberDen}});
  exif.Short(34855, {uint16_t(o.ISO)});
  exif.ByteV(36864, {'0', '2', '3', '0'}, 7);
  exif.Ascii(36867, o.DateTime);
  exif.Ascii(36868, o.DateTime);
  exif.Rational(37386, {{o.FocalNum, o.FocalDen}});
  // IFD1: the EXIF thumbnail
  int thOff = -1;
  if (!thumb.empty()) {
    ifd1.Short(259, {6});
    ifd1.Rational(282, {{72, 1}});
    ifd1.Rational(283, {{72, 1}});
    ifd1.Short(296, {2});
    ifd1.Long(514, {uint32_t(thumb.size())});
    thOff = ifd1.Offset(513);
  }

  Bytes out;
  out.Str("II");
  out.U16(42);
  out.U32(8);
  std::vector<size_t> vp0, vpr, vpe, vp1;
  size_t next0 = 0, nr = 0, ne = 0, n1 = 0;
  ifd0.Write(out, vp0, next0);
  uint32_t exifAt = exif.Write(out, vpe, ne);
  uint32_t ifd1At = 0;
  if (!thumb.empty()) ifd1At = ifd1.Write(out, vp1, n1);
  uint32_t rawAt = raw.Write(out, vpr, nr);
  // after sorting, entry indexes changed: look them up by tag
  (void)subPatch;
  (void)exifPatch;
  (void)prevOff;
  (void)rawOff;
  (void)thOff;
  out.Put32At(vp0[ifd0.IndexOf(330)], rawAt);
  out.Put32At(vp0[ifd0.IndexOf(34665)], exifAt);
  if (!thumb.empty()) {
    out.Put32At(next0, ifd1At);
    out.Align2();
    out.Put32At(vp1[ifd1.IndexOf(513)], uint32_t(out.Pos()));
    out.Raw(thumb);
  }
  if (!preview.empty()) {
    out.Align2();
    out.Put32At(vp0[ifd0.IndexOf(273)], uint32_t(out.Pos()));
    out.Raw(preview);
  }
  out.Align2();
  out.Put32At(vpr[raw.IndexOf(273)], uint32_t(out.Pos()));
  // Mosaic RGGB of the scene, 12-bit linear values in 16-bit words.
  const size_t rawStart = out.Pos();
  out.d.reserve(rawStart + size_t(W) * H * 2);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      RGB8 p = TKSceneRGB(x, y, W, H);
      uint8_t c = (y & 1) == 0 ? ((x & 1) == 0 ? p.r : p.g) : ((x & 1) == 0 ? p.g : p.b);
      out.U16(uint16_t(std::lround(TKLinear(c) * White)));
    }
  if (o.CutSensorData) out.d.resize(rawStart + 64);
  return std::move(out.d);
}

// ---- CIFF ----

struct TKCRWOptions {
  bool BigEndian = false;
  std::string Make = "Canon", Model = "Canon PowerShot Synthetic";
  std::string Description = "synthetic heap";
  std::string Software = "tk-mkcrw 1.0";
  int64_t DateSeconds = 1104537600; // 2005-01-01 00:00:00
  uint16_t FocalType = 2, FocalLength = 1728;
  float ExposureFloats[3] = {0.0f, 7.0f, 4.0f};
  uint16_t ISO = 100;
  uint32_t ImageWidth = 2048, ImageHeight = 1360;
  int ThumbWidth = 160, ThumbHeight = 120;       // tag 0x2008, 0: none
  int PreviewWidth = 2048, PreviewHeight = 1360; // tag 0x2007, 0: none
  uint32_t CameraSettingsSize = 92; // maker-note record 0x102D (16-bit values count), 0: none
  uint32_t ShotInfoSize = 0;        // maker-note record 0x102A, 0: none
  int PaddingEntries = 0;           // unknown-tag in-entry records appended to the root heap
  bool LoopSubHeap = false;         // a sub-heap entry that points at the enclosing heap
};

// One heap: records are appended to the data area, the directory follows.
class CiffHeap {
public:
  explicit CiffHeap(bool Little) : fData(Little), fLittle(Little) {}
  void Record(uint16_t Tag, const std::vector<uint8_t>& Data) {
    fData.Align2();
    fEntries.push_back({Tag, uint32_t(Data.size()), uint32_t(fData.Pos())});
    fData.Raw(Data);
  }
  // A record with its data in the entry (tag type 0x4000): up to 8 bytes.
  void InEntry(uint16_t Tag, const std::vector<uint8_t>& Data8) {
    std::vector<uint8_t> v = Data8;
    v.resize(8, 0);
    fInline.push_back({uint16_t(Tag | 0x4000), v});
    fEntries.push_back({uint16_t(Tag | 0x4000), 0, uint32_t(fInline.size() - 1)});
  }
  static constexpr uint32_t kSelf = 0xFFFFFFFFu; // RawEntry size: the whole heap itself
  // An entry with a given size and offset (for hostile heaps).
  void RawEntry(uint16_t Tag, uint32_t Size, uint32_t Offset) {
    fEntries.push_back({Tag, Size, Offset});
  }
  std::vector<uint8_t> Build() {
    Bytes out = fData;
    out.Align2();
    uint32_t dir = uint32_t(out.Pos());
    const uint32_t total = dir + 2 + uint32_t(fEntries.size()) * 10 + 4;
    out.U16(uint16_t(fEntries.size()));
    for (auto& en : fEntries) {
      out.U16(en.Tag);
      if ((en.Tag & 0xC000) == 0x4000) {
        out.Raw(fInline[en.Offset].second);
      } else {
        out.U32(en.Size == kSelf ? total : en.Size);
        out.U32(en.Offset);
      }
    }
    out.U32(dir);
    return std::move(out.d);
  }
  Bytes Sink() const { return Bytes(fLittle); }

private:
  struct E {
    uint16_t Tag;
    uint32_t Size, Offset;
  };
  Bytes fData;
  bool fLittle;
  std::vector<E> fEntries;
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> fInline;
};

inline std::vector<uint8_t> TKMakeCRW(const TKCRWOptions& o) {
  const bool L = !o.BigEndian;
  auto val16 = [&](std::vector<uint16_t> v) {
    Bytes b(L);
    for (auto x : v) b.U16(x);
    return b.d;
  };
  auto val32 = [&](std::vector<uint32_t> v) {
    Bytes b(L);
    for (auto x : v) b.U32(x);
    return b.d;
  };
  auto text = [](const std::string& s) {
    std::vector<uint8_t> v(s.begin(), s.end());
    v.push_back(0);
    return v;
  };

  // Image properties sub-heap (0x300A) holding the camera data sub-heap (0x300B).
  CiffHeap camera(L);
  {
    std::vector<uint8_t> mm = text(o.Make);
    std::vector<uint8_t> model = text(o.Model);
    mm.insert(mm.end(), model.begin(), model.end());
    camera.Record(0x080A, mm);
    camera.Record(0x080B, text(o.Software));
    camera.InEntry(0x101C, val16({o.ISO}));
    camera.Record(0x1029, val16({o.FocalType, o.FocalLength, 0, 0}));
    if (o.CameraSettingsSize) {
      std::vector<uint16_t> cs(o.CameraSettingsSize / 2);
      for (size_t i = 0; i < cs.size(); ++i) cs[i] = uint16_t(i);
      cs[0] = uint16_t(o.CameraSettingsSize);
      camera.Record(0x102D, val16(cs));
    }
    if (o.ShotInfoSize) {
      std::vector<uint16_t> si(o.ShotInfoSize / 2, 7);
      camera.Record(0x102A, val16(si));
    }
    // exposure floats, always least-significant byte first
    Bytes f(true);
    for (float x : o.ExposureFloats) {
      uint32_t u;
      std::memcpy(&u, &x, 4);
      f.U32(u);
    }
    camera.Record(0x1818, f.d);
    camera.Record(0x180E, val32({uint32_t(o.DateSeconds), 0, 0}));
    camera.Record(0x1810, val32({o.ImageWidth, o.ImageHeight, 0, 0, 0}));
  }
  CiffHeap props(L);
  props.Record(0x0805, text(o.Description));
  props.Record(0x300B, camera.Build());
  if (o.LoopSubHeap) props.RawEntry(0x300B, CiffHeap::kSelf, 0); // the heap contains itself

  CiffHeap root(L);
  if (o.ThumbWidth > 0) root.Record(0x2008, TKSceneJPEG(o.ThumbWidth, o.ThumbHeight, 80));
  if (o.PreviewWidth > 0) root.Record(0x2007, TKSceneJPEG(o.PreviewWidth, o.PreviewHeight, 75));
  root.Record(0x300A, props.Build());
  if (o.LoopSubHeap) root.RawEntry(0x300A, CiffHeap::kSelf, 0); // points back at the root heap
  for (int i = 0; i < o.PaddingEntries; ++i) root.InEntry(0x0032, val16({uint16_t(i)}));

  Bytes out(L);
  out.Str(L ? "II" : "MM");
  out.U32(26);
  out.Str("HEAPCCDR");
  out.U32(0x00010002);
  out.U32(0);
  out.U32(0);
  out.Raw(root.Build());
  return std::move(out.d);
}

inline bool TKWriteFile(const std::string& Name, const std::vector<uint8_t>& Data) {
  FILE* f = std::fopen(Name.c_str(), "wb");
  if (!f) return false;
  // An empty vector's data() may be null, which fwrite must not be given.
  bool ok = Data.empty() || std::fwrite(Data.data(), 1, Data.size(), f) == Data.size();
  return std::fclose(f) == 0 && ok;
}

} // namespace tkfix
