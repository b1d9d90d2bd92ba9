// PNG reader over libpng: palette and low-bit images become ie24RGB (or ie1g for one-bit grey),
// 8-bit grey ie8g, 16-bit images ie48RGB / ie16g when NativePixelFormat is set and 8-bit
// otherwise; an alpha channel or tRNS goes into the buffer's alpha plane. Failure sets the abort
// flag.
#pragma once

#include "imageio/iebitmap.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"

void IEReadPNGStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
                     TProgressRec& Progress, bool Preview);
bool IEPNGTryStream(TStream& Stream);
