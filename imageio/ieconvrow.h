// Pieces shared by the pixel-format conversions of TIEBitmap: the grey coefficients, clamps,
// and the row kernels of the hot conversions (vectorised where the processor allows).
#pragma once

#include <cstdint>

#include "imageio/iebitmap.h"
#include "imageio/ioparams.h"

namespace ieconv {

struct TGreyCoefs {
  int r, g, b;
};

inline TGreyCoefs GreyCoefs() {
  const auto& s = IEGlobalSettings();
  return {s.RedToGrayCoef, s.GreenToGrayCoef, s.BlueToGrayCoef};
}

inline uint8_t ClampByte(int v) {
  return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}

inline uint8_t GreyOf(const TRGB& p, const TGreyCoefs& c) {
  return ClampByte((p.r * c.r + p.g * c.g + p.b * c.b) / 100);
}

// Float to integer without undefined behaviour for NaN or out-of-range values.
inline int ClampToInt(double v, int lo, int hi) {
  if (!(v >= lo)) return lo;
  if (v > hi) return hi;
  return int(v);
}

// Grey of ie24RGB pixels (blue, green, red bytes), for coefficients summing to at most 100.
void KGreyRow(const uint8_t* s, uint8_t* d, int w, unsigned cr, unsigned cg, unsigned cb);
// Packs 0/1 bytes into bits, most significant bit first; unused bits of the tail byte stay 0.
void KPackBits(const uint8_t* m, uint8_t* d, int w);
void KThresholdMask(const uint8_t* g, uint8_t* m, int w, uint8_t t);
// White where the matrix entry of the column is below grey div 4 (thr: this row's entries
// repeated across the width).
void KOrderedMask(const uint8_t* g, const uint8_t* thr, uint8_t* m, int w);
// Channel sums of one ie24RGB row, added to r, g and b.
void SumRow(const uint8_t* s, int w, uint64_t& r, uint64_t& g, uint64_t& b);
// ie24RGB to ie32RGB / ie48RGB rows; stream: write with streaming stores when the output is large.
void To32Row(const uint8_t* s, uint8_t* d, int w, bool stream);
void To48Row(const uint8_t* s, uint8_t* d, int w, bool stream);

} // namespace ieconv
