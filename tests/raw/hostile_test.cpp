// Hostile input: crafted files that once looped, allocated gigabytes or failed without a word.
// Each must end quickly, be refused before its claimed size is allocated, and say why.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <regex>

#include "../imageio/io_support.h"
#include "component/imageio.h"
#include "engine/ielib.h"
#include "raw/iecrw.h"
#include "tktest.h"
#include "tools/tkfixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Put16BE(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
void Append32BE(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
void Append16LE(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void Append32LE(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// A CIFF file whose root directory has a text record and Loops sub-heap entries that are the
// root heap itself: walked naively, every level walks all of them again.
Bytes LoopingHeap(int Loops) {
  tkfix::CiffHeap root(true);
  root.Record(0x0805, {'l', 'o', 'o', 'p', 0});
  for (int i = 0; i < Loops; ++i) root.RawEntry(0x300A, tkfix::CiffHeap::kSelf, 0);
  tkfix::Bytes f(true);
  f.Str("II");
  f.U32(26);
  f.Str("HEAPCCDR");
  f.U32(0x00010002);
  f.U32(0);
  f.U32(0);
  f.Raw(root.Build());
  return f.d;
}

// A 16 x 16 JPEG whose frame header claims Width x Height, with Padding bytes of comment
// segments before the frame.
Bytes ForgedJpeg(uint16_t Width, uint16_t Height, size_t Padding) {
  Bytes j = tkfix::TKSceneJPEG(16, 16);
  size_t sof = 2;
  while (sof + 9 < j.size() && !(j[sof] == 0xFF && j[sof + 1] == 0xC0)) ++sof;
  Put16BE(j, sof + 5, Height);
  Put16BE(j, sof + 7, Width);
  Bytes pad;
  while (pad.size() < Padding) {
    pad.insert(pad.end(), {0xFF, 0xFE, 0xFF, 0xFF});
    pad.resize(pad.size() + 65533, 'c');
  }
  j.insert(j.begin() + 2, pad.begin(), pad.end());
  return j;
}

void Chunk(Bytes& png, const char* Type, const Bytes& Data) {
  Append32BE(png, uint32_t(Data.size()));
  const size_t start = png.size();
  png.insert(png.end(), Type, Type + 4);
  png.insert(png.end(), Data.begin(), Data.end());
  Append32BE(png, uint32_t(crc32(0, png.data() + start, uInt(png.size() - start))));
}

// A PNG header claiming Width x Height RGB, a text chunk of Padding bytes and a few bytes of image
// data.
Bytes PngWithoutData(uint32_t Width, uint32_t Height, size_t Padding) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  Append32BE(ihdr, Width);
  Append32BE(ihdr, Height);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  Chunk(png, "IHDR", ihdr);
  Bytes text = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0};
  text.resize(Padding, 'p');
  Chunk(png, "tEXt", text);
  Bytes raw(4096, 0), z(compressBound(uLong(raw.size())));
  uLongf zn = uLongf(z.size());
  compress(z.data(), &zn, raw.data(), uLong(raw.size()));
  z.resize(zn);
  Chunk(png, "IDAT", z);
  Chunk(png, "IEND", {});
  return png;
}

// A small TIFF of Width x Height grey pixels in one tile of TileSide x TileSide whose byte
// count runs far past the end of the file.
Bytes TiffWithHugeTile(uint32_t Width, uint32_t Height, uint32_t TileSide) {
  Bytes t = {'I', 'I', 42, 0, 8, 0, 0, 0};
  struct E {
    uint16_t Tag, Type;
    uint32_t Value;
  };
  const E entries[] = {{256, 4, Width},    {257, 4, Height},
                       {258, 3, 8},        {259, 3, 1},
                       {262, 3, 1},        {277, 3, 1},
                       {322, 4, TileSide}, {323, 4, TileSide},
                       {324, 4, 200},      {325, 4, TileSide * TileSide}};
  Append16LE(t, uint16_t(std::size(entries)));
  for (const E& e : entries) {
    Append16LE(t, e.Tag);
    Append16LE(t, e.Type);
    Append32LE(t, 1);
    if (e.Type == 3) {
      Append16LE(t, e.Value);
      Append16LE(t, 0);
    } else {
      Append32LE(t, e.Value);
    }
  }
  Append32LE(t, 0);
  t.resize(13000, 0x55);
  return t;
}

struct THostileCase {
  const char* Name;
  Bytes Data;
  const char* Reason; // expected in the failure's reason
};

const std::regex kLoadFailure(R"(cannot load "[^"]+": .+)");

// Each crafted file through the whole load and parameter read, by content: refused, with a
// reason, and with nothing of the claimed size allocated.
TEST(HostileInput, CraftedFilesAreRefusedWithAReason) {
  const THostileCase cases[] = {
      {"jpeg-claims-65500-square-behind-1MB-of-comments", ForgedJpeg(65500, 65500, 1 << 20),
       "beyond the data"},
      {"jpeg-claims-65500-square", ForgedJpeg(65500, 65500, 0), "beyond the data"},
      {"png-claims-16000-square-from-a-few-bytes-behind-1MB-of-text",
       PngWithoutData(16000, 16000, 1 << 20), "beyond the data"},
      {"tiff-16384-square-tile-past-the-end", TiffWithHugeTile(2048, 2048, 16384), "tile"},
      {"tiff-bits-times-samples-overflow-int",
       tktest::ReadFileBytes(tktest::SourceDir() +
                             "/tests/fuzz/regressions/tiff/bits-times-samples-overflow-int.tif"),
       "unsupported bits per sample 65535"},
      {"empty-stream", Bytes{}, "empty"},
  };
  for (const THostileCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TImageIO io;
    TMemoryStream ms(c.Data);
    EXPECT_FALSE(io.LoadFromStream(ms));
    EXPECT_NE(io.LastError().find(c.Reason), std::string::npos) << io.LastError();
    EXPECT_LE(int64_t(io.IEBitmap()->Width()) * io.IEBitmap()->Height(), 16 * 16);
    EXPECT_TRUE(std::regex_match("cannot load \"" + std::string(c.Name) + "\": " + io.LastError(),
                                 kLoadFailure));
  }
}

TEST(HostileInput, LoopingHeapEndsAndKeepsItsFields) {
  for (int loops : {8, 256}) {
    const Bytes crw = LoopingHeap(loops);
    TIOParams p;
    TMemoryStream ms(crw);
    IECRWGetCIFFAsExif(ms, p); // exponential before: 8 loops took seconds, 256 never ended
    EXPECT_EQ(p.EXIF_ImageDescription, "loop") << loops;
    TIEBitmap b;
    IECRWGetJpeg(b, ms);
    EXPECT_TRUE(b.IsEmpty());
    TImageIO io;
    TMemoryStream rs(crw);
    EXPECT_FALSE(io.LoadFromStream(rs, ioRAW));
    EXPECT_FALSE(io.LastError().empty());
  }
}

TEST(HostileInput, MemoryPolicyRefusesBeforeAllocating) {
  TImageIO writer;
  writer.IEBitmap()->Allocate(600, 400, ie24RGB);
  TMemoryStream png, jpg;
  ASSERT_TRUE(writer.SaveToStreamPNG(png));
  ASSERT_TRUE(writer.SaveToStreamJpeg(jpg));
  TIEGlobalSettings& g = IEGlobalSettings();
  const int64_t saved = g.ImageMemoryLimit;
  g.ImageMemoryLimit = 600 * 400 * 3 - 1;
  for (TMemoryStream* s : {&png, &jpg}) {
    TImageIO io;
    s->SetPosition(0);
    EXPECT_FALSE(io.LoadFromStream(*s));
    EXPECT_EQ(io.LastError(), "image too large: 600\u00d7400");
    EXPECT_TRUE(io.IEBitmap()->IsEmpty());
  }
  g.ImageMemoryLimit = 600 * 400 * 3;
  for (TMemoryStream* s : {&png, &jpg}) {
    TImageIO io;
    s->SetPosition(0);
    EXPECT_TRUE(io.LoadFromStream(*s)) << io.LastError();
    EXPECT_EQ(io.IEBitmap()->Width(), 600);
    EXPECT_TRUE(io.LastError().empty());
  }
  g.ImageMemoryLimit = saved;
}

// A camera file whose sensor strip claims 4 GB: the decoder refuses the size instead of
// allocating it.
TEST(HostileInput, ForgedStripSizeIsRefusedByTheDecoder) {
  iotest::TModulePresent with;
  if (!IELibAvailable(false)) GTEST_SKIP() << "codec module not built";
  tkfix::TKDNGOptions o;
  o.ThumbWidth = o.ThumbHeight = 0;
  Bytes dng = tkfix::TKMakeDNG(o);
  // StripByteCounts (LONG, one value) of the mosaic
  Bytes entry;
  Append16LE(entry, 279);
  Append16LE(entry, 4);
  Append32LE(entry, 1);
  Append32LE(entry, uint32_t(o.Width * o.Height * 2));
  auto at = std::search(dng.begin(), dng.end(), entry.begin(), entry.end());
  ASSERT_NE(at, dng.end());
  std::fill(at + 8, at + 12, 0xFF);
  TImageIO io;
  io.Params().RAW_FallbackToEmbeddedJpeg = false;
  TMemoryStream ms(dng);
  EXPECT_FALSE(io.LoadFromStreamRAW(ms));
  EXPECT_EQ(io.LastError(), "damaged camera data");
}

TEST(HostileInput, SizeCheckTable) {
  struct Case {
    int64_t W, H;
    int Bits;
    int64_t Data;
    double PerByte;
    const char* Expected;
  };
  const Case cases[] = {
      {1000, 1000, 24, -1, 0, ""},
      {0, 10, 24, -1, 0, "invalid image size: 0\u00d710"},
      {65536, 32769, 1, -1, 0, "image too large: 65536\u00d732769"}, // beyond 2^31 pixels
      {500, 500, 24, 100, 1000, ""},                                 // tiny images always pass
      {10000, 10000, 24, 1000, 1000, "image size 10000\u00d710000 beyond the data (1000 bytes)"},
      {10000, 10000, 24, 200000, 1000, ""}, // 500 pixels per byte
  };
  for (const Case& c : cases)
    EXPECT_EQ(IECheckImageSize(c.W, c.H, c.Bits, c.Data, c.PerByte), c.Expected) << c.W;
  // the byte limit of the policy
  TIEGlobalSettings& g = IEGlobalSettings();
  const int64_t saved = g.ImageMemoryLimit;
  g.ImageMemoryLimit = 3000000;
  EXPECT_EQ(IECheckImageSize(1000, 1000, 24), "");
  EXPECT_EQ(IECheckImageSize(1000, 1001, 24), "image too large: 1000\u00d71001");
  g.ImageMemoryLimit = saved;
  EXPECT_GT(IEImageMemoryLimit(), 3000000);
}

} // namespace
