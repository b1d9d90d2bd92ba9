// The module's RAW processor on real camera files: stages, row layouts, refusals, thumbnails.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "../imageio/io_support.h"
#include "codec/tkcodec_libraw.h"

namespace {

// Deleters give unique_ptr a plain delete for the module's processor and image objects, so early
// returns from assertions still free them.
struct TRawDel {
  void operator()(TIELibRaw* p) const { delete p; }
};
struct TImgDel {
  void operator()(TIELibRawProcessedImage* p) const { delete p; }
};
using TRawPtr = std::unique_ptr<TIELibRaw, TRawDel>;
using TImgPtr = std::unique_ptr<TIELibRawProcessedImage, TImgDel>;

// Each test gets a new processor in SetUp. Open loads a sample and opens it from memory, and
// Decode then unpacks, processes and makes the image. Settings only take effect when set before
// Open.
class LibRawProcessor : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(IELibAvailable(true)) << "the module must be built beside the tests";
    TIELibRaw* p = nullptr;
    ASSERT_EQ(IELib(true)->createLibRaw(&p), tkcOK);
    fRaw.reset(p);
  }
  // fData is a fixture member, so the file bytes handed to OpenBuffer stay alive for the whole
  // test.
  void Open(const std::string& name) {
    fData = tktest::ReadFileBytes(tktest::SamplesRawDir() + "/" + name);
    ASSERT_FALSE(fData.empty());
    int32_t r = -1;
    ASSERT_EQ(fRaw->OpenBuffer(fData.data(), int64_t(fData.size()), &r), tkcOK);
    ASSERT_EQ(r, 0) << name;
  }
  // Uses EXPECT because it returns a value; on failure it can hand back a null image, which
  // callers catch with ASSERT_TRUE.
  TImgPtr Decode() {
    int32_t r = -1;
    EXPECT_EQ(fRaw->Unpack(tkcFALSE, &r), tkcOK);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(fRaw->Process(&r), tkcOK);
    EXPECT_EQ(r, 0);
    TIELibRawProcessedImage* img = nullptr;
    EXPECT_EQ(fRaw->MakeImage(&img), tkcOK);
    // st starts at -1, so the check fails unless ErrorStatus really writes 0 after a successful
    // MakeImage.
    int32_t st = -1;
    fRaw->ErrorStatus(&st);
    EXPECT_EQ(st, 0);
    return TImgPtr(img);
  }
  iotest::TModulePresent fModule;
  TRawPtr fRaw;
  std::vector<uint8_t> fData;
};

// Calls a getter through a member pointer, checks that the call succeeded and returns the value,
// or -1 if the getter never wrote it.
int32_t Get(int32_t (TIELibRawProcessedImage::*f)(int32_t*), TIELibRawProcessedImage& img) {
  int32_t v = -1;
  EXPECT_EQ((img.*f)(&v), tkcOK);
  return v;
}

TEST_F(LibRawProcessor, EightBitRowsAreBlueGreenRed) {
  Open("Nikon_sample.nef");
  int32_t w = 0, h = 0, rw = 0, rh = 0;
  fRaw->Width(&w);
  fRaw->Height(&h);
  fRaw->RawWidth(&rw);
  fRaw->RawHeight(&rh);
  EXPECT_EQ(w, 2012);
  EXPECT_EQ(h, 1324);
  EXPECT_GE(rw, w);
  EXPECT_GE(rh, h);
  char make[64] = {};
  fRaw->Make(make, sizeof make);
  const TIELibRaw_iparams* ip = nullptr;
  ASSERT_EQ(fRaw->IParams(&ip), tkcOK);
  // The make reported by IParams must be the same text that Make copies out.
  EXPECT_STREQ(ip->make, make);
  EXPECT_NE(std::string(make).find("ikon"), std::string::npos) << make;

  TImgPtr img = Decode();
  ASSERT_TRUE(img);
  EXPECT_EQ(Get(&TIELibRawProcessedImage::GetType, *img), tkcImageBitmap);
  EXPECT_EQ(Get(&TIELibRawProcessedImage::GetBits, *img), 8);
  ASSERT_EQ(Get(&TIELibRawProcessedImage::GetColors, *img), 3);
  const int iw = Get(&TIELibRawProcessedImage::GetWidth, *img),
            ih = Get(&TIELibRawProcessedImage::GetHeight, *img);
  EXPECT_EQ(iw, w);
  EXPECT_EQ(ih, h);
  const uint8_t* data = nullptr;
  img->GetData(&data);
  std::vector<uint8_t> row(size_t(iw) * 3);
  long sum = 0;
  // Only the first, middle and last rows are compared.
  for (int y : {0, ih / 2, ih - 1}) {
    ASSERT_EQ(img->CopyRow(y, row.data()), tkcOK);
    // The made image is packed at iw * 3 bytes per row, and CopyRow reverses each pixel's bytes: a
    // stored 10, 20, 30 comes out as 30, 20, 10.
    const uint8_t* s = data + size_t(y) * iw * 3;
    for (int x = 0; x < iw; ++x) {
      ASSERT_EQ(row[size_t(x) * 3], s[x * 3 + 2]);
      ASSERT_EQ(row[size_t(x) * 3 + 1], s[x * 3 + 1]);
      ASSERT_EQ(row[size_t(x) * 3 + 2], s[x * 3]);
      sum += row[size_t(x) * 3 + 1];
    }
  }
  EXPECT_GT(sum, 0) << "a decoded photograph is not black";
  // Row indexes outside 0 to ih - 1 are refused with tkcFAIL.
  EXPECT_EQ(img->CopyRow(ih, row.data()), tkcFAIL);
  EXPECT_EQ(img->CopyRow(-1, row.data()), tkcFAIL);
}

TEST_F(LibRawProcessor, SixteenBitRowsAreRedGreenBlueWordsAndHalfSizeHalves) {
  // Both settings come before Open, so Width already reports half the full width: 2012 / 2 = 1006.
  ASSERT_EQ(fRaw->SetOutputBPS(16), tkcOK);
  ASSERT_EQ(fRaw->SetHalfSize(tkcTRUE), tkcOK);
  Open("Nikon_sample.nef");
  int32_t w = 0;
  fRaw->Width(&w);
  EXPECT_EQ(w, 1006);
  TImgPtr img = Decode();
  ASSERT_TRUE(img);
  EXPECT_EQ(Get(&TIELibRawProcessedImage::GetBits, *img), 16);
  const int iw = Get(&TIELibRawProcessedImage::GetWidth, *img);
  EXPECT_EQ(iw, 1006);
  const uint8_t* data = nullptr;
  img->GetData(&data);
  // At 16 bits, each pixel takes 6 bytes and row 10 starts at 10 * iw * 6; CopyRow must give those
  // bytes unchanged, with no reordering.
  std::vector<uint16_t> row(size_t(iw) * 3);
  ASSERT_EQ(img->CopyRow(10, row.data()), tkcOK);
  EXPECT_EQ(std::memcmp(row.data(), data + size_t(10) * iw * 6, size_t(iw) * 6), 0);
}

// Stage failures return tkcOK as a call and report the failure in r; MakeImage then gives a null
// image and ErrorStatus is nonzero.
TEST_F(LibRawProcessor, OutOfOrderAndFailedStepsYieldNoImage) {
  // Nothing opened.
  int32_t r = 0;
  EXPECT_EQ(fRaw->Unpack(tkcFALSE, &r), tkcOK);
  EXPECT_NE(r, 0);
  TIELibRawProcessedImage* img = nullptr;
  EXPECT_EQ(fRaw->MakeImage(&img), tkcOK);
  EXPECT_EQ(img, nullptr);
  int32_t st = 0;
  fRaw->ErrorStatus(&st);
  EXPECT_NE(st, 0);
  // A buffer that is no RAW file.
  std::vector<uint8_t> junk(4096, 0x5A);
  EXPECT_EQ(fRaw->OpenBuffer(junk.data(), int64_t(junk.size()), &r), tkcOK);
  EXPECT_NE(r, 0);
  int32_t w = -1;
  fRaw->Width(&w);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(fRaw->Process(&r), tkcOK);
  EXPECT_NE(r, 0);
  EXPECT_EQ(fRaw->MakeImage(&img), tkcOK);
  EXPECT_EQ(img, nullptr);
  // Interface faults.
  EXPECT_EQ(fRaw->OpenBuffer(nullptr, 10, &r), tkcFAIL);
  EXPECT_EQ(fRaw->Width(nullptr), tkcFAIL);
}

// Out-of-range values are refused with tkcFAIL, while the values at the end show settings that are
// accepted.
TEST_F(LibRawProcessor, SettersRefuseValuesOutOfRange) {
  EXPECT_EQ(fRaw->SetOutputBPS(12), tkcFAIL);
  EXPECT_EQ(fRaw->SetQuality(5), tkcFAIL);
  EXPECT_EQ(fRaw->SetGamma(0, 4.5), tkcFAIL);
  EXPECT_EQ(fRaw->SetRedScale(0), tkcFAIL);
  EXPECT_EQ(fRaw->SetOutputColor(6), tkcFAIL);
  EXPECT_EQ(fRaw->SetHighlight(10), tkcFAIL);
  EXPECT_EQ(fRaw->SetUserMul(1, -1, 1, 1), tkcFAIL);
  EXPECT_EQ(fRaw->SetGamma(2.222, 4.5), tkcOK);
  EXPECT_EQ(fRaw->SetRedScale(1.2), tkcOK);
  EXPECT_EQ(fRaw->SetUserMul(2, 1, 1.5, 1), tkcOK);
}

TEST_F(LibRawProcessor, ProgressCallbackCanStopProcessing) {
  struct TCount {
    int calls = 0;
  } count;
  // The lambda captures nothing, so it converts to a plain function pointer; it counts calls
  // through the user pointer d and returns -1 each time, which must make Process fail.
  auto stop = [](void* d, int32_t, int32_t, int32_t) -> int32_t {
    static_cast<TCount*>(d)->calls++;
    return -1;
  };
  Open("Nikon_sample.nef");
  fRaw->SetProgressHandler(stop, &count);
  int32_t r = 0;
  fRaw->Unpack(tkcFALSE, &r);
  fRaw->Process(&r);
  EXPECT_GT(count.calls, 0);
  EXPECT_NE(r, 0);
}

TEST_F(LibRawProcessor, EmbeddedJpegThumbnail) {
  Open("Pentax_j\xc3\xb8lstravatnet.pef");
  int32_t tw = 0, th = 0, r = -1;
  fRaw->ThumbWidth(&tw);
  fRaw->ThumbHeight(&th);
  EXPECT_EQ(tw, 160);
  EXPECT_EQ(th, 120);
  ASSERT_EQ(fRaw->Unpack(tkcTRUE, &r), tkcOK);
  ASSERT_EQ(r, 0);
  TIELibRawProcessedImage* p = nullptr;
  ASSERT_EQ(fRaw->MakeThumbnail(&p), tkcOK);
  TImgPtr img(p);
  ASSERT_TRUE(img);
  // An embedded JPEG thumbnail is handed back as the JPEG file itself, which starts with the FF D8
  // start-of-image marker.
  EXPECT_EQ(Get(&TIELibRawProcessedImage::GetType, *img), tkcImageJPEG);
  const uint8_t* d = nullptr;
  int64_t n = 0;
  img->GetData(&d);
  img->GetDataSize(&n);
  ASSERT_GT(n, 4);
  EXPECT_EQ(d[0], 0xFF);
  EXPECT_EQ(d[1], 0xD8);
  std::vector<uint8_t> row(1000);
  EXPECT_EQ(img->CopyRow(0, row.data()), tkcFAIL); // rows only for bitmaps
}

} // namespace
