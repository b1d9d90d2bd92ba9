/*
 * Decodes a BMP stream into a TIEBitmap and records its properties in TIOParams. ParseHeader reads
 * the file and info headers from a TIEReadBytes buffer into a THeader, rejects layouts it cannot
 * decode and loads the palette. IEReadBMPStream fills the parameters, checks that the pixel data
 * are present, builds a TMaskChannel per field for 16- and 32-bit pixels and scans the pixels to
 * decide whether alpha is used. Only without Preview does it allocate the bitmap and convert rows,
 * with run-length data going first through DecodeRLE into an index buffer. IEBMPTryStream runs
 * ParseHeader alone and restores the stream position.
 */
#include "imageio/iereadbmp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "imageio/iereadutil.h"

namespace {

// One channel of a bit-field pixel: position, width and a table to 8 bits.
struct TMaskChannel {
  // The mask as the file gives it; Set derives shift (the lowest set bit) and bits (the length of
  // the run of set bits from there).
  uint32_t mask = 0;
  int shift = 0, bits = 0;
  // Maps a field value of at most 8 bits to 0..255, rounded to nearest.
  std::vector<uint8_t> lut;
  // Must run before Get; calling it again rebuilds shift, bits and the table. Example: mask 0x7C00
  // gives shift 10 and bits 5.
  void Set(uint32_t m) {
    mask = m;
    shift = bits = 0;
    if (!m) return;
    while (!((m >> shift) & 1)) ++shift;
    while (shift + bits < 32 && ((m >> (shift + bits)) & 1)) ++bits;
    // Fields wider than 8 bits are cut to their top 8 bits in Get, so the table never has more
    // than 256 entries.
    const int used = std::min(bits, 8);
    const uint32_t maxv = (1u << used) - 1;
    lut.resize(size_t(maxv) + 1);
    // Example with 5 bits: maxv is 31, value 16 maps to (16*255+15)/31 = 132 and value 31 maps to
    // 255.
    for (uint32_t v = 0; v <= maxv; ++v) lut[v] = uint8_t((v * 255 + maxv / 2) / maxv);
  }
  uint8_t Get(uint32_t px) const {
    // A zero mask reads as 0 for every pixel.
    if (!bits) return 0;
    // Only the lowest run of set bits counts (a mask with gaps is read as that run).
    uint32_t v = uint32_t((px >> shift) & ((uint64_t(1) << bits) - 1));
    // Example: a 10-bit field drops its low 2 bits before the lookup.
    if (bits > 8) v >>= bits - 8;
    return lut[v];
  }
};

// Holds what ParseHeader takes from the headers. height is stored positive, with the row order
// kept in topDown; ppmX and ppmY are pixels per metre; masks holds up to four bit-field masks, and
// the fourth is read as alpha.
struct THeader {
  int64_t width = 0, height = 0;
  bool topDown = false;
  int bpp = 0;
  uint32_t compression = 0;
  // offBits is the file offset of the pixel data; infoSize is the size of the info header that
  // follows the 14-byte file header.
  uint32_t offBits = 0, infoSize = 0;
  double ppmX = 0, ppmY = 0;
  uint32_t masks[4] = {0, 0, 0, 0};
  bool haveMasks = false;
  std::vector<TRGB> palette;
  TIOBMPVersion version = ioBMP_BM3;
};

// "" when the header describes an image this reader decodes, else the reason.
std::string ParseHeader(TIEReadBytes& b, THeader& h) {
  if (b.U8(0) != 'B' || b.U8(1) != 'M') return "not a BMP file";
  h.offBits = b.U32(10);
  h.infoSize = b.U32(14);
  // The palette follows the info header. Example: a 40-byte header puts it at byte 54.
  int64_t palStart = 14 + int64_t(h.infoSize);
  int entry = 4;
  uint32_t clrUsed = 0;
  // The 12-byte header has unsigned 16-bit sizes, so such images are always bottom-up, and its
  // palette entries are 3 bytes long.
  if (h.infoSize == 12) {
    h.version = ioBMP_BMOS2V1;
    h.width = b.U16(18);
    h.height = b.U16(20);
    h.bpp = b.U16(24);
    entry = 3;
  } else if (h.infoSize >= 16 && h.infoSize <= 124) {
    // Sizes 40, 52, 56, 108 and 124 are read as Windows headers; any other size from 16 to 124 is
    // read as an OS/2 header.
    const bool os2 = h.infoSize != 40 && h.infoSize != 52 && h.infoSize != 56 &&
                     h.infoSize != 108 && h.infoSize != 124;
    h.version = os2                 ? ioBMP_BMOS2V2
                : h.infoSize == 108 ? ioBMP_V4
                : h.infoSize == 124 ? ioBMP_V5
                                    : ioBMP_BM3;
    h.width = int32_t(b.U32(18));
    const int32_t sh = int32_t(b.U32(22));
    // The one height whose magnitude does not fit in 32 bits is rejected.
    if (sh == INT32_MIN) return "invalid image height";
    // A negative height marks top-down row order.
    h.topDown = sh < 0;
    h.height = sh < 0 ? -int64_t(sh) : sh;
    h.bpp = b.U16(28);
    // Each field is read only when the header is long enough to hold it: compression ends at byte
    // 34, the resolutions at byte 46 and the colour count at byte 50.
    if (h.infoSize >= 20) h.compression = b.U32(30);
    if (h.infoSize >= 32) {
      h.ppmX = b.U32(38);
      h.ppmY = b.U32(42);
    }
    if (h.infoSize >= 36) clrUsed = b.U32(46);
    // This check covers OS/2 headers only; the checks after the header reads refuse values other
    // than 0 to 3 and 6 for every header.
    if (os2 && h.compression > 2) // Huffman, RLE24
      return "unsupported compression " + std::to_string(h.compression);
    // Bit-field masks start at byte 54, right after a 40-byte info header; compression 6 adds a
    // fourth mask.
    if (h.compression == 3 || h.compression == 6) {
      h.haveMasks = true;
      const int n = h.compression == 6 ? 4 : 3;
      const int64_t at = 54;
      // With a 40-byte header the masks fill the start of the palette area, so the palette moves
      // past them by 12 or 16 bytes.
      if (h.infoSize == 40) palStart += 4 * n;
      for (int i = 0; i < n; ++i) h.masks[i] = b.U32(at + 4 * i);
      // Headers of 56 bytes or more carry an alpha mask at byte 66, even when there are three
      // colour masks.
      if (h.infoSize >= 56 || h.compression == 6) h.masks[3] = b.U32(at + 12);
    } else if (h.infoSize >= 56 && h.compression == 0) {
      h.masks[3] = b.U32(66); // an alpha mask beside plain pixels
    }
  } else {
    return "unsupported BMP header size " + std::to_string(h.infoSize);
  }
  // Reads past the fetched bytes set Short; the flag is checked once, after all header fields have
  // been read.
  if (b.Short) return b.Truncated();
  if (h.width <= 0 || h.height <= 0) return "invalid image size: " + IESizeText(h.width, h.height);
  switch (h.bpp) {
  case 1:
  case 4:
  case 8:
  case 16:
  case 24:
  case 32:
    break;
  default:
    return "unsupported " + std::to_string(h.bpp) + " bits per pixel";
  }
  // Of the values above 3, only 6 is accepted.
  if (h.compression > 3 && h.compression != 6)
    return "unsupported compression " + std::to_string(h.compression);
  // RLE8 needs 8 bits per pixel, RLE4 needs 4, and bit fields need 16 or 32.
  if ((h.compression == 1 && h.bpp != 8) || (h.compression == 2 && h.bpp != 4) ||
      ((h.compression == 3 || h.compression == 6) && h.bpp != 16 && h.bpp != 32))
    return "compression " + std::to_string(h.compression) + " with " + std::to_string(h.bpp) +
           " bits per pixel";
  if ((h.compression == 1 || h.compression == 2) && h.topDown)
    return "run-length data in a top-down image";
  if (h.bpp <= 8) {
    // The palette size is clrUsed when it lies in 1..256, else 2^bpp, then cut to what fits before
    // offBits and to what the buffer holds. Example: 8 bits, clrUsed 0, a 40-byte header and
    // offBits 118 give (118 - 54) / 4 = 16 entries.
    int64_t count = (clrUsed > 0 && clrUsed <= 256) ? clrUsed : (int64_t(1) << h.bpp);
    // An offBits at or before the palette start does not limit the count.
    if (h.offBits > palStart) count = std::min<int64_t>(count, (h.offBits - palStart) / entry);
    count = std::max<int64_t>(
        0, std::min<int64_t>(count, b.Size() > palStart ? (b.Size() - palStart) / entry : 0));
    h.palette.resize(size_t(count));
    for (int64_t i = 0; i < count; ++i) {
      const int64_t p = palStart + i * entry;
      h.palette[size_t(i)] = TRGB{b.U8(p), b.U8(p + 1), b.U8(p + 2)};
    }
    // A palette image with no entry at all is refused.
    if (h.palette.empty()) return "no palette";
  }
  // An offBits of 0 puts the pixel data right after the palette.
  if (h.offBits == 0) h.offBits = uint32_t(palStart + int64_t(h.palette.size()) * entry);
  return std::string();
}

// Run-length decoding into one index per pixel, rows in file order (bottom row first). Pixels a
// run or literal puts past the end of its row are dropped (some encoders code the row padding
// that way). Fails when a jump leaves the image or the data end before the rows do.
enum class TRLEResult { Ok, Short, JumpOutside };
// idx must already hold width*height zeroed bytes, so pixels that no code reaches keep index 0. x
// and y track the position in file row order, and i counts the bytes consumed.
TRLEResult DecodeRLE(const uint8_t* s, int64_t n, const THeader& h, std::vector<uint8_t>& idx) {
  const int64_t w = h.width, rows = h.height;
  const bool four = h.compression == 2;
  int64_t x = 0, y = 0, i = 0;
  while (y < rows) {
    // Every code is two bytes; running out before the last row ends gives Short.
    if (i + 2 > n) return TRLEResult::Short;
    const uint8_t c0 = s[i], c1 = s[i + 1];
    i += 2;
    if (c0 > 0) { // run of c0 pixels; what runs past the row is dropped
      // k0 is 0 once x has reached the width, so the remaining pixels of the run are dropped.
      const int64_t k0 = std::min<int64_t>(c0, w - x);
      uint8_t* d = idx.data() + y * w + x;
      if (four) {
        // In RLE4 a run alternates the two nibbles of c1, high nibble first: c0 5 with c1 0x12
        // gives 1 2 1 2 1.
        for (int k = 0; k < k0; ++k) d[k] = (k & 1) ? (c1 & 15) : (c1 >> 4);
      } else {
        std::memset(d, c1, size_t(k0));
      }
      x += k0;
    } else if (c1 == 0) { // end of line
      x = 0;
      ++y;
    } else if (c1 == 1) { // end of bitmap
      break;
    } else if (c1 == 2) { // jump
      if (i + 2 > n) return TRLEResult::Short;
      // The two bytes after the code are unsigned offsets to the right and down.
      x += s[i];
      y += s[i + 1];
      i += 2;
      // Landing on y == rows is allowed only at column 0, which simply ends the loop.
      if (x > w || y > rows || (y == rows && x > 0)) return TRLEResult::JumpOutside;
    } else { // literal of c1 pixels, padded to a word
      // RLE4 literals pack two pixels per byte, so c1 5 takes 3 bytes, padded to 4 by the word
      // rule below.
      const int64_t bytes = four ? (c1 + 1) / 2 : c1;
      if (i + bytes > n) return TRLEResult::Short;
      const int64_t k1 = std::min<int64_t>(c1, w - x);
      uint8_t* d = idx.data() + y * w + x;
      if (four) {
        for (int k = 0; k < k1; ++k) d[k] = (k & 1) ? (s[i + k / 2] & 15) : (s[i + k / 2] >> 4);
      } else {
        std::memcpy(d, s + i, size_t(k1));
      }
      // Literal data are padded to an even byte count.
      i += bytes + (bytes & 1);
      x += k1;
    }
  }
  return TRLEResult::Ok;
}

} // namespace

void IEReadBMPStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
                     TProgressRec& Progress, bool Preview) {
  // The abort flag is cleared so that a flag left by an earlier read does not carry over.
  if (Progress.Aborting) *Progress.Aborting = false;
  TIEReadBytes b;
  // A preview fetches only 14 + 124 + 16 + 1024 bytes: the file header, the largest info header,
  // four masks and a palette of 256 four-byte entries.
  b.Fetch(Stream, Preview ? 14 + 124 + 16 + 1024 : -1);
  THeader h;
  const std::string bad = ParseHeader(b, h);
  if (!bad.empty()) return IEReadFail(Progress, bad);
  const int w = int(h.width), ht = int(h.height);
  const bool rle = h.compression == 1 || h.compression == 2;
  // Rows are padded to a multiple of 4 bytes. Example: width 3 at 24 bits is 72 bits, which gives
  // 12 bytes.
  const int64_t stride = ((h.width * h.bpp + 31) / 32) * 4;

  IESetReadSize(IOParams, w, ht);
  IOParams.OriginalWidth = w;
  IOParams.OriginalHeight = ht;
  IOParams.SetImageCount(1);
  IOParams.BMP_Version = h.version;
  IOParams.BMP_Compression = rle ? ioBMP_RLE : ioBMP_UNCOMPRESSED;
  // Pixels per metre times 0.0254 gives dots per inch, capped at 1e6. Example: 2835 becomes 72.
  if (h.ppmX > 0) IOParams.SetDpiX(int32_t(std::lround(std::min(h.ppmX * 0.0254, 1e6))));
  if (h.ppmY > 0) IOParams.SetDpiY(int32_t(std::lround(std::min(h.ppmY * 0.0254, 1e6))));
  IOParams.FreeColorMap();
  TIEPaletteRows pal;
  if (h.bpp <= 8) {
    pal.SetPalette(h.palette.data(), int(h.palette.size()));
    // Palette images take their depth from the palette's format; all other images are reported as
    // 8-bit RGB.
    IESetPaletteDepth(IOParams, h.bpp, pal.Format());
  } else {
    IOParams.BitsPerSample = 8;
    IOParams.SamplesPerPixel = 3;
  }
  IOParams.BMP_HandleTransparency = false;

  // The pixel data must be in the file before anything is allocated.
  const int64_t dataBytes = b.Available() - int64_t(h.offBits);
  const int64_t rowBytes = (h.width * h.bpp + 7) / 8;
  // Uncompressed data need height - 1 full strides plus the unpadded last row. Example: width 3,
  // height 2 at 24 bits needs 12 + 9 = 21 bytes.
  if (dataBytes <= 0 || (!rle && stride * (h.height - 1) + rowBytes > dataBytes))
    return IEReadFail(Progress, b.Truncated());
  const double outBytes = h.bpp <= 8 ? 3 : 4;
  const std::string size = IEReadSizeProblem(h.width, h.height, outBytes, dataBytes, rle ? 800 : 0);
  if (!size.empty()) return IEReadFail(Progress, size);

  // Masks of 16- and 32-bit pixels.
  TMaskChannel ch[4];
  bool alphaUsed = false;
  // When the header has no masks, 16-bit pixels are read as 5-5-5, and 32-bit pixels as 8-8-8 with
  // the top byte as alpha unless the header gave an alpha mask.
  if (h.bpp == 16 || h.bpp == 32) {
    uint32_t m[4];
    if (h.haveMasks) {
      std::copy(h.masks, h.masks + 4, m);
    } else if (h.bpp == 16) {
      m[0] = 0x7C00, m[1] = 0x03E0, m[2] = 0x001F, m[3] = h.masks[3];
    } else {
      m[0] = 0xFF0000, m[1] = 0xFF00, m[2] = 0xFF, m[3] = h.masks[3] ? h.masks[3] : 0xFF000000u;
    }
    for (int i = 0; i < 4; ++i) ch[i].Set(m[i]);
    // The alpha field counts only when some pixel uses it: many files leave it zero. Parameter
    // reads have only the header: there an explicit alpha mask decides.
    if (ch[3].bits && Preview) {
      alphaUsed = h.masks[3] != 0;
    } else if (ch[3].bits) {
      const uint8_t* data = b.Data() + h.offBits;
      const int64_t have = b.Size() - int64_t(h.offBits);
      const int pb = h.bpp / 8;
      bool anyNonZero = false, anyNotOpaque = false;
      // The scan stops as soon as both a non-zero alpha and a non-255 alpha have been seen, or at
      // the first row the buffer does not fully hold.
      for (int64_t y = 0; y < h.height && !(anyNonZero && anyNotOpaque); ++y) {
        if (y * stride + h.width * pb > have) break;
        const uint8_t* r = data + y * stride;
        for (int64_t x = 0; x < h.width; ++x) {
          uint32_t px = pb == 4 ? uint32_t(r[x * 4]) | uint32_t(r[x * 4 + 1]) << 8 |
                                      uint32_t(r[x * 4 + 2]) << 16 | uint32_t(r[x * 4 + 3]) << 24
                                : uint32_t(r[x * 2] | r[x * 2 + 1] << 8);
          const uint8_t a = ch[3].Get(px);
          anyNonZero |= a != 0;
          anyNotOpaque |= a != 255;
        }
      }
      // Example: a file whose alpha values are all 0, or all 255, gets no alpha plane; a mix of 0
      // and 255 does.
      alphaUsed = anyNonZero && anyNotOpaque;
    }
    // Only 32-bit images report four samples; a used alpha field in 16-bit pixels sets only
    // BMP_HandleTransparency.
    if (alphaUsed && h.bpp == 32) IOParams.SamplesPerPixel = 4;
    IOParams.BMP_HandleTransparency = alphaUsed;
  }
  // A preview stops here, with the parameters filled and nothing allocated.
  if (Preview) return;

  const TIEPixelFormat pf = h.bpp <= 8 ? pal.Format() : ie24RGB;
  if (!Bitmap.Allocate(w, ht, pf)) return IEReadFail(Progress, "out of memory");
  // The alpha plane is used only when the scan above found the alpha field in use.
  TIEBitmap* alpha = alphaUsed ? Bitmap.AlphaChannel() : nullptr;

  std::vector<uint8_t> idx;
  if (rle) {
    try {
      // The zero fill gives index 0 to pixels that jumps or early line ends skip.
      idx.assign(size_t(h.width) * size_t(h.height), 0);
    } catch (...) {
      return IEReadFail(Progress, "out of memory");
    }
    const TRLEResult r =
        b.Size() <= int64_t(h.offBits)
            ? TRLEResult::Short
            : DecodeRLE(b.Data() + h.offBits, b.Size() - int64_t(h.offBits), h, idx);
    if (r == TRLEResult::Short) IEReadFail(Progress, b.Truncated());
    if (r == TRLEResult::JumpOutside) IEReadFail(Progress, "run-length jump outside the image");
  }
  std::vector<uint8_t> rowIdx(static_cast<size_t>(w) + 8);
  const uint8_t* data = b.Data() + h.offBits;
  const int64_t have = b.Size() - int64_t(h.offBits);
  Progress.per1 = 100.0 / ht;
  for (int y = 0; y < ht; ++y) {
    // Bottom-up files store the last output row first, so output row 0 reads file row ht - 1.
    const int64_t fileRow = h.topDown ? y : ht - 1 - y;
    uint8_t* d = Bitmap.GetScanLine(y);
    if (rle) {
      // Run-length images are converted from the index buffer, in the same row order.
      pal.PutRow(idx.data() + fileRow * h.width, w, d);
    } else {
      // Each row is checked again against the bytes held in the buffer before it is read.
      if (fileRow * stride + rowBytes > have) return IEReadFail(Progress, b.Truncated());
      const uint8_t* s = data + fileRow * stride;
      switch (h.bpp) {
      case 1:
        // A grey 1-bit target whose palette runs black then white takes the packed bits as they
        // are; otherwise each bit, most significant first, is looked up in the palette.
        if (pf == ie1g && pal.Palette()[0].g == 0 && pal.Palette()[1].g == 255) {
          std::memcpy(d, s, size_t((w + 7) / 8));
        } else {
          for (int x = 0; x < w; ++x) rowIdx[size_t(x)] = (s[x >> 3] >> (7 - (x & 7))) & 1;
          pal.PutRow(rowIdx.data(), w, d);
        }
        break;
      case 4:
        for (int x = 0; x < w; ++x)
          rowIdx[size_t(x)] = (x & 1) ? (s[x >> 1] & 15) : (s[x >> 1] >> 4);
        pal.PutRow(rowIdx.data(), w, d);
        break;
      case 8:
        pal.PutRow(s, w, d);
        break;
      case 24:
        // 24-bit rows are copied with the file's byte order unchanged.
        std::memcpy(d, s, size_t(w) * 3);
        break;
      default: {
        uint8_t* a = alpha ? alpha->GetScanLine(y) : nullptr;
        // Standard 8-8-8 masks take the bytes directly; 16-bit pixels and any other masks go
        // through the channel tables.
        const bool plain32 = h.bpp == 32 && ch[0].mask == 0xFF0000 && ch[1].mask == 0xFF00 &&
                             ch[2].mask == 0xFF && (ch[3].mask == 0 || ch[3].mask == 0xFF000000u);
        for (int x = 0; x < w; ++x, d += 3) {
          if (plain32) {
            d[0] = s[x * 4];
            d[1] = s[x * 4 + 1];
            d[2] = s[x * 4 + 2];
            // The alpha byte is shifted to the top so that it lines up with the 0xFF000000 mask.
            if (a) a[x] = ch[3].Get(uint32_t(s[x * 4 + 3]) << 24);
            continue;
          }
          const uint32_t px = h.bpp == 32
                                  ? uint32_t(s[x * 4]) | uint32_t(s[x * 4 + 1]) << 8 |
                                        uint32_t(s[x * 4 + 2]) << 16 | uint32_t(s[x * 4 + 3]) << 24
                                  : uint32_t(s[x * 2] | s[x * 2 + 1] << 8);
          // The first mask lands in byte 2 and the third in byte 0, which matches the byte order
          // of the 24-bit copy.
          d[2] = ch[0].Get(px);
          d[1] = ch[1].Get(px);
          d[0] = ch[2].Get(px);
          if (a) a[x] = ch[3].Get(px);
        }
        break;
      }
      }
    }
    // Progress advances in whole percent; a false return stops the read with the rows done so far.
    if (!DoProgress(Progress, int(y * Progress.per1))) return;
  }
  DoProgress(Progress, 100);
}

bool IEBMPTryStream(TStream& Stream) {
  // Only the first 64 bytes are parsed; the stream position is restored so the caller can go on
  // reading from where it was.
  const int64_t pos = Stream.Position();
  TIEReadBytes b;
  b.Fetch(Stream, 64);
  Stream.SetPosition(pos);
  THeader h;
  return ParseHeader(b, h).empty();
}
