/*
 * Runs image operations on the viewer's current buffer, or on a buffer it owns when no viewer is
 * attached, and keeps undo snapshots and an optional preview dialog. Most operations go through
 * RunOperation. BeginImageProcessing checks the buffer, saves an undo copy when AutoUndo is set
 * and converts the buffer to an allowed format. When the viewer has a non-empty selection, it also
 * copies the selection's bounding box into fROI. The algorithm runs on that cut-out, and
 * EndImageProcessing merges it back through the mask. TIEUndoStore holds entries as two
 * index-aligned lists (bitmap copy and info), newest last, and the viewer callbacks keep fIEBitmap
 * following the viewer's buffer.
 */
#include "proc/imageproc.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "proc/ieproc.h"

namespace {

// Undo captions (texts of the message table; never shown by the program).
const char* const IEMsg_AutoEnhance = "Auto enhance";
const char* const IEMsg_AutoSharpen = "Auto sharpen";
const char* const IEMsg_AdjustGainOffset = "Adjust gain/offset";
const char* const IEMsg_HistAutoEqualize = "Histogram auto equalize";
const char* const IEMsg_WhiteBalance = "White balance";
const char* const IEMsg_Negative = "Negative";
const char* const IEMsg_CropToSelection = "Crop to selection";

// Copies a w x h rectangle of pixels between two buffers of the same pixel format.
void CopyRect(const TIEBitmap& Src, int sx, int sy, TIEBitmap& Dst, int dx, int dy, int w, int h) {
  // Nothing is clipped here: the caller must pass rectangles that lie inside both buffers, and
  // both buffers must share the source's pixel format.
  if (w <= 0 || h <= 0) return;
  // 1-bit rows are copied bit by bit because the source and destination offsets need not fall on
  // byte boundaries.
  if (Src.PixelFormat() == ie1g) {
    for (int y = 0; y < h; ++y) {
      const uint8_t* s = Src.GetScanLine(sy + y);
      uint8_t* d = Dst.GetScanLine(dy + y);
      for (int x = 0; x < w; ++x) {
        const int xs = sx + x, xd = dx + x;
        const uint8_t bit = uint8_t(0x80 >> (xd & 7));
        if (s[xs >> 3] & (0x80 >> (xs & 7)))
          d[xd >> 3] |= bit;
        else
          d[xd >> 3] &= uint8_t(~bit);
      }
    }
    return;
  }
  // Every other format is byte-aligned per pixel, so each row is one memcpy of w *
  // bytes-per-pixel.
  const int bpp = Src.BitCount() / 8;
  for (int y = 0; y < h; ++y)
    std::memcpy(Dst.GetScanLine(dy + y) + int64_t(dx) * bpp,
                Src.GetScanLine(sy + y) + int64_t(sx) * bpp, size_t(w) * size_t(bpp));
}

// Weighted mix of one 8-bit value: weight 0 keeps d, 255 gives s.
inline uint8_t Mix8(int s, int d, int m) {
  // Rounds to nearest: s=200, d=100, m=128 gives (25500 + 12800 + 127) / 255 = 150.
  return uint8_t((d * 255 + (s - d) * m + 127) / 255);
}
inline uint16_t Mix16(int64_t s, int64_t d, int64_t m) {
  // Same formula on 16-bit channel values; the 64-bit arithmetic keeps (s - d) * m from
  // overflowing.
  return uint16_t((d * 255 + (s - d) * m + 127) / 255);
}

// Merges the pixel at (sx of Src row s) into (dx of Dst row d) through a mask value.
void MergePixel(TIEPixelFormat pf, int bpp, const uint8_t* s, int sx, uint8_t* d, int dx,
                int MaskBits, int m) {
  // A weight of 0 means the pixel is outside the selection, so the destination is left unchanged.
  if (m == 0) return;
  // A 1-bit pixel cannot be partly mixed: any non-zero weight copies the source bit.
  if (pf == ie1g) {
    const uint8_t bit = uint8_t(0x80 >> (dx & 7));
    if (s[sx >> 3] & (0x80 >> (sx & 7)))
      d[dx >> 3] |= bit;
    else
      d[dx >> 3] &= uint8_t(~bit);
    return;
  }
  const uint8_t* sp = s + int64_t(sx) * bpp;
  uint8_t* dp = d + int64_t(dx) * bpp;
  // A 1-bit mask only ever yields weights 0 or 1, so a set bit means a full copy, the same as
  // weight 255.
  if (MaskBits == 1 || m >= 255) {
    std::memcpy(dp, sp, size_t(bpp));
    return;
  }
  switch (pf) {
  // For the 16-bit formats, bpp / 2 is the number of 16-bit channels (1 for ie16g, 3 for ie48RGB),
  // each mixed with Mix16.
  case ie16g:
  case ie48RGB: {
    const uint16_t* s16 = reinterpret_cast<const uint16_t*>(sp);
    uint16_t* d16 = reinterpret_cast<uint16_t*>(dp);
    for (int c = 0; c < bpp / 2; ++c) d16[c] = Mix16(s16[c], d16[c], m);
    break;
  }
  case ie32f: {
    float sv, dv;
    std::memcpy(&sv, sp, 4);
    std::memcpy(&dv, dp, 4);
    // Float pixels are mixed without rounding, using weight / 255 as the fraction.
    dv = dv + (sv - dv) * float(m) / 255.0f;
    std::memcpy(dp, &dv, 4);
    break;
  }
  case ieCIELab:
    std::memcpy(dp, sp, size_t(bpp)); // signed components: no partial mix
    break;
  default:
    // All remaining formats are treated as 8-bit channels, with bpp channels per pixel.
    for (int c = 0; c < bpp; ++c) dp[c] = Mix8(sp[c], dp[c], m);
  }
}

// Merges Src (placed at the mask's bounding box origin) into Dst through the mask.
void MergeThroughMask(TIEBitmap& Src, TIEBitmap& Dst, const TIEMask& Mask) {
  const TIEPixelFormat pf = Dst.PixelFormat();
  // A buffer of a different format is ignored silently, so nothing is merged.
  if (Src.PixelFormat() != pf) return;
  const int bpp = Dst.BitCount() / 8;
  // The right edge is the tightest of four limits: the mask box, the destination, the source
  // placed at fX1, and the mask's own width. This keeps every read and write in range.
  const int x2 =
      std::min({Mask.fX2, Dst.Width() - 1, Mask.fX1 + Src.Width() - 1, Mask.Width() - 1});
  const int y2 =
      std::min({Mask.fY2, Dst.Height() - 1, Mask.fY1 + Src.Height() - 1, Mask.Height() - 1});
  const int x1 = std::max(Mask.fX1, 0), y1 = std::max(Mask.fY1, 0);
  for (int y = y1; y <= y2; ++y) {
    // Source row and column are offsets from the mask box origin, because the source holds only
    // the cut-out.
    const uint8_t* s = Src.GetScanLine(y - Mask.fY1);
    uint8_t* d = Dst.GetScanLine(y);
    const uint8_t* mr = Mask.ScanLine(y);
    for (int x = x1; x <= x2; ++x) {
      // For 1-bit masks the bit is read most significant first, so x=9 reads bit 6 of byte 1.
      const int m = Mask.BitsPerPixel() == 8 ? mr[x] : ((mr[x >> 3] >> (7 - (x & 7))) & 1);
      MergePixel(pf, bpp, s, x - Mask.fX1, d, x, Mask.BitsPerPixel(), m);
    }
  }
  // The alpha plane is merged with the same mask, but only when SyncFull on the source alpha
  // returns false.
  if (Src.HasAlphaChannel()) {
    TIEBitmap* sa = Src.AlphaChannel();
    if (!sa->SyncFull()) {
      TIEBitmap* da = Dst.AlphaChannel();
      for (int y = y1; y <= y2; ++y) {
        const uint8_t* s = sa->GetScanLine(y - Mask.fY1);
        uint8_t* d = da->GetScanLine(y);
        const uint8_t* mr = Mask.ScanLine(y);
        for (int x = x1; x <= x2; ++x) {
          const int m = Mask.BitsPerPixel() == 8 ? mr[x] : ((mr[x >> 3] >> (7 - (x & 7))) & 1);
          MergePixel(ie8g, 1, s, x - Mask.fX1, d, x, Mask.BitsPerPixel(), m);
        }
      }
      // The destination alpha is re-synced after its pixels change.
      da->SyncFull();
    }
  }
}

TColor ResolveColor(TColor c) {
  // System colours (high byte set) resolve to the stand-in's button face.
  if (c & 0xFF000000u) return 0xF0F0F0;
  return c;
}

} // namespace

// ---- TIEUndoStore -------------------------------------------------------------------------------

void TIEUndoStore::Add(std::unique_ptr<TIEBitmap> Obj, TIEUndoSource Source, int32_t MViewIndex,
                       int32_t Operation) {
  // The object and its info are appended together, so index i in both lists always describes the
  // same entry.
  fObjectList.push_back(std::move(Obj));
  TIEUndoStoreInfo info;
  info.Source = Source;
  info.MViewIndex = MViewIndex;
  info.Operation = Operation;
  fInfoList.push_back(std::move(info));
}

// An out-of-range index is ignored; the second parameter is unused.
void TIEUndoStore::ClearAt(int Index, bool) {
  if (!Valid(Index)) return;
  fObjectList.erase(fObjectList.begin() + Index);
  fInfoList.erase(fInfoList.begin() + Index);
}

void TIEUndoStore::ClearAll() {
  fObjectList.clear();
  fInfoList.clear();
}

// The bitmap is moved out first, so the ClearAt that follows erases only an empty slot and the
// info.
std::unique_ptr<TIEBitmap> TIEUndoStore::Extract(int Index) {
  if (!Valid(Index)) return nullptr;
  auto obj = std::move(fObjectList[size_t(Index)]);
  ClearAt(Index);
  return obj;
}

// Each getter and setter below ignores an invalid index; the getters then return a neutral value
// (null, empty caption, ieuUnknown, 0 or -1).
TIEBitmap* TIEUndoStore::GetObject(int Index) const {
  return Valid(Index) ? fObjectList[size_t(Index)].get() : nullptr;
}
std::string TIEUndoStore::GetCaption(int Index) const {
  return Valid(Index) ? fInfoList[size_t(Index)].Caption : std::string();
}
TIEUndoSource TIEUndoStore::GetSource(int Index) const {
  return Valid(Index) ? fInfoList[size_t(Index)].Source : ieuUnknown;
}
int32_t TIEUndoStore::GetOperation(int Index) const {
  return Valid(Index) ? fInfoList[size_t(Index)].Operation : 0;
}
int32_t TIEUndoStore::GetMViewIndex(int Index) const {
  return Valid(Index) ? fInfoList[size_t(Index)].MViewIndex : -1;
}
int32_t TIEUndoStore::GetLayerIndex(int Index) const {
  return Valid(Index) ? fInfoList[size_t(Index)].LayerIndex : -1;
}
void TIEUndoStore::SetCaption(int Index, const std::string& v) {
  if (Valid(Index)) fInfoList[size_t(Index)].Caption = v;
}
void TIEUndoStore::SetSource(int Index, TIEUndoSource v) {
  if (Valid(Index)) fInfoList[size_t(Index)].Source = v;
}
void TIEUndoStore::SetOperation(int Index, int32_t v) {
  if (Valid(Index)) fInfoList[size_t(Index)].Operation = v;
}
void TIEUndoStore::SetMViewIndex(int Index, int32_t v) {
  if (Valid(Index)) fInfoList[size_t(Index)].MViewIndex = v;
}
void TIEUndoStore::SetLayerIndex(int Index, int32_t v) {
  if (Valid(Index)) fInfoList[size_t(Index)].LayerIndex = v;
}

// ---- TImageProc: attachment ---------------------------------------------------------------------

TImageProc::TImageProc(bool HasOwner)
    : AutoUndo(HasOwner), fOwnBitmap(std::make_unique<TIEBitmap>()), fIEBitmap(fOwnBitmap.get()) {}

// Unregistering stops the viewer from calling lambdas that capture this after the object is gone.
TImageProc::~TImageProc() {
  fUndoList.ClearAll();
  fRedoList.ClearAll();
  if (fImageView) {
    fImageView->RemoveBitmapChangeEvent(fBitmapChangeHandle);
    fImageView->RemoveFreeNotification(fFreeHandle);
  }
}

void TImageProc::SetAttachedView(TIEView* View) {
  // Throws before any state changes, so a failed attach leaves the previous attachment intact.
  if (View && !View->IEBitmap()) throw EIEException("IEBitmap invalid!");
  if (fImageView) {
    fImageView->RemoveBitmapChangeEvent(fBitmapChangeHandle);
    fImageView->RemoveFreeNotification(fFreeHandle);
    fBitmapChangeHandle = fFreeHandle = 0;
  }
  fImageView = View;
  if (View) {
    // While attached, the processor owns no buffer; it works directly on the viewer's.
    fOwnBitmap.reset();
    fIEBitmap = View->IEBitmap();
    // When the viewer is destroyed, every pointer into it is cleared. fIEBitmap becomes null
    // because the own buffer was released on attach.
    fFreeHandle = View->RegisterFreeNotification([this] {
      fImageView = nullptr;
      fBitmapChangeHandle = fFreeHandle = 0;
      if (!fOwnBitmap) fIEBitmap = nullptr;
    });
    fBitmapChangeHandle = View->RegisterBitmapChangeEvent([this] { FollowViewBitmap(); });
  } else {
    // Detaching does not keep the viewer's picture: a new empty own buffer is created.
    fOwnBitmap = std::make_unique<TIEBitmap>();
    fIEBitmap = fOwnBitmap.get();
  }
}

void TImageProc::FollowViewBitmap() {
  // Only an attached processor follows the viewer's buffer object; an owned buffer is never
  // redirected.
  if (!fOwnBitmap && fImageView) fIEBitmap = fImageView->IEBitmap();
}

void TImageProc::SetUndoLocation(TIELocation v) {
  // New entries take their storage location in SaveUndo, and a change of location first calls
  // ClearUndo, which removes the newest entry.
  if (v != fUndoLocation) ClearUndo();
  fUndoLocation = v;
}

void TImageProc::SetProgressTask(TIETask Task) {
  fProgressTask = Task;
  if (fImageView) fImageView->SetProgressTask(Task);
}

// ---- Frame
// ---------------------------------------------------------------------------------------

void TImageProc::CheckHaveValidBitmap() {
  if (fImageView) fImageView->WaitImageReady();
  bool valid = fIEBitmap != nullptr;
  // With a viewer, validity is the viewer's judgement; without one, the own buffer only has to be
  // non-empty.
  if (valid) valid = fImageView ? fImageView->IsValidBitmap() : !fIEBitmap->IsEmpty();
  if (!valid) throw EIEException("Active layer does not contain bitmap");
}

bool TImageProc::MakeConsistentBitmap(TIEPixelFormatSet AllowedFormats, bool Check) {
  if (fImageView) fImageView->WaitImageReady();
  // With Check set, an invalid buffer throws; otherwise a missing buffer just returns false.
  if (Check) CheckHaveValidBitmap();
  if (!fIEBitmap) return false;
  return fIEBitmap->CheckFormat(AllowedFormats, AutoConvertFormat);
}

bool TImageProc::GetReSel(int& x1, int& y1, int& x2, int& y2, TIEMask*& Mask) {
  x1 = 0;
  y1 = 0;
  // The ends are exclusive: without a selection the rectangle is 0..Width, 0..Height.
  x2 = fIEBitmap ? fIEBitmap->Width() : 0;
  y2 = fIEBitmap ? fIEBitmap->Height() : 0;
  Mask = nullptr;
  if (!fImageView) return false;
  Mask = fImageView->SelectionMask();
  const bool sel = fImageView->Selected();
  if (sel && Mask && !Mask->IsEmpty()) {
    x1 = std::clamp(Mask->fX1, 0, x2);
    y1 = std::clamp(Mask->fY1, 0, y2);
    // The inclusive mask box becomes exclusive ends, clamped to the image. On an 800-wide image,
    // fX1=10 and fX2=5000 give x1=10 and x2=800.
    x2 = std::clamp(Mask->fX2 + 1, x1, x2);
    y2 = std::clamp(Mask->fY2 + 1, y1, y2);
  }
  // Returns the viewer's selected flag even when the mask is empty; Mask may then still be
  // non-null.
  return sel;
}

bool TImageProc::BeginImageProcessing(TIEPixelFormatSet AllowedFormats, int& x1, int& y1, int& x2,
                                      int& y2, const std::string& OpName, TIEBitmap*& ProcBitmap,
                                      TIEMask*& Mask, int32_t OpID, bool ExtractROI) {
  ProcBitmap = nullptr;
  Mask = nullptr;
  CheckHaveValidBitmap();
  // The undo copy is taken before any format conversion, so undo restores the original format.
  if (AutoUndo) SaveUndo(OpName, ieuImage, true, OpID);
  if (!MakeConsistentBitmap(AllowedFormats, true)) return false;
  const bool sel = GetReSel(x1, y1, x2, y2, Mask);
  fROI.reset();
  // The cut-out follows the viewer's selection: a mask left over without a selection is
  // not used (it would otherwise limit the merge to a region nobody selected).
  if (ExtractROI && sel && Mask && !Mask->IsEmpty() && x2 > x1 && y2 > y1) {
    // Example: a mask box of columns 10..19 gives x1=10 and x2=20, so the cut-out is 10 wide. The
    // coordinates are then rewritten to 0..10 relative to the cut-out.
    const TIEPixelFormat pf = fIEBitmap->PixelFormat();
    auto roi = std::make_unique<TIEBitmap>();
    if (!roi->Allocate(x2 - x1, y2 - y1, pf)) throw EIEException("Out of memory");
    CopyRect(*fIEBitmap, x1, y1, *roi, 0, 0, x2 - x1, y2 - y1);
    // A paletted cut-out needs the palette, otherwise its indices would have no colours.
    if (pf == ie8p) fIEBitmap->CopyPaletteTo(*roi);
    if (fIEBitmap->HasAlphaChannel())
      CopyRect(*fIEBitmap->AlphaChannel(), x1, y1, *roi->AlphaChannel(), 0, 0, x2 - x1, y2 - y1);
    x1 = 0;
    y1 = 0;
    x2 = roi->Width();
    y2 = roi->Height();
    fROI = std::move(roi);
    ProcBitmap = fROI.get();
  } else {
    // Without a selection the caller gets no mask, so EndImageProcessing does no merge.
    if (!sel) Mask = nullptr;
    ProcBitmap = fIEBitmap;
  }
  SetProgressTask(ietProcessing);
  return true;
}

void TImageProc::EndImageProcessing(TIEBitmap* ProcBitmap, TIEMask* Mask) {
  // Merging happens only for a cut-out. When the algorithm worked on fIEBitmap itself, its changes
  // are already in place.
  if (ProcBitmap && ProcBitmap != fIEBitmap) {
    if (Mask && fIEBitmap) MergeThroughMask(*ProcBitmap, *fIEBitmap, *Mask);
    if (ProcBitmap == fROI.get()) fROI.reset();
  }
  Update();
}

bool TImageProc::BeginImageAnalysis(TIEPixelFormatSet AllowedFormats, int& x1, int& y1, int& x2,
                                    int& y2, TIEBitmap*& ProcBitmap, TIEMask*& Mask) {
  // Analysis must not create undo entries. AutoUndo is restored on both the normal path and the
  // exception path.
  const bool saved = AutoUndo;
  AutoUndo = false;
  bool ok = false;
  try {
    ok = BeginImageProcessing(AllowedFormats, x1, y1, x2, y2, "", ProcBitmap, Mask, 0, true);
  } catch (...) {
    AutoUndo = saved;
    throw;
  }
  AutoUndo = saved;
  if (ok) SetProgressTask(ietAnalysis);
  return ok;
}

void TImageProc::EndImageAnalysis(TIEBitmap* ProcBitmap) {
  // Analysis writes nothing back; only the cut-out is released.
  if (ProcBitmap && ProcBitmap == fROI.get()) fROI.reset();
}

void TImageProc::Update() {
  // The buffer is marked changed first, then the viewer is told to repaint and to rebuild its
  // caches.
  if (fIEBitmap) fIEBitmap->Changed();
  if (fImageView) {
    fImageView->Update();
    fImageView->ImageChange();
  }
}

void TImageProc::DoFinishWork() {
  if (OnProgress) {
    // Exceptions from the final progress callback are swallowed; those from OnFinishWork are not.
    try {
      OnProgress(this, 100);
    } catch (...) {
    }
  }
  if (OnFinishWork) OnFinishWork(this);
  SetProgressTask(ietUnknown);
}

// ---- Undo
// ------------------------------------------------------------------------------------------

void TImageProc::SaveUndo(TIEUndoSource Source, bool ClearRedo) {
  SaveUndo("", Source, ClearRedo, 0, nullptr);
}

void TImageProc::SaveUndo(const std::string& Caption, TIEUndoSource Source, bool ClearRedo,
                          int32_t Operation, const TIEBitmap* UndoBmp) {
  // A limit of 0 disables undo entirely, including the OnSaveUndo callback.
  if (fUndoLimit == 0) return;
  if (!MakeConsistentBitmap(TIEPixelFormatSet{}, false)) return;
  // Images smaller than 2x2 and non-image sources store no copy, but OnSaveUndo still fires below.
  if (Source == ieuImage && fIEBitmap->Width() >= 2 && fIEBitmap->Height() >= 2) {
    auto copy = std::make_unique<TIEBitmap>();
    copy->SetMinFileSize(0);
    copy->SetLocation(fUndoLocation);
    // UndoBmp lets the caller save a different bitmap from the current buffer.
    copy->AssignEx(UndoBmp ? UndoBmp : fIEBitmap, false);
    // A negative limit would never be reached by removing entries: keep at most one then.
    while (fUndoList.Count() > 0 && fUndoList.Count() >= std::max(fUndoLimit, 1))
      fUndoList.ClearAt(0);
    // With a limit of 3 and three entries, the loop above removes the oldest entry, and this add
    // brings the count back to 3.
    fUndoList.Add(std::move(copy), ieuImage, MViewIndex, Operation);
    const int last = fUndoList.Count() - 1;
    if (!Caption.empty()) fUndoList.SetCaption(last, Caption);
    if (ClearRedo) ClearAllRedo();
    // The layer is recorded so UndoAt can restore into the layer that was edited, not whichever
    // layer is current later.
    if (fImageView) fUndoList.SetLayerIndex(last, fImageView->LayersCurrent());
  }
  if (OnSaveUndo) OnSaveUndo(this, Source);
}

void TImageProc::UndoAt(int Position, bool AutoRedo) {
  if (!MakeConsistentBitmap(TIEPixelFormatSet{}, false)) return;
  const int n = fUndoList.Count();
  if (n == 0 || Position < 0 || Position >= n) return;
  // Position counts back from the newest entry: with 5 entries, Position 0 selects index 4.
  const int i = n - 1 - Position;
  bool handled = false;
  // The callback can claim the entry by setting handled, which skips the built-in restore.
  if (OnUndoRedo)
    OnUndoRedo(this, true, fUndoList.GetSource(i), fUndoList.GetObject(i),
               fUndoList.GetMViewIndex(i), handled);
  if (!handled && fUndoList.GetSource(i) == ieuImage) {
    TIEBitmap* target = fIEBitmap;
    const int layer = fUndoList.GetLayerIndex(i);
    if (fImageView && layer >= 0) {
      const int count = std::max(1, fImageView->LayersCount());
      // A stored layer index beyond the current layer count is clamped to the last layer.
      TIEBitmap* lb = fImageView->LayerBitmap(std::clamp(layer, 0, count - 1));
      if (lb) target = lb;
    }
    if (target && fUndoList.GetObject(i)) target->AssignEx(fUndoList.GetObject(i), false);
    Update();
  }
  if (AutoRedo)
    for (int k = n - 1; k >= i; --k) fUndoList.ClearAt(k);
  if (fImageView) fImageView->ImageChange();
}

void TImageProc::ClearUndo() {
  // Removes only the newest entry; ClearAllUndo empties the list.
  if (fUndoList.Count() > 0) fUndoList.ClearAt(fUndoList.Count() - 1);
}

void TImageProc::ClearAllUndo() {
  fUndoList.ClearAll();
}

void TImageProc::ClearAllRedo() {
  fRedoList.ClearAll();
}

std::string TImageProc::GetUndoCaptions(int Index) const {
  // Index 0 is the newest caption; an out-of-range index yields an empty string.
  return fUndoList.GetCaption(fUndoList.Count() - 1 - Index);
}

std::string TImageProc::GetRedoCaptions(int Index) const {
  return fRedoList.GetCaption(fRedoList.Count() - 1 - Index);
}

// An out-of-range Position returns the store's neutral values in every field.
TIEUndoStoreInfo TImageProc::GetUndoInfo(int Position) const {
  const int i = fUndoList.Count() - 1 - Position;
  TIEUndoStoreInfo info;
  info.Caption = fUndoList.GetCaption(i);
  info.Source = fUndoList.GetSource(i);
  info.Operation = fUndoList.GetOperation(i);
  info.MViewIndex = fUndoList.GetMViewIndex(i);
  info.LayerIndex = fUndoList.GetLayerIndex(i);
  return info;
}

// ---- Preview dialog ----------------------------------------------------------------------------

bool TImageProc::DoPreviews(TPreviewEffects pe, bool IsResizeable, int FormWidth, int FormHeight,
                            int FormLeft, int FormTop) {
  CheckHaveValidBitmap();
  if (fIEBitmap->Width() < 2 && fIEBitmap->Height() < 2) return false;
  if (!PreviewsDialog) return false;
  // A page set of zero means no restriction was given.
  if (pe == 0) pe = 0x00FFFFFEu; // every page

  // The lock is released by the destructor, so the viewer is unlocked on every return and on
  // exceptions.
  struct TLock {
    TIEView* v;
    explicit TLock(TIEView* View) : v(View) {
      if (v) v->LockPaint();
    }
    ~TLock() {
      if (v) v->UnlockPaint();
    }
  } lock(fImageView);

  int x1, y1, x2, y2;
  TIEMask* mask = nullptr;
  // The dialog always gets a copy: the selection's bounding box when there is a non-empty
  // selection, else the whole image. The copy is converted to 24-bit.
  const bool sel = GetReSel(x1, y1, x2, y2, mask) && mask && !mask->IsEmpty();
  auto source = std::make_unique<TIEBitmap>();
  if (!source->Allocate(x2 - x1, y2 - y1, fIEBitmap->PixelFormat()))
    throw EIEException("Out of memory");
  CopyRect(*fIEBitmap, x1, y1, *source, 0, 0, x2 - x1, y2 - y1);
  if (fIEBitmap->PixelFormat() == ie8p) fIEBitmap->CopyPaletteTo(*source);
  if (source->PixelFormat() != ie24RGB) source->ConvertToPixelFormat(ie24RGB);

  const double scale = PreviewsDialog->DPIScale() > 0 ? PreviewsDialog->DPIScale() : 1.0;
  auto scaled = [scale](int v) { return int(std::lround(v * scale)); };
  TIEPreviewsDialogData data;
  data.Pages = pe;
  data.Source = source.get();
  data.IsResizeable = IsResizeable;
  // Size priority: an explicit argument of 1 or more, then the remembered size scaled by the DPI
  // factor, then a default of 619 x 462 scaled.
  data.Width = FormWidth >= 1
                   ? FormWidth
                   : (fIPDialogParams.Width >= 1 ? scaled(fIPDialogParams.Width) : scaled(619));
  data.Height = FormHeight >= 1
                    ? FormHeight
                    : (fIPDialogParams.Height >= 1 ? scaled(fIPDialogParams.Height) : scaled(462));
  // Position uses the same priority with 0 as the lower bound; -1 is passed when neither is given.
  data.Left =
      FormLeft >= 0 ? FormLeft : (fIPDialogParams.Left >= 0 ? scaled(fIPDialogParams.Left) : -1);
  data.Top = FormTop >= 0 ? FormTop : (fIPDialogParams.Top >= 0 ? scaled(fIPDialogParams.Top) : -1);
  data.LockPreview = fPreviewsParams & (1u << prppDefaultLockPreview);
  data.ShowResetButton = fPreviewsParams & (1u << prppShowResetButton);
  data.HardReset = fPreviewsParams & (1u << prppHardReset);
  data.ResetAllTabs = !(fPreviewsParams & (1u << prppResetSelectedTab));
  data.SingleEffectOnly = fPreviewsParams & (1u << prppSingleEffectOnly);
  data.ActivePage = fIPDialogParams.Page;

  bool result = false;
  if (PreviewsDialog->Execute(data) && data.Result && !data.Result->IsEmpty()) {
    if (data.LockPreview)
      fPreviewsParams |= 1u << prppDefaultLockPreview;
    else
      fPreviewsParams &= ~(1u << prppDefaultLockPreview);
    // The undo copy is taken before the image is converted to 24-bit, matching the format of the
    // dialog's result.
    if (AutoUndo) SaveUndo(data.UndoCaption, ieuImage, true, 0);
    if (fIEBitmap->PixelFormat() != ie24RGB) fIEBitmap->ConvertToPixelFormat(ie24RGB);
    if (data.Result->PixelFormat() != ie24RGB) data.Result->ConvertToPixelFormat(ie24RGB);
    // Without a selection the result replaces the whole image. With one, it is merged through the
    // mask at the bounding box origin.
    if (!sel)
      fIEBitmap->AssignEx(data.Result.get(), false);
    else
      MergeThroughMask(*data.Result, *fIEBitmap, *mask);
    Update();
    result = true;
  }
  // The dialog geometry is remembered unscaled, even after a cancel, so the next call scales it
  // for the current DPI.
  fIPDialogParams.Width = int(std::lround(data.Width / scale));
  fIPDialogParams.Height = int(std::lround(data.Height / scale));
  fIPDialogParams.Left = int(std::lround(data.Left / scale));
  fIPDialogParams.Top = int(std::lround(data.Top / scale));
  fIPDialogParams.Page = data.ActivePage;
  DoFinishWork();
  return result;
}

// ---- Operations
// ----------------------------------------------------------------------------------

void TImageProc::RunOperation(TIEPixelFormatSet Formats, int32_t OpID, const std::string& Caption,
                              const std::function<void(TIEBitmap&, int, int, int, int)>& Algo) {
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  TIEBitmap* pb = nullptr;
  TIEMask* mask = nullptr;
  if (!BeginImageProcessing(Formats, x1, y1, x2, y2, Caption, pb, mask, OpID, true)) return;
  // On failure the undo entry saved by BeginImageProcessing stays in the list, and DoFinishWork is
  // not called.
  try {
    Algo(*pb, x1, y1, x2, y2);
  } catch (...) {
    // The routines fail before changing pixels: drop the cut-out, leave the image as it is.
    fROI.reset();
    SetProgressTask(ietUnknown);
    throw;
  }
  EndImageProcessing(pb, mask);
  DoFinishWork();
}

void TImageProc::AutoImageEnhance1(int SubsampledSize, int Slope, int Cut, int Neighbour) {
  // The operations that ignore the rectangle still honour a selection, because they receive the
  // cut-out when one exists.
  RunOperation({ie24RGB}, 10, IEMsg_AutoEnhance, [&](TIEBitmap& b, int, int, int, int) {
    IEACE(b, SubsampledSize, Slope, Cut, Neighbour, OnProgress, this);
  });
}

void TImageProc::AutoImageEnhance2(int ScaleCount, int ScaleCurve, double Variance, int ScaleHigh,
                                   bool Luminance) {
  RunOperation({ie24RGB}, 11, IEMsg_AutoEnhance, [&](TIEBitmap& b, int, int, int, int) {
    IERetinex(b, ScaleCount, ScaleCurve, float(Variance), ScaleHigh, Luminance, OnProgress, this);
  });
}

void TImageProc::AutoImageEnhance3(double Gamma, int Saturation) {
  RunOperation({ie24RGB}, 12, IEMsg_AutoEnhance, [&](TIEBitmap& b, int, int, int, int) {
    IELuminanceEnhancement(b, Gamma, Saturation, OnProgress, this);
  });
}

void TImageProc::AutoSharp(int Intensity, double Rate) {
  RunOperation({ie24RGB}, 13, IEMsg_AutoSharpen, [&](TIEBitmap& b, int, int, int, int) {
    IEAutoSharp(b, Intensity, Rate, OnProgress, this);
  });
}

void TImageProc::AdjustGainOffset() {
  RunOperation({ie24RGB, ie48RGB}, 4, IEMsg_AdjustGainOffset,
               [&](TIEBitmap& b, int, int, int, int) { IEAdjustGainOffset(b, OnProgress, this); });
}

void TImageProc::HistAutoEqualize() {
  RunOperation({ie24RGB}, 52, IEMsg_HistAutoEqualize,
               [&](TIEBitmap& b, int x1, int y1, int x2, int y2) {
                 // This routine and IENegative also receive the rectangle, which is the whole
                 // cut-out or the whole image.
                 _HistAutoEqualize(b, x1, y1, x2, y2, OnProgress, this);
               });
}

void TImageProc::WhiteBalance_AutoWhite() {
  RunOperation({ie24RGB}, 103, IEMsg_WhiteBalance,
               [&](TIEBitmap& b, int, int, int, int) { IEWhiteBalance_2(b, this, OnProgress); });
}

void TImageProc::WhiteBalance_Coef(double Red, double Green, double Blue) {
  RunOperation({ie24RGB}, 104, IEMsg_WhiteBalance, [&](TIEBitmap& b, int, int, int, int) {
    // The coefficients are listed in blue, green, red order.
    const double coef[3] = {Blue, Green, Red};
    IEApplyCoefficients(b, coef, this, OnProgress);
  });
}

void TImageProc::WhiteBalance_GrayWorld() {
  RunOperation({ie24RGB}, 105, IEMsg_WhiteBalance, [&](TIEBitmap& b, int, int, int, int) {
    IEWhiteBalance_GrayWorld(b, this, OnProgress);
  });
}

void TImageProc::Negative(TIEChannels Ch) {
  RunOperation({}, 68, IEMsg_Negative, [&](TIEBitmap& b, int x1, int y1, int x2, int y2) {
    IENegative(b, x1, y1, x2, y2, OnProgress, this, Ch);
  });
}

void TImageProc::CropSel(bool TransparencyOnly) {
  // Unlike RunOperation, no format is required and the undo copy is taken after the consistency
  // check.
  if (!MakeConsistentBitmap(TIEPixelFormatSet{}, true)) return;
  if (AutoUndo) SaveUndo(IEMsg_CropToSelection, ieuImage, true, 39);
  int x1, y1, x2, y2;
  TIEMask* mask = nullptr;
  const bool sel = GetReSel(x1, y1, x2, y2, mask);
  if (sel && mask && !mask->IsEmpty()) {
    TIEBitmap& img = *fIEBitmap;
    // The mask box is clipped to both the image and the mask. The new image is its size, for
    // example 10 x 5 for columns 10..19 and rows 0..4.
    const int bx1 = std::max(mask->fX1, 0), by1 = std::max(mask->fY1, 0);
    const int bx2 = std::min({mask->fX2, img.Width() - 1, mask->Width() - 1});
    const int by2 = std::min({mask->fY2, img.Height() - 1, mask->Height() - 1});
    if (!TransparencyOnly && bx2 >= bx1 && by2 >= by1) {
      const TIEPixelFormat pf = img.PixelFormat();
      const int w = bx2 - bx1 + 1, h = by2 - by1 + 1;
      auto nb = std::make_unique<TIEBitmap>();
      if (!nb->Allocate(w, h, pf)) throw EIEException("Out of memory");
      if (pf == ie8p) img.CopyPaletteTo(*nb);
      const TColor bk = ResolveColor(fImageView ? fImageView->Background() : Background);
      // Pixels inside the box but outside the mask keep this background fill.
      nb->Fill(double(bk));
      const bool alpha = img.HasAlphaChannel();
      TIEBitmap* na = alpha ? nb->AlphaChannel() : nullptr;
      TIEBitmap* ia = alpha ? img.AlphaChannel() : nullptr;
      const int bpp = img.BitCount() / 8;
      for (int y = by1; y <= by2; ++y) {
        const uint8_t* s = img.GetScanLine(y);
        uint8_t* d = nb->GetScanLine(y - by1);
        const uint8_t* as = ia ? ia->GetScanLine(y) : nullptr;
        uint8_t* ad = na ? na->GetScanLine(y - by1) : nullptr;
        for (int x = bx1; x <= bx2; ++x) {
          // Only selected pixels are copied, each as a full copy whatever the mask weight.
          if (!mask->GetPixel(x, y)) continue;
          MergePixel(pf, bpp, s, x, d, x - bx1, 1, 1);
          if (ad) ad[x - bx1] = as[x];
        }
      }
      img.AssignEx(nb.get(), false);
      nb.reset();
      img.HasAlphaChannel(true); // drops an alpha plane that is now all opaque
    } else if (TransparencyOnly) {
      // Instead of cropping, the whole alpha plane is rewritten from the mask. 8-bit weights are
      // used as they are, and 1-bit masks give 0 or 255.
      TIEBitmap* a = img.AlphaChannel();
      for (int y = 0; y < img.Height(); ++y) {
        uint8_t* d = a->GetScanLine(y);
        for (int x = 0; x < img.Width(); ++x) {
          const int m = mask->GetPixel(x, y);
          d[x] = uint8_t(mask->BitsPerPixel() == 8 ? m : (m ? 255 : 0));
        }
      }
      a->SyncFull();
    }
    // After a crop the old selection no longer matches the image, so it is removed.
    if (fImageView) fImageView->Deselect();
  }
  Update();
  DoFinishWork();
}
