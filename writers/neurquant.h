// The colour quantizer shared by the palette writers and by TIEBitmap's conversion to ie8p.
#pragma once

class TIEBitmap;

// Fills Dest (already allocated as ie8p, the size of Source) with the palette indices of Source
// (ie24RGB) and sets Dest's palette (and PaletteUsed) to at most Colors entries.
void IEQuantizeToPalette(TIEBitmap& Source, TIEBitmap& Dest, int Colors);
