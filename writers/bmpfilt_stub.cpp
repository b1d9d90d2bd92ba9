// Placeholder until the BMP writer lands: every entry reports failure through the abort flag.
#include "writers/bmpfilt.h"

void BMPWriteStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress, bool KeepAlpha) {
  (void)Stream;
  (void)Bitmap;
  (void)IOParams;
  (void)KeepAlpha;
  if (Progress.Aborting) *Progress.Aborting = true;
}

