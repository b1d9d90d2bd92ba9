// Small image fixtures for the adjustment tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>

#include "imageio/iebitmap.h"

namespace tkproc {

// Fills an ie24RGB image with f(x, y) (a TRGB).
inline void Fill24(TIEBitmap& b, int w, int h, const std::function<TRGB(int, int)>& f) {
  // Allocate gives the bitmap its new size and format; each scan line is then written as an array
  // of TRGB.
  b.Allocate(w, h, ie24RGB);
  for (int y = 0; y < h; ++y) {
    TRGB* row = reinterpret_cast<TRGB*>(b.GetScanLine(y));
    for (int x = 0; x < w; ++x) row[x] = f(x, y);
  }
}

// A deterministic pseudo-random pattern.
inline TRGB Noise(int x, int y) {
  // Mixes x and y by multiplying, xor-shifting and multiplying again. The three low bytes of v
  // become the channels.
  uint32_t v = uint32_t(x) * 2654435761u ^ uint32_t(y) * 40503u;
  v ^= v >> 13;
  v *= 0x5bd1e995u;
  v ^= v >> 15;
  return TRGB{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)};
}

inline TRGB Px(TIEBitmap& b, int x, int y) {
  // Reads a 24-bit pixel straight from the scan line, with no format or bounds check.
  return reinterpret_cast<const TRGB*>(b.GetScanLine(y))[x];
}

inline bool SameImage(TIEBitmap& a, TIEBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.PixelFormat() != b.PixelFormat())
    return false;
  // Pixel bytes per row, rounded up and excluding padding: 13 pixels at 1 bit give 2 bytes, and 7
  // at 24 bits give 21.
  const size_t n = size_t((int64_t(a.Width()) * a.BitCount() + 7) / 8);
  for (int y = 0; y < a.Height(); ++y)
    if (std::memcmp(a.GetScanLine(y), b.GetScanLine(y), n) != 0) return false;
  return true;
}

} // namespace tkproc
