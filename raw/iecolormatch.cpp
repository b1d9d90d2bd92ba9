/*
 * Matches the colours of a target image to a reference by per-channel histogram matching, after
 * trimming the reference in place. The reference is first cut to the target's aspect ratio by
 * dropping equal bands top and bottom, then cut to the box of its non-black content, which
 * IEAutoCrop finds and IECropBitmap24 applies. The reference's three byte histograms are counted
 * once. For each target channel, BuildMaps turns the target's histogram and the reference's into
 * an equalisation map E and an inverse reference map M, and every sample v becomes M[E[v]]. 16-bit
 * targets are matched on their high byte and widened back.
 */
#include "raw/iecolormatch.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// True when every channel of p lies within t of b; with t = 16 a difference of 16 still matches
// and 17 does not.
inline bool Matches(const TRGB& p, const TRGB& b, int t) {
  return std::abs(int(p.r) - int(b.r)) <= t && std::abs(int(p.g) - int(b.g)) <= t &&
         std::abs(int(p.b) - int(b.b)) <= t;
}

using THist = std::array<int64_t, 256>;

// Level map of one channel: equalisation E followed by the inverse M of the reference curve.
void BuildMaps(const THist& Ht, int64_t Nt, const THist& Href, int64_t Nref,
               std::array<int, 256>& E, std::array<int, 256>& M) {
  // E[v] is the target's cumulative count up to v scaled to 0..255. For example, Nt = 4 with
  // counts 1, 1, 2 at levels 0, 1, 2 gives E = 63, 127, 255. Nt is never zero here because
  // IEAdjustColors rejects empty images.
  int64_t cum = 0;
  for (int v = 0; v < 256; ++v) {
    cum += Ht[size_t(v)];
    E[size_t(v)] = int(cum * 255 / Nt);
  }
  std::array<double, 256> C;
  cum = 0;
  for (int j = 0; j < 256; ++j) {
    cum += Href[size_t(j)];
    C[size_t(j)] = double(cum) * 255.0 / double(Nref);
  }
  // M[k] is the reference level j whose scaled cumulative value C[j] lies closest to k. The strict
  // < keeps the lowest j on ties. The cost is 256 × 256 comparisons per channel.
  for (int k = 0; k < 256; ++k) {
    int best = 0;
    double bestD = std::fabs(k - C[0]);
    for (int j = 1; j < 256; ++j) {
      double d = std::fabs(k - C[size_t(j)]);
      if (d < bestD) {
        bestD = d;
        best = j;
      }
    }
    M[size_t(k)] = best;
  }
}

} // namespace

TIERectangle IEAutoCrop(const TIEBitmap& Bitmap, int Tolerance, TRGB Background) {
  TIERectangle r;
  const int w = Bitmap.Width(), h = Bitmap.Height();
  // Scanlines are read as TRGB, so the bitmap must be ie24RGB.
  auto row = [&](int y) { return reinterpret_cast<const TRGB*>(Bitmap.GetScanLine(y)); };
  int y1 = -1;
  // The first row holding a differing pixel fixes Y1 and gives a first X1 at that row's first hit.
  for (int y = 0; y < h && y1 < 0; ++y) {
    const TRGB* p = row(y);
    for (int x = 0; x < w; ++x)
      if (!Matches(p[x], Background, Tolerance)) {
        y1 = y;
        r.X1 = x;
        break;
      }
  }
  // When no pixel differs, X1 == X2 == 0, which IEAdjustColors treats as having no content.
  if (y1 < 0) {
    r.X1 = r.Y1 = 0;
    r.X2 = 0;
    r.Y2 = h - 1;
    return r;
  }
  r.Y1 = y1;
  // Only columns left of the current X1 are scanned, so X1 only moves left and each row stops at
  // its first hit.
  for (int y = y1; y < h; ++y) {
    const TRGB* p = row(y);
    for (int x = 0; x < r.X1; ++x)
      if (!Matches(p[x], Background, Tolerance)) {
        r.X1 = x;
        break;
      }
  }
  r.X2 = r.X1;
  // The right edge is found the same way from the far side, scanning only columns beyond the
  // current X2.
  for (int y = y1; y < h; ++y) {
    const TRGB* p = row(y);
    for (int x = w - 1; x > r.X2; --x)
      if (!Matches(p[x], Background, Tolerance)) {
        r.X2 = x;
        break;
      }
  }
  r.Y2 = h - 1;
  // Scanning upwards stops at the first row with content; row y1 has content, so the loop ends
  // there at the latest.
  for (int y = h - 1; y >= y1; --y) {
    const TRGB* p = row(y);
    bool found = false;
    for (int x = 0; x < w && !found; ++x) found = !Matches(p[x], Background, Tolerance);
    if (found) {
      r.Y2 = y;
      break;
    }
  }
  return r;
}

void IECropBitmap24(TIEBitmap& Bitmap, TIERectangle R) {
  R.X1 = std::max(0, R.X1);
  R.Y1 = std::max(0, R.Y1);
  R.X2 = std::min(Bitmap.Width() - 1, R.X2);
  R.Y2 = std::min(Bitmap.Height() - 1, R.Y2);
  // A rectangle that is empty after clamping leaves the bitmap untouched.
  if (R.X2 < R.X1 || R.Y2 < R.Y1) return;
  const int w = R.X2 - R.X1 + 1, h = R.Y2 - R.Y1 + 1;
  // A rectangle covering the whole image needs no copy.
  if (w == Bitmap.Width() && h == Bitmap.Height()) return;
  TIEBitmap tmp(w, h, ie24RGB);
  for (int y = 0; y < h; ++y)
    std::memcpy(tmp.GetScanLine(y), Bitmap.GetScanLine(R.Y1 + y) + size_t(R.X1) * 3, size_t(w) * 3);
  Bitmap.AssignEx(&tmp, false);
}

void IEAdjustColors(TIEBitmap& Reference, TIEBitmap& Target) {
  if (Reference.PixelFormat() != ie24RGB || Reference.Width() <= 0 || Reference.Height() <= 0 ||
      Target.Width() <= 0 || Target.Height() <= 0)
    return;
  // 1. the reference's aspect ratio to the target's
  const double ratio = double(Target.Width()) / double(Target.Height());
  // The height the reference would have at the target's ratio. A 300×200 target (ratio 1.5) and a
  // 600×500 reference give expected 400 and excess 100, so rows 50..449 are kept. Only references
  // that are too tall are cut.
  const int expected = int(std::trunc(Reference.Width() / ratio));
  const int excess = Reference.Height() - expected;
  if (excess > 0)
    IECropBitmap24(Reference,
                   {0, excess / 2, Reference.Width() - 1, Reference.Height() - excess / 2 - 1});
  // 2. black borders
  TIERectangle c = IEAutoCrop(Reference, 16, TRGB{0, 0, 0});
  // Content only one column or one row wide, or none at all, leaves Target as it is.
  if (c.X1 == c.X2 || c.Y1 == c.Y2) return;
  IECropBitmap24(Reference, c);

  // This check comes after the reference has already been cropped, so Reference is changed even
  // when Target's format is not handled.
  const TIEPixelFormat pf = Target.PixelFormat();
  if (pf != ie24RGB && pf != ie48RGB) return;

  // 3. reference histograms (blue, green, red)
  THist href[3] = {};
  const int rw = Reference.Width(), rh = Reference.Height();
  for (int y = 0; y < rh; ++y) {
    const uint8_t* p = Reference.GetScanLine(y);
    for (int x = 0; x < rw; ++x, p += 3) {
      // Reference bytes run blue, green, red, so href[0] is blue, which matches ch = 0 below.
      ++href[0][p[0]];
      ++href[1][p[1]];
      ++href[2][p[2]];
    }
  }
  const int64_t nref = int64_t(rw) * rh;
  const int w = Target.Width(), h = Target.Height();
  const int64_t nt = int64_t(w) * h;

  // 4./5. channel by channel
  for (int ch = 0; ch < 3; ++ch) {
    THist ht{};
    std::array<int, 256> E, M;
    if (pf == ie24RGB) {
      for (int y = 0; y < h; ++y) {
        const uint8_t* p = Target.GetScanLine(y) + ch;
        for (int x = 0; x < w; ++x, p += 3) ++ht[*p];
      }
      BuildMaps(ht, nt, href[ch], nref, E, M);
      for (int y = 0; y < h; ++y) {
        uint8_t* p = Target.GetScanLine(y) + ch;
        for (int x = 0; x < w; ++x, p += 3) *p = uint8_t(M[size_t(E[*p])]);
      }
    } else {
      const int word = 2 - ch; // blue, green, red are words 2, 1, 0
      for (int y = 0; y < h; ++y) {
        const uint16_t* p = reinterpret_cast<const uint16_t*>(Target.GetScanLine(y)) + word;
        // Only the high byte is counted: a sample of 0x12AB falls into level 0x12.
        for (int x = 0; x < w; ++x, p += 3) ++ht[*p >> 8];
      }
      BuildMaps(ht, nt, href[ch], nref, E, M);
      for (int y = 0; y < h; ++y) {
        uint16_t* p = reinterpret_cast<uint16_t*>(Target.GetScanLine(y)) + word;
        // The result is widened by 257, so 255 becomes 65535 and 0 stays 0; the original low byte
        // is dropped.
        for (int x = 0; x < w; ++x, p += 3) *p = uint16_t(M[size_t(E[*p >> 8])] * 257);
      }
    }
  }
}
