// JPEG reader over libjpeg-turbo: full size or a reduced scale (JPEG_Scale, ioJPEG_AUTOCALC
// choosing the largest reduction that still covers LoadToWidth x LoadToHeight; JPEG_Scale_Used
// reports the denominator), EXIF metadata, the EXIF thumbnail into EXIF_Bitmap when
// JPEG_GetExifThumbnail is set, and turning upright by the EXIF orientation when
// JPEG_EnableAdjustOrientation is set. Colour images become ie24RGB, grey ones ie8g. Failure sets
// the abort flag; a truncated stream yields the decoded part and a warning count.
#pragma once

#include "imageio/iebitmap.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"

void IEReadJpegStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
                      TProgressRec& Progress, bool Preview);
bool IEJpegTryStream(TStream& Stream);
