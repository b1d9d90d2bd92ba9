/*
 * Builds TIFF and EXIF directory entries and writes them little-endian, together with the EXIF,
 * interoperability and GPS sub-directories and any maker note. Tags collect in a TIETIFFIFDWriter
 * as 12-byte entries; values over four bytes are written to a stream first at a word-aligned
 * position, and the entry keeps that position. Sub-directories are built in a memory block whose
 * positions count from the block's start. EmitSubIFD then shifts every such position by where the
 * block lands in the file, including nested directories and maker-note offsets, before writing the
 * directory and the block. Entries must all be added before WriteIFD, which sorts them by tag
 * number.
 */
#include "writers/tiffifd.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "imageio/iebyteorder.h"
#include "imageio/iecommon.h"

// Eight bytes with two trailing zeros: every use copies or compares all 8, never as a
// zero-terminated text.
const char IEUserCommentUnicodeCode[9] = {'U', 'N', 'I', 'C', 'O', 'D', 'E', 0, 0};

namespace {

// The writer's own directories and values are always stored little-endian through these two.
void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void PutLE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
// Byte order chosen per call, so a maker note keeps the order its directory was recorded in.
void Put16(uint8_t* p, uint16_t v, bool le) {
  if (le) {
    PutLE16(p, v);
  } else {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
  }
}
void Put32(uint8_t* p, uint32_t v, bool le) {
  if (le) {
    PutLE32(p, v);
  } else {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
  }
}

// A null filter lets every tag through; otherwise only tags listed in Filter are written.
bool InFilter(uint16_t Tag, const std::vector<uint16_t>* Filter) {
  return Filter == nullptr || std::find(Filter->begin(), Filter->end(), Tag) != Filter->end();
}

// UTF-16 code units of a wide text (UTF-32 on this platform).
std::vector<uint16_t> ToUTF16(const std::wstring& Text) {
  std::vector<uint16_t> r;
  r.reserve(Text.size());
  for (wchar_t wc : Text) {
    uint32_t c = uint32_t(wc);
    // Code points above the basic plane become a surrogate pair, e.g. U+1F600: 0xF600 gives 0xD800
    // + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (c >= 0x10000 && c <= 0x10FFFF) {
      c -= 0x10000;
      r.push_back(uint16_t(0xD800 + (c >> 10)));
      r.push_back(uint16_t(0xDC00 + (c & 0x3FF)));
    } else {
      // Values beyond the Unicode range become '?'; all others are copied as one unit.
      r.push_back(c > 0x10FFFF ? uint16_t('?') : uint16_t(c));
    }
  }
  return r;
}

} // namespace

int IETIFFCalcTagSize(int TagType) {
  // The writer never emits type 13 (IFD) entries; it sizes them as unknown.
  return TagType == 13 ? 0 : IETIFFTypeSize(TagType);
}

// Size of one value times the count; more than four bytes cannot sit in the entry. A type sized 0
// always counts as inline. The product is 64-bit, so a huge count cannot wrap to a small size.
bool IETagIsOutOfLine(const TTagEntry& e) {
  return uint64_t(IETIFFCalcTagSize(e.DataType)) * e.DataNum > 4;
}

// Pads with one zero byte when the position is odd and returns the even position reached, where
// the next value or directory starts.
int64_t IEStreamWordAlign(TStream& Stream, bool* Aborting) {
  int64_t pos = Stream.Position();
  if (pos & 1) {
    uint8_t z = 0;
    SafeStreamWrite(Stream, Aborting, &z, 1);
    ++pos;
  }
  return pos;
}

// Finds Numerator/Denominator by continued fractions, stopping when the fraction is within
// Accuracy of Value or a term would overflow 32 bits. E.g. 0.75: first convergent 1/1 (error
// 0.25), next term 3 gives d = 1*3+1 = 4, n = trunc(0.75*4 + 0.5) = 3, so 3/4. The sign is taken
// off first and put back on the numerator.
void IEDecimalToFraction(double Value, int32_t& Numerator, int32_t& Denominator, double Accuracy) {
  const int64_t Limit = 2147483647;
  int32_t s = Value < 0 ? -1 : 1;
  double a = std::fabs(Value);
  // NaN is the only value unequal to itself; it becomes 0/1.
  if (!(a == a)) { // not a number
    Numerator = 0;
    Denominator = 1;
    return;
  }
  // Whole numbers that fit are exact over 1, e.g. 3.0 gives 3/1.
  if (a == std::trunc(a) && a <= double(Limit)) {
    Numerator = s * int32_t(a);
    Denominator = 1;
    return;
  }
  // Values too small for any 32-bit denominator keep their sign with the smallest fraction written
  // here.
  if (a < 1e-19) {
    Numerator = s;
    Denominator = 999999999;
    return;
  }
  if (a > 1e19 || a > double(Limit)) {
    // Too large for a 32-bit numerator: the largest value the format keeps.
    Numerator = s * 999999999;
    Denominator = 1;
    return;
  }
  // p and d are the two latest convergent denominators; num/den start at the integer part over 1,
  // which stays the result when the first term cannot be taken.
  double z = a;
  int64_t p = 0, d = 1;
  int64_t num = int64_t(a), den = 1;
  for (;;) {
    double frac = z - std::trunc(z);
    // An exact convergent leaves no fractional part.
    if (frac <= 0) break;
    z = 1.0 / frac;
    double tz = std::trunc(z);
    // The next term would overflow the denominator; the previous convergent stands.
    if (tz > double(Limit)) break;
    int64_t nd = d * int64_t(tz) + p;
    p = d;
    d = nd;
    // The numerator is the nearest whole multiple for this denominator rather than the
    // convergent's own numerator.
    double nn = std::trunc(a * double(d) + 0.5);
    if (nn > double(Limit) || d > Limit) break;
    int64_t n = int64_t(nn);
    num = n;
    den = d;
    // Written as a negated >= so that a NaN error also stops the loop; an integral z means the
    // expansion ended exactly.
    if (!(std::fabs(a - double(n) / double(d)) >= Accuracy) || z == std::trunc(z)) break;
  }
  Numerator = int32_t(s * num);
  Denominator = int32_t(den);
}

// ---- TIETIFFIFDWriter ----

void TIETIFFIFDWriter::AddTag(uint16_t Tag, uint16_t DataType, uint32_t Value, uint32_t Count) {
  // The uint32 Value fills DataPos: the inline value for entries of four bytes or fewer, otherwise
  // the stream position of the data.
  fTags.push_back(TTagEntry{Tag, DataType, Count, Value});
}

void TIETIFFIFDWriter::WriteSingleLong(uint16_t Tag, uint32_t Value) {
  AddTag(Tag, ietLong, Value, 1);
}

void TIETIFFIFDWriter::WriteSingleShort(uint16_t Tag, uint16_t Value,
                                        const std::vector<uint16_t>* Filter) {
  // A short fills the low half of the value field, which PutLE32 writes first, so it occupies the
  // entry's first two bytes.
  if (InFilter(Tag, Filter)) AddTag(Tag, ietShort, Value, 1);
}

void TIETIFFIFDWriter::WriteSingleByte(uint16_t Tag, uint8_t Value) {
  AddTag(Tag, ietByte, Value, 1);
}

void TIETIFFIFDWriter::WriteSingleUndefined(uint16_t Tag, uint8_t Value,
                                            const std::vector<uint16_t>* Filter) {
  if (InFilter(Tag, Filter)) AddTag(Tag, ietUndefined, Value, 1);
}

// Returns the aligned start of Data, which callers store as the entry's position; in a memory
// block this is a block-relative position that relocation later shifts.
uint32_t TIETIFFIFDWriter::WriteOutOfLine(TStream& Stream, const void* Data, int64_t Length) {
  int64_t pos = IEStreamWordAlign(Stream, fAborting);
  SafeStreamWrite(Stream, fAborting, Data, Length);
  return uint32_t(pos);
}

// EXIF tags whose values are signed rationals.
static bool IsSignedRationalTag(uint16_t Tag) {
  // ShutterSpeedValue, BrightnessValue and ExposureBiasValue, as written by IEWriteEXIFIFD, can be
  // negative.
  return Tag == 37377 || Tag == 37379 || Tag == 37380;
}

void TIETIFFIFDWriter::WriteSingleRational(TStream& Stream, uint16_t Tag,
                                           const std::vector<uint16_t>* Filter, double Value) {
  // The filter applies only here; WriteMultiRational writes whatever it is given.
  if (!InFilter(Tag, Filter)) return;
  WriteMultiRational(Stream, Tag, &Value, 1);
}

void TIETIFFIFDWriter::WriteMultiRational(TStream& Stream, uint16_t Tag, const double* Values,
                                          int Count) {
  // No values, no entry: an entry with a zero count is never produced.
  if (Count <= 0) return;
  // Eight bytes per value, numerator then denominator, both little-endian; even one rational
  // exceeds four bytes, so it always goes out of line.
  std::vector<uint8_t> buf(size_t(Count) * 8);
  for (int i = 0; i < Count; ++i) {
    int32_t n = 0, d = 1;
    IEDecimalToFraction(Values[i], n, d, 5e-9);
    PutLE32(&buf[size_t(i) * 8], uint32_t(n));
    PutLE32(&buf[size_t(i) * 8 + 4], uint32_t(d));
  }
  uint32_t pos = WriteOutOfLine(Stream, buf.data(), int64_t(buf.size()));
  // The signed type is chosen by tag; negative numerators stored under the unsigned type would
  // read back as large positives.
  AddTag(Tag, IsSignedRationalTag(Tag) ? ietSRational : ietRational, pos, uint32_t(Count));
}

// ASCII values count and carry their terminating zero byte.
void TIETIFFIFDWriter::WriteString(TStream& Stream, uint16_t Tag, const std::string& Text) {
  // An empty text writes nothing at all rather than an entry holding only the zero byte.
  if (Text.empty()) return;
  // Up to three characters and the zero fit inline, e.g. "N" gives the bytes 'N', 0, 0, 0 with
  // count 2.
  if (Text.size() < 4) {
    WriteMiniString(Tag, Text);
    return;
  }
  // c_str supplies the terminating zero, so "abcd" writes five bytes with count 5.
  uint32_t pos = WriteOutOfLine(Stream, Text.c_str(), int64_t(Text.size()) + 1);
  AddTag(Tag, ietAscii, pos, uint32_t(Text.size() + 1));
}

void TIETIFFIFDWriter::WriteMiniString(uint16_t Tag, const std::string& Text) {
  // at most three characters and the zero byte fit in the entry
  const size_t n = std::min<size_t>(3, Text.size());
  uint8_t v[4] = {0, 0, 0, 0};
  std::memcpy(v, Text.data(), n);
  uint32_t value;
  std::memcpy(&value, v, 4);
  // Longer texts are cut to three characters; the count includes the zero byte from the
  // zero-filled array.
  AddTag(Tag, ietAscii, value, uint32_t(n + 1));
}

// Default must point to at least four bytes; it is copied without checking.
void TIETIFFIFDWriter::WriteVersion(uint16_t Tag, const std::string& Version, const char* Default) {
  // four digits, e.g. "0230"; anything else is replaced by the default
  const bool digits =
      Version.size() == 4 &&
      std::all_of(Version.begin(), Version.end(), [](char c) { return c >= '0' && c <= '9'; });
  uint32_t value;
  // The four bytes are copied in memory order into the value field, with count 4.
  std::memcpy(&value, digits ? Version.data() : Default, 4);
  AddTag(Tag, ietUndefined, value, 4);
}

// The first four bytes of Text, zero-filled when shorter, are packed into the value field.
void TIETIFFIFDWriter::WriteMiniByteString(uint16_t Tag, const std::string& Text) {
  uint8_t v[4] = {0, 0, 0, 0};
  std::memcpy(v, Text.data(), std::min<size_t>(4, Text.size()));
  uint32_t value;
  std::memcpy(&value, v, 4);
  AddTag(Tag, ietByte, value, uint32_t(Text.size()));
}

// Stored as UTF-16 little-endian with a two-byte zero terminator under the BYTE type, so the count
// is in bytes.
void TIETIFFIFDWriter::WriteWideString(TStream& Stream, uint16_t Tag, const std::wstring& Text) {
  if (Text.empty()) return;
  std::vector<uint16_t> u = ToUTF16(Text);
  std::vector<uint8_t> buf(u.size() * 2 + 2, 0);
  for (size_t i = 0; i < u.size(); ++i) PutLE16(&buf[i * 2], u[i]);
  uint32_t count = uint32_t(buf.size());
  // Only a single character fits inline: "A" gives 41 00 00 00, count 4; "AB" needs six bytes and
  // goes out of line.
  if (count <= 4) {
    uint32_t value = 0;
    std::memcpy(&value, buf.data(), buf.size());
    AddTag(Tag, ietByte, value, count);
    return;
  }
  uint32_t pos = WriteOutOfLine(Stream, buf.data(), int64_t(buf.size()));
  AddTag(Tag, ietByte, pos, count);
}

void TIETIFFIFDWriter::WriteArrayOfByte(TStream& Stream, uint16_t Tag,
                                        const std::vector<uint8_t>& Bytes, uint16_t DataType) {
  WriteArrayOfByte(Stream, Tag, Bytes.data(), int64_t(Bytes.size()), DataType);
}

void TIETIFFIFDWriter::WriteArrayOfByte(TStream& Stream, uint16_t Tag, const uint8_t* Bytes,
                                        int64_t Length, uint16_t DataType) {
  if (Length <= 0) return;
  if (Length <= 4) {
    // Four bytes or fewer live in the entry itself, where every reader looks for them.
    uint8_t v[4] = {0, 0, 0, 0};
    std::memcpy(v, Bytes, size_t(Length));
    uint32_t value;
    std::memcpy(&value, v, 4);
    AddTag(Tag, DataType, value, uint32_t(Length));
    return;
  }
  uint32_t pos = WriteOutOfLine(Stream, Bytes, Length);
  AddTag(Tag, DataType, pos, uint32_t(Length));
}

// Two shorts fit in the entry: the first in the low half, written first. E.g. {300, 2} gives value
// 300 | 2 << 16 with count 2.
void TIETIFFIFDWriter::WriteMultiShort(TStream& Stream, uint16_t Tag,
                                       const std::vector<uint16_t>& Values) {
  if (Values.empty()) return;
  if (Values.size() <= 2) {
    uint32_t v = Values[0];
    if (Values.size() == 2) v |= uint32_t(Values[1]) << 16;
    AddTag(Tag, ietShort, v, uint32_t(Values.size()));
    return;
  }
  // Three or more values need more than four bytes and are written little-endian out of line.
  std::vector<uint8_t> buf(Values.size() * 2);
  for (size_t i = 0; i < Values.size(); ++i) PutLE16(&buf[i * 2], Values[i]);
  uint32_t pos = WriteOutOfLine(Stream, buf.data(), int64_t(buf.size()));
  AddTag(Tag, ietShort, pos, uint32_t(Values.size()));
}

void TIETIFFIFDWriter::WriteMultiLongEx(TStream& Stream, uint16_t Tag, const uint32_t* Values,
                                        int Count) {
  if (Count <= 0) return;
  if (Count == 1) { // a single value is stored in the entry
    AddTag(Tag, ietLong, Values[0], 1);
    return;
  }
  std::vector<uint8_t> buf(size_t(Count) * 4);
  for (int i = 0; i < Count; ++i) PutLE32(&buf[size_t(i) * 4], Values[i]);
  uint32_t pos = WriteOutOfLine(Stream, buf.data(), int64_t(buf.size()));
  AddTag(Tag, ietLong, pos, uint32_t(Count));
}

// Tag order is ascending; stable, so entries with the same tag keep the order they were added in.
void TIETIFFIFDWriter::ReorderTags() {
  std::stable_sort(fTags.begin(), fTags.end(),
                   [](const TTagEntry& a, const TTagEntry& b) { return a.Tag < b.Tag; });
}

// The pointer goes into fTags and is no longer valid once a later AddTag makes the vector grow.
const TTagEntry* TIETIFFIFDWriter::FindTag(uint16_t Tag) const {
  for (const auto& e : fTags)
    if (e.Tag == Tag) return &e;
  return nullptr;
}

// Sorts, aligns to an even position, then writes the count, the 12-byte entries and NextIFD in one
// write. Returns where the directory starts. Out-of-line values must already be in Stream, since
// entries only carry their positions.
int64_t TIETIFFIFDWriter::WriteIFD(TStream& Stream, uint32_t NextIFD) {
  ReorderTags();
  int64_t pos = IEStreamWordAlign(Stream, fAborting);
  // Count, 12 bytes per entry, and the 4-byte next-directory offset.
  std::vector<uint8_t> buf(2 + fTags.size() * 12 + 4);
  PutLE16(buf.data(), uint16_t(fTags.size()));
  for (size_t i = 0; i < fTags.size(); ++i) {
    uint8_t* p = &buf[2 + i * 12];
    PutLE16(p, fTags[i].Tag);
    PutLE16(p + 2, fTags[i].DataType);
    PutLE32(p + 4, fTags[i].DataNum);
    PutLE32(p + 8, fTags[i].DataPos);
  }
  PutLE32(&buf[buf.size() - 4], NextIFD);
  SafeStreamWrite(Stream, fAborting, buf.data(), int64_t(buf.size()));
  return pos;
}

// ---- Maker note ----

std::vector<uint8_t> IEMakerNoteSerialize(const TIETagsHandler& Handler, int64_t Base) {
  // Rebuilds a maker note from parsed tags as one directory in the tag handler's byte order.
  // Values over four bytes follow the directory, each word-aligned, at offsets counted as Base
  // plus their place in the output, so Base must be the note's position in the block it is written
  // to. The trailing next-directory offset stays zero from the initial fill.
  const bool le = Handler.LittleEndian;
  const auto& tags = Handler.Tags;
  std::vector<uint8_t> out(2 + tags.size() * 12 + 4, 0);
  Put16(out.data(), uint16_t(tags.size()), le);
  for (size_t i = 0; i < tags.size(); ++i) {
    const TIETagEntry& t = tags[i];
    uint8_t* p = &out[2 + i * 12];
    Put16(p, t.Tag, le);
    Put16(p + 2, t.Type, le);
    uint64_t need = uint64_t(IETIFFCalcTagSize(t.Type)) * t.Count;
    uint32_t count = t.Count;
    // Data shorter than the count claims keeps only whole values; e.g. a two-byte type with count
    // 5 and 7 data bytes keeps count 3 and 6 bytes.
    if (need > t.Data.size()) { // keep only the values that are present
      int sz = std::max(1, IETIFFCalcTagSize(t.Type));
      count = uint32_t(t.Data.size() / size_t(sz));
      need = uint64_t(sz) * count;
    }
    Put32(p + 4, count, le);
    // Small values are copied into the entry; the unused tail of the value field stays zero.
    if (need <= 4) {
      std::memcpy(p + 8, t.Data.data(), size_t(need));
    } else {
      // Padding keeps each appended value on an even offset relative to Base.
      if (out.size() & 1) out.push_back(0);
      // Addressed again by index rather than through p, because push_back and insert may
      // reallocate out and leave p dangling.
      Put32(&out[2 + i * 12 + 8], uint32_t(Base + int64_t(out.size())), le);
      out.insert(out.end(), t.Data.begin(), t.Data.begin() + int64_t(need));
    }
  }
  return out;
}

// ---- Maker-note layouts ----

namespace {

// What IdentifyMakerNote found: where the note's directory is, its byte order, and how its offsets
// count.
struct TMakerNoteLayout {
  // False means no layout was recognised, and the note is not rewritten.
  bool Known = false;
  // Values addressed from Base inside the note itself; otherwise from the TIFF header of the
  // structure the note lies in.
  bool SelfContained = false;
  bool LittleEndian = true;
  int64_t IFD = 0;  // position of the directory in the note
  int64_t Base = 0; // self-contained notes: where their offsets count from
};

// Tags of directories nested in maker notes that are stored as plain LONG offsets.
bool IsMakerNoteSubIFDTag(uint16_t Tag) {
  return Tag == 0x0011 || Tag == 0x0e10; // preview and scan directories
}

// Checks a directory at Pos: a count of 1 to 1000, all entries inside Size, and each type between
// 1 and 13. Its next-directory offset is not checked.
bool PlausibleIFD(const uint8_t* b, int64_t Size, int64_t Pos, bool le) {
  if (Pos < 0 || Pos + 2 > Size) return false;
  const uint16_t n = IEGetU16(b + Pos, le);
  if (n == 0 || n > 1000 || Pos + 2 + 12 * int64_t(n) > Size) return false;
  for (int i = 0; i < n; ++i) {
    const uint16_t type = IEGetU16(b + Pos + 2 + 12 * i + 2, le);
    if (type < 1 || type > 13) return false;
  }
  return true;
}

// True when b begins with the n bytes of Sig; Sig may contain zero bytes.
bool HasPrefix(const uint8_t* b, int64_t Size, const char* Sig, size_t n) {
  return Size >= int64_t(n) && std::memcmp(b, Sig, n) == 0;
}

// Recognises the layouts whose offsets can be kept valid. PreferLittle: the byte order tried
// first for directories without a byte-order mark (the order of the structure around them).
TMakerNoteLayout IdentifyMakerNote(const uint8_t* b, int64_t Size, bool PreferLittle) {
  TMakerNoteLayout L;
  // Tries the given byte order first, then the other, for a directory at Pos with no byte-order
  // mark; L stays unknown when neither fits.
  auto plainAt = [&](int64_t Pos) {
    for (bool le : {PreferLittle, !PreferLittle})
      if (PlausibleIFD(b, Size, Pos, le)) {
        L = TMakerNoteLayout{true, false, le, Pos, 0};
        return;
      }
  };
  // A signature, then at byte 10 a full TIFF header whose offsets count from byte 10, with the
  // directory found through the header's 32-bit offset at byte 14.
  if (HasPrefix(b, Size, "Nikon\0", 6) && Size >= 18 &&
      (HasPrefix(b + 10, Size - 10, "II*\0", 4) || HasPrefix(b + 10, Size - 10, "MM\0*", 4))) {
    // a TIFF structure of its own after a 10-byte header
    const bool le = b[10] == 'I';
    L = TMakerNoteLayout{true, true, le, 10 + int64_t(IEGetU32(b + 14, le)), 10};
  } else if (HasPrefix(b, Size, "OLYMPUS\0II", 10) || HasPrefix(b, Size, "OLYMPUS\0MM", 10)) {
    // Byte order given by the letters at byte 8; the directory is at 12 and offsets count from the
    // note's start.
    L = TMakerNoteLayout{true, true, b[8] == 'I', 12, 0};
  } else if (HasPrefix(b, Size, "FUJIFILM", 8) && Size >= 12) {
    // Always little-endian; the directory position is the 32-bit value at byte 8, counted from the
    // note's start.
    L = TMakerNoteLayout{true, true, true, int64_t(IEGetU32(b + 8, true)), 0};
  } else if (HasPrefix(b, Size, "Apple iOS\0", 10) && Size >= 14) {
    // Byte-order letter at byte 12, directory at 14, offsets from the note's start.
    L = TMakerNoteLayout{true, true, b[12] == 'I', 14, 0};
  } else if (HasPrefix(b, Size, "Panasonic\0\0\0", 12) ||
             HasPrefix(b, Size, "SONY DSC \0\0\0", 12) ||
             HasPrefix(b, Size, "SONY CAM \0\0\0", 12)) {
    // A 12-byte signature, then a directory whose offsets count from the enclosing structure's
    // header.
    plainAt(12);
  } else {
    plainAt(0); // a bare directory
  }
  // Each recognised layout must still have a plausible directory where it says; otherwise the note
  // counts as unknown.
  if (L.Known && !PlausibleIFD(b, Size, L.IFD, L.LittleEndian)) L = TMakerNoteLayout{};
  return L;
}

// Walks the directory at Pos of a note (and the directories nested in it) in place. For every
// entry that addresses bytes, Where gives the position in the note of what it addresses (or -1
// when that cannot be known); entries addressing bytes outside the note are removed. Rebase
// then gives the new value of such an entry from that position. Returns false when the
// directory itself does not lie in the note. Visited: the directories walked so far (a nested
// directory met twice is dropped, so no value is moved twice).
template <class W, class R>
bool WalkNoteIFD(std::vector<uint8_t>& N, int64_t Pos, bool le, int Depth, W Where, R Rebase,
                 std::set<int64_t>& Visited) {
  const int64_t size = int64_t(N.size());
  // Depth limits nesting to four levels; Visited rejects a directory already walked, so a loop or
  // a shared directory is not rewritten twice.
  if (Depth > 3 || !PlausibleIFD(N.data(), size, Pos, le) || !Visited.insert(Pos).second)
    return false;
  const uint16_t n = IEGetU16(N.data() + Pos, le);
  std::vector<std::array<uint8_t, 12>> kept;
  for (int i = 0; i < n; ++i) {
    std::array<uint8_t, 12> e;
    std::memcpy(e.data(), N.data() + Pos + 2 + 12 * i, 12);
    const uint16_t tag = IEGetU16(e.data(), le), type = IEGetU16(e.data() + 2, le);
    const uint32_t count = IEGetU32(e.data() + 4, le);
    const uint64_t bytes = uint64_t(IETIFFCalcTagSize(type)) * count;
    // A sub-directory is either an IFD-typed entry or one of the listed LONG tags with one value.
    const bool subIFD = type == 13 || (IsMakerNoteSubIFDTag(tag) && count == 1 && type == ietLong);
    // IFD-typed entries with any count but 1 are dropped.
    if (type == 13 && count != 1) continue;
    if (subIFD) {
      const int64_t at = Where(IEGetU32(e.data() + 8, le));
      // A sub-directory that cannot be found or walked drops its entry, not the whole note.
      if (at < 0 || !WalkNoteIFD(N, at, le, Depth + 1, Where, Rebase, Visited)) continue;
      Put32(e.data() + 8, Rebase(at), le);
    } else if (bytes > 4) {
      const int64_t at = Where(IEGetU32(e.data() + 8, le));
      // Out-of-line data that would run past the note's end is dropped, since it cannot be moved
      // with the note.
      if (at < 0 || uint64_t(at) + bytes > uint64_t(size)) continue;
      Put32(e.data() + 8, Rebase(at), le);
    }
    // Inline entries are kept unchanged.
    kept.push_back(e);
  }
  // The kept entries close up; a zero next-directory offset follows them.
  uint8_t* d = N.data() + Pos;
  // The old directory area, including its next-directory offset but clamped to the note's size, is
  // cleared so no stale entries remain after the closed-up list.
  const int64_t oldEnd = std::min<int64_t>(size, Pos + 2 + 12 * int64_t(n) + 4);
  std::fill(d, N.data() + oldEnd, uint8_t(0));
  Put16(d, uint16_t(kept.size()), le);
  for (size_t i = 0; i < kept.size(); ++i) std::memcpy(d + 2 + 12 * i, kept[i].data(), 12);
  // A directory left empty counts as a failure, which rejects the whole note at the top level.
  return !kept.empty();
}

} // namespace

// Returns the stored note with offsets valid once it is written at block position Pos, or an empty
// vector when it cannot be kept.
std::vector<uint8_t> IEMakerNotePrepare(const TIETagsHandler& Handler, int64_t Pos) {
  std::vector<uint8_t> note = Handler.Block;
  // Notes without a byte-order mark are tried first in the byte order of the structure they came
  // from.
  const TMakerNoteLayout L =
      IdentifyMakerNote(note.data(), int64_t(note.size()), Handler.LittleEndian);
  if (!L.Known) return {};
  const int64_t size = int64_t(note.size());
  std::set<int64_t> visited;
  bool ok;
  if (L.SelfContained) {
    // Self-contained notes count offsets from Base inside the note, so they stay valid wherever
    // the note lands; the walk only removes entries pointing outside. E.g. Base 10, value 0x20:
    // position 42, written back as 32.
    ok = WalkNoteIFD(
        note, L.IFD, L.LittleEndian, 0,
        [&](uint32_t v) { return int64_t(v) + L.Base < size ? int64_t(v) + L.Base : -1; },
        [&](int64_t at) { return uint32_t(at - L.Base); }, visited);
  } else {
    // Offsets from the old header need the note's place in it; a negative TIFFOffset means that is
    // not known.
    if (Handler.TIFFOffset < 0) return {};
    // E.g. TIFFOffset 1000 and value 1040 give note position 40; written at Pos 200 it becomes
    // 240, a block position that relocation later shifts.
    ok = WalkNoteIFD(
        note, L.IFD, L.LittleEndian, 0,
        [&](uint32_t v) {
          const int64_t at = int64_t(v) - Handler.TIFFOffset;
          return at >= 0 && at < size ? at : -1;
        },
        [&](int64_t at) { return uint32_t(Pos + at); }, visited);
  }
  // Callers treat the empty result, four bytes or fewer, as "leave the note out".
  if (!ok) return {};
  return note;
}

// Shifts the internal offsets of a note lying at Pos..Pos+Length of Block, whose offsets are block
// positions, by Delta. Bad bounds or an unknown or self-contained layout leave the bytes
// unchanged.
void IEMakerNoteRelocate(std::vector<uint8_t>& Block, int64_t Pos, int64_t Length, int64_t Delta) {
  if (Pos < 0 || Length < 2 || Pos + Length > int64_t(Block.size())) return;
  std::vector<uint8_t> note(Block.begin() + Pos, Block.begin() + Pos + Length);
  // Little-endian is tried first: serialized notes are only produced for little-endian handlers.
  const TMakerNoteLayout L = IdentifyMakerNote(note.data(), Length, true);
  if (!L.Known || L.SelfContained) return;
  // Values addressed from the enclosing structure's header: the note's positions there are
  // Pos onwards, and everything moves by Delta.
  std::set<int64_t> visited;
  // E.g. Pos 300, value 340, Delta 1000: note position 40, new value 1340.
  const bool ok = WalkNoteIFD(
      note, L.IFD, L.LittleEndian, 0,
      [&](uint32_t v) {
        const int64_t at = int64_t(v) - Pos;
        return at >= 0 && at < Length ? at : -1;
      },
      [&](int64_t at) { return uint32_t(Pos + at + Delta); }, visited);
  // The block is changed only after the whole walk succeeded; otherwise the note keeps its old
  // offsets.
  if (ok) std::copy(note.begin(), note.end(), Block.begin() + Pos);
}

// ---- Relocation ----

static void RelocateEntries(std::vector<TTagEntry>& Entries, std::vector<uint8_t>& Block,
                            int64_t Delta, int Depth);

// Relocates the directory stored in the block at block-relative position Pos.
static void RelocateNestedIFD(std::vector<uint8_t>& Block, int64_t Pos, int64_t Delta, int Depth) {
  // Reads a little-endian directory from the block, relocates its entries, and writes back only
  // their positions. Depth over 4, or a directory not inside the block, is left alone.
  if (Depth > 4 || Pos < 0 || Pos + 2 > int64_t(Block.size())) return;
  uint16_t n = IEGetU16(&Block[size_t(Pos)], true);
  if (Pos + 2 + int64_t(n) * 12 > int64_t(Block.size())) return;
  std::vector<TTagEntry> entries(n);
  for (int i = 0; i < n; ++i) {
    const uint8_t* p = &Block[size_t(Pos) + 2 + size_t(i) * 12];
    entries[size_t(i)] = TTagEntry{IEGetU16(p, true), IEGetU16(p + 2, true), IEGetU32(p + 4, true),
                                   IEGetU32(p + 8, true)};
  }
  // Nested directories are handled here too, so a directory inside a directory is shifted as well.
  RelocateEntries(entries, Block, Delta, Depth + 1);
  for (int i = 0; i < n; ++i) {
    uint8_t* p = &Block[size_t(Pos) + 2 + size_t(i) * 12];
    // Tag, type and count are unchanged; only the value or position field is rewritten.
    PutLE32(p + 8, entries[size_t(i)].DataPos);
  }
}

// Each position is used while still block-relative and only then shifted by Delta, so the nested
// structure is read from its place in Block.
static void RelocateEntries(std::vector<TTagEntry>& Entries, std::vector<uint8_t>& Block,
                            int64_t Delta, int Depth) {
  for (auto& e : Entries) {
    bool outOfLine = IETagIsOutOfLine(e);
    // A maker note is shifted as a whole and also has its own offsets fixed, which only works
    // while DataPos is still its block position.
    if (e.Tag == 37500) {
      if (outOfLine) {
        IEMakerNoteRelocate(Block, e.DataPos, e.DataNum, Delta);
        e.DataPos = uint32_t(e.DataPos + Delta);
      }
    } else if (!outOfLine && (e.Tag == 34665 || e.Tag == 34853 || e.Tag == 40965)) {
      // EXIF, GPS and interoperability pointers are inline LONGs holding a block position: the
      // directory there is relocated first, then the pointer itself.
      RelocateNestedIFD(Block, e.DataPos, Delta, Depth);
      e.DataPos = uint32_t(e.DataPos + Delta);
    } else if (outOfLine) {
      // Any other out-of-line value moves with the block; inline values are left as they are.
      e.DataPos = uint32_t(e.DataPos + Delta);
    }
  }
}

// Delta is where the block's first byte lands in the file.
void IERelocateIFD(std::vector<TTagEntry>& Entries, std::vector<uint8_t>& Block, int64_t Delta) {
  RelocateEntries(Entries, Block, Delta, 0);
}

// Serialized notes are only built in little-endian order; otherwise the stored bytes are used.
bool IEMakerNoteWillSerialize(const TIETagsHandler& Handler) {
  return !Handler.Tags.empty() && Handler.LittleEndian;
}

// ---- EXIF, Interop and GPS directories ----

namespace {

// Emits a directory built in its own memory block: IFD at the (word-aligned) current position,
// then the block right after it.
int64_t EmitSubIFD(TStream& Stream, TIETIFFIFDWriter& Sub, TMemoryStream& Block, bool* Aborting) {
  // The directory starts at an even position; WriteIFD's own alignment then adds no padding, so d
  // is exact.
  int64_t q = IEStreamWordAlign(Stream, Aborting);
  // The block follows the directory. E.g. q = 1000 and 10 tags: d = 1000 + 2 + 120 + 4 = 1126.
  // Since 2 + 12n + 4 is even, positions aligned in the block stay aligned in the file.
  int64_t d = q + 2 + 12 * int64_t(Sub.GetCount()) + 4;
  // Relocation must precede WriteIFD, which writes the entries as they are.
  IERelocateIFD(Sub.Tags(), Block.Data(), d);
  Sub.WriteIFD(Stream, 0);
  SafeStreamWrite(Stream, Aborting, Block.Data().data(), int64_t(Block.Data().size()));
  return q;
}

// The comment in the 8-bit code page: Latin-1, other characters as '?'.
std::string ToAnsi(const std::wstring& s) {
  std::string r;
  r.reserve(s.size());
  // Code points below 256 become single bytes; all others become '?'.
  for (wchar_t c : s) r.push_back(uint32_t(c) < 256 ? char(uint8_t(c)) : '?');
  return r;
}

// Eight bytes naming the character code, then the text. E.g. "Hi" with the default code gives 8 +
// 4 + 2 = 14 bytes.
void WriteUserComment(TStream& Blk, TIETIFFIFDWriter& IFD, TIOParams& P) {
  if (P.EXIF_UserComment.empty()) return;
  // No code given means the Unicode code; a code of any length but 8 writes no comment.
  std::string code = P.EXIF_UserCommentCode.empty() ? std::string(IEUserCommentUnicodeCode, 8)
                                                    : P.EXIF_UserCommentCode;
  if (code.size() != 8) return;
  std::vector<uint8_t> data(code.begin(), code.end());
  // Only the exact Unicode code gets UTF-16 little-endian text with a two-byte terminator; every
  // other code gets 8-bit text with one zero byte.
  if (std::memcmp(code.data(), IEUserCommentUnicodeCode, 8) == 0) {
    for (uint16_t u : ToUTF16(P.EXIF_UserComment)) {
      data.push_back(uint8_t(u));
      data.push_back(uint8_t(u >> 8));
    }
    data.push_back(0);
    data.push_back(0);
  } else {
    std::string a = ToAnsi(P.EXIF_UserComment);
    data.insert(data.end(), a.begin(), a.end());
    data.push_back(0);
  }
  IFD.WriteArrayOfByte(Blk, 37510, data, ietUndefined);
}

void WriteMakerNote(TMemoryStream& Blk, TIETIFFIFDWriter& IFD, TIOParams& P, bool* Aborting) {
  const TIETagsHandler& mn = P.EXIF_MakerNote;
  // Parsed tags are serialized with offsets counted from the note's block position pos, so block
  // relocation can shift them later.
  if (IEMakerNoteWillSerialize(mn)) {
    int64_t pos = IEStreamWordAlign(Blk, Aborting);
    std::vector<uint8_t> data = IEMakerNoteSerialize(mn, pos);
    SafeStreamWrite(Blk, Aborting, data.data(), int64_t(data.size()));
    IFD.AddTag(37500, ietUndefined, uint32_t(pos), uint32_t(data.size()));
    return;
  }
  // With no parsed tags and no stored bytes there is no maker note.
  if (mn.Block.empty()) return;
  // The stored bytes, with their offsets made valid at their new place; a note whose layout is
  // not known is left out rather than written with offsets that point elsewhere.
  const int64_t pos = IEStreamWordAlign(Blk, Aborting);
  const std::vector<uint8_t> data = IEMakerNotePrepare(mn, pos);
  // An empty result means the layout was not known or nothing was left, so no entry is added.
  if (data.size() <= 4) return;
  SafeStreamWrite(Blk, Aborting, data.data(), int64_t(data.size()));
  IFD.AddTag(37500, ietUndefined, uint32_t(pos), uint32_t(data.size()));
}

// Splits at dots into up to four numbers, each cut to a byte by atoi, and pads with zeros. E.g.
// "2.2" gives 2, 2, 0, 0 and an empty text gives 0, 0, 0, 0.
std::vector<uint8_t> ParseVersionBytes(const std::string& s) {
  std::vector<uint8_t> r;
  size_t i = 0;
  // i may equal the size, so a text ending with a dot still yields an empty, zero field.
  while (i <= s.size() && r.size() < 4) {
    size_t j = s.find('.', i);
    if (j == std::string::npos) j = s.size();
    r.push_back(uint8_t(std::atoi(s.substr(i, j - i).c_str())));
    i = j + 1;
  }
  while (r.size() < 4) r.push_back(0);
  return r;
}

} // namespace

// Builds the EXIF directory and its values in a memory block, then writes both to Stream through
// EmitSubIFD and adds the pointer tag to Parent. Returns the directory's position in Stream.
int64_t IEWriteEXIFIFD(TStream& Stream, TIETIFFIFDWriter& Parent, TIOParams& P, bool* Aborting,
                       bool Compressed) {
  TMemoryStream blk;
  TIETIFFIFDWriter ifd(Aborting);
  // The filter applies only through rat, shortL, WriteSingleUndefined and shortM1-free calls; tags
  // written otherwise bypass it.
  const std::vector<uint16_t>* L = &P.EXIF_TagNumbers;
  auto rat = [&](uint16_t tag, double v) { ifd.WriteSingleRational(blk, tag, L, v); };
  auto shortL = [&](uint16_t tag, int32_t v) { ifd.WriteSingleShort(tag, uint16_t(v), L); };
  // -1 marks an unset value; these tags are then left out, with no filter applied.
  auto shortM1 = [&](uint16_t tag, int32_t v) {
    if (v != -1) ifd.WriteSingleShort(tag, uint16_t(v));
  };
  auto ratM1 = [&](uint16_t tag, double v) {
    if (v != -1) ifd.WriteSingleRational(blk, tag, nullptr, v);
  };

  rat(33434, P.EXIF_ExposureTime);
  rat(33437, P.EXIF_FNumber);
  shortL(34850, P.EXIF_ExposureProgram);
  // Two ratings when the second is set, one when only the first is, none when both are zero.
  if (P.EXIF_ISOSpeedRatings[1] != 0)
    ifd.WriteMultiShort(blk, 34855,
                        {uint16_t(P.EXIF_ISOSpeedRatings[0]), uint16_t(P.EXIF_ISOSpeedRatings[1])});
  else if (P.EXIF_ISOSpeedRatings[0] != 0)
    ifd.WriteSingleShort(34855, uint16_t(P.EXIF_ISOSpeedRatings[0]));
  ifd.WriteVersion(36864, P.EXIF_ExifVersion, "0230");
  ifd.WriteString(blk, 36867, P.EXIF_DateTimeOriginal);
  ifd.WriteString(blk, 36868, P.EXIF_DateTimeDigitized);
  // The compressed data's component order, packed low byte first with the fourth byte zero.
  if (Compressed) {
    // the order of the components in the compressed data: Y, Cb, Cr
    ifd.AddTag(37121, ietUndefined, 1u | 2u << 8 | 3u << 16, 4);
    rat(37122, P.EXIF_CompressedBitsPerPixel);
  }
  rat(37377, P.EXIF_ShutterSpeedValue);
  rat(37378, P.EXIF_ApertureValue);
  rat(37379, P.EXIF_BrightnessValue);
  rat(37380, P.EXIF_ExposureBiasValue);
  rat(37381, P.EXIF_MaxApertureValue);
  rat(37382, P.EXIF_SubjectDistance);
  rat(37386, P.EXIF_FocalLength);
  shortL(37383, P.EXIF_MeteringMode);
  shortL(37384, P.EXIF_LightSource);
  shortL(37385, P.EXIF_Flash);
  ifd.WriteString(blk, 37520, P.EXIF_SubsecTime);
  ifd.WriteString(blk, 37521, P.EXIF_SubsecTimeOriginal);
  ifd.WriteString(blk, 37522, P.EXIF_SubsecTimeDigitized);
  ifd.WriteVersion(40960, P.EXIF_FlashPixVersion, "0100");
  // Always present; without a known colour space the data are uncalibrated (65535).
  ifd.WriteSingleShort(40961, uint16_t(P.EXIF_ColorSpace == -1 ? 65535 : P.EXIF_ColorSpace));
  // The size of the compressed image the block goes with (a TIFF image has its own size tags).
  if (Compressed)
    for (auto [tag, v] : {std::pair<uint16_t, int32_t>{40962, P.EXIF_ExifImageWidth},
                          std::pair<uint16_t, int32_t>{40963, P.EXIF_ExifImageHeight}}) {
      if (v <= 0) continue;
      // Sizes up to 65535 use SHORT, larger ones LONG, e.g. 70000 is written as a LONG.
      if (v <= 65535)
        ifd.WriteSingleShort(tag, uint16_t(v));
      else
        ifd.WriteSingleLong(tag, uint32_t(v));
    }
  ifd.WriteString(blk, 40964, P.EXIF_RelatedSoundFile);
  rat(41486, P.EXIF_FocalPlaneXResolution);
  rat(41487, P.EXIF_FocalPlaneYResolution);
  rat(41493, P.EXIF_ExposureIndex);
  shortL(41488, P.EXIF_FocalPlaneResolutionUnit);
  shortL(41495, P.EXIF_SensingMethod);
  ifd.WriteSingleUndefined(41728, uint8_t(P.EXIF_FileSource), L);
  ifd.WriteSingleUndefined(41729, uint8_t(P.EXIF_SceneType), L);
  shortM1(41986, P.EXIF_ExposureMode);
  shortM1(41987, P.EXIF_WhiteBalance);
  shortM1(41989, P.EXIF_FocalLengthIn35mmFilm);
  shortM1(41990, P.EXIF_SceneCaptureType);
  shortM1(41991, P.EXIF_GainControl);
  shortM1(41992, P.EXIF_Contrast);
  shortM1(41993, P.EXIF_Saturation);
  shortM1(41994, P.EXIF_Sharpness);
  shortM1(41996, P.EXIF_SubjectDistanceRange);
  ratM1(41988, P.EXIF_DigitalZoomRatio);
  ratM1(42240, P.EXIF_Gamma);
  ifd.WriteString(blk, 42016, P.EXIF_ImageUniqueID);
  ifd.WriteString(blk, 42032, P.EXIF_CameraOwnerName);
  ifd.WriteString(blk, 42033, P.EXIF_BodySerialNumber);
  ifd.WriteString(blk, 42035, P.EXIF_LensMake);
  ifd.WriteString(blk, 42036, P.EXIF_LensModel);
  ifd.WriteString(blk, 42037, P.EXIF_LensSerialNumber);
  {
    const int32_t* sa = P.EXIF_SubjectArea;
    // The count is set by the last element that is not -1; with only the first set nothing is
    // written. E.g. {100, 200, 50, -1} writes 3 values.
    int n = sa[3] != -1 ? 4 : sa[2] != -1 ? 3 : sa[1] != -1 ? 2 : 0;
    if (n > 0) {
      std::vector<uint16_t> v;
      for (int i = 0; i < n; ++i) v.push_back(uint16_t(sa[i]));
      ifd.WriteMultiShort(blk, 37396, v);
    }
  }
  // Both coordinates are needed; one alone is not written.
  if (P.EXIF_SubjectLocationX != -1 && P.EXIF_SubjectLocationY != -1)
    ifd.WriteMultiShort(blk, 41492,
                        {uint16_t(P.EXIF_SubjectLocationX), uint16_t(P.EXIF_SubjectLocationY)});
  WriteUserComment(blk, ifd, P);
  WriteMakerNote(blk, ifd, P, Aborting);
  // The interoperability index names rules for compressed files; TIFF images have none.
  if (Compressed && !P.EXIF_InteropIndex.empty()) {
    // The interoperability directory is written into blk itself; its block position goes in 40965,
    // which EmitSubIFD's relocation turns into a file position.
    TIETIFFIFDWriter iop(Aborting);
    iop.WriteString(blk, 1, P.EXIF_InteropIndex);
    iop.WriteVersion(2, P.EXIF_InteropVersion, "0100");
    int64_t pos = iop.WriteIFD(blk, 0);
    ifd.WriteSingleLong(40965, uint32_t(pos));
  }
  // Every entry must be added before this; the maker note and user comment data are already in
  // blk.
  int64_t q = EmitSubIFD(Stream, ifd, blk, Aborting);
  // q is already a file position, so the parent's entry needs no relocation here.
  Parent.WriteSingleLong(34665, uint32_t(q));
  return q;
}

namespace {

// Unset GPS fields are 0 and empty: a time is known when it or its date is not.
bool GPSHasTime(const TIOParams& P) {
  return !P.EXIF_GPSDateStamp.empty() || P.EXIF_GPSTimeStampHour != 0 ||
         P.EXIF_GPSTimeStampMinute != 0 || P.EXIF_GPSTimeStampSecond != 0;
}

// True when the GPS group holds more than its version.
bool GPSHasData(const TIOParams& P) {
  // Any reference text set counts as data.
  for (const std::string* s :
       {&P.EXIF_GPSLatitudeRef, &P.EXIF_GPSLongitudeRef, &P.EXIF_GPSAltitudeRef,
        &P.EXIF_GPSSatellites, &P.EXIF_GPSStatus, &P.EXIF_GPSMeasureMode, &P.EXIF_GPSSpeedRef,
        &P.EXIF_GPSTrackRef, &P.EXIF_GPSImgDirectionRef, &P.EXIF_GPSMapDatum,
        &P.EXIF_GPSDestLatitudeRef, &P.EXIF_GPSDestLongitudeRef, &P.EXIF_GPSDestBearingRef,
        &P.EXIF_GPSDestDistanceRef})
    if (!s->empty()) return true;
  return GPSHasTime(P) || P.EXIF_GPSDOP != 0;
}

} // namespace

int64_t IEWriteGPSIFD(TStream& Stream, TIETIFFIFDWriter& Parent, TIOParams& P, bool* Aborting) {
  TMemoryStream blk;
  TIETIFFIFDWriter ifd(Aborting);
  {
    std::vector<uint8_t> v = ParseVersionBytes(P.EXIF_GPSVersionID);
    uint32_t value =
        uint32_t(v[0]) | uint32_t(v[1]) << 8 | uint32_t(v[2]) << 16 | uint32_t(v[3]) << 24;
    ifd.AddTag(0, ietByte, value, 4);
  }
  // Each value tag directly follows its reference tag; values are written only with a non-empty
  // reference text.
  auto refAndRationals = [&](uint16_t refTag, const std::string& ref,
                             const std::vector<double>& values) {
    if (ref.empty()) return;
    ifd.WriteMiniString(refTag, ref);
    ifd.WriteMultiRational(blk, uint16_t(refTag + 1), values.data(), int(values.size()));
  };
  refAndRationals(
      1, P.EXIF_GPSLatitudeRef,
      {P.EXIF_GPSLatitudeDegrees, P.EXIF_GPSLatitudeMinutes, P.EXIF_GPSLatitudeSeconds});
  refAndRationals(
      3, P.EXIF_GPSLongitudeRef,
      {P.EXIF_GPSLongitudeDegrees, P.EXIF_GPSLongitudeMinutes, P.EXIF_GPSLongitudeSeconds});
  if (!P.EXIF_GPSAltitudeRef.empty()) {
    char* end = nullptr;
    long r = std::strtol(P.EXIF_GPSAltitudeRef.c_str(), &end, 10);
    // The altitude reference must be a whole decimal number; anything else, e.g. "1m", becomes 0.
    if (end == P.EXIF_GPSAltitudeRef.c_str() || *end != 0) r = 0;
    ifd.WriteSingleByte(5, uint8_t(r));
    ifd.WriteSingleRational(blk, 6, nullptr, P.EXIF_GPSAltitude);
  }
  // All three time parts are written together, even if only the date is known.
  if (GPSHasTime(P)) {
    double ts[3] = {P.EXIF_GPSTimeStampHour, P.EXIF_GPSTimeStampMinute, P.EXIF_GPSTimeStampSecond};
    ifd.WriteMultiRational(blk, 7, ts, 3);
  }
  ifd.WriteString(blk, 8, P.EXIF_GPSSatellites);
  // Empty texts are left out: an ASCII entry needs at least its terminating zero.
  if (!P.EXIF_GPSStatus.empty()) ifd.WriteMiniString(9, P.EXIF_GPSStatus);
  if (!P.EXIF_GPSMeasureMode.empty()) ifd.WriteMiniString(10, P.EXIF_GPSMeasureMode);
  if (P.EXIF_GPSDOP != 0) ifd.WriteSingleRational(blk, 11, nullptr, P.EXIF_GPSDOP);
  refAndRationals(12, P.EXIF_GPSSpeedRef, {P.EXIF_GPSSpeed});
  refAndRationals(14, P.EXIF_GPSTrackRef, {P.EXIF_GPSTrack});
  refAndRationals(16, P.EXIF_GPSImgDirectionRef, {P.EXIF_GPSImgDirection});
  ifd.WriteString(blk, 18, P.EXIF_GPSMapDatum);
  refAndRationals(19, P.EXIF_GPSDestLatitudeRef,
                  {P.EXIF_GPSDestLatitudeDegrees, P.EXIF_GPSDestLatitudeMinutes,
                   P.EXIF_GPSDestLatitudeSeconds});
  refAndRationals(21, P.EXIF_GPSDestLongitudeRef,
                  {P.EXIF_GPSDestLongitudeDegrees, P.EXIF_GPSDestLongitudeMinutes,
                   P.EXIF_GPSDestLongitudeSeconds});
  refAndRationals(23, P.EXIF_GPSDestBearingRef, {P.EXIF_GPSDestBearing});
  refAndRationals(25, P.EXIF_GPSDestDistanceRef, {P.EXIF_GPSDestDistance});
  ifd.WriteString(blk, 29, P.EXIF_GPSDateStamp);
  // Same steps as the EXIF directory: block, relocation, then the pointer tag in Parent.
  int64_t q = EmitSubIFD(Stream, ifd, blk, Aborting);
  Parent.WriteSingleLong(34853, uint32_t(q));
  return q;
}

// Adds the main directory's descriptive tags to IFD, writing out-of-line values straight to
// Stream, then the EXIF and GPS directories. IFD itself is not written here.
void IEWriteEXIFFirstTags(TStream& Stream, TIETIFFIFDWriter& IFD, TIOParams& P, bool* Aborting,
                          bool Compressed) {
  IFD.WriteString(Stream, 270, P.EXIF_ImageDescription);
  // The resolution is required: the camera's, else the record's, else the default one.
  auto resolution = [&](double Exif, int32_t Dpi, int32_t Default) {
    // E.g. no EXIF resolution, DPI 0 and default 0 give 1, so the rational is never zero.
    return Exif != 0 ? Exif : Dpi > 0 ? double(Dpi) : double(std::max(1, Default));
  };
  IFD.WriteSingleRational(
      Stream, 282, nullptr,
      resolution(P.EXIF_XResolution(), P.DpiX(), IEGlobalSettings().DefaultDPIX));
  IFD.WriteSingleRational(
      Stream, 283, nullptr,
      resolution(P.EXIF_YResolution(), P.DpiY(), IEGlobalSettings().DefaultDPIY));
  IFD.WriteSingleShort(274, uint16_t(P.TIFF_Orientation()));
  // Resolution unit value 2 is always written.
  IFD.WriteSingleShort(296, 2);
  IFD.WriteString(Stream, 305, P.EXIF_Software);
  if (P.EXIF_XPRating >= 0) IFD.WriteSingleShort(18246, uint16_t(P.EXIF_XPRating));
  IFD.WriteWideString(Stream, 40091, P.EXIF_XPTitle);
  IFD.WriteWideString(Stream, 40092, P.EXIF_XPComment);
  IFD.WriteWideString(Stream, 40093, P.EXIF_XPAuthor);
  IFD.WriteWideString(Stream, 40094, P.EXIF_XPKeywords);
  IFD.WriteWideString(Stream, 40095, P.EXIF_XPSubject);
  IFD.WriteString(Stream, 315, P.EXIF_Artist);
  IFD.WriteString(Stream, 271, P.EXIF_Make);
  IFD.WriteString(Stream, 272, P.EXIF_Model);
  IFD.WriteString(Stream, 306, P.EXIF_DateTime);
  // Either coordinate set writes both.
  if (P.EXIF_WhitePoint[0] != -1 || P.EXIF_WhitePoint[1] != -1)
    IFD.WriteMultiRational(Stream, 318, P.EXIF_WhitePoint, 2);
  // Compressed data are YCbCr: their chroma siting is required (centred unless known).
  if (P.EXIF_YCbCrPositioning != 0)
    IFD.WriteSingleShort(531, uint16_t(P.EXIF_YCbCrPositioning));
  else if (Compressed)
    IFD.WriteSingleShort(531, 1);
  // -1 marks an unset element; any one set writes the whole array.
  auto anySet = [](const double* v, int n) {
    for (int i = 0; i < n; ++i)
      if (v[i] != -1) return true;
    return false;
  };
  if (anySet(P.EXIF_PrimaryChromaticities, 6))
    IFD.WriteMultiRational(Stream, 319, P.EXIF_PrimaryChromaticities, 6);
  if (anySet(P.EXIF_YCbCrCoefficients, 3))
    IFD.WriteMultiRational(Stream, 529, P.EXIF_YCbCrCoefficients, 3);
  if (anySet(P.EXIF_ReferenceBlackWhite, 6))
    IFD.WriteMultiRational(Stream, 532, P.EXIF_ReferenceBlackWhite, 6);
  IFD.WriteString(Stream, 33432, P.EXIF_Copyright);
  // The EXIF directory is always written, even with no EXIF values, since its colour-space tag is
  // always present.
  IEWriteEXIFIFD(Stream, IFD, P, Aborting, Compressed);
  // A GPS directory with nothing but its version says nothing (cameras without a receiver).
  if (!P.EXIF_GPSVersionID.empty() && GPSHasData(P)) IEWriteGPSIFD(Stream, IFD, P, Aborting);
}
