/*
 * Reads a CIFF heap. ReadHeader checks the byte-order mark, the type text and the header length.
 * TCIFFReader makes every read against the stream's size, and WalkRoot and WalkHeap walk the root
 * heap and its nested sub-heaps under one shared TWalkBudget, passing each leaf entry to a visitor
 * lambda. IECRWGetCIFFAsExif's visitor copies text, numbers and the capture time into the EXIF_
 * fields, keeps the smallest embedded JPEG and collects two maker records. Afterwards it decodes
 * that thumbnail and packs the maker records into a little-endian directory block. IECRWGetJpeg's
 * visitor keeps the largest JPEG. MeasureJpeg sizes each candidate under a shared read budget, and
 * only the chosen one is decoded.
 */
#include "raw/iecrw.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

#include "imageio/iefformat.h"
#include "imageio/iereadjpeg.h"

namespace {

// Bounds-checked reads of a stream in the heap's byte order.
class TCIFFReader {
public:
  // The stream size is taken once, and every later read is checked against it.
  TCIFFReader(TStream& s, bool little) : fS(s), fLittle(little), fSize(s.Size()) {}
  int64_t Size() const { return fSize; }
  bool Little() const { return fLittle; }
  // Reads Count bytes at Pos; false (and nothing read) when they are not all in the stream.
  bool ReadAt(int64_t Pos, void* Buf, int64_t Count) {
    // Count is compared with fSize - Pos rather than adding Pos + Count, so a huge Count cannot
    // wrap past the check.
    if (Pos < 0 || Count < 0 || Pos > fSize || Count > fSize - Pos) return false;
    fS.Seek(Pos, soBeginning);
    return fS.Read(Buf, Count) == Count;
  }
  // As many of Count bytes at Pos as the stream holds (the rest zero); returns the count read.
  int64_t ReadPartial(int64_t Pos, uint8_t* Buf, int64_t Count) {
    // The buffer is zeroed first, so a short read leaves zeros after the bytes read; Buf must hold
    // Count bytes.
    std::memset(Buf, 0, size_t(Count));
    if (Pos < 0 || Pos >= fSize) return 0;
    int64_t n = std::min(Count, fSize - Pos);
    fS.Seek(Pos, soBeginning);
    return fS.Read(Buf, n);
  }
  uint16_t U16(const uint8_t* p) const {
    return fLittle ? uint16_t(p[0] | (p[1] << 8)) : uint16_t((p[0] << 8) | p[1]);
  }
  uint32_t U32(const uint8_t* p) const {
    return fLittle ? uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
                         (uint32_t(p[3]) << 24)
                   : (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) |
                         uint32_t(p[3]);
  }
  bool ReadU16(int64_t Pos, uint16_t& v) {
    uint8_t b[2];
    if (!ReadAt(Pos, b, 2)) return false;
    v = U16(b);
    return true;
  }
  bool ReadU32(int64_t Pos, uint32_t& v) {
    uint8_t b[4];
    if (!ReadAt(Pos, b, 4)) return false;
    v = U32(b);
    return true;
  }

private:
  TStream& fS;
  bool fLittle;
  int64_t fSize;
};

struct TCIFFEntry {
  uint16_t Tag;    // low 14 bits
  int64_t DataPos; // absolute
  uint32_t Size;
};

// What one walk over a heap may do: every directory is walked once (a heap may list itself or
// an ancestor), and the number of entries visited in all is bounded by the size of the stream,
// so the work stays linear in the file whatever its offsets say.
struct TWalkBudget {
  // The budget is 4096 entries plus one per 5 bytes of stream. Entries take 10 bytes each, so this
  // is twice what the stream could hold, plus slack. For example, a 1 MiB stream allows 4096 +
  // 209715 entries.
  explicit TWalkBudget(int64_t StreamSize) : Entries(4096 + StreamSize / 5) {}
  std::set<int64_t> Directories; // absolute positions already walked
  int64_t Entries;               // entries still allowed
};

// Walks a heap and its sub-heaps, calling Visit for every entry whose data start inside the
// stream. Sub-heaps deeper than IECRWMaxDepth are treated as absent.
template <class F>
void WalkHeap(TCIFFReader& r, TWalkBudget& b, int64_t S, int64_t L, int Depth, F&& Visit) {
  if (Depth > IECRWMaxDepth) return;
  const int64_t end = r.Size();
  // The last 4 bytes of a heap hold its directory's offset. A heap shorter than that, or one whose
  // last word lies at or past the end, is treated as absent.
  if (L < 4 || S < 0 || S + L - 4 >= end) return;
  uint32_t dirOff;
  if (!r.ReadU32(S + L - 4, dirOff)) return;
  // The directory offset is relative to the heap's start S, as are the entries' data offsets
  // below.
  int64_t dir = S + int64_t(dirOff);
  if (dir >= end) return;
  // A directory already walked is refused, which ends loops where a heap lists itself or an
  // ancestor.
  if (!b.Directories.insert(dir).second) return;
  uint16_t n;
  if (!r.ReadU16(dir, n)) return;
  int count = std::min<int>(n, IECRWMaxEntries);
  int64_t pos = dir + 2;
  for (int i = 0; i < count; ++i, pos += 10) {
    // The budget is shared by every heap of the walk. Once it runs out, this heap stops, and any
    // further heap stops at its first entry.
    if (--b.Entries < 0) return;
    uint8_t e[10];
    if (!r.ReadAt(pos, e, 10)) return;
    uint16_t tag = r.U16(e);
    uint32_t size = r.U32(e + 2);
    uint32_t off = r.U32(e + 6);
    int64_t dataPos;
    // An entry whose tag has 01 in its top two bits keeps its 8 data bytes inside the entry, right
    // after the 2-byte tag, so its data start at pos + 2. Any other entry points into the heap at
    // S + off.
    if ((tag & 0xC000) == 0x4000) {
      dataPos = pos + 2;
      size = 8;
    } else {
      dataPos = S + int64_t(off);
    }
    // Data starting at or past the end stop the walk of this whole directory, not just this entry.
    if (dataPos >= end) return;
    uint16_t low = tag & 0x3FFF;
    // The entry's data under these tags are walked as a nested heap one level deeper, with the
    // entry's size as the heap's length.
    switch (low) {
    case 0x2800:
    case 0x2807:
    case 0x3000:
    case 0x3002:
    case 0x3003:
    case 0x3004:
    case 0x300A:
    case 0x300B:
      WalkHeap(r, b, dataPos, int64_t(size), Depth + 1, Visit);
      break;
    default:
      Visit(TCIFFEntry{low, dataPos, size});
    }
  }
}

template <class F> void WalkRoot(TCIFFReader& r, uint32_t HeaderLen, F&& Visit) {
  TWalkBudget b(r.Size());
  // The root heap runs from the end of the header to the end of the stream.
  WalkHeap(r, b, int64_t(HeaderLen), r.Size() - int64_t(HeaderLen), 0, Visit);
}

bool ReadHeader(TStream& Stream, bool& Little, uint32_t& HeaderLen, bool RequireBoth) {
  uint8_t h[14];
  Stream.Seek(0, soBeginning);
  if (Stream.Read(h, 14) != 14) return false;
  // The header holds II or MM in bytes 0-1, the header length in bytes 2-5 and the type text in
  // bytes 6-13. With RequireBoth both marks must match; otherwise either one is enough.
  bool ii = h[0] == 'I' && h[1] == 'I', mm = h[0] == 'M' && h[1] == 'M';
  bool type = std::memcmp(h + 6, "HEAPCCDR", 8) == 0;
  if (RequireBoth ? !((ii || mm) && type) : !(ii || mm || type)) return false;
  // Every file not marked MM is read little-endian, including one that matched only on the type
  // text.
  Little = !mm;
  HeaderLen = Little ? uint32_t(h[2]) | (uint32_t(h[3]) << 8) | (uint32_t(h[4]) << 16) |
                           (uint32_t(h[5]) << 24)
                     : (uint32_t(h[2]) << 24) | (uint32_t(h[3]) << 16) | (uint32_t(h[4]) << 8) |
                           uint32_t(h[5]);
  return true;
}

std::string ReadText(TCIFFReader& r, int64_t Pos, uint32_t Max, int64_t* After = nullptr) {
  std::string s;
  int64_t p = Pos;
  // Text is read one checked byte at a time, up to Max bytes, and stops at a NUL or at the end of
  // the stream. After receives the position just past the NUL.
  while (s.size() < Max) {
    uint8_t c;
    if (!r.ReadAt(p, &c, 1)) break;
    ++p;
    if (c == 0) break;
    s.push_back(char(c));
  }
  if (After) *After = p;
  return s;
}

// Always little-endian, whatever the heap's byte order.
float FloatLE(const uint8_t* p) {
  uint32_t u =
      uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

struct TJpegCandidate {
  int64_t Pos = 0;
  uint32_t Size = 0;
  int W = 0, H = 0;
};

// ReadBudget bounds the bytes read beyond the first 64 KiB of the candidates, so entries that
// all point at one large block cost no more than a few passes over the file.
bool MeasureJpeg(TCIFFReader& r, const TCIFFEntry& e, TJpegCandidate& c, int64_t& ReadBudget) {
  // The entry's size is clipped to the bytes left in the stream, and entries of 4 bytes or fewer
  // are rejected.
  int64_t n = std::min<int64_t>(e.Size, r.Size() - e.DataPos);
  if (n <= 4) return false;
  // the frame header is near the start; 64 KiB covers the tables of any real JPEG
  std::vector<uint8_t> head(size_t(std::min<int64_t>(n, 65536)));
  r.ReadPartial(e.DataPos, head.data(), int64_t(head.size()));
  if (!IEJpegFrameSize(head.data(), int64_t(head.size()), c.W, c.H)) {
    // When the first 64 KiB hold no frame header, the whole entry is read only if it is larger
    // than what was already read and fits in the remaining budget. That budget is then charged
    // with the entry's size.
    if (int64_t(head.size()) == n || n > ReadBudget) return false;
    ReadBudget -= n;
    std::vector<uint8_t> all(static_cast<size_t>(n));
    r.ReadPartial(e.DataPos, all.data(), n);
    if (!IEJpegFrameSize(all.data(), n, c.W, c.H)) return false;
  }
  c.Pos = e.DataPos;
  // The clipped size is stored, so DecodeCandidate reads only bytes that exist in the stream.
  c.Size = uint32_t(n);
  return true;
}

bool DecodeCandidate(TCIFFReader& r, const TJpegCandidate& c, TIEBitmap& Bitmap) {
  std::vector<uint8_t> data(c.Size);
  r.ReadPartial(c.Pos, data.data(), int64_t(c.Size));
  return IEDecodeJpegMemory(data.data(), int64_t(data.size()), Bitmap);
}

} // namespace

std::string IEUnixTimeToExifDate(int64_t Seconds) {
  // days since 1970-01-01 to a civil date (proleptic Gregorian)
  int64_t days = Seconds / 86400, rem = Seconds % 86400;
  // Negative times are moved back a day: -1 gives days -1 and rem 86399, which prints as
  // 1969:12:31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Days are shifted so that the count starts on 1 March of year 0, and split into 400-year eras
  // of 146097 days. doe is the day in the era (0..146096), yoe the year in the era, doy the day
  // counted from 1 March and mp the month counted from March (0..11).
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February count as the end of the March-based year, so they belong to the next
  // calendar year. Trace for Seconds = 0: era 4, doe 135080, yoe 369, doy 306, mp 10, d 1, m 1,
  // then y 1969 becomes 1970, giving "1970:01:01 00:00:00".
  if (m <= 2) ++y;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d:%02d:%02d %02d:%02d:%02d", int(y), int(m), int(d),
                int(rem / 3600), int(rem / 60 % 60), int(rem % 60));
  return buf;
}

bool IEJpegFrameSize(const uint8_t* Data, int64_t Size, int& Width, int& Height) {
  TIEJpegFrame f;
  // The frame finder reads through this lambda, which refuses any range outside the buffer.
  const auto readAt = [&](int64_t Offset, uint8_t* Buffer, int Count) {
    if (Offset < 0 || Count < 0 || Offset > Size || Count > Size - Offset) return false;
    std::memcpy(Buffer, Data + Offset, size_t(Count));
    return true;
  };
  if (!IEJpegFindFrame(readAt, Size, f)) return false;
  Width = f.Width;
  Height = f.Height;
  return true;
}

bool IEDecodeJpegMemory(const uint8_t* Data, int64_t Size, TIEBitmap& Bitmap) {
  TIEMemoryViewStream ms(Data, Size);
  TIEBitmap decoded;
  TIOParams params;
  bool ok = IEReadFormatStream(ms, ioJPEG, decoded, params);
  // Bitmap is replaced only by a successful, non-empty decode.
  if (ok && !decoded.IsEmpty())
    Bitmap.AssignEx(&decoded, false);
  else
    ok = false;
  return ok;
}

void IEExifTagPresent(TIOParams& IOParams, uint16_t Tag) {
  std::vector<uint16_t>& l = IOParams.EXIF_TagNumbers;
  // A tag number is added only once.
  if (std::find(l.begin(), l.end(), Tag) == l.end()) l.push_back(Tag);
}

bool IECRWGetCIFFAsExif(TStream& Stream, TIOParams& IOParams) {
  bool little;
  uint32_t hlen;
  if (!ReadHeader(Stream, little, hlen, true)) return false;
  TCIFFReader r(Stream, little);

  struct TMakerRecord {
    uint16_t Tag;
    uint32_t Count;
    int64_t Pos;
  };
  std::vector<TMakerRecord> maker;
  TJpegCandidate thumb;
  bool haveThumb = false;
  // Width and height start near the int maximum, so the first measured JPEG always wins. A later
  // one replaces it only when it is smaller in both dimensions.
  int bestW = std::numeric_limits<int>::max() - 1, bestH = bestW;
  // The same extra-read budget serves every candidate: twice the stream size plus 1 MiB.
  int64_t readBudget = 2 * r.Size() + (int64_t(1) << 20);

  WalkRoot(r, hlen, [&](const TCIFFEntry& e) {
    uint8_t b[12];
    switch (e.Tag) {
    case 0x0805:
      IOParams.EXIF_ImageDescription = ReadText(r, e.DataPos, e.Size);
      break;
    case 0x080A: {
      int64_t after = 0;
      IOParams.EXIF_Make = ReadText(r, e.DataPos, e.Size, &after);
      // Make and model are two consecutive NUL-ended strings in one record. Model starts just past
      // Make's NUL, and each is capped at the record's size.
      IOParams.EXIF_Model = ReadText(r, after, e.Size);
      break;
    }
    case 0x080B:
      IOParams.EXIF_Software = ReadText(r, e.DataPos, e.Size);
      break;
    case 0x101C:
      if (r.ReadAt(e.DataPos, b, 2)) IOParams.EXIF_ISOSpeedRatings[0] = r.U16(b);
      break;
    case 0x1029:
      if (r.ReadAt(e.DataPos, b, 4)) {
        // The focal length is the 16-bit word at offset 2, in 32nds: 1600 gives 50.0.
        IOParams.EXIF_FocalLength = r.U16(b + 2) * 0.03125;
        IEExifTagPresent(IOParams, 37386);
      }
      break;
    case 0x102A: // a camera writes each record once; repeats are not copied again
      if (std::none_of(maker.begin(), maker.end(), [](auto& m) { return m.Tag == 4; }))
        maker.push_back({4, e.Size / 2, e.DataPos});
      break;
    case 0x102D:
      if (std::none_of(maker.begin(), maker.end(), [](auto& m) { return m.Tag == 1; }))
        maker.push_back({1, e.Size / 2, e.DataPos});
      break;
    case 0x180E:
      // the capture time, as the camera's clock showed it (seconds counted as if in UTC)
      if (r.ReadAt(e.DataPos, b, 4)) {
        // The 32-bit seconds value fills all three date fields with the same text.
        IOParams.EXIF_DateTime = IEUnixTimeToExifDate(r.U32(b));
        IOParams.EXIF_DateTimeOriginal = IOParams.EXIF_DateTimeDigitized = IOParams.EXIF_DateTime;
      }
      break;
    case 0x1810:
      if (r.ReadAt(e.DataPos, b, 8)) {
        // Width comes from bytes 0-3 and height from bytes 4-7, in the heap's byte order.
        IOParams.EXIF_ExifImageWidth = int32_t(r.U32(b));
        IOParams.EXIF_ExifImageHeight = int32_t(r.U32(b + 4));
        IEExifTagPresent(IOParams, 40962);
        IEExifTagPresent(IOParams, 40963);
      }
      break;
    case 0x1818:
      if (r.ReadAt(e.DataPos, b, 12)) {
        IOParams.EXIF_ShutterSpeedValue = FloatLE(b + 4);
        IOParams.EXIF_ApertureValue = FloatLE(b + 8);
        IEExifTagPresent(IOParams, 37377);
        IEExifTagPresent(IOParams, 37378);
      }
      break;
    case 0x2007:
    case 0x2008: {
      TJpegCandidate c;
      // A JPEG that MeasureJpeg cannot size is skipped.
      if (MeasureJpeg(r, e, c, readBudget) && c.W < bestW && c.H < bestH) {
        thumb = c;
        bestW = c.W;
        bestH = c.H;
        haveThumb = true;
      }
      break;
    }
    default:
      break;
    }
  });

  // EXIF thumbnail: the smallest embedded JPEG
  if (!IOParams.EXIF_Bitmap) IOParams.EXIF_Bitmap = std::make_unique<TIEBitmap>();
  IOParams.EXIF_Bitmap->FreeImage(true);
  if (haveThumb) DecodeCandidate(r, thumb, *IOParams.EXIF_Bitmap);

  // Maker-note directory, least significant byte first: count, 12-byte entries, then values.
  TIETagsHandler& mn = IOParams.EXIF_MakerNote;
  mn.Clear();
  mn.LittleEndian = true;
  std::vector<uint8_t>& blk = mn.Block;
  auto put16 = [&](uint16_t v) {
    blk.push_back(uint8_t(v));
    blk.push_back(uint8_t(v >> 8));
  };
  auto put32 = [&](uint32_t v) {
    put16(uint16_t(v));
    put16(uint16_t(v >> 16));
  };
  // Block layout: a 2-byte count, then one 12-byte entry per record (tag, type 3, value count,
  // value offset), then the values in record order. With two records the values start at 2 + 24 =
  // 26.
  if (!maker.empty()) {
    put16(uint16_t(maker.size()));
    uint64_t valueOff = 2 + 12 * uint64_t(maker.size());
    std::vector<uint32_t> lens;
    for (auto& m : maker) {
      // the record's 16-bit values (Count of them), as far as the stream goes
      uint64_t want = 2 * uint64_t(m.Count);
      uint64_t avail = uint64_t(std::max<int64_t>(0, r.Size() - m.Pos));
      uint32_t len = uint32_t(std::min<uint64_t>(want, avail));
      lens.push_back(len);
      put16(m.Tag);
      put16(3);
      put32(m.Count);
      put32(uint32_t(valueOff));
      valueOff += len;
    }
    for (size_t i = 0; i < maker.size(); ++i) {
      size_t at = blk.size();
      blk.resize(at + lens[i]);
      // Values are appended in the order the offsets were assigned; ReadPartial zero-fills
      // anything past the stream.
      r.ReadPartial(maker[i].Pos, blk.data() + at, lens[i]);
    }
    // re-read the written directory
    for (size_t i = 0; i < maker.size(); ++i) {
      const uint8_t* e = blk.data() + 2 + 12 * i;
      TIETagEntry t;
      t.Tag = uint16_t(e[0] | (e[1] << 8));
      t.Type = uint16_t(e[2] | (e[3] << 8));
      t.Count =
          uint32_t(e[4]) | (uint32_t(e[5]) << 8) | (uint32_t(e[6]) << 16) | (uint32_t(e[7]) << 24);
      uint32_t off = uint32_t(e[8]) | (uint32_t(e[9]) << 8) | (uint32_t(e[10]) << 16) |
                     (uint32_t(e[11]) << 24);
      uint64_t n = std::min<uint64_t>(lens[i], blk.size() - std::min<uint64_t>(off, blk.size()));
      t.Data.assign(blk.begin() + off, blk.begin() + off + int64_t(n));
      mn.Tags.push_back(std::move(t));
    }
  }
  // The stream is rewound before returning.
  Stream.Seek(0, soBeginning);
  return false;
}

bool IECRWGetJpeg(TIEBitmap& Bitmap, TStream& Stream) {
  bool little;
  uint32_t hlen;
  // Either the byte-order mark or the type text is enough here.
  if (!ReadHeader(Stream, little, hlen, false)) return false;
  TCIFFReader r(Stream, little);
  TJpegCandidate best;
  bool have = false;
  int64_t readBudget = 2 * r.Size() + (int64_t(1) << 20);
  WalkRoot(r, hlen, [&](const TCIFFEntry& e) {
    if (e.Tag != 0x2007 && e.Tag != 0x2008) return;
    TJpegCandidate c;
    // best starts at 0×0; a candidate replaces it only when it is larger in both width and height.
    if (MeasureJpeg(r, e, c, readBudget) && c.W > best.W && c.H > best.H) {
      best = c;
      have = true;
    }
  });
  // The decode's result is not passed on; the function returns false either way.
  if (have) DecodeCandidate(r, best, Bitmap);
  return false;
}
