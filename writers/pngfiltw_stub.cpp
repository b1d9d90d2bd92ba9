// Placeholder until the PNG writer lands: every entry reports failure through the abort flag.
#include "writers/pngfiltw.h"

void WritePNGStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress, TIEBitmap* Mask) {
  (void)Stream;
  (void)Bitmap;
  (void)IOParams;
  (void)Mask;
  if (Progress.Aborting) *Progress.Aborting = true;
}

