// The viewer seen from the processing component: a Qt-free interface that the desktop viewer
// implements, plus the selection mask it keeps. TImageProc reaches the picture only through
// this interface (current buffer, selection, layers, repaint and change notifications).
//
// TIEBasicView is a complete implementation without any display: the converter's operation
// runner uses it to select a rectangle before a crop, and the tests use it as their viewer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "imageio/iebitmap.h"

// Selection mask covering the whole image: 1 bit per pixel (in or out, most significant bit
// first, like ie1g) or 8 bits per pixel (a weight 0..255). fX1..fY2 is the inclusive bounding
// box of the set pixels; the mask is empty when no pixel is set (then fX2 < fX1).
class TIEMask {
public:
  TIEMask() = default;
  // Sizes the mask and clears it. BitsPerPixel is 1 or 8 (anything else is taken as 1).
  void AllocateBits(int Width, int Height, int BitsPerPixel = 1);
  int Width() const { return fWidth; }
  int Height() const { return fHeight; }
  int BitsPerPixel() const { return fBitsPerPixel; }
  int64_t RowLen() const { return fRowLen; }
  bool IsEmpty() const { return fX2 < fX1 || fY2 < fY1; }
  // Removes every pixel (keeps the size).
  void Empty();
  // Sets (Value != 0) or clears one pixel; for 8-bit masks Value is the weight.
  void SetPixel(int x, int y, int Value);
  int GetPixel(int x, int y) const;
  // Sets the inclusive rectangle with the given value (clipped to the mask).
  void SelectRectangle(int x1, int y1, int x2, int y2, int Value = 255);
  // Recomputes the bounding box from the pixels (after clearing pixels).
  void SyncRect();
  uint8_t* ScanLine(int Row) { return fBits.data() + Row * fRowLen; }
  const uint8_t* ScanLine(int Row) const { return fBits.data() + Row * fRowLen; }

  int32_t fX1 = 0, fY1 = 0, fX2 = -1, fY2 = -1;

private:
  void Grow(int x1, int y1, int x2, int y2);
  std::vector<uint8_t> fBits;
  int fWidth = 0, fHeight = 0, fBitsPerPixel = 1;
  int64_t fRowLen = 0;
};

// The viewer interface. The base class keeps the registrations of the components attached to
// the viewer; an implementation calls NotifyBitmapChanged when it replaces its buffer object,
// and the base destructor tells every registered component that the viewer is gone.
class TIEView {
public:
  using THandle = int;
  TIEView() = default;
  virtual ~TIEView();
  TIEView(const TIEView&) = delete;
  TIEView& operator=(const TIEView&) = delete;

  // The buffer the viewer shows (the current layer's), or null.
  virtual TIEBitmap* IEBitmap() = 0;
  // True when the current buffer holds a usable image.
  virtual bool IsValidBitmap() {
    TIEBitmap* b = IEBitmap();
    return b != nullptr && !b->IsEmpty();
  }
  // Blocks until the viewer has finished producing its image (nothing to wait for by default).
  virtual void WaitImageReady() {}

  // Selection.
  virtual bool Selected() = 0;
  virtual TIEMask* SelectionMask() = 0;
  virtual void Deselect() = 0;

  // Layers: index of the current layer, their count and the buffer of a layer.
  virtual int LayersCurrent() { return 0; }
  virtual int LayersCount() { return 1; }
  virtual TIEBitmap* LayerBitmap(int Index) { return Index == 0 ? IEBitmap() : nullptr; }

  virtual TColor Background() = 0;

  // Notifications: Update repaints after the pixels were edited; ImageChange tells that the
  // image changed (its size or format may differ: display caches must be rebuilt).
  virtual void Update() {}
  virtual void ImageChange() {}
  virtual void SetProgressTask(TIETask) {}
  // Canvas lock held while a modal preview dialog is open.
  virtual void LockPaint() {}
  virtual void UnlockPaint() {}

  // Registration of "buffer object replaced" callbacks and of "viewer destroyed" callbacks.
  THandle RegisterBitmapChangeEvent(std::function<void()> Handler);
  void RemoveBitmapChangeEvent(THandle Handle);
  THandle RegisterFreeNotification(std::function<void()> Handler);
  void RemoveFreeNotification(THandle Handle);

protected:
  // Call after replacing the buffer object returned by IEBitmap.
  void NotifyBitmapChanged();

private:
  THandle fNextHandle = 1;
  std::map<THandle, std::function<void()>> fBitmapChangeHandlers;
  std::map<THandle, std::function<void()>> fFreeHandlers;
};

// A viewer without display: it owns one buffer and a selection mask of the image's size.
class TIEBasicView : public TIEView {
public:
  TIEBasicView();
  // Shows a buffer that the caller owns (it must outlive the view).
  explicit TIEBasicView(TIEBitmap* External);
  ~TIEBasicView() override;

  TIEBitmap* IEBitmap() override { return fExternal ? fExternal : fBitmap.get(); }
  bool Selected() override { return fSelected; }
  TIEMask* SelectionMask() override;
  void Deselect() override;
  TColor Background() override { return fBackground; }
  void Update() override { ++UpdateCount; }
  void ImageChange() override { ++ImageChangeCount; }
  void SetProgressTask(TIETask Task) override { ProgressTask = Task; }
  int LayersCurrent() override { return fLayersCurrent; }
  int LayersCount() override { return int(fLayers.size()) + 1; }
  TIEBitmap* LayerBitmap(int Index) override;

  // Selects the inclusive rectangle x1..x2, y1..y2 (clipped); Add keeps the former selection.
  void SelectRect(int x1, int y1, int x2, int y2, bool Add = false);
  // Replaces the buffer object (registered components follow it).
  void ReplaceBitmap(std::unique_ptr<TIEBitmap> Bitmap);
  // Adds a layer buffer (layer 0 is the main buffer) and makes it current when asked.
  TIEBitmap* AddLayer(bool MakeCurrent);
  void SetLayersCurrent(int Index) { fLayersCurrent = Index; }

  TColor fBackground = clBlack;
  int UpdateCount = 0;
  int ImageChangeCount = 0;
  TIETask ProgressTask = ietUnknown;

private:
  std::unique_ptr<TIEBitmap> fBitmap;
  TIEBitmap* fExternal = nullptr;
  std::vector<std::unique_ptr<TIEBitmap>> fLayers;
  int fLayersCurrent = 0;
  TIEMask fMask;
  bool fSelected = false;
};
