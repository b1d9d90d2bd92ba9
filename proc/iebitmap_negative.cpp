// The buffer's own whole-image negative: the adjustments' inversion over the full image.
#include "imageio/iebitmap.h"
#include "proc/ieproc.h"

void TIEBitmap::Negative() {
  IENegative(*this, 0, 0, Width(), Height(), TIEProgressEvent(), this,
             TIEChannels{iecRed, iecGreen, iecBlue});
  Changed();
}
