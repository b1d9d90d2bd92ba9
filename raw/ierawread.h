// The RAW reading frame: reading and recognition of camera RAW streams routed to the active
// camera RAW engine (engine/ieengine.h).
#pragma once

#include <string>

#include "imageio/iebitmap.h"
#include "imageio/iecommon.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"

// Reads a camera RAW stream with the active engine (Preview: parameters only). Failure sets the
// progress record's abort flag, or raises (Native engine, missing codec module).
void IEReadCameraRAWStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
                           TProgressRec& Progress, bool Preview);
// True when the active engine recognises the stream as camera RAW. The position is restored
// (unless the recognition raises).
bool IERAWTryStream(TStream& Stream);

// When an embedded preview stood in for the camera data of the last load (the record's RAW_Engine
// is "preview" with a fallback reason): "the camera data could not be decoded (REASON)"; else
// empty.
std::string IERawFallbackNote(const TIOParams& IOParams);
// The fallback reason when no codec module is there to decode camera data.
std::string IERawNoDecoderReason();

// Puts the camera RAW reader and its content probe into the format table.
void IERegisterCameraRaw();
