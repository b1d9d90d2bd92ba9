// The module's tile-based JPEG 2000 writer over OpenJPEG: the image is described first, then each
// tile is filled row by row from the program's buffer rows and encoded on its own, so the working
// memory stays within one tile.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <openjpeg.h>

#include "codec/tkcodec_factories.h"
#include "codec/tkcodec_opj.h"

namespace {

// Colour codes the image accepts: RGB at 8 or 16 bits, grey at 1, 8 or 16 bits, and YCbCr at 8
// bits.
constexpr int32_t kRGB = 1, kGray = 2, kYCbCr = 3;

// Describes the image and holds one tile at a time, stored planar: each component is a Width x
// Height plane, with alpha as the last component. The writer reads these fields directly.
class TOPJImageImpl final : public TIELibOPJImage {
public:
  TOPJImageImpl(int32_t W, int32_t H, int32_t Color, int32_t Bits, bool Alpha, int32_t TW,
                int32_t TH)
      : fW(W), fH(H), fColor(Color), fBits(Bits), fAlpha(Alpha), fTW(TW), fTH(TH) {
    bool ok = W > 0 && H > 0 && TW > 0 && TH > 0;
    if (Color == kRGB)
      ok = ok && (Bits == 8 || Bits == 16);
    else if (Color == kGray)
      ok = ok && (Bits == 1 || Bits == 8 || Bits == 16);
    else if (Color == kYCbCr)
      ok = ok && Bits == 8;
    else
      ok = false;
    // A refused description still yields an object; ImageReady and AttachImage report the refusal.
    fReady = ok;
    fComps = (Color == kGray ? 1 : 3) + (Alpha ? 1 : 0);
    // Bytes per sample: 1-bit and 8-bit samples take one byte, 16-bit samples take two.
    fBps = Bits > 8 ? 2 : 1;
  }

  int32_t ImageReady(int32_t* Out) override {
    if (!Out) return tkcFAIL;
    *Out = fReady ? tkcTRUE : tkcFALSE;
    return tkcOK;
  }

  // Row counts within the tile at X0, Y0. Src and AlphaRow are whole image rows, indexed from X0.
  // Rows of one tile can come in any order.
  int32_t PutTileRow(int32_t Row, const uint8_t* Src, const uint8_t* AlphaRow, int32_t X0,
                     int32_t Y0, int32_t Width, int32_t Height) override {
    if (!fReady || !Src || X0 < 0 || Y0 < 0 || Width <= 0 || Height <= 0 || X0 + Width > fW ||
        Y0 + Height > fH || Row < 0 || Row >= Height)
      return tkcFAIL;
    // A different tile rectangle starts a fresh, zeroed buffer, so rows already written for the
    // previous tile are dropped.
    if (X0 != fTX0 || Y0 != fTY0 || Width != fTWid || Height != fTHei) {
      fTX0 = X0;
      fTY0 = Y0;
      fTWid = Width;
      fTHei = Height;
      // A 256 x 256 RGB tile with alpha at 8 bits takes 262144 bytes.
      fTile.assign(size_t(Width) * size_t(Height) * size_t(fComps) * size_t(fBps), 0);
    }
    const size_t plane = size_t(Width) * size_t(Height);
    const size_t off = size_t(Row) * size_t(Width);
    if (fBps == 1) {
      uint8_t* c[4];
      for (int i = 0; i < fComps; ++i) c[i] = fTile.data() + plane * size_t(i) + off;
      if (fColor == kGray && fBits == 1) {
        for (int32_t x = 0; x < Width; ++x) {
          const int32_t X = X0 + x;
          // 1-bit rows are packed most significant bit first: pixel 10 is bit 5 of byte 1.
          c[0][x] = uint8_t((Src[X >> 3] >> (7 - (X & 7))) & 1);
        }
      } else if (fColor == kGray) {
        std::memcpy(c[0], Src + X0, size_t(Width));
      } else if (fColor == kRGB) {
        const uint8_t* p = Src + size_t(X0) * 3;
        for (int32_t x = 0; x < Width; ++x, p += 3) {
          // Source pixels are blue, green, red; the planes are red, green, blue.
          c[0][x] = p[2];
          c[1][x] = p[1];
          c[2][x] = p[0];
        }
      } else {
        const uint8_t* p = Src + size_t(X0) * 3;
        for (int32_t x = 0; x < Width; ++x, p += 3) {
          // Full-range conversion with 128 as the chroma midpoint: white (255, 255, 255) gives Y
          // 255 and Cb, Cr 128.
          const double r = p[2], g = p[1], b = p[0];
          c[0][x] = Clamp(0.299 * r + 0.587 * g + 0.114 * b);
          c[1][x] = Clamp(128.0 - 0.168736 * r - 0.331264 * g + 0.5 * b);
          c[2][x] = Clamp(128.0 + 0.5 * r - 0.418688 * g - 0.081312 * b);
        }
      }
      if (fAlpha) {
        uint8_t* a = c[fComps - 1];
        // No alpha row means opaque: 1 in a 1-bit image and 255 otherwise. A 1-bit image
        // thresholds alpha at 128.
        if (!AlphaRow)
          std::memset(a, fBits == 1 ? 1 : 255, size_t(Width));
        else if (fBits == 1)
          for (int32_t x = 0; x < Width; ++x) a[x] = AlphaRow[X0 + x] >= 128 ? 1 : 0;
        else
          std::memcpy(a, AlphaRow + X0, size_t(Width));
      }
    } else {
      uint16_t* c[4];
      for (int i = 0; i < fComps; ++i)
        c[i] = reinterpret_cast<uint16_t*>(fTile.data()) + plane * size_t(i) + off;
      // 16-bit source pixels are already red, green, blue and are copied in order.
      if (fColor == kGray) {
        std::memcpy(c[0], reinterpret_cast<const uint16_t*>(Src) + X0, size_t(Width) * 2);
      } else {
        const uint16_t* p = reinterpret_cast<const uint16_t*>(Src) + size_t(X0) * 3;
        for (int32_t x = 0; x < Width; ++x, p += 3) {
          c[0][x] = p[0];
          c[1][x] = p[1];
          c[2][x] = p[2];
        }
      }
      if (fAlpha) {
        uint16_t* a = c[fComps - 1];
        // 8-bit alpha is widened by 257, so 255 becomes 65535 and 128 becomes 32896.
        for (int32_t x = 0; x < Width; ++x)
          a[x] = AlphaRow ? uint16_t(AlphaRow[X0 + x] * 257) : 65535;
      }
    }
    return tkcOK;
  }

  // Rounds to nearest and saturates: 254.7 becomes 255, and -3 becomes 0.
  static uint8_t Clamp(double v) { return uint8_t(std::clamp(v + 0.5, 0.0, 255.0)); }

  int32_t fW, fH, fColor, fBits;
  bool fAlpha;
  int32_t fTW, fTH;
  bool fReady = false;
  int fComps = 0, fBps = 1;
  // -1 marks that no tile has started yet.
  int32_t fTX0 = -1, fTY0 = -1, fTWid = 0, fTHei = 0;
  std::vector<uint8_t> fTile;
};

OPJ_SIZE_T StreamWrite(void* Buffer, OPJ_SIZE_T Count, void* User) {
  auto* s = static_cast<TIELibStreamProvider*>(User);
  int64_t w = s->Write(Buffer, int64_t(Count));
  // A short write is an error: OpenJPEG would otherwise retry the rest forever.
  return w == int64_t(Count) ? Count : OPJ_SIZE_T(-1);
}
// Seek(0, 1) reads the current position; the skip counts only if the provider lands exactly on the
// target.
OPJ_OFF_T StreamSkip(OPJ_OFF_T Count, void* User) {
  auto* s = static_cast<TIELibStreamProvider*>(User);
  int64_t cur = s->Seek(0, 1);
  if (cur < 0) return -1;
  int64_t np = s->Seek(cur + Count, 0);
  return np == cur + Count ? Count : -1;
}
OPJ_BOOL StreamSeek(OPJ_OFF_T Pos, void* User) {
  auto* s = static_cast<TIELibStreamProvider*>(User);
  return s->Seek(Pos, 0) == Pos ? OPJ_TRUE : OPJ_FALSE;
}
// Drops OpenJPEG's info, warning and error messages.
void Quiet(const char*, void*) {}

// Calls go NewOPJImage, AttachImage and AttachStream, BeginCompress, then PutTileRow rows and
// EncodeTile for each tile, then EndCompress. The writer keeps raw pointers to the image and the
// stream provider, which must outlive compression.
class TOPJWriterImpl final : public TIELibOPJWriter {
public:
  ~TOPJWriterImpl() override { Release(); }

  int32_t NewOPJImage(int32_t Width, int32_t Height, int32_t ColorCode, int32_t Bits,
                      int32_t HasAlpha, int32_t SubSamplingH, int32_t SubSamplingV,
                      int32_t TileWidth, int32_t TileHeight, TIELibOPJImage** Out) override {
    if (!Out) return tkcFAIL;
    // Subsampling is kept by the writer, not the image, and applies only to YCbCr chroma.
    fSubH = SubSamplingH != 0;
    fSubV = SubSamplingV != 0;
    *Out = std::make_unique<TOPJImageImpl>(Width, Height, ColorCode, Bits, HasAlpha != 0, TileWidth,
                                           TileHeight)
               .release();
    // The caller owns the new image, even when its description was refused.
    return tkcOK;
  }
  int32_t SetProgression(int32_t Order) override {
    // 0 selects LRCP order, and 1 selects RLCP.
    if (Order != 0 && Order != 1) return tkcFAIL;
    fProg = Order;
    return tkcOK;
  }
  int32_t SetLayerQuality(int32_t Layer, double Quality) override {
    if (Layer != 0) return tkcFAIL;
    fQuality = Quality;
    return tkcOK;
  }
  int32_t SetLayerRate(int32_t Layer, double Rate) override {
    if (Layer != 0) return tkcFAIL;
    fRate = Rate;
    return tkcOK;
  }
  int32_t SetRateAllocation(int32_t Enable) override {
    fAlloc = Enable != 0;
    return tkcOK;
  }
  int32_t AttachImage(TIELibOPJImage* Image) override {
    // Only images made by this module pass the cast; a refused description fails too.
    fImage = dynamic_cast<TOPJImageImpl*>(Image);
    return fImage && fImage->fReady ? tkcOK : tkcFAIL;
  }
  int32_t AttachStream(TIELibStreamProvider* Stream) override {
    if (!Stream) return tkcFAIL;
    fStreamProvider = Stream;
    return tkcOK;
  }
  int32_t BeginCompress(int32_t Format, int32_t* Out) override {
    // Refused while a codec from an earlier start still exists; EndCompress releases it.
    if (!Out || !fImage || !fStreamProvider || fCodec) return tkcFAIL;
    *Out = tkcFALSE;
    // Unknown formats and the OpenJPEG failures below answer tkcOK with *Out false. Objects
    // already created stay until EndCompress or destruction releases them.
    if (Format != ievOPJ_J2K && Format != ievOPJ_JP2) return tkcOK;
    const TOPJImageImpl& im = *fImage;

    opj_cparameters_t p;
    opj_set_default_encoder_parameters(&p);
    p.tcp_numlayers = 1;
    p.cp_disto_alloc = 1;
    p.tcp_rates[0] = 0; // lossless
    // With rate allocation on, Rate r asks for a compression ratio of 100 / (100 - r), so 75 gives
    // 4. Otherwise Quality is a fixed quality target. Without allocation, or with neither value in
    // range, the layer is lossless.
    if (fAlloc && fRate > 0 && fRate < 100) {
      p.tcp_rates[0] = float(100.0 / (100.0 - fRate));
    } else if (fAlloc && fQuality > 0 && fQuality < 100) {
      p.cp_disto_alloc = 0;
      p.cp_fixed_quality = 1;
      p.tcp_distoratio[0] = float(fQuality);
    }
    p.prog_order = fProg == 1 ? OPJ_RLCP : OPJ_LRCP;
    p.tile_size_on = OPJ_TRUE;
    p.cp_tx0 = 0;
    p.cp_ty0 = 0;
    p.cp_tdx = im.fTW;
    p.cp_tdy = im.fTH;
    // Resolution levels grow while 2^n fits the smallest of the tile and image sides, up to 6: a
    // side of 20 gives 5.
    const int side = std::min({im.fTW, im.fTH, im.fW, im.fH});
    int nres = 1;
    while (nres < 6 && (1 << nres) <= side) ++nres;
    p.numresolution = nres;
    // The multi-component transform is used only for RGB; YCbCr samples are already converted.
    p.tcp_mct = (im.fColor == kRGB) ? 1 : 0;

    opj_image_cmptparm_t cp[4];
    std::memset(cp, 0, sizeof(cp));
    for (int i = 0; i < im.fComps; ++i) {
      const bool chroma = Chroma(i);
      cp[i].dx = chroma && fSubH ? 2 : 1;
      cp[i].dy = chroma && fSubV ? 2 : 1;
      // Subsampled sizes round up: 1001 columns give 501 chroma columns.
      cp[i].w = OPJ_UINT32((im.fW + int32_t(cp[i].dx) - 1) / int32_t(cp[i].dx));
      cp[i].h = OPJ_UINT32((im.fH + int32_t(cp[i].dy) - 1) / int32_t(cp[i].dy));
      cp[i].prec = OPJ_UINT32(im.fBits);
      cp[i].sgnd = 0;
    }
    OPJ_COLOR_SPACE cs = im.fColor == kGray
                             ? OPJ_CLRSPC_GRAY
                             : (im.fColor == kYCbCr ? OPJ_CLRSPC_SYCC : OPJ_CLRSPC_SRGB);
    // Created without sample buffers; samples arrive tile by tile through opj_write_tile.
    fOImage = opj_image_tile_create(OPJ_UINT32(im.fComps), cp, cs);
    if (!fOImage) return tkcOK;
    fOImage->x0 = 0;
    fOImage->y0 = 0;
    fOImage->x1 = OPJ_UINT32(im.fW);
    fOImage->y1 = OPJ_UINT32(im.fH);
    if (im.fAlpha) fOImage->comps[im.fComps - 1].alpha = 1;

    fCodec = opj_create_compress(Format == ievOPJ_JP2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
    if (!fCodec) return tkcOK;
    opj_set_info_handler(fCodec, Quiet, nullptr);
    opj_set_warning_handler(fCodec, Quiet, nullptr);
    opj_set_error_handler(fCodec, Quiet, nullptr);
    if (!opj_setup_encoder(fCodec, &p, fOImage)) return tkcOK;

    // OPJ_FALSE makes this an output stream.
    fStream = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_FALSE);
    if (!fStream) return tkcOK;
    // No free function is given: the stream doesn't own the provider.
    opj_stream_set_user_data(fStream, fStreamProvider, nullptr);
    opj_stream_set_write_function(fStream, StreamWrite);
    opj_stream_set_skip_function(fStream, StreamSkip);
    opj_stream_set_seek_function(fStream, StreamSeek);
    if (!opj_start_compress(fCodec, fOImage, fStream)) return tkcOK;
    fStarted = true;
    *Out = tkcTRUE;
    return tkcOK;
  }
  int32_t EncodeTile(int32_t TileIndex, int32_t* Out) override {
    if (!Out || !fImage) return tkcFAIL;
    *Out = tkcFALSE;
    // Without a successful start, *Out stays false.
    if (!fStarted) return tkcOK;
    int32_t x0, y0, w, h, r;
    if (TileBounds(TileIndex, &x0, &y0, &w, &h, &r) != tkcOK) return tkcFAIL;
    TOPJImageImpl& im = *fImage;
    if (im.fTX0 != x0 || im.fTY0 != y0 || im.fTWid != w || im.fTHei != h) {
      // A tile that received no rows is encoded from zeros.
      im.fTX0 = x0;
      im.fTY0 = y0;
      im.fTWid = w;
      im.fTHei = h;
      im.fTile.assign(size_t(w) * size_t(h) * size_t(im.fComps) * size_t(im.fBps), 0);
    }
    // Subsampled YCbCr sends the repacked buffer; every other image sends the planar tile as
    // filled.
    const std::vector<uint8_t>& data = Subsampled() ? Downsample(im) : im.fTile;
    if (opj_write_tile(fCodec, OPJ_UINT32(TileIndex), const_cast<uint8_t*>(data.data()),
                       OPJ_UINT32(data.size()), fStream))
      *Out = tkcTRUE;
    return tkcOK;
  }
  int32_t EndCompress(int32_t* Out) override {
    if (!Out) return tkcFAIL;
    *Out = 0;
    if (fStarted && opj_end_compress(fCodec, fStream)) *Out = 1;
    fStarted = false;
    // Released whatever the outcome, so a later BeginCompress is accepted.
    Release();
    return tkcOK;
  }
  int32_t TileCount(int32_t* Out) override {
    if (!Out || !fImage) return tkcFAIL;
    *Out = Across() * Down();
    return tkcOK;
  }
  // Tiles are numbered row by row, and edge tiles are cut to the image. Example: 1000 x 700 with
  // 256-pixel tiles gives 4 across and 3 down; tile 7 starts at (768, 256) and is 232 x 256.
  int32_t TileBounds(int32_t TileIndex, int32_t* X0, int32_t* Y0, int32_t* Width, int32_t* Height,
                     int32_t* Reserved) override {
    if (!fImage || !X0 || !Y0 || !Width || !Height || TileIndex < 0 ||
        TileIndex >= Across() * Down())
      return tkcFAIL;
    const TOPJImageImpl& im = *fImage;
    *X0 = (TileIndex % Across()) * im.fTW;
    *Y0 = (TileIndex / Across()) * im.fTH;
    *Width = std::min(im.fTW, im.fW - *X0);
    *Height = std::min(im.fTH, im.fH - *Y0);
    if (Reserved) *Reserved = 0;
    return tkcOK;
  }

private:
  // The chroma components of YCbCr are the ones the subsampling flags apply to.
  bool Chroma(int Comp) const {
    return fImage && fImage->fColor == kYCbCr && (Comp == 1 || Comp == 2);
  }
  bool Subsampled() const { return fImage && fImage->fColor == kYCbCr && (fSubH || fSubV); }
  // The tile with its chroma planes averaged over 2 x 1, 1 x 2 or 2 x 2 blocks. Tiles start at
  // even positions (tile sides are even, or the tile is the whole image).
  const std::vector<uint8_t>& Downsample(const TOPJImageImpl& im) {
    const int w = im.fTWid, h = im.fTHei, fx = fSubH ? 2 : 1, fy = fSubV ? 2 : 1;
    // Rounded up: a 5-column tile with horizontal subsampling gives 3 chroma columns, the last one
    // covering only column 4.
    const int cw = (w + fx - 1) / fx, ch = (h + fy - 1) / fy;
    const size_t plane = size_t(w) * size_t(h), cplane = size_t(cw) * size_t(ch);
    // Full planes for luma and alpha, reduced planes for Cb and Cr.
    fPacked.resize(plane * size_t(im.fComps - 2) + cplane * 2);
    uint8_t* d = fPacked.data();
    for (int c = 0; c < im.fComps; ++c) {
      const uint8_t* src = im.fTile.data() + plane * size_t(c);
      if (!Chroma(c)) {
        std::memcpy(d, src, plane);
        d += plane;
        continue;
      }
      for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x) {
          // Edge blocks average only the pixels they cover, rounding half up.
          int sum = 0, n = 0;
          for (int yy = y * fy; yy < std::min(h, y * fy + fy); ++yy)
            for (int xx = x * fx; xx < std::min(w, x * fx + fx); ++xx)
              sum += src[size_t(yy) * size_t(w) + size_t(xx)], ++n;
          *d++ = uint8_t((sum + n / 2) / n);
        }
    }
    return fPacked;
  }
  // Tile counts round up: 1000 columns with 256-wide tiles give 4.
  int32_t Across() const { return (fImage->fW + fImage->fTW - 1) / fImage->fTW; }
  int32_t Down() const { return (fImage->fH + fImage->fTH - 1) / fImage->fTH; }
  // Can be called again: each pointer is nulled after its object is destroyed.
  void Release() {
    if (fStream) opj_stream_destroy(fStream);
    if (fCodec) opj_destroy_codec(fCodec);
    if (fOImage) opj_image_destroy(fOImage);
    fStream = nullptr;
    fCodec = nullptr;
    fOImage = nullptr;
  }

  TOPJImageImpl* fImage = nullptr;
  TIELibStreamProvider* fStreamProvider = nullptr;
  opj_codec_t* fCodec = nullptr;
  opj_stream_t* fStream = nullptr;
  opj_image_t* fOImage = nullptr;
  bool fStarted = false;
  int32_t fProg = 0;
  double fQuality = 100, fRate = 0;
  bool fAlloc = false;
  bool fSubH = false, fSubV = false;
  std::vector<uint8_t> fPacked;
};

} // namespace

// The caller owns the writer; a failed construction gives null.
TIELibOPJWriter* tkcNewOPJWriter() {
  try {
    return std::make_unique<TOPJWriterImpl>().release();
  } catch (...) {
    return nullptr;
  }
}
