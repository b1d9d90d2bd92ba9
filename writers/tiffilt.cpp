// The TIFF writer: one little-endian classic TIFF image with chunky samples. The requested layout
// is reconciled with the pixel format first (and written back into the record); then the header
// placeholder, the out-of-line tag values and the strips are written in stream order, and the
// image file directory and the real header last, so an aborted save leaves no directory.
#include "writers/tiffilt.h"

#include <libdeflate.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "imageio/conv1bit.h"
#include "imageio/neurquant.h"
#include "writers/iecolorprofile.h"
#include "writers/jpegfilt.h"
#include "writers/tifccitt.h"
#include "writers/tiffifd.h"
#include "writers/tifflzw.h"

namespace {

// Buffers the writer's many small writes in front of the caller's stream and keeps the stream
// position itself. Every transfer to the caller's stream goes through SafeStreamWrite, so a
// short write sets the abort flag.
class TTIFFOutStream : public TStream {
public:
  TTIFFOutStream(TStream& Dest, bool* Aborting) : fDest(Dest), fAborting(Aborting) {
    fPos = Dest.Position();
    fBuf.reserve(kBufSize);
  }
  ~TTIFFOutStream() override { Flush(); }
  TTIFFOutStream(const TTIFFOutStream&) = delete;
  TTIFFOutStream& operator=(const TTIFFOutStream&) = delete;

  int64_t Read(void* Buffer, int64_t Count) override {
    Flush();
    int64_t n = fDest.Read(Buffer, Count);
    if (n > 0) fPos += n;
    return n;
  }
  int64_t Write(const void* Buffer, int64_t Count) override {
    if (Count <= 0) return 0;
    if (fBuf.size() + size_t(Count) > kBufSize) {
      Flush();
      if (size_t(Count) >= kBufSize) {
        SafeStreamWrite(fDest, fAborting, Buffer, Count);
        fPos += Count;
        return Count;
      }
    }
    auto* p = static_cast<const uint8_t*>(Buffer);
    fBuf.insert(fBuf.end(), p, p + Count);
    fPos += Count;
    return Count;
  }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    if (Origin == soCurrent && Offset == 0) return fPos;
    Flush();
    fPos = fDest.Seek(Offset, Origin);
    return fPos;
  }
  int64_t Size() override {
    Flush();
    return fDest.Size();
  }
  void SetSize(int64_t NewSize) override {
    Flush();
    fDest.SetSize(NewSize);
  }
  TStream& Dest() { return fDest; }
  void Flush() {
    if (fBuf.empty()) return;
    SafeStreamWrite(fDest, fAborting, fBuf.data(), int64_t(fBuf.size()));
    fBuf.clear();
  }

private:
  static constexpr size_t kBufSize = 1 << 16;
  TStream& fDest;
  bool* fAborting;
  std::vector<uint8_t> fBuf;
  int64_t fPos = 0;
};

void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

void WriteHeader(TStream& Out, bool* Aborting, int64_t S, int64_t IFDPos) {
  int64_t end = Out.Position();
  Out.Seek(S, soBeginning);
  uint8_t h[8] = {'I', 'I', 0, 0, 0, 0, 0, 0};
  PutLE16(h + 2, 42);
  PutLE32(h + 4, uint32_t(IFDPos));
  SafeStreamWrite(Out, Aborting, h, 8);
  Out.Seek(end, soBeginning);
}

// The first tags when the record carries no EXIF data.
void WritePlainFirstTags(TStream& Out, TIETIFFIFDWriter& IFD, TIOParams& P) {
  IFD.WriteString(Out, 270, P.TIFF_ImageDescription);
  IFD.WriteSingleRational(Out, 282, nullptr, P.DpiX());
  IFD.WriteSingleRational(Out, 283, nullptr, P.DpiY());
  IFD.WriteSingleShort(296, 2);
}

// ForImage: the tags of a TIFF image (not the EXIF block of another format), where a
// description typed for the TIFF replaces the camera's.
void WriteFirstTags(TStream& Out, TIETIFFIFDWriter& IFD, TIOParams& P, bool* Aborting,
                    bool ForImage) {
  if (!P.EXIF_HasEXIFData) {
    WritePlainFirstTags(Out, IFD, P);
    return;
  }
  if (!ForImage || P.TIFF_ImageDescription.empty()) {
    IEWriteEXIFFirstTags(Out, IFD, P, Aborting, !ForImage);
    return;
  }
  struct TRestore {
    std::string& Field;
    std::string Kept;
    ~TRestore() { Field.swap(Kept); }
  } restore{P.EXIF_ImageDescription, P.TIFF_ImageDescription};
  P.EXIF_ImageDescription.swap(restore.Kept);
  IEWriteEXIFFirstTags(Out, IFD, P, Aborting);
}

bool IsJpegComp(TIOTIFFCompression c) {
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

// B, G, R pixels to R, G, B bytes. The SSSE3 form swaps five pixels per 16-byte shuffle; the
// byte written past each group of five is overwritten by the next group or by the scalar tail.
void SwapBGRScalar(const TRGB* s, uint8_t* d, int x, int w) {
  for (; x < w; ++x) {
    d[x * 3] = s[x].r;
    d[x * 3 + 1] = s[x].g;
    d[x * 3 + 2] = s[x].b;
  }
}
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("ssse3"))) void SwapBGRSSSE3(const TRGB* s, uint8_t* d, int w) {
  const __m128i mask = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
  const uint8_t* src = reinterpret_cast<const uint8_t*>(s);
  int x = 0;
  for (; x + 6 <= w; x += 5) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x * 3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x * 3), _mm_shuffle_epi8(v, mask));
  }
  SwapBGRScalar(s, d, x, w);
}
void SwapBGR(const TRGB* s, uint8_t* d, int w) {
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3)
    SwapBGRSSSE3(s, d, w);
  else
    SwapBGRScalar(s, d, 0, w);
}
#else
void SwapBGR(const TRGB* s, uint8_t* d, int w) {
  SwapBGRScalar(s, d, 0, w);
}
#endif

// Packs the low Bits bits of each value, most significant first, into whole bytes.
void PackBits(const uint8_t* Values, int Count, int Bits, uint8_t* Dest) {
  int n = (Count * Bits + 7) / 8;
  std::memset(Dest, 0, size_t(n));
  uint32_t mask = (1u << Bits) - 1;
  int bitpos = 0;
  for (int i = 0; i < Count; ++i) {
    uint32_t v = Values[i] & mask;
    int shift = 8 - Bits - (bitpos & 7);
    Dest[bitpos >> 3] |= uint8_t(v << shift);
    bitpos += Bits;
  }
}

// Step 1 to 15 of the layout reconciliation (plus the working-format choices this writer makes
// for formats without a row path), stored back into the record.
void Reconcile(TWorking& wk, TIOParams& P, TTIFFWriterContext& ctx) {
  const TIEBitmap* B = wk.B;
  int32_t& bps = P.BitsPerSample;
  int32_t& spp = P.SamplesPerPixel;
  TIOTIFFPhotometInterpret& ph = P.TIFF_PhotometInterpret;
  TIOTIFFCompression& comp = P.TIFF_Compression;

  // Formats without a row path are written from a 24-bit copy.
  if (B->PixelFormat() == ieCIELab || B->PixelFormat() == ie32RGB) wk.ConvertedCopy(ie24RGB);
  // JPEG compression takes 8-bit grey or 24-bit colour pixels.
  if (IsJpegComp(comp) && (wk.W->PixelFormat() == ie48RGB || wk.W->PixelFormat() == ieCMYK)) {
    auto c = std::make_unique<TIEBitmap>();
    c->AssignEx(wk.W, false);
    c->ConvertToPixelFormat(ie24RGB);
    wk.Replace(std::move(c));
  }
  // Single-channel images are written with one sample per pixel.
  {
    TIEPixelFormat f = wk.W->PixelFormat();
    if ((f == ie8p || f == ie8g || f == ie16g) && spp != 1) {
      spp = 1;
      bps = (f == ie16g && bps > 8) ? 16 : 8;
    }
  }
  const TIEBitmap* W = wk.W;

  if (comp == ioTIFF_JPEG) { // 1
    bps = 8;
    if (spp != 1 && spp != 3) spp = 3;
  }
  if (W->PixelFormat() == ie1g && spp == 1 && bps == 1) ph = ioTIFF_BLACKISZERO;    // 2
  if (W->PixelFormat() == ie24RGB && spp == 1 && bps == 1) ph = ioTIFF_BLACKISZERO; // 3
  if (W->PixelFormat() == ie24RGB && spp <= 2 && bps == 8) {                        // 4
    if (!W->HasTransparency()) {
      ph = ioTIFF_RGBPALETTE;
      spp = 1;
    } else {
      ph = ioTIFF_RGB;
      spp = 4;
      bps = 8;
      comp = ioTIFF_UNCOMPRESSED;
    }
  }
  if (bps == 1 && spp == 1 && (ph == ioTIFF_WHITEISZERO || ph == ioTIFF_BLACKISZERO)) { // 5
    if (B->PixelFormat() != ie1g) {
      TRGB c0, c1;
      std::unique_ptr<TIEBitmap> one = ConvertTo1bitEx(*W, c0, c1);
      if (!one) {
        one = std::make_unique<TIEBitmap>();
        one->Allocate(W->Width(), W->Height(), ie1g);
        one->CopyAndConvertFormat(*W);
      }
      wk.Replace(std::move(one));
    }
  } else if (B->PixelFormat() == ie1g) {
    wk.ConvertedCopy(ie24RGB);
  } else if (bps == 16 && spp == 3 && B->PixelFormat() == ie24RGB) {
    // 16 bits per sample asked for a 24-bit image: a widened working copy (v becomes v * 257)
    wk.ConvertedCopy(ie48RGB);
  }
  W = wk.W;
  if (spp == 1 && (bps <= 8 || bps == 16) && (bps > 1 || ph == ioTIFF_RGBPALETTE)) { // 6
    int ncol = bps >= 8 ? 256 : (1 << std::max(bps, 1));
    ctx.qt = std::make_unique<TIEQuantizer>(*W, ctx.Palette.data(), 256, ncol);
    if (ctx.qt->fGrayScale) {
      ph = ioTIFF_BLACKISZERO;
    } else {
      if (comp != ioTIFF_LZW && comp != ioTIFF_PACKBITS && comp != ioTIFF_ZIP)
        comp = ioTIFF_UNCOMPRESSED;
      ph = ioTIFF_RGBPALETTE;
      if (bps == 16) bps = 8;
    }
  } else if ((spp == 1 || spp == 4) && W->PixelFormat() == ie24RGB) {
    spp = 3;
    bps = 8;
    ph = ioTIFF_RGB;
  }
  if (ph == ioTIFF_RGBPALETTE && spp > 1) ph = ioTIFF_RGB; // 7
  if (W->PixelFormat() == ie48RGB) {                       // 8
    spp = 3;
    bps = 16;
    ph = ioTIFF_RGB;
  }
  if (bps > 8 && spp != 1) { // 9
    spp = 3;
    bps = 8;
    ph = ioTIFF_RGB;
  }
  if ((ph == ioTIFF_WHITEISZERO || ph == ioTIFF_BLACKISZERO) && bps == 8 && spp == 3)
    ph = ioTIFF_RGB;                                                     // 10
  if (ph == ioTIFF_RGB && spp == 1 && bps == 1) ph = ioTIFF_BLACKISZERO; // 11
  if (ph == ioTIFF_YCBCR && !IsJpegComp(comp)) ph = ioTIFF_RGB;          // 12
  if (ph == ioTIFF_RGB && spp > 3) spp = 3;                              // 13
  if (W->PixelFormat() == ie48RGB) {                                     // 14
    spp = 3;
    bps = 16;
    ph = ioTIFF_RGB;
  }
  if (W->PixelFormat() == ieCMYK) { // 15
    spp = 4;
    bps = 8;
    ph = ioTIFF_CMYK;
  }
  // Colour rows of a 24-bit image are always 8 bits per sample.
  if (W->PixelFormat() == ie24RGB && ph != ioTIFF_RGBPALETTE && ph != ioTIFF_BLACKISZERO &&
      ph != ioTIFF_WHITEISZERO) {
    bps = 8;
    spp = ph == ioTIFF_CMYK ? 4 : 3;
  }
  if (W->PixelFormat() == ie32f) { // floating-point grey samples
    spp = 1;
    bps = 32;
    ph = ioTIFF_BLACKISZERO;
    if (comp != ioTIFF_LZW && comp != ioTIFF_PACKBITS && comp != ioTIFF_ZIP &&
        comp != ioTIFF_DEFLATE)
      comp = ioTIFF_UNCOMPRESSED;
  }
}

void SetupContext(TWorking& wk, TIOParams& P, TTIFFWriterContext& ctx) {
  const TIEBitmap* W = wk.W;
  ctx.RefParams = &P;
  ctx.T4Options = 0;
  switch (P.TIFF_PhotometInterpret) {
  case ioTIFF_WHITEISZERO:
  case ioTIFF_BLACKISZERO:
    ctx.Photomet = ioTIFF_BLACKISZERO;
    break;
  case ioTIFF_RGBPALETTE:
    ctx.Photomet = ioTIFF_RGBPALETTE;
    break;
  case ioTIFF_CMYK:
    ctx.Photomet = ioTIFF_CMYK;
    P.SamplesPerPixel = 4;
    break;
  case ioTIFF_CIELAB:
    ctx.Photomet = ioTIFF_CIELAB;
    break;
  default:
    ctx.Photomet = ioTIFF_RGB;
    break;
  }
  const TIOTIFFPhotometInterpret before = ctx.Photomet;
  bool invert = false;
  ctx.Predictor = 1;
  switch (P.TIFF_Compression) {
  case ioTIFF_UNCOMPRESSED:
    ctx.Compression = 1;
    break;
  case ioTIFF_CCITT1D:
    ctx.Compression = 2;
    break;
  case ioTIFF_G3FAX1D:
    ctx.Compression = 3;
    ctx.T4Options = 0;
    break;
  case ioTIFF_G3FAX2D:
    ctx.Compression = 3;
    ctx.T4Options = 1;
    break;
  case ioTIFF_G4FAX:
    ctx.Compression = 4;
    break;
  case ioTIFF_LZW:
    ctx.Compression = 5;
    ctx.Predictor = 2;
    break;
  case ioTIFF_OLDJPEG:
  case ioTIFF_JPEG: {
    ctx.Compression = P.TIFF_Compression == ioTIFF_OLDJPEG ? 6 : 7;
    ctx.jpegquality = uint32_t(std::clamp(P.TIFF_JPEGQuality, 1, 100));
    ctx.jpegcolorspace = P.TIFF_JPEGColorSpace;
    // Grey output is coded as a one-component grey JPEG, whatever colour space was asked for.
    if (ctx.Photomet == ioTIFF_BLACKISZERO) ctx.jpegcolorspace = ioJPEG_GRAYLEV;
    switch (ctx.jpegcolorspace) {
    case ioJPEG_RGB:
      ctx.Photomet = ioTIFF_RGB;
      break;
    case ioJPEG_GRAYLEV:
      ctx.Photomet = ioTIFF_BLACKISZERO;
      break;
    case ioJPEG_YCbCr:
      ctx.Photomet = ioTIFF_YCBCR;
      break;
    case ioJPEG_CMYK:
      ctx.Photomet = ioTIFF_CMYK;
      break;
    default:
      ctx.Photomet = ioTIFF_RGB;
      ctx.jpegcolorspace = ioJPEG_RGB;
      break;
    }
    break;
  }
  case ioTIFF_PACKBITS:
    ctx.Compression = 32773;
    break;
  case ioTIFF_ZIP:
  case ioTIFF_DEFLATE:
    ctx.Compression = 32946;
    break;
  default:
    ctx.Compression = 1;
    break;
  }
  if (ctx.Compression >= 2 && ctx.Compression <= 4) {
    if (W->PixelFormat() == ie1g) {
      ctx.Photomet = ioTIFF_WHITEISZERO;
      invert = true;
    } else {
      // Fax codes take one-bit rows only: the image is written uncompressed as it is.
      ctx.Compression = 1;
      ctx.Photomet = before;
    }
  }
  ctx.FillOrder = P.TIFF_FillOrder == 2 ? 2 : 1;
  bool keepPredictor = P.BitsPerSample == 8 && (P.SamplesPerPixel == 1 || P.SamplesPerPixel == 3) &&
                       ctx.Photomet != ioTIFF_RGBPALETTE && ctx.Photomet != ioTIFF_BLACKISZERO &&
                       ctx.Photomet != ioTIFF_CIELAB && !W->HasTransparency();
  if (!keepPredictor) ctx.Predictor = 1;
  if (invert) {
    TIEBitmap* own = wk.MakePrivate();
    const int64_t n = (own->Width() + 7) / 8;
    for (int y = 0; y < own->Height(); ++y) {
      uint8_t* r = own->GetScanLine(y);
      for (int64_t i = 0; i < n; ++i) r[i] = uint8_t(~r[i]);
    }
  }
}

// Row builder: converts row y of W into the bytes handed to the encoder.
class TRowBuilder {
public:
  TRowBuilder(const TIEBitmap& W, TTIFFWriterContext& ctx, int spl) : fW(W), fCtx(ctx) {
    const int bps = ctx.BitsPerSample;
    fRowLen = (int64_t(W.Width()) * spl * bps + 7) / 8;
    if (W.PixelFormat() != ie1g)
      fBuf.resize(size_t(int64_t(W.Width()) * spl * std::max(1, bps / 8) + 4));
    else
      fBuf.resize(size_t((int64_t(W.Width()) + 7) / 8));
    if (NeedsIndices()) fIdx.resize(size_t(W.Width()) + 4);
    if (W.PixelFormat() == ie24RGB &&
        (ctx.Photomet == ioTIFF_CMYK || ctx.Photomet == ioTIFF_CIELAB))
      fTmp.resize(size_t(W.Width()) * 4 + 4);
    if (ctx.hasalpha) fAlpha = W.AlphaPlane();
  }
  int64_t RowLen() const { return fRowLen; }

  const uint8_t* Build(int y) {
    const int w = fW.Width();
    const int bps = fCtx.BitsPerSample;
    const uint8_t* src = fW.GetScanLine(y);
    const uint8_t* alpha = fAlpha ? fAlpha->GetScanLine(y) : nullptr;
    uint8_t* d = fBuf.data();
    switch (fW.PixelFormat()) {
    case ie1g:
      IECopyBitRow(src, w, d);
      return d;
    case ie8p:
    case ie8g:
    case ie16g:
      BuildSingle(src, w, bps);
      break;
    case ie24RGB: {
      const TRGB* s = reinterpret_cast<const TRGB*>(src);
      if (fCtx.Photomet == ioTIFF_CMYK) {
        IEDefaultConvertColorFunction(src, iecmsBGR, fTmp.data(), iecmsCMYK, w, fCtx.RefParams);
        const uint8_t* t = fTmp.data();
        for (int x = 0; x < w; ++x) {
          for (int c = 0; c < 4; ++c) *d++ = uint8_t(255 - t[c]);
          t += 4;
          if (alpha) *d++ = alpha[x];
        }
      } else if (fCtx.Photomet == ioTIFF_CIELAB) {
        IEDefaultConvertColorFunction(src, iecmsBGR, d, iecmsCIELab, w, fCtx.RefParams);
      } else if (fCtx.Photomet == ioTIFF_RGBPALETTE || fCtx.Photomet == ioTIFF_BLACKISZERO) {
        uint8_t* idx = fIdx.data();
        fCtx.qt->GetRGBIndexRow(s, idx, w);
        StoreIndices(idx, w, bps);
      } else if (fCtx.Predictor == 2) {
        uint8_t pr = 0, pg = 0, pb = 0;
        for (int x = 0; x < w; ++x) {
          d[0] = uint8_t(s[x].r - pr);
          d[1] = uint8_t(s[x].g - pg);
          d[2] = uint8_t(s[x].b - pb);
          pr = s[x].r;
          pg = s[x].g;
          pb = s[x].b;
          d += 3;
        }
      } else if (alpha) {
        for (int x = 0; x < w; ++x) {
          d[0] = s[x].r;
          d[1] = s[x].g;
          d[2] = s[x].b;
          d[3] = alpha[x];
          d += 4;
        }
      } else {
        SwapBGR(s, d, w);
      }
      break;
    }
    case ie32f:
      std::memcpy(d, src, size_t(w) * 4);
      break;
    case ieCMYK:
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < 4; ++c) *d++ = uint8_t(255 - src[x * 4 + c]);
        if (alpha) *d++ = alpha[x];
      }
      break;
    case ie48RGB:
      if (alpha) {
        const uint16_t* s = reinterpret_cast<const uint16_t*>(src);
        for (int x = 0; x < w; ++x) {
          uint16_t v[4] = {s[x * 3], s[x * 3 + 1], s[x * 3 + 2], uint16_t(alpha[x] * 257)};
          std::memcpy(d, v, 8);
          d += 8;
        }
      } else {
        std::memcpy(d, src, size_t(w) * 6);
      }
      break;
    default:
      std::memset(d, 0, fBuf.size());
      break;
    }
    return fBuf.data();
  }

private:
  bool NeedsIndices() const {
    TIEPixelFormat f = fW.PixelFormat();
    if (f == ie8p || f == ie8g || f == ie16g) return true;
    return f == ie24RGB &&
           (fCtx.Photomet == ioTIFF_RGBPALETTE || fCtx.Photomet == ioTIFF_BLACKISZERO);
  }
  void StoreIndices(const uint8_t* idx, int w, int bps) {
    uint8_t* d = fBuf.data();
    if (bps == 8) {
      std::memcpy(d, idx, size_t(w));
    } else if (bps == 16) {
      for (int x = 0; x < w; ++x) {
        uint16_t v = uint16_t(idx[x] * 257);
        std::memcpy(d + 2 * x, &v, 2);
      }
    } else {
      PackBits(idx, w, bps, d);
    }
  }
  // ie8p, ie8g and ie16g rows: palette indices for palette output, grey levels otherwise (a grey
  // palette is looked up, and fewer bits keep the most significant ones).
  void BuildSingle(const uint8_t* src, int w, int bps) {
    uint8_t* d = fBuf.data();
    uint8_t* idx = fIdx.data();
    const TIEPixelFormat f = fW.PixelFormat();
    const bool palette = fCtx.Photomet == ioTIFF_RGBPALETTE;
    if (f == ie16g) {
      const uint16_t* s = reinterpret_cast<const uint16_t*>(src);
      if (bps == 16) {
        std::memcpy(d, s, size_t(w) * 2);
        return;
      }
      for (int x = 0; x < w; ++x) idx[x] = uint8_t(s[x] >> 8);
    } else if (f == ie8p && !palette) {
      const TRGB* pal = fW.PaletteBuffer();
      const int n = fW.PaletteLength();
      for (int x = 0; x < w; ++x) idx[x] = src[x] < n ? pal[src[x]].r : 0;
    } else {
      std::memcpy(idx, src, size_t(w));
    }
    if (bps == 16) {
      for (int x = 0; x < w; ++x) {
        uint16_t v = uint16_t(idx[x] * 257);
        std::memcpy(d + 2 * x, &v, 2);
      }
    } else if (bps == 8) {
      std::memcpy(d, idx, size_t(w));
    } else {
      if (!palette)
        for (int x = 0; x < w; ++x) idx[x] = uint8_t(idx[x] >> (8 - bps));
      PackBits(idx, w, bps, d);
    }
  }

  const TIEBitmap& fW;
  TTIFFWriterContext& fCtx;
  int64_t fRowLen = 0;
  std::vector<uint8_t> fBuf, fIdx, fTmp;
  const TIEBitmap* fAlpha = nullptr;
};

// Deflate compression of the strips of one image: each strip is one zlib stream (header, deflate
// data, Adler-32 trailer) of the whole strip. The calling thread gathers the rows of a strip into
// a slot and hands it to a pool of compressing threads; slots come back and are written in strip
// order, so the file is the same whatever the number of threads. A ring of two slots per thread
// bounds the memory to a few strips however large the image. With one thread there is no pool:
// each strip is compressed on the calling thread when it ends.
class TStripDeflater {
public:
  TStripDeflater(TStream& Out, bool* Aborting, int Level, int64_t StripBytes, int Threads,
                 std::vector<uint32_t>& Offsets, std::vector<uint32_t>& Counts)
      : fOut(Out), fAborting(Aborting), fLevel(Level), fStripBytes(StripBytes), fOffsets(Offsets),
        fCounts(Counts) {
    const int threads = std::max(1, Threads);
    fSlots.resize(threads > 1 ? size_t(2 * threads) : 1);
    if (threads == 1) {
      fCompressor.reset(libdeflate_alloc_compressor(fLevel));
      if (!fCompressor) throw EIEException("TIFF deflate: cannot initialise the compressor");
      return;
    }
    fWorkers.reserve(size_t(threads));
    try {
      for (int i = 0; i < threads; ++i) fWorkers.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      Stop();
      throw EIEException("TIFF deflate: cannot start the compressing threads");
    }
  }
  ~TStripDeflater() { Stop(); }
  TStripDeflater(const TStripDeflater&) = delete;
  TStripDeflater& operator=(const TStripDeflater&) = delete;

  void Put(const uint8_t* Data, int64_t Count) {
    std::vector<uint8_t>& in = fSlots[fCur].In;
    if (in.empty() && fStripBytes > 0) in.reserve(size_t(fStripBytes));
    in.insert(in.end(), Data, Data + Count);
  }

  // Ends the current strip. Strips that are done are written as they come due.
  void EndStrip() {
    if (*fAborting) return;
    if (fWorkers.empty()) {
      Compress(fCompressor.get(), fSlots[0]);
      WriteSlot(fSlots[0]);
      return;
    }
    {
      std::lock_guard lock(fMutex);
      fSlots[fCur].Done = false;
      fQueue.push_back(fCur);
    }
    fSlots[fCur].Busy = true;
    fWake.notify_one();
    fCur = (fCur + 1) % fSlots.size();
    // The next slot is the oldest strip still out: it is written before it is filled again.
    if (fSlots[fCur].Busy) WriteWhenDone(fCur);
  }

  // Writes the strips still out, in order. An aborted save writes nothing more: without a
  // directory the data would not be reachable.
  void Finish() {
    if (fWorkers.empty()) return;
    for (size_t i = 1; i <= fSlots.size() && !*fAborting; ++i) {
      const size_t k = (fCur + i) % fSlots.size();
      if (fSlots[k].Busy) WriteWhenDone(k);
    }
  }

private:
  struct TFree {
    void operator()(libdeflate_compressor* C) const { libdeflate_free_compressor(C); }
  };
  using TCompressorPtr = std::unique_ptr<libdeflate_compressor, TFree>;
  struct TSlot {
    bool Busy = false; // handed to the pool and not yet written (calling thread only)
    bool Done = false; // compressed (guarded by the mutex)
    std::vector<uint8_t> In;
    std::unique_ptr<uint8_t[]> Out;
    size_t OutCap = 0, OutLen = 0;
    bool Failed = false;
  };

  // Compresses the slot's rows into its output buffer; the input is kept for the next strip.
  static void Compress(libdeflate_compressor* C, TSlot& S) {
    const size_t bound = libdeflate_zlib_compress_bound(C, S.In.size());
    if (bound > S.OutCap) {
      S.Out = std::make_unique_for_overwrite<uint8_t[]>(bound);
      S.OutCap = bound;
    }
    S.OutLen = libdeflate_zlib_compress(C, S.In.data(), S.In.size(), S.Out.get(), bound);
    S.Failed = S.OutLen == 0;
    S.In.clear();
  }

  void WriteSlot(TSlot& S) {
    S.Busy = false;
    if (S.Failed) throw EIEException("TIFF deflate: compression failed");
    const int64_t start = fOut.Position();
    SafeStreamWrite(fOut, fAborting, S.Out.get(), int64_t(S.OutLen));
    fOffsets.push_back(uint32_t(start));
    fCounts.push_back(uint32_t(fOut.Position() - start));
  }

  void WriteWhenDone(size_t K) {
    {
      std::unique_lock lock(fMutex);
      fDone.wait(lock, [&] { return fSlots[K].Done; });
    }
    WriteSlot(fSlots[K]);
  }

  void Stop() {
    {
      std::lock_guard lock(fMutex);
      fStop = true;
    }
    fWake.notify_all();
    fWorkers.clear(); // joins
  }

  void Work() {
    TCompressorPtr c(libdeflate_alloc_compressor(fLevel));
    std::unique_lock lock(fMutex);
    for (;;) {
      fWake.wait(lock, [&] { return fStop || !fQueue.empty(); });
      if (fStop) return;
      TSlot& s = fSlots[fQueue.front()];
      fQueue.pop_front();
      lock.unlock();
      if (c)
        Compress(c.get(), s);
      else
        s.Failed = true;
      lock.lock();
      s.Done = true;
      fDone.notify_one();
    }
  }

  TStream& fOut;
  bool* fAborting;
  int fLevel;
  int64_t fStripBytes;
  std::vector<uint32_t>& fOffsets;
  std::vector<uint32_t>& fCounts;
  TCompressorPtr fCompressor; // one thread only
  std::vector<TSlot> fSlots;
  size_t fCur = 0;
  std::mutex fMutex;
  std::condition_variable fWake, fDone;
  std::deque<size_t> fQueue;
  bool fStop = false;
  std::vector<std::jthread> fWorkers; // last: joined before the slots go
};

// Threads that compress deflate strips: the setting, or one per processor.
int DeflateThreads(int64_t Strips) {
  int n = IEGlobalSettings().CompressionThreads;
  if (n <= 0) n = int(std::max(1u, std::thread::hardware_concurrency()));
  return int(std::clamp<int64_t>(Strips, 1, n));
}

// Compression levels 1, 6 and 9 of the deflate compressor for TIFF_ZIPCompression 0, 1 and 2;
// values outside that range take the default level.
int DeflateLevel(int ZIPCompression) {
  switch (ZIPCompression) {
  case 0:
    return 1;
  case 2:
    return 9;
  default:
    return 6;
  }
}

// Offset of the first start-of-scan marker (FF DA) of a JPEG stream, 0 when none.
int64_t FindSOS(const std::vector<uint8_t>& J) {
  for (size_t i = 0; i + 1 < J.size(); ++i)
    if (J[i] == 0xFF && J[i + 1] == 0xDA) return int64_t(i);
  return 0;
}

// Writes one image (tags, data, IFD) at the current position. Returns the IFD position, or -1
// when the abort flag stopped it before the directory.
// SRGBProfile: a colour image without a fitting input profile carries the sRGB one (not the
// thumbnail inserted into an EXIF block).
int64_t WriteImage(TTIFFOutStream& Out, const TIEBitmap* Bitmap, TIOParams& P,
                   TProgressRec& Progress, bool* Aborting, uint32_t NextIFD, bool SRGBProfile) {
  TWorking wk;
  wk.B = Bitmap;
  wk.W = Bitmap;
  TTIFFWriterContext ctx;
  Reconcile(wk, P, ctx);
  SetupContext(wk, P, ctx);
  const TIEBitmap& W = *wk.W;
  const int width = W.Width(), height = W.Height();
  const TIEPixelFormat pf = W.PixelFormat();
  TIETIFFIFDWriter ifd(Aborting);

  // First tags, then the image tags.
  WriteFirstTags(Out, ifd, P, Aborting, true);
  ifd.WriteSingleLong(256, uint32_t(width));
  ifd.WriteSingleLong(257, uint32_t(height));

  int spl = (ctx.Photomet == ioTIFF_WHITEISZERO || ctx.Photomet == ioTIFF_BLACKISZERO ||
             ctx.Photomet == ioTIFF_RGBPALETTE || ctx.Photomet == ioTIFF_TRANSPMASK)
                ? 1
            : ctx.Photomet == ioTIFF_CMYK ? 4
                                          : 3;
  if (pf == ie1g || pf == ie8p || pf == ie8g || pf == ie16g || pf == ie32f) spl = 1;
  if (pf == ie48RGB) spl = 3;
  if ((spl == 3 || spl == 4) &&
      (ctx.Compression == 1 || ctx.Compression == 5 || ctx.Compression == 32773) &&
      W.HasTransparency()) {
    ctx.hasalpha = true;
    ++spl;
  }
  ctx.BitsPerSample = P.BitsPerSample;
  if (pf == ie1g) ctx.BitsPerSample = 1;
  if (pf == ie48RGB) ctx.BitsPerSample = 16;
  if (pf == ie32f) ctx.BitsPerSample = 32;

  {
    std::vector<uint16_t> b;
    switch (pf) {
    case ie1g:
      b = {1};
      break;
    case ie8p:
    case ie8g:
    case ie16g:
      b = {uint16_t(ctx.BitsPerSample)};
      break;
    case ie24RGB:
      if (ctx.Photomet == ioTIFF_BLACKISZERO || ctx.Photomet == ioTIFF_RGBPALETTE)
        b = {uint16_t(ctx.BitsPerSample)};
      else if (ctx.Photomet == ioTIFF_CMYK)
        b = {8, 8, 8, 8};
      else
        b = {8, 8, 8};
      break;
    case ie32f:
      b = {32};
      break;
    case ieCMYK:
      b = {8, 8, 8, 8};
      break;
    case ie48RGB:
      b = {16, 16, 16};
      break;
    default:
      break;
    }
    if (ctx.hasalpha) b.push_back(pf == ie48RGB ? 16 : 8);
    ifd.WriteMultiShort(Out, 258, b);
    if (pf == ie32f) ifd.WriteSingleShort(339, 3);
  }
  ifd.WriteSingleShort(259, uint16_t(ctx.Compression));
  {
    uint16_t pi;
    if (pf == ie1g) {
      pi = ctx.Photomet == ioTIFF_WHITEISZERO ? 0 : 1;
    } else {
      switch (ctx.Photomet) {
      case ioTIFF_BLACKISZERO:
        pi = 1;
        break;
      case ioTIFF_RGBPALETTE:
        pi = 3;
        break;
      case ioTIFF_CMYK:
        pi = 5;
        break;
      case ioTIFF_YCBCR:
        pi = 6;
        break;
      case ioTIFF_CIELAB:
        pi = 8;
        break;
      default:
        pi = 2;
        break;
      }
    }
    ifd.WriteSingleShort(262, pi);
  }
  ifd.WriteString(Out, 269, P.TIFF_DocumentName);
  const bool ccitt = ctx.Compression >= 2 && ctx.Compression <= 4;
  if (ccitt) {
    ifd.WriteSingleShort(266, uint16_t(ctx.FillOrder));
    ifd.WriteSingleShort(284, 1);
    ifd.WriteSingleShort(327, 0);
  }

  // Image data.
  TRowBuilder rows(W, ctx, spl);
  const int64_t R = pf == ie1g ? (width + 7) / 8 : rows.RowLen();
  if (auto* ms = dynamic_cast<TMemoryStream*>(&Out.Dest()))
    ms->Data().reserve(ms->Data().size() + size_t(R * height));
  std::vector<uint32_t> offsets, counts;
  uint32_t rowsPerStrip = uint32_t(height);
  int lastPer = -1;
  Progress.per1 = 100.0 / std::max(1, height);
  auto progress = [&](int y) {
    DoProgress(Progress, int(Progress.per1 * y), lastPer);
    return !*Aborting;
  };

  if (ctx.Compression == 6 || ctx.Compression == 7) {
    TIOParams jp;
    jp.JPEG_Quality = int32_t(ctx.jpegquality);
    jp.JPEG_ColorSpace = ctx.jpegcolorspace;
    TProgressRec jprog;
    jprog.Aborting = Aborting;
    std::unique_ptr<TIEBitmap> grey;
    const TIEBitmap* src = &W;
    if (ctx.jpegcolorspace == ioJPEG_GRAYLEV && pf != ie8g) {
      grey = std::make_unique<TIEBitmap>();
      grey->AssignEx(&W, false);
      grey->ConvertToPixelFormat(ie8g);
      src = grey.get();
    }
    if (ctx.Compression == 7) {
      int64_t start = Out.Position();
      WriteJpegStream(Out, *src, jp, jprog);
      offsets.push_back(uint32_t(start));
      counts.push_back(uint32_t(Out.Position() - start));
      ifd.WriteSingleLong(278, rowsPerStrip);
      ifd.WriteSingleLong(273, offsets[0]);
      ifd.WriteSingleLong(279, counts[0]);
    } else {
      TMemoryStream js;
      WriteJpegStream(js, *src, jp, jprog);
      int64_t J = Out.Position();
      SafeStreamWrite(Out, Aborting, js.Data().data(), int64_t(js.Data().size()));
      int64_t k = FindSOS(js.Data());
      int64_t len = int64_t(js.Data().size());
      ifd.WriteSingleLong(514, uint32_t(len));
      ifd.WriteSingleLong(513, uint32_t(J));
      ifd.WriteSingleLong(278, rowsPerStrip);
      ifd.WriteSingleLong(279, uint32_t(len - k));
      ifd.WriteSingleLong(273, uint32_t(J + k));
      ifd.WriteSingleShort(512, 1);
      ifd.WriteMultiShort(Out, 530, {2, 2});
    }
  } else {
    // Strips of about half a megabyte unless asked otherwise. Deflate too: a reader then need
    // not inflate the whole image at once, and the strips compress on all processors.
    int64_t strips = P.TIFF_StripCount > 0
                         ? P.TIFF_StripCount
                         : std::max<int64_t>(1, (int64_t(height) * W.RowLen()) / 524288);
    strips = std::clamp<int64_t>(strips, 1, std::max(1, height));
    rowsPerStrip = uint32_t(height / strips);
    std::unique_ptr<TStripDeflater> zip;
    if (ctx.Compression == 32946)
      zip = std::make_unique<TStripDeflater>(Out, Aborting, DeflateLevel(P.TIFF_ZIPCompression),
                                             int64_t(rowsPerStrip) * R, DeflateThreads(strips),
                                             offsets, counts);
    TTIFFLZWStatePtr lzw;
    int pendingBits = 0;
    uint8_t pendingByte = 0;
    std::vector<uint8_t> refRow;
    int64_t stripStart = Out.Position();
    uint32_t inStrip = 0;
    auto finishStrip = [&]() {
      switch (ctx.Compression) {
      case 3:
        if (ctx.T4Options == 1)
          CCITTHuffmanPutLineG32D(nullptr, width, Out, int(ctx.FillOrder), Aborting, refRow,
                                  pendingBits, pendingByte);
        else
          CCITTHuffmanPutLineG3(nullptr, 0, Out, true, int(ctx.FillOrder), Aborting, pendingBits,
                                pendingByte);
        break;
      case 4:
        CCITTHuffmanPutLineG4(nullptr, width, Out, int(ctx.FillOrder), Aborting, refRow,
                              pendingBits, pendingByte);
        break;
      case 5:
        TIFFLZWCompress(nullptr, 0, Out, lzw, Aborting);
        break;
      case 32946:
        // The deflater records the strip's place when it writes it.
        zip->EndStrip();
        inStrip = 0;
        return;
      default:
        break;
      }
      pendingBits = 0;
      pendingByte = 0;
      refRow.clear();
      int64_t pos = Out.Position();
      offsets.push_back(uint32_t(stripStart));
      counts.push_back(uint32_t(pos - stripStart));
      stripStart = pos;
      inStrip = 0;
    };
    for (int y = 0; y < height; ++y) {
      const uint8_t* row = rows.Build(y);
      switch (ctx.Compression) {
      case 2:
        CCITTHuffmanPutLine(row, width, Out, int(ctx.FillOrder), Aborting);
        break;
      case 3:
        if (ctx.T4Options == 1)
          CCITTHuffmanPutLineG32D(row, width, Out, int(ctx.FillOrder), Aborting, refRow,
                                  pendingBits, pendingByte);
        else
          CCITTHuffmanPutLineG3(row, width, Out, true, int(ctx.FillOrder), Aborting, pendingBits,
                                pendingByte);
        break;
      case 4:
        CCITTHuffmanPutLineG4(row, width, Out, int(ctx.FillOrder), Aborting, refRow, pendingBits,
                              pendingByte);
        break;
      case 5:
        TIFFLZWCompress(row, int(R), Out, lzw, Aborting);
        break;
      case 32773:
        TIFFPackBitsCompress(row, int(R), Out, Aborting);
        break;
      case 32946:
        zip->Put(row, R);
        break;
      default:
        SafeStreamWrite(Out, Aborting, row, R);
        break;
      }
      ++inStrip;
      const bool go = progress(y + 1);
      if (inStrip == rowsPerStrip || y == height - 1 || !go) finishStrip();
      if (*Aborting) break;
    }
    if (zip) zip->Finish();
    ifd.WriteSingleLong(278, rowsPerStrip);
    ifd.WriteMultiLongEx(Out, 273, offsets.data(), int(offsets.size()));
    ifd.WriteMultiLongEx(Out, 279, counts.data(), int(counts.size()));
  }
  if (*Aborting) return -1;

  // The remaining tags.
  int colourSamples = 3; // without the alpha
  {
    uint16_t s;
    if (pf == ie1g)
      s = 1;
    else if (ctx.Photomet == ioTIFF_BLACKISZERO || ctx.Photomet == ioTIFF_RGBPALETTE)
      s = 1;
    else if (ctx.Photomet == ioTIFF_CMYK)
      s = 4;
    else
      s = 3;
    if (pf == ie8p || pf == ie8g || pf == ie16g || pf == ie32f) s = 1;
    // palette entries are colours
    colourSamples = ctx.Photomet == ioTIFF_RGBPALETTE ? 3 : s;
    if (ctx.hasalpha) ++s;
    ifd.WriteSingleShort(277, s);
  }
  // The alpha samples are stored as they are in the image, not multiplied into the colours:
  // unassociated alpha.
  if (ctx.hasalpha) ifd.WriteSingleShort(338, 2);
  if (ctx.Predictor == 2) ifd.WriteSingleShort(317, 2);
  ifd.WriteString(Out, 285, P.TIFF_PageName);
  if (P.TIFF_XPos != 0) ifd.WriteSingleRational(Out, 286, nullptr, P.TIFF_XPos);
  if (P.TIFF_YPos != 0) ifd.WriteSingleRational(Out, 287, nullptr, P.TIFF_YPos);
  // Each fax coding has its own options field; the other one is not defined for it.
  if (ctx.Compression == 3) ifd.WriteSingleLong(292, uint32_t(ctx.T4Options));
  if (ctx.Compression == 4) ifd.WriteSingleLong(293, 0);
  ifd.WriteSingleLong(254, uint32_t(P.TIFF_NewSubfileType));
  if (P.TIFF_PageNumber > -1 || P.TIFF_PageCount > -1)
    ifd.WriteMultiShort(Out, 297, {uint16_t(P.TIFF_PageNumber), uint16_t(P.TIFF_PageCount)});
  if (!P.IPTC_Info.Items.empty()) {
    std::vector<uint8_t> b;
    for (const auto& it : P.IPTC_Info.Items) {
      b.push_back(0x1C);
      b.push_back(it.Record);
      b.push_back(it.DataSet);
      size_t n = it.Data.size();
      if (n < 0x8000) {
        b.push_back(uint8_t(n >> 8));
        b.push_back(uint8_t(n));
      } else { // extended dataset: four length bytes follow
        b.push_back(0x80);
        b.push_back(4);
        for (int i = 3; i >= 0; --i) b.push_back(uint8_t(n >> (8 * i)));
      }
      b.insert(b.end(), it.Data.begin(), it.Data.end());
    }
    while (b.size() % 4) b.push_back(0);
    std::vector<uint32_t> longs(b.size() / 4);
    for (size_t i = 0; i < longs.size(); ++i)
      longs[i] = uint32_t(b[i * 4]) | uint32_t(b[i * 4 + 1]) << 8 | uint32_t(b[i * 4 + 2]) << 16 |
                 uint32_t(b[i * 4 + 3]) << 24;
    ifd.WriteMultiLongEx(Out, 33723, longs.data(), int(longs.size()));
  }
  ifd.WriteArrayOfByte(Out, 700, P.XMP_Info, ietByte);
  if (const std::vector<uint8_t>* icc = IEOutputProfile(P, colourSamples);
      icc && (SRGBProfile || icc == &P.InputICCProfile))
    ifd.WriteArrayOfByte(Out, 34675, *icc, ietUndefined);
  ifd.WriteArrayOfByte(Out, 32932, P.ImagingAnnot, ietByte);
  ifd.WriteArrayOfByte(Out, 34377, P.TIFF_PhotoshopImageResources, ietByte);
  ifd.WriteArrayOfByte(Out, 37724, P.TIFF_PhotoshopImageSourceData, ietUndefined);
  if (ctx.Photomet == ioTIFF_RGBPALETTE) {
    int n = std::min(1 << std::min(ctx.BitsPerSample, 8), 256);
    std::vector<uint16_t> cm(size_t(n) * 3);
    for (int i = 0; i < n; ++i) {
      TRGB c = ctx.Palette[size_t(i)];
      cm[size_t(i)] = uint16_t(c.r * 257);
      cm[size_t(n + i)] = uint16_t(c.g * 257);
      cm[size_t(2 * n + i)] = uint16_t(c.b * 257);
    }
    ifd.WriteMultiShort(Out, 320, cm);
  }
  return ifd.WriteIFD(Out, NextIFD);
}

uint32_t ReadLE32(TStream& S, int64_t Pos, bool& ok) {
  uint8_t b[4];
  S.Seek(Pos, soBeginning);
  if (S.Read(b, 4) != 4) {
    ok = false;
    return 0;
  }
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

int WriteImageLess(TTIFFOutStream& Out, TIOParams& P, bool* Aborting) {
  const int64_t S = Out.Position();
  uint8_t zero[8] = {};
  SafeStreamWrite(Out, Aborting, zero, 8);
  TMemoryStream blk;
  TIETIFFIFDWriter ifd(Aborting);
  WriteFirstTags(blk, ifd, P, Aborting, false);
  const int64_t IFDPos = IEStreamWordAlign(Out, Aborting);
  const int64_t D = IFDPos + 2 + 12 * int64_t(ifd.GetCount()) + 4;
  IERelocateIFD(ifd.Tags(), blk.Data(), D);
  ifd.WriteIFD(Out, 0);
  SafeStreamWrite(Out, Aborting, blk.Data().data(), int64_t(blk.Data().size()));
  WriteHeader(Out, Aborting, S, IFDPos);
  return 1;
}

int WriteInsertion(TTIFFOutStream& Out, const TIEBitmap* Bitmap, TIOParams& P,
                   TProgressRec& Progress, bool* Aborting) {
  const int64_t S = Out.Position();
  uint8_t hdr[4];
  if (Out.Read(hdr, 4) != 4 || hdr[0] != 'I' || hdr[1] != 'I') {
    *Aborting = true;
    return 0;
  }
  const int64_t size = Out.Size();
  bool ok = true;
  int64_t slot = S + 4;
  uint32_t value = ReadLE32(Out, slot, ok);
  int64_t chosen = -1;
  uint32_t chosenValue = 0;
  int count = 0;
  // Follow the chain of next-IFD pointers; a pointer outside the stream or back to a directory
  // already seen ends the chain.
  std::set<uint32_t> seen;
  while (ok) {
    if (chosen < 0 && count == P.TIFF_ImageIndex) {
      chosen = slot;
      chosenValue = value;
    }
    if (value == 0 || int64_t(value) + 2 > size || !seen.insert(value).second) break;
    uint8_t nb[2];
    Out.Seek(value, soBeginning);
    if (Out.Read(nb, 2) != 2) break;
    int64_t n = nb[0] | nb[1] << 8;
    int64_t next = int64_t(value) + 2 + 12 * n;
    if (next + 4 > size) break;
    ++count;
    slot = next;
    value = ReadLE32(Out, slot, ok);
  }
  if (chosen < 0) { // beyond the last image: the final zero pointer
    chosen = slot;
    chosenValue = 0;
  }
  Out.Seek(0, soEnd);
  int64_t ifdPos = WriteImage(Out, Bitmap, P, Progress, Aborting, chosenValue, false);
  if (ifdPos < 0) return count + 1;
  int64_t end = Out.Position();
  uint8_t b[4];
  PutLE32(b, uint32_t(ifdPos));
  Out.Seek(chosen, soBeginning);
  SafeStreamWrite(Out, Aborting, b, 4);
  Out.Seek(end, soBeginning);
  return count + 1;
}

} // namespace

int TIFFWriteStream(TStream& Stream, bool IsInsertion, const TIEBitmap* Bitmap, TIOParams& IOParams,
                    TProgressRec& Progress) {
  bool localAbort = false;
  bool* Aborting = Progress.Aborting ? Progress.Aborting : &localAbort;
  TTIFFOutStream out(Stream, Aborting);
  TIEColorSpaceTag colourSpace(IOParams);
  if (Bitmap == nullptr) return WriteImageLess(out, IOParams, Aborting);
  if (Bitmap->IsEmpty() || Bitmap->Width() <= 0 || Bitmap->Height() <= 0) {
    *Aborting = true;
    return 0;
  }
  if (IsInsertion) {
    int n = WriteInsertion(out, Bitmap, IOParams, Progress, Aborting);
    out.Flush();
    DoProgress(Progress, 100);
    return n;
  }
  const int64_t S = out.Position();
  uint8_t zero[8] = {};
  SafeStreamWrite(out, Aborting, zero, 8);
  int64_t ifdPos = WriteImage(out, Bitmap, IOParams, Progress, Aborting, 0, true);
  if (ifdPos >= 0) WriteHeader(out, Aborting, S, ifdPos);
  out.Flush();
  DoProgress(Progress, 100);
  return 1;
}
