// Inversion of images, of raw buffers and of one-bit rows.
#include <algorithm>
#include <cstring>
#include <vector>

#include "proc/ieproc.h"
#include "proc/ieprogress.h"

namespace {

// Complements Count bytes, eight at a time where possible (same result as byte by byte).
void InvertBytes(uint8_t* p, int64_t Count) {
  // Eight bytes at a time, then the tail byte by byte: Count 19 gives two 8-byte words and three
  // single bytes. memcpy avoids unaligned 64-bit access.
  int64_t i = 0;
  for (; i + 8 <= Count; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    v = ~v;
    std::memcpy(p + i, &v, 8);
  }
  for (; i < Count; ++i) p[i] = uint8_t(~p[i]);
}

// Pixels are 3 bytes with blue at p[0] and red at p[2].
void InvertRGBSpan(uint8_t* p, int n, bool r, bool g, bool b) {
  for (int x = 0; x < n; ++x, p += 3) {
    if (b) p[0] = uint8_t(255 - p[0]);
    if (g) p[1] = uint8_t(255 - p[1]);
    if (r) p[2] = uint8_t(255 - p[2]);
  }
}

} // namespace

namespace ieproc {
int RowProgress(int y, int y1, int y2) {
  // Example: y1 = 0 and y2 = 10 at row y = 4 give 5 * 100 / 9.5 = 52.6, truncated to 52.
  return int(double(y - y1 + 1) * 100.0 / (double(y2) - 1.0 - double(y1) + 0.5));
}
} // namespace ieproc

void _NegativeBuffer(void* Buffer, int64_t Length) {
  // A null buffer or a length of zero or less leaves memory untouched.
  if (Length <= 0 || !Buffer) return;
  InvertBytes(static_cast<uint8_t*>(Buffer), Length);
}

void _Negative1BitEx(TIEBitmap& Bitmap) {
  if (Bitmap.PixelFormat() != ie1g) return;
  // RowLen includes row padding, so padding bits are flipped too. Words of two bytes are used,
  // with an odd last byte done alone.
  const int64_t len = Bitmap.RowLen();
  for (int y = 0; y < Bitmap.Height(); ++y) {
    uint8_t* p = Bitmap.GetScanLine(y);
    int64_t i = 0;
    for (; i + 2 <= len; i += 2) {
      uint16_t v;
      std::memcpy(&v, p + i, 2);
      v = uint16_t(~v);
      std::memcpy(p + i, &v, 2);
    }
    for (; i < len; ++i) p[i] = uint8_t(~p[i]);
  }
}

void IENegative(TIEBitmap& Bitmap, int x1, int y1, int x2, int y2,
                const TIEProgressEvent& OnProgress, void* Sender, TIEChannels Ch) {
  // An empty channel set means all three colour channels.
  if (Ch.Empty()) Ch = TIEChannels{iecRed, iecGreen, iecBlue};
  const bool cr = Ch.Contains(iecRed), cg = Ch.Contains(iecGreen), cb = Ch.Contains(iecBlue);
  // When every channel is chosen, ie24RGB takes the plain byte-complement path.
  const bool all = cr && cg && cb;
  const TIEPixelFormat pf = Bitmap.PixelFormat();
  if (pf == ieNull) return;
  if (pf == ie8p) {
    // The palette, not the pixels: every entry, whatever the channel set.
    for (int i = 0; i < Bitmap.PaletteLength(); ++i) {
      TRGB& c = Bitmap.PaletteBuffer()[i];
      c.r = uint8_t(255 - c.r);
      c.g = uint8_t(255 - c.g);
      c.b = uint8_t(255 - c.b);
    }
    return;
  }
  // The palette case above returns before this point, so the rectangle is ignored for ie8p. Here
  // x2 and y2 are exclusive bounds.
  x1 = std::max(x1, 0);
  y1 = std::max(y1, 0);
  x2 = std::min(x2, Bitmap.Width());
  y2 = std::min(y2, Bitmap.Height());
  if (x1 >= x2 || y1 >= y2) return;
  const int n = x2 - x1;
  TIEProcProgress progress(OnProgress, Sender);
  std::vector<uint8_t> rgb;
  // One BGR scratch row of n pixels, reused for every CMYK row.
  if (pf == ieCMYK) rgb.resize(size_t(n) * 3);
  for (int y = y1; y < y2; ++y) {
    uint8_t* row = Bitmap.GetScanLine(y);
    switch (pf) {
    case ie1g:
      // Bits are stored high bit first: x = 10 is byte 1, mask 0x80 >> 2 = 0x20. The channel set
      // does not affect grey formats.
      for (int x = x1; x < x2; ++x) row[x >> 3] ^= uint8_t(0x80 >> (x & 7));
      break;
    case ie8g:
      InvertBytes(row + x1, n);
      break;
    case ie16g: {
      uint16_t* p = reinterpret_cast<uint16_t*>(row) + x1;
      for (int x = 0; x < n; ++x) p[x] = uint16_t(65535 - p[x]);
      break;
    }
    case ie24RGB:
      if (all)
        InvertBytes(row + int64_t(x1) * 3, int64_t(n) * 3);
      else
        InvertRGBSpan(row + int64_t(x1) * 3, n, cr, cg, cb);
      break;
    case ie32RGB: {
      uint8_t* p = row + int64_t(x1) * 4;
      for (int x = 0; x < n; ++x, p += 4) {
        if (cb) p[0] = uint8_t(255 - p[0]);
        if (cg) p[1] = uint8_t(255 - p[1]);
        if (cr) p[2] = uint8_t(255 - p[2]);
      }
      break;
    }
    case ie48RGB: {
      uint16_t* p = reinterpret_cast<uint16_t*>(row) + int64_t(x1) * 3;
      for (int x = 0; x < n; ++x, p += 3) {
        // In this format p[0] is red, while in the 24-bit and 32-bit cases p[0] is blue.
        if (cr) p[0] = uint16_t(65535 - p[0]);
        if (cg) p[1] = uint16_t(65535 - p[1]);
        if (cb) p[2] = uint16_t(65535 - p[2]);
      }
      break;
    }
    case ie32f: {
      uint8_t* p = row + int64_t(x1) * 4;
      for (int x = 0; x < n; ++x, p += 4) {
        float v;
        std::memcpy(&v, p, 4);
        // Floats are mirrored about 0.5: 0.25 becomes 0.75.
        v = 1.0f - v;
        std::memcpy(p, &v, 4);
      }
      break;
    }
    case ieCMYK:
      // CMYK is converted to BGR, inverted per channel, then converted back into the same bytes.
      IEDefaultConvertColorFunction(row + int64_t(x1) * 4, iecmsCMYK, rgb.data(), iecmsBGR, n,
                                    nullptr);
      InvertRGBSpan(rgb.data(), n, cr, cg, cb);
      IEDefaultConvertColorFunction(rgb.data(), iecmsBGR, row + int64_t(x1) * 4, iecmsCMYK, n,
                                    nullptr);
      break;
    case ieCIELab: {
      TCIELab* p = reinterpret_cast<TCIELab*>(row) + x1;
      for (int x = 0; x < n; ++x) {
        // Each Lab pixel goes through a round trip via TRGB, so the selected channels refer to
        // RGB.
        TRGB c = IECIELAB2RGB(p[x]);
        InvertRGBSpan(reinterpret_cast<uint8_t*>(&c), 1, cr, cg, cb);
        p[x] = IERGB2CIELAB(c);
      }
      break;
    }
    default:
      // Other formats stay unchanged, but progress is still reported.
      break;
    }
    // Called once per row; repeated percentages are dropped by TIEProcProgress.
    progress(ieproc::RowProgress(y, y1, y2));
  }
}
