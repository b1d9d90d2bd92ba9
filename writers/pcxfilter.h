// The PCX and DCX writer.
#pragma once

#include "imageio/iebitmap.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"

void WritePcxStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress);
void IEDCXInsertStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress);
