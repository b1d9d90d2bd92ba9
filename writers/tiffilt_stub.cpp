// Placeholder until the TIFF writer lands: every entry reports failure through the abort flag.
#include "writers/tiffilt.h"

int TIFFWriteStream(TStream& Stream, bool IsInsertion, TIEBitmap* Bitmap, TIOParams& IOParams, TProgressRec& Progress) {
  (void)Stream;
  (void)IsInsertion;
  (void)Bitmap;
  (void)IOParams;
  if (Progress.Aborting) *Progress.Aborting = true;
  return 0;
}

