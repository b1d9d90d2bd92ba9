// Test helpers of the input/output tests: switch the codec module on and off for one test.
#pragma once

#include <string>

#include "engine/ieengine.h"
#include "engine/ielib.h"
#include "imageio/iecommon.h"
#include "raw/ierawread.h"
#include "tktest.h"

namespace iotest {

// The folder of the built module (beside the test programs).
inline std::string ModuleDir() {
  return tktest::BinaryDir() + "/bin";
}

// Points the module loader at Folder for the life of the object and forgets resolved engines,
// so that the next operation resolves again. Restores the default look-up afterwards.
class TCodecFolder {
public:
  explicit TCodecFolder(const std::string& Folder) { Set(Folder); }
  ~TCodecFolder() { Set(std::string()); }
  TCodecFolder(const TCodecFolder&) = delete;
  TCodecFolder& operator=(const TCodecFolder&) = delete;

private:
  static void Set(const std::string& Folder) {
    IEGlobalSettings().CodecLibraryPath = Folder;
    IEGlobalSettings().LibraryLoadingLog.clear();
    IELibReset();
    SetImagingEngines(ieenAuto, ieenAuto, ieenAuto, ieenAuto);
  }
};

// The module present / absent for one test.
class TModulePresent : public TCodecFolder {
public:
  TModulePresent() : TCodecFolder(ModuleDir()) {}
};
class TModuleAbsent {
public:
  TModuleAbsent() : fFolder(fEmpty.Path()) {}

private:
  tktest::TempDir fEmpty;
  TCodecFolder fFolder;
};

} // namespace iotest
