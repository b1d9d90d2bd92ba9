// PCX reader (1 bit in one to four planes, 2, 4 and 8 bits with the header or the 256-colour
// palette, 24 and 32 bits in planes, raw or run-length coded) and DCX reader (the page of
// ImageIndex; ImageCount from the page table). Palette images become ie24RGB, ie8g for a grey
// palette or ie1g for black and white; the fourth plane of 32-bit images is the alpha plane.
// Failure sets the abort flag.
#pragma once

#include "imageio/iebitmap.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"

void IEReadPCXStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
                     TProgressRec& Progress, bool Preview);
bool IEPCXTryStream(TStream& Stream);

void IEReadDCXStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
                     TProgressRec& Progress, bool Preview);
bool IEDCXTryStream(TStream& Stream);
// Pages of the DCX file at the stream's position (0 when it is not one); the position is kept.
int IEDCXImageCount(TStream& Stream);
