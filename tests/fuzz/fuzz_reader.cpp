// One reader of the simple raster formats on arbitrary bytes (the reader is chosen when the
// target is built, TK_FUZZ_READER): parameters only, then the whole image of frame 0 and 1.
// Must return, never read out of bounds, and never ask for a buffer the input cannot justify.
#include <cstdint>
#include <cstdlib>

#include "imageio/iereadbmp.h"
#include "imageio/iereadgif.h"
#include "imageio/iereadj2k.h"
#include "imageio/iereadpcx.h"
#include "imageio/iereadpnm.h"
#include "imageio/iereadtga.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  for (int pass = 0; pass < 3; ++pass) {
    TIEMemoryViewStream ms(Data, int64_t(Size));
    TIEBitmap bitmap;
    bitmap.SetLocation(ieMemory);
    bitmap.fAllocFilter = [](TIEAllocKind, int64_t Bytes) { return Bytes <= (int64_t(1) << 30); };
    TIOParams params;
    params.NativePixelFormat = pass == 2;
    params.SetImageIndex(pass == 2 ? 1 : 0);
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    TK_FUZZ_READER(ms, bitmap, params, progress, pass == 0);
  }
  return 0;
}
