// The Targa writer.
#pragma once

#include "imageio/iebitmap.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"

void WriteTGAStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TIEBitmap* Mask, TProgressRec& Progress);
