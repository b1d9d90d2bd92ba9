// JPEG 2000 reader over OpenJPEG, for JP2 files and bare code streams. One or two components
// become ie1g / ie8g (ie16g above 8 bits when NativePixelFormat is set), three or more ie24RGB
// (ie48RGB likewise); YCbCr data are turned into RGB, subsampled components are spread over the
// full grid, and an alpha component becomes the alpha plane. Failure sets the abort flag.
#pragma once

#include "imageio/iebitmap.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"

void IEReadJP2Stream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
                     TProgressRec& Progress, bool Preview);
void IEReadJ2KStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
                     TProgressRec& Progress, bool Preview);
bool IEJP2TryStream(TStream& Stream);
bool IEJ2KTryStream(TStream& Stream);
