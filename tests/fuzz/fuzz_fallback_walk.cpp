// The fallback RAW reader on arbitrary bytes: the container walk, then the decode of the largest
// embedded JPEG it finds.
#include <cstdint>
#include <cstdlib>

#include "imageio/iefformat.h"
#include "raw/iefallback.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TIEMemoryViewStream ms(Data, int64_t(Size));
  auto list = IEFallbackListPreviews(ms);
  for (const auto& j : list)
    if (j.Offset < 0 || j.Length <= 0 || j.Offset + j.Length > int64_t(Size)) std::abort();
  (void)IEFallbackTryStream(ms, ioRAW);
  TIEBitmap bmp;
  TIOParams params;
  bool aborting = false;
  TProgressRec pr;
  pr.Aborting = &aborting;
  IEFallbackReadStream(ms, ioRAW, bmp, params, pr, false);
  return 0;
}
