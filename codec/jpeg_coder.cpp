// The module's JPEG compressor over libjpeg-turbo. libjpeg reports errors through longjmp; every
// method runs its libjpeg calls under one setjmp and turns an error into tkcFAIL.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <jpeglib.h>

#include "codec/tkcodec_factories.h"
#include "codec/tkcodec_jpeg.h"

namespace {

// The destination buffer size: libjpeg fills this many bytes before each write to the stream.
constexpr size_t kBlock = 65536;

// pub must stay first: ErrorExit casts c->err to this struct. code is -1 when no libjpeg message
// code was recorded.
struct TErrorMgr {
  jpeg_error_mgr pub;
  jmp_buf jb;
  int code = -1;
};

// pub must stay first, because the destination callbacks cast c->dest back to TDestMgr.
struct TDestMgr {
  jpeg_destination_mgr pub;
  TIELibStreamProvider* Stream = nullptr;
  bool* Aborting = nullptr;
  std::vector<JOCTET> Buf;
};

void ErrorExit(j_common_ptr c) {
  auto* e = reinterpret_cast<TErrorMgr*>(c->err);
  e->code = e->pub.msg_code;
  longjmp(e->jb, 1);
}
void OutputMessage(j_common_ptr) {}

void FlushBlock(TDestMgr& d, size_t n) {
  if (n == 0) return;
  int64_t w = d.Stream->Write(d.Buf.data(), int64_t(n));
  // A short write does not raise a libjpeg error. It only sets the caller's abort flag when one
  // was given, and compression carries on.
  if (w < int64_t(n) && d.Aborting) *d.Aborting = true;
}

void InitDest(j_compress_ptr c) {
  auto* d = reinterpret_cast<TDestMgr*>(c->dest);
  d->pub.next_output_byte = d->Buf.data();
  d->pub.free_in_buffer = d->Buf.size();
}
// libjpeg calls this when the buffer is full; the whole block is written and reused, and TRUE
// means the destination never suspends.
boolean EmptyOutput(j_compress_ptr c) {
  auto* d = reinterpret_cast<TDestMgr*>(c->dest);
  FlushBlock(*d, d->Buf.size());
  d->pub.next_output_byte = d->Buf.data();
  d->pub.free_in_buffer = d->Buf.size();
  return TRUE;
}
void TermDest(j_compress_ptr c) {
  auto* d = reinterpret_cast<TDestMgr*>(c->dest);
  // Writes only the filled part of the last block: with 65000 bytes still free, 536 bytes go out.
  FlushBlock(*d, d->Buf.size() - d->pub.free_in_buffer);
}

class TLibJPEGImpl final : public TIELibJPEG {
public:
  TLibJPEGImpl() {
    std::memset(&fCinfo, 0, sizeof(fCinfo));
    std::memset(&fErr.pub, 0, sizeof(fErr.pub));
    // The error manager must be installed before jpeg_create_compress. Silencing output_message
    // drops libjpeg's warnings instead of printing them.
    jpeg_std_error(&fErr.pub);
    fErr.pub.error_exit = ErrorExit;
    fErr.pub.output_message = OutputMessage;
    fCinfo.err = &fErr.pub;
  }
  ~TLibJPEGImpl() override {
    if (fCreated) jpeg_destroy_compress(&fCinfo);
  }

  int32_t Comp_CreateCompress() override {
    // A second create fails instead of leaking the first compressor.
    if (fCreated) return Fail();
    return Run([&] {
      jpeg_create_compress(&fCinfo);
      fCreated = true;
    });
  }
  // Safe to call repeatedly: it destroys the compressor only once.
  int32_t Comp_DestroyCompress() override {
    if (fCreated) jpeg_destroy_compress(&fCinfo);
    fCreated = false;
    return tkcOK;
  }
  // Must follow Comp_CreateCompress. Comp_StartCompress refuses to run until this has set
  // fCinfo.dest.
  int32_t Comp_SetupWriteStream(TIELibStreamProvider* Stream, bool* Aborting) override {
    if (!fCreated || !Stream) return Fail();
    fDest.Stream = Stream;
    fDest.Aborting = Aborting;
    fDest.Buf.assign(kBlock, 0);
    fDest.pub.init_destination = InitDest;
    fDest.pub.empty_output_buffer = EmptyOutput;
    fDest.pub.term_destination = TermDest;
    fCinfo.dest = &fDest.pub;
    return tkcOK;
  }
  int32_t Comp_CleanupWriteStream() override {
    if (fCreated) fCinfo.dest = nullptr;
    fDest.Stream = nullptr;
    fDest.Buf.clear();
    // Gives the 64 KiB block back, not just its contents.
    fDest.Buf.shrink_to_fit();
    return tkcOK;
  }
  // The plain field setters store into fCinfo without calling libjpeg, so they need no setjmp;
  // they still require a created compressor.
  int32_t Comp_SetImageWidth(int32_t v) override {
    return Set([&] { fCinfo.image_width = JDIMENSION(v); }, v > 0);
  }
  int32_t Comp_SetImageHeight(int32_t v) override {
    return Set([&] { fCinfo.image_height = JDIMENSION(v); }, v > 0);
  }
  int32_t Comp_SetInputComponents(int32_t v) override {
    return Set([&] { fCinfo.input_components = v; }, v > 0 && v <= 4);
  }
  int32_t Comp_SetInColorSpace(int32_t v) override {
    // 1 to 5 are JCS_GRAYSCALE through JCS_YCCK; JCS_UNKNOWN (0) and the libjpeg-turbo extended
    // spaces are refused.
    return Set([&] { fCinfo.in_color_space = J_COLOR_SPACE(v); }, v >= 1 && v <= 5);
  }
  int32_t Comp_SetColorSpace(int32_t v) override {
    if (!fCreated || v < 1 || v > 5) return Fail();
    return Run([&] { jpeg_set_colorspace(&fCinfo, J_COLOR_SPACE(v)); });
  }
  int32_t Comp_SetDefaults() override {
    if (!fCreated) return Fail();
    return Run([&] { jpeg_set_defaults(&fCinfo); });
  }
  int32_t Comp_SetDensityUnit(int32_t v) override {
    return Set([&] { fCinfo.density_unit = UINT8(v); }, true);
  }
  int32_t Comp_SetXDensity(int32_t v) override {
    return Set([&] { fCinfo.X_density = UINT16(v); }, true);
  }
  int32_t Comp_SetYDensity(int32_t v) override {
    return Set([&] { fCinfo.Y_density = UINT16(v); }, true);
  }
  int32_t Comp_SetDCTMethod(int32_t v) override {
    return Set([&] { fCinfo.dct_method = J_DCT_METHOD(v); }, v >= 0 && v <= 2);
  }
  int32_t Comp_SetOptimizeCoding(int32_t v) override {
    return Set([&] { fCinfo.optimize_coding = v ? TRUE : FALSE; }, true);
  }
  int32_t Comp_SetSmoothingFactor(int32_t v) override {
    return Set([&] { fCinfo.smoothing_factor = v; }, v >= 0 && v <= 100);
  }
  int32_t Comp_SetQuality(int32_t Quality, int32_t ForceBaseline) override {
    if (!fCreated) return Fail();
    return Run([&] { jpeg_set_quality(&fCinfo, Quality, ForceBaseline ? TRUE : FALSE); });
  }
  int32_t Comp_SetSampleFactor(int32_t Component, int32_t H, int32_t V) override {
    // comp_info and num_components exist only after jpeg_set_defaults or jpeg_set_colorspace.
    // Factors 2, 2 on component 0 with 1, 1 on the others give 4:2:0.
    if (!fCreated || !fCinfo.comp_info || Component < 0 || Component >= fCinfo.num_components ||
        H < 1 || H > 4 || V < 1 || V > 4)
      return Fail();
    fCinfo.comp_info[Component].h_samp_factor = H;
    fCinfo.comp_info[Component].v_samp_factor = V;
    return tkcOK;
  }
  int32_t Comp_SetWriteJFIFHeader(int32_t v) override {
    return Set([&] { fCinfo.write_JFIF_header = v ? TRUE : FALSE; }, true);
  }
  int32_t Comp_SimpleProgression() override {
    if (!fCreated) return Fail();
    return Run([&] { jpeg_simple_progression(&fCinfo); });
  }
  int32_t Comp_StartCompress(int32_t WriteAll) override {
    if (!fCreated || !fCinfo.dest) return Fail();
    return Run([&] { jpeg_start_compress(&fCinfo, WriteAll ? TRUE : FALSE); });
  }
  int32_t Comp_WriteMarker(int32_t Code, const uint8_t* Data, int32_t Length) override {
    // 65533 is the largest marker payload, since the two length bytes count toward the 65535
    // limit.
    if (!fCreated || Length < 0 || Length > 65533 || (Length > 0 && !Data)) return Fail();
    return Run([&] { jpeg_write_marker(&fCinfo, Code, Data, unsigned(Length)); });
  }
  int32_t Comp_GetNextScanlineIndex(int32_t* Out) override {
    if (!fCreated || !Out) return Fail();
    *Out = int32_t(fCinfo.next_scanline);
    return tkcOK;
  }
  int32_t Comp_WriteScanlines(const uint8_t* const* Rows, int32_t Count,
                              int32_t* Written) override {
    if (!fCreated || !Rows || Count < 0 || !Written) return Fail();
    *Written = 0;
    JDIMENSION n = 0;
    int32_t r = Run([&] {
      n = jpeg_write_scanlines(&fCinfo, const_cast<JSAMPARRAY>(Rows), JDIMENSION(Count));
    });
    *Written = int32_t(n);
    return r;
  }
  int32_t Comp_FinishCompress() override {
    if (!fCreated) return Fail();
    return Run([&] { jpeg_finish_compress(&fCinfo); });
  }
  // After a libjpeg error this is the library's msg_code; after a refused call it is -1.
  int32_t GetLastErrorCode(int32_t* Out) override {
    if (!Out) return tkcFAIL;
    *Out = fErr.code;
    return tkcOK;
  }

private:
  int32_t Fail() {
    fErr.code = -1;
    return tkcFAIL;
  }
  template <class F> int32_t Set(F f, bool Valid) {
    if (!fCreated || !Valid) return Fail();
    f();
    return tkcOK;
  }
  // Runs libjpeg calls; an error of libjpeg comes back here through longjmp. The callers' lambdas
  // hold no objects with destructors.
  template <class F> int32_t Run(F f) {
    // A libjpeg error returns here through longjmp; ErrorExit has already stored its msg_code in
    // fErr.code.
    if (setjmp(fErr.jb)) return tkcFAIL;
    f();
    return tkcOK;
  }

  jpeg_compress_struct fCinfo;
  TErrorMgr fErr;
  TDestMgr fDest;
  bool fCreated = false;
};

} // namespace

// Returns nullptr when allocation fails; the caller owns the released pointer.
TIELibJPEG* tkcNewJPEG() {
  try {
    return std::make_unique<TLibJPEGImpl>().release();
  } catch (...) {
    return nullptr;
  }
}
