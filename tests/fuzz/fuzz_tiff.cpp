// The TIFF reader (libtiff under our size checks) on arbitrary bytes.
#include "imageio/iereadtiff.h"
#define TK_FUZZ_READER IEReadTIFFStream
#include "fuzz_readers.inc"
