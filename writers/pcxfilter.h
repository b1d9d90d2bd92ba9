// The PCX and DCX writer.
#pragma once

#include <cstdint>
#include <vector>

#include "imageio/iebitmap.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"

void WritePcxStream(TStream& Stream, const TIEBitmap& Bitmap, TIOParams& IOParams,
                    TProgressRec& Progress);
void IEDCXInsertStream(TStream& Stream, const TIEBitmap& Bitmap, TIOParams& IOParams,
                       TProgressRec& Progress);

// One plane line of n bytes run-length coded as PCX does (runs of at most 63, bytes of 192 or
// more always as a run), with a 0 pad byte appended when n is odd.
void IEPCXEncodeLine(const uint8_t* Line, int n, std::vector<uint8_t>& Out);
