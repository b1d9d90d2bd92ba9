// Inserting a page into an arbitrary "container": the index is read from untrusted bytes.
#include <cstdint>
#include <vector>

#include "writers/pcxfilter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  TMemoryStream ms(std::vector<uint8_t>(Data + 1, Data + Size));
  TIEBitmap page(3, 2, ie24RGB);
  TIOParams p;
  p.SetImageIndex(Data[0] % 8); // where to insert, taken from the input too
  bool aborting = false;
  TProgressRec pr;
  pr.Aborting = &aborting;
  IEDCXInsertStream(ms, page, p, pr);
  return 0;
}
