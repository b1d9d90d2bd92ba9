// What the input/output side needs of a viewer, without any Qt or processing types: the buffer to
// load into and the notifications around a load. TIEImageView implements it; TIEViewIOLink
// (ieioview.h) turns it into the input/output component's viewer interface.
#pragma once

class TIEBitmap;

class TIEDisplaySink {
public:
  virtual ~TIEDisplaySink() = default;
  virtual TIEBitmap* SinkBitmap() = 0;
  // The buffer's pixels or size changed: rebuild display caches and repaint.
  virtual void SinkImageChanged() = 0;
};
