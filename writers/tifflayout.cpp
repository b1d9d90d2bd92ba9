// The TIFF writer's layout reconciliation and coding context.
#include "writers/tifflayout.h"

#include <algorithm>

#include "imageio/conv1bit.h"

namespace tiffw {

// Step 1 to 15 of the layout reconciliation (plus the working-format choices this writer makes
// for formats without a row path), stored back into the record.
void Reconcile(TWorking& wk, TIOParams& P, TTIFFWriterContext& ctx) {
  // B stays the caller's bitmap, so the steps that test B see the source format even after W has
  // become a copy.
  const TIEBitmap* B = wk.B;
  // References into P: every change below is stored back into the caller's record, which
  // SetupContext then reads.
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
    // Only when spp is not already 1: ie16g keeps 16 bits if more than 8 were asked (12 gives 16),
    // every other case gets 8.
    if ((f == ie8p || f == ie8g || f == ie16g) && spp != 1) {
      spp = 1;
      bps = (f == ie16g && bps > 8) ? 16 : 8;
    }
  }
  // A snapshot of the working image; it must be read again after any Replace, which frees the
  // previous copy.
  const TIEBitmap* W = wk.W;

  if (comp == ioTIFF_JPEG) { // 1
    bps = 8;
    if (spp != 1 && spp != 3) spp = 3;
  }
  if (W->PixelFormat() == ie1g && spp == 1 && bps == 1) ph = ioTIFF_BLACKISZERO;    // 2
  if (W->PixelFormat() == ie24RGB && spp == 1 && bps == 1) ph = ioTIFF_BLACKISZERO; // 3
  // With spp of 2 or less, an opaque image goes to a one-sample palette and a transparent one to
  // four uncompressed 8-bit samples (step 13 later caps RGB at three).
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
  // A source that is not already ie1g is reduced to one bit, falling back to an allocated ie1g
  // copy when ConvertTo1bitEx returns nothing.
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
  // One-sample output of 2 to 8 or 16 bits, or one-bit palette, is quantized into ctx.Palette; a
  // grey result stays grey, a coloured one becomes an 8-bit palette coded with LZW, PackBits, ZIP
  // or nothing.
  if (spp == 1 && (bps <= 8 || bps == 16) && (bps > 1 || ph == ioTIFF_RGBPALETTE)) { // 6
    // Colour count from the depth: bps 4 gives 16, bps 1 gives 2, 8 and 16 give 256; max keeps bps
    // 0 or below at 2.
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
  // Also catches ie48RGB: the 16 bits of step 8 drop to 8 here and step 14 sets them back.
  if (bps > 8 && spp != 1) { // 9
    spp = 3;
    bps = 8;
    ph = ioTIFF_RGB;
  }
  if ((ph == ioTIFF_WHITEISZERO || ph == ioTIFF_BLACKISZERO) && bps == 8 && spp == 3)
    ph = ioTIFF_RGB;                                                     // 10
  if (ph == ioTIFF_RGB && spp == 1 && bps == 1) ph = ioTIFF_BLACKISZERO; // 11
  if (ph == ioTIFF_YCBCR && !IsJpegComp(comp)) ph = ioTIFF_RGB;          // 12
  // Drops the fourth sample, including the alpha channel step 4 asked for.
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
  // 32-bit float grey keeps only the lossless byte coders; any other compression becomes none.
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
  // WhiteIsZero is coded as BlackIsZero; only the one-bit fax path below turns to WhiteIsZero.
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
  // The photometric from the record, restored when a fax code falls back to uncompressed.
  const TIOTIFFPhotometInterpret before = ctx.Photomet;
  bool invert = false;
  ctx.Predictor = 1;
  // TIFF Compression tag values: 1 none, 2 CCITT 1D, 3 Group 3 fax, 4 Group 4, 5 LZW, 6 and 7
  // JPEG, 32773 PackBits, 32946 deflate; only LZW turns on the horizontal predictor (2).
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
    // T4Options bit 0 set selects two-dimensional Group 3 coding.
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
    // Quality clamped to 1..100: 0 becomes 1, 150 becomes 100.
    ctx.jpegquality = uint32_t(std::clamp(P.TIFF_JPEGQuality, 1, 100));
    ctx.jpegcolorspace = P.TIFF_JPEGColorSpace;
    // Grey output is coded as a one-component grey JPEG, whatever colour space was asked for.
    if (ctx.Photomet == ioTIFF_BLACKISZERO) ctx.jpegcolorspace = ioJPEG_GRAYLEV;
    // The JPEG colour space fixes the photometric; an unknown space falls back to RGB and is
    // rewritten.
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
      // invert flips every row byte at the end to match the WhiteIsZero interpretation.
      invert = true;
    } else {
      // Fax codes take one-bit rows only: the image is written uncompressed as it is.
      ctx.Compression = 1;
      ctx.Photomet = before;
    }
  }
  ctx.FillOrder = P.TIFF_FillOrder == 2 ? 2 : 1;
  // The predictor survives only for 8-bit, one- or three-sample output that is not palette, grey
  // or CIELab and has no transparency.
  bool keepPredictor = P.BitsPerSample == 8 && (P.SamplesPerPixel == 1 || P.SamplesPerPixel == 3) &&
                       ctx.Photomet != ioTIFF_RGBPALETTE && ctx.Photomet != ioTIFF_BLACKISZERO &&
                       ctx.Photomet != ioTIFF_CIELAB && !W->HasTransparency();
  if (!keepPredictor) ctx.Predictor = 1;
  if (invert) {
    // A private copy, so the inversion never changes the caller's pixels.
    TIEBitmap* own = wk.MakePrivate();
    // Bytes per packed row: width 10 gives 2, and the six padding bits of the last byte are
    // inverted too.
    const int64_t n = (own->Width() + 7) / 8;
    for (int y = 0; y < own->Height(); ++y) {
      uint8_t* r = own->GetScanLine(y);
      for (int64_t i = 0; i < n; ++i) r[i] = uint8_t(~r[i]);
    }
  }
}

} // namespace tiffw
