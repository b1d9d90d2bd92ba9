// The module's PNG compressor over libpng. libpng reports errors through longjmp; every method
// runs its libpng calls under setjmp and turns an error into tkcFAIL.
#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <png.h>

#include "codec/tkcodec_factories.h"
#include "codec/tkcodec_png.h"

namespace {

// A PNG writer wraps one libpng write struct and its info struct: Comp_create makes them, the set
// methods record header, palette, transparency, background, filter, compression and text settings,
// Comp_writeInfo emits the header, Comp_writeRows sends pixel rows and Comp_writeEnd closes the
// image. Output flows from libpng through PngWrite into the stream held in the object's write
// target. Most calls go through Run, which refuses work before Comp_create and turns a libpng
// error jump into tkcFAIL.
struct TWriteTarget {
  TIELibStreamProvider* Stream = nullptr;
  bool* Aborting = nullptr;
};

// The io pointer is the writer's fTarget, registered by Comp_setWriteFunction. A short write only
// raises *Aborting; libpng is not stopped, so the caller must check the flag.
void PngWrite(png_structp p, png_bytep data, size_t len) {
  auto* t = static_cast<TWriteTarget*>(png_get_io_ptr(p));
  if (!t || !t->Stream) return;
  int64_t w = t->Stream->Write(data, int64_t(len));
  if (w < int64_t(len) && t->Aborting) *t->Aborting = true;
}
void PngFlush(png_structp) {}
// Must not return to libpng: it jumps back into the setjmp inside Run, so the pending call returns
// tkcFAIL.
void PngError(png_structp p, png_const_charp) {
  png_longjmp(p, 1);
}
// Warnings are dropped.
void PngWarning(png_structp, png_const_charp) {}

class TLibPngWImpl final : public TIELibPngW {
public:
  ~TLibPngWImpl() override { Comp_destroy(); }

  // Can be called repeatedly; clearing both pointers lets Comp_create run again.
  int32_t Comp_destroy() override {
    if (fPng) png_destroy_write_struct(&fPng, &fInfo);
    fPng = nullptr;
    fInfo = nullptr;
    return tkcOK;
  }
  int32_t Comp_create() override {
    // A second create without Comp_destroy fails instead of leaking the existing structs.
    if (fPng) return tkcFAIL;
    fPng = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
    if (!fPng) return tkcFAIL;
    fInfo = png_create_info_struct(fPng);
    if (!fInfo) {
      Comp_destroy();
      return tkcFAIL;
    }
    return tkcOK;
  }
  int32_t Comp_setWriteFunction(TIELibStreamProvider* Stream, bool* Aborting) override {
    if (!Stream) return tkcFAIL;
    fTarget.Stream = Stream;
    fTarget.Aborting = Aborting;
    // libpng gets the address of the member fTarget, so this object and Stream must outlive the
    // writing.
    return Run([&] { png_set_write_fn(fPng, &fTarget, PngWrite, PngFlush); });
  }
  int32_t setPalette(const uint8_t* RGB, int32_t Count) override {
    // RGB holds 3 * Count bytes in red, green, blue order; for example, Count 2 reads 6 bytes.
    if (!RGB || Count < 1 || Count > 256) return tkcFAIL;
    fPalette.resize(size_t(Count));
    for (int32_t i = 0; i < Count; ++i)
      fPalette[size_t(i)] = png_color{RGB[3 * i], RGB[3 * i + 1], RGB[3 * i + 2]};
    return Run([&] { png_set_PLTE(fPng, fInfo, fPalette.data(), Count); });
  }
  int32_t setTRNS(const uint8_t* Alpha, int32_t Count) override {
    if (!Alpha || Count < 1 || Count > 256) return tkcFAIL;
    fTrans.assign(Alpha, Alpha + Count);
    return Run([&] { png_set_tRNS(fPng, fInfo, fTrans.data(), Count, nullptr); });
  }
  int32_t setIHDR(int32_t Width, int32_t Height, int32_t BitDepth, int32_t ColorType,
                  int32_t Interlace, int32_t Compression, int32_t Filter) override {
    if (Width <= 0 || Height <= 0) return tkcFAIL;
    return Run([&] {
      png_set_IHDR(fPng, fInfo, png_uint_32(Width), png_uint_32(Height), BitDepth, ColorType,
                   Interlace, Compression, Filter);
    });
  }
  int32_t setPHYS(int32_t X, int32_t Y, int32_t Unit) override {
    return Run([&] { png_set_pHYs(fPng, fInfo, png_uint_32(X), png_uint_32(Y), Unit); });
  }
  int32_t setFilter(int32_t Method, int32_t Mask) override {
    return Run([&] { png_set_filter(fPng, Method, Mask); });
  }
  int32_t setBackground(int32_t Index, int32_t Red, int32_t Green, int32_t Blue,
                        int32_t Gray) override {
    fBackground.index = png_byte(Index);
    fBackground.red = png_uint_16(Red);
    fBackground.green = png_uint_16(Green);
    fBackground.blue = png_uint_16(Blue);
    fBackground.gray = png_uint_16(Gray);
    return Run([&] { png_set_bKGD(fPng, fInfo, &fBackground); });
  }
  int32_t setCompressionLevel(int32_t Level) override {
    if (Level < 0 || Level > 9) return tkcFAIL;
    return Run([&] { png_set_compression_level(fPng, Level); });
  }
  // Only records the flag; it takes effect in Comp_writeInfo, once png_write_info has run.
  int32_t setBGR() override {
    fBGR = true;
    return fPng ? tkcOK : tkcFAIL;
  }
  int32_t Comp_writeInfo() override {
    return Run([&] {
      png_write_info(fPng, fInfo);
      if (fBGR) png_set_bgr(fPng);
    });
  }
  int32_t Comp_setInterlaceHandling(int32_t* Passes) override {
    if (!Passes) return tkcFAIL;
    // Starts at 1, so *Passes still gets 1 when Run fails before the call.
    int n = 1;
    int32_t r = Run([&] { n = png_set_interlace_handling(fPng); });
    *Passes = n;
    return r;
  }
  int32_t Comp_writeRows(const uint8_t* const* Rows, int32_t Count) override {
    if (!Rows || Count < 0) return tkcFAIL;
    return Run([&] { png_write_rows(fPng, const_cast<png_bytepp>(Rows), png_uint_32(Count)); });
  }
  int32_t Comp_writeEnd() override {
    return Run([&] { png_write_end(fPng, fInfo); });
  }
  int32_t Comp_setText(const char* Key, const char* Text, int32_t Compression) override {
    if (!Key || !Text) return tkcFAIL;
    fKeys.emplace_back(Key);
    fTexts.emplace_back(Text);
    png_text t;
    // Zeroing leaves every field not set below at zero.
    std::memset(&t, 0, sizeof(t));
    t.compression = Compression;
    t.key = fKeys.back().data();
    t.text = fTexts.back().data();
    t.text_length = fTexts.back().size();
    return Run([&] { png_set_text(fPng, fInfo, &t, 1); });
  }

private:
  template <class F> int32_t Run(F f) {
    if (!fPng || !fInfo) return tkcFAIL;
    // A libpng error longjmps here with a nonzero value, abandoning the rest of f.
    if (setjmp(png_jmpbuf(fPng))) return tkcFAIL;
    f();
    return tkcOK;
  }

  png_structp fPng = nullptr;
  png_infop fInfo = nullptr;
  TWriteTarget fTarget;
  std::vector<png_color> fPalette;
  std::vector<png_byte> fTrans;
  png_color_16 fBackground{};
  std::vector<std::string> fKeys, fTexts;
  bool fBGR = false;
};

} // namespace

// Returns null when allocation throws; the caller owns the object and deletes it through the
// virtual destructor.
TIELibPngW* tkcNewPngW() {
  try {
    return std::make_unique<TLibPngWImpl>().release();
  } catch (...) {
    return nullptr;
  }
}
