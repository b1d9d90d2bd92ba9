// The writers' input: every registered writer gets an image prepared for it, so a save never
// changes the caller's image (pixel format, pixels, alpha plane, palette), whatever the options
// ask; and every format follows one rule for a failed file save.
#include <gtest/gtest.h>

#include <dirent.h>

#include <set>

#include "component/imageio.h"
#include "imageio/iefformat.h"
#include "imageio/iewriteprep.h"
#include "imageio/ioparams.h"
#include "io_support.h"

namespace {

// Everything of an image a save could disturb.
struct TSnapshot {
  TIEPixelFormat Format = ieNull;
  int Width = 0, Height = 0;
  std::vector<uint8_t> Rows, Alpha, Palette;
  bool HasAlpha = false;
  bool operator==(const TSnapshot&) const = default;
};

TSnapshot Snap(TIEBitmap& b) {
  TSnapshot s;
  s.Format = b.PixelFormat();
  s.Width = b.Width();
  s.Height = b.Height();
  for (int y = 0; y < b.Height(); ++y) {
    const uint8_t* r = b.GetScanLine(y);
    s.Rows.insert(s.Rows.end(), r, r + b.RowLen());
  }
  s.HasAlpha = b.HasAlphaChannel();
  if (s.HasAlpha) s.Alpha = Snap(*b.AlphaChannel()).Rows;
  for (int i = 0; i < b.PaletteLength(); ++i) {
    const TRGB c = b.GetPalette(i);
    s.Palette.insert(s.Palette.end(), {c.r, c.g, c.b});
  }
  return s;
}

struct TKind {
  const char* Name;
  TIEPixelFormat Format;
  bool Alpha;
};
const TKind kKinds[] = {
    {"48-bit", ie48RGB, false},      {"RGBA", ie24RGB, true},  {"1-bit", ie1g, false},
    {"48-bit+alpha", ie48RGB, true}, {"palette", ie8p, false}, {"grey+alpha", ie8g, true},
};

// A small image with many colours, so that conversions, quantization and merging all matter.
void Fill(TIEBitmap& b, const TKind& k) {
  const int w = 11, h = 6;
  b.Allocate(w, h, k.Format);
  for (int i = 0; i < 256; ++i) b.SetPalette(i, TRGB{uint8_t(i), uint8_t(255 - i), uint8_t(i * 3)});
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      b.SetPixels(x, y, TRGB{uint8_t(x * 23 + y), uint8_t(y * 41), uint8_t(x * y * 7)});
  if (k.Format == ie8p)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) b.GetScanLine(y)[x] = uint8_t(x * 29 + y * 3);
  if (k.Alpha)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) b.SetAlpha(x, y, uint8_t(x * 25 + y * 9));
}

// Options that make writers quantize, reduce to one bit or keep transparency.
struct TOptions {
  const char* Name;
  void (*Apply)(TIOParams&);
};
const TOptions kOptions[] = {
    {"defaults", [](TIOParams&) {}},
    {"one bit",
     [](TIOParams& p) {
       p.BitsPerSample = 1;
       p.SamplesPerPixel = 1;
     }},
    {"palette",
     [](TIOParams& p) {
       p.BitsPerSample = 8;
       p.SamplesPerPixel = 1;
     }},
    {"4 bits, transparency",
     [](TIOParams& p) {
       p.BitsPerSample = 4;
       p.SamplesPerPixel = 1;
       p.BMP_HandleTransparency = true;
     }},
};

// The formats whose writer saves a plain 24-bit image.
std::vector<int32_t> FormatsWithWriter() {
  IEInitFileFormats();
  std::vector<int32_t> out;
  for (const auto& f : IEGlobalSettings().FileFormats) {
    TImageIO io;
    io.IEBitmap()->Allocate(4, 4, ie24RGB);
    TMemoryStream ms;
    if (io.SaveToStream(ms, f->FileType)) out.push_back(f->FileType);
  }
  return out;
}

std::vector<std::string> FolderEntries(const std::string& Folder) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(Folder.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

// The parameter: whether the codec module is present for the test.
class WriterInput : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    if (GetParam())
      present = std::make_unique<iotest::TModulePresent>();
    else
      absent = std::make_unique<iotest::TModuleAbsent>();
  }
  std::unique_ptr<iotest::TModulePresent> present;
  std::unique_ptr<iotest::TModuleAbsent> absent;
};

TEST_P(WriterInput, SavingNeverChangesTheCallersImage) {
  const std::vector<int32_t> formats = FormatsWithWriter();
  const std::set<int32_t> got(formats.begin(), formats.end());
  for (int32_t f : {ioTIFF, ioGIF, ioJPEG, ioPCX, ioBMP, ioPNG, ioTGA, ioPXM, ioJP2, ioJ2K, ioDCX})
    EXPECT_TRUE(got.count(f)) << "no writer for format " << f;

  tktest::TempDir dir;
  for (int32_t f : formats)
    for (const TKind& k : kKinds)
      for (const TOptions& o : kOptions)
        for (int path = 0; path < 3; ++path) {
          SCOPED_TRACE(testing::Message()
                       << "format " << f << ", " << k.Name << ", " << o.Name << ", "
                       << (path == 0   ? "stream"
                           : path == 1 ? "file"
                                       : "writer"));
          TImageIO io;
          TIEBitmap& b = *io.IEBitmap();
          Fill(b, k);
          o.Apply(io.Params());
          const TSnapshot before = Snap(b);
          if (path == 0) {
            TMemoryStream ms;
            EXPECT_TRUE(io.SaveToStream(ms, f)) << io.LastError();
          } else if (path == 1) {
            io.SaveToFile(dir.File("out"), f);
            EXPECT_FALSE(io.Aborting()) << io.LastError();
          } else {
            // The table's writer called directly, as a program linking the writers may.
            TMemoryStream ms;
            bool abort = false;
            TProgressRec pr;
            pr.Aborting = &abort;
            IEFileFormatGetInfo(f)->WriteFunction(ms, b, io.Params(), pr);
          }
          EXPECT_TRUE(Snap(b) == before);
        }
}

INSTANTIATE_TEST_SUITE_P(Module, WriterInput, ::testing::Bool(),
                         [](const auto& i) { return i.param ? "Present" : "Absent"; });

TEST(WriterInput, FailedFileSaveLeavesTheTargetAndNoOtherFile) {
  const std::vector<uint8_t> old = {'o', 'l', 'd'};
  std::vector<int32_t> formats = FormatsWithWriter();
  formats.push_back(ioICO); // a format of the table without a writer
  for (int32_t f : formats) {
    SCOPED_TRACE(testing::Message() << "format " << f);
    tktest::TempDir dir;
    const std::string target = dir.File("target");
    tktest::WriteFileBytes(target, old);
    TImageIO io;
    Fill(*io.IEBitmap(), kKinds[0]);
    io.OnProgress = [&](void*, int) { io.SetAborting(true); };
    io.SaveToFile(target, f);
    EXPECT_TRUE(io.Aborting());
    EXPECT_FALSE(io.LastError().empty());
    EXPECT_EQ(tktest::ReadFileBytes(target), old);
    EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::string>{"target"});
  }
}

// A stream that takes only part of the data makes every writer, with and without the codec
// module, report failure: wherever the data are cut, a short file is never a success.
TEST_P(WriterInput, ShortWriteIsAFailure) {
  for (int32_t f : FormatsWithWriter())
    for (const TKind& k : {kKinds[1], kKinds[2]})
      for (const TOptions& o : {kOptions[0], kOptions[1], kOptions[2]}) {
        auto save = [&](TStream& s) {
          TImageIO io;
          Fill(*io.IEBitmap(), k);
          o.Apply(io.Params());
          return io.SaveToStream(s, f);
        };
        TMemoryStream whole;
        ASSERT_TRUE(save(whole));
        const int64_t n = whole.Size();
        for (int64_t limit : {int64_t(0), int64_t(1), n / 2, n - 1}) {
          SCOPED_TRACE(testing::Message() << "format " << f << ", " << k.Name << ", " << o.Name
                                          << ", " << limit << " of " << n << " bytes");
          TLimitedStream ls(limit);
          EXPECT_FALSE(save(ls));
        }
      }
}

// Every registered writer stops and reports failure when the progress handler aborts.
TEST(WriterInput, AbortFromProgressIsAFailure) {
  for (int32_t f : FormatsWithWriter()) {
    SCOPED_TRACE(testing::Message() << "format " << f);
    TImageIO io;
    Fill(*io.IEBitmap(), kKinds[0]);
    io.OnProgress = [&](void*, int) { io.SetAborting(true); };
    TMemoryStream ms;
    EXPECT_FALSE(io.SaveToStream(ms, f));
  }
}

// The writers served by the codec module, asked to use it while it is missing, raise their own
// exception with the loader's message and write nothing.
TEST(WriterInput, MissingModuleRaisesTheLibraryMessage) {
  iotest::TModuleAbsent absent;
  SetImagingEngines(IEGlobalSettings().CameraRawEngine, ieenDLL, ieenDLL, ieenDLL);
  struct TCase {
    int32_t Format;
    bool (*IsOwnException)(const std::exception&);
  } cases[] = {
      {ioJPEG, [](const std::exception& e) { return !!dynamic_cast<const EIEJpegException*>(&e); }},
      {ioPNG, [](const std::exception& e) { return !!dynamic_cast<const EInvalidGraphic*>(&e); }},
      {ioJP2,
       [](const std::exception& e) { return !!dynamic_cast<const EIEJPEG2000Exception*>(&e); }},
      {ioJ2K,
       [](const std::exception& e) { return !!dynamic_cast<const EIEJPEG2000Exception*>(&e); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << c.Format);
    TIEBitmap b;
    Fill(b, kKinds[1]);
    TIOParams p;
    TMemoryStream ms;
    bool abort = false;
    TProgressRec pr;
    pr.Aborting = &abort;
    try {
      IEFileFormatGetInfo(c.Format)->WriteFunction(ms, b, p, pr);
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_TRUE(c.IsOwnException(e)) << e.what();
      EXPECT_EQ(std::string(e.what()), IELibMissingMessage());
    }
    EXPECT_TRUE(ms.Data().empty());
  }
}

TEST(WriterInput, PreparedCopy) {
  // Conversion before merging: a 48-bit image with alpha is merged on white in 24 bits.
  TIEBitmap src;
  src.Allocate(2, 1, ie48RGB);
  src.SetPixels(0, 0, TRGB{0, 0, 0});
  src.SetPixels(1, 0, TRGB{0, 0, 0});
  src.SetAlpha(0, 0, 0);
  src.SetAlpha(1, 0, 255);
  const TSnapshot before = Snap(src);
  std::unique_ptr<TIEBitmap> holder;
  const TIEBitmap* p =
      IEPrepareForWriter(src, TIEWriterInput{{ie1g, ie24RGB}, ie24RGB, false}, holder);
  ASSERT_TRUE(p);
  EXPECT_EQ(p, holder.get());
  EXPECT_EQ(p->PixelFormat(), ie24RGB);
  EXPECT_FALSE(p->AlphaPlane());
  EXPECT_EQ(p->GetPixels(0, 0).r, 255); // transparent: white
  EXPECT_EQ(p->GetPixels(1, 0).r, 0);   // opaque: as it was
  EXPECT_TRUE(Snap(src) == before);

  // Nothing to change: the image itself, no copy.
  TIEBitmap grey;
  grey.Allocate(3, 3, ie8g);
  holder.reset();
  EXPECT_EQ(IEPrepareForWriter(grey, TIEWriterInput{}, holder), &grey);
  EXPECT_FALSE(holder);
  // ieNull: the nearest accepted format.
  EXPECT_EQ(IEPrepareForWriter(grey, TIEWriterInput{{ie1g, ie16g, ie24RGB}, ieNull, true}, holder)
                ->PixelFormat(),
            ie16g);
}

// The bits past the width in the last byte of a one-bit row are not part of the image: whatever
// the buffer holds there (never cleared, or left by an operation), every writer gives the same
// file.
TEST(WriterInput, OneBitRowPaddingNeverReachesTheFile) {
  auto image = [](bool SetPadding) {
    auto b = std::make_unique<TImageIO>();
    TIEBitmap& bmp = *b->IEBitmap();
    bmp.Allocate(13, 4, ie1g);
    for (int y = 0; y < 4; ++y) {
      uint8_t* r = bmp.GetScanLine(y);
      r[0] = uint8_t(0x5A + y);
      r[1] = uint8_t(SetPadding ? 0xB7 : 0xB0); // bits 13 to 15 are padding
    }
    b->Params().BitsPerSample = 1;
    b->Params().SamplesPerPixel = 1;
    return b;
  };
  struct TCase {
    int32_t Format;
    TIOTIFFCompression Compression;
    TIOTIFFPhotometInterpret Photometric;
  };
  std::vector<TCase> cases;
  for (int32_t f : FormatsWithWriter())
    cases.push_back({f, ioTIFF_UNCOMPRESSED, ioTIFF_BLACKISZERO});
  for (TIOTIFFCompression c : {ioTIFF_LZW, ioTIFF_PACKBITS, ioTIFF_ZIP, ioTIFF_CCITT1D,
                               ioTIFF_G3FAX1D, ioTIFF_G3FAX2D, ioTIFF_G4FAX})
    cases.push_back({ioTIFF, c, ioTIFF_WHITEISZERO});
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "format " << c.Format << ", compression " << int(c.Compression));
    std::vector<uint8_t> out[2];
    for (int set = 0; set < 2; ++set) {
      auto io = image(set == 1);
      io->Params().TIFF_Compression = c.Compression;
      io->Params().TIFF_PhotometInterpret = c.Photometric;
      TMemoryStream ms;
      ASSERT_TRUE(io->SaveToStream(ms, c.Format)) << io->LastError();
      out[set].assign(ms.Memory(), ms.Memory() + ms.Size());
    }
    EXPECT_TRUE(out[0] == out[1]);
  }
}

} // namespace
