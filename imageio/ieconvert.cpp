// Pixel-format conversions of TIEBitmap, the per-pixel accessors, Fill and CheckFormat (the row
// kernels are in ieconvrow.cpp, the colour spaces in iecolorspace.cpp).
//
// Every conversion walks rows. Formats other than ie24RGB are first decoded one row at a time into
// TRGB (the same mapping as GetPixels) and then encoded with the ie24RGB rules, except for a few
// pairs converted directly to keep 16-bit precision (ie16g <-> ie48RGB/ie32f).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "imageio/iebitmap.h"
#include "imageio/ieconvrow.h"
#include "imageio/ioparams.h"
#include "imageio/neurquant.h"

using namespace ieconv;

namespace {

// The 8 x 8 ordered-dither matrix; the conversion reads it as M[column mod 8][row mod 8].
constexpr uint8_t kBayer[8][8] = {{0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
                                  {12, 44, 4, 36, 14, 46, 6, 38}, {60, 28, 52, 20, 62, 30, 54, 22},
                                  {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
                                  {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21}};

// ---- Row decoding (any format -> TRGB) and encoding (TRGB -> format) ----------------------------

// Grey stretch between the buffer's black and white values (both 0: none).
struct TStretch {
  // With on false, DecodeRow passes grey values through unstretched.
  bool on = false;
  double black = 0, scale = 1;
};

TStretch StretchOf(const TIEBitmap& b) {
  TStretch s;
  // A stretch applies only when the two values are not both zero, differ and are finite; for ie16g
  // with black 1000 and white 3000 the scale is 0.1275, so 3000 maps to 255 and anything below
  // 1000 clips to 0.
  if ((b.fBlackValue != 0 || b.fWhiteValue != 0) && b.fWhiteValue != b.fBlackValue &&
      std::isfinite(b.fBlackValue) && std::isfinite(b.fWhiteValue)) {
    s.on = true;
    s.black = b.fBlackValue;
    s.scale = 255.0 / (b.fWhiteValue - b.fBlackValue);
  }
  return s;
}

void DecodeRow(const TIEBitmap& src, const uint8_t* in, TRGB* out, int w, const TStretch& st) {
  switch (src.PixelFormat()) {
  case ie1g:
    for (int x = 0; x < w; ++x) {
      // ie1g rows pack eight pixels per byte, most significant bit first; a set bit is white.
      const uint8_t v = (in[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
      out[x] = TRGB{v, v, v};
    }
    break;
  case ie8p: {
    const auto& pal = src.fRGBPalette;
    // Indices past the end of the palette decode as black.
    for (int x = 0; x < w; ++x) out[x] = in[x] < pal.size() ? pal[in[x]] : TRGB{};
    break;
  }
  case ie8g:
    for (int x = 0; x < w; ++x) {
      const uint8_t v = st.on ? uint8_t(ClampToInt((in[x] - st.black) * st.scale, 0, 255)) : in[x];
      out[x] = TRGB{v, v, v};
    }
    break;
  case ie16g: {
    const uint16_t* p = reinterpret_cast<const uint16_t*>(in);
    for (int x = 0; x < w; ++x) {
      const uint8_t v =
          st.on ? uint8_t(ClampToInt((p[x] - st.black) * st.scale, 0, 255)) : uint8_t(p[x] >> 8);
      out[x] = TRGB{v, v, v};
    }
    break;
  }
  case ie24RGB:
    std::memcpy(out, in, size_t(w) * 3);
    break;
  case ie32f: {
    const float* p = reinterpret_cast<const float*>(in);
    for (int x = 0; x < w; ++x) {
      // Floats are read as 0..1 grey; values outside that range clip to black or white.
      const uint8_t v = uint8_t(ClampToInt(double(p[x]) * 255.0, 0, 255));
      out[x] = TRGB{v, v, v};
    }
    break;
  }
  case ieCMYK: {
    const TCMYK* p = reinterpret_cast<const TCMYK*>(in);
    for (int x = 0; x < w; ++x) out[x] = IECMYK2RGB(p[x]);
    break;
  }
  case ie48RGB: {
    const TRGB48* p = reinterpret_cast<const TRGB48*>(in);
    for (int x = 0; x < w; ++x)
      out[x] = CreateRGB(uint8_t(p[x].r >> 8), uint8_t(p[x].g >> 8), uint8_t(p[x].b >> 8));
    break;
  }
  case ieCIELab: {
    const TCIELab* p = reinterpret_cast<const TCIELab*>(in);
    for (int x = 0; x < w; ++x) out[x] = IECIELAB2RGB(p[x]);
    break;
  }
  case ie32RGB: {
    const TRGBA* p = reinterpret_cast<const TRGBA*>(in);
    for (int x = 0; x < w; ++x) out[x] = TRGB{p[x].b, p[x].g, p[x].r};
    break;
  }
  default:
    // Formats without a decoder give black rows.
    std::memset(static_cast<void*>(out), 0, size_t(w) * 3);
    break;
  }
}

// ie24RGB rules for every target except ie1g and ie8p.
void EncodeRow(const TRGB* in, uint8_t* out, int w, TIEPixelFormat f, const TGreyCoefs& c,
               bool stream = false) {
  switch (f) {
  case ie8g:
    // The row kernel takes only non-negative integer coefficients summing to at most 100; any
    // other setting goes through GreyOf one pixel at a time.
    if (c.r >= 0 && c.g >= 0 && c.b >= 0 && c.r + c.g + c.b <= 100) {
      KGreyRow(reinterpret_cast<const uint8_t*>(in), out, w, unsigned(c.r), unsigned(c.g),
               unsigned(c.b));
    } else {
      for (int x = 0; x < w; ++x) out[x] = GreyOf(in[x], c);
    }
    break;
  case ie16g: {
    uint16_t* p = reinterpret_cast<uint16_t*>(out);
    for (int x = 0; x < w; ++x)
      p[x] = uint16_t((unsigned(in[x].r) * 257 * 212 + unsigned(in[x].g) * 257 * 713 +
                       unsigned(in[x].b) * 257 * 75) /
                      1000);
    break;
  }
  case ie24RGB:
    std::memcpy(out, in, size_t(w) * 3);
    break;
  case ie32f: {
    float* p = reinterpret_cast<float*>(out);
    for (int x = 0; x < w; ++x)
      p[x] = float((in[x].r * 0.2126 + in[x].g * 0.7152 + in[x].b * 0.0722) / 255.0);
    break;
  }
  case ieCMYK: {
    TCMYK* p = reinterpret_cast<TCMYK*>(out);
    for (int x = 0; x < w; ++x) p[x] = IERGB2CMYK(in[x]);
    break;
  }
  case ie48RGB:
    // The stream flag reaches the 48- and 32-bit kernels, which use it for large outputs.
    To48Row(reinterpret_cast<const uint8_t*>(in), out, w, stream);
    break;
  case ieCIELab: {
    TCIELab* p = reinterpret_cast<TCIELab*>(out);
    for (int x = 0; x < w; ++x) p[x] = IERGB2CIELAB(in[x]);
    break;
  }
  case ie32RGB:
    To32Row(reinterpret_cast<const uint8_t*>(in), out, w, stream);
    break;
  default:
    break;
  }
}

// Source rows as TRGB: ie24RGB rows are used in place, others are decoded into a scratch row.
class TRGBRows {
public:
  // A scratch row is made only for formats other than ie24RGB; for ie24RGB, Row returns a pointer
  // straight into the source.
  explicit TRGBRows(const TIEBitmap& Src) : fSrc(Src), fStretch(StretchOf(Src)) {
    if (Src.PixelFormat() != ie24RGB) fBuf.resize(size_t(Src.Width()));
  }
  const TRGB* Row(int y) {
    const uint8_t* in = fSrc.GetScanLine(y);
    if (fBuf.empty()) return reinterpret_cast<const TRGB*>(in);
    // Each decode overwrites the scratch row, so a pointer from an earlier Row call then shows the
    // new row.
    DecodeRow(fSrc, in, fBuf.data(), fSrc.Width(), fStretch);
    return fBuf.data();
  }

private:
  const TIEBitmap& fSrc;
  TStretch fStretch;
  std::vector<TRGB> fBuf;
};

// Direct conversions that keep 16-bit precision. False when the pair has none.
bool ConvertDirect(const TIEBitmap& src, TIEBitmap& dst) {
  const TIEPixelFormat sf = src.PixelFormat(), df = dst.PixelFormat();
  const int w = src.Width(), h = src.Height();
  if (sf == ie16g && df == ie48RGB) {
    for (int y = 0; y < h; ++y) {
      const uint16_t* s = reinterpret_cast<const uint16_t*>(src.GetScanLine(y));
      TRGB48* d = reinterpret_cast<TRGB48*>(dst.GetScanLine(y));
      // 16-bit grey is copied into all three 16-bit channels with no loss of precision.
      for (int x = 0; x < w; ++x) d[x] = TRGB48{s[x], s[x], s[x]};
    }
    return true;
  }
  if (sf == ie48RGB && df == ie16g) {
    for (int y = 0; y < h; ++y) {
      const TRGB48* s = reinterpret_cast<const TRGB48*>(src.GetScanLine(y));
      uint16_t* d = reinterpret_cast<uint16_t*>(dst.GetScanLine(y));
      for (int x = 0; x < w; ++x)
        d[x] = uint16_t((unsigned(s[x].r) * 212 + unsigned(s[x].g) * 713 + unsigned(s[x].b) * 75) /
                        1000);
    }
    return true;
  }
  if (sf == ie16g && df == ie32f) {
    for (int y = 0; y < h; ++y) {
      const uint16_t* s = reinterpret_cast<const uint16_t*>(src.GetScanLine(y));
      float* d = reinterpret_cast<float*>(dst.GetScanLine(y));
      for (int x = 0; x < w; ++x) d[x] = float(s[x] / 65535.0);
    }
    return true;
  }
  if (sf == ie32f && df == ie16g) {
    for (int y = 0; y < h; ++y) {
      const float* s = reinterpret_cast<const float*>(src.GetScanLine(y));
      uint16_t* d = reinterpret_cast<uint16_t*>(dst.GetScanLine(y));
      for (int x = 0; x < w; ++x)
        d[x] = uint16_t(ClampToInt(double(s[x]) * 65535.0 + 0.5, 0, 65535));
    }
    return true;
  }
  return false;
}

// Encodes one TRGB into the bytes of one pixel of format f (not ie1g/ie8p). Returns its size.
int EncodePixel(TRGB v, TIEPixelFormat f, uint8_t* out) {
  // EncodeRow writes the pixel; for ie8g the byte is then rewritten from GreyOf, so a single pixel
  // always takes its grey from GreyOf.
  EncodeRow(&v, out, 1, f, GreyCoefs());
  if (f == ie8g) out[0] = GreyOf(v, GreyCoefs());
  // The pixel's byte count comes from the format's bit count: 3 for ie24RGB, 6 for ie48RGB.
  return IEPixelFormatBits(f) / 8;
}

// Only the first used entries (and no more than the palette holds) are searched, by squared RGB
// distance; ties keep the lowest index, an exact match stops the search, and an empty range
// returns 0.
int NearestPaletteIndex(const std::vector<TRGB>& pal, int used, TRGB v) {
  const int n = std::min<int>(used, int(pal.size()));
  int best = 0, bestD = 1 << 30;
  for (int i = 0; i < n; ++i) {
    const int dr = pal[size_t(i)].r - v.r, dg = pal[size_t(i)].g - v.g, db = pal[size_t(i)].b - v.b;
    const int d = dr * dr + dg * dg + db * db;
    if (d < bestD) {
      bestD = d;
      best = i;
      if (d == 0) break;
    }
  }
  return best;
}

} // namespace

// ---- Conversions --------------------------------------------------------------------------------

void TIEBitmap::ConvertDitheredTo1g(const TIEBitmap& Source) {
  const int w = fWidth, h = fHeight;
  const TGreyCoefs c = GreyCoefs();
  // Same condition as in EncodeRow for using the integer grey kernel.
  const bool plainCoefs = c.r >= 0 && c.g >= 0 && c.b >= 0 && c.r + c.g + c.b <= 100;
  TRGBRows rows(Source);
  std::vector<uint8_t> grey(static_cast<size_t>(w)), mask(static_cast<size_t>(w));
  auto greyRow = [&](int y) {
    const TRGB* p = rows.Row(y);
    if (plainCoefs)
      KGreyRow(reinterpret_cast<const uint8_t*>(p), grey.data(), w, unsigned(c.r), unsigned(c.g),
               unsigned(c.b));
    else
      for (int x = 0; x < w; ++x) grey[size_t(x)] = GreyOf(p[x], c);
  };
  switch (fDefaultDitherMethod) {
  case ieOrdered: {
    // The matrix entries of each row, repeated across the width, for the eight row phases.
    std::vector<uint8_t> thr(static_cast<size_t>(w) * 8);
    for (int ry = 0; ry < 8; ++ry)
      for (int x = 0; x < w; ++x) thr[size_t(ry) * size_t(w) + size_t(x)] = kBayer[x & 7][ry];
    for (int y = 0; y < h; ++y) {
      greyRow(y);
      // Row y uses the threshold row of phase y & 7, so the pattern repeats every eight rows and
      // columns.
      KOrderedMask(grey.data(), thr.data() + size_t(y & 7) * size_t(w), mask.data(), w);
      KPackBits(mask.data(), GetScanLine(y), w);
    }
    break;
  }
  case ieDithering: {
    // Floyd-Steinberg error diffusion around mid grey.
    std::vector<int> err(static_cast<size_t>(w) + 2, 0), next(static_cast<size_t>(w) + 2, 0);
    for (int y = 0; y < h; ++y) {
      greyRow(y);
      std::fill(next.begin(), next.end(), 0);
      for (int x = 0; x < w; ++x) {
        // err and next carry one extra slot on each side, so position x sits at x + 1 and the
        // neighbours at x - 1 and x + 1 need no bounds checks; errors are summed sixteenfold and
        // divided only here. Grey 100 with no error turns black, e = 100, and the right neighbour
        // receives 700, read as 43.
        const int v = grey[size_t(x)] + err[size_t(x) + 1] / 16;
        const bool white = v >= 128;
        mask[size_t(x)] = white;
        const int e = v - (white ? 255 : 0);
        // Weights 7 right, 3 below-left, 5 below and 1 below-right out of 16.
        err[size_t(x) + 2] += e * 7;
        next[size_t(x)] += e * 3;
        next[size_t(x) + 1] += e * 5;
        next[size_t(x) + 2] += e;
      }
      // The next row's errors become the current ones; the old current buffer is cleared at the
      // start of the following row.
      std::swap(err, next);
      KPackBits(mask.data(), GetScanLine(y), w);
    }
    break;
  }
  default: {
    // Threshold at the grey of the mean colour: channel means per row, then over the rows.
    uint64_t sr = 0, sg = 0, sb = 0;
    for (int y = 0; y < h; ++y) {
      uint64_t rr = 0, rg = 0, rb = 0;
      SumRow(reinterpret_cast<const uint8_t*>(rows.Row(y)), w, rr, rg, rb);
      // Channel means are taken per row and then averaged over the rows, each with truncating
      // division.
      sr += rr / unsigned(w);
      sg += rg / unsigned(w);
      sb += rb / unsigned(w);
    }
    const TRGB mean =
        CreateRGB(uint8_t(sr / unsigned(h)), uint8_t(sg / unsigned(h)), uint8_t(sb / unsigned(h)));
    const uint8_t t = GreyOf(mean, c);
    for (int y = 0; y < h; ++y) {
      greyRow(y);
      KThresholdMask(grey.data(), mask.data(), w, t);
      KPackBits(mask.data(), GetScanLine(y), w);
    }
    break;
  }
  }
}

void TIEBitmap::CopyAndConvertFormat(const TIEBitmap& Source) {
  // The same object, an empty bitmap on either side, or a size mismatch leaves the target
  // unchanged.
  if (&Source == this || Source.IsEmpty() || IsEmpty() || Source.fWidth != fWidth ||
      Source.fHeight != fHeight)
    return;
  const TIEPixelFormat sf = Source.fPixelFormat, df = fPixelFormat;
  const int w = fWidth, h = fHeight;
  if (sf == df) {
    // Same format: raw copy of the shorter row length; an ie8p palette is copied and widened to
    // 256 entries.
    const size_t n = size_t(std::min(fRowLen, Source.fRowLen));
    for (int y = 0; y < h; ++y) std::memcpy(GetScanLine(y), Source.GetScanLine(y), n);
    if (df == ie8p) {
      fRGBPalette = Source.fRGBPalette;
      fRGBPalette.resize(256);
      fPaletteUsed = Source.fPaletteUsed;
    }
    fFull = Source.fFull;
    return;
  }
  // Any real conversion clears fFull, whatever pixels it writes.
  fFull = false;
  if (df == ie1g) {
    ConvertDitheredTo1g(Source);
    return;
  }
  if (df == ie8p) {
    if (fRGBPalette.size() != 256) fRGBPalette.resize(256);
    if (sf == ie1g) {
      std::fill(fRGBPalette.begin(), fRGBPalette.end(), TRGB{});
      // ie1g to ie8p: index 0 black and index 1 white, two entries used, each bit becoming one
      // index byte.
      fRGBPalette[1] = CreateRGB(255, 255, 255);
      fPaletteUsed = 2;
      for (int y = 0; y < h; ++y) {
        const uint8_t* s = Source.GetScanLine(y);
        uint8_t* d = GetScanLine(y);
        for (int x = 0; x < w; ++x) d[x] = (s[x >> 3] & (0x80 >> (x & 7))) ? 1 : 0;
      }
      return;
    }
    const TIEBitmap* src24 = &Source;
    TIEBitmap tmp;
    // Other formats are first converted into a 24-bit temporary that shares fMinFileSize; if that
    // allocation fails the target keeps its pixels.
    if (sf != ie24RGB) {
      tmp.fMinFileSize = fMinFileSize;
      if (!tmp.Allocate(w, h, ie24RGB)) return;
      tmp.CopyAndConvertFormat(Source);
      src24 = &tmp;
    }
    // The previous fPaletteUsed is the requested colour count, clamped to 2..256 before
    // quantising.
    IEQuantizeToPalette(*src24, *this, std::clamp(fPaletteUsed, 2, 256));
    return;
  }
  if (ConvertDirect(Source, *this)) return;
  const TGreyCoefs c = GreyCoefs();
  TRGBRows rows(Source);
  // Outputs much larger than the caches are written past them.
  const bool stream = fRowLen * h > 16 * (int64_t(1) << 20);
  for (int y = 0; y < h; ++y) EncodeRow(rows.Row(y), GetScanLine(y), w, df, c, stream);
}

void TIEBitmap::ConvertToPixelFormat(TIEPixelFormat Target) {
  // Targets past ie32RGB in the enumeration are refused.
  if (Target == fPixelFormat || Target == ieNull || Target > ie32RGB) return;
  // In ieTBitmap storage 16-bit grey stays 8-bit, so the request counts as done; CheckFormat
  // accepts the same case.
  if (fLocation == ieTBitmap && Target == ie16g && fPixelFormat == ie8g) return; // stored as such
  // An empty bitmap gets storage in the new format when its size is known; otherwise only the
  // format is recorded.
  if (IsEmpty()) {
    if (fWidth > 0 && fHeight > 0) {
      Allocate(fWidth, fHeight, Target);
    } else {
      fPixelFormat = Target;
    }
    return;
  }
  TIEBitmap old;
  old.fMinFileSize = fMinFileSize;
  const bool inDib = fLocation == ieTBitmap;
  // ieTBitmap storage is copied; other storage is swapped into old, and the settings the swap
  // moved are copied back before reallocating.
  if (inDib) {
    old.AssignEx(this, false);
  } else {
    old.SwapImage(*this);
    fLocation = old.fLocation;
    fOrigin = old.fOrigin;
    fBitAlignment = old.fBitAlignment;
    fRGBPalette = old.fRGBPalette;
    fPaletteUsed = old.fPaletteUsed;
    fBlackValue = old.fBlackValue;
    fWhiteValue = old.fWhiteValue;
  }
  // Puts the old image back, so a failed conversion leaves the bitmap as it was.
  auto restore = [&] {
    if (inDib) {
      AssignEx(&old, false);
    } else {
      FreeImage(false);
      SwapImage(old);
    }
  };
  bool ok;
  try {
    // An exception from the allocation is rethrown only after the old image has been restored.
    ok = AllocateImage(old.fWidth, old.fHeight, Target);
  } catch (...) {
    restore();
    throw;
  }
  if (!ok) {
    restore();
    return;
  }
  CopyAndConvertFormat(old);
  // The alpha channel moves over unchanged from the old image.
  fAlphaChannel = std::move(old.fAlphaChannel);
  Changed();
}

bool TIEBitmap::CheckFormat(TIEPixelFormatSet Allowed, bool Convert) {
  if (Allowed.Empty() || Allowed.Contains(fPixelFormat)) return true;
  if (!Convert) return false;
  // Preferred targets for each source format, indexed by the enumeration value and tried in order.
  static const std::vector<TIEPixelFormat> kCandidates[] = {
      {},                                             // ieNull
      {ie8g, ie16g, ie32f, ie24RGB},                  // ie1g
      {ie24RGB, ieCMYK, ie48RGB, ieCIELab},           // ie8p
      {ie16g, ie32f, ie24RGB, ieCMYK, ie48RGB},       // ie8g
      {ie32f, ie8g, ie48RGB, ie24RGB, ieCMYK},        // ie16g
      {ieCMYK, ieCIELab, ie48RGB, ie8p, ie16g, ie8g}, // ie24RGB
      {ie16g, ie8g, ie24RGB, ie48RGB, ieCIELab},      // ie32f
      {ie24RGB, ie48RGB, ieCIELab, ie8g},             // ieCMYK
      {ie24RGB, ieCMYK, ieCIELab, ie16g},             // ie48RGB
      {ie24RGB, ieCMYK, ie48RGB, ie8g},               // ieCIELab
      {ie24RGB, ieCMYK, ie48RGB, ie8g},               // ie32RGB
  };
  TIEPixelFormat target = ieNull;
  // Formats past ie32RGB use the empty first list and go straight to the fallback.
  for (TIEPixelFormat f : kCandidates[fPixelFormat <= ie32RGB ? fPixelFormat : 0])
    if (Allowed.Contains(f)) {
      target = f;
      break;
    }
  if (target == ieNull)
    for (int f = ie32RGB; f >= ie1g; --f)
      if (Allowed.Contains(TIEPixelFormat(f))) {
        target = TIEPixelFormat(f);
        break;
      }
  if (target == ieNull) return false;
  ConvertToPixelFormat(target);
  // A conversion that could not allocate leaves the format unchanged: report it.
  return fPixelFormat == target ||
         (fLocation == ieTBitmap && target == ie16g && fPixelFormat == ie8g);
}

// ---- Per-pixel access ---------------------------------------------------------------------------

TRGB TIEBitmap::GetPixels(int x, int y) const {
  // An x outside the row or a row that GetScanLine does not return reads as black.
  if (x < 0 || x >= fWidth) return TRGB{};
  const uint8_t* row = GetScanLine(y);
  if (!row) return TRGB{};
  // Byte offset from the bit count: x = 10 in ie48RGB starts at byte 60.
  const int64_t off = int64_t(x) * fBitCount / 8;
  TRGB out;
  if (fPixelFormat == ie1g) {
    const uint8_t v = (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
    return TRGB{v, v, v};
  }
  // TStretch{} leaves the black/white stretch off, so single-pixel reads of ie8g and ie16g can
  // differ from whole-row conversions of the same bitmap.
  DecodeRow(*this, row + off, &out, 1, TStretch{});
  return out;
}

void TIEBitmap::SetPixels(int x, int y, TRGB v) {
  if (x < 0 || x >= fWidth) return;
  uint8_t* row = GetScanLine(y);
  if (!row) return;
  switch (fPixelFormat) {
  case ie1g: {
    // Any nonzero channel counts as white; only writing black clears fFull.
    const bool white = v.r || v.g || v.b;
    if (white)
      row[x >> 3] |= uint8_t(0x80 >> (x & 7));
    else {
      row[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
      fFull = false;
    }
    return;
  }
  case ie8p:
    row[x] = uint8_t(NearestPaletteIndex(fRGBPalette, fPaletteUsed, v));
    // fFull is cleared unless the stored index is 255; it is never set here.
    if (row[x] != 255) fFull = false;
    return;
  // Other formats store the encoded bytes; fFull is cleared if any of them is not 255.
  default: {
    uint8_t px[8];
    const int n = EncodePixel(v, fPixelFormat, px);
    std::memcpy(row + int64_t(x) * n, px, size_t(n));
    for (int i = 0; i < n; ++i)
      if (px[i] != 255) fFull = false;
  }
  }
}

namespace {
[[noreturn]] void PixelAccessError() {
  throw EIEException("Pixel access outside the image or in another pixel format");
}
} // namespace

// The check compares bit counts only, not formats, and throws on a mismatch or a missing row;
// fFull is cleared because writes made through the returned reference are never seen.
#define TK_PIXEL_REF(Type, Bits)                                                                   \
  if (x < 0 || x >= fWidth || fBitCount != (Bits)) PixelAccessError();                             \
  uint8_t* row = GetScanLine(y);                                                                   \
  if (!row) PixelAccessError();                                                                    \
  fFull = false; /* the caller may write through the reference */                                  \
  return reinterpret_cast<Type*>(row)[x];

TRGB& TIEBitmap::Pixels_ie24RGB(int x, int y){
    TK_PIXEL_REF(TRGB, 24)} TRGB48& TIEBitmap::Pixels_ie48RGB(int x, int y){
    TK_PIXEL_REF(TRGB48, 48)} uint8_t& TIEBitmap::Pixels_ie8(int x, int y){
    TK_PIXEL_REF(uint8_t, 8)} uint16_t& TIEBitmap::Pixels_ie16g(int x, int y) {
  TK_PIXEL_REF(uint16_t, 16)
}
float& TIEBitmap::Pixels_ie32f(int x, int y){
    TK_PIXEL_REF(float, 32)} TCMYK& TIEBitmap::Pixels_ieCMYK(int x, int y){
    TK_PIXEL_REF(TCMYK, 32)} TCIELab& TIEBitmap::Pixels_ieCIELab(int x, int y){
    TK_PIXEL_REF(TCIELab, 24)} TRGBA& TIEBitmap::Pixels_ie32RGB(int x, int y) {
  TK_PIXEL_REF(TRGBA, 32)
}
#undef TK_PIXEL_REF

// An x outside the row, another bit depth or a missing row reads as false.
bool TIEBitmap::Pixels_ie1g(int x, int y) const {
  if (x < 0 || x >= fWidth || fBitCount != 1) return false;
  const uint8_t* row = GetScanLine(y);
  return row && (row[x >> 3] & (0x80 >> (x & 7)));
}

void TIEBitmap::SetPixels_ie1g(int x, int y, bool v) {
  if (x < 0 || x >= fWidth || fBitCount != 1) return;
  uint8_t* row = GetScanLine(y);
  if (!row) return;
  if (v)
    row[x >> 3] |= uint8_t(0x80 >> (x & 7));
  else {
    row[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
    // Clearing a bit makes the image no longer full; setting one leaves fFull as it was.
    fFull = false;
  }
}

void TIEBitmap::Fill(double Value) {
  if (IsEmpty()) return;
  uint8_t px[8] = {};
  int n = 1;
  switch (fPixelFormat) {
  case ie1g:
    // For ie1g any nonzero Value sets every bit, zero clears them.
    px[0] = Value != 0 ? 0xFF : 0;
    break;
  case ie8p:
  case ie8g:
    px[0] = uint8_t(ClampToInt(Value, 0, 255));
    break;
  case ie16g: {
    const uint16_t v = uint16_t(ClampToInt(Value, 0, 65535));
    std::memcpy(px, &v, 2);
    n = 2;
    break;
  }
  default: {
    // Other formats read Value as a TColor with red in the low byte, so 0x0000FF fills with pure
    // red.
    const TRGB c = TColor2TRGB(TColor(ClampToInt(Value, 0, 0xFFFFFF)));
    n = EncodePixel(c, fPixelFormat, px);
    break;
  }
  }
  // ie1g fills the whole stored row, because its pixels are bits; other formats fill only width ×
  // n bytes.
  const size_t rowBytes = fPixelFormat == ie1g ? size_t(fRowLen) : size_t(int64_t(fWidth) * n);
  bool allSame = true;
  // A pixel whose bytes are all equal can be written with memset.
  for (int i = 1; i < n; ++i) allSame = allSame && px[i] == px[0];
  for (int y = 0; y < fHeight; ++y) {
    uint8_t* row = GetScanLine(y);
    if (allSame) {
      std::memset(row, px[0], rowBytes);
    } else {
      // Fill the first pixel, then double the filled span.
      std::memcpy(row, px, size_t(n));
      // The filled span doubles: with n = 3 and 12 row bytes, copies of 3, 3 and 6 bytes fill the
      // row.
      size_t done = size_t(n);
      while (done < rowBytes) {
        const size_t k = std::min(done, rowBytes - done);
        std::memcpy(row + done, row, k);
        done += k;
      }
    }
  }
  bool full = true;
  // fFull becomes true only when every byte of the pixel is 255.
  for (int i = 0; i < n; ++i) full = full && px[i] == 255;
  fFull = full;
  Changed();
}
