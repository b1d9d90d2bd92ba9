// The preparation of an image for a writer. A writer states the pixel formats it stores as they
// are and whether it is handed the alpha plane; everything else is done here, once, on a copy:
// the caller's image (the one the viewer shows) is never converted, merged or otherwise touched.
#pragma once

#include <memory>

#include "imageio/iebitmap.h"

struct TProgressRec;

// What a writer takes as it is.
struct TIEWriterInput {
  // Pixel formats written as they are; an empty set takes every format.
  TIEPixelFormatSet PixelFormats;
  // The format the others are converted to; ieNull: the nearest accepted format (CheckFormat).
  TIEPixelFormat Fallback = ie24RGB;
  // False: the alpha plane is merged on white (after the conversion) and removed.
  bool Alpha = true;
};

// The image to hand to a writer: Source itself when it already fits In, else a prepared copy kept
// in Holder. Null when the copy or its conversion could not be allocated.
TIEBitmap* IEPrepareForWriter(TIEBitmap& Source, const TIEWriterInput& In,
                              std::unique_ptr<TIEBitmap>& Holder);
// The same for a writer called directly: when the copy cannot be made, Progress records the
// failure ("not enough memory", the abort flag set) and the result is null.
TIEBitmap* IEPrepareForWriter(TIEBitmap& Source, const TIEWriterInput& In,
                              std::unique_ptr<TIEBitmap>& Holder, TProgressRec& Progress);
