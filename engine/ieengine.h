// Choice of the imaging engine per format (camera RAW, JPEG, PNG, JPEG 2000). The RAW reading
// frame that routes camera RAW streams to the active engine is raw/ierawread.h.
//
// Resolution (one rule for the four formats): start from the cached active engine, or from the
// requested one when rechecking or when the cache is still ieenAuto; drop engines the format
// cannot use; resolve ieenAuto to ieenDLL when the codec module is available, else Native when
// possible, else WIC when possible, else ieenDLL; cache and return. The requested engines live
// in IEGlobalSettings() (CameraRawEngine, JPEGEngine, PNGEngine, JPEG2000Engine), the cache too.
#pragma once

#include "imageio/iebitmap.h"
#include "imageio/iecommon.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"

enum class TIEEngineFormat : uint8_t { CameraRaw, JPEG, PNG, JPEG2000 };

struct TIEEngineCapabilities {
  bool NativePossible;
  bool WICPossible;
  bool LegacyPossible;
};
// The capability table.
const TIEEngineCapabilities& IEEngineCapabilities(TIEEngineFormat Format);

TIEImagingEngine ActiveCameraRawEngine(bool Recheck = false);
TIEImagingEngine ActiveJPEGEngine(bool Recheck = false);
TIEImagingEngine ActivePNGEngine(bool Recheck = false);
TIEImagingEngine ActiveJPEG2000Engine(bool Recheck = false);
TIEImagingEngine IEActiveEngine(TIEEngineFormat Format, bool Recheck = false);

// Stores the requested camera RAW engine and resets its cached active engine.
void SetRawEngine(TIEImagingEngine Engine);
// Sets the requested engines of RAW, JPEG, PNG and JPEG 2000 (in that order), resetting caches.
void SetImagingEngines(TIEImagingEngine Raw, TIEImagingEngine JPEG, TIEImagingEngine PNG,
                       TIEImagingEngine JPEG2000);

// "Unexpected Error (#%d)" filled with Code.
std::string IEUnexpectedErrorMessage(int Code);
