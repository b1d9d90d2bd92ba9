/*
 * Implements the shared helpers declared in iecommon.h: progress callbacks that never let a
 * handler's exception escape, a stream write that turns short or failing writes into the abort
 * flag, and first-reason-wins failure reporting. It also holds the process-wide settings singleton
 * and resolves the memory policy (explicit limit, else half of physical memory) used by the image
 * size checks. UTF-8 and wide text conversion with U+FFFD replacement and the processor count from
 * the affinity mask complete it.
 */
#include "imageio/iecommon.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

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
  // With no abort flag attached the operation can never be aborted, so the result is true.
  return !(Progress.Aborting && *Progress.Aborting);
}

bool DoProgress(TProgressRec& Progress, int per, int& LastVal) {
  if (Progress.OnProgress && per != LastVal) {
    try {
      Progress.OnProgress(Progress.Sender, per);
    } catch (...) {
    }
    // LastVal changes only when a handler exists, so without one it keeps its old value and a
    // later handler still gets the next percentage.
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
    // A throwing stream counts as zero bytes written and so raises the abort flag below.
    written = 0;
  }
  if (written < Count && Aborting) *Aborting = true;
}

void IESetFailure(TProgressRec& Progress, const std::string& Reason) {
  if (Progress.Aborting) *Progress.Aborting = true;
  // The first reason wins: later failures only set the flag, and a null Reason pointer is skipped.
  if (Progress.Reason && Progress.Reason->empty()) *Progress.Reason = Reason;
}

std::string TIEFileFormatInfo::GetSuitableExtension() const {
  // With no ';' find returns npos and substr takes the whole list; the result is lowercased, so
  // "JPG;JPEG" gives "jpg".
  std::string e = Extensions.substr(0, Extensions.find(';'));
  for (auto& c : e) c = char(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

TIEGlobalSettings::TIEGlobalSettings() : fIOParamDefaults(std::make_unique<TIOParamDefaults>()) {}
TIEGlobalSettings::~TIEGlobalSettings() = default;

TIOParamDefaults& TIEGlobalSettings::IOParamDefaults() {
  return *fIOParamDefaults;
}

TIEGlobalSettings& IEGlobalSettings() {
  // Created on the first call and shared for the rest of the process.
  static TIEGlobalSettings settings;
  return settings;
}

int64_t IEGetPhysicalMemorySize() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return 0;
  return int64_t(pages) * int64_t(page);
}

// ---- UTF-8 ------------------------------------------------------------------------------------

std::wstring IEUtf8ToWide(const std::string& s, bool* Valid) {
  // Indexed by sequence length; a decoded value below its entry is an overlong form.
  static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000}; // shortest form per length
  std::wstring out;
  out.reserve(s.size());
  bool valid = true;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    uint32_t cp = 0;
    size_t len = 0;
    if (c < 0x80)
      cp = c, len = 1;
    else if ((c & 0xE0) == 0xC0)
      cp = c & 0x1Fu, len = 2;
    else if ((c & 0xF0) == 0xE0)
      cp = c & 0x0Fu, len = 3;
    else if ((c & 0xF8) == 0xF0)
      cp = c & 0x07u, len = 4;
    // A lead byte that is not a valid start, or a sequence running past the end of the string,
    // fails at once.
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      ok = (p[i + k] & 0xC0) == 0x80;
      cp = (cp << 6) | (p[i + k] & 0x3Fu);
    }
    // Overlong example: C0 80 decodes to 0, below kMin[2] = 0x80, so C0 becomes U+FFFD and 80 is
    // then read alone as a stray continuation, giving a second U+FFFD.
    ok = ok && cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (!ok) {
      // the byte that does not start a well-formed sequence stands for one replacement character;
      // what follows it is read again
      valid = false;
      cp = 0xFFFD;
      len = 1;
    }
    out.push_back(wchar_t(cp));
    i += len;
  }
  if (Valid) *Valid = valid;
  return out;
}

std::string IEWideToUtf8(const std::wstring& s) {
  std::string out;
  out.reserve(s.size());
  for (wchar_t wc : s) {
    uint32_t c = uint32_t(wc);
    // Encoding example: U+20AC is below 0x10000 and becomes E2 82 AC.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD; // no such character
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (c < 0x800) {
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(char(0xE0 | (c >> 12)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (c >> 18)));
      out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

int64_t IEImageMemoryLimit() {
  const int64_t set = IEGlobalSettings().ImageMemoryLimit;
  if (set > 0) return set;
  const int64_t phys = IEGetPhysicalMemorySize();
  // Without an explicit limit, 16 GiB of physical memory gives 8 GiB; when memory size is unknown
  // the limit is 2^31 bytes.
  return phys > 0 ? phys / 2 : int64_t(1) << 31;
}

std::string IESizeText(int64_t Width, int64_t Height) {
  return std::to_string(Width) + "\u00d7" + std::to_string(Height);
}

// Pixel counts are computed in double, so huge claimed sizes cannot overflow; with 100 pixels per
// byte and 1000 data bytes at most 362144 pixels pass, so a 1000×1000 claim is refused.
std::string IECheckDataSize(int64_t Width, int64_t Height, int64_t DataBytes,
                            double MaxPixelsPerByte) {
  // A few hundred thousand pixels are allowed whatever the data, so that tiny flat images load.
  if (DataBytes >= 0 && MaxPixelsPerByte > 0 &&
      double(Width) * double(Height) > MaxPixelsPerByte * double(DataBytes) + 262144.0)
    return "image size " + IESizeText(Width, Height) + " beyond the data (" +
           std::to_string(DataBytes) + " bytes)";
  return std::string();
}

std::string IECheckImageSize(int64_t Width, int64_t Height, int BitsPerPixel, int64_t DataBytes,
                             double MaxPixelsPerByte) {
  if (Width <= 0 || Height <= 0) return "invalid image size: " + IESizeText(Width, Height);
  std::string r = IECheckDataSize(Width, Height, DataBytes, MaxPixelsPerByte);
  if (!r.empty()) return r;
  const double pixels = double(Width) * double(Height);
  // Bits per pixel below 1 count as 1, so the byte estimate is never zero for a positive size.
  const double bytes = pixels * std::max(1, BitsPerPixel) / 8.0;
  // A 70000×70000 claim is 4.9e9 pixels, above the 2^31 pixel cap, and is refused whatever the
  // memory.
  if (pixels > double(IEMaxImagePixels) || bytes > double(IEImageMemoryLimit()))
    return "image too large: " + IESizeText(Width, Height);
  return std::string();
}

int IEProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts only the processors this process may use; if it cannot be read,
  // hardware_concurrency is used, and its 0 for unknown is raised to 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return int(std::max(1u, std::thread::hardware_concurrency()));
}
