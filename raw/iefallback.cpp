/*
 * Gives camera RAW files an image without decoding sensor data. It identifies the container from
 * its first 16 bytes, walks the TIFF directories (or takes the RAF header's pointer) to collect
 * embedded JPEGs that libjpeg can decode, and decodes the one with the largest area. TReader keeps
 * every read between the starting stream position and the end of the stream. TWalk shares one set
 * of visited offsets and one directory counter across the whole recursive walk. CRW files skip the
 * walk and go to the CRW reader.
 */
#include "raw/iefallback.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "imageio/iebyteorder.h"
#include "imageio/iereadexif.h"
#include "imageio/iereadjpeg.h"
#include "raw/iecrw.h"
#include "raw/ielibraw.h"

namespace {

// kMaxDirs counts directories over the whole walk, sub-directories included.
constexpr int kMaxDirs = 64;
constexpr int kMaxEntries = 1000;
constexpr int kMaxSubIFDs = 32;

class TReader {
public:
  // Offsets given to Read are relative to base; a base past the end gives size 0, so every read
  // fails.
  TReader(TStream& s, int64_t base) : fS(s), fBase(base) {
    int64_t total = s.Size();
    fSize = std::max<int64_t>(0, total - base);
  }
  // Byte order for U16 and U32; Identify sets it from the header's "II" or "MM".
  bool Le = true;
  int64_t Size() const { return fSize; }
  bool Read(int64_t off, void* buf, int64_t n) {
    // Compares n with fSize - off rather than off + n, so a huge n cannot overflow: fSize 100, off
    // 98, n 4 fails because 4 > 2.
    if (off < 0 || n < 0 || off > fSize || n > fSize - off) return false;
    fS.SetPosition(fBase + off);
    return fS.Read(buf, n) == n;
  }
  bool U16(int64_t off, uint32_t& v) {
    uint8_t b[2];
    if (!Read(off, b, 2)) return false;
    v = IEGetU16(b, Le);
    return true;
  }
  bool U32(int64_t off, uint32_t& v) {
    uint8_t b[4];
    if (!Read(off, b, 4)) return false;
    v = IEGetU32(b, Le);
    return true;
  }

private:
  TStream& fS;
  int64_t fBase;
  int64_t fSize = 0;
};

// Checks that [off, off+len) holds a JPEG that libjpeg can decode (SOF0, SOF1 or SOF2) and
// reads its frame size.
bool ProbeJpeg(TReader& r, int64_t off, int64_t len, TIEEmbeddedJpeg& out) {
  // readAt adds off, so the frame search sees offsets counted from the JPEG's first byte.
  if (len < 4 || off < 0 || off > r.Size() || len > r.Size() - off) return false;
  TIEJpegFrame f;
  const auto readAt = [&](int64_t Offset, uint8_t* Buffer, int Count) {
    return r.Read(off + Offset, Buffer, Count);
  };
  // lossless, hierarchical or arithmetic frames are not for libjpeg here
  if (!IEJpegFindFrame(readAt, len, f) || f.Marker > 0xC2) return false;
  out.Width = f.Width;
  out.Height = f.Height;
  out.Offset = off;
  out.Length = len;
  return true;
}

// seen stops a chain or SubIFD list that points back to a directory already entered; dirs is
// shared across all recursion levels.
struct TWalk {
  TReader& r;
  std::vector<TIEEmbeddedJpeg>& out;
  std::set<int64_t> seen;
  int dirs = 0;

  // A candidate is kept only when its range holds a decodable frame and no listed JPEG has the
  // same offset, so a preview named by two tags is listed once.
  void Add(int64_t off, int64_t len) {
    TIEEmbeddedJpeg j;
    if (ProbeJpeg(r, off, len, j)) {
      for (const auto& e : out)
        if (e.Offset == j.Offset) return;
      out.push_back(j);
    }
  }

  // Reads the single value or the values array of an entry (SHORT or LONG).
  bool Values(int64_t entry, uint32_t type, uint32_t count, std::vector<uint32_t>& v,
              uint32_t max) {
    v.clear();
    // Element size is 2 for SHORT (type 3) and 4 for LONG (type 4) and type 13; any other type
    // returns false with v empty.
    int sz = type == 3 ? 2 : (type == 4 || type == 13) ? 4 : 0;
    if (sz == 0 || count == 0) return false;
    count = std::min(count, max);
    int64_t at = entry + 8;
    // Values that fit in four bytes sit inline at entry + 8; larger arrays are read from the
    // offset stored there. Two SHORTs (4 bytes) are inline; three (6 bytes) are not.
    if (int64_t(sz) * count > 4) {
      uint32_t o = 0;
      if (!r.U32(entry + 8, o)) return false;
      at = o;
    }
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t x = 0;
      if (!(sz == 2 ? r.U16(at + int64_t(i) * 2, x) : r.U32(at + int64_t(i) * 4, x))) return false;
      v.push_back(x);
    }
    return true;
  }

  void Dir(int64_t off, int depth) {
    // depth is the SubIFD nesting level: 0 for the root chain, with at most four levels entered
    // below it. An offset of 0 ends the chain.
    while (off > 0 && dirs < kMaxDirs && depth <= 4) {
      if (!seen.insert(off).second) return;
      ++dirs;
      uint32_t n = 0;
      // A count of zero or more than 1000 entries is not taken as a directory and ends this chain.
      if (!r.U16(off, n) || n == 0 || n > uint32_t(kMaxEntries)) return;
      int64_t jifOff = -1, jifLen = -1;
      std::vector<uint32_t> strips, counts, subs;
      uint32_t compression = 1;
      for (uint32_t i = 0; i < n; ++i) {
        // Entries are 12 bytes each and follow the 2-byte count: with off 8, entry 0 starts at 10
        // and entry 2 at 34.
        int64_t e = off + 2 + int64_t(i) * 12;
        uint32_t tag = 0, type = 0, count = 0, val = 0;
        if (!r.U16(e, tag) || !r.U16(e + 2, type) || !r.U32(e + 4, count)) return;
        std::vector<uint32_t> v;
        switch (tag) {
        case 0x0103:
          if (Values(e, type, 1, v, 1)) compression = v[0];
          break;
        case 0x0111:
          Values(e, type, count, strips, 1);
          break;
        case 0x0117:
          Values(e, type, count, counts, 1);
          break;
        case 0x0201:
          if (Values(e, type, 1, v, 1)) jifOff = v[0];
          break;
        case 0x0202:
          if (Values(e, type, 1, v, 1)) jifLen = v[0];
          break;
        case 0x002E: // embedded JPEG of Panasonic files (UNDEFINED bytes)
          // Here count is the byte length, and the value field holds the data's offset.
          if (type == 7 && count > 4 && r.U32(e + 8, val)) Add(val, count);
          break;
        case 0x014A:
          Values(e, type == 13 ? 4 : type, count, subs, kMaxSubIFDs);
          break;
        default:
          break;
        }
      }
      if (jifOff > 0 && jifLen > 0) Add(jifOff, jifLen);
      // A single strip under these compressions is probed as one JPEG stream; images with several
      // strips are not offered.
      if ((compression == 6 || compression == 7 || compression == 99) && strips.size() == 1 &&
          counts.size() == 1)
        Add(strips[0], counts[0]);
      // Sub-directories are walked before the next pointer is followed, each one level deeper.
      for (uint32_t s : subs) Dir(s, depth + 1);
      uint32_t next = 0;
      // The next-directory offset follows the last entry: off 8 with 3 entries puts it at 8 + 2 +
      // 36 = 46.
      if (!r.U32(off + 2 + int64_t(n) * 12, next)) return;
      off = next;
    }
  }
};

enum class TKind { None, TIFF, RAF, CRW };

// Needs 16 readable bytes, so shorter data is None. The RAF test runs first because that header
// does not start with "II" or "MM".
TKind Identify(TReader& r, uint32_t& firstIFD) {
  uint8_t h[16] = {};
  if (!r.Read(0, h, 16)) return TKind::None;
  if (std::memcmp(h, "FUJIFILM", 8) == 0) return TKind::RAF;
  bool order = (h[0] == 'I' && h[1] == 'I') || (h[0] == 'M' && h[1] == 'M');
  if (!order) return TKind::None;
  r.Le = h[0] == 'I';
  if (std::memcmp(h + 6, "HEAPCCDR", 8) == 0) return TKind::CRW;
  uint32_t magic = 0;
  r.U16(2, magic);
  if (magic != 42 && magic != 0x4F52 && magic != 0x5352 && magic != 0x55) return TKind::None;
  // The first directory cannot start inside the 8-byte header.
  if (!r.U32(4, firstIFD) || firstIFD < 8) return TKind::None;
  return TKind::TIFF;
}

void Abort(TProgressRec& p, const char* Reason) {
  IESetFailure(p, Reason);
}

// Decodes with a private progress record, so a failed decode sets only the local flag and never
// the caller's abort flag. A failed allocation of Length bytes returns false.
bool DecodeJpeg(TStream& Stream, int64_t Base, const TIEEmbeddedJpeg& j, TIEBitmap& Bitmap) {
  std::vector<uint8_t> data;
  try {
    data.resize(size_t(j.Length));
  } catch (const std::bad_alloc&) {
    return false;
  }
  Stream.SetPosition(Base + j.Offset);
  if (Stream.Read(data.data(), j.Length) != j.Length) return false;
  TIEMemoryViewStream ms(data.data(), j.Length);
  TIOParams tp;
  bool aborting = false;
  TProgressRec pr;
  pr.Aborting = &aborting;
  IEReadJpegStream(ms, Bitmap, tp, pr, false);
  return !aborting && !Bitmap.IsEmpty();
}

} // namespace

// Any exception during the walk empties the list instead of returning part of it.
std::vector<TIEEmbeddedJpeg> IEFallbackListPreviews(TStream& Stream) {
  std::vector<TIEEmbeddedJpeg> out;
  const int64_t start = Stream.Position();
  try {
    TReader r(Stream, start);
    uint32_t ifd = 0;
    switch (Identify(r, ifd)) {
    case TKind::TIFF: {
      TWalk w{r, out, {}, 0};
      w.Dir(ifd, 0);
      break;
    }
    case TKind::RAF: {
      // The RAF header is read big-endian. The values at 84 and 88 are used as the preview's
      // offset and length from the container start.
      r.Le = false;
      uint32_t off = 0, len = 0;
      if (r.U32(84, off) && r.U32(88, len)) {
        TWalk w{r, out, {}, 0};
        w.Add(off, len);
      }
      break;
    }
    default:
      break;
    }
  } catch (...) {
    out.clear();
  }
  Stream.SetPosition(start);
  return out;
}

void IEFallbackReadStream(TStream& Stream, int32_t, TIEBitmap& Bitmap, TIOParams& IOParams,
                          TProgressRec& Progress, bool Preview) {
  // Cleared first, so any abort seen afterwards belongs to this read.
  if (Progress.Aborting) *Progress.Aborting = false;
  const int64_t start = Stream.Position();
  TReader r(Stream, start);
  uint32_t ifd = 0;
  const TKind kind = Identify(r, ifd);
  if (kind == TKind::None) return Abort(Progress, "not a camera file");
  IOParams.BitsPerSample = 8;
  IOParams.SamplesPerPixel = 3;

  if (kind == TKind::CRW) {
    // Each CRW call gets the stream at the container start. Metadata comes first, so EXIF_Make and
    // EXIF_Model are filled for RAW_Camera.
    Stream.SetPosition(start);
    if (IOParams.GetMetaData) IECRWGetCIFFAsExif(Stream, IOParams);
    Stream.SetPosition(start);
    TIEBitmap jpeg;
    IECRWGetJpeg(jpeg, Stream);
    Stream.SetPosition(start);
    if (jpeg.IsEmpty()) return Abort(Progress, "no embedded preview");
    IESetReadSize(IOParams, jpeg.Width(), jpeg.Height());
    IOParams.RAW_Camera = IOParams.EXIF_Make + " " + IOParams.EXIF_Model;
    // In preview mode the JPEG is still decoded, to learn its size, but Bitmap is left untouched.
    if (!Preview) Bitmap.Assign(&jpeg);
    DoProgress(Progress, 100);
    return;
  }

  Stream.SetPosition(start);
  std::vector<TIEEmbeddedJpeg> list = IEFallbackListPreviews(Stream);
  // Only TIFF containers have their EXIF block read; for RAF the record keeps its previous
  // metadata.
  if (kind == TKind::TIFF && IOParams.GetMetaData) {
    TIEExifBlockInfo info;
    IEReadExifBlock(Stream, start, r.Size(), IOParams, info);
    IOParams.RAW_Camera = IOParams.EXIF_Make + " " + IOParams.EXIF_Model;
  }
  if (list.empty()) {
    Stream.SetPosition(start);
    return Abort(Progress, "no embedded preview");
  }
  auto area = [](const TIEEmbeddedJpeg& j) { return int64_t(j.Width) * j.Height; };
  // max_element keeps the first of equal areas, so the earlier-listed preview wins a tie.
  const TIEEmbeddedJpeg best = *std::max_element(
      list.begin(), list.end(), [&](const auto& a, const auto& b) { return area(a) < area(b); });
  if (Preview) {
    IESetReadSize(IOParams, best.Width, best.Height);
    // With a single listed preview, the thumbnail is the same JPEG as best. A failed decode leaves
    // EXIF_Bitmap unchanged.
    if (IOParams.RAW_GetExifThumbnail()) {
      const TIEEmbeddedJpeg small =
          *std::min_element(list.begin(), list.end(),
                            [&](const auto& a, const auto& b) { return area(a) < area(b); });
      auto thumb = std::make_unique<TIEBitmap>();
      if (DecodeJpeg(Stream, start, small, *thumb)) IOParams.EXIF_Bitmap = std::move(thumb);
    }
    Stream.SetPosition(start);
    return;
  }
  bool ok = DecodeJpeg(Stream, start, best, Bitmap);
  Stream.SetPosition(start);
  if (!ok) return Abort(Progress, "damaged embedded preview");
  // Embedded previews are stored as the sensor saw the scene, like the decode.
  if (IOParams.EnableAdjustOrientation() && IOParams.EXIF_Orientation() > 1) {
    IEAdjustExifOrientation(Bitmap, IOParams.EXIF_Orientation());
    // The record says 1 once the pixels stand upright, so nothing turns them a second time.
    IOParams.SetEXIF_Orientation(1);
  }
  IESetReadSize(IOParams, Bitmap.Width(), Bitmap.Height());
  DoProgress(Progress, 100);
}

bool IEFallbackTryStream(TStream& Stream, int32_t) {
  const int64_t start = Stream.Position();
  bool result = false;
  try {
    TReader r(Stream, start);
    uint32_t ifd = 0;
    TKind k = Identify(r, ifd);
    // A CRW qualifies on its header alone, because its preview is only found at read time; other
    // kinds need at least one listed preview.
    if (k == TKind::CRW)
      result = true;
    else if (k != TKind::None) {
      Stream.SetPosition(start);
      result = !IEFallbackListPreviews(Stream).empty();
    }
  } catch (...) {
    result = false;
  }
  Stream.SetPosition(start);
  return result;
}
