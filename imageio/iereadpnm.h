// Portable bitmap family reader: P1 to P6, plain and raw, maxval up to 65535, comments. P1/P4
// become ie1g, grey ie8g and colour ie24RGB; samples above 8 bits become ie16g / ie48RGB when the
// record asks for the native depth (NativePixelFormat), 8 bits otherwise. Comments go into
// PXM_Comments. Failure sets the abort flag.
#pragma once

#include "imageio/iebitmap.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"

void IEReadPXMStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
                     TProgressRec& Progress, bool Preview);
bool IEPXMTryStream(TStream& Stream);
