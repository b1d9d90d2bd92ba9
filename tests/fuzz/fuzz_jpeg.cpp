// The JPEG reader (libjpeg-turbo under our size checks) on arbitrary bytes.
#include "imageio/iereadjpeg.h"
#define TK_FUZZ_READER IEReadJpegStream
#include "fuzz_readers.inc"
