// The module's RAW processor writing the processed image straight into caller rows: the same
// bytes as the made image's rows, bottom-up and padded rows included, in every orientation, with
// the sensor data given back first and the processed image given back by the copy.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "../imageio/io_support.h"
#include "codec/tkcodec_libraw.h"

namespace {

// Deleters let each unique_ptr destroy the module's processor and image objects with plain delete,
// including when an assertion returns from a test early.
struct TRawDel {
  void operator()(TIELibRaw* p) const { delete p; }
};
struct TImgDel {
  void operator()(TIELibRawProcessedImage* p) const { delete p; }
};
using TRawPtr = std::unique_ptr<TIELibRaw, TRawDel>;
using TImgPtr = std::unique_ptr<TIELibRawProcessedImage, TImgDel>;

struct TCase {
  const char* name;
  int bits;
  bool half;
  int flip = 0; // orientation asked of the processor
};

class LibRawDirectCopy : public ::testing::TestWithParam<TCase> {
protected:
  // An ASSERT in SetUp stops the test before its body runs, so no test works with a missing
  // module.
  void SetUp() override { ASSERT_TRUE(IELibAvailable(true)); }
  // Builds a fresh processor and takes it through the settings, open, unpack and process steps,
  // with the settings applied before OpenBuffer. It uses EXPECT rather than ASSERT because gtest's
  // ASSERT macros only work in functions returning void; callers check only that the pointer is
  // non-null.
  TRawPtr Processed(const std::vector<uint8_t>& data) {
    TIELibRaw* p = nullptr;
    EXPECT_EQ(IELib(true)->createLibRaw(&p), tkcOK);
    TRawPtr raw(p);
    // If creation failed, the empty pointer is returned so the caller's ASSERT_TRUE ends the test.
    if (!raw) return raw;
    raw->SetOutputBPS(GetParam().bits);
    raw->SetHalfSize(GetParam().half ? tkcTRUE : tkcFALSE);
    raw->SetUserFlip(GetParam().flip);
    // r starts at -1, so a step that never writes its result reads as a failure.
    int32_t r = -1;
    EXPECT_EQ(raw->OpenBuffer(data.data(), int64_t(data.size()), &r), tkcOK);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(raw->Unpack(tkcFALSE, &r), tkcOK);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(raw->Process(&r), tkcOK);
    EXPECT_EQ(r, 0);
    return raw;
  }
  iotest::TModulePresent fModule;
};

TEST_P(LibRawDirectCopy, SameBytesAsTheMadeImageRowsInEitherRowOrder) {
  const TCase& c = GetParam();
  const auto data = tktest::ReadFileBytes(tktest::SamplesRawDir() + "/Nikon_sample.nef");
  ASSERT_FALSE(data.empty());

  // The reference processor is separate from the ones copied below, because a copy uses up the
  // processed image and MakeImage then gives nothing.
  TRawPtr ref = Processed(data);
  ASSERT_TRUE(ref);
  TIELibRawProcessedImage* pi = nullptr;
  ASSERT_EQ(ref->MakeImage(&pi), tkcOK);
  TImgPtr img(pi);
  ASSERT_TRUE(img);
  int32_t w = 0, h = 0, colors = 0;
  img->GetWidth(&w);
  img->GetHeight(&h);
  img->GetColors(&colors);
  ASSERT_EQ(colors, 3);
  // Bytes per pixel row are width times 3 colours times bytes per sample; for example, w = 1006 at
  // 16 bits gives 1006 * 3 * 2 = 6036 bytes.
  const size_t rowBytes = size_t(w) * 3 * size_t(c.bits / 8);
  std::vector<uint8_t> want(rowBytes * size_t(h));
  for (int y = 0; y < h; ++y) ASSERT_EQ(img->CopyRow(y, want.data() + size_t(y) * rowBytes), tkcOK);

  // Each row order gets a freshly processed processor, since the first copy consumes the image.
  for (bool bottomUp : {false, true}) {
    TRawPtr raw = Processed(data);
    ASSERT_TRUE(raw);
    int32_t cw = 0, ch = 0, cc = 0, cb = 0;
    // The reference used the same flip, so its dimensions must match what the copy reports even in
    // the turned cases.
    ASSERT_EQ(raw->BeginImageCopy(&cw, &ch, &cc, &cb), tkcOK);
    EXPECT_EQ(cw, w);
    EXPECT_EQ(ch, h);
    EXPECT_EQ(cc, 3);
    EXPECT_EQ(cb, c.bits);
    // the sensor data are gone: processing again is refused
    int32_t r = 0;
    // The call itself still succeeds; the refusal comes back only in r.
    EXPECT_EQ(raw->Process(&r), tkcOK);
    EXPECT_NE(r, 0);

    const int64_t stride = int64_t(rowBytes) + 13; // padding the copy must leave alone
    std::vector<uint8_t> buf(size_t(stride) * size_t(h), 0xA5);
    // For bottom-up, scan0 is the last buffer row and the stride is negative, so image row y lands
    // at buf + stride * (h - 1 - y); with h = 3, row 0 starts at 2 * stride and row 2 at 0.
    uint8_t* scan0 = bottomUp ? buf.data() + size_t(stride) * size_t(h - 1) : buf.data();
    ASSERT_EQ(raw->CopyImage(scan0, bottomUp ? -stride : stride, &r), tkcOK);
    ASSERT_EQ(r, 0);
    for (int y = 0; y < h; ++y) {
      const uint8_t* got = scan0 + (bottomUp ? -stride : stride) * y;
      ASSERT_EQ(std::memcmp(got, want.data() + size_t(y) * rowBytes, rowBytes), 0)
          << c.name << " row " << y << (bottomUp ? " bottom-up" : "");
      // Bytes from rowBytes up to the stride must keep the 0xA5 fill in every row, and in
      // bottom-up order this includes the very end of the buffer.
      for (int64_t i = int64_t(rowBytes); i < stride; ++i) ASSERT_EQ(got[i], 0xA5) << "padding";
    }
    // the copy has used up the processed image
    EXPECT_EQ(raw->CopyImage(scan0, bottomUp ? -stride : stride, &r), tkcFAIL);
    TIELibRawProcessedImage* again = nullptr;
    EXPECT_EQ(raw->MakeImage(&again), tkcOK);
    // MakeImage reports success as a call but hands back no image.
    EXPECT_EQ(again, nullptr);
  }
}

// The parameter's name field becomes the test name; cases that give no flip keep the default 0.
INSTANTIATE_TEST_SUITE_P(Layouts, LibRawDirectCopy,
                         ::testing::Values(TCase{"Bgr8", 8, false}, TCase{"Rgb16Half", 16, true},
                                           TCase{"Bgr8HalfRotated180", 8, true, 3},
                                           TCase{"Rgb16HalfMirrored", 16, true, 1},
                                           TCase{"Bgr8HalfUpsideDown", 8, true, 2},
                                           TCase{"Bgr8HalfTurned", 8, true, 6}),
                         [](const auto& i) { return std::string(i.param.name); });

// On a processor that has never opened anything, BeginImageCopy and CopyImage both fail at the
// call level, with a real buffer and with a null one alike.
TEST(LibRawDirectCopyRefusals, NothingProcessedNothingCopied) {
  iotest::TModulePresent module;
  ASSERT_TRUE(IELibAvailable(true));
  TIELibRaw* p = nullptr;
  ASSERT_EQ(IELib(true)->createLibRaw(&p), tkcOK);
  TRawPtr raw(p);
  int32_t w, h, c, b, r = 0;
  EXPECT_EQ(raw->BeginImageCopy(&w, &h, &c, &b), tkcFAIL);
  uint8_t px[16];
  EXPECT_EQ(raw->CopyImage(px, 3, &r), tkcFAIL);
  EXPECT_EQ(raw->CopyImage(nullptr, 3, &r), tkcFAIL);
}

} // namespace
