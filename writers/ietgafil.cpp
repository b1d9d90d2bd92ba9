// The Targa writer: version 2 files with image ID, optional colour map, raw or run-length coded
// rows (top row first), the 495-byte extension area and the footer.
#include "writers/ietgafil.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/conv1bit.h"
#include "imageio/iewriteprep.h"

// Works greedily from column c: when at least two identical pixels start there it emits a run
// packet, otherwise a raw packet that stops just before the first pixel equal to its successor.
// For example, pixels A B C C give raw header 1 followed by A and B, then run header 0x81 followed
// by one C, so 4 pixels become 2 headers and 3 pixels.
void IETGAEncodeRow(const uint8_t* Row, int n, int PixelBytes, std::vector<uint8_t>& Out) {
  // Compares whole pixels of PixelBytes bytes, so a 24-bit pixel matches another only when all
  // three bytes are equal.
  auto same = [&](int a, int b) {
    return std::memcmp(Row + size_t(a) * PixelBytes, Row + size_t(b) * PixelBytes,
                       size_t(PixelBytes)) == 0;
  };
  int c = 0;
  while (c < n) {
    int r = 1;
    while (c + r < n && r < 128 && same(c, c + r)) ++r;
    if (r >= 2) {
      // A run header is 0x80 plus the count minus one, followed by the pixel written once. r stops
      // at 128, so the header never goes above 0xFF.
      Out.push_back(uint8_t(0x80 + (r - 1)));
      Out.insert(Out.end(), Row + size_t(c) * PixelBytes, Row + size_t(c + 1) * PixelBytes);
      c += r;
    } else {
      int k = 0;
      while (c + k < n - 1 && !same(c + k, c + k + 1) && k < 127) ++k;
      // The last pixel of the row has no successor to compare with, so it joins the raw packet. A
      // lone final pixel gives header 0 followed by one pixel.
      if (c + k == n - 1) ++k;
      // A raw header is the count minus one, followed by that many pixels as they stand.
      Out.push_back(uint8_t(k - 1));
      Out.insert(Out.end(), Row + size_t(c) * PixelBytes, Row + size_t(c + k) * PixelBytes);
      c += k;
    }
  }
}

namespace {

// Month, day, year, hour, minute, second of a date counted in days since 1899-12-30.
void DecodeDateTime(double dt, uint16_t out[6]) {
  // Non-finite or out-of-range values become 0. For example, 0.5 gives days 0, ms 43200000, z
  // 693899, era 4, doe 109511, yoe 299, doy 304, mp 9, d 30, m 12 and y 1899, which is 12/30/1899
  // 12:00:00.
  if (!std::isfinite(dt) || dt < -693593 || dt > 2958466) dt = 0;
  const double dayPart = std::floor(dt);
  int64_t ms = int64_t(std::llround((dt - dayPart) * 86400000.0));
  int64_t days = int64_t(dayPart);
  // Rounding to the millisecond can reach a whole day. A fraction of 0.9999999999 rounds to
  // 86400000 ms and rolls over into 00:00:00 of the next day.
  if (ms >= 86400000) {
    ms -= 86400000;
    ++days;
  }
  // Days since 1970-01-01 to a civil date.
  int64_t z = days - 25569 + 719468;
  // Counts in 400-year eras of 146097 days whose years start in March, so the leap day falls at
  // the end of a year. Negative z is shifted so that the division rounds down.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next calendar year of a year that starts in March.
  if (m <= 2) ++y;
  // Seconds are truncated; the leftover milliseconds are dropped.
  const int64_t secs = ms / 1000;
  out[0] = uint16_t(m);
  out[1] = uint16_t(d);
  out[2] = uint16_t(y);
  out[3] = uint16_t(secs / 3600);
  out[4] = uint16_t(secs / 60 % 60);
  out[5] = uint16_t(secs % 60);
}

} // namespace

void WriteTGAStream(TStream& Stream, const TIEBitmap& Bitmap, TIOParams& IOParams,
                    const TIEBitmap* Mask, TProgressRec& Progress) {
  bool localAbort = false;
  // Failures are reported only by raising *aborting. With no caller flag, a local flag absorbs
  // them.
  bool* aborting = Progress.Aborting ? Progress.Aborting : &localAbort;
  if (Bitmap.IsEmpty()) {
    *aborting = true;
    return;
  }
  const int w = Bitmap.Width(), h = Bitmap.Height();

  // The buffer itself when it is ie24RGB or ie1g, otherwise a 24-bit copy.
  std::unique_ptr<TIEBitmap> copy24;
  const TIEBitmap* B = &Bitmap;
  if (Bitmap.PixelFormat() != ie24RGB && Bitmap.PixelFormat() != ie1g) {
    copy24 = IEMake24BitCopy(Bitmap);
    if (!copy24) {
      *aborting = true;
      return;
    }
    B = copy24.get();
  }

  // A single sample at 1 or 4 bits keeps that depth; any other single-sample request becomes 8.
  // Several samples give 32 when an alpha plane is handed in, 24 otherwise. TGA_Compressed is
  // cleared in the caller's record for 1, 4 and 32 bits.
  int d;
  if (IOParams.SamplesPerPixel == 1) {
    if (IOParams.BitsPerSample == 1 || IOParams.BitsPerSample == 4) {
      d = IOParams.BitsPerSample;
      IOParams.TGA_Compressed = false;
    } else {
      d = 8; // 8 bits, and any other one-sample request
    }
  } else if (Mask) {
    d = 32;
    IOParams.TGA_Compressed = false;
  } else {
    d = 24;
  }
  const bool grey = d == 8 && IOParams.TGA_GrayLevel;
  // Run-length coding applies only at 8 and 24 bits, and greyscale only at 8.
  const bool compressed = IOParams.TGA_Compressed && (d == 8 || d == 24);

  // Working image and palette: a one-bit image keeps its bits whatever the depth; one bit and
  // palette depths otherwise take the reduced image.
  std::vector<TRGB> pal(256);
  std::unique_ptr<TIEBitmap> work;
  const TIEBitmap* W = B;
  // A one-bit source written at 4 or 8 bits keeps its bits and is not reduced. It is indexed
  // through the black-and-white palette set just below.
  if (d == 1 || ((d == 4 || d == 8) && B->PixelFormat() != ie1g)) {
    TIEIndexRequest req;
    req.Bits = d;
    req.Colors = 1 << d;
    TIEIndexedImage ix;
    IEPrepareIndexed(*B, req, ix);
    if (!ix.Image) {
      *aborting = true;
      return;
    }
    W = ix.Image;
    work = std::move(ix.Holder);
    if (d != 1) {
      IOParams.InitColorMap(req.Colors);
      std::copy(ix.Palette.begin(), ix.Palette.end(), IOParams.ColorMap());
      std::copy(ix.Palette.begin(), ix.Palette.end(), pal.begin());
    }
  }
  if (W->PixelFormat() == ie1g) {
    pal[0] = TRGB{0, 0, 0}; // the file's palette is black and white
    pal[1] = TRGB{255, 255, 255};
  }

  // The footer's extension offset is measured from this position, so an image written at a
  // non-zero stream position still points at its own extension area.
  const int64_t start = Stream.Position();
  std::string descriptor = IOParams.TGA_Descriptor.substr(0, 254);
  TIEByteWriter hw;
  const bool mapped = d == 4 || (d == 8 && !grey);
  // The ID length counts the descriptor plus the zero byte written after it. The descriptor is cut
  // to 254 characters so the sum fits in one byte.
  hw.U8(unsigned(descriptor.size() + 1) & 0xFF);
  hw.U8(mapped ? 1 : 0);
  unsigned type;
  // Targa image types: 1 colour-mapped, 2 true-colour, 3 greyscale, each plus 8 when run-length
  // coded. One bit is written as greyscale type 3 with pixel depth 1.
  switch (d) {
  case 1:
    type = 3;
    break;
  case 4:
    type = 1;
    break;
  case 8:
    type = (grey ? 3 : 1) + (compressed ? 8 : 0);
    break;
  case 24:
    type = compressed ? 10 : 2;
    break;
  default:
    type = 2;
    break;
  }
  hw.U8(type);
  hw.U16(0);
  // The colour-map spec is first entry 0, 16 or 256 entries of 24 bits, and all zero for unmapped
  // files.
  hw.U16(d == 4 ? 16 : (d == 8 ? 256 : 0));
  hw.U8(d == 4 || d == 8 ? 24 : 0);
  hw.U16(unsigned(IOParams.TGA_XPos) & 0xFFFF);
  hw.U16(unsigned(IOParams.TGA_YPos) & 0xFFFF);
  hw.U16(unsigned(w) & 0xFFFF);
  hw.U16(unsigned(h) & 0xFFFF);
  hw.U8(unsigned(d));
  // 0x20 sets a top-left origin so rows go top first; 0x28 also declares 8 alpha bits.
  hw.U8(d == 32 ? 0x28 : 0x20);
  hw.Bytes(descriptor.data(), descriptor.size());
  hw.U8(0);
  if (mapped) {
    for (int i = 0; i < (1 << d); ++i) {
      hw.U8(pal[size_t(i)].b);
      hw.U8(pal[size_t(i)].g);
      hw.U8(pal[size_t(i)].r);
    }
  }
  SafeStreamWrite(Stream, aborting, hw.Data.data(), int64_t(hw.Data.size()));

  const TIEGlobalSettings& gs = IEGlobalSettings();
  // Gives the grey level of each palette entry, weighted by the global coefficients and divided by
  // 100. It is applied only to 8-bit grey files, whose rows hold palette indices.
  uint8_t greyOf[256];
  for (int i = 0; i < 256; ++i)
    greyOf[i] =
        uint8_t((pal[size_t(i)].r * gs.RedToGrayCoef + pal[size_t(i)].g * gs.GreenToGrayCoef +
                 pal[size_t(i)].b * gs.BlueToGrayCoef) /
                100);
  // The mask is used only when it covers the image and has 8 bits per pixel; otherwise every alpha
  // byte is 255.
  const bool maskOk = Mask && Mask->Width() >= w && Mask->Height() >= h && Mask->BitCount() == 8;
  const int pixBytes = d == 24 ? 3 : (d == 32 ? 4 : 1);
  // Sized for 32-bit pixels. Zeroing each row lets the 4-bit packing OR nibbles into clean bytes
  // and leaves the unused nibble of an odd width at 0.
  std::vector<uint8_t> row(size_t(w) * 4 + 8);
  std::vector<TRGB> rgb(static_cast<size_t>(w));
  std::vector<uint8_t> out;
  Progress.per1 = 100.0 / h;
  Progress.val = 0;
  for (int y = 0; y < h; ++y) {
    std::fill(row.begin(), row.end(), 0);
    const uint8_t* s = W->GetScanLine(y);
    size_t len = 0;
    if (W->PixelFormat() == ie1g) {
      auto bit = [&](int x) { return (s[x >> 3] >> (7 - (x & 7))) & 1; };
      switch (d) {
      case 1:
        len = size_t((w + 7) / 8);
        IECopyBitRow(s, w, row.data());
        break;
      case 4:
        len = size_t((w + 1) / 2);
        // Even columns go in the high nibble and odd columns in the low nibble, so bit 1 at x=0
        // gives 0x10 and at x=1 gives 0x01.
        for (int x = 0; x < w; ++x) row[size_t(x / 2)] |= uint8_t(bit(x) << ((x & 1) ? 0 : 4));
        break;
      case 8:
        len = size_t(w);
        for (int x = 0; x < w; ++x) row[size_t(x)] = uint8_t(bit(x));
        break;
      default:
        // True-colour depths from a one-bit source expand each bit through the black-and-white
        // palette.
        for (int x = 0; x < w; ++x) rgb[size_t(x)] = pal[size_t(bit(x))];
        break;
      }
    } else if (d == 4 || d == 8) {
      if (d == 8) {
        len = size_t(w);
        std::memcpy(row.data(), s, len);
      } else {
        len = size_t((w + 1) / 2);
        for (int x = 0; x < w; ++x)
          row[size_t(x / 2)] |= (x & 1) ? (s[x] & 15) : uint8_t(s[x] << 4);
      }
    } else {
      std::memcpy(rgb.data(), s, size_t(w) * 3);
    }
    if (d == 24) {
      len = size_t(w) * 3;
      std::memcpy(row.data(), rgb.data(), len);
    } else if (d == 32) {
      len = size_t(w) * 4;
      const uint8_t* m = maskOk ? Mask->GetScanLine(y) : nullptr;
      for (int x = 0; x < w; ++x) {
        row[size_t(x) * 4] = rgb[size_t(x)].b;
        row[size_t(x) * 4 + 1] = rgb[size_t(x)].g;
        row[size_t(x) * 4 + 2] = rgb[size_t(x)].r;
        row[size_t(x) * 4 + 3] = m ? m[x] : 255;
      }
    }
    if (grey)
      for (int x = 0; x < w; ++x) row[size_t(x)] = greyOf[row[size_t(x)]];
    out.clear();
    if (compressed) {
      // Each row is coded separately from w pixels of row, so no packet crosses into the next row.
      IETGAEncodeRow(row.data(), w, pixBytes, out);
      SafeStreamWrite(Stream, aborting, out.data(), int64_t(out.size()));
    } else {
      SafeStreamWrite(Stream, aborting, row.data(), int64_t(len));
    }
    ++Progress.val;
    // The result of DoProgress is ignored, so every row is written.
    DoProgress(Progress, int(std::trunc(Progress.val * Progress.per1)));
  }

  // Extension area.
  const int64_t extPos = Stream.Position();
  // The 495-byte area begins with its own size. Author (at most 40 characters) starts at 2, the
  // six 16-bit little-endian date and time fields at 367, the job name at 379, the key colour at
  // 470, and aspect and gamma as numerator and denominator pairs at 474 and 478.
  std::vector<uint8_t> ext(495, 0);
  ext[0] = 495 & 0xFF;
  ext[1] = 495 >> 8;
  const std::string author = IOParams.TGA_Author.substr(0, 40);
  std::memcpy(&ext[2], author.data(), author.size());
  uint16_t dt[6];
  DecodeDateTime(IOParams.TGA_Date, dt);
  for (int i = 0; i < 6; ++i) {
    ext[size_t(367 + 2 * i)] = uint8_t(dt[i]);
    ext[size_t(368 + 2 * i)] = uint8_t(dt[i] >> 8);
  }
  const std::string job = IOParams.TGA_ImageName.substr(0, 40);
  std::memcpy(&ext[379], job.data(), job.size());
  ext[470] = 0;
  ext[471] = IOParams.TGA_Background.r;
  ext[472] = IOParams.TGA_Background.g;
  ext[473] = IOParams.TGA_Background.b;
  // Multiplies by 10000, truncates and keeps the low 16 bits over a denominator of 10000: aspect
  // 1.0 gives 10000/10000, gamma 2.2 gives 22000/10000. Non-finite or huge values give 0.
  auto ratio = [](double v) {
    const double t = std::trunc(v * 10000);
    return std::isfinite(t) && std::fabs(t) < 9.2e18 ? uint16_t(int64_t(t) & 0xFFFF) : uint16_t(0);
  };
  const uint16_t aspect = ratio(IOParams.TGA_AspectRatio), gamma = ratio(IOParams.TGA_Gamma);
  ext[474] = uint8_t(aspect);
  ext[475] = uint8_t(aspect >> 8);
  ext[476] = 10000 & 0xFF;
  ext[477] = 10000 >> 8;
  ext[478] = uint8_t(gamma);
  ext[479] = uint8_t(gamma >> 8);
  ext[480] = 10000 & 0xFF;
  ext[481] = 10000 >> 8;
  SafeStreamWrite(Stream, aborting, ext.data(), int64_t(ext.size()));

  TIEByteWriter fw;
  // Footer: extension offset, developer directory offset 0, the 16-byte signature, '.', and a zero
  // byte.
  fw.U32(uint32_t(extPos - start));
  fw.U32(0);
  fw.Bytes("TRUEVISION-XFILE", 16);
  fw.U8('.');
  fw.U8(0);
  SafeStreamWrite(Stream, aborting, fw.Data.data(), int64_t(fw.Data.size()));
}
