// Loader of the run-time codec module (tkcodec.so). The module is looked for under the names
// "tkcodec.so", "tkcodec32.so", "tklib.so", "tklib32.so" in this order, either in the codec
// folders or by bare name (the system search order). The codec folders are the override folder
// alone when one is set (IEGlobalSettings().CodecLibraryPath, else the TK_CODEC_DIR environment
// variable), else the executable's folder (build tree), then the install folder relative to it
// (installed tree); the first file that loads decides. Loading is serialised by
// one lock, happens once per look-up kind, and writes its lines to IEGlobalSettings()
// .LibraryLoadingLog. A module is accepted when it exports "tkc_IELib_create" and both its file
// version ("tkc_file_version") and its root object's version text are "8.0.0.2".
#pragma once

#include <string>

#include "codec/tkcodec_api.h"

// Loads on first need; true when the module is loaded and accepted. UseExeFolder: look in the
// codec folder (see above) rather than by bare name.
bool IELibAvailable(bool UseExeFolder = true);
// The root object, loading first if needed; null when no module is accepted.
TIELib* IELib(bool UseExeFolder = true);
// The missing-library message, filled with the expected version.
std::string IELibMissingMessage();
// Raises EIERAWException with IELibMissingMessage().
[[noreturn]] void IELibRaiseMissing();
// Turns a failure status of a module method into an EIEException naming the call.
void IECheckStatus(int32_t Status, const char* What);
// Forgets the loaded module (the root object is destroyed, the module stays mapped) so that the
// next look-up loads again; for tests that switch the codec folder.
void IELibReset();

// Receives the decoder's own messages of the processors that were given a pointer to it (as
// TIELibMessageTarget*) for progress data. It counts from construction to destruction; messages
// whose context is no live target (no progress data, or data of another kind) are dropped.
// DecoderMessage may be called from any thread; destroy the processors that report to a target
// before the target.
class TIELibMessageTarget {
public:
  TIELibMessageTarget();
  virtual ~TIELibMessageTarget();
  TIELibMessageTarget(const TIELibMessageTarget&) = delete;
  TIELibMessageTarget& operator=(const TIELibMessageTarget&) = delete;
  virtual void DecoderMessage(const std::string& Text) = 0;
};
