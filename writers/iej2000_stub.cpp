// Placeholder until the JPEG 2000 writer lands: every entry reports failure through the abort flag.
#include "writers/iej2000.h"

void J2KWriteStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, int Format, TProgressRec& Progress) {
  (void)Stream;
  (void)Bitmap;
  (void)IOParams;
  (void)Format;
  if (Progress.Aborting) *Progress.Aborting = true;
}

