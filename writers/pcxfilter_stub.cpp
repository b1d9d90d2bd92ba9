// Placeholder until the PCX and DCX writer lands: every entry reports failure through the abort flag.
#include "writers/pcxfilter.h"

void WritePcxStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress) {
  (void)Stream;
  (void)Bitmap;
  (void)IOParams;
  if (Progress.Aborting) *Progress.Aborting = true;
}

void IEDCXInsertStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress) {
  (void)Stream;
  (void)Bitmap;
  (void)IOParams;
  if (Progress.Aborting) *Progress.Aborting = true;
}

