// PNG reader over libpng: palette images of every depth become ie24RGB in their colours (the
// record then says three 8-bit samples), one-bit grey ie1g, other grey ie8g, 16-bit images
// ie48RGB / ie16g when NativePixelFormat is set and 8-bit otherwise; an alpha channel or tRNS
// goes into the buffer's alpha plane (8 bits), the iCCP profile into InputICCProfile. Failure
// sets the abort flag.
#pragma once

#include "imageio/iebitmap.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"

void IEReadPNGStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
                     TProgressRec& Progress, bool Preview);
bool IEPNGTryStream(TStream& Stream);
