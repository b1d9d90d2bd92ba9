// The colour quantizer shared by the palette writers (BMP, PCX, Targa, GIF, TIFF) and by
// TIEBitmap's conversion to ie8p. It builds a palette of at most n colours for an image and then
// maps colours to palette indices; there is no dithering.
//
// How the palette is chosen: an ie8p image keeps its own palette; a grey image gets a grey ramp;
// an ie24RGB image with at most n distinct colours gets exactly those colours in order of first
// appearance; otherwise NeuQuant (fMethod 0) or a variance-driven box split on a 32x32x32
// histogram (fMethod 1) computes one, as the global ColorReductionAlgorithm says (-1: box split
// below 128 colours, NeuQuant from 128). ie48RGB and ie32RGB colour images are quantized through a
// private 24-bit copy.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "imageio/iecommon.h"

class TIEBitmap;

class TIEQuantizer {
public:
  // Builds the palette of Image into Palette (room for at least NCol entries; entries the
  // quantizer does not produce are set to black). PaletteSize is the caller's capacity; it is
  // not needed to bound the writes but entries beyond NCol are never touched.
  TIEQuantizer(const TIEBitmap& Image, TRGB* Palette, int PaletteSize, int NCol);
  ~TIEQuantizer();
  TIEQuantizer(const TIEQuantizer&) = delete;
  TIEQuantizer& operator=(const TIEQuantizer&) = delete;

  // Palette index of a colour.
  int GetRGBIndex(TRGB Color) const;
  // Palette index of every pixel of a row of Count ie24RGB pixels (same result as GetRGBIndex).
  void GetRGBIndexRow(const TRGB* Row, uint8_t* Dest, int Count) const;

  int fMethod = 0; // 0 NeuQuant, 1 box split (meaningful when neither exact nor grey)
  struct TQState;
  std::unique_ptr<TQState> fQT; // the palette builder's state
  bool fGrayScale = false;
  struct TExactColors;
  std::unique_ptr<TExactColors> fSQ; // the exact colour list, when the image has few colours
  int fNCol = 0;
  int fFoundColors = 0;
  const TIEBitmap* fSrcBmp = nullptr;

  // Which path built the palette (for tests and the TIFF writer).
  enum TKind { qkNone, qkPalette, qkGrayRamp, qkExact, qkNeuQuant, qkBoxSplit };
  TKind Kind() const { return fKind; }
  // The NeuQuant sampling factor for an image of Pixels pixels and a quality setting (-1:
  // automatic).
  static int SamplingFactor(int64_t Pixels, int Quality);

private:
  TKind fKind = qkNone;
  std::vector<TRGB> fOwnPalette; // ie8p: the image's palette, for the lookup
  // NeuQuant answers by colour, filled on demand by the row lookup of large images (the search is
  // deterministic, so a cached answer equals a fresh one).
  mutable std::vector<uint8_t> fCache;
  mutable std::vector<uint64_t> fCached;
};

// Fills Dest (already allocated as ie8p, the size of Source) with the palette indices of Source
// (ie24RGB) and sets Dest's palette (and PaletteUsed) to at most Colors entries.
void IEQuantizeToPalette(const TIEBitmap& Source, TIEBitmap& Dest, int Colors);

// Index of the palette entry nearest to Color (smallest |dR| + |dG| + |dB|, first on ties) among
// the first Count entries.
int GetSimilColor(const TRGB* Palette, int Count, TRGB Color);
