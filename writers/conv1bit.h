// Reduction of a two-colour image to one bit, shared by the one-bit paths of the BMP, PCX, Targa,
// GIF and TIFF writers.
#pragma once

#include <memory>

#include "imageio/iebitmap.h"

// Scans Source row by row (top first) for its distinct colours and stops at a third one. For an
// image of exactly two colours returns a new ie1g image of the same size in which bit 0 is the
// darker colour (grey by the global grey coefficients, rounded after dividing by 100; on a tie the
// first colour met) and bit 1 the other, and stores the two colours in Color0 (darker) and Color1.
// Returns null for an image of one colour or of more than two (Color0 and Color1 untouched) and for
// an empty image. Source itself is not changed.
std::unique_ptr<TIEBitmap> ConvertTo1bitEx(TIEBitmap& Source, TRGB& Color0, TRGB& Color1);

// One row of any pixel format as TRGB values (blue, green, red), the per-pixel mapping of the image
// buffer; Dest holds Source.Width() entries. Fast paths for ie24RGB, ie8p, ie8g, ie1g, ie48RGB and
// ie32RGB; other formats go through GetPixels.
void IEGetRowAsRGB(TIEBitmap& Source, int Row, TRGB* Dest);
