// A recording stand-in for the codec module's RAW processor: logs every setting it receives and
// hands out a synthetic image (or thumbnail) of a chosen kind.
#pragma once

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/tkcodec_libraw.h"

// Shared by reference between the fake processor and every image it hands out. Tests set its
// fields to steer results and read Calls afterwards.
struct TFakeState {
  std::vector<std::string> Calls;
  // Written into the result out-parameters of opening and unpacking; MakeStatus is what
  // ErrorStatus reports.
  int32_t OpenResult = 0, UnpackResult = 0, ThumbUnpackResult = 0, MakeStatus = 0;
  int32_t W = 40, H = 30, RawW = 44, RawH = 32, FlipCode = 0, ThumbW = 0, ThumbH = 0;
  int32_t Bits = 8, Colors = 3;
  std::string MakeText = "FakeMake", ModelText = "FakeModel", Model2Text = "";
  TIELibRaw_iparams IP{};
  TIELibRaw_lensinfo Lens{};
  TIELibRaw_shootinginfo Shot{};
  TIELibRaw_imgother Other{};
  std::vector<uint8_t> ThumbJpeg; // thumbnail type JPEG when not empty, else a bitmap
  int ProgressCalls = 0;
  // SetProgressHandler calls the callback ProgressCalls times and appends each return value here.
  std::vector<int32_t> ProgressReturns;
  // Fills the make and model strings in IP and sets three shooting fields.
  TFakeState() {
    std::strcpy(IP.make, "FakeMake");
    std::strcpy(IP.model, "FakeModel");
    Shot.ExposureProgram = -1;
    Shot.MeteringMode = 5;
    Shot.ExposureMode = 0;
  }
};

// Reads the shared state at each call, so changes made after creation still show. The state must
// outlive the image.
class TFakeImage : public TIELibRawProcessedImage {
public:
  TFakeImage(TFakeState& s, bool thumb) : fS(s), fThumb(thumb) {}
  int32_t GetType(int32_t* o) override {
    *o = (fThumb && !fS.ThumbJpeg.empty()) ? tkcImageJPEG : tkcImageBitmap;
    return tkcOK;
  }
  int32_t GetWidth(int32_t* o) override {
    *o = fS.W;
    return tkcOK;
  }
  int32_t GetHeight(int32_t* o) override {
    *o = fS.H;
    return tkcOK;
  }
  int32_t GetColors(int32_t* o) override {
    *o = fS.Colors;
    return tkcOK;
  }
  int32_t GetBits(int32_t* o) override {
    *o = fS.Bits;
    return tkcOK;
  }
  // Size and data always come from ThumbJpeg, whatever kind of image this is.
  int32_t GetDataSize(int64_t* o) override {
    *o = int64_t(fS.ThumbJpeg.size());
    return tkcOK;
  }
  int32_t GetData(const uint8_t** o) override {
    *o = fS.ThumbJpeg.data();
    return tkcOK;
  }
  // pixel value = (x + y) mod 256 in every channel (x 256 + x for 16 bits)
  int32_t CopyRow(int32_t Row, void* Dest) override {
    // One channel when Colors is 1, otherwise three.
    int n = fS.Colors == 1 ? 1 : 3;
    for (int x = 0; x < fS.W; ++x)
      for (int c = 0; c < n; ++c) {
        // Channel c is shifted by 50: at x = 10, Row 5 and c = 1 the value is 65.
        unsigned v = unsigned((x + Row + c * 50) % 256);
        // At 16 bits the byte is repeated in both halves: 65 gives 65 * 257 = 16705.
        if (fS.Bits == 16)
          static_cast<uint16_t*>(Dest)[x * 3 + c] = uint16_t(v * 256 + v);
        else
          static_cast<uint8_t*>(Dest)[x * n + c] = uint8_t(v);
      }
    return tkcOK;
  }

private:
  TFakeState& fS;
  bool fThumb;
};

// Records the name of every call it gets in the shared log, with setter arguments included, and
// answers queries from the shared state. All methods return tkcOK; results travel through the
// out-parameters.
class TFakeLibRaw : public TIELibRaw {
public:
  explicit TFakeLibRaw(TFakeState& s) : fS(s) {}
  int32_t OpenBuffer(const void*, int64_t, int32_t* r) override {
    Log("OpenBuffer");
    *r = fS.OpenResult;
    return tkcOK;
  }
  int32_t OpenStream(TIELibStreamProvider*, int32_t* r) override {
    Log("OpenStream");
    *r = fS.OpenResult;
    return tkcOK;
  }
  int32_t Unpack(int32_t t, int32_t* r) override {
    // A nonzero type counts as a thumbnail unpack and reports ThumbUnpackResult.
    Log(t ? "Unpack(thumb)" : "Unpack(raw)");
    *r = t ? fS.ThumbUnpackResult : fS.UnpackResult;
    return tkcOK;
  }
  int32_t Process(int32_t* r) override {
    Log("Process");
    *r = 0;
    return tkcOK;
  }
  int32_t MakeImage(TIELibRawProcessedImage** o) override {
    // Each call allocates a new image that shares the state; the fake keeps no pointer to it.
    Log("MakeImage");
    *o = new TFakeImage(fS, false);
    return tkcOK;
  }
  int32_t MakeThumbnail(TIELibRawProcessedImage** o) override {
    Log("MakeThumbnail");
    *o = new TFakeImage(fS, true);
    return tkcOK;
  }
  int32_t ErrorStatus(int32_t* o) override {
    *o = fS.MakeStatus;
    return tkcOK;
  }
  // Calls the callback at once, inside registration, with zero arguments, and nowhere else.
  int32_t SetProgressHandler(TIELibRawProgressCallback cb, void* d) override {
    // drive the callback a few times, as the processor would while working
    for (int i = 0; i < fS.ProgressCalls; ++i) fS.ProgressReturns.push_back(cb(d, 0, 0, 0));
    return tkcOK;
  }
  int32_t Width(int32_t* o) override {
    *o = fS.W;
    return tkcOK;
  }
  int32_t Height(int32_t* o) override {
    *o = fS.H;
    return tkcOK;
  }
  int32_t RawWidth(int32_t* o) override {
    *o = fS.RawW;
    return tkcOK;
  }
  int32_t RawHeight(int32_t* o) override {
    *o = fS.RawH;
    return tkcOK;
  }
  int32_t Flip(int32_t* o) override {
    *o = fS.FlipCode;
    return tkcOK;
  }
  int32_t ThumbWidth(int32_t* o) override {
    *o = fS.ThumbW;
    return tkcOK;
  }
  int32_t ThumbHeight(int32_t* o) override {
    *o = fS.ThumbH;
    return tkcOK;
  }
  // snprintf copies at most n - 1 characters and terminates the buffer when n is positive.
  int32_t Make(char* b, int32_t n) override { return Put(fS.MakeText, b, n); }
  int32_t Model(char* b, int32_t n) override { return Put(fS.ModelText, b, n); }
  int32_t Model2(char* b, int32_t n) override { return Put(fS.Model2Text, b, n); }
  int32_t RawCount(int32_t* o) override {
    *o = 1;
    return tkcOK;
  }
  // Hands out pointers into the shared state, valid while the state lives.
  int32_t IParams(const TIELibRaw_iparams** o) override {
    *o = &fS.IP;
    return tkcOK;
  }
  int32_t LensInfo(const TIELibRaw_lensinfo** o) override {
    *o = &fS.Lens;
    return tkcOK;
  }
  int32_t ShootingInfo(const TIELibRaw_shootinginfo** o) override {
    *o = &fS.Shot;
    return tkcOK;
  }
  int32_t ImgOther(const TIELibRaw_imgother** o) override {
    *o = &fS.Other;
    return tkcOK;
  }
  int32_t SetOutputBPS(int32_t v) override { return L("SetOutputBPS", v); }
  int32_t SetHalfSize(int32_t v) override { return L("SetHalfSize", v); }
  int32_t SetFourColorRGB(int32_t v) override { return L("SetFourColorRGB", v); }
  int32_t SetUseAutoWB(int32_t v) override { return L("SetUseAutoWB", v); }
  int32_t SetUseCameraWB(int32_t v) override { return L("SetUseCameraWB", v); }
  int32_t SetNoAutoBright(int32_t v) override { return L("SetNoAutoBright", v); }
  int32_t SetQuality(int32_t v) override { return L("SetQuality", v); }
  int32_t SetBright(double v) override { return L("SetBright", v); }
  int32_t SetGamma(double p, double t) override { return L("SetGamma", p, t); }
  int32_t SetRedScale(double v) override { return L("SetRedScale", v); }
  int32_t SetBlueScale(double v) override { return L("SetBlueScale", v); }
  int32_t SetOutputColor(int32_t v) override { return L("SetOutputColor", v); }
  int32_t SetUserFlip(int32_t v) override { return L("SetUserFlip", v); }
  int32_t SetHighlight(int32_t v) override { return L("SetHighlight", v); }
  int32_t SetShotSelect(int32_t v) override { return L("SetShotSelect", v); }
  int32_t SetUserMul(double a, double b, double c, double d) override {
    return L("SetUserMul", a, b, c, d);
  }

private:
  static std::string Num(double v) {
    char buf[32];
    // %g prints whole values without decimals: 200.0 gives "200" and 1.8 gives "1.8".
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
  }
  // Builds an entry such as "SetGamma(0.45,4.5)". Each argument is converted to double and
  // formatted by Num.
  template <class... A> int32_t L(const char* name, A... a) {
    std::string s = std::string(name) + "(";
    bool first = true;
    ((s += (first ? "" : ",") + Num(double(a)), first = false), ...);
    Log(s + ")");
    return tkcOK;
  }
  void Log(const std::string& s) { fS.Calls.push_back(s); }
  static int32_t Put(const std::string& s, char* b, int32_t n) {
    std::snprintf(b, size_t(n), "%s", s.c_str());
    return tkcOK;
  }
  TFakeState& fS;
};
