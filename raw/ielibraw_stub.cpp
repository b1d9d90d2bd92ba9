// Placeholder until the RAW decoder bridge lands: the engines report failure.
#include "raw/ielibraw.h"

void IELibRawReadStream(TStream&, TIEBitmap&, TIOParams&, TProgressRec& Progress, bool, bool) {
  if (Progress.Aborting) *Progress.Aborting = true;
}
bool IELibRawTryStream(TStream&) { return false; }
void IEDCRAWReadStream(TStream&, TIEBitmap&, TIOParams&, TProgressRec& Progress, bool) {
  if (Progress.Aborting) *Progress.Aborting = true;
}
bool IEDCRAWTryStream(TStream&) { return false; }
