// The RAW processor reading through a program stream: the same results as from the whole file in
// memory, while each stage reads only what it needs (the parameters and the preview a small
// part of the file, the sensor data once).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "../imageio/io_support.h"
#include "codec/tkcodec_libraw.h"
#include "component/imageio.h"
#include "engine/ieengine.h"
#include "raw/ierawread.h"
#include "tools/tkfixtures.h"

namespace {

struct TRawDel {
  void operator()(TIELibRaw* p) const { delete p; }
};
struct TImgDel {
  void operator()(TIELibRawProcessedImage* p) const { delete p; }
};
using TRawPtr = std::unique_ptr<TIELibRaw, TRawDel>;
using TImgPtr = std::unique_ptr<TIELibRawProcessedImage, TImgDel>;

// The module's view of a file held in memory, counting the bytes handed out.
class TCountingProvider final : public TIELibStreamProvider {
public:
  explicit TCountingProvider(const std::vector<uint8_t>& d) : fD(d) {}
  int64_t Read(void* Buffer, int64_t Count) override {
    const int64_t n = std::clamp<int64_t>(int64_t(fD.size()) - fPos, 0, Count);
    if (n > 0) std::memcpy(Buffer, fD.data() + fPos, size_t(n));
    fPos += n;
    Fetched += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t Offset, int32_t Origin) override {
    const int64_t base = Origin == 0 ? 0 : Origin == 1 ? fPos : int64_t(fD.size());
    if (base + Offset < 0) return -1;
    return fPos = base + Offset;
  }
  int64_t Size() override { return int64_t(fD.size()); }
  int64_t Fetched = 0;

private:
  const std::vector<uint8_t>& fD;
  int64_t fPos = 0;
};

// A program stream over memory counting the bytes read.
class TCountingStream final : public TIEMemoryViewStream {
public:
  explicit TCountingStream(const std::vector<uint8_t>& d)
      : TIEMemoryViewStream(d.data(), int64_t(d.size())) {}
  int64_t Read(void* Buffer, int64_t Count) override {
    const int64_t n = TIEMemoryViewStream::Read(Buffer, Count);
    Fetched += n;
    return n;
  }
  int64_t Fetched = 0;
};

TRawPtr NewProcessor() {
  TIELibRaw* p = nullptr;
  EXPECT_EQ(IELib(true)->createLibRaw(&p), tkcOK);
  return TRawPtr(p);
}

int32_t Q(TIELibRaw& r, int32_t (TIELibRaw::*f)(int32_t*)) {
  int32_t v = -12345;
  EXPECT_EQ((r.*f)(&v), tkcOK);
  return v;
}

// What a processor tells about a file after each stage, as one comparable text; the image bytes
// of the made thumbnail and image are appended.
std::string Trace(TIELibRaw& r, int32_t OpenResult) {
  std::string t = "open " + std::to_string(OpenResult);
  if (OpenResult != 0) return t;
  char make[64] = {}, model[64] = {};
  r.Make(make, sizeof make);
  r.Model(model, sizeof model);
  t += std::string(" ") + make + "/" + model;
  for (auto f :
       {&TIELibRaw::Width, &TIELibRaw::Height, &TIELibRaw::RawWidth, &TIELibRaw::RawHeight,
        &TIELibRaw::Flip, &TIELibRaw::ThumbWidth, &TIELibRaw::ThumbHeight, &TIELibRaw::RawCount})
    t += " " + std::to_string(Q(r, f));
  auto appendImage = [&](TIELibRawProcessedImage* raw) {
    TImgPtr img(raw);
    int32_t st = -1;
    r.ErrorStatus(&st);
    t += " make " + std::to_string(st);
    if (!img) return;
    int64_t size = 0;
    const uint8_t* data = nullptr;
    img->GetDataSize(&size);
    img->GetData(&data);
    t += " bytes " + std::to_string(size) + ":";
    if (data && size > 0) t.append(reinterpret_cast<const char*>(data), size_t(size));
  };
  int32_t res = -1;
  r.Unpack(tkcTRUE, &res);
  t += " thumb " + std::to_string(res);
  if (res == 0) {
    TIELibRawProcessedImage* img = nullptr;
    EXPECT_EQ(r.MakeThumbnail(&img), tkcOK);
    appendImage(img);
  }
  r.Unpack(tkcFALSE, &res);
  t += " unpack " + std::to_string(res);
  if (res != 0) return t;
  r.Process(&res);
  t += " process " + std::to_string(res);
  if (res != 0) return t;
  TIELibRawProcessedImage* img = nullptr;
  EXPECT_EQ(r.MakeImage(&img), tkcOK);
  appendImage(img);
  return t;
}

class LibRawStream : public ::testing::TestWithParam<std::string> {
protected:
  void SetUp() override { ASSERT_TRUE(IELibAvailable(true)); }
  iotest::TModulePresent fModule;
};

// Every sample, decodable or not (stripped, truncated, unsupported): the same answers, thumbnail
// bytes and image bytes through the stream as from memory.
TEST_P(LibRawStream, SameResultsAsFromTheWholeFileInMemory) {
  const auto data = tktest::ReadFileBytes(tktest::SamplesRawDir() + "/" + GetParam());
  ASSERT_FALSE(data.empty());
  TRawPtr mem = NewProcessor(), str = NewProcessor();
  ASSERT_TRUE(mem && str);
  for (TIELibRaw* r : {mem.get(), str.get()}) r->SetHalfSize(tkcTRUE);
  int32_t rm = -1, rs = -1;
  ASSERT_EQ(mem->OpenBuffer(data.data(), int64_t(data.size()), &rm), tkcOK);
  TCountingProvider provider(data);
  ASSERT_EQ(str->OpenStream(&provider, &rs), tkcOK);
  const std::string want = Trace(*mem, rm), got = Trace(*str, rs);
  EXPECT_EQ(got.size(), want.size()) << GetParam();
  EXPECT_TRUE(got == want) << GetParam() << ": " << got.substr(0, 160) << " | "
                           << want.substr(0, 160);
}

INSTANTIATE_TEST_SUITE_P(Samples, LibRawStream,
                         ::testing::Values("Canon_CRW_0305.CRW", "Nikon_sample.nef",
                                           "Nikon_sample_truncated.nef", "Kodak_P003908.KDC",
                                           "Kodak_DC0008L.KDC", "Apple_TEST100.QTK",
                                           "Fujifilm_FujiFilm.raf", "Pentax_jølstravatnet.pef",
                                           "Sony_sample.arw", "Sigma_Sigma.x3f",
                                           "Minolta_Minolta.mrw", "Nikon_Issue 247-1.nef"),
                         [](const auto& i) {
                           std::string n;
                           for (char c : i.param) n += std::isalnum(uint8_t(c)) ? c : '_';
                           return n;
                         });

TEST(LibRawStreamInput, EachStageReadsOnlyWhatItNeeds) {
  iotest::TModulePresent module;
  ASSERT_TRUE(IELibAvailable(true));
  tkfix::TKDNGOptions o;
  o.Width = 2400;
  o.Height = 1600;
  o.PreviewWidth = 640;
  o.PreviewHeight = 480;
  const auto data = tkfix::TKMakeDNG(o);
  const int64_t size = int64_t(data.size());
  ASSERT_GT(size, 7'000'000);

  TRawPtr r = NewProcessor();
  TCountingProvider provider(data);
  int32_t res = -1;
  ASSERT_EQ(r->OpenStream(&provider, &res), tkcOK);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(Q(*r, &TIELibRaw::Width), 2400);
  EXPECT_LT(provider.Fetched, 256 * 1024) << "opening reads the headers and directories only";

  const int64_t opened = provider.Fetched;
  ASSERT_EQ(r->Unpack(tkcTRUE, &res), tkcOK);
  ASSERT_EQ(res, 0);
  EXPECT_EQ(Q(*r, &TIELibRaw::ThumbWidth), 640);
  EXPECT_LT(provider.Fetched - opened, 256 * 1024) << "the preview reads its own bytes";

  ASSERT_EQ(r->Unpack(tkcFALSE, &res), tkcOK);
  ASSERT_EQ(res, 0);
  EXPECT_LT(provider.Fetched, size + 512 * 1024) << "the sensor data are read once";
}

// Reading a file's parameters with the metadata and the EXIF thumbnail (what a browser shows for
// each file) and asking whether a stream holds a camera file stay small on a large file.
TEST(LibRawStreamInput, ParametersAndPreviewOfALargeFileReadLittle) {
  iotest::TModulePresent module;
  ASSERT_TRUE(IELibAvailable(true));
  SetRawEngine(ieenDLL);
  tkfix::TKDNGOptions o;
  o.Width = 2400;
  o.Height = 1600;
  o.PreviewWidth = 640;
  o.PreviewHeight = 480;
  const auto data = tkfix::TKMakeDNG(o);

  TCountingStream params(data);
  TImageIO io;
  ASSERT_TRUE(io.ParamsFromStream(params, ioRAW));
  EXPECT_EQ(io.Params().Width(), 2400);
  EXPECT_EQ(io.Params().EXIF_Make, "Tarnwick");
  EXPECT_EQ(io.Params().EXIF_ISOSpeedRatings[0], 200);
  EXPECT_LT(params.Fetched, 512 * 1024);

  TCountingStream thumb(data);
  TImageIO tio;
  tio.Params().SetRAW_GetExifThumbnail(true);
  ASSERT_TRUE(tio.LoadFromStream(thumb, ioRAW));
  EXPECT_EQ(tio.IEBitmap()->Width(), 160);
  EXPECT_LT(thumb.Fetched, 512 * 1024);

  TCountingStream probe(data);
  EXPECT_TRUE(IERAWTryStream(probe));
  EXPECT_LT(probe.Fetched, 512 * 1024);
}

} // namespace
