#include "imageio/ielazylib.h"

#include <dlfcn.h>

TIELazyLibrary::TIELazyLibrary(const char* Soname) : fSoname(Soname) {
  // Local binding: the library's symbols do not take part in resolving anyone else's.
  fHandle = dlopen(Soname, RTLD_NOW | RTLD_LOCAL);
  if (!fHandle) {
    const char* e = dlerror();
    fError =
        "the library " + fSoname + " cannot be opened" + (e ? std::string(" (") + e + ")" : "");
  }
}

void* TIELazyLibrary::Find(const char* Name) {
  if (!fHandle) return nullptr;
  dlerror();
  void* p = dlsym(fHandle, Name);
  if (!p && fError.empty()) fError = "the library " + fSoname + " has no function " + Name;
  return p;
}
