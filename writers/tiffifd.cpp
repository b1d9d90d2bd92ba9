#include "writers/tiffifd.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "imageio/iebyteorder.h"

const char IEUserCommentUnicodeCode[9] = {'U', 'N', 'I', 'C', 'O', 'D', 'E', 0, 0};

namespace {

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

bool InFilter(uint16_t Tag, const std::vector<uint16_t>* Filter) {
  return Filter == nullptr || std::find(Filter->begin(), Filter->end(), Tag) != Filter->end();
}

// UTF-16 code units of a wide text (UTF-32 on this platform).
std::vector<uint16_t> ToUTF16(const std::wstring& Text) {
  std::vector<uint16_t> r;
  r.reserve(Text.size());
  for (wchar_t wc : Text) {
    uint32_t c = uint32_t(wc);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      c -= 0x10000;
      r.push_back(uint16_t(0xD800 + (c >> 10)));
      r.push_back(uint16_t(0xDC00 + (c & 0x3FF)));
    } else {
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

bool IETagIsOutOfLine(const TTagEntry& e) {
  return uint64_t(IETIFFCalcTagSize(e.DataType)) * e.DataNum > 4;
}

int64_t IEStreamWordAlign(TStream& Stream, bool* Aborting) {
  int64_t pos = Stream.Position();
  if (pos & 1) {
    uint8_t z = 0;
    SafeStreamWrite(Stream, Aborting, &z, 1);
    ++pos;
  }
  return pos;
}

void IEDecimalToFraction(double Value, int32_t& Numerator, int32_t& Denominator, double Accuracy) {
  const int64_t Limit = 2147483647;
  int32_t s = Value < 0 ? -1 : 1;
  double a = std::fabs(Value);
  if (!(a == a)) { // not a number
    Numerator = 0;
    Denominator = 1;
    return;
  }
  if (a == std::trunc(a) && a <= double(Limit)) {
    Numerator = s * int32_t(a);
    Denominator = 1;
    return;
  }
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
  double z = a;
  int64_t p = 0, d = 1;
  int64_t num = int64_t(a), den = 1;
  for (;;) {
    double frac = z - std::trunc(z);
    if (frac <= 0) break;
    z = 1.0 / frac;
    double tz = std::trunc(z);
    if (tz > double(Limit)) break;
    int64_t nd = d * int64_t(tz) + p;
    p = d;
    d = nd;
    double nn = std::trunc(a * double(d) + 0.5);
    if (nn > double(Limit) || d > Limit) break;
    int64_t n = int64_t(nn);
    num = n;
    den = d;
    if (!(std::fabs(a - double(n) / double(d)) >= Accuracy) || z == std::trunc(z)) break;
  }
  Numerator = int32_t(s * num);
  Denominator = int32_t(den);
}

// ---- TIETIFFIFDWriter ----

void TIETIFFIFDWriter::AddTag(uint16_t Tag, uint16_t DataType, uint32_t Value, uint32_t Count) {
  fTags.push_back(TTagEntry{Tag, DataType, Count, Value});
}

void TIETIFFIFDWriter::WriteSingleLong(uint16_t Tag, uint32_t Value) {
  AddTag(Tag, ietLong, Value, 1);
}

void TIETIFFIFDWriter::WriteSingleShort(uint16_t Tag, uint16_t Value,
                                        const std::vector<uint16_t>* Filter) {
  if (InFilter(Tag, Filter)) AddTag(Tag, ietShort, Value, 1);
}

void TIETIFFIFDWriter::WriteSingleByte(uint16_t Tag, uint8_t Value) {
  AddTag(Tag, ietByte, Value, 1);
}

void TIETIFFIFDWriter::WriteSingleUndefined(uint16_t Tag, uint8_t Value,
                                            const std::vector<uint16_t>* Filter) {
  if (InFilter(Tag, Filter)) AddTag(Tag, ietUndefined, Value, 1);
}

uint32_t TIETIFFIFDWriter::WriteOutOfLine(TStream& Stream, const void* Data, int64_t Length) {
  int64_t pos = IEStreamWordAlign(Stream, fAborting);
  SafeStreamWrite(Stream, fAborting, Data, Length);
  return uint32_t(pos);
}

// EXIF tags whose values are signed rationals.
static bool IsSignedRationalTag(uint16_t Tag) {
  return Tag == 37377 || Tag == 37379 || Tag == 37380;
}

void TIETIFFIFDWriter::WriteSingleRational(TStream& Stream, uint16_t Tag,
                                           const std::vector<uint16_t>* Filter, double Value) {
  if (!InFilter(Tag, Filter)) return;
  WriteMultiRational(Stream, Tag, &Value, 1);
}

void TIETIFFIFDWriter::WriteMultiRational(TStream& Stream, uint16_t Tag, const double* Values,
                                          int Count) {
  if (Count <= 0) return;
  std::vector<uint8_t> buf(size_t(Count) * 8);
  for (int i = 0; i < Count; ++i) {
    int32_t n = 0, d = 1;
    IEDecimalToFraction(Values[i], n, d, 5e-9);
    PutLE32(&buf[size_t(i) * 8], uint32_t(n));
    PutLE32(&buf[size_t(i) * 8 + 4], uint32_t(d));
  }
  uint32_t pos = WriteOutOfLine(Stream, buf.data(), int64_t(buf.size()));
  AddTag(Tag, IsSignedRationalTag(Tag) ? ietSRational : ietRational, pos, uint32_t(Count));
}

void TIETIFFIFDWriter::WriteString(TStream& Stream, uint16_t Tag, const std::string& Text) {
  if (Text.empty()) return;
  if (Text.size() <= 4) {
    uint8_t v[4] = {0, 0, 0, 0};
    std::memcpy(v, Text.data(), Text.size());
    uint32_t value;
    std::memcpy(&value, v, 4);
    AddTag(Tag, ietAscii, value, uint32_t(Text.size()));
    return;
  }
  uint32_t pos = WriteOutOfLine(Stream, Text.c_str(), int64_t(Text.size()) + 1);
  AddTag(Tag, ietAscii, pos, uint32_t(Text.size() + 1));
}

void TIETIFFIFDWriter::WriteMiniString(uint16_t Tag, const std::string& Text) {
  uint8_t v[4] = {0, 0, 0, 0};
  std::memcpy(v, Text.data(), std::min<size_t>(4, Text.size()));
  uint32_t value;
  std::memcpy(&value, v, 4);
  AddTag(Tag, ietAscii, value, uint32_t(Text.size()));
}

void TIETIFFIFDWriter::WriteMiniByteString(uint16_t Tag, const std::string& Text) {
  uint8_t v[4] = {0, 0, 0, 0};
  std::memcpy(v, Text.data(), std::min<size_t>(4, Text.size()));
  uint32_t value;
  std::memcpy(&value, v, 4);
  AddTag(Tag, ietByte, value, uint32_t(Text.size()));
}

void TIETIFFIFDWriter::WriteWideString(TStream& Stream, uint16_t Tag, const std::wstring& Text) {
  if (Text.empty()) return;
  std::vector<uint16_t> u = ToUTF16(Text);
  std::vector<uint8_t> buf(u.size() * 2 + 2, 0);
  for (size_t i = 0; i < u.size(); ++i) PutLE16(&buf[i * 2], u[i]);
  uint32_t count = uint32_t(buf.size());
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

void TIETIFFIFDWriter::WriteMultiShort(TStream& Stream, uint16_t Tag,
                                       const std::vector<uint16_t>& Values) {
  if (Values.empty()) return;
  if (Values.size() <= 2) {
    uint32_t v = Values[0];
    if (Values.size() == 2) v |= uint32_t(Values[1]) << 16;
    AddTag(Tag, ietShort, v, uint32_t(Values.size()));
    return;
  }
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

void TIETIFFIFDWriter::ReorderTags() {
  std::stable_sort(fTags.begin(), fTags.end(),
                   [](const TTagEntry& a, const TTagEntry& b) { return a.Tag < b.Tag; });
}

const TTagEntry* TIETIFFIFDWriter::FindTag(uint16_t Tag) const {
  for (const auto& e : fTags)
    if (e.Tag == Tag) return &e;
  return nullptr;
}

int64_t TIETIFFIFDWriter::WriteIFD(TStream& Stream, uint32_t NextIFD) {
  ReorderTags();
  int64_t pos = IEStreamWordAlign(Stream, fAborting);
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
    if (need > t.Data.size()) { // keep only the values that are present
      int sz = std::max(1, IETIFFCalcTagSize(t.Type));
      count = uint32_t(t.Data.size() / size_t(sz));
      need = uint64_t(sz) * count;
    }
    Put32(p + 4, count, le);
    if (need <= 4) {
      std::memcpy(p + 8, t.Data.data(), size_t(need));
    } else {
      if (out.size() & 1) out.push_back(0);
      Put32(&out[2 + i * 12 + 8], uint32_t(Base + int64_t(out.size())), le);
      out.insert(out.end(), t.Data.begin(), t.Data.begin() + int64_t(need));
    }
  }
  return out;
}

void IEMakerNoteRelocate(std::vector<uint8_t>& Block, int64_t Pos, int64_t Length,
                         bool LittleEndian, int64_t Delta) {
  if (Pos < 0 || Length < 2 || Pos + Length > int64_t(Block.size())) return;
  uint8_t* b = Block.data() + Pos;
  uint16_t n = IEGetU16(b, LittleEndian);
  if (2 + int64_t(n) * 12 > Length) return;
  for (int i = 0; i < n; ++i) {
    uint8_t* p = b + 2 + i * 12;
    uint16_t type = IEGetU16(p + 2, LittleEndian);
    uint32_t count = IEGetU32(p + 4, LittleEndian);
    if (uint64_t(IETIFFCalcTagSize(type)) * count > 4)
      Put32(p + 8, uint32_t(IEGetU32(p + 8, LittleEndian) + Delta), LittleEndian);
  }
}

// ---- Relocation ----

static void RelocateEntries(std::vector<TTagEntry>& Entries, std::vector<uint8_t>& Block,
                            int64_t Delta, int Depth, bool MakerNoteParsed);

// Relocates the directory stored in the block at block-relative position Pos.
static void RelocateNestedIFD(std::vector<uint8_t>& Block, int64_t Pos, int64_t Delta, int Depth,
                              bool MakerNoteParsed) {
  if (Depth > 4 || Pos < 0 || Pos + 2 > int64_t(Block.size())) return;
  uint16_t n = IEGetU16(&Block[size_t(Pos)], true);
  if (Pos + 2 + int64_t(n) * 12 > int64_t(Block.size())) return;
  std::vector<TTagEntry> entries(n);
  for (int i = 0; i < n; ++i) {
    const uint8_t* p = &Block[size_t(Pos) + 2 + size_t(i) * 12];
    entries[size_t(i)] = TTagEntry{IEGetU16(p, true), IEGetU16(p + 2, true), IEGetU32(p + 4, true),
                                   IEGetU32(p + 8, true)};
  }
  RelocateEntries(entries, Block, Delta, Depth + 1, MakerNoteParsed);
  for (int i = 0; i < n; ++i) {
    uint8_t* p = &Block[size_t(Pos) + 2 + size_t(i) * 12];
    PutLE32(p + 8, entries[size_t(i)].DataPos);
  }
}

static void RelocateEntries(std::vector<TTagEntry>& Entries, std::vector<uint8_t>& Block,
                            int64_t Delta, int Depth, bool MakerNoteParsed) {
  for (auto& e : Entries) {
    bool outOfLine = IETagIsOutOfLine(e);
    if (e.Tag == 37500) {
      if (outOfLine) {
        if (MakerNoteParsed) IEMakerNoteRelocate(Block, e.DataPos, e.DataNum, true, Delta);
        e.DataPos = uint32_t(e.DataPos + Delta);
      }
    } else if (!outOfLine && (e.Tag == 34665 || e.Tag == 34853 || e.Tag == 40965)) {
      RelocateNestedIFD(Block, e.DataPos, Delta, Depth, MakerNoteParsed);
      e.DataPos = uint32_t(e.DataPos + Delta);
    } else if (outOfLine) {
      e.DataPos = uint32_t(e.DataPos + Delta);
    }
  }
}

void IERelocateIFD(std::vector<TTagEntry>& Entries, std::vector<uint8_t>& Block, int64_t Delta,
                   bool MakerNoteParsed) {
  RelocateEntries(Entries, Block, Delta, 0, MakerNoteParsed);
}

bool IEMakerNoteWillSerialize(const TIETagsHandler& Handler) {
  return !Handler.Tags.empty() && Handler.LittleEndian;
}

// ---- EXIF, Interop and GPS directories ----

namespace {

// Emits a directory built in its own memory block: IFD at the (word-aligned) current position,
// then the block right after it.
int64_t EmitSubIFD(TStream& Stream, TIETIFFIFDWriter& Sub, TMemoryStream& Block, bool* Aborting,
                   bool MakerNoteParsed) {
  int64_t q = IEStreamWordAlign(Stream, Aborting);
  int64_t d = q + 2 + 12 * int64_t(Sub.GetCount()) + 4;
  IERelocateIFD(Sub.Tags(), Block.Data(), d, MakerNoteParsed);
  Sub.WriteIFD(Stream, 0);
  SafeStreamWrite(Stream, Aborting, Block.Data().data(), int64_t(Block.Data().size()));
  return q;
}

// The comment in the 8-bit code page: Latin-1, other characters as '?'.
std::string ToAnsi(const std::wstring& s) {
  std::string r;
  r.reserve(s.size());
  for (wchar_t c : s) r.push_back(uint32_t(c) < 256 ? char(uint8_t(c)) : '?');
  return r;
}

void WriteUserComment(TStream& Blk, TIETIFFIFDWriter& IFD, TIOParams& P) {
  if (P.EXIF_UserComment.empty()) return;
  std::string code = P.EXIF_UserCommentCode.empty() ? std::string(IEUserCommentUnicodeCode, 8)
                                                    : P.EXIF_UserCommentCode;
  if (code.size() != 8) return;
  std::vector<uint8_t> data(code.begin(), code.end());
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
  if (IEMakerNoteWillSerialize(mn)) {
    int64_t pos = IEStreamWordAlign(Blk, Aborting);
    std::vector<uint8_t> data = IEMakerNoteSerialize(mn, pos);
    SafeStreamWrite(Blk, Aborting, data.data(), int64_t(data.size()));
    IFD.AddTag(37500, ietUndefined, uint32_t(pos), uint32_t(data.size()));
    return;
  }
  // Raw bytes are kept as they are (their inner offsets cannot be followed).
  if (!mn.Block.empty()) IFD.WriteArrayOfByte(Blk, 37500, mn.Block, ietUndefined);
}

std::vector<uint8_t> ParseVersionBytes(const std::string& s) {
  std::vector<uint8_t> r;
  size_t i = 0;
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

int64_t IEWriteEXIFIFD(TStream& Stream, TIETIFFIFDWriter& Parent, TIOParams& P, bool* Aborting) {
  TMemoryStream blk;
  TIETIFFIFDWriter ifd(Aborting);
  const std::vector<uint16_t>* L = &P.EXIF_TagNumbers;
  auto rat = [&](uint16_t tag, double v) { ifd.WriteSingleRational(blk, tag, L, v); };
  auto shortL = [&](uint16_t tag, int32_t v) { ifd.WriteSingleShort(tag, uint16_t(v), L); };
  auto shortM1 = [&](uint16_t tag, int32_t v) {
    if (v != -1) ifd.WriteSingleShort(tag, uint16_t(v));
  };
  auto ratM1 = [&](uint16_t tag, double v) {
    if (v != -1) ifd.WriteSingleRational(blk, tag, nullptr, v);
  };

  rat(33434, P.EXIF_ExposureTime);
  rat(33437, P.EXIF_FNumber);
  shortL(34850, P.EXIF_ExposureProgram);
  if (P.EXIF_ISOSpeedRatings[1] != 0)
    ifd.WriteMultiShort(blk, 34855,
                        {uint16_t(P.EXIF_ISOSpeedRatings[0]), uint16_t(P.EXIF_ISOSpeedRatings[1])});
  else if (P.EXIF_ISOSpeedRatings[0] != 0)
    ifd.WriteSingleShort(34855, uint16_t(P.EXIF_ISOSpeedRatings[0]));
  if (!P.EXIF_ExifVersion.empty()) ifd.WriteMiniString(36864, P.EXIF_ExifVersion);
  ifd.WriteString(blk, 36867, P.EXIF_DateTimeOriginal);
  ifd.WriteString(blk, 36868, P.EXIF_DateTimeDigitized);
  rat(37122, P.EXIF_CompressedBitsPerPixel);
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
  if (!P.EXIF_FlashPixVersion.empty()) ifd.WriteMiniString(40960, P.EXIF_FlashPixVersion);
  shortL(40961, P.EXIF_ColorSpace);
  shortL(40962, P.EXIF_ExifImageWidth);
  shortL(40963, P.EXIF_ExifImageHeight);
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
    int n = sa[3] != -1 ? 4 : sa[2] != -1 ? 3 : sa[1] != -1 ? 2 : 0;
    if (n > 0) {
      std::vector<uint16_t> v;
      for (int i = 0; i < n; ++i) v.push_back(uint16_t(sa[i]));
      ifd.WriteMultiShort(blk, 37396, v);
    }
  }
  if (P.EXIF_SubjectLocationX != -1 && P.EXIF_SubjectLocationY != -1)
    ifd.WriteMultiShort(blk, 41492,
                        {uint16_t(P.EXIF_SubjectLocationX), uint16_t(P.EXIF_SubjectLocationY)});
  WriteUserComment(blk, ifd, P);
  WriteMakerNote(blk, ifd, P, Aborting);
  if (!P.EXIF_InteropIndex.empty()) {
    TIETIFFIFDWriter iop(Aborting);
    iop.WriteString(blk, 1, P.EXIF_InteropIndex);
    if (!P.EXIF_InteropVersion.empty()) iop.WriteMiniString(2, P.EXIF_InteropVersion);
    int64_t pos = iop.WriteIFD(blk, 0);
    ifd.WriteSingleLong(40965, uint32_t(pos));
  }
  int64_t q = EmitSubIFD(Stream, ifd, blk, Aborting, IEMakerNoteWillSerialize(P.EXIF_MakerNote));
  Parent.WriteSingleLong(34665, uint32_t(q));
  return q;
}

int64_t IEWriteGPSIFD(TStream& Stream, TIETIFFIFDWriter& Parent, TIOParams& P, bool* Aborting) {
  TMemoryStream blk;
  TIETIFFIFDWriter ifd(Aborting);
  {
    std::vector<uint8_t> v = ParseVersionBytes(P.EXIF_GPSVersionID);
    uint32_t value =
        uint32_t(v[0]) | uint32_t(v[1]) << 8 | uint32_t(v[2]) << 16 | uint32_t(v[3]) << 24;
    ifd.AddTag(0, ietByte, value, 4);
  }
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
    if (end == P.EXIF_GPSAltitudeRef.c_str() || *end != 0) r = 0;
    ifd.WriteSingleByte(5, uint8_t(r));
    ifd.WriteSingleRational(blk, 6, nullptr, P.EXIF_GPSAltitude);
  }
  {
    double ts[3] = {P.EXIF_GPSTimeStampHour, P.EXIF_GPSTimeStampMinute, P.EXIF_GPSTimeStampSecond};
    ifd.WriteMultiRational(blk, 7, ts, 3);
  }
  ifd.WriteString(blk, 8, P.EXIF_GPSSatellites);
  // Empty texts are left out: an ASCII entry needs at least its terminating zero.
  if (!P.EXIF_GPSStatus.empty()) ifd.WriteMiniString(9, P.EXIF_GPSStatus);
  if (!P.EXIF_GPSMeasureMode.empty()) ifd.WriteMiniString(10, P.EXIF_GPSMeasureMode);
  ifd.WriteSingleRational(blk, 11, nullptr, P.EXIF_GPSDOP);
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
  int64_t q = EmitSubIFD(Stream, ifd, blk, Aborting, false);
  Parent.WriteSingleLong(34853, uint32_t(q));
  return q;
}

void IEWriteEXIFFirstTags(TStream& Stream, TIETIFFIFDWriter& IFD, TIOParams& P, bool* Aborting) {
  IFD.WriteString(Stream, 270, P.EXIF_ImageDescription);
  if (P.EXIF_XResolution() != 0)
    IFD.WriteSingleRational(Stream, 282, nullptr, P.EXIF_XResolution());
  if (P.EXIF_YResolution() != 0)
    IFD.WriteSingleRational(Stream, 283, nullptr, P.EXIF_YResolution());
  IFD.WriteSingleShort(274, uint16_t(P.TIFF_Orientation()));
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
  if (P.EXIF_WhitePoint[0] != -1 || P.EXIF_WhitePoint[1] != -1)
    IFD.WriteMultiRational(Stream, 318, P.EXIF_WhitePoint, 2);
  if (P.EXIF_YCbCrPositioning != 0) IFD.WriteSingleShort(531, uint16_t(P.EXIF_YCbCrPositioning));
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
  IEWriteEXIFIFD(Stream, IFD, P, Aborting);
  if (!P.EXIF_GPSVersionID.empty()) IEWriteGPSIFD(Stream, IFD, P, Aborting);
}
