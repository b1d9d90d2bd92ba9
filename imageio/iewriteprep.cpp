/*
 * Hands a writer an image in a form it accepts and never changes the caller's bitmap.
 * IEPrepareForWriter returns Source itself when it already fits. Otherwise it returns a converted
 * and flattened copy owned by Holder. IEPrepareIndexed fills a TIEIndexedImage with a palette, the
 * image it was built from, and either that image or a new index bitmap. The record's holders own
 * every bitmap it points to, so the caller must keep Holder or the record alive while using the
 * pointers.
 */
#include "imageio/iewriteprep.h"

#include <algorithm>

#include "imageio/conv1bit.h"
#include "imageio/iecommon.h"

const TIEBitmap* IEPrepareForWriter(const TIEBitmap& Source, const TIEWriterInput& In,
                                    std::unique_ptr<TIEBitmap>& Holder) {
  // An empty source is never converted, and an empty PixelFormats set accepts every format.
  const bool convert = !Source.IsEmpty() && !In.PixelFormats.Empty() &&
                       !In.PixelFormats.Contains(Source.PixelFormat());
  const bool flatten = !In.Alpha && Source.AlphaPlane();
  if (!convert && !flatten) return &Source;
  auto copy = std::make_unique<TIEBitmap>();
  copy->AssignEx(&Source, false);
  // A copy whose size differs from Source is treated as a failed allocation, so the result is null
  // and Holder is left as it was.
  if (copy->Width() != Source.Width() || copy->Height() != Source.Height()) return nullptr;
  if (convert) {
    // With ieNull, CheckFormat picks the nearest accepted format. Otherwise the result is checked,
    // and any format other than Fallback counts as a failure.
    if (In.Fallback == ieNull) {
      if (!copy->CheckFormat(In.PixelFormats, true)) return nullptr;
    } else {
      copy->ConvertToPixelFormat(In.Fallback);
      if (copy->PixelFormat() != In.Fallback) return nullptr;
    }
  }
  // Merging blends only 24-bit pixels; in other formats the plane is dropped.
  if (flatten) copy->RemoveAlphaChannel(true, clWhite);
  // Holder takes the copy only on success, so every earlier null return leaves it untouched.
  Holder = std::move(copy);
  return Holder.get();
}

const TIEBitmap* IEPrepareForWriter(const TIEBitmap& Source, const TIEWriterInput& In,
                                    std::unique_ptr<TIEBitmap>& Holder, TProgressRec& Progress) {
  const TIEBitmap* prepared = IEPrepareForWriter(Source, In, Holder);
  // A null result is the only case that marks Progress as failed.
  if (!prepared) IESetFailure(Progress, "not enough memory");
  return prepared;
}

void IEPrepareIndexed(const TIEBitmap& Source, const TIEIndexRequest& Request,
                      TIEIndexedImage& Out) {
  // Resetting first means every early return leaves Image null and all holders empty.
  Out = TIEIndexedImage{};
  if (Source.IsEmpty()) return;
  // IEOneBitImage chooses the two colours and stores any new bitmap in Out.Holder; no quantizer is
  // built here.
  if (Request.Bits == 1) {
    TRGB c0, c1;
    Out.Image = IEOneBitImage(Source, Out.Holder, c0, c1);
    Out.Palette = {c0, c1};
    Out.Work = &Source;
    return;
  }
  const int w = Source.Width(), h = Source.Height();
  const TIEPixelFormat pf = Source.PixelFormat();
  bool kept = false;
  // A palette image keeps its indices only when every pixel index is below the limit. For example,
  // with a limit of 16, a single pixel at index 16 sends the image through quantizing.
  if (pf == ie8p && Request.KeepIndicesBelow > 0) {
    kept = true;
    for (int y = 0; y < h && kept; ++y) {
      const uint8_t* s = Source.GetScanLine(y);
      for (int x = 0; x < w; ++x)
        if (s[x] >= Request.KeepIndicesBelow) {
          kept = false;
          break;
        }
    }
  } else if (pf == ie8g && Request.KeepGrey) {
    kept = true;
  }
  const TIEBitmap* work = &Source;
  if (!kept && !Request.Keep.Contains(pf)) {
    Out.WorkHolder = IEMake24BitCopy(Source);
    // If the 24-bit copy fails, Image stays null.
    if (!Out.WorkHolder) return;
    work = Out.WorkHolder.get();
  }
  Out.Work = work;
  // At least one entry, so the palette and the quantizer never get size 0.
  const int n = std::max(Request.Colors, 1);
  Out.Palette.assign(size_t(n), TRGB{});
  Out.Quantizer = std::make_unique<TIEQuantizer>(*work, Out.Palette.data(), n, n);
  if (Request.GreyAsIs && Out.Quantizer->fGrayScale) {
    Out.Grey = true;
    Out.Image = work;
    return;
  }
  if (kept) {
    Out.KeptIndices = true;
    Out.Image = work;
    return;
  }
  auto indices = std::make_unique<TIEBitmap>();
  if (!indices->Allocate(w, h, ie8p)) return;
  // All 256 slots are written, and slots at n and above are black.
  for (int i = 0; i < 256; ++i) indices->SetPalette(i, i < n ? Out.Palette[size_t(i)] : TRGB{});
  indices->SetPaletteUsed(std::min(n, 256));
  // A 24-bit scanline is read directly as TRGB, so only other formats need this row buffer.
  std::vector<TRGB> rgb(work->PixelFormat() == ie24RGB ? 0 : size_t(w));
  for (int y = 0; y < h; ++y) {
    const TRGB* row = reinterpret_cast<const TRGB*>(work->GetScanLine(y));
    if (!rgb.empty()) {
      IEGetRowAsRGB(*work, y, rgb.data());
      row = rgb.data();
    }
    Out.Quantizer->GetRGBIndexRow(row, indices->GetScanLine(y), w);
  }
  Out.Holder = std::move(indices);
  Out.Image = Out.Holder.get();
}
