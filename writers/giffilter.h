// The GIF writer.
#pragma once

#include <cstdint>
#include <vector>

#include "imageio/iebitmap.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"

void WriteGIFStream(TStream& Stream, const TIEBitmap& Bitmap, TIOParams& IOParams,
                    TProgressRec& Progress);

// LZW image data of a Width x Height index image (row-major, one byte per pixel): the minimum
// code size byte, the sub-blocks of at most 254 bytes and the 0 terminator, appended to Out.
void IEGIFEncodeLZW(const uint8_t* Indices, int Width, int Height, bool Interlaced, int MinCodeSize,
                    std::vector<uint8_t>& Out);
