// The EXIF directory reader: header search, tags of the generated DNG, the stream and memory entry
// points, and hostile directories.
#include <gtest/gtest.h>

#include <cstring>

#include "imageio/iereadexif.h"
#include "imageio/iestream.h"
#include "tktest.h"
#include "tools/tkfixtures.h"

namespace {

TEST(ExifRead, TagsOfTheGeneratedDng) {
  tkfix::TKDNGOptions o;
  o.Orientation = 6;
  std::vector<uint8_t> d = tkfix::TKMakeDNG(o);
  ASSERT_EQ(IEExifFindTIFFHeader(d.data(), int64_t(d.size())), 0);
  TIOParams p;
  ASSERT_TRUE(IEExifReadTIFF(d.data(), int64_t(d.size()), 0, p, true));
  EXPECT_EQ(p.EXIF_Make, "Tarnwick");
  EXPECT_EQ(p.EXIF_Model, "Synthetic DNG");
  EXPECT_EQ(p.EXIF_Software, "tk-mkdng");
  EXPECT_EQ(p.EXIF_Orientation(), 6);
  EXPECT_TRUE(p.EXIF_HasEXIFData);
  EXPECT_DOUBLE_EQ(p.EXIF_ExposureTime, 1.0 / 250);
  EXPECT_DOUBLE_EQ(p.EXIF_FNumber, 5.6);
  EXPECT_DOUBLE_EQ(p.EXIF_FocalLength, 50);
  EXPECT_EQ(p.EXIF_ISOSpeedRatings[0], 200);
  EXPECT_EQ(p.EXIF_DateTimeOriginal, "2021:06:15 10:20:30");
  EXPECT_EQ(p.EXIF_ExifVersion, "0230");
  ASSERT_TRUE(p.EXIF_Bitmap);
  EXPECT_EQ(p.EXIF_Bitmap->Width(), 160);
  EXPECT_EQ(p.EXIF_Bitmap->Height(), 120);
}

TEST(ExifRead, HeaderSearch) {
  std::vector<uint8_t> tiff = tkfix::TKMakeDNG({});
  tiff.resize(4000); // the directories lie at the start
  // after an EXIF marker, big-endian variant number, junk first
  std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  std::vector<uint8_t> withMarker = jpeg;
  withMarker.insert(withMarker.end(), tiff.begin(), tiff.end());
  EXPECT_EQ(IEExifFindTIFFHeader(withMarker.data(), int64_t(withMarker.size())), 12);
  std::vector<uint8_t> variant = tiff;
  variant[2] = 0x52;
  variant[3] = 0x4F; // "RO" in Intel order: 0x4F52
  EXPECT_EQ(IEExifFindTIFFHeader(variant.data(), int64_t(variant.size())), 0);
  std::vector<uint8_t> mixed = {'I', 'M', 42, 0, 8, 0, 0, 0, 0, 0};
  EXPECT_EQ(IEExifFindTIFFHeader(mixed.data(), int64_t(mixed.size())), -1);
  std::vector<uint8_t> unreadable = {'I', 'I', 42, 0, 0xF0, 0xFF, 0, 0, 0, 0};
  EXPECT_EQ(IEExifFindTIFFHeader(unreadable.data(), int64_t(unreadable.size())), -1);
}

TEST(ExifRead, HostileDirectories) {
  std::vector<uint8_t> full = tkfix::TKMakeDNG({});
  full.resize(6000);
  // every truncation
  for (size_t n = 0; n < full.size(); n += 13) {
    TIOParams p;
    std::vector<uint8_t> cut(full.begin(), full.begin() + int64_t(n));
    int64_t at = IEExifFindTIFFHeader(cut.data(), int64_t(cut.size()));
    if (at >= 0) IEExifReadTIFF(cut.data(), int64_t(cut.size()), at, p, false);
  }
  // an IFD whose next pointer is itself, with a huge count in one entry
  std::vector<uint8_t> loop = {
      'I',  'I',  42, 0, 8,    0,    0,    0,    2,    0,       // two entries
      0x0F, 0x01, 2,  0, 0xFF, 0xFF, 0xFF, 0x7F, 0x10, 0, 0, 0, // Make, count 2^31
      0x69, 0x87, 4,  0, 1,    0,    0,    0,    8,    0, 0, 0, // EXIF IFD = IFD0
      8,    0,    0,  0};                                       // next IFD = itself
  TIOParams p;
  EXPECT_TRUE(IEExifReadTIFF(loop.data(), int64_t(loop.size()), 0, p, true));
  EXPECT_EQ(p.EXIF_Make, "");
}

TEST(ExifRead, StreamBlockAtAnOffsetMatchesTheMemoryReader) {
  // The block as the JPEG and TIFF readers see it: inside a stream, after other bytes. Offsets
  // stay relative to the block, the thumbnail is located rather than decoded.
  tkfix::TKDNGOptions o;
  o.Orientation = 8;
  const std::vector<uint8_t> dng = tkfix::TKMakeDNG(o);
  std::vector<uint8_t> d(37, 0xAB);
  d.insert(d.end(), dng.begin(), dng.end());
  TMemoryStream ms(d);
  TIOParams p;
  TIEExifBlockInfo info;
  ASSERT_TRUE(IEReadExifBlock(ms, 37, int64_t(dng.size()), p, info));
  EXPECT_EQ(info.Orientation, 8);
  EXPECT_TRUE(info.HasExifDirectory);
  ASSERT_GT(info.ThumbnailOffset, 0);
  EXPECT_EQ(d[size_t(37 + info.ThumbnailOffset)], 0xFF); // a JPEG starts there
  EXPECT_EQ(d[size_t(37 + info.ThumbnailOffset + 1)], 0xD8);
  EXPECT_FALSE(p.EXIF_Bitmap);
  TIOParams m;
  ASSERT_TRUE(IEExifReadTIFF(dng.data(), int64_t(dng.size()), 0, m, false));
  EXPECT_EQ(p.EXIF_Make, m.EXIF_Make);
  EXPECT_EQ(p.EXIF_Orientation(), m.EXIF_Orientation());
  EXPECT_EQ(p.EXIF_ExifVersion, "0230");
  EXPECT_DOUBLE_EQ(p.EXIF_FNumber, m.EXIF_FNumber);
  EXPECT_EQ(p.EXIF_TagNumbers, m.EXIF_TagNumbers);
  // a block cut short of IFD0 is refused
  TIOParams q;
  EXPECT_FALSE(IEReadExifBlock(ms, 37, 9, q, info));
}

TEST(ExifRead, ValuesOutOfIntegerRangeAreClamped) {
  // Orientation stored as a LONG far beyond the int range: clamped, not undefined (this once came
  // out of the fuzzer). Both entry points share the conversion.
  const std::vector<uint8_t> b = {'I', 'I', 42, 0, 8, 0,    0,    0,    1,    0, 0x12, 0x01, 4,
                                  0,   1,   0,  0, 0, 0x60, 0x2C, 0xB5, 0xB4, 0, 0,    0,    0};
  TMemoryStream ms(b);
  TIOParams p;
  TIEExifBlockInfo info;
  ASSERT_TRUE(IEReadExifBlock(ms, 0, int64_t(b.size()), p, info));
  EXPECT_EQ(info.Orientation, 2147483647);
  TIOParams m;
  ASSERT_TRUE(IEExifReadTIFF(b.data(), int64_t(b.size()), 0, m, true));
  EXPECT_EQ(m.EXIF_Orientation(), p.EXIF_Orientation());
}

TEST(ExifRead, RealSamples) {
  struct Case {
    const char* File;
    const char* Make;
    const char* Model;
    int Orientation;
  };
  const Case cases[] = {{"Apple_IMG_1361.dng", "Apple", "iPhone 12 Pro", 6},
                        {"Nikon_Nikon.nef", "NIKON CORPORATION", "NIKON D70", 1},
                        {"Sony_sample.arw", "SONY", "DSLR-A330", 1}};
  for (const Case& c : cases) {
    std::string f = tktest::SamplesRawDir() + "/" + c.File;
    if (!tktest::FileExists(f)) continue;
    std::vector<uint8_t> d = tktest::ReadFileBytes(f);
    int64_t at = IEExifFindTIFFHeader(d.data(), int64_t(d.size()));
    ASSERT_EQ(at, 0) << c.File;
    TIOParams p;
    ASSERT_TRUE(IEExifReadTIFF(d.data(), int64_t(d.size()), at, p, false)) << c.File;
    EXPECT_EQ(p.EXIF_Make, c.Make) << c.File;
    EXPECT_EQ(p.EXIF_Model, c.Model) << c.File;
    EXPECT_EQ(p.EXIF_Orientation(), c.Orientation) << c.File;
  }
}

} // namespace
