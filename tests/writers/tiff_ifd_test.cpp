// The directory builder, the rational conversion and the EXIF/Interop/GPS directories, checked on
// the raw bytes and read back by exiftool.
#include <gtest/gtest.h>

#include <cmath>

#include "imageio/ioparams.h"
#include "writers/tiffifd.h"
#include "writers/tiffilt.h"
#include "writertest.h"

namespace {

using wt::LE16;
using wt::LE32;

// ASCII values count and carry their terminating zero byte: up to three characters sit in the
// entry, longer ones out of line (word-aligned).
TEST(TiffIFD, StringsCarryTheirZeroByte) {
  TMemoryStream s;
  s.Write("x", 1); // odd position: out-of-line values are word-aligned
  TIETIFFIFDWriter w;
  w.WriteString(s, 270, "abc");
  w.WriteString(s, 271, "abcd");
  w.WriteString(s, 272, "");
  w.WriteMiniString(273, "abcdefg");
  w.WriteWideString(s, 40091, L"A");
  w.WriteWideString(s, 40092, L"Hi\U0001F600");
  w.WriteVersion(36864, "0221", "0230");
  w.WriteVersion(40960, "1.0", "0100");
  ASSERT_EQ(w.GetCount(), 7);
  const auto& a = w.GetTag(0);
  EXPECT_EQ(a.DataNum, 4u);
  EXPECT_EQ(std::memcmp(&a.DataPos, "abc", 4), 0);
  const auto& b = w.GetTag(1);
  EXPECT_EQ(b.DataNum, 5u);
  EXPECT_EQ(b.DataPos, 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&s.Data()[2]), 5), std::string("abcd\0", 5));
  EXPECT_EQ(w.GetTag(2).DataNum, 4u); // three characters and the zero byte
  EXPECT_EQ(w.GetTag(2).DataType, ietAscii);
  EXPECT_EQ(std::memcmp(&w.GetTag(2).DataPos, "abc", 4), 0);
  EXPECT_EQ(w.GetTag(3).DataNum, 4u); // one UTF-16 unit and the zero word, inline
  EXPECT_EQ(w.GetTag(3).DataPos, uint32_t('A'));
  EXPECT_EQ(w.GetTag(4).DataNum, 10u); // H, i, a surrogate pair, zero word
  EXPECT_EQ(w.GetTag(4).DataPos % 2, 0u);
  // versions: four UNDEFINED bytes, the default for anything that is not four digits
  for (int i : {5, 6}) {
    EXPECT_EQ(w.GetTag(i).DataType, ietUndefined);
    EXPECT_EQ(w.GetTag(i).DataNum, 4u);
  }
  EXPECT_EQ(std::memcmp(&w.GetTag(5).DataPos, "0221", 4), 0);
  EXPECT_EQ(std::memcmp(&w.GetTag(6).DataPos, "0100", 4), 0);
}

TEST(TiffIFD, ShortsLongsAndByteArrays) {
  TMemoryStream s;
  TIETIFFIFDWriter w;
  w.WriteMultiShort(s, 1, {7});
  w.WriteMultiShort(s, 2, {7, 9});
  w.WriteMultiShort(s, 3, {7, 9, 11});
  w.WriteArrayOfByte(s, 4, std::vector<uint8_t>{1, 2, 3});
  w.WriteArrayOfByte(s, 5, std::vector<uint8_t>{1, 2, 3, 4, 5}, ietUndefined);
  w.WriteArrayOfByte(s, 6, std::vector<uint8_t>{});
  std::vector<uint16_t> filter = {10};
  w.WriteSingleShort(10, 1, &filter);
  w.WriteSingleShort(11, 1, &filter);
  ASSERT_EQ(w.GetCount(), 6);
  EXPECT_EQ(w.GetTag(0).DataPos, 7u);
  EXPECT_EQ(w.GetTag(1).DataPos, 7u | 9u << 16);
  EXPECT_EQ(LE16(s.Data(), w.GetTag(2).DataPos + 4), 11);
  EXPECT_EQ(w.GetTag(3).DataPos, 0x030201u); // three bytes live in the entry
  EXPECT_EQ(w.GetTag(4).DataNum, 5u);
  EXPECT_EQ(w.GetTag(5).Tag, 10);
  w.AddTag(3, ietShort, 0, 1);
  w.ReorderTags();
  EXPECT_EQ(w.GetTag(0).Tag, 1);
  EXPECT_EQ(w.GetTag(2).Tag, 3);
  EXPECT_EQ(w.GetTag(3).Tag, 3);
}

TEST(TiffIFD, DecimalToFraction) {
  struct Case {
    double x;
    int32_t n, d;
  } exact[] = {{300, 300, 1},   {0.5, 1, 2}, {-0.5, -1, 2},         {0.75, 3, 4},
               {1.0 / 3, 1, 3}, {0, 0, 1},   {1e-20, 1, 999999999}, {-1e20, -999999999, 1},
               {2.8, 14, 5}};
  for (const auto& c : exact) {
    int32_t n = 0, d = 0;
    IEDecimalToFraction(c.x, n, d);
    EXPECT_EQ(n, c.n) << c.x;
    EXPECT_EQ(d, c.d) << c.x;
  }
  for (double x : {M_PI, 0.001234567, 123456.789, 1.0 / 250}) {
    int32_t n = 0, d = 0;
    IEDecimalToFraction(x, n, d);
    EXPECT_NEAR(double(n) / d, x, 5e-9 * std::max(1.0, x)) << x;
  }
}

// The EXIF IFD of an image-less block (the structure the JPEG writer embeds).
struct ExifBlock {
  std::vector<uint8_t> b;
  std::map<uint16_t, wt::RawEntry> ifd0, exif, gps, interop;
};
ExifBlock BuildExif(TIOParams& p) {
  TMemoryStream ms;
  bool aborted = false;
  TProgressRec prog;
  prog.Aborting = &aborted;
  EXPECT_EQ(TIFFWriteStream(ms, false, nullptr, p, prog), 1);
  EXPECT_FALSE(aborted);
  ExifBlock r;
  r.b = ms.Data();
  r.ifd0 = wt::ParseIFD(r.b, LE32(r.b, 4));
  if (r.ifd0.count(34665)) r.exif = wt::ParseIFD(r.b, r.ifd0[34665].value);
  if (r.ifd0.count(34853)) r.gps = wt::ParseIFD(r.b, r.ifd0[34853].value);
  if (r.exif.count(40965)) r.interop = wt::ParseIFD(r.b, r.exif[40965].value);
  return r;
}

TEST(TiffIFD, ExifFiltersAndDocumentedValues) {
  TIOParams p;
  p.EXIF_HasEXIFData = true;
  p.EXIF_ExposureTime = 0.01; // [L]: not written while EXIF_TagNumbers is empty
  p.EXIF_Flash = 1;
  p.EXIF_DateTimeOriginal = "2020:01:02 03:04:05"; // [T]
  p.EXIF_WhiteBalance = 1;                         // [-1]
  p.EXIF_ISOSpeedRatings[0] = 200;
  p.EXIF_GPSVersionID = "2.2.0.0";
  ExifBlock e = BuildExif(p);
  // a version alone is no GPS data: no directory, no made-up time or precision
  EXPECT_EQ(e.ifd0.count(34853), 0u);
  p.EXIF_GPSMapDatum = "WGS-84";
  e = BuildExif(p);
  EXPECT_EQ(e.gps.count(7), 0u);
  EXPECT_EQ(e.gps.count(11), 0u);
  EXPECT_EQ(e.exif.count(33434), 0u);
  EXPECT_EQ(e.exif.count(37385), 0u);
  EXPECT_EQ(e.exif.count(36867), 1u);
  EXPECT_EQ(e.exif[41987].value, 1u);
  EXPECT_EQ(e.exif.count(41986), 0u);
  EXPECT_EQ(e.exif[34855].count, 1u);
  EXPECT_EQ(e.exif[34855].value, 200u);
  EXPECT_EQ(e.gps[0].type, ietByte);
  EXPECT_EQ(e.gps[0].count, 4u);
  EXPECT_EQ(e.gps[0].value, 0x00000202u);
  EXPECT_EQ(e.gps.count(1), 0u);
  EXPECT_EQ(e.gps.count(2), 0u);
  EXPECT_EQ(e.ifd0[274].value, 1u); // orientation defaults to top-left

  p.EXIF_TagNumbers = {33434, 37385};
  p.EXIF_ISOSpeedRatings[0] = 100;
  p.EXIF_ISOSpeedRatings[1] = 200;
  e = BuildExif(p);
  ASSERT_EQ(e.exif.count(33434), 1u);
  EXPECT_EQ(LE32(e.b, e.exif[33434].value), 1u);
  EXPECT_EQ(LE32(e.b, e.exif[33434].value + 4), 100u);
  EXPECT_EQ(e.exif[37385].value, 1u);
  EXPECT_EQ(e.exif[34855].count, 2u);
  EXPECT_EQ(e.exif[34855].value, 100u | 200u << 16);
}

TEST(TiffIFD, InteropAndMakerNoteAreRelocated) {
  TIOParams p;
  p.EXIF_HasEXIFData = true;
  p.EXIF_InteropIndex = "R98-long-index";
  p.EXIF_InteropVersion = "0100";
  TIETagEntry t1{1, ietAscii, 9, {'C', 'a', 'n', 'o', 'n', 'X', 'Y', 'Z', 0}};
  TIETagEntry t2{2, ietShort, 1, {5, 0}};
  p.EXIF_MakerNote.Tags = {t1, t2};
  ExifBlock e = BuildExif(p);
  ASSERT_EQ(e.interop.size(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&e.b[e.interop[1].value])), "R98-long-index");
  EXPECT_EQ(e.interop[2].value, 0x30303130u);
  ASSERT_EQ(e.exif.count(37500), 1u);
  uint32_t mn = e.exif[37500].value;
  auto note = wt::ParseIFD(e.b, mn);
  ASSERT_EQ(note.size(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&e.b[note[1].value])), "CanonXYZ");
  EXPECT_EQ(note[2].value, 5u);
  // Stored bytes of no known layout are left out rather than written with offsets that point
  // elsewhere.
  TIOParams q;
  q.EXIF_HasEXIFData = true;
  q.EXIF_MakerNote.Block = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  ExifBlock r = BuildExif(q);
  EXPECT_EQ(r.exif.count(37500), 0u);
}

// Big-endian helpers for the stored maker notes below.
void PutBE(std::vector<uint8_t>& b, size_t at, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * (n - 1 - i)));
}
uint32_t GetBE(const std::vector<uint8_t>& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | b[at + size_t(i)];
  return v;
}

// A big-endian directory of three entries at Dir in a note: an inline short, a string at
// StrOff (as the note addresses it) and a string at FarOff.
std::vector<uint8_t> NoteWithDirectory(size_t Size, size_t Dir, uint32_t StrOff, uint32_t FarOff) {
  std::vector<uint8_t> n(Size, 0);
  PutBE(n, Dir, 3, 2);
  const uint32_t e[3][4] = {{1, 3, 1, 0x00070000}, {2, 2, 8, StrOff}, {3, 2, 8, FarOff}};
  for (size_t i = 0; i < 3; ++i) {
    const size_t p = Dir + 2 + 12 * i;
    PutBE(n, p, e[i][0], 2);
    PutBE(n, p + 2, e[i][1], 2);
    PutBE(n, p + 4, e[i][2], 4);
    PutBE(n, p + 8, e[i][3], 4);
  }
  return n;
}

// Maker notes keep valid offsets at their new place: a bare directory addressed from the header
// of the file it came from is moved with it; a note with its own TIFF header keeps its offsets.
// Entries whose values lie outside the stored bytes are removed.
TEST(TiffIFD, MakerNotesKeepValidOffsets) {
  // bare big-endian directory, read at offset 1000 of its file; its text at 1000 + 60
  std::vector<uint8_t> bare = NoteWithDirectory(80, 0, 1060, 5000);
  std::memcpy(&bare[60], "NIKON-1", 8);
  // own TIFF header at 10, directory at 10 + 8; text at 10 + 60
  std::vector<uint8_t> own = NoteWithDirectory(90, 18, 60, 4000);
  std::memcpy(own.data(), "Nikon\0\2\x10\0\0MM\0*\0\0\0\x08", 18);
  std::memcpy(&own[70], "NIKON-2", 8);
  struct Case {
    const char* name;
    std::vector<uint8_t> note;
    size_t dir;
    bool moved; // offsets addressed from the enclosing header
    const char* text;
  } cases[] = {{"bare", bare, 0, true, "NIKON-1"}, {"own header", own, 18, false, "NIKON-2"}};
  for (const Case& c : cases) {
    TIOParams p;
    p.EXIF_HasEXIFData = true;
    p.EXIF_MakerNote.Block = c.note;
    p.EXIF_MakerNote.LittleEndian = false;
    p.EXIF_MakerNote.TIFFOffset = 1000;
    ExifBlock e = BuildExif(p);
    ASSERT_EQ(e.exif.count(37500), 1u) << c.name;
    const size_t at = e.exif[37500].value, dir = at + c.dir;
    ASSERT_EQ(GetBE(e.b, dir, 2), 2u) << c.name << ": the entry pointing outside is removed";
    EXPECT_EQ(GetBE(e.b, dir + 2 + 8, 2), 7u) << c.name;
    const uint32_t off = GetBE(e.b, dir + 14 + 8, 4);
    const size_t text = c.moved ? off : at + 10 + off;
    ASSERT_LT(text + 8, e.b.size()) << c.name;
    EXPECT_STREQ(reinterpret_cast<const char*>(&e.b[text]), c.text) << c.name;
    EXPECT_EQ(GetBE(e.b, dir + 2 + 24, 4), 0u) << c.name << ": no next directory";
  }
  // a bare directory whose origin is unknown cannot be moved: left out
  TIOParams p;
  p.EXIF_HasEXIFData = true;
  p.EXIF_MakerNote.Block = bare;
  p.EXIF_MakerNote.LittleEndian = false;
  EXPECT_EQ(BuildExif(p).exif.count(37500), 0u);
}

// A full TIFF with EXIF, GPS and Interop data, read back by exiftool.
TEST(TiffIFD, ExiftoolReadsTheMetadataDirectories) {
  if (!tktest::HaveProgram("exiftool")) GTEST_SKIP() << "exiftool not installed";
  tktest::TempDir dir;
  TIEBitmap bmp(8, 8, ie24RGB);
  TIOParams p;
  p.EXIF_HasEXIFData = true;
  p.EXIF_Make = "Velmora";
  p.EXIF_Model = "TK-1";
  p.EXIF_Software = "Tarnwick";
  p.EXIF_Artist = "A. Person";
  p.EXIF_Copyright = "(c) nobody";
  p.EXIF_DateTime = "2021:06:07 08:09:10";
  p.EXIF_ImageDescription = "desc";
  p.SetEXIF_XResolution(240);
  p.SetEXIF_YResolution(240);
  p.SetTIFF_Orientation(6);
  p.EXIF_XPTitle = L"Title \u00e9";
  p.EXIF_XPRating = 3;
  p.EXIF_TagNumbers = {33434, 33437, 37380, 37386, 37385, 40962, 40963};
  p.EXIF_ExposureTime = 1.0 / 250;
  p.EXIF_FNumber = 5.6;
  p.EXIF_ExposureBiasValue = -1.0 / 3;
  p.EXIF_FocalLength = 35;
  p.EXIF_Flash = 16;
  p.EXIF_ExifImageWidth = 8;
  p.EXIF_ExifImageHeight = 8;
  p.EXIF_ISOSpeedRatings[0] = 400;
  p.EXIF_DateTimeOriginal = "2021:06:07 08:09:10";
  p.EXIF_LensModel = "Lens 50mm";
  p.EXIF_WhiteBalance = 1;
  p.EXIF_UserComment = L"hello comment";
  p.EXIF_InteropIndex = "R98";
  p.EXIF_InteropVersion = "0100";
  p.EXIF_GPSVersionID = "2.2.0.0";
  p.EXIF_GPSLatitudeRef = "N";
  p.EXIF_GPSLatitudeDegrees = 45;
  p.EXIF_GPSLatitudeMinutes = 30;
  p.EXIF_GPSLatitudeSeconds = 15.5;
  p.EXIF_GPSLongitudeRef = "W";
  p.EXIF_GPSLongitudeDegrees = 12;
  p.EXIF_GPSLongitudeMinutes = 0;
  p.EXIF_GPSLongitudeSeconds = 1;
  p.EXIF_GPSAltitudeRef = "0";
  p.EXIF_GPSAltitude = 120.5;
  p.EXIF_GPSTimeStampHour = 13;
  p.EXIF_GPSTimeStampMinute = 14;
  p.EXIF_GPSTimeStampSecond = 15;
  p.EXIF_GPSMapDatum = "WGS-84";
  p.EXIF_GPSDateStamp = "2021:06:07";
  TMemoryStream ms;
  bool aborted = false;
  TProgressRec prog;
  prog.Aborting = &aborted;
  TIFFWriteStream(ms, false, &bmp, p, prog);
  ASSERT_FALSE(aborted);
  std::string f = dir.File("exif.tif");
  tktest::WriteFileBytes(f, ms.Data());
  std::string out;
  ASSERT_EQ(tktest::RunCommand("exiftool -n -s -s -G1 -a " + f + " 2>&1", &out), 0) << out;
  auto has = [&](const std::string& line) {
    EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << "\n" << out;
  };
  has("[IFD0] Make: Velmora");
  has("[IFD0] Model: TK-1");
  has("[IFD0] Software: Tarnwick");
  has("[IFD0] Artist: A. Person");
  has("[IFD0] Copyright: (c) nobody");
  has("[IFD0] Orientation: 6");
  has("[IFD0] XResolution: 240");
  has("[IFD0] ImageDescription: desc");
  has("[IFD0] XPTitle: Title \xc3\xa9");
  has("[IFD0] Rating: 3");
  has("[ExifIFD] ExposureTime: 0.004");
  has("[ExifIFD] FNumber: 5.6");
  has("[ExifIFD] ExposureCompensation: -0.3333333333");
  has("[ExifIFD] FocalLength: 35");
  has("[ExifIFD] Flash: 16");
  has("[ExifIFD] ISO: 400");
  has("[ExifIFD] DateTimeOriginal: 2021:06:07 08:09:10");
  has("[ExifIFD] LensModel: Lens 50mm");
  has("[ExifIFD] WhiteBalance: 1");
  has("[ExifIFD] UserComment: hello comment");
  // A TIFF image has its own size tags and no interoperability rules: neither is written.
  EXPECT_EQ(out.find("ExifImageWidth"), std::string::npos);
  EXPECT_EQ(out.find("InteropIndex"), std::string::npos);
  has("[GPS] GPSVersionID: 2 2 0 0");
  has("[GPS] GPSLatitudeRef: N");
  has("[GPS] GPSLatitude: 45.5043055555556");
  has("[GPS] GPSLongitudeRef: W");
  has("[GPS] GPSAltitude: 120.5");
  has("[GPS] GPSTimeStamp: 13:14:15");
  has("[GPS] GPSMapDatum: WGS-84");
  has("[GPS] GPSDateStamp: 2021:06:07");
  EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
  // The image itself is intact.
  wt::TiffImage img = wt::ReadTiff(f);
  EXPECT_TRUE(img.ok) << img.error;
}

TEST(TiffIFD, ExiftoolReadsTheImageLessBlock) {
  if (!tktest::HaveProgram("exiftool")) GTEST_SKIP() << "exiftool not installed";
  tktest::TempDir dir;
  TIOParams p;
  p.EXIF_HasEXIFData = true;
  p.EXIF_Make = "Velmora";
  p.EXIF_DateTimeOriginal = "2022:01:01 00:00:00";
  p.EXIF_GPSVersionID = "2.3.0.0";
  p.EXIF_GPSLatitudeRef = "S";
  p.EXIF_GPSLatitudeDegrees = 10;
  TProgressRec prog;
  bool aborted = false;
  prog.Aborting = &aborted;
  // Inside another stream the positions are absolute stream positions.
  TMemoryStream ms;
  ms.Write("pad", 2);
  TIFFWriteStream(ms, false, nullptr, p, prog);
  const auto& b = ms.Data();
  EXPECT_EQ(b[2], 'I');
  EXPECT_EQ(LE32(b, 6), 10u);
  auto ifd0 = wt::ParseIFD(b, 10);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[ifd0[271].value])), "Velmora");
  TMemoryStream at0;
  TIFFWriteStream(at0, false, nullptr, p, prog);
  EXPECT_FALSE(aborted);
  std::string f = dir.File("block.tif");
  tktest::WriteFileBytes(f, at0.Data());
  std::string out;
  tktest::RunCommand("exiftool -n -s -s -G1 " + f + " 2>&1", &out);
  EXPECT_NE(out.find("[IFD0] Make: Velmora"), std::string::npos) << out;
  EXPECT_NE(out.find("[ExifIFD] DateTimeOriginal: 2022:01:01 00:00:00"), std::string::npos) << out;
  EXPECT_NE(out.find("[GPS] GPSLatitudeRef: S"), std::string::npos) << out;
}

} // namespace
