// Temporary stand-in until the quantizer lands: a uniform 3-3-2 palette.
#include "imageio/iebitmap.h"
#include "writers/neurquant.h"

// The palette is a fixed 3-3-2 split: red in the top 3 bits of an index, green in the next 3, blue
// in the low 2, each field spread over 0..255 (index 255 gives 255, 255, 255).
void IEQuantizeToPalette(TIEBitmap& Source, TIEBitmap& Dest, int /*Colors*/) {
  for (int i = 0; i < 256; ++i)
    Dest.SetPalette(i, CreateRGB(uint8_t((i >> 5) * 255 / 7), uint8_t(((i >> 2) & 7) * 255 / 7),
                                 uint8_t((i & 3) * 255 / 3)));
  Dest.SetPaletteUsed(256);
  for (int y = 0; y < Source.Height(); ++y) {
    const TRGB* s = reinterpret_cast<const TRGB*>(Source.GetScanLine(y));
    uint8_t* d = Dest.GetScanLine(y);
    // Each channel is truncated to its field width: r=200, g=100, b=255 gives 6<<5 | 3<<2 | 3 =
    // 207.
    for (int x = 0; x < Source.Width(); ++x)
      d[x] = uint8_t(((s[x].r >> 5) << 5) | ((s[x].g >> 5) << 2) | (s[x].b >> 6));
  }
}
