#include "imageio/iecommon.h"

#include <unistd.h>

#include "imageio/iefformat.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"

bool DoProgress(TProgressRec& Progress, int per) {
  if (Progress.OnProgress) {
    try {
      Progress.OnProgress(Progress.Sender, per);
    } catch (...) {
      // A failing progress handler must not stop the reader or writer.
    }
  }
  return !(Progress.Aborting && *Progress.Aborting);
}

bool DoProgress(TProgressRec& Progress, int per, int& LastVal) {
  if (Progress.OnProgress && per != LastVal) {
    try {
      Progress.OnProgress(Progress.Sender, per);
    } catch (...) {
    }
    LastVal = per;
  }
  return !(Progress.Aborting && *Progress.Aborting);
}

void SafeStreamWrite(TStream& Stream, bool* Aborting, const void* Buffer, int64_t Count) {
  if (Count <= 0) return;
  int64_t written = 0;
  try {
    written = Stream.Write(Buffer, Count);
  } catch (...) {
    written = 0;
  }
  if (written < Count && Aborting) *Aborting = true;
}

std::string TIEFileFormatInfo::GetSuitableExtension() const {
  std::string e = Extensions.substr(0, Extensions.find(';'));
  for (auto& c : e) c = char(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

TIEGlobalSettings::TIEGlobalSettings() : fIOParamDefaults(std::make_unique<TIOParamDefaults>()) {}
TIEGlobalSettings::~TIEGlobalSettings() = default;

TIOParamDefaults& TIEGlobalSettings::IOParamDefaults() { return *fIOParamDefaults; }

TIEGlobalSettings& IEGlobalSettings() {
  static TIEGlobalSettings settings;
  return settings;
}

int64_t IEGetPhysicalMemorySize() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return 0;
  return int64_t(pages) * int64_t(page);
}
