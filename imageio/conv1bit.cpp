/*
 * Turns images of any pixel format into one-bit images for the writers. IEGetRowAsRGB expands one
 * row to TRGB entries, with direct loops for common formats and the per-pixel accessor for the
 * rest, and the other routines read pixels through it. ConvertTo1bitEx makes an exact two-colour
 * reduction, and IEMake1BitCopy a general conversion through a 24-bit copy. IEOneBitImage picks
 * between the two and keeps any new image in the caller's holder. IECopyBitRow copies packed rows
 * and clears their padding bits.
 */
#include "imageio/conv1bit.h"

#include <cmath>
#include <cstring>
#include <vector>

void IEGetRowAsRGB(const TIEBitmap& Source, int Row, TRGB* Dest) {
  const int w = Source.Width();
  const uint8_t* s = Source.GetScanLine(Row);
  switch (Source.PixelFormat()) {
  case ie24RGB:
    // The row bytes already have TRGB's three-bytes-per-pixel layout, so the row is copied as is.
    std::memcpy(Dest, s, size_t(w) * 3);
    return;
  case ie8p: {
    const int pl = Source.PaletteLength();
    const TRGB* pal = Source.PaletteBuffer();
    // An index at or past the palette length gives a zero TRGB (black) instead of a read outside
    // the palette.
    for (int x = 0; x < w; ++x) Dest[x] = s[x] < pl ? pal[s[x]] : TRGB{};
    return;
  }
  case ie8g:
    if (Source.fBlackValue != 0 || Source.fWhiteValue != 0) break; // a stretched range
    for (int x = 0; x < w; ++x) Dest[x] = TRGB{s[x], s[x], s[x]};
    return;
  case ie1g:
    for (int x = 0; x < w; ++x) {
      // Bits are packed most significant first: pixel 10 is bit 0x80 >> 2 = 0x20 of byte 1.
      const uint8_t v = (s[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
      Dest[x] = TRGB{v, v, v};
    }
    return;
  case ie48RGB: {
    for (int x = 0; x < w; ++x) {
      uint16_t c[3];
      // memcpy avoids an unaligned 16-bit read. Only the high byte of each channel is kept, so
      // 0x1234 becomes 0x12.
      std::memcpy(c, s + size_t(x) * 6, 6);
      Dest[x] = CreateRGB(uint8_t(c[0] >> 8), uint8_t(c[1] >> 8), uint8_t(c[2] >> 8));
    }
    return;
  }
  case ie16g:
    if (Source.fBlackValue != 0 || Source.fWhiteValue != 0) break; // a stretched range
    for (int x = 0; x < w; ++x) {
      uint16_t v;
      std::memcpy(&v, s + 2 * size_t(x), 2);
      Dest[x] = TRGB{uint8_t(v >> 8), uint8_t(v >> 8), uint8_t(v >> 8)};
    }
    return;
  case ie32RGB:
    // The fourth byte of each pixel is skipped.
    for (int x = 0; x < w; ++x) Dest[x] = TRGB{s[4 * x], s[4 * x + 1], s[4 * x + 2]};
    return;
  default:
    break;
  }
  // Formats without a fast path, and grey images with a black or white value set, go through the
  // per-pixel accessor.
  for (int x = 0; x < w; ++x) Dest[x] = Source.GetPixels(x, Row);
}

namespace {

// Grey level with the global coefficients, rounded half to even after the division by 100.
int GreyOf(TRGB c) {
  // Under the default rounding mode nearbyint rounds halves to even, so a weighted sum giving 12.5
  // yields 12 and one giving 13.5 yields 14.
  const TIEGlobalSettings& g = IEGlobalSettings();
  const double v = (double(c.r) * g.RedToGrayCoef + double(c.g) * g.GreenToGrayCoef +
                    double(c.b) * g.BlueToGrayCoef) /
                   100.0;
  return int(std::nearbyint(v));
}

} // namespace

std::unique_ptr<TIEBitmap> ConvertTo1bitEx(const TIEBitmap& Source, TRGB& Color0, TRGB& Color1) {
  const int w = Source.Width(), h = Source.Height();
  if (Source.IsEmpty() || w <= 0 || h <= 0) return nullptr;

  // First pass: find the distinct colours, stopping at a third one.
  std::vector<TRGB> row(static_cast<size_t>(w));
  // Only two slots are needed, because a third colour ends the scan.
  TRGB c[2];
  int found = 0;
  for (int y = 0; y < h; ++y) {
    IEGetRowAsRGB(Source, y, row.data());
    for (int x = 0; x < w; ++x) {
      const TRGB p = row[size_t(x)];
      // The checks on found keep unset slots of c from being compared.
      if (found >= 1 && p == c[0]) continue;
      if (found >= 2 && p == c[1]) continue;
      // A third distinct colour returns at once, without reading the rest of the image.
      if (found == 2) return nullptr;
      c[found++] = p;
    }
  }
  // An image of one colour (found == 1) also gives null.
  if (found != 2) return nullptr;

  // Example: c[0] white and c[1] black. Black's grey is lower, so invert is true, black pixels get
  // bit 0, and Color0 is black.
  const bool invert = GreyOf(c[1]) < GreyOf(c[0]);
  auto dst = std::make_unique<TIEBitmap>();
  if (!dst->Allocate(w, h, ie1g)) return nullptr;
  // Example: a width of 13 needs 2 bytes per row.
  const int nbytes = (w + 7) / 8;
  for (int y = 0; y < h; ++y) {
    IEGetRowAsRGB(Source, y, row.data());
    uint8_t* d = dst->GetScanLine(y);
    // Clearing the row first leaves the padding bits past w at zero, since the loop only sets
    // bits.
    std::memset(d, 0, size_t(nbytes));
    for (int x = 0; x < w; ++x) {
      // With invert false the pixels of c[1] get 1; with invert true the pixels of c[0] get 1.
      const bool bit = (row[size_t(x)] == c[1]) != invert;
      if (bit) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
    }
  }
  Color0 = invert ? c[1] : c[0];
  Color1 = invert ? c[0] : c[1];
  return dst;
}

std::unique_ptr<TIEBitmap> IEMake24BitCopy(const TIEBitmap& Source) {
  auto dst = std::make_unique<TIEBitmap>();
  if (Source.IsEmpty() || !dst->Allocate(Source.Width(), Source.Height(), ie24RGB)) return nullptr;
  // TRGB entries are written straight into the 24-bit rows of the new image.
  for (int y = 0; y < Source.Height(); ++y)
    IEGetRowAsRGB(Source, y, reinterpret_cast<TRGB*>(dst->GetScanLine(y)));
  return dst;
}

std::unique_ptr<TIEBitmap> IEMake1BitCopy(const TIEBitmap& Source) {
  // src24 owns the temporary 24-bit copy until the conversion has read it.
  std::unique_ptr<TIEBitmap> src24;
  const TIEBitmap* src = &Source;
  if (Source.PixelFormat() != ie24RGB) {
    src24 = IEMake24BitCopy(Source);
    if (!src24) return nullptr;
    src = src24.get();
  }
  auto dst = std::make_unique<TIEBitmap>();
  if (!dst->Allocate(Source.Width(), Source.Height(), ie1g)) return nullptr;
  dst->CopyAndConvertFormat(*src);
  return dst;
}

const TIEBitmap* IEOneBitImage(const TIEBitmap& Source, std::unique_ptr<TIEBitmap>& Holder,
                               TRGB& Color0, TRGB& Color1) {
  Color0 = TRGB{0, 0, 0};
  Color1 = TRGB{255, 255, 255};
  // An ie1g source is returned itself, with Holder untouched and the default black and white
  // colours.
  if (Source.PixelFormat() == ie1g) return &Source;
  TRGB c0, c1;
  // Locals receive the colours, so Color0 and Color1 keep black and white when the reduction
  // returns null.
  Holder = ConvertTo1bitEx(Source, c0, c1);
  if (Holder) {
    Color0 = c0;
    Color1 = c1;
  } else {
    // One colour, more than two colours, or a failed allocation in the reduction all reach the
    // general conversion.
    Holder = IEMake1BitCopy(Source);
  }
  return Holder.get();
}

void IECopyBitRow(const uint8_t* Source, int Width, uint8_t* Dest) {
  if (Width <= 0) return;
  // Example: a width of 13 gives n = 2; 13 & 7 = 5, and 0xFF00 >> 5 = 0x7F8 truncates to 0xF8,
  // which keeps the first five bits of the last byte.
  const size_t n = size_t((Width + 7) / 8);
  std::memcpy(Dest, Source, n);
  if (Width & 7) Dest[n - 1] &= uint8_t(0xFF00 >> (Width & 7));
}
