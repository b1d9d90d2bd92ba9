// The PNG writer: truecolour (with or without alpha), palette, greyscale and black-and-white PNG
// through libpng linked into the program (engine ieenNative) or the codec module's PNG compressor
// (engine ieenDLL).
#pragma once

#include "imageio/iebitmap.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"

// Writes Bitmap with the record's PNG_ options; Mask (ie8g of the image's size, or null) gives the
// alpha values. Writes the settled BitsPerSample back. Failure: the abort flag (empty image, short
// write), or EInvalidGraphic ("Error on creating PNG", or the missing-module message).
void WritePNGStream(TStream& Stream, const TIEBitmap& Bitmap, TIOParams& IOParams,
                    TProgressRec& Progress, const TIEBitmap* Mask);
