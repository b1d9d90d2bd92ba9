// Placeholder until the JPEG writer lands: every entry reports failure through the abort flag.
#include "writers/jpegfilt.h"

void WriteJpegStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress) {
  (void)Stream;
  (void)Bitmap;
  (void)IOParams;
  if (Progress.Aborting) *Progress.Aborting = true;
}

void IESaveToStreamJpeg(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams, TProgressRec& Progress) {
  (void)Stream;
  (void)Bitmap;
  (void)IOParams;
  if (Progress.Aborting) *Progress.Aborting = true;
}

