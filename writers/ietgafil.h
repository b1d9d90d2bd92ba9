// The Targa writer.
#pragma once

#include <cstdint>
#include <vector>

#include "imageio/iebitmap.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"

void WriteTGAStream(TStream& Stream, const TIEBitmap& Bitmap, TIOParams& IOParams,
                    const TIEBitmap* Mask, TProgressRec& Progress);

// One row of n pixels of PixelBytes bytes run-length coded as Targa packets (runs and raw packets
// of at most 128 pixels; packets never cross the row end), appended to Out.
void IETGAEncodeRow(const uint8_t* Row, int n, int PixelBytes, std::vector<uint8_t>& Out);
