// The JPEG writer.
#pragma once

#include "imageio/iebitmap.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"

void WriteJpegStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress);
void IESaveToStreamJpeg(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress);
