// The EXIF/TIFF directory reader on arbitrary bytes: every offset checked, loops refused, and
// the values copied out bounded by the block's size.
#include <cstdint>
#include <cstdlib>

#include "imageio/iereadexif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TIEMemoryViewStream ms(Data, int64_t(Size));
  TIOParams p;
  TIEExifBlockInfo info;
  if (IEReadExifBlock(ms, 0, int64_t(Size), p, info) && info.ThumbnailOffset >= 0 &&
      info.ThumbnailOffset + info.ThumbnailLength > int64_t(Size))
    std::abort();
  (void)IEExifFindTIFFHeader(Data, int64_t(Size));
  return 0;
}
