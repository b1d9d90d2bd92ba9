// The TIFF writer: the layout reconciliation, strips, tags and rows, read back by libtiff (every
// pixel decoded and compared with the source), plus the abort, insertion and image-less modes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "imageio/iebitmap.h"
#include "imageio/ioparams.h"
#include "writers/tiffifd.h"
#include "writers/tiffilt.h"
#include "writertest.h"

namespace {

using wt::TiffImage;

// A photograph-like 24-bit image: gradients with noise.
std::unique_ptr<TIEBitmap> Photo(int w, int h, uint32_t seed = 1) {
  // Each row runs red from 0 at the left edge to 255 at the right, and green from 0 at the top to
  // 255 at the bottom. std::max(1, w - 1) keeps a width or height of 1 from dividing by zero. Blue
  // adds up to 15 of noise from the seeded generator and wraps through the mask, so the same seed
  // gives the same pixels on every run.
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y) {
    TRGB* r = reinterpret_cast<TRGB*>(b->GetScanLine(y));
    for (int x = 0; x < w; ++x)
      r[x] = CreateRGB(uint8_t(x * 255 / std::max(1, w - 1)), uint8_t(y * 255 / std::max(1, h - 1)),
                       uint8_t((x + y + int(rng() % 16)) & 0xFF));
  }
  return b;
}

// An image of the given colours in irregular blocks.
std::unique_ptr<TIEBitmap> FewColours(int w, int h, const std::vector<TRGB>& cols) {
  // The colour index mixes column, row and their product so that the blocks come out irregular;
  // for example, x = 6, y = 4 gives (2 + 2 + 3) % size. cols must not be empty, because the index
  // is taken modulo its size.
  auto b = std::make_unique<TIEBitmap>(w, h, ie24RGB);
  for (int y = 0; y < h; ++y) {
    TRGB* r = reinterpret_cast<TRGB*>(b->GetScanLine(y));
    for (int x = 0; x < w; ++x) r[x] = cols[size_t((x / 3 + y / 2 + x * y / 7) % int(cols.size()))];
  }
  return b;
}

// Outcome of one save: the writer's return value, the abort flag the writer sets through the
// progress record, the bytes it wrote, and the path of their copy on disk for libtiff and outside
// tools to read.
struct Saved {
  int result = 0;
  bool aborted = false;
  std::vector<uint8_t> bytes;
  std::string file;
};

// Writes bmp as a new file (false: no insertion) into a memory stream, then copies the bytes to a
// file in dir. Repeated calls with the default name overwrite the same file, so each test reads a
// file before its next save.
Saved Save(tktest::TempDir& dir, TIEBitmap* bmp, TIOParams& p, const std::string& name = "t.tif") {
  Saved s;
  TMemoryStream ms;
  TProgressRec prog;
  prog.Aborting = &s.aborted;
  s.result = TIFFWriteStream(ms, false, bmp, p, prog);
  s.bytes = ms.Data();
  s.file = dir.File(name);
  tktest::WriteFileBytes(s.file, s.bytes);
  return s;
}

// Parses the first directory, whose offset is the little-endian 32-bit value at byte 4, straight
// after the byte-order mark and the 42.
std::map<uint16_t, wt::RawEntry> MainIFD(const std::vector<uint8_t>& b) {
  return wt::ParseIFD(b, wt::LE32(b, 4));
}

// Expected decoded rows of an ie24RGB image as R, G, B (and the alpha plane when asked).
std::vector<uint8_t> RGBRows(TIEBitmap& b, bool alpha = false) {
  // Interleaves the expected samples as R, G, B per pixel, or R, G, B, A with alpha, in the chunky
  // order the reader returns. Asking for alpha needs an image that has an alpha channel.
  std::vector<uint8_t> v;
  for (int y = 0; y < b.Height(); ++y) {
    const TRGB* r = reinterpret_cast<const TRGB*>(b.GetScanLine(y));
    const uint8_t* a = alpha ? b.AlphaChannel()->GetScanLine(y) : nullptr;
    for (int x = 0; x < b.Width(); ++x) {
      v.insert(v.end(), {r[x].r, r[x].g, r[x].b});
      if (a) v.push_back(a[x]);
    }
  }
  return v;
}

TEST(TiffWriter, DefaultSaveOf1000x800) {
  tktest::TempDir dir;
  auto bmp = Photo(1000, 800);
  TIOParams p;
  Saved s = Save(dir, bmp.get(), p);
  ASSERT_FALSE(s.aborted);
  EXPECT_EQ(s.result, 1);
  const auto& b = s.bytes;
  ASSERT_GE(b.size(), 8u);
  EXPECT_EQ(b[0], 'I');
  EXPECT_EQ(b[1], 'I');
  EXPECT_EQ(wt::LE16(b, 2), 42);
  uint32_t ifd = wt::LE32(b, 4);
  auto m = MainIFD(b);
  // The directory is a 2-byte entry count, 12 bytes per entry and a 4-byte next offset. Because it
  // ends the file, all strip data and out-of-line values must come before it.
  EXPECT_EQ(ifd + 2 + 12 * m.size() + 4, b.size()) << "the directory is the last thing in the file";
  EXPECT_EQ(ifd % 2, 0u);
  EXPECT_EQ(m[258].type, 3);
  EXPECT_EQ(m[258].count, 3u);
  // BitsPerSample holds three SHORTs, 6 bytes, which is too many for the entry, so the values are
  // read through its offset.
  EXPECT_EQ(wt::ShortValues(b, m[258]), (std::vector<uint16_t>{8, 8, 8}));
  EXPECT_EQ(m[259].value, 1u);
  EXPECT_EQ(m[262].value, 2u);
  EXPECT_EQ(m[277].value, 3u);
  // 1000 pixels times 3 bytes make 3000-byte rows. 200 rows per strip give 800 / 200 = 4 strips of
  // 600000 bytes each, as the next lines check.
  EXPECT_EQ(m[278].value, 200u);
  EXPECT_EQ(m[273].count, 4u);
  EXPECT_EQ(m[279].count, 4u);
  EXPECT_EQ(wt::LongValues(b, m[279]), (std::vector<uint32_t>{600000, 600000, 600000, 600000}));
  EXPECT_EQ(m[282].type, 5);
  // X resolution is the RATIONAL 300/1: the numerator and the denominator sit 4 bytes apart at the
  // value's offset.
  EXPECT_EQ(wt::LE32(b, m[282].value), 300u);
  EXPECT_EQ(wt::LE32(b, m[282].value + 4), 1u);
  EXPECT_EQ(wt::LE32(b, m[283].value), 300u);
  EXPECT_EQ(m[296].value, 2u);
  // The subfile-type tag is written with 0 even for a single plain image.
  EXPECT_EQ(m.count(254), 1u);
  EXPECT_EQ(m[254].value, 0u);
  // With no request for them, there are no predictor, page number, document name or page name
  // tags.
  for (uint16_t absent : {317, 297, 269, 285}) EXPECT_EQ(m.count(absent), 0u) << absent;
  for (const auto& [tag, e] : m) {
    // Byte size of the value: SHORT 2, RATIONAL 8, LONG 4, and one for the other types. A value
    // over 4 bytes does not fit in the entry, lives at an offset, and that offset must be even.
    if (uint64_t(e.count) * (e.type == 3 ? 2 : e.type == 5 ? 8 : e.type == 4 ? 4 : 1) > 4) {
      EXPECT_EQ(e.value % 2, 0u) << "out-of-line value of tag " << tag << " at an odd position";
    }
  }
  // The default record writes uncompressed strips, so libtiff's decoded pixels must equal the
  // source exactly.
  TiffImage img = wt::ReadTiff(s.file);
  ASSERT_TRUE(img.ok) << img.error;
  EXPECT_EQ(img.w, 1000u);
  EXPECT_EQ(img.h, 800u);
  EXPECT_EQ(img.data, RGBRows(*bmp));
  // The record keeps what was written.
  EXPECT_EQ(p.BitsPerSample, 8);
  EXPECT_EQ(p.SamplesPerPixel, 3);
  EXPECT_EQ(p.TIFF_PhotometInterpret, ioTIFF_RGB);
}

// Every compression of the colour, grey, 16-bit and float paths, decoded by libtiff.
TEST(TiffWriter, LosslessPathsDecodeToTheSourcePixels) {
  // One row of the table holds how to build the source, how to set the request, the tag values
  // libtiff must report after the save, and how to derive the expected decoded bytes from the
  // source.
  struct Case {
    const char* name;
    std::function<std::unique_ptr<TIEBitmap>()> make;
    std::function<void(TIOParams&)> set;
    uint16_t comp, photometric, spp, bps, predictor;
    std::function<std::vector<uint8_t>(TIEBitmap&)> expect;
  };
  auto rgb = [](TIEBitmap& b) { return RGBRows(b); };
  auto rgba = [](TIEBitmap& b) { return RGBRows(b, true); };
  // n is the row length in bytes from the width and bit count, so any padding at the end of a
  // scanline is left out; a 40-pixel 16-bit grey row gives 80 bytes.
  auto raw = [](TIEBitmap& b) { // the buffer's own bytes, row by row
    std::vector<uint8_t> v;
    int64_t n = int64_t(b.Width()) * b.BitCount() / 8;
    for (int y = 0; y < b.Height(); ++y) v.insert(v.end(), b.GetScanLine(y), b.GetScanLine(y) + n);
    return v;
  };
  // Alpha ramps with x and y, so neighbouring pixels differ; at x = 60, y = 36 the value 276 wraps
  // to 20 in uint8_t.
  auto withAlpha = [] {
    auto b = Photo(61, 37, 5);
    TIEBitmap* a = b->AlphaChannel();
    for (int y = 0; y < 37; ++y)
      for (int x = 0; x < 61; ++x) a->GetScanLine(y)[x] = uint8_t(x * 4 + y);
    return b;
  };
  auto grey8 = [] {
    auto b = std::make_unique<TIEBitmap>(53, 29, ie8g);
    for (int y = 0; y < 29; ++y)
      for (int x = 0; x < 53; ++x) b->GetScanLine(y)[x] = uint8_t(x * 5 + y * 3);
    return b;
  };
  auto grey16 = [] {
    auto b = std::make_unique<TIEBitmap>(40, 20, ie16g);
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 40; ++x)
        reinterpret_cast<uint16_t*>(b->GetScanLine(y))[x] = uint16_t(x * 1601 + y * 7);
    return b;
  };
  auto rgb48 = [] {
    auto b = std::make_unique<TIEBitmap>(45, 23, ie48RGB);
    for (int y = 0; y < 23; ++y)
      for (int x = 0; x < 45; ++x)
        b->Pixels_ie48RGB(x, y) = TRGB48{uint16_t(x * 1400), uint16_t(y * 2800), uint16_t(x * y)};
    return b;
  };
  auto flt = [] {
    auto b = std::make_unique<TIEBitmap>(17, 9, ie32f);
    for (int y = 0; y < 9; ++y)
      for (int x = 0; x < 17; ++x) b->Pixels_ie32f(x, y) = float(x) / 17.0f + float(y) * 0.01f;
    return b;
  };
  auto cmyk = [] {
    auto b = std::make_unique<TIEBitmap>(30, 11, ieCMYK);
    for (int y = 0; y < 11; ++y)
      for (int x = 0; x < 30; ++x)
        b->Pixels_ieCMYK(x, y) = TCMYK{uint8_t(x * 8), uint8_t(y * 20), uint8_t(x + y), 40};
    return b;
  };
  // Expected data for the CMYK case: every byte of the bitmap's rows inverted, so a K of 40 in the
  // bitmap is expected as 215.
  auto inverted = [raw](TIEBitmap& b) {
    auto v = raw(b);
    for (auto& c : v) c = uint8_t(255 - c);
    return v;
  };
  auto photo = [] { return Photo(97, 41, 9); };
  auto rgb48a = [rgb48] {
    auto b = rgb48();
    TIEBitmap* a = b->AlphaChannel();
    for (int y = 0; y < b->Height(); ++y)
      for (int x = 0; x < b->Width(); ++x) a->GetScanLine(y)[x] = uint8_t(x + y);
    return b;
  };
  // Builds 16-bit RGBA samples. The 8-bit alpha times 257 spreads 0..255 over 0..65535 (255 * 257
  // = 65535). The bytes are taken from the uint16_t array in host order.
  auto rgba48 = [](TIEBitmap& b) { // 16-bit alpha sample: a * 257
    std::vector<uint8_t> v;
    for (int y = 0; y < b.Height(); ++y)
      for (int x = 0; x < b.Width(); ++x) {
        TRGB48 c = b.Pixels_ie48RGB(x, y);
        uint16_t w[4] = {c.r, c.g, c.b, uint16_t(b.AlphaChannel()->GetScanLine(y)[x] * 257)};
        const uint8_t* p = reinterpret_cast<const uint8_t*>(w);
        v.insert(v.end(), p, p + 8);
      }
    return v;
  };
  // comp returns a setter that changes only the compression and leaves the rest of the record at
  // its defaults. grey1 also asks for one 8-bit sample per pixel.
  auto comp = [](TIOTIFFCompression c) { return [c](TIOParams& p) { p.TIFF_Compression = c; }; };
  auto grey1 = [](TIOTIFFCompression c) {
    return [c](TIOParams& p) {
      p.TIFF_Compression = c;
      p.BitsPerSample = 8;
      p.SamplesPerPixel = 1;
    };
  };
  // Columns: compression, photometric, samples per pixel, bits per sample and predictor. Only
  // 8-bit RGB with LZW gets predictor 2. Zip and deflate requests write the same code, a zip level
  // of 7 still writes deflate, and an unknown compression falls back to none. RGBA with zip keeps
  // three samples and drops alpha. A 16-bit RGB source keeps its layout despite a request for one
  // 8-bit palette sample. With only compression set, 8-bit grey stays one 8-bit grey sample.
  const Case cases[] = {
      {"rgb none", photo, comp(ioTIFF_UNCOMPRESSED), 1, 2, 3, 8, 1, rgb},
      {"rgb lzw", photo, comp(ioTIFF_LZW), 5, 2, 3, 8, 2, rgb},
      {"rgb packbits", photo, comp(ioTIFF_PACKBITS), 32773, 2, 3, 8, 1, rgb},
      {"rgb zip", photo, comp(ioTIFF_ZIP), 32946, 2, 3, 8, 1, rgb},
      {"rgb deflate", photo, comp(ioTIFF_DEFLATE), 32946, 2, 3, 8, 1, rgb},
      {"rgb zip level out of range", photo,
       [](TIOParams& p) {
         p.TIFF_Compression = ioTIFF_ZIP;
         p.TIFF_ZIPCompression = 7;
       },
       32946, 2, 3, 8, 1, rgb},
      {"rgb unknown", photo, comp(ioTIFF_UNKNOWN), 1, 2, 3, 8, 1, rgb},
      {"rgba none", withAlpha, comp(ioTIFF_UNCOMPRESSED), 1, 2, 4, 8, 1, rgba},
      {"rgba lzw", withAlpha, comp(ioTIFF_LZW), 5, 2, 4, 8, 1, rgba},
      {"rgba packbits", withAlpha, comp(ioTIFF_PACKBITS), 32773, 2, 4, 8, 1, rgba},
      {"rgba zip drops alpha", withAlpha, comp(ioTIFF_ZIP), 32946, 2, 3, 8, 1, rgb},
      {"grey8 none", grey8, grey1(ioTIFF_UNCOMPRESSED), 1, 1, 1, 8, 1, raw},
      {"grey8 lzw", grey8, grey1(ioTIFF_LZW), 5, 1, 1, 8, 1, raw},
      {"grey8 default record", grey8, comp(ioTIFF_PACKBITS), 32773, 1, 1, 8, 1, raw},
      {"grey16 zip", grey16,
       [](TIOParams& p) {
         p.TIFF_Compression = ioTIFF_ZIP;
         p.BitsPerSample = 16;
         p.SamplesPerPixel = 1;
       },
       32946, 1, 1, 16, 1, raw},
      {"rgb48 none", rgb48, comp(ioTIFF_UNCOMPRESSED), 1, 2, 3, 16, 1, raw},
      {"rgb48 lzw", rgb48,
       [](TIOParams& p) {
         p.TIFF_Compression = ioTIFF_LZW;
         p.BitsPerSample = 8;
         p.SamplesPerPixel = 1;
         p.TIFF_PhotometInterpret = ioTIFF_RGBPALETTE;
       },
       5, 2, 3, 16, 1, raw},
      {"float packbits", flt, comp(ioTIFF_PACKBITS), 32773, 1, 1, 32, 1, raw},
      {"cmyk lzw", cmyk, comp(ioTIFF_LZW), 5, 5, 4, 8, 1, inverted},
      {"rgb48 with alpha", rgb48a, comp(ioTIFF_PACKBITS), 32773, 2, 4, 16, 1, rgba48},
  };
  tktest::TempDir dir;
  for (const auto& c : cases) {
    auto bmp = c.make();
    TIOParams p;
    // The record is filled before the save. Afterwards BitsPerSample holds what the writer
    // actually wrote, which the end of the loop checks.
    c.set(p);
    Saved s = Save(dir, bmp.get(), p);
    ASSERT_FALSE(s.aborted) << c.name;
    TiffImage img = wt::ReadTiff(s.file);
    ASSERT_TRUE(img.ok) << c.name << ": " << img.error;
    EXPECT_EQ(img.compression, c.comp) << c.name;
    EXPECT_EQ(img.photometric, c.photometric) << c.name;
    EXPECT_EQ(img.spp, c.spp) << c.name;
    EXPECT_EQ(img.bps, c.bps) << c.name;
    EXPECT_EQ(img.predictor, c.predictor) << c.name;
    // 32-bit samples must also be flagged as IEEE floats, since the float case stores 4-byte
    // floats and not integers.
    if (c.bps == 32) {
      EXPECT_EQ(img.sampleformat, SAMPLEFORMAT_IEEEFP) << c.name;
    }
    EXPECT_EQ(img.data, c.expect(*bmp)) << c.name;
    EXPECT_EQ(p.BitsPerSample, c.bps) << c.name;
  }
}

// Sets the number of deflate compressing threads for the scope.
class TCompressionThreads {
public:
  // Saves the global before changing it so the destructor can restore it. The destructor also runs
  // when an ASSERT returns early from a test.
  explicit TCompressionThreads(int N) : fSaved(IEGlobalSettings().CompressionThreads) {
    IEGlobalSettings().CompressionThreads = N;
  }
  ~TCompressionThreads() { IEGlobalSettings().CompressionThreads = fSaved; }

private:
  int fSaved;
};

// Deflate strips are compressed by a pool of threads and written back in strip order: the file
// is the same bytes whatever the thread count, also with more strips than the pool has slots, an
// uneven last strip and each compression level.
TEST(TiffWriter, DeflateStripsAreTheSameBytesOnAnyNumberOfThreads) {
  tktest::TempDir dir;
  auto bmp = Photo(97, 203, 7);
  // Each level is saved with 1, 2, 3 and 8 threads. The single-thread save is decoded by libtiff
  // and kept as the reference bytes for the other thread counts.
  for (int level : {0, 1, 2}) {
    std::vector<uint8_t> one;
    for (int threads : {1, 2, 3, 8}) {
      // Scoped inside the inner loop, so each save runs with its own thread count and the old
      // setting returns before the next one.
      TCompressionThreads t(threads);
      TIOParams p;
      p.TIFF_Compression = ioTIFF_ZIP;
      p.TIFF_ZIPCompression = level;
      p.TIFF_StripCount = 23; // 8 rows a strip: 26 strips, the last of 3 rows
      Saved s = Save(dir, bmp.get(), p);
      ASSERT_FALSE(s.aborted);
      if (threads == 1) {
        one = s.bytes;
        TiffImage img = wt::ReadTiff(s.file);
        ASSERT_TRUE(img.ok) << img.error;
        EXPECT_EQ(img.strips, 26u);
        EXPECT_EQ(img.data, RGBRows(*bmp)) << "level " << level;
      } else {
        // Byte-for-byte equality means every strip lands in order and at the same offset, however
        // the pool finishes them.
        EXPECT_EQ(s.bytes, one) << "level " << level << ", " << threads << " threads";
      }
    }
  }
}

// A write failure or an abort while strips are out in the pool stops the save without a
// directory, and the pool winds down (no hang, no leak).
TEST(TiffWriter, DeflatePoolStopsOnWriteFailureAndAbort) {
  TCompressionThreads t(3);
  auto bmp = Photo(200, 400, 9);
  TIOParams p;
  p.TIFF_Compression = ioTIFF_ZIP;
  // 200 x 400 x 3 = 240000 image bytes in 50 strips, more strips than 3 threads hold at once.
  p.TIFF_StripCount = 50;
  {
    // The stream takes only 30000 bytes, so a write fails while strips are still out in the pool;
    // the writer reports the failure by setting the abort flag.
    TLimitedStream ls(30000);
    bool aborted = false;
    TProgressRec prog;
    prog.Aborting = &aborted;
    TIFFWriteStream(ls, false, bmp.get(), p, prog);
    EXPECT_TRUE(aborted);
    ASSERT_GE(ls.Data().size(), 8u);
    // A zero first-directory offset in the header means the save stopped before any directory was
    // linked.
    EXPECT_EQ(wt::LE32(ls.Data(), 4), 0u);
  }
  {
    bool aborted = false;
    TProgressRec prog;
    prog.Aborting = &aborted;
    // Aborts once progress reaches 40 percent; the flag must be noticed between strips so that the
    // pool stops.
    prog.OnProgress = [&](void*, int per) {
      if (per >= 40) aborted = true;
    };
    TMemoryStream ms;
    TIFFWriteStream(ms, false, bmp.get(), p, prog);
    EXPECT_TRUE(aborted);
    EXPECT_EQ(wt::LE32(ms.Data(), 4), 0u);
  }
}

// Palette and one-bit output: indices mapped through the written colour map give the source.
TEST(TiffWriter, PaletteAndOneBitOutput) {
  tktest::TempDir dir;
  const std::vector<TRGB> four = {CreateRGB(200, 10, 10), CreateRGB(10, 200, 10),
                                  CreateRGB(10, 10, 200), CreateRGB(250, 250, 0)};
  struct Case {
    const char* name;
    int bps;
    TIOTIFFCompression comp;
    uint16_t expectComp;
  } cases[] = {{"8-bit palette none", 8, ioTIFF_UNCOMPRESSED, 1},
               {"8-bit palette lzw", 8, ioTIFF_LZW, 5},
               {"4-bit palette packbits", 4, ioTIFF_PACKBITS, 32773},
               {"2-bit palette zip", 2, ioTIFF_ZIP, 32946},
               {"8-bit palette g4 falls back", 8, ioTIFF_G4FAX, 1}};
  // Each case fills 77 x 31 pixels with four colours, few enough for every requested depth down to
  // 2 bits, which gives 4 entries. The G4 request on an 8-bit palette is expected to be written
  // uncompressed.
  for (const auto& c : cases) {
    auto bmp = FewColours(77, 31, four);
    TIOParams p;
    p.BitsPerSample = c.bps;
    p.SamplesPerPixel = 1;
    p.TIFF_Compression = c.comp;
    Saved s = Save(dir, bmp.get(), p);
    TiffImage img = wt::ReadTiff(s.file);
    ASSERT_TRUE(img.ok) << c.name << ": " << img.error;
    EXPECT_EQ(img.photometric, PHOTOMETRIC_PALETTE) << c.name;
    EXPECT_EQ(img.compression, c.expectComp) << c.name;
    EXPECT_EQ(img.bps, c.bps) << c.name;
    // The colour map has one entry per possible index, 2 to the power bps: 256, 16 or 4.
    ASSERT_EQ(img.cmap[0].size(), size_t(1) << c.bps);
    bool same = true;
    for (int y = 0; y < 31 && same; ++y)
      for (int x = 0; x < 77; ++x) {
        // Pixels are packed most significant bit first, and pixel x starts at bit x * bps. With 4
        // bits, pixel 1 starts at bit 4 and is shifted by 8 - 4 - 4 = 0, giving the low nibble of
        // byte 0.
        int bit = x * c.bps;
        int idx = (img.Row(uint32_t(y))[bit / 8] >> (8 - c.bps - bit % 8)) & ((1 << c.bps) - 1);
        TRGB want = bmp->Pixels_ie24RGB(x, y);
        // Colour map entries are 16-bit, each 8-bit component v stored as v * 257. The first
        // mismatch ends both the row and the outer loop.
        if (img.cmap[0][size_t(idx)] != want.r * 257 || img.cmap[1][size_t(idx)] != want.g * 257 ||
            img.cmap[2][size_t(idx)] != want.b * 257) {
          same = false;
          ADD_FAILURE() << c.name << " pixel " << x << "," << y;
          break;
        }
      }
  }
}

TEST(TiffWriter, TwoColourOneBitWithEveryFaxCode) {
  tktest::TempDir dir;
  const TRGB dark = CreateRGB(20, 30, 90), light = CreateRGB(240, 230, 200);
  // Three list entries over two colours put the dark colour in every third block; pixel (3, 0) has
  // index (1 + 0 + 0) % 3 = 1, dark, which the end of the test checks.
  auto bmp = FewColours(203, 58, {light, dark, light});
  struct Case {
    const char* name;
    TIOTIFFCompression comp;
    int fill;
    uint16_t expectComp, expectPI;
  } cases[] = {{"none", ioTIFF_UNCOMPRESSED, 1, 1, 1},
               {"packbits", ioTIFF_PACKBITS, 1, 32773, 1},
               {"lzw", ioTIFF_LZW, 1, 5, 1},
               {"mh", ioTIFF_CCITT1D, 1, 2, 0},
               {"g3 1d", ioTIFF_G3FAX1D, 1, 3, 0},
               {"g3 2d", ioTIFF_G3FAX2D, 1, 3, 0},
               {"g4", ioTIFF_G4FAX, 1, 4, 0},
               {"g4 fill 2", ioTIFF_G4FAX, 2, 4, 0},
               {"g3 2d fill 2", ioTIFF_G3FAX2D, 2, 3, 0}};
  // Fax codes (MH, G3 1D and 2D, G4) must come out WhiteIsZero (0), and the other codes
  // BlackIsZero (1). Fill order 2 is tried on G3 2D and G4, and the decoded bits must be the same
  // as with fill order 1.
  for (const auto& c : cases) {
    TIOParams p;
    p.BitsPerSample = 1;
    p.SamplesPerPixel = 1;
    p.TIFF_Compression = c.comp;
    p.TIFF_FillOrder = c.fill;
    p.TIFF_StripCount = 3; // several strips, each with its own code stream
    Saved s = Save(dir, bmp.get(), p);
    TiffImage img = wt::ReadTiff(s.file);
    ASSERT_TRUE(img.ok) << c.name << ": " << img.error;
    EXPECT_EQ(img.compression, c.expectComp) << c.name;
    EXPECT_EQ(img.photometric, c.expectPI) << c.name;
    EXPECT_EQ(img.bps, 1) << c.name;
    EXPECT_EQ(img.strips, 4u) << c.name; // 19 rows per strip: 19, 19, 19 and 1
    // Each fax code has its own options field and only that one (libtiff calls the other an
    // unknown field).
    const auto ifd = MainIFD(s.bytes);
    // T4Options (292) appears only with G3 and T6Options (293) only with G4; MH and the non-fax
    // codes have neither.
    EXPECT_EQ(ifd.count(292), c.expectComp == 3 ? 1u : 0u) << c.name;
    EXPECT_EQ(ifd.count(293), c.expectComp == 4 ? 1u : 0u) << c.name;
    for (int y = 0; y < 58; ++y)
      for (int x = 0; x < 203; ++x) {
        // Decoded rows are one bit per pixel, most significant bit first.
        bool bit = (img.Row(uint32_t(y))[x / 8] >> (7 - x % 8)) & 1;
        bool isDark = bmp->Pixels_ie24RGB(x, y) == dark;
        // BlackIsZero: the darker colour is 0; WhiteIsZero (fax): the darker colour is 1.
        ASSERT_EQ(bit, c.expectPI == 0 ? isDark : !isDark) << c.name << " " << x << "," << y;
      }
    // The record reports BlackIsZero after every case, even after the fax codes wrote WhiteIsZero.
    EXPECT_EQ(p.TIFF_PhotometInterpret, ioTIFF_BLACKISZERO) << c.name;
  }
  // The caller's image is untouched by the inversion of the fax paths.
  EXPECT_EQ(bmp->PixelFormat(), ie24RGB);
  EXPECT_EQ(bmp->Pixels_ie24RGB(3, 0), dark);
}

// The alpha samples are written as they are (not multiplied into the colours), so the file says
// unassociated alpha and an independent reader gets the colours back unchanged.
TEST(TiffWriter, AlphaIsUnassociated) {
  tktest::TempDir dir;
  // Grey 100 with alpha 128: premultiplied output would store about half of 100, so getting 100
  // back shows the colour was written as given.
  auto bmp = std::make_unique<TIEBitmap>(4, 2, ie24RGB);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) {
      bmp->Pixels_ie24RGB(x, y) = CreateRGB(100, 100, 100);
      bmp->AlphaChannel()->GetScanLine(y)[x] = 128;
    }
  TIOParams p;
  p.TIFF_Compression = ioTIFF_UNCOMPRESSED;
  Saved s = Save(dir, bmp.get(), p);
  const auto ifd = MainIFD(s.bytes);
  ASSERT_EQ(ifd.count(338), 1u);
  // ExtraSamples holds one SHORT inline, and 2 is the TIFF code for unassociated alpha.
  EXPECT_EQ(ifd.at(338).value, 2u);
  // Without ImageMagick only the independent-reader part is skipped; the tag check above has
  // already run.
  if (!tktest::HaveProgram("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick missing";
  std::string out;
  ASSERT_EQ(
      tktest::RunCommand("/usr/bin/convert '" + s.file + "' -depth 8 rgba:- 2>/dev/null", &out), 0);
  // 8 pixels of 4 bytes each, as rgba output at depth 8 gives.
  ASSERT_EQ(out.size(), 4u * 2 * 4);
  for (size_t i = 0; i < out.size(); i += 4)
    ASSERT_EQ(std::vector<uint8_t>(out.begin() + long(i), out.begin() + long(i + 4)),
              (std::vector<uint8_t>{100, 100, 100, 128}))
        << "pixel " << i / 4;
}

TEST(TiffWriter, DocumentedReconciliationExamples) {
  tktest::TempDir dir;
  { // G4 on an 8-bit RGB request: uncompressed RGB.
    // A colour photo with a G4 request: G4 codes only bilevel images, so the expected result is
    // uncompressed RGB with the source pixels.
    auto bmp = Photo(20, 10);
    TIOParams p;
    p.TIFF_Compression = ioTIFF_G4FAX;
    TiffImage img = wt::ReadTiff(Save(dir, bmp.get(), p).file);
    ASSERT_TRUE(img.ok) << img.error;
    EXPECT_EQ(img.compression, 1);
    EXPECT_EQ(img.photometric, 2);
    EXPECT_EQ(img.data, RGBRows(*bmp));
  }
  { // JPEG with one sample on a colour image: uncompressed 8-bit palette.
    // Two colours and a JPEG request for one sample give an uncompressed 8-bit palette, and the
    // record's compression is changed to uncompressed to match.
    auto bmp = FewColours(20, 10, {CreateRGB(1, 2, 3), CreateRGB(200, 100, 0)});
    TIOParams p;
    p.TIFF_Compression = ioTIFF_JPEG;
    p.SamplesPerPixel = 1;
    Saved s = Save(dir, bmp.get(), p);
    TiffImage img = wt::ReadTiff(s.file);
    ASSERT_TRUE(img.ok) << img.error;
    EXPECT_EQ(img.compression, 1);
    EXPECT_EQ(img.photometric, PHOTOMETRIC_PALETTE);
    EXPECT_EQ(p.TIFF_Compression, ioTIFF_UNCOMPRESSED);
    // ColorMap: 768 SHORT values, each component v stored as v * 257.
    auto m = MainIFD(s.bytes);
    // 3 * 256 SHORTs, all reds, then all greens, then all blues. Index 0 is the colour (1, 2, 3)
    // and index 1 the second colour, whose red 200 sits at cm[1].
    EXPECT_EQ(m[320].count, 768u);
    auto cm = wt::ShortValues(s.bytes, m[320]);
    EXPECT_EQ(cm[0], 1 * 257);
    EXPECT_EQ(cm[256], 2 * 257);
    EXPECT_EQ(cm[512], 3 * 257);
    EXPECT_EQ(cm[1], 200 * 257);
  }
  { // 3 requested strips of a 1000-row image: 333, 333, 333 and 1 rows.
    // Rows per strip is 1000 / 3 = 333, rounded down, which leaves one row for a fourth strip. A
    // 5-pixel row is 15 bytes, so the strips hold 4995, 4995, 4995 and 15 bytes.
    auto bmp = Photo(5, 1000);
    TIOParams p;
    p.TIFF_StripCount = 3;
    Saved s = Save(dir, bmp.get(), p);
    auto m = MainIFD(s.bytes);
    EXPECT_EQ(m[278].value, 333u);
    EXPECT_EQ(wt::LongValues(s.bytes, m[279]),
              (std::vector<uint32_t>{333 * 15, 333 * 15, 333 * 15, 15}));
    TiffImage img = wt::ReadTiff(s.file);
    ASSERT_TRUE(img.ok) << img.error;
    EXPECT_EQ(img.data, RGBRows(*bmp));
  }
  { // More strips than rows: one row per strip.
    auto bmp = Photo(5, 4);
    TIOParams p;
    // 10 strips over 4 rows would round down to 0 rows per strip; the writer uses 1 instead.
    p.TIFF_StripCount = 10;
    Saved s = Save(dir, bmp.get(), p);
    EXPECT_EQ(MainIFD(s.bytes)[278].value, 1u);
    EXPECT_TRUE(wt::ReadTiff(s.file).ok);
  }
}

TEST(TiffWriter, PageNumberAndTextTags) {
  tktest::TempDir dir;
  auto bmp = Photo(4, 4);
  struct Case {
    int page, count;
    bool present;
    uint32_t value;
  } cases[] = {{0, -1, true, 0xFFFF0000u}, {-1, -1, false, 0}, {2, 5, true, 0x00050002u}};
  for (const auto& c : cases) {
    TIOParams p;
    p.TIFF_PageNumber = c.page;
    p.TIFF_PageCount = c.count;
    p.TIFF_DocumentName = "doc";
    p.TIFF_PageName = "a page name";
    auto m = MainIFD(Save(dir, bmp.get(), p).bytes);
    // The page tag is present only when the page number is 0 or more.
    ASSERT_EQ(m.count(297), c.present ? 1u : 0u);
    if (c.present) {
      EXPECT_EQ(m[297].value, c.value);
    }
    EXPECT_EQ(m[269].count, 4u);  // inline with its terminator
    EXPECT_EQ(m[285].count, 12u); // out of line with its terminator
  }
  TIOParams p;
  p.TIFF_ImageDescription = "A description";
  p.TIFF_PageNumber = 1;
  p.TIFF_PageCount = 2;
  Saved s = Save(dir, bmp.get(), p);
  // tiffinfo prints the tags as libtiff reads them; this part runs only where the tool is
  // installed.
  if (tktest::HaveProgram("tiffinfo")) {
    std::string out;
    tktest::RunCommand("tiffinfo " + s.file + " 2>&1", &out);
    EXPECT_NE(out.find("ImageDescription: A description"), std::string::npos) << out;
    EXPECT_NE(out.find("Page Number: 1-2"), std::string::npos) << out;
  }
}

TEST(TiffWriter, WriteFailureHalfwayLeavesNoDirectoryNorHeader) {
  // 300 x 300 x 3 = 270000 bytes, far over the 60000 the stream accepts, so every compression
  // fails partway through.
  auto bmp = Photo(300, 300);
  for (TIOTIFFCompression c : {ioTIFF_UNCOMPRESSED, ioTIFF_LZW, ioTIFF_ZIP}) {
    TIOParams p;
    p.TIFF_Compression = c;
    TLimitedStream ls(60000);
    bool aborted = false;
    TProgressRec prog;
    prog.Aborting = &aborted;
    int r = TIFFWriteStream(ls, false, bmp.get(), p, prog);
    // The return value stays 1 even on this failure, which shows only through the abort flag.
    EXPECT_EQ(r, 1);
    EXPECT_TRUE(aborted) << c;
    const auto& d = ls.Data();
    ASSERT_GE(d.size(), 8u);
    // The first 8 bytes read back as zeros, so the partial data carries no TIFF header.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(d[size_t(i)], 0) << "header byte " << i;
  }
}

TEST(TiffWriter, AbortFromTheProgressHandlerStopsTheRows) {
  auto bmp = Photo(50, 400);
  TIOParams p;
  // Four strips of 100 rows let the abort at 30 percent land before half the rows are out; half of
  // 50 * 3 * 400 is 30000 bytes.
  p.TIFF_StripCount = 4;
  bool aborted = false;
  TProgressRec prog;
  prog.Aborting = &aborted;
  prog.OnProgress = [&](void*, int per) {
    if (per >= 30) aborted = true;
  };
  TMemoryStream ms;
  TIFFWriteStream(ms, false, bmp.get(), p, prog);
  EXPECT_TRUE(aborted);
  EXPECT_LT(ms.Data().size(), size_t(50 * 3 * 400 / 2));
  EXPECT_EQ(wt::LE32(ms.Data(), 4), 0u);
}

TEST(TiffWriter, InsertionAddsAnImageToTheChain) {
  tktest::TempDir dir;
  auto first = Photo(30, 20, 1);
  auto second = Photo(12, 7, 2);
  auto third = Photo(9, 9, 3);
  TMemoryStream ms;
  bool aborted = false;
  TProgressRec prog;
  prog.Aborting = &aborted;
  TIOParams p;
  // The writer returns how many images the chain holds after the save: 1 here, then 2 and 3 after
  // the insertions.
  EXPECT_EQ(TIFFWriteStream(ms, false, first.get(), p, prog), 1);
  // Rewinds so the insertion reads the header and the existing chain from the start.
  ms.SetPosition(0);
  TIOParams p2;
  p2.TIFF_ImageIndex = 5; // beyond the last image: appended
  EXPECT_EQ(TIFFWriteStream(ms, true, second.get(), p2, prog), 2);
  ms.SetPosition(0);
  TIOParams p3;
  p3.TIFF_ImageIndex = 0; // in front of the first
  EXPECT_EQ(TIFFWriteStream(ms, true, third.get(), p3, prog), 3);
  ASSERT_FALSE(aborted);
  std::string f = dir.File("multi.tif");
  tktest::WriteFileBytes(f, ms.Data());
  // Indices follow the chain: the third image inserted at 0, then the first, then the appended
  // second.
  TiffImage a = wt::ReadTiff(f, 0), b = wt::ReadTiff(f, 1), c = wt::ReadTiff(f, 2);
  ASSERT_TRUE(a.ok && b.ok && c.ok) << a.error << b.error << c.error;
  EXPECT_EQ(a.data, RGBRows(*third));
  EXPECT_EQ(b.data, RGBRows(*first));
  EXPECT_EQ(c.data, RGBRows(*second));

  // A directory chain that loops back on itself ends where it loops; broken offsets end it too.
  for (uint32_t next : {8u, 0x7FFFFFF0u}) {
    // A 14-byte file: a header pointing at a directory at offset 8 with no entries, whose next
    // offset at byte 10 is either 8 again (a loop) or far past the end.
    std::vector<uint8_t> loop = {'I',
                                 'I',
                                 42,
                                 0,
                                 8,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 uint8_t(next),
                                 uint8_t(next >> 8),
                                 uint8_t(next >> 16),
                                 uint8_t(next >> 24)};
    TMemoryStream ls(loop);
    TIOParams pl;
    pl.TIFF_ImageIndex = 1000;
    bool la = false;
    TProgressRec lp;
    lp.Aborting = &la;
    // The existing empty directory plus the new one make 2, and index 1000 is past the end, so the
    // image is appended.
    EXPECT_EQ(TIFFWriteStream(ls, true, second.get(), pl, lp), 2);
    EXPECT_FALSE(la);
    // The new directory is linked where the chain ended and ends it.
    const auto& d = ls.Data();
    // The new directory's offset goes into the old next field at byte 10, and the directory itself
    // lies after the original 14 bytes.
    uint32_t pos = wt::LE32(d, 10);
    ASSERT_GT(pos, 14u);
    auto m = wt::ParseIFD(d, pos);
    // Tag 256 is the width, 12 for the inserted image, and the new directory's next offset ends
    // the chain with 0.
    EXPECT_EQ(m[256].value, 12u);
    EXPECT_EQ(wt::LE32(d, pos + 2 + 12 * m.size()), 0u);
  }

  // A big-endian header: insertion returns 0, sets the abort flag and leaves the 8 bytes as they
  // were.
  TMemoryStream bad(std::vector<uint8_t>{'M', 'M', 0, 42, 0, 0, 0, 8});
  bool ab = false;
  TProgressRec pr;
  pr.Aborting = &ab;
  EXPECT_EQ(TIFFWriteStream(bad, true, second.get(), p2, pr), 0);
  EXPECT_TRUE(ab);
  EXPECT_EQ(bad.Data().size(), 8u);
}

TEST(TiffWriter, ImageLessModeWritesOneDirectoryWithoutImage) {
  TIOParams p;
  p.TIFF_ImageDescription = "thumb";
  p.SetDpiX(72);
  p.SetDpiY(96);
  TMemoryStream ms;
  bool aborted = false;
  TProgressRec prog;
  prog.Aborting = &aborted;
  // A null image with no insertion writes only the header and one directory at 8, followed by the
  // values too large for their entries.
  EXPECT_EQ(TIFFWriteStream(ms, false, nullptr, p, prog), 1);
  const auto& b = ms.Data();
  EXPECT_EQ(wt::LE32(b, 4), 8u);
  auto m = wt::ParseIFD(b, 8);
  // Four entries: description, X and Y resolution, and the resolution unit, with no image tags.
  EXPECT_EQ(m.size(), 4u);
  // "thumb" plus its terminator is 6 bytes, too many to fit inline.
  EXPECT_EQ(m[270].count, 6u);
  // Out-of-line values follow the directory, at absolute positions.
  uint32_t dirEnd = 8 + 2 + 12 * 4 + 4;
  EXPECT_GE(m[270].value, dirEnd);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[m[270].value])), "thumb");
  EXPECT_EQ(wt::LE32(b, m[282].value), 72u);
  EXPECT_EQ(wt::LE32(b, m[283].value), 96u);
  EXPECT_EQ(m[296].value, 2u);
}

TEST(TiffWriter, ConvertsFormatsWithoutARowPath) {
  tktest::TempDir dir;
  auto src = Photo(16, 8);
  auto lab = std::make_unique<TIEBitmap>();
  // Assign copies the photo, so the Lab conversion leaves src as 24-bit RGB for the later saves.
  lab->Assign(src.get());
  lab->ConvertToPixelFormat(ieCIELab);
  TIOParams p;
  Saved s = Save(dir, lab.get(), p);
  TiffImage img = wt::ReadTiff(s.file);
  ASSERT_TRUE(img.ok) << img.error;
  // The Lab bitmap comes back as three samples per pixel, 16 * 8 * 3 bytes; the sample values are
  // not compared.
  EXPECT_EQ(img.spp, 3);
  EXPECT_EQ(img.data.size(), size_t(16 * 8 * 3));
  // A 24-bit image written as CIELab and CMYK rows is readable.
  for (auto ph : {ioTIFF_CIELAB, ioTIFF_CMYK}) {
    TIOParams q;
    q.TIFF_PhotometInterpret = ph;
    q.TIFF_Compression = ioTIFF_LZW;
    TiffImage i2 = wt::ReadTiff(Save(dir, src.get(), q).file);
    ASSERT_TRUE(i2.ok) << i2.error;
    EXPECT_EQ(i2.photometric, ph == ioTIFF_CIELAB ? PHOTOMETRIC_CIELAB : PHOTOMETRIC_SEPARATED);
    // LZW gets no predictor for Lab or CMYK output, unlike 8-bit RGB in the table above.
    EXPECT_EQ(i2.predictor, 1);
  }
}

} // namespace

namespace {

// Mean absolute difference between the source and libtiff's RGBA decoding of the file.
double MeanRGBADiff(const std::string& File, TIEBitmap& Src, uint16_t& Photometric,
                    uint16_t& Compression, uint16_t& Spp) {
  wt::InstallHandlers();
  TIFF* t = TIFFOpen(File.c_str(), "r");
  // A file libtiff cannot open or decode gives 1e9, which fails every caller's threshold.
  if (!t) return 1e9;
  TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &Photometric);
  TIFFGetField(t, TIFFTAG_COMPRESSION, &Compression);
  // The defaulted read gives the TIFF default of 1 when the file has no SamplesPerPixel tag.
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &Spp);
  const int w = Src.Width(), h = Src.Height();
  std::vector<uint32_t> px(size_t(w) * h);
  // libtiff's RGBA path converts YCbCr, JPEG and palette data to 8-bit RGBA with the top row
  // first, matching the source's row order.
  bool ok =
      TIFFReadRGBAImageOriented(t, uint32_t(w), uint32_t(h), px.data(), ORIENTATION_TOPLEFT, 0);
  TIFFClose(t);
  if (!ok) return 1e9;
  double sum = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint32_t p = px[size_t(y) * w + x];
      TRGB s = Src.Pixels_ie24RGB(x, y);
      sum += std::abs(int(TIFFGetR(p)) - s.r) + std::abs(int(TIFFGetG(p)) - s.g) +
             std::abs(int(TIFFGetB(p)) - s.b);
    }
  // The average over every channel of every pixel, so 4.0 means an error of 4 levels per channel.
  return sum / (3.0 * w * h);
}

TEST(TiffWriter, JpegCompressionInsideTiff) {
  tktest::TempDir dir;
  auto colour = Photo(64, 48, 4);
  auto grey = std::make_unique<TIEBitmap>(64, 48, ie24RGB);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      uint8_t v = uint8_t(x * 4 + y);
      grey->Pixels_ie24RGB(x, y) = CreateRGB(v, v, v);
    }
  struct Case {
    const char* name;
    TIEBitmap* bmp;
    TIOTIFFCompression comp;
    int spp;
    uint16_t photometric, compression, samples;
  } cases[] = {{"new-style colour", colour.get(), ioTIFF_JPEG, 3, PHOTOMETRIC_YCBCR, 7, 3},
               {"new-style grey", grey.get(), ioTIFF_JPEG, 1, PHOTOMETRIC_MINISBLACK, 7, 1},
               {"old-style colour", colour.get(), ioTIFF_OLDJPEG, 3, PHOTOMETRIC_YCBCR, 6, 3}};
  // JPEG is lossy, so pixels are compared by mean difference, which must stay under 4 levels.
  // Colour is expected as YCbCr and grey as one MinIsBlack sample; 7 is the new-style compression
  // code and 6 the old-style one.
  for (const auto& c : cases) {
    TIOParams p;
    p.TIFF_Compression = c.comp;
    p.SamplesPerPixel = c.spp;
    p.TIFF_JPEGQuality = 95;
    Saved s = Save(dir, c.bmp, p);
    ASSERT_FALSE(s.aborted) << c.name;
    uint16_t ph = 0, comp = 0, spp = 0;
    double diff = MeanRGBADiff(s.file, *c.bmp, ph, comp, spp);
    EXPECT_EQ(ph, c.photometric) << c.name;
    EXPECT_EQ(comp, c.compression) << c.name;
    EXPECT_EQ(spp, c.samples) << c.name;
    EXPECT_LT(diff, 4.0) << c.name;
    // Old-style files also carry a whole JPEG stream at the offset in 513 with the length in 514.
    // It must start with the start-of-image marker and end where the strip ends, and the strip
    // itself starts at the start-of-scan marker.
    if (c.compression == 6) {
      auto m = MainIFD(s.bytes);
      uint32_t J = m[513].value, len = m[514].value;
      ASSERT_LT(J + 1, s.bytes.size());
      EXPECT_EQ(s.bytes[J], 0xFF);
      EXPECT_EQ(s.bytes[J + 1], 0xD8);
      EXPECT_EQ(m[273].value + m[279].value, J + len);
      EXPECT_EQ(s.bytes[m[273].value + 1], 0xDA);
    }
  }
}

} // namespace

namespace {

TEST(TiffWriter, SingleChannelSourcesKeepTheirLevels) {
  tktest::TempDir dir;
  { // A palette image keeps its palette; its indices are written unchanged.
    // A palette whose entries differ in colour stays a palette, and each written index maps
    // through the colour map to the source's colour.
    TIEBitmap b(19, 7, ie8p);
    for (int i = 0; i < 256; ++i)
      b.SetPalette(i, CreateRGB(uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)));
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 19; ++x) b.GetScanLine(y)[x] = uint8_t(x * 13 + y);
    TIOParams p;
    p.BitsPerSample = 8;
    p.SamplesPerPixel = 1;
    TiffImage img = wt::ReadTiff(Save(dir, &b, p).file);
    ASSERT_TRUE(img.ok) << img.error;
    EXPECT_EQ(img.photometric, PHOTOMETRIC_PALETTE);
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 19; ++x) {
        uint8_t idx = img.Row(uint32_t(y))[x];
        EXPECT_EQ(img.cmap[0][idx], b.GetPalette(b.GetScanLine(y)[x]).r * 257);
        EXPECT_EQ(img.cmap[1][idx], b.GetPalette(b.GetScanLine(y)[x]).g * 257);
      }
  }
  { // A grey palette in reverse order is written as the grey levels, not as the indices.
    // Entry i is grey 255 - i, so the pixel at (3, 2), index 62, must be written as grey 255 - 62
    // = 193.
    TIEBitmap b(10, 3, ie8p);
    for (int i = 0; i < 256; ++i)
      b.SetPalette(i, CreateRGB(uint8_t(255 - i), uint8_t(255 - i), uint8_t(255 - i)));
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 10; ++x) b.GetScanLine(y)[x] = uint8_t(x * 20 + y);
    TIOParams p;
    TiffImage img = wt::ReadTiff(Save(dir, &b, p).file);
    ASSERT_TRUE(img.ok) << img.error;
    EXPECT_EQ(img.photometric, PHOTOMETRIC_MINISBLACK);
    EXPECT_EQ(img.Row(2)[3], 255 - (3 * 20 + 2));
  }
  { // 16 grey levels keep the most significant bits of an 8-bit grey image.
    // Grey 0 to 225 in steps of 25; keeping the top 4 bits, x = 9 writes 225 >> 4 = 14.
    TIEBitmap b(10, 2, ie8g);
    for (int x = 0; x < 10; ++x) b.GetScanLine(0)[x] = b.GetScanLine(1)[x] = uint8_t(x * 25);
    TIOParams p;
    p.BitsPerSample = 4;
    p.SamplesPerPixel = 1;
    TiffImage img = wt::ReadTiff(Save(dir, &b, p).file);
    ASSERT_TRUE(img.ok) << img.error;
    EXPECT_EQ(img.bps, 4);
    for (int x = 0; x < 10; ++x)
      EXPECT_EQ((img.Row(1)[x / 2] >> (x % 2 ? 0 : 4)) & 15, (x * 25) >> 4) << x;
  }
}

TEST(TiffWriter, MetadataBlocksAreTagged) {
  tktest::TempDir dir;
  auto bmp = Photo(4, 4);
  TIOParams p;
  const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'></x:xmpmeta>";
  p.XMP_Info.assign(xmp.begin(), xmp.end());
  p.InputICCProfile = std::vector<uint8_t>(200, 7); // an RGB profile's header, as the writer checks
  std::memcpy(&p.InputICCProfile[16], "RGB ", 4);
  std::memcpy(&p.InputICCProfile[36], "acsp", 4);
  p.TIFF_PhotoshopImageResources = {'8', 'B', 'I', 'M', 0, 0};
  p.TIFF_PhotoshopImageSourceData = {1, 2, 3};
  p.IPTC_Info.Items.push_back({2, 5, {'T', 'i', 't', 'l', 'e'}});
  Saved s = Save(dir, bmp.get(), p);
  auto m = MainIFD(s.bytes);
  // XMP is stored as BYTEs: the exact packet, with no terminator.
  EXPECT_EQ(m[700].type, ietByte);
  EXPECT_EQ(m[700].count, xmp.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&s.bytes[m[700].value]), xmp.size()), xmp);
  // The ICC profile is stored as UNDEFINED data, all 200 bytes.
  EXPECT_EQ(m[34675].type, ietUndefined);
  EXPECT_EQ(m[34675].count, 200u);
  EXPECT_EQ(m[34377].count, 6u);
  EXPECT_EQ(m[37724].count, 3u);
  EXPECT_EQ(m[33723].type, ietLong);
  EXPECT_EQ(m[33723].count, 3u); // 5 header bytes + 5 data bytes, padded to 12
  // The block begins with 0x1C, the byte that opens each IPTC record.
  EXPECT_EQ(s.bytes[m[33723].value], 0x1C);
  EXPECT_TRUE(wt::ReadTiff(s.file).ok);
  // exiftool names IPTC record 2, dataset 5 ObjectName; this part is skipped where exiftool is
  // missing.
  if (tktest::HaveProgram("exiftool")) {
    std::string out;
    tktest::RunCommand("exiftool -s -s -IPTC:ObjectName " + s.file, &out);
    EXPECT_EQ(out, "ObjectName: Title\n");
  }
}

} // namespace
