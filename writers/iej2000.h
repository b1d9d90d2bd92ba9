// The JPEG 2000 writer.
#pragma once

#include "imageio/iebitmap.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"

void J2KWriteStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, int Format, TProgressRec& Progress);
