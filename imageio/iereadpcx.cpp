/*
 * Reads PCX images and DCX page files by fetching the whole stream into memory, then, for DCX,
 * picking the page of ImageIndex from the offset table and handing that byte range to DecodePCX.
 * DecodePCX runs ParseHeader first, then FillRecord, checks the claimed size against the bytes
 * present, builds the palette and records its depth (also in preview), and only then allocates and
 * decodes. Each line holds all planes one after another; raw or run-length bytes are spread into
 * palette indices, or into BGR plus an alpha plane for 8-bit planar images.
 */
#include "imageio/iereadpcx.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "imageio/iereadutil.h"

namespace {

// A DCX file starts with this value as a little-endian 32-bit word; at most kDCXMaxPages offsets
// are taken from its table.
constexpr uint32_t kDCXMagic = 987654321;
constexpr int kDCXMaxPages = 1023;

// width and height come from the inclusive image window; bpl is the byte count of one line of a
// single plane.
struct THeader {
  int version = 0, encoding = 0, bpp = 0, planes = 0;
  int64_t width = 0, height = 0, bpl = 0;
  int dpiX = 0, dpiY = 0;
  TRGB pal16[16];
};

uint16_t U16(const uint8_t* p) {
  return uint16_t(p[0] | p[1] << 8);
}
uint32_t U32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// "" when the header describes an image this reader decodes, else the reason; Truncated names
// the end of the data.
std::string ParseHeader(const uint8_t* s, int64_t n, THeader& h, const std::string& Truncated) {
  // A first byte other than 10 rejects the data outright; only data that starts right but is under
  // 128 bytes is reported as truncated.
  if (n < 1 || s[0] != 10) return n < 1 ? Truncated : "not a PCX file";
  if (n < 128) return Truncated;
  if (s[1] > 5) return "unsupported version " + std::to_string(s[1]);
  if (s[2] > 1) return "unsupported compression " + std::to_string(s[2]);
  h.version = s[1];
  h.encoding = s[2];
  h.bpp = s[3];
  const int xmin = U16(s + 4), ymin = U16(s + 6), xmax = U16(s + 8), ymax = U16(s + 10);
  // The window is inclusive: xmin 0 and xmax 639 give a width of 640.
  if (xmax < xmin || ymax < ymin) return "invalid image window";
  h.width = xmax - xmin + 1;
  h.height = ymax - ymin + 1;
  h.dpiX = U16(s + 12);
  h.dpiY = U16(s + 14);
  for (int i = 0; i < 16; ++i) h.pal16[i] = CreateRGB(s[16 + 3 * i], s[17 + 3 * i], s[18 + 3 * i]);
  h.planes = s[65];
  h.bpl = U16(s + 66);
  const bool ok = (h.bpp == 1 && h.planes >= 1 && h.planes <= 4) ||
                  ((h.bpp == 2 || h.bpp == 4) && h.planes == 1) ||
                  (h.bpp == 8 && (h.planes == 1 || h.planes == 3 || h.planes == 4));
  if (!ok)
    return "unsupported " + std::to_string(h.bpp) + " bits per pixel in " +
           std::to_string(h.planes) + " planes";
  // For example, width 640 at 1 bit per pixel needs bpl of at least 80.
  if (h.bpl < (h.width * h.bpp + 7) / 8)
    return "lines of " + std::to_string(h.bpl) + " bytes too short for the width";
  return std::string();
}

void FillRecord(const THeader& h, TIOParams& IOParams) {
  const int w = int(h.width), ht = int(h.height);
  IESetReadSize(IOParams, w, ht);
  IOParams.OriginalWidth = w;
  IOParams.OriginalHeight = ht;
  IOParams.PCX_Version = h.version;
  IOParams.PCX_Compression = h.encoding ? ioPCX_RLE : ioPCX_UNCOMPRESSED;
  if (h.dpiX > 0) IOParams.SetDpiX(h.dpiX);
  if (h.dpiY > 0) IOParams.SetDpiY(h.dpiY);
  // Depths 2 to 4 (bpp 2, bpp 4, or 1 bit in two to four planes) are all recorded as 4 bits per
  // sample.
  const int bits = h.bpp * h.planes;
  if (bits == 1) {
    IOParams.BitsPerSample = 1, IOParams.SamplesPerPixel = 1;
  } else if (bits <= 4) {
    IOParams.BitsPerSample = 4, IOParams.SamplesPerPixel = 1;
  } else if (bits == 8) {
    IOParams.BitsPerSample = 8, IOParams.SamplesPerPixel = 1;
  } else {
    IOParams.BitsPerSample = 8, IOParams.SamplesPerPixel = h.planes;
  }
  IOParams.FreeColorMap();
}

// Decodes one PCX image held in s[0..n), which ends at byte End of the stream.
void DecodePCX(const uint8_t* s, int64_t n, int64_t End, TIEBitmap& Bitmap, TIOParams& IOParams,
               TProgressRec& Progress, bool Preview) {
  const std::string truncated = "truncated at byte " + std::to_string(End);
  THeader h;
  const std::string bad = ParseHeader(s, n, h, truncated);
  if (!bad.empty()) return IEReadFail(Progress, bad);
  FillRecord(h, IOParams);
  const int64_t lineBytes = h.bpl * h.planes;
  const int64_t data = n - 128;
  // Raw lines must all be there; a run-length byte pair makes at most 63 bytes.
  const double raw = double(lineBytes) * double(h.height);
  // Raw data must hold every line. For run-length data each byte pair expands to at most 63 bytes,
  // so 1000 data bytes allow at most 32064 line bytes; more is refused before allocation.
  if (data <= 0 || raw > (h.encoding ? 32.0 * double(data) + 64 : double(data)))
    return IEReadFail(Progress, data > 0 && h.encoding
                                    ? "image size " + IESizeText(h.width, h.height) +
                                          " beyond the data (" + std::to_string(data) + " bytes)"
                                    : truncated);
  const bool alpha = h.bpp == 8 && h.planes == 4;
  const bool rgb = h.bpp == 8 && h.planes >= 3;
  const std::string size = IEReadSizeProblem(h.width, h.height, rgb ? 4 : 3, data, 0);
  if (!size.empty()) return IEReadFail(Progress, size);
  // Palette: the 256 colours after the image for 8 bits, the header's 16 otherwise; a one-bit
  // image whose two header colours cannot be told apart is black and white.
  TIEPaletteRows pal;
  if (!rgb) {
    TRGB p[256];
    if (h.bpp == 8) {
      // The 256-colour palette is the last 769 bytes: the byte 12, then 768 RGB bytes; without it
      // indices are shown as a grey ramp.
      if (n >= 128 + 769 && s[n - 769] == 12) {
        for (int i = 0; i < 256; ++i)
          p[i] = CreateRGB(s[n - 768 + 3 * i], s[n - 767 + 3 * i], s[n - 766 + 3 * i]);
      } else {
        for (int i = 0; i < 256; ++i) p[i] = CreateRGB(uint8_t(i), uint8_t(i), uint8_t(i));
      }
      pal.SetPalette(p, 256);
    } else if (h.bpp == 1 && h.planes == 1 && h.pal16[0] == h.pal16[1]) {
      p[0] = TRGB{0, 0, 0};
      p[1] = TRGB{255, 255, 255};
      pal.SetPalette(p, 2);
    } else {
      // Here bpp times planes is at most 4, so no more than the 16 header colours are used.
      pal.SetPalette(h.pal16, 1 << (h.bpp * h.planes));
    }
  }
  // Done before the preview return so a preview still reports the palette depth.
  if (!rgb) IESetPaletteDepth(IOParams, h.bpp * h.planes, pal.Format());
  if (Preview) return;
  const int w = int(h.width), ht = int(h.height);
  const TIEPixelFormat pf = rgb ? ie24RGB : pal.Format();
  if (!Bitmap.Allocate(w, ht, pf)) return IEReadFail(Progress, "out of memory");
  TIEBitmap* a = alpha ? Bitmap.AlphaChannel() : nullptr;

  std::vector<uint8_t> line(static_cast<size_t>(lineBytes)), idx(size_t(w) + 8);
  int64_t i = 128;
  // Run state outlives a line, since a run may continue into the next line.
  int runLeft = 0;
  uint8_t runValue = 0;
  Progress.per1 = 100.0 / ht;
  for (int y = 0; y < ht; ++y) {
    // One line of all planes; runs may carry on into the next line.
    int64_t k = 0;
    bool shortData = false;
    if (!h.encoding) {
      // The size check above guarantees lineBytes times height raw bytes after the header, so this
      // copy stays inside the data.
      std::memcpy(line.data(), s + i, size_t(lineBytes));
      i += lineBytes;
    } else {
      while (k < lineBytes) {
        if (runLeft > 0) {
          const int64_t m = std::min<int64_t>(runLeft, lineBytes - k);
          std::memset(line.data() + k, runValue, size_t(m));
          k += m;
          runLeft -= int(m);
          continue;
        }
        if (i >= n) {
          shortData = true;
          break;
        }
        const uint8_t c = s[i++];
        // Bytes of 0xC0 or more are run counts in their low six bits followed by the value; 0xC0
        // gives a run of zero that writes nothing.
        if (c >= 0xC0) {
          if (i >= n) {
            shortData = true;
            break;
          }
          runLeft = c & 0x3F;
          runValue = s[i++];
        } else {
          line[size_t(k++)] = c;
        }
      }
    }
    // Rows already stored stay in the bitmap; only the rest of the image is missing.
    if (shortData) {
      IEReadFail(Progress, truncated);
      break;
    }
    uint8_t* d = Bitmap.GetScanLine(y);
    if (rgb) {
      // The planes are red, green and blue, then alpha for four planes, each bpl bytes long;
      // pixels are written in B, G, R order.
      const uint8_t *r = line.data(), *g = r + h.bpl, *b = g + h.bpl;
      for (int x = 0; x < w; ++x, d += 3) {
        d[0] = b[x];
        d[1] = g[x];
        d[2] = r[x];
      }
      if (a) std::memcpy(a->GetScanLine(y), b + h.bpl, size_t(w));
    } else {
      if (h.bpp == 8) {
        std::memcpy(idx.data(), line.data(), size_t(w));
      } else if (h.bpp == 4) {
        // The high nibble holds the left pixel.
        for (int x = 0; x < w; ++x)
          idx[size_t(x)] = (x & 1) ? (line[size_t(x / 2)] & 15) : (line[size_t(x / 2)] >> 4);
      } else if (h.bpp == 2) {
        // Pixel 0 is in bits 7 and 6, pixel 3 in bits 1 and 0.
        for (int x = 0; x < w; ++x) idx[size_t(x)] = (line[size_t(x / 4)] >> (6 - 2 * (x & 3))) & 3;
      } else if (pf == ie1g && h.planes == 1 && pal.Palette()[0].g == 0 &&
                 pal.Palette()[1].g == 255) {
        // A single plane whose palette maps 0 to black and 1 to white is copied as packed bits
        // without PutRow; progress is reported here because continue skips the call at the end of
        // the loop.
        std::memcpy(d, line.data(), size_t((w + 7) / 8));
        if (!DoProgress(Progress, int(y * Progress.per1))) return;
        continue;
      } else {
        for (int x = 0; x < w; ++x) {
          // Bit p of the index comes from plane p: pixel 9 reads byte 1 of each plane at shift 6.
          uint8_t v = 0;
          for (int p = 0; p < h.planes; ++p)
            v |= uint8_t(((line[size_t(p * h.bpl + x / 8)] >> (7 - (x & 7))) & 1) << p);
          idx[size_t(x)] = v;
        }
      }
      pal.PutRow(idx.data(), w, d);
    }
    if (!DoProgress(Progress, int(y * Progress.per1))) return;
  }
  // The image is kept; the abort flag only marks the leftover run.
  if (runLeft > 0) IEReadFail(Progress, "run-length packet past the last line");
  DoProgress(Progress, 100);
}

// Page offsets of a DCX held in s[0..n); empty when it is not one.
std::vector<uint32_t> DCXPages(const uint8_t* s, int64_t n) {
  std::vector<uint32_t> pages;
  if (n < 8 || U32(s) != kDCXMagic) return pages;
  // The table ends at a zero offset, at the end of the data or after kDCXMaxPages entries.
  for (int64_t p = 4; p + 4 <= n && pages.size() < size_t(kDCXMaxPages); p += 4) {
    const uint32_t off = U32(s + p);
    if (off == 0) break;
    pages.push_back(off);
  }
  return pages;
}

} // namespace

void IEReadPCXStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
                     TProgressRec& Progress, bool Preview) {
  if (Progress.Aborting) *Progress.Aborting = false;
  TIEReadBytes b;
  b.Fetch(Stream);
  IOParams.SetImageCount(1);
  DecodePCX(b.Data(), b.Size(), b.Size(), Bitmap, IOParams, Progress, Preview);
}

bool IEPCXTryStream(TStream& Stream) {
  const int64_t pos = Stream.Position();
  TIEReadBytes b;
  // Only the 128 header bytes are needed to judge the header; the position is restored.
  b.Fetch(Stream, 128);
  Stream.SetPosition(pos);
  THeader h;
  return ParseHeader(b.Data(), b.Size(), h, "truncated").empty();
}

void IEReadDCXStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
                     TProgressRec& Progress, bool Preview) {
  if (Progress.Aborting) *Progress.Aborting = false;
  TIEReadBytes b;
  b.Fetch(Stream);
  const std::vector<uint32_t> pages = DCXPages(b.Data(), b.Size());
  IOParams.SetImageCount(int32_t(pages.size()));
  const int32_t index = IOParams.ImageIndex();
  if (pages.empty()) return IEReadFail(Progress, b.Size() < 8 ? b.Truncated() : "no pages");
  if (index < 0 || size_t(index) >= pages.size())
    return IEReadFail(Progress, "no image " + std::to_string(index) + " in the file");
  const int64_t off = pages[size_t(index)];
  // A page ends where the next page in the file starts, or at the end of the stream.
  int64_t end = b.Size();
  for (uint32_t o : pages)
    if (o > off && o < end) end = o;
  // An offset below 8 would lie inside the magic and table start; one at or beyond the end leaves
  // no page bytes.
  if (off < 8 || off >= end)
    return IEReadFail(Progress, off >= b.Size() ? b.Truncated()
                                                : "page offset " + std::to_string(off) +
                                                      " inside the page table");
  // End is passed so a truncation message names the byte where this page stops.
  DecodePCX(b.Data() + off, end - off, end, Bitmap, IOParams, Progress, Preview);
}

bool IEDCXTryStream(TStream& Stream) {
  return IEDCXImageCount(Stream) > 0;
}

int IEDCXImageCount(TStream& Stream) {
  const int64_t pos = Stream.Position();
  TIEReadBytes b;
  // Enough bytes for the magic, kDCXMaxPages offsets and the terminating zero.
  b.Fetch(Stream, 4 + 4 * (kDCXMaxPages + 1));
  Stream.SetPosition(pos);
  return int(DCXPages(b.Data(), b.Size()).size());
}
