// CIFF heaps: the EXIF fields, the thumbnail and preview choice, the maker-note directory, and
// hostile heaps (entry cap, self-referencing sub-heaps, truncation).
#include <gtest/gtest.h>

#include "raw/iecrw.h"
#include "tktest.h"
#include "tools/tkfixtures.h"

namespace {

TIOParams& Parse(TIOParams& p, const std::vector<uint8_t>& data) {
  TMemoryStream ms(data);
  IECRWGetCIFFAsExif(ms, p);
  return p;
}

TEST(CRW, FieldsOfBothByteOrders) {
  for (bool big : {false, true}) {
    tkfix::TKCRWOptions o;
    o.BigEndian = big;
    o.ThumbWidth = o.PreviewWidth = 0; // no JPEG reader needed here
    TIOParams p;
    Parse(p, tkfix::TKMakeCRW(o));
    EXPECT_EQ(p.EXIF_Make, "Canon") << big;
    EXPECT_EQ(p.EXIF_Model, "Canon PowerShot Synthetic");
    EXPECT_EQ(p.EXIF_Software, "tk-mkcrw 1.0");
    EXPECT_EQ(p.EXIF_ImageDescription, "synthetic heap");
    EXPECT_EQ(p.EXIF_DateTime, "2005:01:01 00:00:00");
    EXPECT_DOUBLE_EQ(p.EXIF_FocalLength, 54.0); // 1728 / 32
    EXPECT_EQ(p.EXIF_ISOSpeedRatings[0], 100);
    EXPECT_EQ(p.EXIF_ExifImageWidth, 2048);
    EXPECT_EQ(p.EXIF_ExifImageHeight, 1360);
    EXPECT_FLOAT_EQ(p.EXIF_ShutterSpeedValue, 7.0f); // floats LSB first whatever the order
    EXPECT_FLOAT_EQ(p.EXIF_ApertureValue, 4.0f);
  }
}

TEST(CRW, MakerNoteDirectory) {
  tkfix::TKCRWOptions o;
  o.ThumbWidth = o.PreviewWidth = 0;
  TIOParams p;
  Parse(p, tkfix::TKMakeCRW(o));
  const std::vector<uint8_t>& b = p.EXIF_MakerNote.Block;
  ASSERT_EQ(b.size(), 2u + 12 + 92);
  auto u16 = [&](size_t i) { return b[i] | (b[i + 1] << 8); };
  auto u32 = [&](size_t i) { return uint32_t(u16(i)) | (uint32_t(u16(i + 2)) << 16); };
  EXPECT_EQ(u16(0), 1);   // one record
  EXPECT_EQ(u16(2), 1);   // tag 1 (camera settings)
  EXPECT_EQ(u16(4), 3);   // unsigned 16-bit values
  EXPECT_EQ(u32(6), 46u); // the record's 92 bytes are 46 values, no more
  EXPECT_EQ(u32(10), 14u);
  EXPECT_EQ(u16(14), 92); // first value of the record (its size in bytes, as cameras store it)
  EXPECT_EQ(u16(16), 1);
  ASSERT_EQ(p.EXIF_MakerNote.Tags.size(), 1u);
  EXPECT_EQ(p.EXIF_MakerNote.Tags[0].Count, 46u);
  EXPECT_EQ(p.EXIF_MakerNote.Tags[0].Data.size(), 92u);
}

TEST(CRW, TiffAndJunkChangeNothing) {
  const std::vector<uint8_t> tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<uint8_t> shortFile = {'I', 'I'};
  for (const auto& d : {tiff, shortFile}) {
    TIOParams p;
    p.EXIF_Make = "kept";
    Parse(p, d);
    EXPECT_EQ(p.EXIF_Make, "kept");
    EXPECT_EQ(p.EXIF_DateTime, "");
    EXPECT_FALSE(p.EXIF_Bitmap);
  }
}

TEST(CRW, OnlyTheFirst256EntriesAreRead) {
  // root heap: N padding entries, then the description record
  for (int padding : {255, 299}) {
    tkfix::CiffHeap root(true);
    for (int i = 0; i < padding; ++i) root.InEntry(0x0032, {1, 0});
    root.Record(0x0805, {'x', 'y', 0});
    tkfix::Bytes f(true);
    f.Str("II");
    f.U32(26);
    f.Str("HEAPCCDR");
    f.U32(0x00010002);
    f.U32(0);
    f.U32(0);
    f.Raw(root.Build());
    TIOParams p;
    Parse(p, f.d);
    EXPECT_EQ(p.EXIF_ImageDescription, padding + 1 <= 256 ? "xy" : "") << padding;
  }
}

TEST(CRW, HostileHeapsEndQuickly) {
  tkfix::TKCRWOptions o;
  o.LoopSubHeap = true;
  o.ThumbWidth = 32;
  o.ThumbHeight = 24;
  o.PreviewWidth = 64;
  o.PreviewHeight = 48;
  const std::vector<uint8_t> loop = tkfix::TKMakeCRW(o);
  TIOParams p;
  Parse(p, loop); // returns: the nesting is bounded
  EXPECT_EQ(p.EXIF_Make, "Canon");
  TIEBitmap b;
  TMemoryStream ms(loop);
  IECRWGetJpeg(b, ms);
  // every truncation of a valid heap: no read beyond the end, no crash
  const std::vector<uint8_t> full = tkfix::TKMakeCRW(o);
  for (size_t n = 0; n < full.size(); n += 97) {
    std::vector<uint8_t> cut(full.begin(), full.begin() + int64_t(n));
    TIOParams q;
    Parse(q, cut);
    TIEBitmap bb;
    TMemoryStream s(cut);
    IECRWGetJpeg(bb, s);
  }
  // directory offsets and counts pointing anywhere
  std::vector<uint8_t> bad = full;
  for (size_t i = bad.size() - 4; i < bad.size(); ++i) bad[i] = 0xFF;
  TIOParams q;
  Parse(q, bad);
}

TEST(CRW, SmallestThumbnailAndLargestPreview) {
  tkfix::TKCRWOptions o; // 160 x 120 thumbnail, 2048 x 1360 preview
  const std::vector<uint8_t> crw = tkfix::TKMakeCRW(o);
  TIOParams p;
  Parse(p, crw);
  ASSERT_TRUE(p.EXIF_Bitmap);
  EXPECT_EQ(p.EXIF_Bitmap->Width(), 160);
  EXPECT_EQ(p.EXIF_Bitmap->Height(), 120);
  TIEBitmap big;
  TMemoryStream ms(crw);
  IECRWGetJpeg(big, ms);
  EXPECT_EQ(big.Width(), 2048);
  EXPECT_EQ(big.Height(), 1360);
  // the pixels are the scene: a red bar at the left
  TRGB c = big.Pixels_ie24RGB(100, 100);
  EXPECT_GT(c.r, 180);
  EXPECT_LT(c.g, 70);
}

TEST(CRW, RealCanonFile) {
  std::string f = tktest::SamplesRawDir() + "/Canon_CRW_0305.CRW";
  if (!tktest::FileExists(f)) GTEST_SKIP();
  TFileStream fs(f, fmOpenRead);
  TIOParams p;
  IECRWGetCIFFAsExif(fs, p);
  EXPECT_EQ(p.EXIF_Make, "Canon");
  EXPECT_EQ(p.EXIF_Model, "Canon PowerShot G2");
  ASSERT_TRUE(p.EXIF_Bitmap);
  EXPECT_EQ(p.EXIF_Bitmap->Width(), 160);
  EXPECT_EQ(p.EXIF_Bitmap->Height(), 120);
  EXPECT_FALSE(p.EXIF_MakerNote.Tags.empty());
  TIEBitmap big;
  IECRWGetJpeg(big, fs);
  EXPECT_EQ(big.Width(), 640);
  EXPECT_EQ(big.Height(), 480);
}

TEST(CRW, DateConversion) {
  EXPECT_EQ(IEUnixTimeToExifDate(0), "1970:01:01 00:00:00");
  EXPECT_EQ(IEUnixTimeToExifDate(1104537600), "2005:01:01 00:00:00");
  EXPECT_EQ(IEUnixTimeToExifDate(951782400 + 86399), "2000:02:29 23:59:59");
  EXPECT_EQ(IEUnixTimeToExifDate(4102444800), "2100:01:01 00:00:00");
}

} // namespace
