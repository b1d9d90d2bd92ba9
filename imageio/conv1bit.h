// Reduction of a two-colour image to one bit, shared by the one-bit paths of the BMP, PCX, Targa,
// GIF and TIFF writers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "imageio/iebitmap.h"

// Scans Source row by row (top first) for its distinct colours and stops at a third one. For an
// image of exactly two colours returns a new ie1g image of the same size in which bit 0 is the
// darker colour (grey by the global grey coefficients, rounded after dividing by 100; on a tie the
// first colour met) and bit 1 the other, and stores the two colours in Color0 (darker) and Color1.
// Returns null for an image of one colour or of more than two (Color0 and Color1 untouched) and for
// an empty image. Source itself is not changed.
std::unique_ptr<TIEBitmap> ConvertTo1bitEx(const TIEBitmap& Source, TRGB& Color0, TRGB& Color1);

// One row of any pixel format as TRGB values (blue, green, red), the per-pixel mapping of the image
// buffer; Dest holds Source.Width() entries. Fast paths for ie24RGB, ie8p, ie8g, ie16g, ie1g,
// ie48RGB and ie32RGB; other formats go through GetPixels.
void IEGetRowAsRGB(const TIEBitmap& Source, int Row, TRGB* Dest);

// ---- Small helpers of the simple writers ----

// A new ie24RGB copy of Source (any format, through the per-pixel mapping); null when the
// allocation fails.
std::unique_ptr<TIEBitmap> IEMake24BitCopy(const TIEBitmap& Source);
// A new ie1g image of Source's size filled by the image buffer's standard conversion to one bit
// (a 24-bit copy is made first for formats other than ie24RGB); null when the allocation fails.
std::unique_ptr<TIEBitmap> IEMake1BitCopy(const TIEBitmap& Source);
// The image of a one-bit save: Source itself when it is ie1g; else the exact reduction of a
// two-colour image (ConvertTo1bitEx: its colours in Color0 and Color1) or, for any other image, the
// standard conversion (IEMake1BitCopy: Color0 black, Color1 white), kept in Holder. Null when the
// allocation fails. Source itself is not changed.
const TIEBitmap* IEOneBitImage(const TIEBitmap& Source, std::unique_ptr<TIEBitmap>& Holder,
                               TRGB& Color0, TRGB& Color1);

// Copies the (Width + 7) / 8 bytes of an ie1g row and clears the bits past Width in the last one:
// what the buffer holds there is not part of the image and must not reach a file.
void IECopyBitRow(const uint8_t* Source, int Width, uint8_t* Dest);

// Little-endian byte assembly for file headers.
struct TIEByteWriter {
  std::vector<uint8_t> Data;
  void U8(unsigned v) { Data.push_back(uint8_t(v)); }
  void U16(unsigned v) {
    Data.push_back(uint8_t(v));
    Data.push_back(uint8_t(v >> 8));
  }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) Data.push_back(uint8_t(v >> (8 * i)));
  }
  void Bytes(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    Data.insert(Data.end(), b, b + n);
  }
  void Zeros(size_t n) { Data.insert(Data.end(), n, 0); }
};
