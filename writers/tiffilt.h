// The TIFF writer.
#pragma once

#include "imageio/iebitmap.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"

// Takes the target stream, insertion flag, image, parameters and progress record; returns an int.
int TIFFWriteStream(TStream& Stream, bool IsInsertion, const TIEBitmap* Bitmap, TIOParams& IOParams,
                    TProgressRec& Progress);
