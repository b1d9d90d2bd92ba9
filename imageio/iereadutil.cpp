/*
 * Implements the helpers shared by the simple raster readers. TIEReadBytes loads the rest of a
 * stream into memory once. IEReadSizeProblem checks a requested image size before any allocation,
 * and IEEncodeDateTime turns a civil date into a day count. TIEPaletteRows converts rows of
 * palette indices into the format that SetPalette chose, so SetPalette must run before PutRow
 * fills any row.
 */
#include "imageio/iereadutil.h"

#include <algorithm>
#include <new>

#include "imageio/ioparams.h"

// Returns false when the position or size cannot be read, the buffer cannot be allocated, or fewer
// bytes than wanted arrive. On a short read the bytes that did arrive stay: wanting 1000 and
// getting 600 leaves Size() at 600.
bool TIEReadBytes::Fetch(TStream& Stream, int64_t Limit) {
  fData.clear();
  Short = false;
  int64_t pos = 0, size = 0;
  try {
    pos = Stream.Position();
    size = Stream.Size();
  } catch (...) {
    return false;
  }
  fStart = pos;
  // Recorded before reading, so Truncated can name the stream's end even when Limit cut the fetch
  // short.
  fAvailable = std::max<int64_t>(0, size - pos);
  int64_t want = Limit < 0 ? fAvailable : std::min(Limit, fAvailable);
  try {
    fData.resize(size_t(want));
  } catch (const std::bad_alloc&) {
    return false;
  }
  int64_t got = 0;
  try {
    got = Stream.Read(fData.data(), want);
  } catch (...) {
    got = 0;
  }
  // The buffer shrinks to what was actually read, so the accessors never see unfilled bytes.
  fData.resize(size_t(std::max<int64_t>(0, got)));
  return got == want;
}

std::string IEReadSizeProblem(int64_t Width, int64_t Height, double BytesPerPixel,
                              int64_t Available, double MaxRatio) {
  if (Width <= 0 || Height <= 0) return "invalid image size: " + IESizeText(Width, Height);
  const double pixels = double(Width) * double(Height);
  const double bytes = pixels * BytesPerPixel;
  // The 2^31 pixel cap holds whatever the memory limit allows: 50000 x 50000 is 2.5e9 pixels and
  // fails here.
  if (Width > INT32_MAX || Height > INT32_MAX || pixels > double(int64_t(1) << 31) ||
      bytes > double(IEImageMemoryLimit()))
    return "image too large: " + IESizeText(Width, Height);
  // The 65536-byte slack lets small files decode small images: with MaxRatio 8 and 100 bytes
  // available, up to 66336 decoded bytes pass.
  if (MaxRatio > 0 && bytes > MaxRatio * double(std::max<int64_t>(Available, 0)) + 65536.0)
    return "image size " + IESizeText(Width, Height) + " beyond the data (" +
           std::to_string(std::max<int64_t>(Available, 0)) + " bytes)";
  return std::string();
}

void IESetPaletteDepth(TIOParams& IOParams, int FileBits, TIEPixelFormat Format) {
  if (Format == ie24RGB) {
    IOParams.BitsPerSample = 8;
    IOParams.SamplesPerPixel = 3;
  } else {
    IOParams.BitsPerSample = Format == ie1g ? 1 : FileBits;
    IOParams.SamplesPerPixel = 1;
  }
}

double IEEncodeDateTime(int Year, int Month, int Day, int Hour, int Minute, int Second) {
  if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1 || Day > 31 || Hour > 23 ||
      Minute > 59 || Second > 59 || Hour < 0 || Minute < 0 || Second < 0)
    return 0;
  // Days since 1970-01-01 of a civil date, then moved to the 1899-12-30 epoch.
  const int64_t y = Month <= 2 ? Year - 1 : Year;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Months are counted from March so the leap day ends the year, and January and February belong
  // to the previous year (hence y).
  const int64_t mp = Month > 2 ? Month - 3 : Month + 9;
  const int64_t doy = (153 * mp + 2) / 5 + Day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Check: 1970-01-01 gives era 4, yoe 369, doy 306 and doe 135080, so days = 584388 + 135080 -
  // 719468 + 25569 = 25569.
  const int64_t days = era * 146097 + doe - 719468 + 25569;
  // The time of day adds a fraction: 12:00:00 adds 0.5.
  return double(days) + (Hour * 3600 + Minute * 60 + Second) / 86400.0;
}

void TIEPaletteRows::SetPalette(const TRGB* Palette, int Count) {
  Count = std::clamp(Count, 0, 256);
  for (int i = 0; i < 256; ++i)
    fPal[i] = i < Count ? Palette[i] : (Count > 0 ? Palette[0] : TRGB{});
  // Black and white needs one or two entries, each pure black or pure white. With Count 0 the loop
  // still checks the black fill, so an empty palette becomes ie8g.
  bool grey = true, bw = Count >= 1 && Count <= 2;
  for (int i = 0; i < std::max(Count, 1); ++i) {
    const TRGB c = fPal[i];
    if (c.r != c.g || c.g != c.b) grey = false;
    if (!((c.r == 0 || c.r == 255) && c.r == c.g && c.g == c.b)) bw = false;
  }
  for (int i = 0; i < 256; ++i) {
    fGrey[i] = fPal[i].g;
    // In the ie1g case every entry is pure black or white, so green alone decides.
    fWhite[i] = fPal[i].g == 255 ? 1 : 0;
  }
  fFormat = bw ? ie1g : grey ? ie8g : ie24RGB;
}

// Dest must hold (Width+7)/8 bytes for ie1g, Width bytes for ie8g, or Width TRGB values otherwise.
void TIEPaletteRows::PutRow(const uint8_t* Indices, int Width, uint8_t* Dest) const {
  switch (fFormat) {
  case ie1g: {
    // Bits are packed most significant first. Only white bits are ORed in, so the row is cleared
    // first: x=9 sets 0x40 in byte 1.
    std::memset(Dest, 0, size_t((Width + 7) / 8));
    for (int x = 0; x < Width; ++x)
      if (fWhite[Indices[x]]) Dest[x >> 3] |= uint8_t(0x80 >> (x & 7));
    break;
  }
  case ie8g:
    for (int x = 0; x < Width; ++x) Dest[x] = fGrey[Indices[x]];
    break;
  default: {
    TRGB* d = reinterpret_cast<TRGB*>(Dest);
    for (int x = 0; x < Width; ++x) d[x] = fPal[Indices[x]];
    break;
  }
  }
}
