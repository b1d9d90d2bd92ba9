/*
 * Keeps a selection mask as rows of 1-bit or 8-bit values plus a bounding rectangle fX1..fX2,
 * fY1..fY2 (inclusive). Setting pixels widens that rectangle through Grow, and clearing a
 * rectangle rebuilds it with SyncRect. TIEView stores callbacks in maps keyed by handles from one
 * counter, and calls them from a copy of the map. TIEBasicView either owns its bitmap or points at
 * an external one, resizes its mask to that bitmap on demand, and numbers its layers from 1, with
 * index 0 meaning the base bitmap.
 */
#include "proc/ieview.h"

#include <algorithm>

// ---- TIEMask ----------------------------------------------------------------------------------

void TIEMask::AllocateBits(int Width, int Height, int BitsPerPixel) {
  // Negative sizes become 0, and any depth other than 8 becomes 1 bit.
  fWidth = std::max(0, Width);
  fHeight = std::max(0, Height);
  fBitsPerPixel = BitsPerPixel == 8 ? 8 : 1;
  // A 1-bit row rounds up to whole bytes: width 10 gives 2 bytes.
  fRowLen = fBitsPerPixel == 8 ? fWidth : (fWidth + 7) / 8;
  fBits.assign(size_t(fRowLen) * size_t(fHeight), 0);
  Empty();
}

void TIEMask::Empty() {
  std::fill(fBits.begin(), fBits.end(), uint8_t(0));
  fX1 = fY1 = 0;
  // fX2 = -1 below fX1 = 0 serves as the no-rectangle state.
  fX2 = fY2 = -1;
}

void TIEMask::Grow(int x1, int y1, int x2, int y2) {
  if (IsEmpty()) {
    // The first growth replaces the rectangle. Merging with 0..-1 would wrongly pull in column and
    // row 0.
    fX1 = x1, fY1 = y1, fX2 = x2, fY2 = y2;
    return;
  }
  fX1 = std::min(fX1, x1);
  fY1 = std::min(fY1, y1);
  fX2 = std::max(fX2, x2);
  fY2 = std::max(fY2, y2);
}

void TIEMask::SetPixel(int x, int y, int Value) {
  if (x < 0 || y < 0 || x >= fWidth || y >= fHeight) return;
  uint8_t* row = ScanLine(y);
  if (fBitsPerPixel == 8) {
    // 8-bit values are clamped: 300 is stored as 255 and -5 as 0.
    row[x] = uint8_t(std::clamp(Value, 0, 255));
  } else if (Value) {
    row[x >> 3] |= uint8_t(0x80 >> (x & 7));
  } else {
    row[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
  }
  // Clearing a pixel never shrinks the rectangle; only SyncRect recomputes it.
  if (Value) Grow(x, y, x, y);
}

int TIEMask::GetPixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= fWidth || y >= fHeight) return 0;
  const uint8_t* row = ScanLine(y);
  if (fBitsPerPixel == 8) return row[x];
  return (row[x >> 3] & (0x80 >> (x & 7))) ? 1 : 0;
}

void TIEMask::SelectRectangle(int x1, int y1, int x2, int y2, int Value) {
  // Corners may come in any order. Both ends are included, and the range is clipped to the mask.
  if (x1 > x2) std::swap(x1, x2);
  if (y1 > y2) std::swap(y1, y2);
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, fWidth - 1);
  y2 = std::min(y2, fHeight - 1);
  if (x1 > x2 || y1 > y2) return;
  for (int y = y1; y <= y2; ++y) {
    uint8_t* row = ScanLine(y);
    if (fBitsPerPixel == 8) {
      std::fill(row + x1, row + x2 + 1, uint8_t(std::clamp(Value, 0, 255)));
    } else {
      for (int x = x1; x <= x2; ++x) {
        if (Value)
          row[x >> 3] |= uint8_t(0x80 >> (x & 7));
        else
          row[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
      }
    }
  }
  // Clearing may remove the pixels at the rectangle's edge, so the whole mask is rescanned instead
  // of grown.
  if (Value)
    Grow(x1, y1, x2, y2);
  else
    SyncRect();
}

void TIEMask::SyncRect() {
  fX1 = fY1 = 0;
  fX2 = fY2 = -1;
  for (int y = 0; y < fHeight; ++y) {
    const uint8_t* row = ScanLine(y);
    // Rows of all-zero bytes are skipped without per-pixel lookups.
    if (std::all_of(row, row + fRowLen, [](uint8_t v) { return v == 0; })) continue;
    for (int x = 0; x < fWidth; ++x)
      if (GetPixel(x, y)) Grow(x, y, x, y);
  }
}

// ---- TIEView ----------------------------------------------------------------------------------

TIEView::~TIEView() {
  // Handlers may remove themselves while being called: work on a copy.
  auto handlers = fFreeHandlers;
  // Iterating a copy lets a handler unregister itself during the call.
  for (auto& [h, f] : handlers)
    if (f) f();
}

TIEView::THandle TIEView::RegisterBitmapChangeEvent(std::function<void()> Handler) {
  // Both handler maps take handles from the same counter, so a handle is unique across them.
  THandle h = fNextHandle++;
  fBitmapChangeHandlers[h] = std::move(Handler);
  return h;
}

void TIEView::RemoveBitmapChangeEvent(THandle Handle) {
  fBitmapChangeHandlers.erase(Handle);
}

TIEView::THandle TIEView::RegisterFreeNotification(std::function<void()> Handler) {
  THandle h = fNextHandle++;
  fFreeHandlers[h] = std::move(Handler);
  return h;
}

void TIEView::RemoveFreeNotification(THandle Handle) {
  fFreeHandlers.erase(Handle);
}

void TIEView::NotifyBitmapChanged() {
  auto handlers = fBitmapChangeHandlers;
  for (auto& [h, f] : handlers)
    if (f) f();
}

// ---- TIEBasicView -----------------------------------------------------------------------------

TIEBasicView::TIEBasicView() : fBitmap(std::make_unique<TIEBitmap>()) {}
// The external bitmap is not owned, and fBitmap stays empty.
TIEBasicView::TIEBasicView(TIEBitmap* External) : fExternal(External) {}
TIEBasicView::~TIEBasicView() = default;

TIEMask* TIEBasicView::SelectionMask() {
  TIEBitmap* b = IEBitmap();
  // A size mismatch reallocates the mask, which drops the selection.
  if (b && (fMask.Width() != b->Width() || fMask.Height() != b->Height())) {
    fMask.AllocateBits(b->Width(), b->Height(), 1);
    fSelected = false;
  }
  return &fMask;
}

void TIEBasicView::Deselect() {
  fSelected = false;
  fMask.Empty();
}

void TIEBasicView::SelectRect(int x1, int y1, int x2, int y2, bool Add) {
  TIEMask* m = SelectionMask();
  if (!Add) m->Empty();
  m->SelectRectangle(x1, y1, x2, y2, 1);
  // Whether anything is selected comes from the mask after the change.
  fSelected = !m->IsEmpty();
}

void TIEBasicView::ReplaceBitmap(std::unique_ptr<TIEBitmap> Bitmap) {
  fBitmap = std::move(Bitmap);
  // Clearing the external pointer makes the newly owned bitmap the one in use, and listeners are
  // then told.
  fExternal = nullptr;
  NotifyBitmapChanged();
}

TIEBitmap* TIEBasicView::AddLayer(bool MakeCurrent) {
  fLayers.push_back(std::make_unique<TIEBitmap>());
  // The stored index equals the new size, which is the layer's 1-based number as used by
  // LayerBitmap.
  if (MakeCurrent) fLayersCurrent = int(fLayers.size());
  return fLayers.back().get();
}

TIEBitmap* TIEBasicView::LayerBitmap(int Index) {
  if (Index == 0) return IEBitmap();
  // Numbers 1..size map to fLayers[Index - 1]; any other index gives null.
  if (Index > 0 && Index <= int(fLayers.size())) return fLayers[size_t(Index - 1)].get();
  return nullptr;
}
