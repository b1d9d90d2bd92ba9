// Small pieces shared by the readers of the simple raster formats: the stream's bytes in memory,
// little-endian fields read inside bounds, the size check made before any pixel memory is taken,
// and the abort flag.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/iebitmap.h"
#include "imageio/iecommon.h"
#include "imageio/iereadexif.h"
#include "imageio/iestream.h"

// Bytes of a stream from its current position: Fetch reads at most Limit bytes (all when Limit
// is negative). Every accessor is bounds-checked; reads outside give 0 and set Short.
class TIEReadBytes {
public:
  bool Fetch(TStream& Stream, int64_t Limit = -1);
  const uint8_t* Data() const { return fData.data(); }
  int64_t Size() const { return int64_t(fData.size()); }
  // Bytes from the starting position to the end of the stream (known before fetching).
  int64_t Available() const { return fAvailable; }
  // "truncated at byte N": the stream ends at byte N, before the data it should hold.
  std::string Truncated() const {
    return "truncated at byte " + std::to_string(fStart + fAvailable);
  }
  bool Has(int64_t Offset, int64_t Count) const {
    return Offset >= 0 && Count >= 0 && Offset <= Size() && Count <= Size() - Offset;
  }
  uint8_t U8(int64_t Offset) {
    if (!Has(Offset, 1)) return Miss();
    return fData[size_t(Offset)];
  }
  uint16_t U16(int64_t Offset) {
    if (!Has(Offset, 2)) return Miss();
    const uint8_t* p = fData.data() + Offset;
    return uint16_t(p[0] | p[1] << 8);
  }
  uint32_t U32(int64_t Offset) {
    if (!Has(Offset, 4)) return Miss();
    const uint8_t* p = fData.data() + Offset;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }
  bool Short = false;

private:
  uint8_t Miss() {
    Short = true;
    return 0;
  }
  std::vector<uint8_t> fData;
  int64_t fStart = 0;
  int64_t fAvailable = 0;
};

// "" when an image of Width x Height at BytesPerPixel may be allocated: both sides positive, at
// most 2^31 pixels, the buffer within the memory policy (IEImageMemoryLimit), and (when MaxRatio >
// 0) no more decoded bytes than MaxRatio times the Available bytes of the file can produce; else
// the reason ("invalid image size: W×H", "image too large: W×H", "image size W×H beyond the
// data (N bytes)").
std::string IEReadSizeProblem(int64_t Width, int64_t Height, double BytesPerPixel,
                              int64_t Available, double MaxRatio);

inline void IEReadFail(TProgressRec& Progress) {
  if (Progress.Aborting) *Progress.Aborting = true;
}
// Fails the read and says why (the first reason given stays).
inline void IEReadFail(TProgressRec& Progress, const std::string& Reason) {
  IESetFailure(Progress, Reason);
}
inline bool IEReadAborted(const TProgressRec& Progress) {
  return Progress.Aborting && *Progress.Aborting;
}

// The record's depth for a palette image delivered in Format: the file's bits and one sample while
// the buffer keeps the palette's grey or black and white; three 8-bit samples once the colours
// are spread into ie24RGB, so that a writer following the record keeps the colours.
void IESetPaletteDepth(TIOParams& IOParams, int FileBits, TIEPixelFormat Format);

// Days since 1899-12-30 of a civil date and time; 0 when the date is not valid.
double IEEncodeDateTime(int Year, int Month, int Day, int Hour, int Minute, int Second);

// Turns rows of palette indices into the buffer format that keeps the palette's colours: ie1g for
// a black and white pair, ie8g when every entry is grey, ie24RGB otherwise. Indices beyond the
// palette read as its first entry.
class TIEPaletteRows {
public:
  void SetPalette(const TRGB* Palette, int Count);
  TIEPixelFormat Format() const { return fFormat; }
  const TRGB* Palette() const { return fPal; }
  void PutRow(const uint8_t* Indices, int Width, uint8_t* Dest) const;

private:
  TRGB fPal[256] = {};
  uint8_t fGrey[256] = {};
  uint8_t fWhite[256] = {}; // ie1g: 1 for the white entry
  TIEPixelFormat fFormat = ie24RGB;
};
