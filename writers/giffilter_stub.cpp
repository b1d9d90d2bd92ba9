// Placeholder until the GIF writer lands: every entry reports failure through the abort flag.
#include "writers/giffilter.h"

void WriteGIFStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress) {
  (void)Stream;
  (void)Bitmap;
  (void)IOParams;
  if (Progress.Aborting) *Progress.Aborting = true;
}

