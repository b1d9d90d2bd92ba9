// TIFF reader over libtiff: the directory TIFF_ImageIndex, its parameters (size, depth,
// compression, photometric, resolution, texts, page count) and the EXIF and GPS directories into
// the EXIF_ fields. One-bit images become ie1g, 8-bit grey ie8g, everything else goes through
// libtiff's RGBA path into ie24RGB with the alpha plane when the file has extra samples; 16-bit
// grey and RGB become ie16g / ie48RGB when NativePixelFormat is set. ImageCount is the number
// of directories, the ICC profile goes into InputICCProfile. Failure sets the abort flag.
#pragma once

#include "imageio/iebitmap.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"

void IEReadTIFFStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
                      TProgressRec& Progress, bool Preview);
bool IETIFFTryStream(TStream& Stream);
