// The TIFF writer's layout: the requested options reconciled with the image's pixel format, and
// the coding context (compression, photometric interpretation, palette, ...) the rows and tags
// are written with.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "imageio/iebitmap.h"
#include "imageio/ioparams.h"
#include "imageio/neurquant.h"

namespace tiffw {

inline bool IsJpegComp(TIOTIFFCompression c) {
  return c == ioTIFF_OLDJPEG || c == ioTIFF_JPEG;
}

struct TTIFFWriterContext {
  int32_t Compression = 1;
  int32_t T4Options = 0;
  uint32_t FillOrder = 1;
  TIOTIFFPhotometInterpret Photomet = ioTIFF_RGB;
  int32_t Predictor = 1;
  std::unique_ptr<TIEQuantizer> qt;
  int32_t BitsPerSample = 8;
  uint32_t jpegquality = 80;
  TIOJPEGColorspace jpegcolorspace = ioJPEG_YCbCr;
  TIOParams* RefParams = nullptr;
  bool hasalpha = false;
  std::vector<TRGB> Palette = std::vector<TRGB>(256);
};

// The working image: the caller's buffer or a private copy.
struct TWorking {
  const TIEBitmap* B = nullptr;
  std::unique_ptr<TIEBitmap> Own;
  const TIEBitmap* W = nullptr;
  void Replace(std::unique_ptr<TIEBitmap> NewW) {
    Own = std::move(NewW);
    W = Own.get();
  }
  // A private copy of B in another pixel format.
  void ConvertedCopy(TIEPixelFormat Format) {
    auto c = std::make_unique<TIEBitmap>();
    c->AssignEx(B, false);
    c->ConvertToPixelFormat(Format);
    Replace(std::move(c));
  }
  // W as a private copy that may be written to.
  TIEBitmap* MakePrivate() {
    if (!Own) {
      auto c = std::make_unique<TIEBitmap>();
      c->AssignEx(W, false);
      Replace(std::move(c));
    }
    return Own.get();
  }
};

// Step 1 to 15 of the layout reconciliation (plus the working-format choices this writer makes
// for formats without a row path), stored back into the record.
void Reconcile(TWorking& wk, TIOParams& P, TTIFFWriterContext& ctx);

void SetupContext(TWorking& wk, TIOParams& P, TTIFFWriterContext& ctx);

} // namespace tiffw
