// Placeholder until the Targa writer lands: every entry reports failure through the abort flag.
#include "writers/ietgafil.h"

void WriteTGAStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TIEBitmap* Mask, TProgressRec& Progress) {
  (void)Stream;
  (void)Bitmap;
  (void)IOParams;
  (void)Mask;
  if (Progress.Aborting) *Progress.Aborting = true;
}

