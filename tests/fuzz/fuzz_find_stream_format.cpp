// Content detection on arbitrary bytes: must return, never read out of bounds, and put the
// stream position back. The codec module is kept out so the fallback probe runs.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "component/imageio.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  IEGlobalSettings().CodecLibraryPath = "/nonexistent-codec-folder";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TIEMemoryViewStream ms(Data, int64_t(Size));
  (void)FindStreamFormat(ms);
  if (ms.Position() != 0) std::abort();
  return 0;
}
