// Placeholder until the legacy decoder lands.
#include "codec/tkcodec_factories.h"

TIELibDCRaw* tkcNewDCRaw() { return nullptr; }
