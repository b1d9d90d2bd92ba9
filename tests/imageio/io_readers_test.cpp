// The JPEG, PNG and TIFF readers: reduced JPEG scales, EXIF orientation and thumbnail, pixel
// formats, and files written by independent programs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <zlib.h>

#include "component/imageio.h"
#include "imageio/iereadexif.h"
#include "imageio/iereadjpeg.h"
#include "imageio/iereadpng.h"
#include "io_support.h"
#include "tools/tkfixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Little-endian TIFF block: IFD0 (Make, Orientation, EXIF pointer), EXIF IFD (ExposureTime,
// ISO), IFD1 with a JPEG thumbnail.
Bytes ExifBlock(int orientation, const Bytes& thumb) {
  // Builds the TIFF data in a growing byte vector; each helper below appends to it in the order
  // written, so the offsets in the layout comment hold only if the calls keep this order.
  Bytes b;
  // Appends v as two little-endian bytes, the byte order the "II" header declares; u32 does the
  // same with four bytes.
  auto u16 = [&](uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
  };
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
  };
  // Writes one 12-byte IFD entry: tag, TIFF type, count, then either the value itself or the
  // offset of the value when it needs more than four bytes.
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    u16(tag);
    u16(type);
    u32(count);
    u32(value);
  };
  // Layout: header 8, IFD0 at 8 (3 entries: 2+36+4 = 42) -> 50, "Maker\0" at 50 (6) -> 56,
  // EXIF IFD at 56 (2 entries: 2+24+4 = 30) -> 86, rational at 86 (8) -> 94,
  // IFD1 at 94 (2 entries: 30) -> 124, thumbnail at 124.
  b = {'I', 'I', 42, 0, 8, 0, 0, 0};
  u16(3);
  // Make as ASCII (type 2) of 6 bytes with the trailing zero; too long for the entry, so its value
  // is the offset 50 where the text follows IFD0.
  entry(0x010F, 2, 6, 50);
  // Orientation as one SHORT (type 3); written through u32, the little-endian value lands in the
  // entry's first two bytes, where a reader of a SHORT looks.
  entry(0x0112, 3, 1, uint32_t(orientation));
  // LONG (type 4) pointer to the EXIF IFD at 56, right after the Make text.
  entry(0x8769, 4, 1, 56);
  // IFD0's next-IFD offset chains to IFD1 at 94, where the thumbnail entries live.
  u32(94);
  for (char c : std::string("Maker", 6)) b.push_back(uint8_t(c));
  u16(2);
  // ExposureTime is a RATIONAL (type 5) of eight bytes, so it points to 86; numerator 1 and
  // denominator 250 follow and read back as 1/250 = 0.004.
  entry(0x829A, 5, 1, 86);
  entry(0x8827, 3, 1, 400);
  // The EXIF IFD ends its chain with next offset 0.
  u32(0);
  u32(1);
  u32(250);
  u16(2);
  // JPEG thumbnail offset 124, where the bytes are appended, then its length; both are counted
  // from the start of the TIFF header.
  entry(0x0201, 4, 1, 124);
  entry(0x0202, 4, 1, uint32_t(thumb.size()));
  u32(0);
  b.insert(b.end(), thumb.begin(), thumb.end());
  return b;
}

// Builds a w x h JPEG whose EXIF carries the given orientation and a 32 x 24 JPEG thumbnail.
Bytes JpegWithExif(int w, int h, int orientation) {
  Bytes jpg = tkfix::TKSceneJPEG(w, h);
  Bytes exif = ExifBlock(orientation, tkfix::TKSceneJPEG(32, 24));
  // APP1 segment: marker, a two-byte length filled in below, then the "Exif" identifier and two
  // zero bytes before the TIFF data.
  Bytes app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), exif.begin(), exif.end());
  // The big-endian segment length counts its own two bytes but not the two marker bytes, hence
  // size minus 2.
  size_t len = app1.size() - 2;
  app1[2] = uint8_t(len >> 8);
  app1[3] = uint8_t(len);
  // Inserted right after the two-byte SOI marker, so APP1 is the first segment a reader meets.
  jpg.insert(jpg.begin() + 2, app1.begin(), app1.end());
  return jpg;
}

// Runs the JPEG reader on an in-memory copy of data; with preview true only the header and
// metadata are read, as the tests below show by an empty bitmap with sizes set. Success is taken
// from the abort flag the reader may raise, not from a return value.
bool ReadJpeg(const Bytes& data, TIEBitmap& bmp, TIOParams& p, bool preview) {
  TMemoryStream ms(data);
  bool aborting = false;
  TProgressRec pr;
  pr.Aborting = &aborting;
  IEReadJpegStream(ms, bmp, p, pr, preview);
  return !aborting;
}

TEST(JpegReader, ReducedScales) {
  const Bytes jpg = tkfix::TKSceneJPEG(1600, 1200, 80);
  struct {
    TIOJPEGScale Scale;
    int LoadW, LoadH, Denom;
  } cases[] = {
      {ioJPEG_AUTOCALC, 400, 300, 4}, {ioJPEG_AUTOCALC, 401, 300, 2},
      {ioJPEG_AUTOCALC, 200, 150, 8}, {ioJPEG_AUTOCALC, 100, 1000, 1},
      {ioJPEG_AUTOCALC, 0, 0, 1},     {ioJPEG_FULLSIZE, 200, 150, 1},
      {ioJPEG_HALF, 0, 0, 2},         {ioJPEG_QUARTER, 0, 0, 4},
      {ioJPEG_EIGHTH, 0, 0, 8},
  };
  // Each case gives the expected divisor. With a requested size, the cases show the largest of 1,
  // 2, 4, 8 whose result still covers that size in both directions: 401 x 300 fails at 4 (400 <
  // 401) and takes 2; 100 x 1000 takes 1, since 1200 / 2 = 600 is short of 1000. Zero sizes and
  // FULLSIZE give 1, and the fixed scales ignore the size.
  for (const auto& c : cases) {
    TIEBitmap bmp;
    TIOParams p;
    p.JPEG_Scale = c.Scale;
    p.LoadToWidth = c.LoadW;
    p.LoadToHeight = c.LoadH;
    ASSERT_TRUE(ReadJpeg(jpg, bmp, p, false));
    EXPECT_EQ(p.JPEG_Scale_Used, c.Denom) << c.LoadW << "x" << c.LoadH;
    // The bitmap is the file's 1600 x 1200 divided by the scale used, e.g. 400 x 300 at 4, while
    // the params keep the caller's requested size unchanged.
    EXPECT_EQ(bmp.Width(), 1600 / c.Denom);
    EXPECT_EQ(bmp.Height(), 1200 / c.Denom);
    EXPECT_EQ(p.Width(), 1600); // the file's size
    EXPECT_EQ(p.LoadToWidth, c.LoadW);
  }
}

TEST(JpegReader, ExifOrientationAndThumbnail) {
  // 120 x 80 with orientation 6, the code the third block shows to be a clockwise quarter turn.
  const Bytes jpg = JpegWithExif(120, 80, 6);
  {
    TIEBitmap bmp;
    TIOParams p;
    p.SetJPEG_GetExifThumbnail(true);
    // Preview with the thumbnail option: no pixels are decoded, yet every EXIF field written by
    // ExifBlock is filled and the 32-pixel-wide thumbnail is decoded into EXIF_Bitmap.
    ASSERT_TRUE(ReadJpeg(jpg, bmp, p, true));
    EXPECT_TRUE(bmp.IsEmpty());
    EXPECT_EQ(p.Width(), 120);
    EXPECT_EQ(p.EXIF_Make, "Maker");
    EXPECT_EQ(p.EXIF_Orientation(), 6);
    EXPECT_DOUBLE_EQ(p.EXIF_ExposureTime, 1.0 / 250);
    EXPECT_EQ(p.EXIF_ISOSpeedRatings[0], 400);
    EXPECT_TRUE(p.EXIF_HasEXIFData);
    ASSERT_TRUE(p.EXIF_Bitmap);
    EXPECT_EQ(p.EXIF_Bitmap->Width(), 32);
  }
  {
    TIEBitmap bmp;
    TIOParams p;
    // A full read without the option leaves the stored orientation unapplied and decodes no
    // thumbnail.
    ASSERT_TRUE(ReadJpeg(jpg, bmp, p, false));
    EXPECT_EQ(bmp.Width(), 120);
    EXPECT_FALSE(p.EXIF_Bitmap);
  }
  {
    TIEBitmap bmp;
    TIOParams p;
    // With orientation adjustment the 120 x 80 image comes out 80 x 120, and the params report the
    // turned width as well.
    p.JPEG_EnableAdjustOrientation = true;
    ASSERT_TRUE(ReadJpeg(jpg, bmp, p, false));
    ASSERT_EQ(bmp.Width(), 80);
    ASSERT_EQ(bmp.Height(), 120);
    EXPECT_EQ(p.Width(), 80);
    // Turned clockwise: the source's top-left (red bar) is now at the top right, the grey
    // ramp's white end (source bottom right) at the bottom left.
    TRGB tr = bmp.GetPixels(79, 0), bl = bmp.GetPixels(0, 119);
    EXPECT_GT(tr.r, 180);
    EXPECT_LT(tr.g, 80);
    EXPECT_GT(bl.r, 200);
    EXPECT_GT(bl.g, 200);
    EXPECT_GT(bl.b, 200);
  }
}

TEST(ExifOrientation, EveryCodeMovesTheCornerPixel) {
  // Source 3 x 2, marker at (0,0). Expected position of the marker after each code.
  struct {
    int Code, W, H, X, Y;
  } cases[] = {{1, 3, 2, 0, 0}, {2, 3, 2, 2, 0}, {3, 3, 2, 2, 1}, {4, 3, 2, 0, 1},
               {5, 2, 3, 0, 0}, {6, 2, 3, 1, 0}, {7, 2, 3, 1, 2}, {8, 2, 3, 0, 2}};
  // Example: code 6 turns 3 x 2 clockwise into 2 x 3 and takes the top-left marker to the
  // top-right corner (1,0); code 8 turns the other way, to the bottom left (0,2); codes 5 to 8
  // swap width and height.
  for (TIEPixelFormat pf : {ie24RGB, ie8g, ie1g}) {
    for (const auto& c : cases) {
      TIEBitmap b(3, 2, pf);
      // Cleared first so that only the marker can match; every other position must read as
      // unmarked.
      b.Fill(0);
      if (pf == ie1g)
        b.SetPixels_ie1g(0, 0, true);
      else if (pf == ie8g)
        b.Pixels_ie8(0, 0) = 200;
      else
        b.Pixels_ie24RGB(0, 0) = CreateRGB(200, 10, 20);
      IEApplyExifOrientation(b, c.Code);
      ASSERT_EQ(b.Width(), c.W) << c.Code;
      ASSERT_EQ(b.Height(), c.H) << c.Code;
      for (int y = 0; y < c.H; ++y)
        for (int x = 0; x < c.W; ++x) {
          // The marker test follows the format: a set bit, grey 200, or red 200.
          bool marked = pf == ie1g   ? b.Pixels_ie1g(x, y)
                        : pf == ie8g ? b.Pixels_ie8(x, y) == 200
                                     : b.Pixels_ie24RGB(x, y).r == 200;
          EXPECT_EQ(marked, x == c.X && y == c.Y)
              << "code " << c.Code << " format " << int(pf) << " at " << x << "," << y;
        }
    }
  }
}

// Files written by ImageMagick: size, pixel format and two pixels (red background, blue dot).
TEST(IndependentFiles, PngAndTiffVariants) {
  // Skipped without ImageMagick, since every file in this test is written by it.
  if (!tktest::HaveProgram("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick not installed";
  tktest::TempDir dir;
  struct {
    const char* Name;
    const char* Args;
    TIEPixelFormat Format;
    bool Alpha;
    bool Native;
  } cases[] = {
      {"rgb.png", "PNG24:", ie24RGB, false, false},
      {"rgba.png", "-alpha set -channel A -evaluate set 50% +channel PNG32:", ie24RGB, true, false},
      {"pal.png", "PNG8:", ie24RGB, false, false},
      {"rgb16.png", "-depth 16 PNG48:", ie48RGB, false, true},
      {"rgb16as8.png", "-depth 16 PNG48:", ie24RGB, false, false},
      {"inter.png", "-interlace PNG PNG24:", ie24RGB, false, false},
      {"inter-rgba.png", "-alpha set -interlace PNG PNG32:", ie24RGB, true, false},
      {"inter16.png", "-interlace PNG -depth 16 PNG48:", ie48RGB, false, true},
      {"grey.png", "-colorspace Gray -depth 8 -define png:color-type=0 PNG:", ie8g, false, false},
      {"rgb.tif", "-compress None TIFF:", ie24RGB, false, false},
      {"lzw.tif", "-compress LZW TIFF:", ie24RGB, false, false},
      {"zip.tif", "-compress Zip TIFF:", ie24RGB, false, false},
      {"rgba.tif", "-alpha set TIFF:", ie24RGB, true, false},
      {"tiled.tif", "-define tiff:tile-geometry=16x16 -compress LZW TIFF:", ie24RGB, false, false},
      {"strips1.tif", "-define tiff:rows-per-strip=1 -alpha set TIFF:", ie24RGB, true, false},
      {"grey.tif", "-colorspace Gray -depth 8 -compress None TIFF:", ie8g, false, false},
      {"bw.tif", "-monochrome -compress Group4 TIFF:", ie1g, false, false},
  };
  for (const auto& c : cases) {
    std::string file = dir.File(c.Name);
    // A 9 x 7 red image with one blue pixel at (3,2); the case's options and output prefix are
    // appended before the path, so the format comes from the prefix, not from the file name.
    std::string cmd = std::string("/usr/bin/convert -size 9x7 xc:'rgb(255,0,0)' -fill "
                                  "'rgb(0,0,255)' -draw 'point 3,2' -alpha off -depth 8 ") +
                      c.Args + file;
    // The grey and one-bit cases use a white image with a black dot instead, so they expect 255 or
    // a set bit at (0,0) and 0 or a clear bit at the dot.
    if (std::string(c.Name) == "bw.tif" || std::string(c.Name) == "grey.png" ||
        std::string(c.Name) == "grey.tif")
      cmd = std::string("/usr/bin/convert -size 9x7 xc:white -fill black -draw 'point 3,2' -alpha "
                        "off -depth 8 ") +
            c.Args + file;
    ASSERT_EQ(tktest::RunCommand(cmd), 0) << cmd;
    TImageIO io;
    // Only with NativePixelFormat does a 16-bit PNG stay 48-bit; rgb16as8.png is the same kind of
    // file read without it and comes back 24-bit.
    io.Params().NativePixelFormat = c.Native;
    ASSERT_TRUE(io.LoadFromFile(file, true)) << c.Name;
    TIEBitmap& b = *io.IEBitmap();
    EXPECT_EQ(b.Width(), 9) << c.Name;
    EXPECT_EQ(b.Height(), 7) << c.Name;
    EXPECT_EQ(b.PixelFormat(), c.Format) << c.Name;
    EXPECT_EQ(b.HasAlphaChannel(), c.Alpha) << c.Name;
    if (c.Format == ie24RGB) {
      EXPECT_EQ(b.Pixels_ie24RGB(0, 0), CreateRGB(255, 0, 0)) << c.Name;
      EXPECT_EQ(b.Pixels_ie24RGB(3, 2), CreateRGB(0, 0, 255)) << c.Name;
    } else if (c.Format == ie48RGB) {
      EXPECT_EQ(b.Pixels_ie48RGB(0, 0), (TRGB48{65535, 0, 0})) << c.Name;
      EXPECT_EQ(b.Pixels_ie48RGB(3, 2), (TRGB48{0, 0, 65535})) << c.Name;
    } else if (c.Format == ie8g) {
      EXPECT_EQ(b.Pixels_ie8(0, 0), 255) << c.Name;
      EXPECT_EQ(b.Pixels_ie8(3, 2), 0) << c.Name;
    } else {
      EXPECT_TRUE(b.Pixels_ie1g(0, 0)) << c.Name;
      EXPECT_FALSE(b.Pixels_ie1g(3, 2)) << c.Name;
    }
    if (c.Alpha) {
      // Only rgba.png is set to 50% alpha, which reads back as 128 within 1 since 127.5 may round
      // either way; the other alpha cases are opaque.
      const int expected = std::string(c.Name) == "rgba.png" ? 128 : 255;
      EXPECT_NEAR(b.AlphaChannel()->Pixels_ie8(0, 0), expected, 1);
    }
  }
}

TEST(IndependentFiles, TiffExifDirectory) {
  // Needs both tools: ImageMagick writes the TIFF and exiftool adds the EXIF directory to it.
  if (!tktest::HaveProgram("/usr/bin/convert") || !tktest::HaveProgram("exiftool"))
    GTEST_SKIP() << "ImageMagick or exiftool not installed";
  tktest::TempDir dir;
  std::string f = dir.File("e.tif");
  ASSERT_EQ(tktest::RunCommand("/usr/bin/convert -size 4x4 xc:gray TIFF:" + f), 0);
  ASSERT_EQ(tktest::RunCommand(
                "exiftool -q -overwrite_original -Make=Acme -Model=Box -ExposureTime=1/100 "
                "-FNumber=4 -ISO=800 -DateTimeOriginal='2020:01:02 03:04:05' " +
                f),
            0);
  TImageIO io;
  // Reads the header and EXIF fields only, which is why the bitmap is checked to stay empty at the
  // end.
  ASSERT_TRUE(io.ParamsFromFile(f, true));
  const TIOParams& p = io.Params();
  EXPECT_EQ(p.FileType, ioTIFF);
  EXPECT_EQ(p.Width(), 4);
  EXPECT_EQ(p.EXIF_Make, "Acme");
  EXPECT_EQ(p.EXIF_Model, "Box");
  // The rational 1/100 reads back as 0.01.
  EXPECT_DOUBLE_EQ(p.EXIF_ExposureTime, 0.01);
  EXPECT_DOUBLE_EQ(p.EXIF_FNumber, 4);
  EXPECT_EQ(p.EXIF_ISOSpeedRatings[0], 800);
  EXPECT_EQ(p.EXIF_DateTimeOriginal, "2020:01:02 03:04:05");
  EXPECT_TRUE(io.IEBitmap()->IsEmpty());
}

TEST(HostileHeaders, SizesBeyondTheDataAreRefusedBeforeAllocating) {
  // A JPEG whose frame header claims 60000 x 60000 pixels in a few hundred bytes.
  Bytes jpg = tkfix::TKSceneJPEG(16, 16);
  // Finds the SOF0 marker (FF C0); after it come a two-byte length and one precision byte, then
  // height at +5 and width at +7, both big-endian. The bound keeps i + 8 inside the buffer.
  for (size_t i = 2; i + 8 < jpg.size(); ++i) {
    if (jpg[i] == 0xFF && jpg[i + 1] == 0xC0) {
      // 0xEA60 is 60000, written as both height and width.
      jpg[i + 5] = 0xEA;
      jpg[i + 6] = 0x60;
      jpg[i + 7] = 0xEA;
      jpg[i + 8] = 0x60;
      break;
    }
  }
  TIEBitmap bmp;
  TIOParams p;
  // A full read must fail through the abort flag and leave the bitmap unallocated.
  EXPECT_FALSE(ReadJpeg(jpg, bmp, p, false));
  EXPECT_TRUE(bmp.IsEmpty());
  EXPECT_TRUE(ReadJpeg(jpg, bmp, p, true)); // the header itself is readable
  // The preview reports the claimed size without allocating pixels for it.
  EXPECT_EQ(p.Width(), 60000);

  // A PNG whose header (with a valid checksum) claims 50000 x 50000 pixels.
  Bytes png = {0x89, 'P', 'N', 'G',  '\r', '\n', 0x1a, '\n', 0,    0, 0, 13, 'I', 'H', 'D',
               'R',  0,   0,   0xC3, 0x50, 0,    0,    0xC3, 0x50, 8, 2, 0,  0,   0};
  // IHDR holds width and height 0xC350 = 50000 each, bit depth 8 and colour type 2; the chunk CRC
  // covers the 4 type bytes and 13 data bytes starting at offset 12 and is appended big-endian.
  uLong crc = crc32(0, png.data() + 12, 17);
  for (int i = 3; i >= 0; --i) png.push_back(uint8_t(crc >> (8 * i)));
  // 64 zero bytes follow the header, so the stream does not end right after IHDR.
  png.resize(png.size() + 64, 0);
  TMemoryStream ms(png);
  bool aborting = false;
  TProgressRec pr;
  pr.Aborting = &aborting;
  TIEBitmap b2;
  TIOParams p2;
  // The PNG reader is called directly; its only result is the abort flag it raises.
  IEReadPNGStream(ms, b2, p2, pr, false);
  EXPECT_TRUE(aborting);
  EXPECT_TRUE(b2.IsEmpty());
}

} // namespace
