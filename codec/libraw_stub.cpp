// Placeholder until the RAW processor and the root object land.
#include "codec/tkcodec_factories.h"

TIELibRaw* tkcNewLibRaw() { return nullptr; }
