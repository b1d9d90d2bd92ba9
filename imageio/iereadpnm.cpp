/*
 * Decodes PNM images, P1 to P6. ParseHeader uses THeaderParser to read the magic digit, size,
 * maxval and comments. IEReadPXMStream fills the record, checks that the data can hold every
 * sample, and allocates the bitmap. It then converts each row through a lookup table that scales
 * maxval to 255 or 65535. Raw rows are found by offset from dataStart. Plain rows are pulled one
 * sample at a time by a TPlainReader that starts where the header ended. IEPXMTryStream parses the
 * header from the first 4096 bytes and puts the stream position back.
 */
#include "imageio/iereadpnm.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/iereadutil.h"

namespace {

bool IsSpace(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Reads the header fields: magic digit, width, height and maxval, with the comments between them.
struct THeaderParser {
  const uint8_t* s;
  int64_t n, i = 0;
  std::vector<std::string>* comments;
  // Moves i past white space and '#' comments and stops at the first other byte or at the end.
  // Each comment's text runs from after '#', minus one leading space, up to the line end. It is
  // appended only when comments is non-null.
  void Skip() {
    while (i < n) {
      if (IsSpace(s[i])) {
        ++i;
      } else if (s[i] == '#') {
        int64_t e = i + 1;
        while (e < n && s[e] != '\n' && s[e] != '\r') ++e;
        int64_t b = i + 1;
        if (b < e && s[b] == ' ') ++b;
        if (comments) comments->emplace_back(reinterpret_cast<const char*>(s + b), size_t(e - b));
        i = e;
      } else {
        break;
      }
    }
  }
  // A decimal number (at most 10 digits); -1 when there is none.
  int64_t Number() {
    Skip();
    int64_t v = 0, digits = 0;
    // At most ten digits, so v stays below 10^10 and fits in int64. An eleventh digit makes the
    // whole number -1 instead of cutting it short: "12345678901" gives -1.
    while (i < n && s[i] >= '0' && s[i] <= '9' && digits < 10) {
      v = v * 10 + (s[i++] - '0');
      ++digits;
    }
    if (digits == 0 || (i < n && s[i] >= '0' && s[i] <= '9')) return -1;
    return v;
  }
};

struct THeader {
  int kind = 0; // 1..6
  int64_t width = 0, height = 0, maxval = 1;
  int64_t dataStart = 0;
  std::vector<std::string> comments;
};

// "" when the header is complete and valid, else the reason; Truncated names the end of the data.
std::string ParseHeader(const uint8_t* s, int64_t n, THeader& h, const std::string& Truncated) {
  // Needs 'P', a digit 1 to 6, then white space. Input shorter than three bytes is reported as
  // truncated rather than as a wrong format.
  if (n < 3 || s[0] != 'P' || s[1] < '1' || s[1] > '6' || !IsSpace(s[2]))
    return n < 3 ? Truncated : "not a PNM file";
  h.kind = s[1] - '0';
  THeaderParser p{s, n, 2, &h.comments};
  h.width = p.Number();
  h.height = p.Number();
  // P1 and P4 have no maxval field, so it is fixed at 1. A missing number comes back as -1 and
  // fails the range checks below.
  h.maxval = (h.kind == 1 || h.kind == 4) ? 1 : p.Number();
  // Running to the end means the white space that ends the header is missing, so this counts as
  // truncation.
  if (p.i >= n) return Truncated;
  if (h.width <= 0 || h.height <= 0) return "invalid image size in the header";
  if (h.maxval < 1 || h.maxval > 65535) return "invalid maximum value " + std::to_string(h.maxval);
  // Number stops at the first non-digit, so p.i is at the byte after the last field. For example
  // "255x" is rejected here.
  if (!IsSpace(s[p.i])) return "damaged header";
  h.dataStart = p.i + 1; // one white-space character ends the header
  return std::string();
}

// Plain-format samples: decimal numbers separated by white space or comments (P1: single digits,
// separators optional).
struct TPlainReader {
  THeaderParser p;
  bool bits;
  uint32_t limit; // larger values are read as this
  bool Next(uint32_t& v) {
    p.Skip();
    if (bits) {
      // P1 samples are single '0' or '1' characters. Skip has already consumed any separators, so
      // "0101" yields four samples.
      if (p.i >= p.n || (p.s[p.i] != '0' && p.s[p.i] != '1')) return false;
      v = p.s[p.i++] - '0';
      return true;
    }
    const int64_t x = p.Number();
    if (x < 0) return false;
    // Clamping keeps v a valid lut index. With maxval 100 and 8-bit data, a sample of 300 becomes
    // 255, which the lut maps as 100, the full output value.
    v = uint32_t(std::min<int64_t>(x, limit));
    return true;
  }
};

} // namespace

void IEReadPXMStream(TStream& Stream, TIEBitmap& Bitmap, TIOParams& IOParams,
                     TProgressRec& Progress, bool Preview) {
  // Clears the abort flag left by an earlier read, so only this read's failure sets it.
  if (Progress.Aborting) *Progress.Aborting = false;
  TIEReadBytes b;
  b.Fetch(Stream, Preview ? 65536 : -1);
  THeader h;
  const std::string bad = ParseHeader(b.Data(), b.Size(), h, b.Truncated());
  if (!bad.empty()) return IEReadFail(Progress, bad);
  const bool bits = h.kind == 1 || h.kind == 4;
  const bool plain = h.kind <= 3;
  const int spp = (h.kind == 3 || h.kind == 6) ? 3 : 1;
  const bool wide = h.maxval > 255;
  // The header allows up to ten digits. The int fields are clamped, but the checks below use the
  // full 64-bit size.
  const int w = int(std::min<int64_t>(h.width, INT32_MAX)),
            ht = int(std::min<int64_t>(h.height, INT32_MAX));
  IESetReadSize(IOParams, w, ht);
  IOParams.OriginalWidth = w;
  IOParams.OriginalHeight = ht;
  IOParams.SetImageCount(1);
  IOParams.BitsPerSample = bits ? 1 : wide ? 16 : 8;
  IOParams.SamplesPerPixel = spp;
  IOParams.PXM_Comments = h.comments;
  IOParams.FreeColorMap();

  // Every sample must be in the file: raw samples take their bytes, plain ones at least a digit
  // and a separator (P1 a digit).
  const int64_t avail = (Preview ? b.Available() : b.Size()) - h.dataStart;
  const double pixels = double(h.width) * double(h.height);
  double need;
  if (!plain)
    need = bits ? double((h.width + 7) / 8) * double(h.height) : pixels * spp * (wide ? 2 : 1);
  else
    need = bits ? pixels : pixels * spp * 2 - 1;
  if (need > double(avail)) return IEReadFail(Progress, b.Truncated());
  const bool keep16 = wide && IOParams.NativePixelFormat && !bits;
  const TIEPixelFormat pf = bits       ? ie1g
                            : spp == 3 ? (keep16 ? ie48RGB : ie24RGB)
                                       : (keep16 ? ie16g : ie8g);
  const std::string size =
      IEReadSizeProblem(h.width, h.height, IEPixelFormatBits(pf) / 8.0, avail, 0);
  if (!size.empty()) return IEReadFail(Progress, size);
  // A preview stops once the record is filled, before any allocation.
  if (Preview) return;
  if (!Bitmap.Allocate(w, ht, pf)) return IEReadFail(Progress, "out of memory");

  // Sample scaling to the output depth.
  const uint32_t maxv = uint32_t(h.maxval);
  // One entry per value a sample can take (8-bit data, or 16-bit): larger values than maxval
  // read as maxval.
  const uint32_t lutSize = wide ? 65536 : 256;
  std::vector<uint16_t> lut(static_cast<size_t>(lutSize));
  const uint32_t outMax = keep16 ? 65535 : 255;
  for (uint32_t v = 0; v < lutSize; ++v) {
    const uint32_t c = std::min(v, maxv);
    // Rounds to nearest. With maxval 100 and output 255, the value 50 gives (12750+50)/100 = 128
    // and 100 gives 255.
    lut[v] = uint16_t((uint64_t(c) * outMax + maxv / 2) / maxv);
  }
  // Used only for raw 8-bit grey, where rows can be copied unchanged.
  const bool identity = maxv == outMax;

  const uint8_t* data = b.Data() + h.dataStart;
  // The plain reader starts at dataStart and collects no comments. Its limit is the last lut
  // index.
  TPlainReader pr{THeaderParser{b.Data(), b.Size(), h.dataStart, nullptr}, bits, lutSize - 1};
  const int64_t rawRow = bits ? (h.width + 7) / 8 : h.width * spp * (wide ? 2 : 1);
  std::vector<uint32_t> samples(static_cast<size_t>(w) * spp);
  Progress.per1 = 100.0 / ht;
  for (int y = 0; y < ht; ++y) {
    uint8_t* d = Bitmap.GetScanLine(y);
    if (!plain) {
      const uint8_t* s = data + int64_t(y) * rawRow;
      if (bits) {
        // PBM bits are stored inverted in ie1g. The plain path below does the same by setting the
        // bit for sample 0.
        for (int64_t i = 0; i < rawRow; ++i) d[i] = uint8_t(~s[i]);
        // Clears the padding bits that the inversion turned on. For w=10, w&7 is 2 and the mask is
        // 0xC0, which keeps only the first two bits of the last byte.
        if (w & 7) d[rawRow - 1] &= uint8_t(0xFF << (8 - (w & 7)));
      } else if (!wide) {
        if (spp == 1) {
          if (identity)
            std::memcpy(d, s, size_t(w));
          else
            for (int x = 0; x < w; ++x) d[x] = uint8_t(lut[s[x]]);
        } else {
          // Output pixels are stored blue, green, red, reversing the file's RGB order.
          for (int x = 0; x < w; ++x, s += 3, d += 3) {
            d[0] = uint8_t(lut[s[2]]);
            d[1] = uint8_t(lut[s[1]]);
            d[2] = uint8_t(lut[s[0]]);
          }
        }
      } else {
        // 16-bit samples are big-endian: the high byte comes first.
        auto at = [&](int64_t k) { return uint32_t(s[2 * k] << 8 | s[2 * k + 1]); };
        if (keep16) {
          uint16_t* o = reinterpret_cast<uint16_t*>(d);
          // Writes all w*spp samples in file order, with no channel swap.
          for (int64_t k = 0; k < int64_t(w) * spp; ++k) o[k] = lut[at(k)];
        } else if (spp == 1) {
          for (int x = 0; x < w; ++x) d[x] = uint8_t(lut[at(x)]);
        } else {
          for (int x = 0; x < w; ++x, d += 3) {
            d[0] = uint8_t(lut[at(3 * x + 2)]);
            d[1] = uint8_t(lut[at(3 * x + 1)]);
            d[2] = uint8_t(lut[at(3 * x)]);
          }
        }
      }
    } else {
      // A whole row of samples is read before any output. A failure at the end of data reports
      // truncation; otherwise it reports the byte offset of the bad token.
      for (auto& v : samples)
        if (!pr.Next(v)) {
          const int64_t at = pr.p.i;
          IEReadFail(Progress, at >= pr.p.n ? b.Truncated()
                                            : "not a sample value at byte " + std::to_string(at));
          return;
        }
      if (bits) {
        // The row is cleared first because bits are only ORed in.
        std::memset(d, 0, size_t((w + 7) / 8));
        for (int x = 0; x < w; ++x)
          if (!samples[size_t(x)]) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
      } else if (keep16) {
        uint16_t* o = reinterpret_cast<uint16_t*>(d);
        for (size_t k = 0; k < samples.size(); ++k) o[k] = lut[samples[k]];
      } else if (spp == 1) {
        for (int x = 0; x < w; ++x) d[x] = uint8_t(lut[samples[size_t(x)]]);
      } else {
        for (int x = 0; x < w; ++x, d += 3) {
          d[0] = uint8_t(lut[samples[size_t(3 * x + 2)]]);
          d[1] = uint8_t(lut[samples[size_t(3 * x + 1)]]);
          d[2] = uint8_t(lut[samples[size_t(3 * x)]]);
        }
      }
    }
    // DoProgress returning false ends the read early.
    if (!DoProgress(Progress, int(y * Progress.per1))) return;
  }
  DoProgress(Progress, 100);
}

// Only the first 4096 bytes are parsed. A header with longer comments than that reads as truncated
// and is not recognised.
bool IEPXMTryStream(TStream& Stream) {
  const int64_t pos = Stream.Position();
  TIEReadBytes b;
  b.Fetch(Stream, 4096);
  Stream.SetPosition(pos);
  THeader h;
  return ParseHeader(b.Data(), b.Size(), h, "truncated").empty();
}
