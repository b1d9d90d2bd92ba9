// The BMP writer.
#pragma once

#include <cstdint>
#include <vector>

#include "imageio/iebitmap.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"

void BMPWriteStream(TStream& Stream, const TIEBitmap& Bitmap, TIOParams& IOParams,
                    TProgressRec& Progress, bool KeepAlpha);

// One row of palette indices coded with RLE8 (Bits 8) or RLE4 (Bits 4), appended to Out and ended
// by the end-of-line marker 00 00.
void IEBMPEncodeRLERow(const uint8_t* Indices, int Count, int Bits, std::vector<uint8_t>& Out);
