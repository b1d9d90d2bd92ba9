#pragma once
// Shared libraries opened at their first use instead of at program start. A run that never reads
// a TIFF or GIF file or filters in the frequency domain then neither maps those libraries (nor
// what they pull in) nor runs their start-up: on a small conversion their pages are a good part
// of the program's memory.
//
// A library stays loaded for the rest of the process once opened, since its functions are called
// through the pointers bound here.

#include <string>

class TIELazyLibrary {
public:
  // Soname: the file name with its ABI version, as the program would have been linked against.
  explicit TIELazyLibrary(const char* Soname);
  TIELazyLibrary(const TIELazyLibrary&) = delete;
  TIELazyLibrary& operator=(const TIELazyLibrary&) = delete;

  // Fn points at the library's function Name, or is null when the library or the function is
  // missing (Error then says which).
  template <class F> void Bind(F& Fn, const char* Name) { Fn = reinterpret_cast<F>(Find(Name)); }

  // Empty while the library is open and every bound function was found; otherwise the first
  // failure, in a form that completes "cannot load "FILE": ...".
  const std::string& Error() const { return fError; }

private:
  void* Find(const char* Name);

  void* fHandle = nullptr;
  std::string fSoname, fError;
};
