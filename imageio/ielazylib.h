#pragma once
// Shared libraries opened at their first use instead of at program start. A run that never reads
// a TIFF or GIF file or filters in the frequency domain then neither maps those libraries (nor
// what they pull in) nor runs their start-up: on a small conversion their pages are a good part
// of the program's memory.
//
// A library's functions are the members of a class derived from TIELazyLibrary, each bound where
// it is declared; the one instance is made at the first call of IELazyApi:
//
//   struct TTiffApi : TIELazyLibrary {
//     TTiffApi() : TIELazyLibrary("libtiff.so.6") {}
//     TK_LAZY_FUNCTION(Close, TIFFClose);
//   };
//   if (IELazyApi<TTiffApi>().Error().empty()) IELazyApi<TTiffApi>().Close(t);
//
// The library stays loaded for the rest of the process, since its functions are called through
// those pointers.

#include <string>

class TIELazyLibrary {
public:
  // Soname: the file name with its ABI version, as the program would have been linked against.
  explicit TIELazyLibrary(const char* Soname);
  TIELazyLibrary(const TIELazyLibrary&) = delete;
  TIELazyLibrary& operator=(const TIELazyLibrary&) = delete;

  // Empty while the library is open and every bound function was found; otherwise the first
  // failure, in a form that completes "cannot load "FILE": ...".
  const std::string& Error() const { return fError; }

protected:
  // The library's function Name, or null when the library or the function is missing (Error
  // then says which).
  template <class F> F Bind(const char* Name) { return reinterpret_cast<F>(Find(Name)); }

private:
  void* Find(const char* Name);

  void* fHandle = nullptr;
  std::string fSoname, fError;
};

// A member Member pointing at the library's global function Function (only its type is taken from
// the header, so nothing links against the library; Member may carry the function's own name).
#define TK_LAZY_FUNCTION(Member, Function)                                                         \
  decltype(&::Function) Member = Bind<decltype(&::Function)>(#Function)

template <class TApi> const TApi& IELazyApi() {
  static const TApi api;
  return api;
}
