// Engine resolution, the capability table, and routing of RAW reading and recognition.
#include <gtest/gtest.h>

#include "../imageio/io_support.h"
#include "component/imageio.h"
#include "raw/iefallback.h"
#include "tools/tkfixtures.h"

namespace {

using iotest::TModuleAbsent;
using iotest::TModulePresent;

// With the module loadable, automatic requests resolve to the module for all four formats; without
// it, camera RAW falls back to WIC while JPEG, PNG and JPEG 2000 use the native engine. Each
// fixture lives in its own block, so one module state ends before the next begins.
TEST(EngineResolution, AutomaticFollowsTheModule) {
  {
    TModulePresent with;
    EXPECT_EQ(ActiveCameraRawEngine(), ieenDLL);
    EXPECT_EQ(ActiveJPEGEngine(), ieenDLL);
    EXPECT_EQ(ActivePNGEngine(), ieenDLL);
    EXPECT_EQ(ActiveJPEG2000Engine(), ieenDLL);
  }
  {
    TModuleAbsent without;
    EXPECT_EQ(ActiveCameraRawEngine(), ieenWIC);
    EXPECT_EQ(ActiveJPEGEngine(), ieenNative);
    EXPECT_EQ(ActivePNGEngine(), ieenNative);
    EXPECT_EQ(ActiveJPEG2000Engine(), ieenNative);
  }
}

// Each row asks for engines the capability table rules out (Native for RAW, Legacy for JPEG and
// PNG, WIC or Legacy for JPEG 2000). Such requests must resolve exactly as an automatic request
// does, with the module present and absent.
TEST(EngineResolution, RequestsTheFormatCannotUseActAsAutomatic) {
  struct {
    TIEImagingEngine Raw, Jpeg, Png, J2k;
  } req[] = {{ieenNative, ieenLegacy, ieenLegacy, ieenWIC},
             {ieenAuto, ieenAuto, ieenAuto, ieenLegacy}};
  // Pass 0 runs without the module and pass 1 with it. Only one of the two pointers is filled, so
  // that fixture lasts for the whole iteration.
  for (int present = 0; present < 2; ++present) {
    std::unique_ptr<TModulePresent> with;
    std::unique_ptr<TModuleAbsent> without;
    if (present)
      with = std::make_unique<TModulePresent>();
    else
      without = std::make_unique<TModuleAbsent>();
    SetImagingEngines(ieenAuto, ieenAuto, ieenAuto, ieenAuto);
    // The expected engines come from automatic requests resolved with true, which resolves again
    // instead of returning a cached result.
    const TIEImagingEngine autoRaw = ActiveCameraRawEngine(true), autoJpeg = ActiveJPEGEngine(true),
                           autoPng = ActivePNGEngine(true), autoJ2k = ActiveJPEG2000Engine(true);
    for (const auto& r : req) {
      SetImagingEngines(r.Raw, r.Jpeg, r.Png, r.J2k);
      EXPECT_EQ(ActiveCameraRawEngine(), autoRaw);
      EXPECT_EQ(ActiveJPEGEngine(), autoJpeg);
      EXPECT_EQ(ActivePNGEngine(), autoPng);
      EXPECT_EQ(ActiveJPEG2000Engine(), autoJ2k);
    }
    // Puts every format back to automatic so the next pass and later tests start from the default
    // requests.
    SetImagingEngines(ieenAuto, ieenAuto, ieenAuto, ieenAuto);
  }
}

TEST(EngineResolution, ExplicitRequestsStayAndResultsAreCached) {
  TModuleAbsent without;
  // Every engine the RAW format can use is kept as requested, DLL included, even though the module
  // is absent.
  for (TIEImagingEngine e : {ieenDLL, ieenWIC, ieenLegacy}) {
    SetRawEngine(e);
    EXPECT_EQ(ActiveCameraRawEngine(), e);
  }
  SetRawEngine(ieenAuto);
  EXPECT_EQ(ActiveCameraRawEngine(), ieenWIC);
  // The cached result holds until a recheck.
  IEGlobalSettings().CodecLibraryPath = iotest::ModuleDir();
  IELibReset();
  // Resetting the loader with the module folder as its path makes the module loadable. A call with
  // false still returns the cached WIC, while true resolves again to the DLL and caches it for
  // later calls with false.
  EXPECT_EQ(ActiveCameraRawEngine(false), ieenWIC);
  EXPECT_EQ(ActiveCameraRawEngine(true), ieenDLL);
  EXPECT_EQ(ActiveCameraRawEngine(false), ieenDLL);
}

// RAW cannot be read natively, JPEG 2000 is native only, and JPEG and PNG may be native or WIC but
// never Legacy.
TEST(EngineResolution, CapabilityTable) {
  const auto& raw = IEEngineCapabilities(TIEEngineFormat::CameraRaw);
  EXPECT_FALSE(raw.NativePossible);
  EXPECT_TRUE(raw.WICPossible);
  EXPECT_TRUE(raw.LegacyPossible);
  const auto& j2k = IEEngineCapabilities(TIEEngineFormat::JPEG2000);
  EXPECT_TRUE(j2k.NativePossible);
  EXPECT_FALSE(j2k.WICPossible);
  EXPECT_FALSE(j2k.LegacyPossible);
  for (auto f : {TIEEngineFormat::JPEG, TIEEngineFormat::PNG}) {
    EXPECT_TRUE(IEEngineCapabilities(f).NativePossible);
    EXPECT_TRUE(IEEngineCapabilities(f).WICPossible);
    EXPECT_FALSE(IEEngineCapabilities(f).LegacyPossible);
  }
}

TEST(RawRouting, MissingModuleWithExplicitEngines) {
  TModuleAbsent without;
  TMemoryStream ms(tktest::ReadFileBytes(tktest::SamplesRawDir() + "/Nikon_sample.nef"));
  TIEBitmap bmp;
  TIOParams params;
  bool aborting = false;
  TProgressRec pr;
  pr.Aborting = &aborting;
  // With DLL requested and no module, recognition reports false rather than throwing, while
  // reading throws and carries the missing-library message.
  SetRawEngine(ieenDLL);
  EXPECT_FALSE(IERAWTryStream(ms));
  try {
    IEReadCameraRAWStream(ms, bmp, params, pr, false);
    FAIL() << "no exception";
  } catch (const EIERAWException& e) {
    EXPECT_EQ(std::string(e.what()), IELibMissingMessage());
  }
  // With Legacy requested and no module, both recognition and reading throw EIERAWException.
  SetRawEngine(ieenLegacy);
  EXPECT_THROW(IERAWTryStream(ms), EIERAWException);
  EXPECT_THROW(IEReadCameraRAWStream(ms, bmp, params, pr, true), EIERAWException);
  SetRawEngine(ieenAuto);
}

// Recognition must leave the stream where it found it in both module states: at 0 after a real CRW
// file, and at 17 after 5000 filler bytes that are not RAW.
TEST(RawRouting, TryStreamLeavesThePositionAlone) {
  std::vector<uint8_t> crw = tktest::ReadFileBytes(tktest::SamplesRawDir() + "/Canon_CRW_0305.CRW");
  std::vector<uint8_t> junk(5000, 0x33);
  for (int present = 0; present < 2; ++present) {
    std::unique_ptr<TModulePresent> with;
    std::unique_ptr<TModuleAbsent> without;
    if (present)
      with = std::make_unique<TModulePresent>();
    else
      without = std::make_unique<TModuleAbsent>();
    TMemoryStream yes(crw), no(junk);
    EXPECT_TRUE(IERAWTryStream(yes)) << present;
    EXPECT_EQ(yes.Position(), 0);
    no.SetPosition(17);
    EXPECT_FALSE(IERAWTryStream(no)) << present;
    EXPECT_EQ(no.Position(), 17);
  }
}

TEST(FallbackEngine, LargestEmbeddedJpegOfATiffBasedRawFile) {
  TModuleAbsent without;
  tkfix::TKDNGOptions o;
  // The fixture holds a 320x240 preview and a 160x120 thumbnail, and the reader is expected to
  // choose the larger one.
  o.PreviewWidth = 320;
  o.PreviewHeight = 240;
  o.ThumbWidth = 160;
  o.ThumbHeight = 120;
  TMemoryStream ms(tkfix::TKMakeDNG(o));
  auto list = IEFallbackListPreviews(ms);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(IEFallbackTryStream(ms, ioRAW));
  TIEBitmap bmp;
  TIOParams params;
  // The flag starts true, so the check after reading shows that a successful fallback read clears
  // it.
  bool aborting = true;
  TProgressRec pr;
  pr.Aborting = &aborting;
  IEReadCameraRAWStream(ms, bmp, params, pr, false);
  EXPECT_FALSE(aborting);
  EXPECT_EQ(bmp.Width(), 320);
  EXPECT_EQ(bmp.Height(), 240);
  EXPECT_EQ(params.Width(), 320);
  EXPECT_EQ(params.EXIF_Make, "Tarnwick");
  // Parameters only: the buffer stays as it is, the thumbnail comes with RAW_GetExifThumbnail.
  TIEBitmap untouched;
  TIOParams p2;
  p2.SetRAW_GetExifThumbnail(true);
  IEReadCameraRAWStream(ms, untouched, p2, pr, true);
  EXPECT_TRUE(untouched.IsEmpty());
  ASSERT_TRUE(p2.EXIF_Bitmap);
  EXPECT_EQ(p2.EXIF_Bitmap->Width(), 160);
}

// Without an embedded JPEG, recognition fails, and reading signals the failure through the abort
// flag instead of an exception.
TEST(FallbackEngine, NoPreviewSetsTheAbortFlag) {
  TModuleAbsent without;
  tkfix::TKDNGOptions o;
  o.ThumbWidth = 0;
  TMemoryStream ms(tkfix::TKMakeDNG(o));
  EXPECT_FALSE(IEFallbackTryStream(ms, ioRAW));
  TIEBitmap bmp;
  TIOParams params;
  bool aborting = false;
  TProgressRec pr;
  pr.Aborting = &aborting;
  IEReadCameraRAWStream(ms, bmp, params, pr, false);
  EXPECT_TRUE(aborting);
}

TEST(FallbackEngine, HostileAndTruncatedContainers) {
  tkfix::TKDNGOptions o;
  o.PreviewWidth = 64;
  o.PreviewHeight = 48;
  std::vector<uint8_t> dng = tkfix::TKMakeDNG(o);
  // Every prefix of the directory area, and a directory chain that loops onto itself.
  for (size_t n = 0; n < std::min<size_t>(dng.size(), 2000); n += 7) {
    // Prefixes grow 7 bytes at a time, up to 2000 bytes or the whole file. Listing each one must
    // return without moving the stream from 0.
    TMemoryStream ms(std::vector<uint8_t>(dng.begin(), dng.begin() + long(n)));
    (void)IEFallbackListPreviews(ms);
    EXPECT_EQ(ms.Position(), 0);
  }
  std::vector<uint8_t> loop = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x4A, 0x01, 4,
                               0,   1,   0,  0, 0, 8, 0, 0, 0, 8, 0,    0,    0};
  TMemoryStream ms(loop);
  // The self-referencing directory chain must end and yield no previews.
  EXPECT_TRUE(IEFallbackListPreviews(ms).empty());
  // A preview entry claiming more bytes than the file has.
  std::vector<uint8_t> big = {'M', 'M', 0,    42,   0,    0,    0, 8,  0,    2,    0x02, 0x01, 0, 4,
                              0,   0,   0,    1,    0,    0,    0, 40, 0x02, 0x02, 0,    4,    0, 0,
                              0,   1,   0x7F, 0xFF, 0xFF, 0xFF, 0, 0,  0,    0,    0xFF, 0xD8};
  TMemoryStream ms2(big);
  EXPECT_TRUE(IEFallbackListPreviews(ms2).empty());
}

// Each sample loads through the fallback and reports ioRAW, with the size of its largest embedded
// image: the CIFF heap's JPEG for CRW and the IFD1 thumbnail for PEF and ARW.
TEST(FallbackEngine, RealContainers) {
  TModuleAbsent without;
  struct {
    const char* File;
    int Width, Height;
  } cases[] = {
      {"Canon_CRW_0305.CRW", 640, 480},              // CIFF heap
      {"Pentax_j\xc3\xb8lstravatnet.pef", 160, 120}, // IFD1 thumbnail
      {"Sony_sample.arw", 160, 120},                 // IFD1 thumbnail
  };
  for (const auto& c : cases) {
    TImageIO io;
    ASSERT_TRUE(io.LoadFromFile(tktest::SamplesRawDir() + "/" + c.File, true)) << c.File;
    EXPECT_EQ(io.IEBitmap()->Width(), c.Width) << c.File;
    EXPECT_EQ(io.IEBitmap()->Height(), c.Height) << c.File;
    EXPECT_EQ(io.Params().FileType, ioRAW) << c.File;
  }
  TImageIO io;
  // Without the module, the X3F sample must fail to load.
  EXPECT_FALSE(io.LoadFromFile(tktest::SamplesRawDir() + "/Sigma_Sigma.x3f", true));
}

} // namespace
