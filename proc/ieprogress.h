// Progress reporting shared by the adjustment routines: a value reaches the handler only when
// a handler is assigned and the value differs from the last one passed.
#pragma once

#include "imageio/iecommon.h"

class TIEProcProgress {
public:
  TIEProcProgress(const TIEProgressEvent& Handler, void* Sender)
      : fHandler(Handler), fSender(Sender) {}
  void operator()(int per) {
    if (!fHandler || per == fLast) return;
    fLast = per;
    try {
      fHandler(fSender, per);
    } catch (...) {
      // A failing progress handler must not stop the operation.
    }
  }
  bool Active() const { return bool(fHandler); }

private:
  const TIEProgressEvent& fHandler;
  void* fSender;
  int fLast = -1;
};
