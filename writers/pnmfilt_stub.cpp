// Placeholder until the portable bitmap writer lands: every entry reports failure through the abort flag.
#include "writers/pnmfilt.h"

void PXMWriteStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress) {
  (void)Stream;
  (void)Bitmap;
  (void)IOParams;
  if (Progress.Aborting) *Progress.Aborting = true;
}

