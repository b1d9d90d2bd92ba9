// Binds an input/output component to a viewer: TImageIO reaches the viewer's buffer through this
// link, and loads tell the viewer to rebuild its display.
#pragma once

#include "component/imageio.h"
#include "platform/iedisplaysink.h"

class TIEViewIOLink : public TIEAttachedViewer {
public:
  explicit TIEViewIOLink(TIEDisplaySink* Sink) : fSink(Sink) {}
  TIEBitmap* ViewerBitmap() override { return fSink->SinkBitmap(); }
  void ViewerWorkEnd(TIEIOWorkType) override { fSink->SinkImageChanged(); }
  void ViewerUpdate() override { fSink->SinkImageChanged(); }

private:
  TIEDisplaySink* fSink;
};
