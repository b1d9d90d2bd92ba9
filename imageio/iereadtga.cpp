/*
 * Decodes Targa images. ParseHeader checks the 18-byte header and works out where the pixel data
 * starts, after the ID field and the colour map. IEReadTGAStream fills the record, builds a
 * palette for colour-mapped images, and reads the optional extension area that the footer points
 * to. It then pulls rows from a TRowSource, which handles raw and run-length data and keeps packet
 * state across rows. Rows are placed bottom-up unless descriptor bit 0x20 is set, mirrored when
 * bit 0x10 is set, and converted by depth. An alpha plane that ends up all zero or all 255 is
 * removed. IETGATryStream checks the header alone.
 */
#include "imageio/iereadtga.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/iereadutil.h"

namespace {

struct THeader {
  int idLen = 0, cmapType = 0, type = 0, cmFirst = 0, cmLen = 0, cmDepth = 0;
  int xo = 0, yo = 0, width = 0, height = 0, depth = 0, desc = 0;
  bool rle = false, mapped = false, grey = false;
  int pixBytes = 0;
  int64_t dataStart = 0;
};

// "" when the header describes an image this reader decodes, else the reason.
std::string ParseHeader(TIEReadBytes& b, THeader& h) {
  if (b.Size() < 18) return b.Truncated();
  // Fixed offsets of the 18-byte header.
  h.idLen = b.U8(0);
  h.cmapType = b.U8(1);
  h.type = b.U8(2);
  h.cmFirst = b.U16(3);
  h.cmLen = b.U16(5);
  h.cmDepth = b.U8(7);
  h.xo = b.U16(8);
  h.yo = b.U16(10);
  h.width = b.U16(12);
  h.height = b.U16(14);
  h.depth = b.U8(16);
  h.desc = b.U8(17);
  if (h.cmapType > 1) return "unsupported colour map type " + std::to_string(h.cmapType);
  if (h.width == 0 || h.height == 0) return "invalid image size: " + IESizeText(h.width, h.height);
  // The low three bits give the base type: 1 colour-mapped, 2 true colour, 3 grey. Bit 8 means
  // run-length data, and masking with ~11 rejects any other bit. So type 9 is run-length
  // colour-mapped, and type 4 is refused.
  const int base = h.type & 7;
  h.rle = h.type & 8;
  if ((h.type & ~11) != 0 || base < 1 || base > 3)
    return "unsupported image type " + std::to_string(h.type);
  h.mapped = base == 1;
  h.grey = base == 3;
  const std::string depth = "unsupported " + std::to_string(h.depth) + " bits per pixel" +
                            (h.rle ? " with run-length data" : "");
  if (h.mapped) {
    if (h.cmapType != 1) return "colour-mapped image without a colour map";
    // Colour-mapped images must be 8-bit, or 4-bit when not run-length coded. One-bit grey
    // likewise cannot be run-length coded.
    if (!(h.depth == 8 || (h.depth == 4 && !h.rle))) return depth;
  } else if (h.grey) {
    if (!(h.depth == 8 || h.depth == 16 || (h.depth == 1 && !h.rle))) return depth;
  } else if (!(h.depth == 15 || h.depth == 16 || h.depth == 24 || h.depth == 32)) {
    return depth;
  }
  int cmBytes = 0;
  if (h.cmapType == 1) {
    if (!(h.cmDepth == 15 || h.cmDepth == 16 || h.cmDepth == 24 || h.cmDepth == 32))
      return "unsupported colour map of " + std::to_string(h.cmDepth) + " bits per entry";
    // Bytes per map entry: 15 and 16 bits give 2, 24 gives 3, 32 gives 4.
    cmBytes = (h.cmDepth + 7) / 8;
  }
  // Zero for 1- and 4-bit images. These are never run-length coded, and their raw rows are copied
  // by row size, so pixBytes is not used for them.
  h.pixBytes = h.depth < 8 ? 0 : (h.depth + 7) / 8;
  h.dataStart = 18 + int64_t(h.idLen) + int64_t(h.cmLen) * cmBytes;
  return std::string();
}

TRGB Colour16(uint16_t v) {
  // Widens 5 bits to 8 by repeating the top bits: 31 becomes 255 and 16 becomes 132. Bits 0-4, 5-9
  // and 10-14 fill the TRGB fields in declaration order, and bit 15 is ignored.
  auto f = [](unsigned c) { return uint8_t((c << 3) | (c >> 2)); };
  return TRGB{f(v & 31), f((v >> 5) & 31), f((v >> 10) & 31)};
}

TRGB ColourAt(const uint8_t* p, int bytes) {
  if (bytes == 2) return Colour16(uint16_t(p[0] | p[1] << 8));
  // For 24- and 32-bit entries the first three bytes are taken, and any fourth byte is dropped.
  return TRGB{p[0], p[1], p[2]};
}

std::string Text(const uint8_t* p, size_t n) {
  size_t k = 0;
  while (k < n && p[k]) ++k;
  return std::string(reinterpret_cast<const char*>(p), k);
}

// The footer names the extension area; its fields go into the record.
void ReadExtension(TStream& Stream, int64_t Start, int64_t Available, TIOParams& IOParams) {
  // The file must hold at least a header plus the 26-byte footer.
  if (Available < 18 + 26) return;
  uint8_t foot[26];
  Stream.SetPosition(Start + Available - 26);
  // The footer signature starts at byte 8. Its first four bytes give the extension area's offset,
  // little-endian.
  if (Stream.Read(foot, 26) != 26 || std::memcmp(foot + 8, "TRUEVISION-XFILE", 16) != 0) return;
  const uint32_t off = uint32_t(foot[0]) | uint32_t(foot[1]) << 8 | uint32_t(foot[2]) << 16 |
                       uint32_t(foot[3]) << 24;
  // The fixed 495-byte extension must lie wholly between the header and the footer.
  if (off < 18 || int64_t(off) + 495 > Available - 26) return;
  uint8_t e[495];
  Stream.SetPosition(Start + off);
  // The extension's first two bytes give its size, which must be at least 495.
  if (Stream.Read(e, 495) != 495 || (e[0] | e[1] << 8) < 495) return;
  auto u16 = [&](int at) { return int(e[at] | e[at + 1] << 8); };
  IOParams.TGA_Author = Text(e + 2, 41);
  IOParams.TGA_ImageName = Text(e + 379, 41);
  IOParams.TGA_Date = IEEncodeDateTime(u16(371), u16(367), u16(369), u16(373), u16(375), u16(377));
  IOParams.TGA_Background = CreateRGB(e[471], e[472], e[473]);
  // Aspect ratio and gamma are kept only when both numerator and denominator are positive, so
  // there is never a division by zero.
  if (u16(474) > 0 && u16(476) > 0) IOParams.TGA_AspectRatio = double(u16(474)) / u16(476);
  if (u16(478) > 0 && u16(480) > 0) IOParams.TGA_Gamma = double(u16(478)) / u16(480);
}

// Pixel values of one row at a time, raw or from run-length packets; packets may run on into the
// next row but not past the last pixel of the image.
class TRowSource {
public:
  TRowSource(const uint8_t* Data, int64_t Size, int PixBytes, bool Rle)
      : s(Data), n(Size), pb(PixBytes), rle(Rle) {}
  // A packet byte c gives a count of (c & 0x7F)+1, from 1 to 128. The high bit marks a run of one
  // repeated pixel, otherwise that many literal pixels follow. For example, 0x83 repeats the next
  // pixel 4 times. The fields left, run and value outlive the call, so a packet that spans a row
  // boundary continues in the next row.
  bool Row(uint8_t* Out, int Width, int64_t RowBytes) {
    if (!rle) {
      if (i + RowBytes > n) return false;
      std::memcpy(Out, s + i, size_t(RowBytes));
      i += RowBytes;
      return true;
    }
    int x = 0;
    while (x < Width) {
      if (left == 0) {
        if (i >= n) return false;
        const uint8_t c = s[i++];
        left = (c & 0x7F) + 1;
        run = c & 0x80;
        if (run) {
          if (i + pb > n) return false;
          std::memcpy(value, s + i, size_t(pb));
          i += pb;
        }
      }
      // Takes no more than the rest of this row. Any remainder is kept in left for the next call.
      const int k = std::min(left, Width - x);
      if (run) {
        for (int j = 0; j < k; ++j) std::memcpy(Out + size_t(x + j) * pb, value, size_t(pb));
      } else {
        if (i + int64_t(k) * pb > n) return false;
        std::memcpy(Out + size_t(x) * pb, s + i, size_t(k) * pb);
        i += int64_t(k) * pb;
      }
      x += k;
      left -= k;
    }
    return true;
  }
  // After the last row, pixels still owed by a packet mean it ran past the image.
  bool Overrun() const { return left > 0; }

private:
  const uint8_t* s;
  int64_t n, i = 0;
  int pb;
  bool rle;
  int left = 0;
  bool run = false;
  // Holds one run pixel; four bytes covers the largest pixel, 32 bits.
  uint8_t value[4] = {};
};

} // namespace

void IEReadTGAStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
                     TProgressRec& Progress, bool Preview) {
  // Clears any abort flag left by an earlier read.
  if (Progress.Aborting) *Progress.Aborting = false;
  const int64_t start = Stream.Position();
  TIEReadBytes b;
  // A preview fetches the header plus the largest possible ID field and colour map: 255 bytes and
  // 65535 entries of 4 bytes. That is everything before the pixel data.
  b.Fetch(Stream, Preview ? 18 + 255 + 65535 * 4 : -1);
  THeader h;
  const std::string bad = ParseHeader(b, h);
  if (!bad.empty()) return IEReadFail(Progress, bad);
  const int w = h.width, ht = h.height;
  IESetReadSize(IOParams, w, ht);
  IOParams.OriginalWidth = w;
  IOParams.OriginalHeight = ht;
  IOParams.SetImageCount(1);
  IOParams.TGA_XPos = h.xo;
  IOParams.TGA_YPos = h.yo;
  IOParams.TGA_Compressed = h.rle;
  IOParams.TGA_GrayLevel = h.grey;
  // The ID field is clipped to the bytes actually fetched.
  IOParams.TGA_Descriptor = Text(b.Data() + 18, size_t(std::min<int64_t>(h.idLen, b.Size() - 18)));
  // The descriptor's low four bits count the alpha bits. Alpha comes from 32-bit pixels with such
  // bits, from 16-bit colour with one attribute bit, and from 16-bit grey, whose second byte is
  // alpha.
  const int alphaBits = h.desc & 15;
  const bool alphaField = (h.depth == 32 && alphaBits > 0) ||
                          (h.depth == 16 && !h.grey && alphaBits == 1) || (h.depth == 16 && h.grey);
  // Colour map.
  TIEPaletteRows pal;
  if (h.mapped) {
    const int cmBytes = (h.cmDepth + 7) / 8;
    const int64_t at = 18 + h.idLen;
    if (!b.Has(at, int64_t(h.cmLen) * cmBytes)) return IEReadFail(Progress, b.Truncated());
    // Indexed by pixel value. Entries outside cmFirst to cmFirst+cmLen stay zero: with cmFirst 16
    // and cmLen 8, values 16 to 23 get colours and the palette has 24 entries.
    TRGB map[256] = {};
    for (int v = 0; v < 256; ++v) {
      const int k = v - h.cmFirst;
      if (k >= 0 && k < h.cmLen) map[v] = ColourAt(b.Data() + at + int64_t(k) * cmBytes, cmBytes);
    }
    pal.SetPalette(map, std::min(256, h.cmFirst + h.cmLen));
  }
  if (h.mapped) {
    IESetPaletteDepth(IOParams, h.depth, pal.Format());
  } else if (h.depth <= 8) {
    IOParams.BitsPerSample = h.depth;
    IOParams.SamplesPerPixel = 1;
  } else if (h.grey) {
    IOParams.BitsPerSample = 8;
    IOParams.SamplesPerPixel = 1;
  } else {
    IOParams.BitsPerSample = 8;
    IOParams.SamplesPerPixel = alphaField ? 4 : 3;
  }
  IOParams.FreeColorMap();
  // Errors in the extension area are ignored. Its seeks do not disturb decoding, which reads only
  // from the fetched buffer.
  try {
    ReadExtension(Stream, start, b.Available(), IOParams);
  } catch (...) {
  }
  if (Preview) return;
  const TIEPixelFormat pf = h.depth == 1 ? ie1g : h.mapped ? pal.Format() : h.grey ? ie8g : ie24RGB;
  const int64_t data = b.Size() - h.dataStart;
  // One-bit rows pack 8 pixels per byte. Four-bit rows pack two, high nibble first.
  const int64_t rowBytes = h.depth == 1   ? (w + 7) / 8
                           : h.depth == 4 ? (w + 1) / 2
                                          : int64_t(w) * h.pixBytes;
  // Raw data must cover every row in advance. Run-length data is checked as each row is decoded.
  if (data <= 0 || (!h.rle && rowBytes * ht > data)) return IEReadFail(Progress, b.Truncated());
  const std::string size = IEReadSizeProblem(w, ht, 4, data, h.rle ? 400 : 0);
  if (!size.empty()) return IEReadFail(Progress, size);
  if (!Bitmap.Allocate(w, ht, pf)) return IEReadFail(Progress, "out of memory");
  TIEBitmap* alpha = alphaField ? Bitmap.AlphaChannel() : nullptr;
  bool anyNonZero = false, anyNotOpaque = false;

  TRowSource src(b.Data() + h.dataStart, data, h.pixBytes, h.rle);
  // The extra 8 bytes are slack at the end of each buffer.
  std::vector<uint8_t> row(static_cast<size_t>(rowBytes) + 8), idx(size_t(w) + 8);
  const bool topFirst = h.desc & 0x20, mirror = h.desc & 0x10;
  Progress.per1 = 100.0 / ht;
  for (int r = 0; r < ht; ++r) {
    if (!src.Row(row.data(), w, rowBytes)) {
      IEReadFail(Progress, b.Truncated());
      break;
    }
    // By default rows are stored bottom-up, so row 0 of the file lands on the last scanline.
    const int y = topFirst ? r : ht - 1 - r;
    uint8_t* d = Bitmap.GetScanLine(y);
    uint8_t* a = alpha ? alpha->GetScanLine(y) : nullptr;
    // Mirroring swaps pixel pairs in place. It is skipped for 1- and 4-bit rows, whose pixBytes is
    // 0.
    if (mirror && h.pixBytes > 0)
      for (int x = 0; x < w / 2; ++x)
        std::swap_ranges(row.data() + size_t(x) * h.pixBytes,
                         row.data() + size_t(x + 1) * h.pixBytes,
                         row.data() + size_t(w - 1 - x) * h.pixBytes);
    switch (h.depth) {
    case 1:
      // One-bit rows are copied as they are, with no inversion.
      std::memcpy(d, row.data(), size_t(rowBytes));
      break;
    case 4:
      for (int x = 0; x < w; ++x)
        idx[size_t(x)] = (x & 1) ? (row[size_t(x / 2)] & 15) : (row[size_t(x / 2)] >> 4);
      pal.PutRow(idx.data(), w, d);
      break;
    case 8:
      if (h.mapped)
        pal.PutRow(row.data(), w, d);
      else
        std::memcpy(d, row.data(), size_t(w));
      break;
    case 15:
    case 16:
      for (int x = 0; x < w; ++x) {
        const uint8_t* p = row.data() + 2 * x;
        if (h.grey) {
          // Sixteen-bit grey pixels are a grey byte followed by an alpha byte.
          d[x] = p[0];
          a[x] = p[1];
        } else {
          // Little-endian 16-bit pixel. Bit 15 is the attribute bit, which gives alpha 255 when
          // set and 0 otherwise.
          const uint16_t v = uint16_t(p[0] | p[1] << 8);
          const TRGB c = Colour16(v);
          d[3 * x] = c.b;
          d[3 * x + 1] = c.g;
          d[3 * x + 2] = c.r;
          if (a) a[x] = (v & 0x8000) ? 255 : 0;
        }
      }
      break;
    case 24:
      // Targa stores 24-bit pixels blue, green, red, the same order the other cases write, so the
      // row is copied directly.
      std::memcpy(d, row.data(), size_t(w) * 3);
      break;
    // Thirty-two-bit pixels: three colour bytes, then the alpha byte.
    default:
      for (int x = 0; x < w; ++x) {
        const uint8_t* p = row.data() + 4 * x;
        d[3 * x] = p[0];
        d[3 * x + 1] = p[1];
        d[3 * x + 2] = p[2];
        if (a) a[x] = p[3];
      }
      break;
    }
    // Records whether any alpha value is non-zero and whether any is below 255, for the check
    // after the loop.
    if (a)
      for (int x = 0; x < w; ++x) {
        anyNonZero |= a[x] != 0;
        anyNotOpaque |= a[x] != 255;
      }
    // An abort returns at once, leaving the alpha plane as it stands.
    if (!DoProgress(Progress, int(r * Progress.per1))) return;
  }
  // Reported as a failure, but the decoded rows are kept.
  if (h.rle && src.Overrun()) IEReadFail(Progress, "run-length packet past the last pixel");
  // An alpha channel left all zero (or all opaque) carries nothing.
  if (alpha && !(anyNonZero && anyNotOpaque)) Bitmap.RemoveAlphaChannel(false);
  DoProgress(Progress, 100);
}

// Reads only the 18-byte header and restores the stream position, so the rest of the file is not
// checked.
bool IETGATryStream(TStream& Stream) {
  const int64_t pos = Stream.Position();
  TIEReadBytes b;
  b.Fetch(Stream, 18);
  Stream.SetPosition(pos);
  THeader h;
  return ParseHeader(b, h).empty();
}
