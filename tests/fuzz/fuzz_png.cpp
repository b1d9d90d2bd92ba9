// The PNG reader (libpng under our size checks) on arbitrary bytes.
#include "imageio/iereadpng.h"
#define TK_FUZZ_READER IEReadPNGStream
#include "fuzz_readers.inc"
