// Inside the module: one factory per coder, each defined in that coder's own unit. A factory
// returns null when the coder cannot be created.
#pragma once

#include "codec/tkcodec_api.h"

TIELibRaw* tkcNewLibRaw();
TIELibDCRaw* tkcNewDCRaw();
TIELibJPEG* tkcNewJPEG();
TIELibPngW* tkcNewPngW();
TIELibOPJWriter* tkcNewOPJWriter();

// Hands a decoder message to the program's sink (see tkcodec_api.h); dropped when none is set.
void tkcReportMessage(void* Context, const char* Text);
