#include "imageio/iewriteprep.h"

#include "imageio/iecommon.h"

TIEBitmap* IEPrepareForWriter(TIEBitmap& Source, const TIEWriterInput& In,
                              std::unique_ptr<TIEBitmap>& Holder) {
  const bool convert = !Source.IsEmpty() && !In.PixelFormats.Empty() &&
                       !In.PixelFormats.Contains(Source.PixelFormat());
  const bool flatten = !In.Alpha && Source.HasAlphaChannel();
  if (!convert && !flatten) return &Source;
  auto copy = std::make_unique<TIEBitmap>();
  copy->AssignEx(&Source, false);
  if (copy->Width() != Source.Width() || copy->Height() != Source.Height()) return nullptr;
  if (convert) {
    if (In.Fallback == ieNull) {
      if (!copy->CheckFormat(In.PixelFormats, true)) return nullptr;
    } else {
      copy->ConvertToPixelFormat(In.Fallback);
      if (copy->PixelFormat() != In.Fallback) return nullptr;
    }
  }
  // Merging blends only 24-bit pixels; in other formats the plane is dropped.
  if (flatten) copy->RemoveAlphaChannel(true, clWhite);
  Holder = std::move(copy);
  return Holder.get();
}

TIEBitmap* IEPrepareForWriter(TIEBitmap& Source, const TIEWriterInput& In,
                              std::unique_ptr<TIEBitmap>& Holder, TProgressRec& Progress) {
  TIEBitmap* prepared = IEPrepareForWriter(Source, In, Holder);
  if (!prepared) IESetFailure(Progress, "not enough memory");
  return prepared;
}
