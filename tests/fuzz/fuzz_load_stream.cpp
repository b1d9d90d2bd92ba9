// The whole component on arbitrary bytes: content detection, then every reader the detection
// chooses, as a load and as a parameter read. The codec module is kept out, so RAW files go to
// the fallback reader; a failure must come with a reason.
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "component/imageio.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  IEGlobalSettings().CodecLibraryPath = "/nonexistent-codec-folder";
  IEGlobalSettings().ImageMemoryLimit = int64_t(256) << 20;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TImageIO io;
  try {
    TIEMemoryViewStream ms(Data, int64_t(Size));
    if (!io.ParamsFromStream(ms) && io.LastError().empty()) std::abort();
    TIEMemoryViewStream ls(Data, int64_t(Size));
    if (!io.LoadFromStream(ls) && io.LastError().empty()) std::abort();
  } catch (const std::exception&) {
    // faults the caller must see are exceptions of the core: reported, not crashes
  }
  return 0;
}
