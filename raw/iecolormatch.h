// Colour matching of a decoded RAW image to the camera's own JPEG preview: per-channel histogram
// matching (equalise the target, then apply the inverse of the reference's cumulative
// curve). The reference is cropped in place to the target's aspect ratio and to its content
// (black borders removed).
#pragma once

#include "imageio/iebitmap.h"

struct TIERectangle {
  int X1 = 0, Y1 = 0, X2 = 0, Y2 = 0; // inclusive
};

// Remaps Target (ie24RGB or ie48RGB; other formats are left alone) so that each channel follows
// the distribution of Reference (ie24RGB). Nothing happens unless Reference is ie24RGB and both
// images are non-empty; when Reference has no content beyond a black border (one column or one
// row at most), Target is left unchanged.
void IEAdjustColors(TIEBitmap& Reference, TIEBitmap& Target);

// The smallest rectangle holding every pixel of an ie24RGB bitmap that differs from Background
// by more than Tolerance in at least one channel.
TIERectangle IEAutoCrop(const TIEBitmap& Bitmap, int Tolerance, TRGB Background);

// Crops an ie24RGB bitmap in place to the inclusive rectangle (clamped to the image).
void IECropBitmap24(TIEBitmap& Bitmap, TIERectangle Rect);
