// The portable bitmap writer.
#pragma once

#include "imageio/iebitmap.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"

// Emits the header, then each row in order, advancing Progress; failures set the abort flag.
void PXMWriteStream(TStream& Stream, const TIEBitmap& Bitmap, TIOParams& IOParams,
                    TProgressRec& Progress);
