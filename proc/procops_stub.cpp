// Placeholder until the adjustments land.
#include "proc/procops.h"

bool TKRunOperation(TIEBitmap&, const std::string& Spec, std::string& Error) {
  Error = "Unknown operation: " + Spec;
  return false;
}
