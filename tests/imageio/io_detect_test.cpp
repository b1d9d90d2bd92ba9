// Identification of files by name and by content, the format table.
#include <gtest/gtest.h>

#include <cstring>

#include "component/imageio.h"
#include "io_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Pads with zeros up to pad bytes so probes that read past the signature find data; longer input
// is kept whole. A plain literal stops at its first NUL, which is why cases with embedded zeros
// pass std::string with an explicit length.
Bytes B(const std::string& s, size_t pad = 300) {
  Bytes b(s.begin(), s.end());
  if (b.size() < pad) b.resize(pad, 0);
  return b;
}

// A little-endian TIFF header with one directory of one entry at offset 16; Extra is written at
// bytes 8..15 (the camera signature looks at bytes 8 and 9).
Bytes TiffLE(const std::string& extra8 = std::string(8, '\0'), uint16_t tag = 256) {
  // 300 zero bytes. The header points to a directory at offset 16, whose single entry carries tag,
  // low byte first.
  Bytes b(300, 0);
  const uint8_t head[] = {'I', 'I', 42, 0, 16, 0, 0, 0};
  std::memcpy(b.data(), head, sizeof head);
  std::memcpy(b.data() + 8, extra8.data(), std::min<size_t>(8, extra8.size()));
  const uint8_t dir[] = {
      1, 0, uint8_t(tag & 0xFF), uint8_t(tag >> 8), 3, 0, 1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(b.data() + 16, dir, sizeof dir);
  return b;
}

// The stream is built from the bytes, so every probe in these tests runs in memory.
int32_t Detect(const Bytes& b) {
  TMemoryStream ms(b);
  return FindStreamFormat(ms);
}

struct TCase {
  const char* Name;
  Bytes Data;
  int32_t Expected;
};

// Each header is zeros except for the fields set at fixed offsets, paired with the format the
// probes must report.
std::vector<TCase> SignatureCases() {
  Bytes pcx(200, 0);
  pcx[0] = 10;
  pcx[1] = 5;
  Bytes tga(300, 0);
  tga[2] = 2;
  tga[12] = 8;
  tga[14] = 8;
  tga[16] = 24;
  Bytes dicom(300, 0);
  std::memcpy(&dicom[128], "DICM", 4);
  // The length 22 is given because the literal contains NULs. The cursor header differs from the
  // icon only at byte 2.
  Bytes ico = B(std::string("\0\0\1\0\1\0\x10\x10\0\0\1\0\x20\0\x68\4\0\0\x16\0\0\0", 22));
  Bytes cur = ico;
  cur[2] = 2;
  Bytes emf(300, 0);
  emf[0] = 1;
  std::memcpy(&emf[40], " EMF", 4);
  // Every case runs in one pass through FindStreamFormat, so the result also depends on the order
  // in which the probes are tried.
  return {
      {"stream header JFIF", B(std::string("JFIF\0", 5)), ioJPEG},
      {"GIF", B("GIF89a"), ioGIF},
      {"stream header PCX2", B(std::string("PCX2\0", 5)), ioPCX},
      {"stream header PCX", B(std::string("PCX\0", 4)), ioPCX},
      {"PCX header", pcx, ioPCX},
      {"stream header TIFF", B(std::string("TIFF\0", 5)), ioTIFF},
      {"HD Photo", B("II\xbc\x01"), ioHDP},
      {"TIFF", TiffLE(), ioTIFF},
      {"TIFF with CR at 8", TiffLE("CR\2\0\0\0\0\0"), ioRAW},
      {"PNG", B("\x89PNG\r\n\x1a\n"), ioPNG},
      {"DICOM", dicom, ioDICOM},
      {"icon", ico, ioICO},
      {"cursor", cur, ioCUR},
      {"Targa", tga, ioTGA},
      {"PPM", B("P6\n8 8\n255\n"), ioPXM},
      {"JP2", B(std::string("\0\0\0\x0cjP  \r\n\x87\n", 12)), ioJP2},
      {"J2K", B("\xff\x4f\xff\x51"), ioJ2K},
      {"AVI", B(std::string("RIFF\x10\0\0\0AVI LIST", 16)), ioAVI},
      {"DCX", B("\xb1\x68\xde\x3a"), ioDCX},
      {"placeable metafile", B("\xd7\xcd\xc6\x9a"), ioWMF},
      {"enhanced metafile", emf, ioEMF},
      {"Photoshop", B("8BPS\0\1"), ioPSD},
      {"JPEG", B("\xff\xd8\xff\xe0"), ioJPEG},
      {"BMP", B("BM"), ioBMP},
      {"PDF", B("%PDF-1.4"), ioPDF},
      {"WebP", B(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), ioWEBP},
      {"DirectDraw", B("DDS \x7c"), ioDDS},
      {"HEIF",
       B(std::string("\0\0\0\x18"
                     "ftypheic",
                     12)),
       ioHEIF},
      {"ZIP", B("PK\3\4"), ioZIP},
      {"nothing known", B("hello world, this is text"), ioUnknown},
      {"empty", Bytes(), ioUnknown},
  };
}

TEST(FindStreamFormat, EveryProbeOnGeneratedHeaders) {
  iotest::TModuleAbsent absent;
  // Each case is probed under TModuleAbsent, and its name is printed on a mismatch.
  for (const auto& c : SignatureCases()) EXPECT_EQ(Detect(c.Data), c.Expected) << c.Name;
}

TEST(FindStreamFormat, DngIsNotPlainTiff) {
  iotest::TModuleAbsent absent;
  // With tag 50706 in its one entry, the header must not come out as TIFF; the test rules out only
  // ioTIFF, not any other result.
  EXPECT_NE(Detect(TiffLE(std::string(8, '\0'), 50706)), ioTIFF);
}

// Three junk bytes come before the PNG signature. Probing starts at the current position, 3, and
// leaves the position there.
TEST(FindStreamFormat, PositionIsKeptAndProbesStartThere) {
  Bytes b = {'x', 'y', 'z'};
  Bytes png = B("\x89PNG\r\n\x1a\n");
  b.insert(b.end(), png.begin(), png.end());
  TMemoryStream ms(b);
  ms.SetPosition(3);
  EXPECT_EQ(FindStreamFormat(ms), ioPNG);
  EXPECT_EQ(ms.Position(), 3);
}

TEST(FindStreamFormat, EveryTruncationOfEveryHeaderIsSafe) {
  iotest::TModuleAbsent absent;
  std::vector<Bytes> inputs;
  for (const auto& c : SignatureCases()) inputs.push_back(c.Data);
  for (const char* f :
       {"Nikon_sample.nef", "Canon_CanonRaw.cr2", "Canon_CRW_0305.CRW", "Fujifilm_FujiFilm.raf",
        "Panasonic_Panasonic.rw2", "Minolta_Minolta.mrw", "Sony_sample.arw"}) {
    Bytes all = tktest::ReadFileBytes(tktest::SamplesRawDir() + "/" + f);
    // Only the first 700 bytes are kept, which bounds the loop below to 701 probes per file.
    all.resize(std::min<size_t>(all.size(), 700));
    inputs.push_back(all);
  }
  for (const auto& in : inputs) {
    // Each prefix from 0 bytes up to the full length is probed. The result is ignored, but the
    // position must always return to 0.
    for (size_t n = 0; n <= in.size(); ++n) {
      Bytes cut(in.begin(), in.begin() + long(n));
      TMemoryStream ms(cut);
      (void)FindStreamFormat(ms);
      EXPECT_EQ(ms.Position(), 0);
    }
  }
}

TEST(CameraSignature, TheFiveRules) {
  struct {
    const char* Name;
    std::string Head;
    bool Expected;
  } cases[] = {
      {"II RO", std::string("IIRO\x08\0\0\0\0\0\0\0\0\0\0\0\0", 17), true},
      {"MM OR", std::string("MMOR\0\0\0\x08\0\0\0\0\0\0\0\0\0", 17), true},
      {"II RS", std::string("IIRS\x08\0\0\0\0\0\0\0\0\0\0\0\0", 17), true},
      {"FUJIFILM", "FUJIFILMCCD-RAW 0201", true},
      {"MRM", std::string("\0MRM\0\0\0\0\0\0\0\0\0\0\0\0\0", 17), true},
      {"CR at 8", std::string("II*\0\x10\0\0\0CR\2\0\0\0\0\0\0", 17), true},
      {"CRW heap", std::string("II\x1a\0\0\0HEAPCCDR\0\0\0", 17), true},
      {"plain TIFF", std::string("II*\0\x08\0\0\0\0\0\0\0\0\0\0\0\0", 17), false},
      {"too short", std::string("IIRO\x08\0\0\0\0\0\0\0\0\0\0\0", 16), false},
  };
  for (const auto& c : cases) {
    Bytes b(c.Head.begin(), c.Head.end());
    // The zero padding gives reads past the header real bytes to land on. The length passed stays
    // the header's own size, which is what makes the 16-byte case fail.
    b.resize(std::max<size_t>(b.size(), 20), 0);
    EXPECT_EQ(IECameraSignature(b.data(), int64_t(c.Head.size())), c.Expected) << c.Name;
  }
}

TEST(FindFileFormat, RawExtensionTurnsTiffContentIntoRaw) {
  iotest::TModuleAbsent absent;
  tktest::TempDir dir;
  const Bytes tiff = TiffLE();
  tktest::WriteFileBytes(dir.File("shot.nef"), tiff);
  tktest::WriteFileBytes(dir.File("shot.tif"), tiff);
  tktest::WriteFileBytes(dir.File("shot.xyz"), B("no image"));
  tktest::WriteFileBytes(dir.File("empty.jpg"), Bytes());
  // The stream probe alone calls this content TIFF, as the line after the .tif check shows; the
  // .nef name is what turns it into ioRAW, even with ffContentOnly.
  EXPECT_EQ(FindFileFormat(dir.File("shot.nef"), ffContentOnly), ioRAW);
  EXPECT_EQ(FindFileFormat(dir.File("shot.tif"), ffContentOnly), ioTIFF);
  TMemoryStream ms(tiff);
  EXPECT_EQ(FindStreamFormat(ms), ioTIFF);
  EXPECT_EQ(FindFileFormat(dir.File("shot.xyz"), ffContentOnly), ioUnknown);
  // Unrecognised content stays ioUnknown even with the extension fallback, because .xyz is not a
  // known extension either.
  EXPECT_EQ(FindFileFormat(dir.File("shot.xyz"), ffFallbackToExtension), ioUnknown);
  EXPECT_EQ(FindFileFormat(dir.File("empty.jpg"), ffContentOnly), ioUnknown);
  // An empty file has no content to probe; only the fallback uses the .jpg name.
  EXPECT_EQ(FindFileFormat(dir.File("empty.jpg"), ffFallbackToExtension), ioJPEG);
  EXPECT_EQ(FindFileFormat("", ffContentOnly), ioUnknown);
  EXPECT_EQ(FindFileFormat(dir.File("missing.nef"), ffFallbackToExtension), ioUnknown);
  // An empty name, a missing file and a folder all give ioUnknown, with no exception.
  EXPECT_EQ(FindFileFormat(dir.Path(), ffFallbackToExtension), ioUnknown);
}

TEST(FindFileFormat, RealCameraFiles) {
  struct {
    const char* File;
    int32_t Expected;
  } cases[] = {
      {"Nikon_sample.nef", ioRAW},       // TIFF content, RAW extension
      {"Canon_CanonRaw.cr2", ioRAW},     // camera signature
      {"Canon_CRW_0305.CRW", ioRAW},     // CIFF heap, recognised by the RAW probe
      {"Fujifilm_FujiFilm.raf", ioRAW},  // recognised by the RAW probe
      {"Nikon_Issue 247-1.nef", ioJPEG}, // a JPEG under a RAW name
      {"MANIFEST.tsv", ioUnknown},
  };
  // Pass 0 runs under TModuleAbsent and pass 1 under TModulePresent. The guard lives until the end
  // of its pass, so the expected results must hold both with and without the module.
  for (int present = 0; present < 2; ++present) {
    std::unique_ptr<iotest::TModuleAbsent> absent;
    std::unique_ptr<iotest::TModulePresent> with;
    if (present)
      with = std::make_unique<iotest::TModulePresent>();
    else
      absent = std::make_unique<iotest::TModuleAbsent>();
    for (const auto& c : cases)
      EXPECT_EQ(FindFileFormat(tktest::SamplesRawDir() + "/" + c.File, ffContentOnly), c.Expected)
          << c.File << (present ? " (module present)" : " (module absent)");
  }
  TFileStream fs(tktest::SamplesRawDir() + "/Nikon_sample.nef", fmOpenRead);
  // Probed as a stream without its name, the NEF is only TIFF; the RAW result above comes from the
  // extension.
  EXPECT_EQ(FindStreamFormat(fs), ioTIFF);
}

TEST(FileNames, SavingListsAndLoadingTable) {
  struct {
    const char* Name;
    int32_t Save;
    int32_t Load;
  } cases[] = {
      {"a.tga", ioTGA, ioTGA},         {"a.JPG", ioJPEG, ioJPEG},
      {"a.jfif", ioJPEG, ioJPEG},      {"a.j2c", ioJ2K, ioJ2K},
      {"a.jp2", ioJP2, ioJP2},         {"a.TIF", ioTIFF, ioTIFF},
      {"a.g3n", ioTIFF, ioTIFF},       {"a.ppm", ioPXM, ioPXM},
      {"a.dcx", ioDCX, ioDCX},         {"a.pcx", ioPCX, ioPCX},
      {"a.rle", ioBMP, ioBMP},         {"a.png", ioPNG, ioPNG},
      {"a.gif", ioGIF, ioGIF},         {"a.nef", ioRAW, ioRAW},
      {"a.CR2", ioRAW, ioRAW},         {"a.3fr", ioRAW, ioRAW},
      {"a.ico", ioICO, ioICO},         {"a.webp", ioWEBP, ioUnknown},
      {"a.zip", ioZIP, ioUnknown},     {"a.xyz", ioUnknown, ioUnknown},
      {"noext", ioUnknown, ioUnknown}, {"dir.v/noext", ioUnknown, ioUnknown},
  };
  // Extensions match in any case (.JPG, .TIF, .CR2). The dot in "dir.v" is not taken as an
  // extension. .webp and .zip have a save type but no load format.
  for (const auto& c : cases) {
    EXPECT_EQ(IEFilenameToInternalFileType(c.Name, false, true), c.Save) << c.Name;
    EXPECT_EQ(IEFilenameToFileFormat(c.Name), c.Load) << c.Name;
  }
  // The setting is global, so it is cleared right after use to keep it out of other tests. Listed
  // extensions map to ioOther, matched in any case.
  IEGlobalSettings().WICFileFormats = "*.hdp;*.wdp";
  EXPECT_EQ(IEFilenameToFileFormat("a.HDP"), ioOther);
  EXPECT_EQ(IEFilenameToInternalFileType("a.wdp", false, true), ioOther);
  IEGlobalSettings().WICFileFormats.clear();
  EXPECT_EQ(IEExtToFileFormat(".jpe"), ioJPEG);
}

TEST(FormatTable, RegistrationOrderAndEntries) {
  // Only the first entries are checked, in registration order; further entries may follow.
  IEInitFileFormats();
  std::vector<int32_t> ids;
  for (const auto& f : IEGlobalSettings().FileFormats) ids.push_back(f->FileType);
  const std::vector<int32_t> expected = {1,  2,  3,  4,  5,  21, 6,  7,  8,  28, 9,  10, 11,
                                         12, 16, 13, 14, 17, 18, 19, 20, 24, 25, 27, 26, 31};
  ASSERT_GE(ids.size(), expected.size());
  EXPECT_EQ(std::vector<int32_t>(ids.begin(), ids.begin() + long(expected.size())), expected);
  EXPECT_EQ(IEFileFormatGetInfo(ioRAW)->FullName, "Camera Raw Image");
  EXPECT_EQ(IEFileFormatGetInfo(ioJ2K)->FullName, "JPEG2000 Code Stream");
  EXPECT_EQ(IEFileFormatGetInfo(ioJPEG)->GetSuitableExtension(), "jpeg");
  EXPECT_EQ(IEFileFormatGetInfo(".TIF")->FileType, ioTIFF);
  EXPECT_EQ(IEFileFormatGetInfo("nope"), nullptr);
  // Formats 17 and 31 have no reader, and 7, 9, 10 and 20 have no writer.
  for (int32_t id : {17, 31}) EXPECT_FALSE(IEFileFormatGetInfo(id)->ReadFunction) << id;
  for (int32_t id : {7, 9, 10, 20}) EXPECT_FALSE(IEFileFormatGetInfo(id)->WriteFunction) << id;
  // Every registered format must be internal, and none of their probes may accept this four-byte
  // stream.
  for (const auto& f : IEGlobalSettings().FileFormats) {
    EXPECT_TRUE(f->InternalFormat);
    TMemoryStream ms(B("II*\0"));
    EXPECT_FALSE(f->TryFunction(ms)) << f->FileType;
  }
}

} // namespace
