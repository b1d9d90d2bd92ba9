/*
 * Maps the codec module's origins 0, 1 and any other value to beginning, current and end, and
 * turns any exception into -1.
 */
#include "engine/iecodecstream.h"

int64_t TIEVCLStreamProvider::Seek(int64_t Offset, int32_t Origin) {
  try {
    return fStream.Seek(Offset, Origin == 0 ? soBeginning : Origin == 1 ? soCurrent : soEnd);
  } catch (...) {
    return -1;
  }
}
