// Targa reader: colour-mapped, true-colour (15, 16, 24 and 32 bits) and grey images, raw or
// run-length coded, either origin, with the extension area (author, date, job name, key colour,
// aspect ratio, gamma) read into the TGA_ fields when the file has one. Colour-mapped images
// become ie24RGB (ie8g for a grey map), grey ones ie8g, one-bit ones ie1g; an alpha channel that
// is used goes into the alpha plane. Failure sets the abort flag.
#pragma once

#include "imageio/iebitmap.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"

void IEReadTGAStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
                     TProgressRec& Progress, bool Preview);
bool IETGATryStream(TStream& Stream);
