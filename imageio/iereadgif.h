// GIF reader over giflib: the frame of ImageIndex (interlaced or not) at its own size, with its
// position in GIF_XPos / GIF_YPos; the transparent index becomes the alpha plane; delay,
// disposal, version, background and the comments of the file go into the GIF_ fields and the
// number of frames into ImageCount. Failure sets the abort flag.
#pragma once

#include "imageio/iebitmap.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"

void IEReadGIFStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
                     TProgressRec& Progress, bool Preview);
bool IEGIFTryStream(TStream& Stream);
// Frames of the GIF file at the stream's position (0 when it cannot be read); position kept.
int IEGIFImageCount(TStream& Stream);
