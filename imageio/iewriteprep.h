// The preparation of an image for a writer. A writer states the pixel formats it stores as they
// are and whether it is handed the alpha plane; everything else is done here, once, on a copy:
// the caller's image (the one the viewer shows) is never converted, merged or otherwise touched.
#pragma once

#include <memory>
#include <vector>

#include "imageio/iebitmap.h"
#include "imageio/neurquant.h"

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
const TIEBitmap* IEPrepareForWriter(const TIEBitmap& Source, const TIEWriterInput& In,
                                    std::unique_ptr<TIEBitmap>& Holder);
// The same for a writer called directly: when the copy cannot be made, Progress records the
// failure ("not enough memory", the abort flag set) and the result is null.
const TIEBitmap* IEPrepareForWriter(const TIEBitmap& Source, const TIEWriterInput& In,
                                    std::unique_ptr<TIEBitmap>& Holder, TProgressRec& Progress);

// ---- Palette and one-bit forms ----

// How a writer that stores palette indices or single bits wants an image reduced.
struct TIEIndexRequest {
  // 1: one bit per pixel (the two colours of a two-colour image, else black and white); any other
  // value: indices into a palette of Colors entries.
  int Bits = 8;
  int Colors = 256;
  // Formats the palette is built from as they are; other formats go through a 24-bit copy.
  TIEPixelFormatSet Keep{ie24RGB};
  // An ie8p image whose indices are all below this keeps its indices and palette (0: never).
  int KeepIndicesBelow = 0;
  // An ie8g image keeps its grey levels as indices into a grey ramp.
  bool KeepGrey = false;
  // A grey image is handed over as it is, not as indices (Grey is then set).
  bool GreyAsIs = false;
};

// An image reduced for such a writer.
struct TIEIndexedImage {
  // ie1g, or ie8p whose bytes are the indices; with Grey set, the grey image itself. Null when a
  // copy could not be allocated.
  const TIEBitmap* Image = nullptr;
  // The colours of the indices: Colors entries (entries the image does not use are black); for
  // one bit the darker colour first.
  std::vector<TRGB> Palette;
  // The palette builder, for looking up further colours (a background); null for one bit.
  std::unique_ptr<TIEQuantizer> Quantizer;
  // True when the indices are the image's own (KeepIndicesBelow, KeepGrey), not looked up.
  bool KeptIndices = false;
  bool Grey = false;
  // The image the palette was built from (Source or its 24-bit copy).
  const TIEBitmap* Work = nullptr;

  std::unique_ptr<TIEBitmap> Holder, WorkHolder;
};

// Reduces Source as Request says; Source itself is never changed.
void IEPrepareIndexed(const TIEBitmap& Source, const TIEIndexRequest& Request,
                      TIEIndexedImage& Out);
