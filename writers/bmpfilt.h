// The BMP writer.
#pragma once

#include "imageio/iebitmap.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"

void BMPWriteStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress, bool KeepAlpha);
