// The bridge to the codec module's RAW processor (engine ieenDLL) and to its legacy decoder
// (engine ieenLegacy).
#pragma once

#include "imageio/iebitmap.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"

void IELibRawReadStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
                        TProgressRec& Progress, bool Preview, bool ThumbnailOnly);
bool IELibRawTryStream(TStream& Stream);
void IEDCRAWReadStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
                       TProgressRec& Progress, bool Preview);
bool IEDCRAWTryStream(TStream& Stream);
