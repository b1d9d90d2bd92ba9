// Placeholder until the module's JPEG, PNG and JPEG 2000 coders land.
#include "codec/tkcodec_factories.h"

TIELibJPEG* tkcNewJPEG() { return nullptr; }
TIELibPngW* tkcNewPngW() { return nullptr; }
TIELibOPJWriter* tkcNewOPJWriter() { return nullptr; }
