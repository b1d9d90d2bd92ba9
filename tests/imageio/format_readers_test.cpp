// The readers of BMP, PNM, Targa, PCX, DCX, GIF and JPEG 2000, and the palette, 16-bit, page
// and ICC behaviour of the PNG and TIFF readers: files written by independent programs read
// pixel-exact, our own writers read back with their options, pages chosen by ImageIndex, and
// broken or oversized headers refused before memory is taken.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "component/imageio.h"
#include "imageio/iereadbmp.h"
#include "imageio/iereadgif.h"
#include "imageio/iereadj2k.h"
#include "imageio/iereadpcx.h"
#include "imageio/iereadpnm.h"
#include "imageio/iereadtga.h"
#include "tktest.h"

namespace {

using tktest::TempDir;

// Neither side is a multiple of 8 or 4, so PBM rows end in padding bits and 24-bit BMP rows (111
// bytes) end in a padding byte.
constexpr int kW = 37, kH = 23;

// A 64-colour test picture (so palette formats hold it exactly) with flat runs and busy rows.
TRGB SourcePixel(int x, int y) {
  // The upper 11 rows change index only every five pixels, which gives flat runs for run-length
  // coders; the lower rows change at every pixel. Either way the index stays in 0..63.
  const int i = (y < kH / 2) ? ((x / 5 + y) % 64) : ((x * 7 + y * 3) % 64);
  // The index is split into three 2-bit fields, each scaled by 85 to 0, 85, 170 or 255. This gives
  // exactly 64 distinct colours: i = 37 (binary 100101) gives red 1*85 = 85, green (37>>2)&3 = 1,
  // so 85, and blue 37>>4 = 2, so 170.
  return CreateRGB(uint8_t((i & 3) * 85), uint8_t(((i >> 2) & 3) * 85), uint8_t((i >> 4) * 85));
}
uint8_t SourceGrey(int x, int y) {
  // A diagonal grey ramp that wraps once, because the largest sum is 36*7 + 22*11 = 494.
  return uint8_t((x * 7 + y * 11) % 256);
}
bool SourceBit(int x, int y) {
  // A checkerboard of cells three pixels wide and two tall.
  return ((x / 3 + y / 2) & 1) != 0;
}

// Writes a binary PNM of the test picture: Kind 4 is PBM, 5 is PGM and 6 is PPM. The header
// carries the maxval line only for the grey and colour kinds.
void WritePNM(const std::string& File, int Kind) {
  std::string head = "P" + std::to_string(Kind) + "\n" + std::to_string(kW) + " " +
                     std::to_string(kH) + "\n" + (Kind == 4 ? "" : "255\n");
  std::vector<uint8_t> d(head.begin(), head.end());
  for (int y = 0; y < kH; ++y) {
    if (Kind == 4) {
      // Packed bits, most significant first, (37 + 7) / 8 = 5 bytes per row, with the last three
      // bits left zero.
      std::vector<uint8_t> row(size_t((kW + 7) / 8), 0);
      for (int x = 0; x < kW; ++x)
        if (!SourceBit(x, y)) row[size_t(x / 8)] |= uint8_t(0x80 >> (x & 7)); // 1 = black
      d.insert(d.end(), row.begin(), row.end());
    }
    // The condition Kind != 4 keeps PBM rows from also getting byte samples after their packed
    // bits.
    for (int x = 0; x < kW && Kind != 4; ++x) {
      if (Kind == 5) {
        d.push_back(SourceGrey(x, y));
      } else {
        const TRGB c = SourcePixel(x, y);
        d.insert(d.end(), {c.r, c.g, c.b});
      }
    }
  }
  tktest::WriteFileBytes(File, d);
}

// Which generator a file was made from, and so which pixels a reader must return.
enum class TSource { Colour, Grey, Bits };

// Gives the RGB value a reader should produce: grey samples are repeated in all three channels,
// and a set bit of SourceBit reads as white.
TRGB Expected(TSource s, int x, int y) {
  switch (s) {
  case TSource::Grey: {
    const uint8_t g = SourceGrey(x, y);
    return TRGB{g, g, g};
  }
  case TSource::Bits: {
    const uint8_t g = SourceBit(x, y) ? 255 : 0;
    return TRGB{g, g, g};
  }
  default:
    return SourcePixel(x, y);
  }
}

// Number of pixels that differ from the test picture.
int Mismatches(TIEBitmap& b, TSource s) {
  // A wrong size returns -1 rather than a count, so EXPECT_EQ(..., 0) also fails on it without
  // reading out of range.
  if (b.Width() != kW || b.Height() != kH) return -1;
  int n = 0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      if (!(b.GetPixels(x, y) == Expected(s, x, y))) ++n;
  return n;
}

std::string Subst(std::string cmd, const std::string& key, const std::string& value) {
  // Replaces every occurrence; each search starts again from the beginning after a replacement.
  for (size_t p; (p = cmd.find(key)) != std::string::npos;) cmd.replace(p, key.size(), value);
  return cmd;
}

// One external conversion: a shell command that turns a source PNM into a file that must read back
// pixel-exact.
struct TToolCase {
  const char* Label;
  const char* Tool; // program that must be present
  // Holds the %C, %G, %B and %O placeholders, substituted before it runs.
  const char* Command;
  const char* Ext;
  TSource Source;
  // The format identifier expected from detection and reported by the reader.
  int32_t FileType;
};

// %C: colour PPM, %G: grey PGM, %B: PBM, %O: the output file. Pillow goes through the system
// Python.
constexpr const char* kPy = "/usr/bin/python3 -c \"from PIL import Image; ";
// The Pillow commands are fragments: kPy is prefixed to them, and their trailing quote closes the
// one kPy opens.
const TToolCase kToolCases[] = {
    {"BMP 24-bit, ImageMagick", "convert", "convert %C bmp3:%O", "bmp", TSource::Colour, ioBMP},
    {"BMP OS/2, ImageMagick", "convert", "convert %C bmp2:%O", "bmp", TSource::Colour, ioBMP},
    {"BMP 32-bit bit fields, ImageMagick", "convert", "convert %C -alpha on bmp:%O", "bmp",
     TSource::Colour, ioBMP},
    {"BMP RLE8, ImageMagick", "convert", "convert %C -type palette -compress RLE bmp3:%O", "bmp",
     TSource::Colour, ioBMP},
    {"BMP 8-bit palette, netpbm", "ppmtobmp", "ppmtobmp -bpp 8 %C > %O", "bmp", TSource::Colour,
     ioBMP},
    {"BMP 1-bit, netpbm", "ppmtobmp", "ppmtobmp %B > %O", "bmp", TSource::Bits, ioBMP},
    {"BMP 4-bit, netpbm", "ppmtobmp", "ppmtobmp -bpp 4 %B > %O", "bmp", TSource::Bits, ioBMP},
    {"BMP 8-bit grey, Pillow", "/usr/bin/python3", "Image.open('%G').save('%O')\"", "bmp",
     TSource::Grey, ioBMP},
    {"PPM plain, netpbm", "pnmtoplainpnm", "pnmtoplainpnm %C > %O", "ppm", TSource::Colour, ioPXM},
    {"PGM plain, netpbm", "pnmtoplainpnm", "pnmtoplainpnm %G > %O", "pgm", TSource::Grey, ioPXM},
    {"PBM plain, netpbm", "pnmtoplainpnm", "pnmtoplainpnm %B > %O", "pbm", TSource::Bits, ioPXM},
    {"PBM raw, ImageMagick", "convert", "convert %B pbm:%O", "pbm", TSource::Bits, ioPXM},
    {"PGM raw, Pillow", "/usr/bin/python3", "Image.open('%G').save('%O')\"", "pgm", TSource::Grey,
     ioPXM},
    {"Targa 24-bit, netpbm", "ppmtotga", "ppmtotga -rgb -norle %C > %O", "tga", TSource::Colour,
     ioTGA},
    {"Targa colour map RLE, netpbm", "ppmtotga", "ppmtotga -cmap %C > %O", "tga", TSource::Colour,
     ioTGA},
    {"Targa grey, netpbm", "ppmtotga", "ppmtotga -mono %G > %O", "tga", TSource::Grey, ioTGA},
    {"Targa 24-bit RLE, Pillow", "/usr/bin/python3",
     "Image.open('%C').save('%O', compression='tga_rle')\"", "tga", TSource::Colour, ioTGA},
    {"Targa colour map, Pillow", "/usr/bin/python3",
     "Image.open('%C').convert('P', palette=Image.ADAPTIVE, colors=64).save('%O')\"", "tga",
     TSource::Colour, ioTGA},
    {"PCX 24-bit planes, ImageMagick", "convert", "convert %C pcx:%O", "pcx", TSource::Colour,
     ioPCX},
    {"PCX 8-bit palette, netpbm", "ppmtopcx", "ppmtopcx -8bit %C > %O", "pcx", TSource::Colour,
     ioPCX},
    {"PCX 1-bit, netpbm", "ppmtopcx", "ppmtopcx %B > %O", "pcx", TSource::Bits, ioPCX},
    {"PCX 8-bit, Pillow", "/usr/bin/python3",
     "Image.open('%C').convert('P', palette=Image.ADAPTIVE, colors=64).save('%O')\"", "pcx",
     TSource::Colour, ioPCX},
    {"GIF, ImageMagick", "convert", "convert %C %O", "gif", TSource::Colour, ioGIF},
    {"GIF interlaced, ImageMagick", "convert", "convert %C -interlace GIF %O", "gif",
     TSource::Colour, ioGIF},
    {"GIF, netpbm", "pamtogif", "pamtogif %C > %O", "gif", TSource::Colour, ioGIF},
    {"GIF grey, Pillow", "/usr/bin/python3", "Image.open('%G').save('%O')\"", "gif", TSource::Grey,
     ioGIF},
    {"JP2 lossless, opj_compress", "opj_compress", "opj_compress -n 3 -i %C -o %O >/dev/null",
     "jp2", TSource::Colour, ioJP2},
    {"J2K lossless, opj_compress", "opj_compress", "opj_compress -n 3 -i %C -o %O >/dev/null",
     "j2k", TSource::Colour, ioJ2K},
    {"J2K grey lossless, opj_compress", "opj_compress", "opj_compress -n 3 -i %G -o %O >/dev/null",
     "j2k", TSource::Grey, ioJ2K},
    {"JP2 lossless, Pillow", "/usr/bin/python3", "Image.open('%C').save('%O')\"", "jp2",
     TSource::Colour, ioJP2},
};

// Each test gets a fresh temporary directory holding the three source PNMs.
class Readers : public ::testing::Test {
protected:
  TempDir dir;
  // dir is declared before these members, so it is constructed first and File can be called on it
  // here.
  std::string ppm = dir.File("src.ppm"), pgm = dir.File("src.pgm"), pbm = dir.File("src.pbm");
  // Writes the colour (P6), grey (P5) and bitmap (P4) sources that every test may convert or
  // compare against.
  void SetUp() override {
    WritePNM(ppm, 6);
    WritePNM(pgm, 5);
    WritePNM(pbm, 4);
  }
};

TEST_F(Readers, FilesOfIndependentWritersReadPixelExact) {
  // Counts only the cases that run, so each output file gets a distinct name.
  int n = 0;
  for (const TToolCase& c : kToolCases) {
    SCOPED_TRACE(c.Label);
    const std::string tool = c.Tool;
    // Cases whose tool is absent are skipped, so the test passes on a machine with none of them.
    if (!tktest::HaveProgram(tool)) continue;
    const std::string out = dir.File("case" + std::to_string(n++) + "." + c.Ext);
    std::string cmd = c.Command;
    // Turns the Pillow fragment into a full python3 -c command.
    if (tool == "/usr/bin/python3") cmd = kPy + cmd;
    cmd = Subst(Subst(Subst(Subst(cmd, "%C", ppm), "%G", pgm), "%B", pbm), "%O", out);
    ASSERT_EQ(tktest::RunCommand(cmd), 0) << cmd;
    // Detection by content or by extension may supply the type, so the test accepts either.
    EXPECT_EQ(FindFileFormat(out, ffContentOnly) == c.FileType ||
                  IEFilenameToFileFormat(out) == c.FileType,
              true);
    TImageIO io;
    ASSERT_TRUE(io.LoadFromFile(out, true));
    EXPECT_EQ(io.Params().FileType, c.FileType);
    // The picture the file was made from is read back with zero mismatches, which also checks the
    // size.
    EXPECT_EQ(Mismatches(*io.IEBitmap(), c.Source), 0);
    // The parameters alone give the same size without decoding.
    TImageIO params;
    // Fills the parameters from the header alone, without decoding pixels.
    ASSERT_TRUE(params.ParamsFromFile(out, true));
    EXPECT_EQ(params.Params().Width(), kW);
    EXPECT_EQ(params.Params().Height(), kH);
    EXPECT_EQ(params.Params().ImageCount(), 1);
  }
}

// Our writers, read back by our readers: the pixels and the options the writer takes.
TEST_F(Readers, RoundTripsOfOurWriters) {
  // Set configures the writer before saving; Check inspects the parameters the reader filled in.
  struct TCase {
    const char* Label;
    const char* Ext;
    std::function<void(TIOParams&)> Set;
    TSource Source;
    std::function<void(TIOParams&)> Check;
  };
  const TCase cases[] = {
      {"BMP 24", "bmp", [](TIOParams&) {}, TSource::Colour,
       [](TIOParams& p) { EXPECT_EQ(p.BMP_Version, ioBMP_BM3); }},
      {"BMP 8 RLE", "bmp",
       [](TIOParams& p) {
         // The comma operator chains the assignments in one statement, as in the other lambdas
         // here.
         p.BitsPerSample = 8, p.SamplesPerPixel = 1, p.BMP_Compression = ioBMP_RLE;
       },
       TSource::Colour, [](TIOParams& p) { EXPECT_EQ(p.BMP_Compression, ioBMP_RLE); }},
      {"BMP OS/2 1", "bmp",
       [](TIOParams& p) { p.BitsPerSample = 1, p.BMP_Version = ioBMP_BMOS2V1; }, TSource::Bits,
       [](TIOParams& p) { EXPECT_EQ(p.BMP_Version, ioBMP_BMOS2V1); }},
      {"PCX 24", "pcx", [](TIOParams& p) { p.PCX_Version = 5; }, TSource::Colour,
       [](TIOParams& p) { EXPECT_EQ(p.PCX_Compression, ioPCX_RLE); }},
      {"PCX 8 raw", "pcx",
       [](TIOParams& p) {
         p.BitsPerSample = 8, p.SamplesPerPixel = 1, p.PCX_Compression = ioPCX_UNCOMPRESSED;
       },
       TSource::Colour, [](TIOParams& p) { EXPECT_EQ(p.PCX_Compression, ioPCX_UNCOMPRESSED); }},
      {"PCX 1", "pcx", [](TIOParams& p) { p.BitsPerSample = 1, p.SamplesPerPixel = 1; },
       TSource::Bits, [](TIOParams& p) { EXPECT_EQ(p.BitsPerSample, 1); }},
      {"TGA RLE with extension", "tga",
       [](TIOParams& p) {
         // Exercises the Targa extension fields; the Check lambda expects each of them back
         // unchanged.
         p.TGA_Compressed = true, p.TGA_Author = "Ann", p.TGA_ImageName = "job",
         p.TGA_Descriptor = "id text", p.TGA_Date = 45000.5, p.TGA_AspectRatio = 1.5,
         p.TGA_Background = CreateRGB(10, 20, 30);
       },
       TSource::Colour,
       [](TIOParams& p) {
         EXPECT_TRUE(p.TGA_Compressed);
         EXPECT_EQ(p.TGA_Author, "Ann");
         EXPECT_EQ(p.TGA_ImageName, "job");
         EXPECT_EQ(p.TGA_Descriptor, "id text");
         EXPECT_DOUBLE_EQ(p.TGA_Date, 45000.5);
         EXPECT_DOUBLE_EQ(p.TGA_AspectRatio, 1.5);
         EXPECT_TRUE(p.TGA_Background == CreateRGB(10, 20, 30));
       }},
      {"TGA 8 grey", "tga",
       [](TIOParams& p) { p.BitsPerSample = 8, p.SamplesPerPixel = 1, p.TGA_GrayLevel = true; },
       TSource::Bits, [](TIOParams& p) { EXPECT_TRUE(p.TGA_GrayLevel); }},
      {"TGA 1", "tga", [](TIOParams& p) { p.BitsPerSample = 1, p.SamplesPerPixel = 1; },
       TSource::Bits, [](TIOParams& p) { EXPECT_EQ(p.BitsPerSample, 1); }},
      {"PPM with comments", "ppm",
       [](TIOParams& p) {
         // The writer is expected to store the comments and the reader to return them in the same
         // order.
         p.PXM_Comments = {"one", "two"};
       },
       TSource::Colour,
       [](TIOParams& p) {
         EXPECT_EQ(p.PXM_Comments, (std::vector<std::string>{"one", "two"}));
       }},
      {"PBM", "pbm", [](TIOParams& p) { p.BitsPerSample = 1, p.SamplesPerPixel = 1; },
       TSource::Bits, [](TIOParams&) {}},
      {"GIF interlaced with comment", "gif",
       [](TIOParams& p) {
         // The interlaced flag, comment, delay and position must all survive, and the reader must
         // report GIF89a.
         p.GIF_Interlaced = true, p.GIF_Comments = {"hello"}, p.GIF_DelayTime = 7, p.GIF_XPos = 3;
       },
       TSource::Colour,
       [](TIOParams& p) {
         EXPECT_TRUE(p.GIF_Interlaced);
         EXPECT_EQ(p.GIF_Comments, std::vector<std::string>{"hello"});
         EXPECT_EQ(p.GIF_DelayTime, 7);
         EXPECT_EQ(p.GIF_XPos, 3);
         EXPECT_EQ(p.GIF_Version, "GIF89a");
       }},
      {"JP2", "jp2", [](TIOParams& p) { p.J2000_Rate = 1; }, TSource::Colour,
       [](TIOParams& p) { EXPECT_EQ(p.J2000_ColorSpace, ioJ2000_RGB); }},
      {"J2K grey", "j2k",
       [](TIOParams& p) { p.J2000_ColorSpace = ioJ2000_GRAYLEV, p.J2000_Rate = 1; }, TSource::Bits,
       [](TIOParams& p) { EXPECT_EQ(p.J2000_ColorSpace, ioJ2000_GRAYLEV); }},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    const std::string file = dir.File("rt" + std::to_string(n++) + "." + c.Ext);
    TImageIO w;
    TIEBitmap& b = *w.IEBitmap();
    // The bitmap format follows the source, so the writer starts from 1-bit, 8-bit grey or 24-bit
    // data.
    if (c.Source == TSource::Bits) {
      ASSERT_TRUE(b.Allocate(kW, kH, ie1g));
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) b.SetPixels_ie1g(x, y, SourceBit(x, y));
    } else if (c.Source == TSource::Grey) {
      ASSERT_TRUE(b.Allocate(kW, kH, ie8g));
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) b.Pixels_ie8(x, y) = SourceGrey(x, y);
    } else {
      ASSERT_TRUE(b.Allocate(kW, kH, ie24RGB));
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) b.Pixels_ie24RGB(x, y) = SourcePixel(x, y);
    }
    // Options are applied after the pixels are set, just before saving.
    c.Set(w.Params());
    w.SaveToFile(file, 0);
    // A failed save is seen through the abort flag.
    ASSERT_FALSE(w.Aborting());
    // A separate object reads the file, so nothing from the writer's parameters carries over.
    TImageIO r;
    ASSERT_TRUE(r.LoadFromFile(file, true));
    EXPECT_EQ(Mismatches(*r.IEBitmap(), c.Source), 0);
    c.Check(r.Params());
  }
}

// Palette images of few colours keep their colours, also through a writer that follows the
// record: a red and blue picture and a single-colour one (ImageMagick writes both with one-bit
// palettes) in PNG, BMP and GIF, saved again in every format that can hold them exactly.
TEST_F(Readers, PaletteImagesKeepTheirColours) {
  // Returns early, so the test passes where ImageMagick is missing.
  if (!tktest::HaveProgram("convert")) return;
  // Blue differs by one from red and green, so any step that stored this colour as grey would fail
  // the comparison.
  const TRGB grey = CreateRGB(120, 120, 121);
  for (const char* ext : {"png", "bmp", "gif"}) {
    SCOPED_TRACE(ext);
    const std::string two = dir.File(std::string("two.") + ext);
    const std::string one = dir.File(std::string("one.") + ext);
    // An 8x4 red image with a 4x4 blue square at the left: (0,0) must read blue and (7,0) red.
    ASSERT_EQ(tktest::RunCommand("convert -size 8x4 xc:red -fill blue -draw 'rectangle 0,0 3,3' "
                                 "-type palette " +
                                 two),
              0);
    ASSERT_EQ(tktest::RunCommand("convert -size 40x30 'xc:rgb(120,120,121)' -type palette " + one),
              0);
    TImageIO io;
    ASSERT_TRUE(io.LoadFromFile(two, true));
    EXPECT_TRUE(io.IEBitmap()->GetPixels(0, 0) == CreateRGB(0, 0, 255));
    EXPECT_TRUE(io.IEBitmap()->GetPixels(7, 0) == CreateRGB(255, 0, 0));
    ASSERT_TRUE(io.LoadFromFile(one, true));
    EXPECT_TRUE(io.IEBitmap()->GetPixels(5, 5) == grey);
    // io still holds the single-colour 40x30 image; each saved copy is reloaded and checked at its
    // last pixel, (39,29).
    for (const char* to : {"ppm", "bmp", "tga", "pcx", "png", "gif", "tif"}) {
      SCOPED_TRACE(to);
      const std::string out = dir.File(std::string("again.") + to);
      io.SaveToFile(out, 0);
      TImageIO back;
      ASSERT_TRUE(back.LoadFromFile(out, true));
      EXPECT_TRUE(back.IEBitmap()->GetPixels(39, 29) == grey);
    }
  }
}

// 16-bit samples come through unchanged at the native depth and as 8 bits otherwise.
TEST_F(Readers, SixteenBitSamplesUnchanged) {
  const std::string p16 = dir.File("deep.ppm");
  // Maxval 65535 makes the PPM samples two bytes each, high byte first.
  std::string head = "P6\n5 3\n65535\n";
  std::vector<uint8_t> d(head.begin(), head.end());
  // Distinct 16-bit values that wrap modulo 65536: word(4,2,0) = 52004 + 15838 + 1 = 67843, stored
  // as 2307.
  auto word = [](int x, int y, int c) { return uint16_t(x * 13001 + y * 7919 + c * 1237 + 1); };
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x)
      for (int c = 0; c < 3; ++c)
        d.insert(d.end(), {uint8_t(word(x, y, c) >> 8), uint8_t(word(x, y, c))});
  tktest::WriteFileBytes(p16, d);
  std::vector<std::string> files{p16};
  // Each optional converter adds a PNG, TIFF or J2K copy of the same 16-bit data.
  if (tktest::HaveProgram("pnmtopng")) {
    files.push_back(dir.File("deep.png"));
    ASSERT_EQ(tktest::RunCommand("pnmtopng " + p16 + " > " + files.back()), 0);
  }
  if (tktest::HaveProgram("pnmtotiff")) {
    files.push_back(dir.File("deep.tif"));
    ASSERT_EQ(tktest::RunCommand("pnmtotiff -truecolor -lzw " + p16 + " > " + files.back()), 0);
  }
  if (tktest::HaveProgram("opj_compress")) {
    files.push_back(dir.File("deep.j2k"));
    ASSERT_EQ(
        tktest::RunCommand("opj_compress -n 2 -i " + p16 + " -o " + files.back() + " >/dev/null"),
        0);
  }
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    TImageIO io;
    // Asks for the file's own depth, so the samples must arrive as ie48RGB with every word
    // unchanged.
    io.Params().NativePixelFormat = true;
    ASSERT_TRUE(io.LoadFromFile(f, true));
    TIEBitmap& b = *io.IEBitmap();
    ASSERT_EQ(b.PixelFormat(), ie48RGB);
    EXPECT_EQ(io.Params().BitsPerSample, 16);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x) {
        const TRGB48 v = b.Pixels_ie48RGB(x, y);
        EXPECT_EQ(v.r, word(x, y, 0));
        EXPECT_EQ(v.g, word(x, y, 1));
        EXPECT_EQ(v.b, word(x, y, 2));
      }
    // Without NativePixelFormat the same file reads as 8 bits per sample.
    TImageIO eight;
    ASSERT_TRUE(eight.LoadFromFile(f, true));
    ASSERT_EQ(eight.IEBitmap()->PixelFormat(), ie24RGB);
    // Scaling by 257 maps 65535 to 255: 2307 / 257 is about 8.98, so red must be within 1 of that,
    // 8 or 9.
    EXPECT_NEAR(eight.IEBitmap()->GetPixels(4, 2).r, word(4, 2, 0) / 257.0, 1.0);
  }
}

// Pages and frames by ImageIndex, counted in ImageCount.
TEST_F(Readers, PagesChosenByImageIndex) {
  // Each page has its own colour and a width of 9, 10 or 11, so a wrong page shows in both checks.
  const TRGB colours[3] = {CreateRGB(200, 0, 0), CreateRGB(0, 200, 0), CreateRGB(0, 0, 200)};
  std::vector<std::string> files;
  // DCX through our writer, page by page.
  const std::string dcx = dir.File("pages.dcx");
  // The first pass creates the DCX file and the later passes reopen it read-write, each with
  // ImageIndex set to the page being written.
  for (int i = 0; i < 3; ++i) {
    TImageIO w;
    w.IEBitmap()->Allocate(9 + i, 5, ie24RGB);
    w.IEBitmap()->Fill(double(TRGB2TColor(colours[i])));
    w.Params().SetImageIndex(i);
    TFileStream fs(dcx, i == 0 ? fmCreate : fmOpenReadWrite);
    w.SaveToStreamDCX(fs);
  }
  files.push_back(dcx);
  if (tktest::HaveProgram("convert")) {
    for (const char* ext : {"tif", "gif"}) {
      files.push_back(dir.File(std::string("pages.") + ext));
      // ImageMagick writes the same three differently sized pages as a multi-page TIFF and an
      // animated GIF.
      ASSERT_EQ(tktest::RunCommand("convert -size 9x5 'xc:rgb(200,0,0)' -size 10x5 "
                                   "'xc:rgb(0,200,0)' -size 11x5 'xc:rgb(0,0,200)' " +
                                   files.back()),
                0);
    }
  }
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    // Each page is loaded by a fresh object; ImageCount must report all three whichever page is
    // chosen.
    for (int i = 0; i < 3; ++i) {
      TImageIO io;
      io.Params().SetImageIndex(i);
      ASSERT_TRUE(io.LoadFromFile(f, true));
      EXPECT_EQ(io.Params().ImageCount(), 3);
      EXPECT_EQ(io.IEBitmap()->Width(), 9 + i);
      EXPECT_TRUE(io.IEBitmap()->GetPixels(2, 2) == colours[i]);
    }
    TImageIO beyond;
    // Index 3 is one past the last page and must make loading fail.
    beyond.Params().SetImageIndex(3);
    EXPECT_FALSE(beyond.LoadFromFile(f, false));
  }
  TFileStream fs(dcx, fmOpenRead);
  // Counting the DCX pages must leave the stream back at its start.
  EXPECT_EQ(IEDCXImageCount(fs), 3);
  EXPECT_EQ(fs.Position(), 0);
}

TEST_F(Readers, IccProfilesIntoTheRecord) {
  if (!tktest::HaveProgram("/usr/bin/python3")) return;
  const std::string png = dir.File("icc.png"), tif = dir.File("icc.tif"), prof = dir.File("p.icc");
  // Pillow writes the profile bytes to p.icc and embeds the same bytes in a PNG and a TIFF of the
  // colour source.
  ASSERT_EQ(
      tktest::RunCommand(std::string(kPy) +
                         "from PIL import ImageCms; "
                         "b = ImageCms.ImageCmsProfile(ImageCms.createProfile('sRGB')).tobytes(); "
                         "open('" +
                         prof + "', 'wb').write(b); im = Image.open('" + ppm + "'); im.save('" +
                         png + "', icc_profile=b); im.save('" + tif + "', icc_profile=b)\""),
      0);
  const std::vector<uint8_t> want = tktest::ReadFileBytes(prof);
  ASSERT_FALSE(want.empty());
  for (const std::string& f : {png, tif}) {
    TImageIO io;
    ASSERT_TRUE(io.LoadFromFile(f, true));
    // The profile read from each file must equal the written one byte for byte.
    EXPECT_EQ(io.Params().InputICCProfile, want) << f;
  }
}

// Broken files: headers cut short, sizes beyond what the file holds or memory allows, and
// run-length data that run past the image or the file. None may crash or allocate the claimed
// size; every one reports failure.
TEST_F(Readers, HostileHeadersRefusedBeforeAllocating) {
  // Valid small files of every format, from our writers.
  struct TBase {
    const char* Ext;
    // Writer options that select the variant of the format, such as RLE8 BMP or LZW TIFF.
    std::function<void(TIOParams&)> Set;
  };
  const TBase bases[] = {
      {"bmp", [](TIOParams&) {}},
      {"bmp",
       [](TIOParams& p) {
         p.BitsPerSample = 8, p.SamplesPerPixel = 1, p.BMP_Compression = ioBMP_RLE;
       }},
      {"pcx", [](TIOParams&) {}},
      {"tga", [](TIOParams& p) { p.TGA_Compressed = true; }},
      {"ppm", [](TIOParams&) {}},
      {"gif", [](TIOParams&) {}},
      {"jp2", [](TIOParams&) {}},
      {"j2k", [](TIOParams&) {}},
      {"dcx", [](TIOParams&) {}},
      {"png", [](TIOParams&) {}},
      {"tif", [](TIOParams& p) { p.TIFF_Compression = ioTIFF_LZW; }},
  };
  // Offsets of the width and height fields (little-endian, 2 or 4 bytes) per format; PPM is text.
  auto patchSize = [](const std::string& ext, std::vector<uint8_t>& d) {
    // Stores a 16-bit value little-endian at the given offset.
    auto put16 = [&](size_t at, uint16_t v) { d[at] = uint8_t(v), d[at + 1] = uint8_t(v >> 8); };
    if (ext == "bmp") {
      // The BMP width and height are 4-byte fields at 18 and 22. After the fix-up below, each
      // holds F0 F0 7F 00, that is 0x007FF0F0 = 8384752 pixels per side.
      for (size_t i = 18; i < 26; ++i) d[i] = i % 4 == 1 ? 0x7F : 0xF0; // 0x7FF0F0F0-ish sides
      d[21] = d[25] = 0x00, d[20] = d[24] = 0x7F;                       // 0x007FF0F0
    } else if (ext == "pcx") {
      // PCX header fields: the maximum x and y at 8 and 10, and the bytes per line at 66.
      put16(8, 65000), put16(10, 65000);
      put16(66, 65000);
    } else if (ext == "tga") {
      // The Targa width and height are at 12 and 14.
      put16(12, 65535), put16(14, 65535);
    } else if (ext == "gif") {
      // The GIF logical screen size is at 6 and 8.
      put16(6, 65535), put16(8, 65535);
      // the first image descriptor (at 0,0) after the colour table
      const size_t table = (d[10] & 0x80) ? size_t(3) << ((d[10] & 7) + 1) : 0;
      // The scan looks for an image separator 0x2C whose left and top are both zero, then patches
      // its width at +5 and its height at +7.
      for (size_t at = 13 + table; at + 9 < d.size(); ++at)
        if (d[at] == 0x2C && d[at + 1] == 0 && d[at + 2] == 0 && d[at + 3] == 0 && d[at + 4] == 0) {
          put16(at + 5, 65535), put16(at + 7, 65535);
          break;
        }
    } else if (ext == "ppm") {
      const std::string big = "P6\n99999 99999\n255\n";
      std::string s(d.begin(), d.end());
      // Everything up to and including the first "255\n" is replaced by the oversized header; the
      // pixel bytes stay as they were.
      const size_t end = s.find("255\n") + 4;
      s.replace(0, end, big);
      d.assign(s.begin(), s.end());
    } else if (ext == "j2k") {
      // SIZ marker: Xsiz, Ysiz are big-endian 32-bit at 8 and 12.
      for (size_t i : {8, 12}) d[i] = 0x7F, d[i + 1] = 0xFF, d[i + 2] = 0xFF, d[i + 3] = 0xF0;
    }
  };
  int n = 0;
  for (const TBase& base : bases) {
    SCOPED_TRACE(base.Ext);
    const std::string file = dir.File("base" + std::to_string(n++) + "." + base.Ext);
    {
      TImageIO w;
      w.IEBitmap()->Allocate(kW, kH, ie24RGB);
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) w.IEBitmap()->Pixels_ie24RGB(x, y) = SourcePixel(x, y);
      base.Set(w.Params());
      w.SaveToFile(file, 0);
      ASSERT_FALSE(w.Aborting());
    }
    const std::vector<uint8_t> good = tktest::ReadFileBytes(file);
    std::vector<std::vector<uint8_t>> bad;
    // Cut lengths at or beyond the file size are skipped, so tiny files get fewer variants.
    for (size_t cut : {size_t(0), size_t(5), size_t(17), size_t(60), good.size() / 2})
      if (cut < good.size()) bad.emplace_back(good.begin(), good.begin() + long(cut));
    std::vector<uint8_t> big = good;
    patchSize(base.Ext, big);
    // The patched copy is tested only when patchSize changed it.
    if (big != good) bad.push_back(big);
    // The type comes from the extension and is passed to LoadFromFile.
    const int32_t type = IEFilenameToFileFormat(file);
    for (size_t k = 0; k < bad.size(); ++k) {
      SCOPED_TRACE("variant " + std::to_string(k));
      const std::string f = dir.File("bad." + std::string(base.Ext));
      tktest::WriteFileBytes(f, bad[k]);
      TImageIO io;
      // Every allocation request must stay under 64 MiB: a larger one fails the expectation, and
      // returning false refuses it.
      io.IEBitmap()->fAllocFilter = [](TIEAllocKind, int64_t Bytes) {
        EXPECT_LT(Bytes, int64_t(64) << 20);
        return Bytes < (int64_t(64) << 20);
      };
      // Every variant must fail to load.
      EXPECT_FALSE(io.LoadFromFile(f, type));
      TImageIO params;
      params.ParamsFromFile(f, true); // may succeed on a header alone; must not crash
    }
  }
}

// Run-length data in hand-made files: a BMP run jumping out of the image, a Targa packet past
// the last pixel, a PCX run cut by the end of the file.
TEST_F(Readers, RunLengthDataPastTheImageSetTheAbortFlag) {
  // Little-endian writers for building the files by hand.
  auto le16 = [](std::vector<uint8_t>& d, uint16_t v) {
    d.insert(d.end(), {uint8_t(v), uint8_t(v >> 8)});
  };
  auto le32 = [&](std::vector<uint8_t>& d, uint32_t v) {
    le16(d, uint16_t(v)), le16(d, uint16_t(v >> 16));
  };
  // BMP RLE8 4x2, jump (0,2) then 4 pixels: the jump leaves the image.
  std::vector<uint8_t> bmp{'B', 'M'};
  // File header with data offset 54 + 8 (headers plus two 4-byte palette entries), then an info
  // header of 40 bytes for a 4x2 image.
  le32(bmp, 0), le32(bmp, 0), le32(bmp, 54 + 8), le32(bmp, 40), le32(bmp, 4), le32(bmp, 2);
  // One plane, 8 bits, compression 1 (RLE8), and two palette colours.
  le16(bmp, 1), le16(bmp, 8), le32(bmp, 1), le32(bmp, 0), le32(bmp, 0), le32(bmp, 0), le32(bmp, 2),
      le32(bmp, 0);
  // A palette of black and white.
  bmp.insert(bmp.end(), {0, 0, 0, 0, 255, 255, 255, 0});
  // 00 02 is the delta escape, here 0 across and 3 rows on in a 2-row image. 4,1 then paints four
  // pixels of index 1, and 00 01 ends the bitmap.
  bmp.insert(bmp.end(), {0, 2, 0, 3, 4, 1, 0, 1});
  // Targa RLE grey 4x2 whose second packet runs 8 pixels on from pixel 4.
  std::vector<uint8_t> tga{0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 2, 0, 8, 0x20};
  // 0x83 repeats 10 for 4 pixels, and 0x87 repeats 20 for 8 more, 12 pixels for an image of 8.
  tga.insert(tga.end(), {0x83, 10, 0x87, 20});
  // PCX 8-bit 4x2, RLE run byte at the very end without its value.
  std::vector<uint8_t> pcx(128, 0);
  // Manufacturer 10, version 5, RLE encoding, 8 bits, xmax 3 and ymax 1 (a 4x2 image), one plane
  // of 4 bytes per line.
  pcx[0] = 10, pcx[1] = 5, pcx[2] = 1, pcx[3] = 8, pcx[8] = 3, pcx[10] = 1, pcx[65] = 1,
  pcx[66] = 4;
  // 0xC4 (top two bits set) repeats 7 four times, filling the first row. The final 0xC4 announces
  // a run whose value byte never comes.
  pcx.insert(pcx.end(), {0xC4, 7, 0xC4});
  const struct {
    const char* Name;
    std::vector<uint8_t>* Data;
    int32_t Type;
  } cases[] = {{"bmp", &bmp, ioBMP}, {"tga", &tga, ioTGA}, {"pcx", &pcx, ioPCX}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string f = dir.File(std::string("rle.") + c.Name);
    tktest::WriteFileBytes(f, *c.Data);
    TImageIO io;
    EXPECT_FALSE(io.LoadFromFile(f, c.Type));
  }
}

// 16-bit pixels with bit-field masks: 5-6-5 read through the masks, and a mask with gaps (only
// its lowest run of bits counts) read without going past the tables.
TEST_F(Readers, BitFieldMasks) {
  // Appends v as n little-endian bytes.
  auto le = [](std::vector<uint8_t>& d, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) d.push_back(uint8_t(v >> (8 * i)));
  };
  // 0x07E0 is six contiguous green bits. 0x06E0 has a gap at bit 8, so its lowest run is bits 5 to
  // 7.
  for (const uint32_t green : {0x07E0u, 0x06E0u}) {
    SCOPED_TRACE(green);
    std::vector<uint8_t> d{'B', 'M'};
    // The data offset counts the 14-byte file header, the 40-byte info header and three 4-byte
    // masks.
    le(d, 0, 4), le(d, 0, 4), le(d, 14 + 40 + 12, 4);
    // A 2x1 image with one plane, 16 bits per pixel and compression 3 (bit fields).
    le(d, 40, 4), le(d, 2, 4), le(d, 1, 4), le(d, 1, 2), le(d, 16, 2), le(d, 3, 4);
    // Image size, both resolutions, colours used and colours important, all zero.
    for (int i = 0; i < 5; ++i) le(d, 0, 4);
    le(d, 0xF800, 4), le(d, green, 4), le(d, 0x001F, 4);
    // 0xF81F has no bits under either green mask, so the first pixel reads as magenta with both
    // masks.
    le(d, 0xF800 | 0x001F, 2), le(d, 0x07E0, 2); // magenta, green
    const std::string f = dir.File("masks.bmp");
    tktest::WriteFileBytes(f, d);
    TImageIO io;
    ASSERT_TRUE(io.LoadFromFile(f, true));
    EXPECT_TRUE(io.IEBitmap()->GetPixels(0, 0) == CreateRGB(255, 0, 255));
    // The colour from the gapped mask is not asserted; that case only has to load.
    if (green == 0x07E0u) {
      EXPECT_TRUE(io.IEBitmap()->GetPixels(1, 0) == CreateRGB(0, 255, 0));
    }
  }
}

// Four-bit run-length data (our writer makes them; the independent programs at hand do not) read
// as ImageMagick reads them.
TEST_F(Readers, Rle4BmpAgreesWithImageMagick) {
  if (!tktest::HaveProgram("convert")) return;
  const std::string bmp = dir.File("rle4.bmp"), ref = dir.File("rle4.ppm");
  {
    TImageIO w;
    w.IEBitmap()->Allocate(kW, kH, ie24RGB);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) w.IEBitmap()->Pixels_ie24RGB(x, y) = SourcePixel(x, y);
    w.Params().BitsPerSample = 4;
    w.Params().SamplesPerPixel = 1;
    w.Params().BMP_Compression = ioBMP_RLE;
    w.SaveToFile(bmp, 0);
  }
  const std::vector<uint8_t> d = tktest::ReadFileBytes(bmp);
  ASSERT_GT(d.size(), 34u);
  // Bits per pixel is at 28 in the file and the compression code at 30, so the writer must have
  // produced RLE4.
  ASSERT_EQ(d[28], 4); // four bits
  ASSERT_EQ(d[30], 2); // RLE4
  // ImageMagick's decoding, saved as 8-bit PPM, is the reference the reader must match pixel for
  // pixel.
  ASSERT_EQ(tktest::RunCommand("convert " + bmp + " -depth 8 " + ref), 0);
  TImageIO ours, theirs;
  ASSERT_TRUE(ours.LoadFromFile(bmp, true));
  ASSERT_TRUE(theirs.LoadFromFile(ref, true));
  int n = 0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      n += !(ours.IEBitmap()->GetPixels(x, y) == theirs.IEBitmap()->GetPixels(x, y));
  EXPECT_EQ(n, 0);
}

// A top-down BMP (negative height) is the same picture as the bottom-up one it was made from.
TEST_F(Readers, TopDownBmp) {
  const std::string up = dir.File("up.bmp"), down = dir.File("down.bmp");
  {
    TImageIO w;
    w.IEBitmap()->Allocate(kW, kH, ie24RGB);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) w.IEBitmap()->Pixels_ie24RGB(x, y) = SourcePixel(x, y);
    w.SaveToFile(up, 0);
  }
  std::vector<uint8_t> d = tktest::ReadFileBytes(up);
  // The data offset comes from bytes 10 and 11. Rows are padded to 4 bytes: (37*24 + 31) / 32 * 4
  // = 112 bytes.
  const size_t off = d[10] | d[11] << 8, stride = ((kW * 24 + 31) / 32) * 4;
  std::vector<uint8_t> flipped(d.begin(), d.begin() + long(off));
  // Copies the pixel rows in reverse order after the unchanged headers.
  for (int r = kH - 1; r >= 0; --r)
    flipped.insert(flipped.end(), d.begin() + long(off + r * stride),
                   d.begin() + long(off + (r + 1) * stride));
  // -23 in two's complement, written little-endian into the height field at 22, marks the rows as
  // top-down.
  const uint32_t h = uint32_t(-kH);
  for (int i = 0; i < 4; ++i) flipped[size_t(22 + i)] = uint8_t(h >> (8 * i));
  tktest::WriteFileBytes(down, flipped);
  TImageIO io;
  ASSERT_TRUE(io.LoadFromFile(down, true));
  EXPECT_EQ(Mismatches(*io.IEBitmap(), TSource::Colour), 0);
}

} // namespace
