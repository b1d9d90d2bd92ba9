// BMP reader: Windows (1, 4, 8, 16, 24 and 32 bits, RLE4, RLE8, bit-field masks, bottom-up and
// top-down) and OS/2 (12- and 16..64-byte headers) bitmaps. Palette images become ie24RGB, or
// ie8g when every palette entry is grey, or ie1g for a black and white palette; a 32-bit image
// whose fourth byte (or alpha mask) is used gets an alpha plane. The record receives size, depth,
// resolution, BMP_Version, BMP_Compression and BMP_HandleTransparency. Failure sets the abort
// flag.
#pragma once

#include "imageio/iebitmap.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"

void IEReadBMPStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
                     TProgressRec& Progress, bool Preview);
bool IEBMPTryStream(TStream& Stream);
