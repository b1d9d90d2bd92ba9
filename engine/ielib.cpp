#include "engine/ielib.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "imageio/iecommon.h"

namespace {

constexpr const char* kLibNames[] = {"tkcodec.so", "tkcodec32.so", "tklib.so", "tklib32.so"};

struct TRootDeleter {
  void operator()(TIELib* p) const { delete p; } // virtual destructor inside the module
};

// Kept in IEGlobalSettings().CodecLibraryState.
struct TIELibState {
  bool Tried[2] = {false, false}; // [0] bare name, [1] codec folder
  bool Accepted = false;
  std::unique_ptr<TIELib, TRootDeleter> Root;
  std::vector<void*> Handles; // modules kept mapped (accepted or of the wrong version)
  std::mutex TargetsLock;     // guards Targets and every delivery of a message
  std::set<const void*> Targets;
};

std::mutex& LoaderLock() {
  static std::mutex m;
  return m;
}

TIELibState& State() {
  auto& s = IEGlobalSettings().CodecLibraryState;
  if (!s) s = std::make_shared<TIELibState>();
  return *static_cast<TIELibState*>(s.get());
}

void Log(const std::string& line) {
  IEGlobalSettings().LibraryLoadingLog.push_back(line);
}

std::string ExeFolder() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return {};
  std::string p(buf, size_t(n));
  auto pos = p.rfind('/');
  return pos == std::string::npos ? std::string() : p.substr(0, pos);
}

// The folder overriding every look-up (settings field, then environment), or empty.
std::string OverrideFolder() {
  const std::string& s = IEGlobalSettings().CodecLibraryPath;
  if (!s.empty()) return s;
  const char* env = std::getenv("TK_CODEC_DIR");
  return env ? std::string(env) : std::string();
}

// The module's message sink: delivered to the target the context names, if it is alive.
void DeliverMessage(void* Context, const char* Text) {
  if (!Context || !Text) return;
  TIELibState& st = State();
  std::lock_guard<std::mutex> g(st.TargetsLock);
  if (st.Targets.count(Context)) static_cast<TIELibMessageTarget*>(Context)->DecoderMessage(Text);
}

// Checks the versions of a loaded module and keeps its root object when they match.
void Accept(TIELibState& st, void* h, tkc_IELib_create_t create) {
  auto fileVersionFn = reinterpret_cast<tkc_file_version_t>(dlsym(h, "tkc_file_version"));
  const char* fv = fileVersionFn ? fileVersionFn() : nullptr;
  std::string fileVersion = fv ? fv : "";
  Log("IELib Version: " + fileVersion);
  st.Handles.push_back(h);
  TIELib* raw = nullptr;
  create(&raw);
  std::unique_ptr<TIELib, TRootDeleter> root(raw);
  Log(root ? "IELib Create: ok" : "IELib Create: FAILED");
  std::string rootVersion;
  if (root) {
    char buf[64] = {};
    if (root->GetVersion(buf, sizeof(buf)) == tkcOK)
      rootVersion.assign(buf, strnlen(buf, sizeof(buf)));
  }
  if (fileVersion != tkcModuleVersion || rootVersion != tkcModuleVersion) {
    Log("Version MISMATCH");
    Log(std::string("IELib Expected Version: ") + tkcModuleVersion);
    Log("IELib File Version: " + fileVersion);
    if (rootVersion != fileVersion) Log("IELib DLL Version: " + rootVersion);
    st.Root.reset();
    st.Accepted = false;
    return; // counts as unavailable
  }
  st.Root = std::move(root);
  st.Accepted = true;
  if (auto setSink = reinterpret_cast<tkc_set_message_sink_t>(dlsym(h, "tkc_set_message_sink")))
    setSink(&DeliverMessage);
}

#ifndef TK_CODEC_INSTALL_RELDIR
#define TK_CODEC_INSTALL_RELDIR "../lib/tarnwick"
#endif

// The folders to look in, in order: the override folder alone when one is set; else the program's
// folder, then the install folder relative to it. Empty entries stand for the bare names.
std::vector<std::string> Folders(bool UseExeFolder) {
  std::string folder = OverrideFolder();
  if (!folder.empty()) return {folder};
  if (!UseExeFolder) return {std::string()};
  folder = ExeFolder();
  if (folder.empty()) return {std::string()};
  return {folder, folder + "/" + TK_CODEC_INSTALL_RELDIR};
}

// Tries the four names in each folder; the first file that loads decides. Called with the lock
// held.
void TryLoad(TIELibState& st, bool UseExeFolder) {
  Log("IELIB INITIALIZATION...");
  for (const std::string& folder : Folders(UseExeFolder)) {
    for (const char* name : kLibNames) {
      std::string path = folder.empty() ? std::string(name) : folder + "/" + name;
      void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      Log(path + ": " + std::to_string(reinterpret_cast<uintptr_t>(h)));
      if (!h) continue;
      auto create = reinterpret_cast<tkc_IELib_create_t>(dlsym(h, "tkc_IELib_create"));
      if (!create) {
        dlclose(h);
        continue;
      }
      Accept(st, h, create);
      return; // the file loaded: it wins, accepted or not
    }
  }
}

TIELibState& Ensure(bool UseExeFolder) {
  TIELibState& st = State();
  int kind = UseExeFolder ? 1 : 0;
  if (!st.Accepted && !st.Tried[kind]) {
    st.Tried[kind] = true;
    TryLoad(st, UseExeFolder);
  }
  return st;
}

} // namespace

bool IELibAvailable(bool UseExeFolder) {
  std::lock_guard<std::mutex> g(LoaderLock());
  return Ensure(UseExeFolder).Accepted;
}

TIELib* IELib(bool UseExeFolder) {
  std::lock_guard<std::mutex> g(LoaderLock());
  TIELibState& st = Ensure(UseExeFolder);
  return st.Accepted ? st.Root.get() : nullptr;
}

std::string IELibMissingMessage() {
  return std::string(
             "A required library file (tkcodec.so, tkcodec32.so, tklib.so or tklib32.so) was not "
             "found, or is outdated (Version expected: ") +
         tkcModuleVersion + ")";
}

void IELibRaiseMissing() {
  throw EIERAWException(IELibMissingMessage());
}

void IECheckStatus(int32_t Status, const char* What) {
  if (Status != tkcOK)
    throw EIEException(std::string("Codec library call failed: ") + What + " (status " +
                       std::to_string(Status) + ")");
}

void IELibReset() {
  std::lock_guard<std::mutex> g(LoaderLock());
  TIELibState& st = State();
  st.Root.reset();
  st.Accepted = false;
  st.Tried[0] = st.Tried[1] = false;
}

TIELibMessageTarget::TIELibMessageTarget() {
  TIELibState* state = nullptr;
  {
    std::lock_guard<std::mutex> g(LoaderLock()); // the state is made on first need
    state = &State();
  }
  TIELibState& st = *state;
  std::lock_guard<std::mutex> g(st.TargetsLock);
  st.Targets.insert(static_cast<const void*>(this));
}

TIELibMessageTarget::~TIELibMessageTarget() {
  TIELibState& st = State();
  std::lock_guard<std::mutex> g(st.TargetsLock);
  st.Targets.erase(static_cast<const void*>(this));
}
