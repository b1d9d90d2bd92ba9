// Helpers of the TIFF tests: decoding through libtiff (the independent reader), a small raw IFD
// parser to check types and counts as written, and a wrapper that packs encoder output into a TIFF
// with libtiff so libtiff's own decoders check our encoders.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tktest.h"

namespace tifftest {

inline std::string& LastTiffError() {
  // A function-local static gathers libtiff error messages across calls until a caller clears it.
  static std::string e;
  return e;
}
inline void TiffErrorHandler(const char* module, const char* fmt, va_list ap) {
  char buf[1024];
  // vsnprintf truncates messages longer than the 1024-byte buffer, and a null module name is
  // written as an empty string.
  vsnprintf(buf, sizeof(buf), fmt, ap);
  LastTiffError() += std::string(module ? module : "") + ": " + buf + "\n";
}
inline void InstallHandlers() {
  TIFFSetErrorHandler(TiffErrorHandler);
  // Warnings are dropped, so only errors make a read fail.
  TIFFSetWarningHandler(nullptr);
}

// Fill order, predictor and sample format start at 1, which matches the values TIFF assumes when
// these tags are absent.
struct TiffImage {
  bool ok = false;
  uint32_t w = 0, h = 0, rowsPerStrip = 0;
  uint16_t spp = 0, bps = 0, photometric = 0, compression = 0, fillorder = 1, predictor = 1,
           sampleformat = 1;
  uint32_t strips = 0;
  std::vector<uint32_t> stripBytes;
  int64_t scanline = 0;
  std::vector<uint8_t> data; // decoded rows, scanline bytes each
  std::vector<uint16_t> cmap[3];
  std::string error;
  // Rows lie back to back, so row y starts at y * scanline.
  const uint8_t* Row(uint32_t y) const { return data.data() + int64_t(y) * scanline; }
};

// Opens the file with libtiff, goes to directory Dir and decodes every strip.
inline TiffImage ReadTiff(const std::string& File, int Dir = 0) {
  // The handlers are process-wide, so they are installed again on every call.
  InstallHandlers();
  LastTiffError().clear();
  TiffImage r;
  TIFF* t = TIFFOpen(File.c_str(), "r");
  if (!t) {
    r.error = "open failed: " + LastTiffError();
    return r;
  }
  // Directory 0 is the one TIFFOpen is already on, so the directory is only changed for Dir > 0.
  if (Dir > 0 && !TIFFSetDirectory(t, tdir_t(Dir))) {
    r.error = "no directory";
    TIFFClose(t);
    return r;
  }
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &r.w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &r.h);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &r.spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &r.bps);
  TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &r.photometric);
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &r.compression);
  TIFFGetFieldDefaulted(t, TIFFTAG_FILLORDER, &r.fillorder);
  // The predictor is read only for codecs that can use one.
  if (r.compression == COMPRESSION_LZW || r.compression == COMPRESSION_ADOBE_DEFLATE ||
      r.compression == COMPRESSION_DEFLATE)
    TIFFGetFieldDefaulted(t, TIFFTAG_PREDICTOR, &r.predictor);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &r.sampleformat);
  TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &r.rowsPerStrip);
  r.strips = TIFFNumberOfStrips(t);
  if (r.photometric == PHOTOMETRIC_PALETTE) {
    uint16_t *cr, *cg, *cb;
    if (TIFFGetField(t, TIFFTAG_COLORMAP, &cr, &cg, &cb)) {
      // A colormap has 2^bps entries per channel, e.g. 256 for 8 bits.
      size_t n = size_t(1) << r.bps;
      r.cmap[0].assign(cr, cr + n);
      r.cmap[1].assign(cg, cg + n);
      r.cmap[2].assign(cb, cb + n);
    }
  }
  r.scanline = TIFFScanlineSize(t);
  // The buffer is zero-filled so that strips which fail to decode leave zeros rather than stale
  // bytes.
  r.data.assign(size_t(r.scanline) * r.h, 0);
  uint64_t* sbc = nullptr;
  TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &sbc);
  bool ok = true;
  uint8_t* p = r.data.data();
  for (uint32_t s = 0; s < r.strips; ++s) {
    if (sbc) r.stripBytes.push_back(uint32_t(sbc[s]));
    // The last strip may be short: with h = 40 and 16 rows per strip, strip 2 holds min(16, 40 -
    // 32) = 8 rows.
    uint32_t rows = std::min(r.rowsPerStrip, r.h - s * r.rowsPerStrip);
    tmsize_t want = tmsize_t(rows) * r.scanline;
    tmsize_t got = TIFFReadEncodedStrip(t, s, p, want);
    // A short strip only clears ok; p still advances by the full size so later strips land on
    // their own rows.
    if (got != want) ok = false;
    p += want;
  }
  TIFFClose(t);
  // The result counts as ok only when every strip decoded in full and no error message was logged.
  r.ok = ok && LastTiffError().empty();
  if (!r.ok) r.error = LastTiffError();
  return r;
}

// The raw directory as written: tag -> entry.
struct RawEntry {
  uint16_t type = 0;
  uint32_t count = 0, value = 0;
};
// Little-endian reads through at(), so a position past the buffer throws instead of reading out of
// bounds.
inline uint16_t LE16(const std::vector<uint8_t>& b, size_t p) {
  return uint16_t(b.at(p) | b.at(p + 1) << 8);
}
inline uint32_t LE32(const std::vector<uint8_t>& b, size_t p) {
  return uint32_t(b.at(p)) | uint32_t(b.at(p + 1)) << 8 | uint32_t(b.at(p + 2)) << 16 |
         uint32_t(b.at(p + 3)) << 24;
}
// Each 12-byte entry holds tag, type, count and a 4-byte value or offset; a repeated tag keeps the
// last entry, and the next-directory offset is not read.
inline std::map<uint16_t, RawEntry> ParseIFD(const std::vector<uint8_t>& b, uint32_t Pos) {
  std::map<uint16_t, RawEntry> m;
  uint16_t n = LE16(b, Pos);
  for (uint16_t i = 0; i < n; ++i) {
    size_t p = Pos + 2 + size_t(i) * 12;
    m[LE16(b, p)] = RawEntry{LE16(b, p + 2), LE32(b, p + 4), LE32(b, p + 8)};
  }
  return m;
}
inline std::vector<uint32_t> LongValues(const std::vector<uint8_t>& b, const RawEntry& e) {
  std::vector<uint32_t> v;
  // A single long fits in the value field itself; larger counts are read from the offset, and a
  // count of 0 gives an empty vector.
  if (e.count == 1) return {e.value};
  for (uint32_t i = 0; i < e.count; ++i) v.push_back(LE32(b, e.value + i * 4));
  return v;
}
inline std::vector<uint16_t> ShortValues(const std::vector<uint8_t>& b, const RawEntry& e) {
  std::vector<uint16_t> v;
  // Up to two shorts fit in the value field, the first in the low half as the file is
  // little-endian.
  if (e.count <= 2) {
    v.push_back(uint16_t(e.value));
    if (e.count == 2) v.push_back(uint16_t(e.value >> 16));
    return v;
  }
  for (uint32_t i = 0; i < e.count; ++i) v.push_back(LE16(b, e.value + i * 2));
  return v;
}

// Packs one raw strip into a TIFF with libtiff, then decodes it with libtiff.
inline TiffImage DecodeRawStrip(const std::string& File, const std::vector<uint8_t>& Strip,
                                uint32_t W, uint32_t H, uint16_t Compression, uint16_t Bps,
                                uint16_t Spp, uint16_t Photometric, uint16_t FillOrder = 1,
                                uint32_t Group3Options = 0, uint16_t Predictor = 1) {
  InstallHandlers();
  TIFF* t = TIFFOpen(File.c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, W);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, H);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, Bps);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, Spp);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, Photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, Compression);
  // Rows per strip equal to H puts the whole image in strip 0, the only strip written below.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, H);
  TIFFSetField(t, TIFFTAG_FILLORDER, FillOrder);
  if (Compression == COMPRESSION_CCITTFAX3) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, Group3Options);
  if (Predictor != 1) TIFFSetField(t, TIFFTAG_PREDICTOR, Predictor);
  // Writing the strip raw keeps libtiff's encoder out of it, so libtiff's decoder reads exactly
  // the bytes under test; the const_cast is needed because the call takes a non-const buffer.
  TIFFWriteRawStrip(t, 0, const_cast<uint8_t*>(Strip.data()), tmsize_t(Strip.size()));
  TIFFWriteDirectory(t);
  TIFFClose(t);
  return ReadTiff(File);
}

} // namespace tifftest
