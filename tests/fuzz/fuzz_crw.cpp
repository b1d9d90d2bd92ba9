// The CIFF heap walk on arbitrary bytes: fields, thumbnail, maker-note directory and the largest
// embedded JPEG. Heaps that list themselves must not make the walk grow.
#include <cstdint>

#include "raw/iecrw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TIEMemoryViewStream ms(Data, int64_t(Size));
  TIOParams p;
  IECRWGetCIFFAsExif(ms, p);
  TIEBitmap b;
  IECRWGetJpeg(b, ms);
  return 0;
}
