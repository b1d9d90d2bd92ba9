// The BMP writer: Windows (40-byte header) and OS/2 (12- or 64-byte header) bitmaps of 1, 4, 8,
// 24 or 32 bits, rows bottom-up, with optional RLE4/RLE8 coding.
#include "writers/bmpfilt.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "imageio/conv1bit.h"
#include "imageio/iewriteprep.h"

namespace {

// Literal of k pending indices (8-bit), in pieces of at most 255.
void FlushLiteral8(std::vector<uint8_t>& out, const uint8_t* idx, int from, int to) {
  // Pixels from..to-1 are written in pieces of at most 255. One or two pixels become encoded runs
  // of count 1, because absolute mode needs at least 3; longer pieces become absolute runs. For
  // example, 300 pending pixels give an absolute run of 255 (padded) and then one of 45.
  while (from < to) {
    const int k = std::min(to - from, 255);
    if (k == 1) {
      out.insert(out.end(), {1, idx[from]});
    } else if (k == 2) {
      out.insert(out.end(), {1, idx[from], 1, idx[from + 1]});
    } else {
      out.push_back(0);
      out.push_back(uint8_t(k));
      out.insert(out.end(), idx + from, idx + from + k);
      // An absolute run must end on a 16-bit boundary, so an odd count gets one zero pad byte.
      if (k & 1) out.push_back(0);
    }
    from += k;
  }
}

// The RLE4 form packs two indices per byte, high nibble first. A pair becomes an encoded run of 2
// whose byte alternates the two nibbles.
void FlushLiteral4(std::vector<uint8_t>& out, const uint8_t* idx, int from, int to) {
  while (from < to) {
    const int k = std::min(to - from, 255);
    if (k == 1) {
      out.insert(out.end(), {1, uint8_t(idx[from] << 4)});
    } else if (k == 2) {
      out.insert(out.end(), {2, uint8_t((idx[from] << 4) | (idx[from + 1] & 15))});
    } else {
      out.push_back(0);
      out.push_back(uint8_t(k));
      // Example: k=5 needs 3 data bytes, and the odd byte count is padded to 4.
      const int bytes = (k + 1) / 2;
      for (int i = 0; i < bytes; ++i) {
        uint8_t b = uint8_t(idx[from + 2 * i] << 4);
        if (2 * i + 1 < k) b |= idx[from + 2 * i + 1] & 15;
        out.push_back(b);
      }
      if (bytes & 1) out.push_back(0);
    }
    from += k;
  }
}

} // namespace

// One row of indices coded with RLE8 (Bits 8) or RLE4 (Bits 4), ending with the end-of-line
// marker.
void IEBMPEncodeRLERow(const uint8_t* idx, int n, int Bits, std::vector<uint8_t>& out) {
  auto flush = Bits == 8 ? FlushLiteral8 : FlushLiteral4;
  int L = 0, p = 0;
  while (p < n) {
    // Keeps the pending literal from growing much beyond one absolute piece before it is flushed.
    if (p - L > 255) {
      flush(out, idx, L, p);
      L = p;
    }
    // Two equal neighbours start an encoded run, after the pending literal is flushed. For
    // example, indices 5,5,5,7 give 3,5; the 7 is flushed at the end as 1,7, followed by 0,0.
    if (p + 1 < n && idx[p] == idx[p + 1]) {
      flush(out, idx, L, p);
      int e = p + 1;
      while (e < n && idx[e] == idx[p] && e - p < 255) ++e;
      const int r = e - p;
      out.push_back(uint8_t(r));
      // In RLE4 an encoded run alternates the two nibbles of its byte, so one colour is written in
      // both halves.
      out.push_back(Bits == 8 ? idx[p] : uint8_t((idx[p] << 4) | (idx[p] & 15)));
      p = L = e;
    } else {
      ++p;
    }
  }
  flush(out, idx, L, n);
  // Each row ends with the 0,0 end-of-line escape.
  out.push_back(0);
  out.push_back(0);
}

void BMPWriteStream(TStream& Stream, const TIEBitmap& Source, TIOParams& IOParams,
                    TProgressRec& Progress, bool KeepAlpha) {
  // Uses a local flag when the caller gave none, so the failure paths below can still set it.
  bool* aborting = Progress.Aborting;
  bool localAbort = false;
  if (!aborting) aborting = &localAbort;
  if (Source.IsEmpty()) {
    *aborting = true;
    return;
  }

  // Without transparency the alpha plane is merged on white, on a copy.
  std::unique_ptr<TIEBitmap> flat;
  const TIEBitmap* prepared =
      IEPrepareForWriter(Source, TIEWriterInput{{}, ie24RGB, KeepAlpha}, flat);
  if (!prepared) {
    *aborting = true;
    return;
  }
  const TIEBitmap& Bitmap = *prepared;

  const int w = Bitmap.Width(), h = Bitmap.Height();
  int bc;
  // An explicit 1 or 4 bits wins. Otherwise one sample gives 8, an alpha plane gives 32, and
  // anything else gives 24.
  if (IOParams.BitsPerSample == 1 || IOParams.BitsPerSample == 4)
    bc = IOParams.BitsPerSample;
  else if (IOParams.SamplesPerPixel == 1)
    bc = 8;
  else if (Bitmap.AlphaPlane())
    bc = 32;
  else
    bc = 24;

  const TIOBMPVersion ver = IOParams.BMP_Version;
  const bool os2v1 = ver == ioBMP_BMOS2V1;
  // The 12-byte OS/2 v1 header has no compression field, so RLE is only used with the other
  // headers and only for 4 or 8 bits.
  const bool rle = (bc == 4 || bc == 8) && IOParams.BMP_Compression == ioBMP_RLE && !os2v1;
  const uint32_t infoSize = os2v1 ? 12 : (ver == ioBMP_BMOS2V2 ? 64 : 40);
  // Converts dots per inch to pixels per metre; 72 dpi gives 72/2.54*100 = 2834.6, rounded to
  // 2835.
  const uint32_t ppmX = uint32_t(int64_t(std::nearbyint(IOParams.DpiX() / 2.54 * 100)));
  const uint32_t ppmY = uint32_t(int64_t(std::nearbyint(IOParams.DpiY() / 2.54 * 100)));
  const uint32_t colorsUsed = bc <= 8 ? (1u << bc) : 0;
  const uint32_t important = bc <= 8 ? (1u << bc) : (bc == 24 ? 16777216u : 1u);

  // With complete false, the file size, data offset, bit count and image size are written as
  // zeros. These placeholders are overwritten once the data length is known.
  auto headers = [&](bool complete, uint32_t fileSize, uint32_t dataOffset, uint32_t imageSize) {
    TIEByteWriter hw;
    hw.U8('B');
    hw.U8('M');
    hw.U32(complete ? fileSize : 0);
    hw.U16(0);
    hw.U16(0);
    hw.U32(complete ? dataOffset : 0);
    hw.U32(infoSize);
    if (os2v1) {
      hw.U16(unsigned(w));
      hw.U16(unsigned(h));
      hw.U16(1);
      hw.U16(complete ? unsigned(bc) : 0);
    } else {
      hw.U32(uint32_t(w));
      hw.U32(uint32_t(h));
      hw.U16(1);
      hw.U16(complete ? unsigned(bc) : 0);
      hw.U32(rle ? (bc == 4 ? 2 : 1) : 0);
      hw.U32(complete ? imageSize : 0);
      hw.U32(ppmX);
      hw.U32(ppmY);
      hw.U32(colorsUsed);
      hw.U32(important);
      if (infoSize == 64) hw.Zeros(24);
    }
    return hw.Data;
  };

  // Offsets in the header are measured from this position, so the bitmap can start anywhere in the
  // stream.
  const int64_t start = Stream.Position();
  {
    const auto hd = headers(false, 0, 0, 0);
    SafeStreamWrite(Stream, aborting, hd.data(), int64_t(hd.size()));
  }

  // Working image and palette.
  std::unique_ptr<TIEBitmap> work;
  const TIEBitmap* W = &Bitmap;
  // Palette entries are stored as blue, green, red, with a fourth reserved byte except in OS/2 v1,
  // which uses 3-byte entries.
  if (bc <= 8) {
    const int n = 1 << bc;
    TIEIndexRequest req;
    req.Bits = bc;
    req.Colors = n;
    req.KeepIndicesBelow = n;
    req.KeepGrey = bc == 8;
    TIEIndexedImage ix;
    IEPrepareIndexed(Bitmap, req, ix);
    if (!ix.Image) {
      *aborting = true;
      return;
    }
    IOParams.InitColorMap(n);
    std::copy(ix.Palette.begin(), ix.Palette.end(), IOParams.ColorMap());
    TIEByteWriter pw;
    for (const TRGB c : ix.Palette) {
      pw.U8(c.b);
      pw.U8(c.g);
      pw.U8(c.r);
      if (!os2v1) pw.U8(0);
    }
    SafeStreamWrite(Stream, aborting, pw.Data.data(), int64_t(pw.Data.size()));
    W = ix.Image;
    // Holder owns the indexed image that W points to, so it must live until the rows are written.
    work = std::move(ix.Holder);
  } else if (Bitmap.PixelFormat() != ie24RGB) {
    work = IEMake24BitCopy(Bitmap);
    if (!work) {
      *aborting = true;
      return;
    }
    W = work.get();
  }

  const int64_t dataStart = Stream.Position();
  // Rows are padded to a multiple of 4 bytes; for example, w=5 at 24 bits gives (120+31)/32*4 = 16
  // bytes.
  const size_t padded = size_t(((int64_t(w) * bc + 31) / 32) * 4);
  std::vector<uint8_t> out;
  out.reserve(std::max<size_t>(padded, size_t(w) * 2 + 16));
  const TIEBitmap* alpha = (bc == 32) ? Bitmap.AlphaPlane() : nullptr;

  Progress.per1 = 100.0 / h;
  bool stopped = false;
  for (int written = 0; written < h; ++written) {
    if (!DoProgress(Progress, int(std::trunc(written * Progress.per1)))) {
      stopped = true;
      break;
    }
    // Rows go bottom-up: the first row written is image row h-1.
    const int y = h - 1 - written;
    out.clear();
    if (bc == 4 || bc == 8) {
      const uint8_t* idx = W->GetScanLine(y);
      if (rle) {
        IEBMPEncodeRLERow(idx, w, bc, out);
      } else {
        out.assign(padded, 0);
        if (bc == 8)
          std::memcpy(out.data(), idx, size_t(w));
        else
          for (int x = 0; x < w; ++x)
            out[size_t(x / 2)] |= (x & 1) ? (idx[x] & 15) : uint8_t(idx[x] << 4);
      }
    } else if (bc == 1) {
      out.assign(padded, 0);
      IECopyBitRow(W->GetScanLine(y), w, out.data());
    } else if (bc == 24) {
      out.assign(padded, 0);
      std::memcpy(out.data(), W->GetScanLine(y), size_t(w) * 3);
    } else {
      out.assign(padded, 0);
      const TRGB* s = reinterpret_cast<const TRGB*>(W->GetScanLine(y));
      const uint8_t* a = KeepAlpha && alpha ? alpha->GetScanLine(y) : nullptr;
      for (int x = 0; x < w; ++x) {
        out[size_t(x) * 4] = s[x].b;
        out[size_t(x) * 4 + 1] = s[x].g;
        out[size_t(x) * 4 + 2] = s[x].r;
        // Without a kept alpha plane, every pixel is written fully opaque.
        out[size_t(x) * 4 + 3] = a ? a[x] : 255;
      }
    }
    SafeStreamWrite(Stream, aborting, out.data(), int64_t(out.size()));
  }
  // The end-of-bitmap escape is written only after every row, not when progress stopped the loop.
  if (rle && !stopped) {
    const uint8_t eob[2] = {0, 1};
    SafeStreamWrite(Stream, aborting, eob, 2);
  }

  if (!*aborting) {
    const int64_t end = Stream.Position();
    // Fills in the real sizes, rewrites the header over the placeholders, and then returns the
    // stream to the end of the data.
    const auto hd = headers(true, uint32_t(end - start), uint32_t(dataStart - start),
                            uint32_t(end - dataStart));
    Stream.Seek(start, soBeginning);
    SafeStreamWrite(Stream, aborting, hd.data(), int64_t(hd.size()));
    Stream.Seek(end, soBeginning);
  }
}
