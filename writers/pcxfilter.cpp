// The PCX writer (1, 4, 8 or 24 bits, run-length coded or raw) and the DCX container that holds
// PCX pages.
#include "writers/pcxfilter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "imageio/conv1bit.h"
#include "imageio/iewriteprep.h"

// Runs are counted up to 63 because the count lives in the low six bits of a 0xC0 byte; a lone
// byte below 192 goes out as itself, while any byte of 192 or more must be a run so it is not read
// as a count. Example: 5,5,5,200 becomes C3 05 C1 C8.
void IEPCXEncodeLine(const uint8_t* Line, int n, std::vector<uint8_t>& Out) {
  int c = 0;
  while (c < n) {
    int r = 1;
    while (c + r < n && Line[c + r] == Line[c] && r < 63) ++r;
    if (r > 1 || Line[c] >= 192) {
      Out.push_back(uint8_t(0xC0 + r));
      Out.push_back(Line[c]);
    } else {
      Out.push_back(Line[c]);
    }
    c += r;
  }
  // The pad makes the coded line match the even bytes-per-line that the header declares.
  if (n & 1) Out.push_back(0);
}

// Reduces the image to a depth PCX holds, writes the 128-byte header, then one coded or raw line
// per row, each made of one or three planes, and for 8 bits a trailing palette.
void WritePcxStream(TStream& Stream, const TIEBitmap& Bitmap, TIOParams& IOParams,
                    TProgressRec& Progress) {
  bool localAbort = false;
  bool* aborting = Progress.Aborting ? Progress.Aborting : &localAbort;
  if (Bitmap.IsEmpty()) {
    *aborting = true;
    return;
  }
  // The format holds at most three 8-bit planes: a record describing a deeper image (a 16-bit
  // load) is written at the depth the format has.
  if (IOParams.SamplesPerPixel > 3) IOParams.SamplesPerPixel = 3;
  if (IOParams.BitsPerSample > 8) IOParams.BitsPerSample = 8;
  const int w = Bitmap.Width(), h = Bitmap.Height();
  // One bit per sample is always treated as depth 1; otherwise the depth is bits times samples,
  // such as 8×3 = 24 or 4×1 = 4.
  const int d = IOParams.BitsPerSample == 1 ? 1 : IOParams.BitsPerSample * IOParams.SamplesPerPixel;
  // Other depths still get a header, with zeroed depth fields, and then abort.
  const bool valid = d == 1 || d == 4 || d == 8 || d == 24;
  const bool rle = IOParams.PCX_Compression != ioPCX_UNCOMPRESSED;

  int n; // bytes of one plane line before the pad
  switch (d) {
  case 1:
    n = (w + 7) / 8;
    break;
  case 4:
    n = (w + 1) / 2;
    break;
  default:
    n = w;
    break;
  }
  // Plane lines are padded to an even length: a 4-bit image 13 wide has n = 7 and bpl = 8.
  const int bpl = n + (n & 1);

  // Working image and 16-entry header palette.
  std::unique_ptr<TIEBitmap> work;
  const TIEBitmap* W = &Bitmap;
  std::vector<TRGB> pal(256);
  // Indexed depths go through the shared preparation; work takes ownership of any converted copy
  // so W stays valid, and its palette fills the first entries of pal.
  if (d == 1 || d == 4 || d == 8) {
    TIEIndexRequest req;
    req.Bits = d;
    req.Colors = 1 << d;
    TIEIndexedImage ix;
    IEPrepareIndexed(Bitmap, req, ix);
    W = ix.Image;
    work = std::move(ix.Holder);
    std::copy(ix.Palette.begin(), ix.Palette.end(), pal.begin());
  } else if (valid && Bitmap.PixelFormat() != ie24RGB) {
    work = IEMake24BitCopy(Bitmap);
    W = work.get();
  }
  // A preparation that produced no image aborts before anything is written.
  if (!W) {
    *aborting = true;
    return;
  }

  // Header fields in order: manufacturer 10, version, encoding, bits per plane pixel, the window
  // from 0,0 to w-1,h-1, resolution, the 16-colour palette, a reserved byte, planes, bytes per
  // line, palette info, then zeros up to 128 bytes.
  TIEByteWriter hw;
  hw.U8(10);
  hw.U8(unsigned(IOParams.PCX_Version) & 0xFF);
  hw.U8(rle ? 1 : 0);
  hw.U8(valid ? (d == 24 ? 8 : unsigned(d)) : 0);
  hw.U16(0);
  hw.U16(0);
  hw.U16(unsigned(w - 1));
  hw.U16(unsigned(h - 1));
  hw.U16(unsigned(IOParams.DpiX()) & 0xFFFF);
  hw.U16(unsigned(IOParams.DpiY()) & 0xFFFF);
  for (int i = 0; i < 16; ++i) {
    // Only 1-bit (two entries) and 4-bit (sixteen) images carry colours in the header palette.
    if (d == 1 ? i < 2 : d == 4) {
      hw.U8(pal[size_t(i)].r);
      hw.U8(pal[size_t(i)].g);
      hw.U8(pal[size_t(i)].b);
    } else {
      hw.Zeros(3);
    }
  }
  hw.U8(0);
  hw.U8(valid ? (d == 24 ? 3 : 1) : 0);
  hw.U16(unsigned(bpl));
  hw.U16(d == 24 ? 0 : 1);
  hw.Zeros(128 - hw.Data.size());
  SafeStreamWrite(Stream, aborting, hw.Data.data(), int64_t(hw.Data.size()));
  if (!valid) {
    *aborting = true;
    return;
  }

  // Room for three planes of bpl bytes; it is zeroed for each row so pad bits and bytes stay zero.
  std::vector<uint8_t> line(size_t(bpl) * 3);
  std::vector<uint8_t> out;
  out.reserve(size_t(bpl) * 6 + 8);
  Progress.per1 = 100.0 / h;
  for (int y = 0; y < h; ++y) {
    // A cancelled save returns at once, without the 8-bit palette.
    if (!DoProgress(Progress, int(std::trunc(y * Progress.per1)))) return;
    const int planes = d == 24 ? 3 : 1;
    std::fill(line.begin(), line.end(), 0);
    const uint8_t* s = W->GetScanLine(y);
    switch (d) {
    case 1:
      IECopyBitRow(s, w, line.data());
      break;
    case 4:
      // Even pixels go in the high nibble, odd pixels in the low one.
      for (int x = 0; x < w; ++x) line[size_t(x / 2)] |= (x & 1) ? (s[x] & 15) : uint8_t(s[x] << 4);
      break;
    case 8:
      std::memcpy(line.data(), s, size_t(w));
      break;
    // Truecolour rows are split into consecutive red, green and blue planes.
    case 24: {
      const TRGB* p = reinterpret_cast<const TRGB*>(s);
      uint8_t* r = line.data();
      uint8_t* g = r + bpl;
      uint8_t* b = g + bpl;
      for (int x = 0; x < w; ++x) {
        r[x] = p[x].r;
        g[x] = p[x].g;
        b[x] = p[x].b;
      }
      break;
    }
    }
    out.clear();
    for (int pl = 0; pl < planes; ++pl) {
      const uint8_t* src = line.data() + size_t(pl) * size_t(bpl);
      // The encoder gets the unpadded n bytes and adds the pad itself; the raw path copies all bpl
      // bytes.
      if (rle)
        IEPCXEncodeLine(src, n, out);
      else
        out.insert(out.end(), src, src + bpl);
    }
    SafeStreamWrite(Stream, aborting, out.data(), int64_t(out.size()));
  }
  // 8-bit files end with the byte 12 and 256 RGB triplets (769 bytes).
  if (d == 8 && !*aborting) {
    TIEByteWriter pw;
    pw.U8(12);
    for (int i = 0; i < 256; ++i) {
      pw.U8(pal[size_t(i)].r);
      pw.U8(pal[size_t(i)].g);
      pw.U8(pal[size_t(i)].b);
    }
    SafeStreamWrite(Stream, aborting, pw.Data.data(), int64_t(pw.Data.size()));
  }
}

// ---- DCX ----

namespace {
// The first four bytes of a DCX container.
constexpr uint32_t kDCXMagic = 987654321;

// Little-endian 32-bit read and write for the container's header.
uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
} // namespace

// Reads the whole existing container, checks its magic and page offsets, rebuilds it in memory
// with the new PCX page at ImageIndex, then replaces the stream's contents with the rebuilt
// container.
void IEDCXInsertStream(TStream& Stream, const TIEBitmap& Bitmap, TIOParams& IOParams,
                       TProgressRec& Progress) {
  bool localAbort = false;
  bool* aborting = Progress.Aborting ? Progress.Aborting : &localAbort;

  // Read the existing container (if any) and its page offsets.
  std::vector<uint8_t> old;
  const int64_t size = Stream.Size();
  if (size > 0) {
    old.resize(static_cast<size_t>(size));
    Stream.Seek(0, soBeginning);
    // A non-empty stream that is short, under four bytes or lacking the magic is left untouched
    // and the save aborts.
    if (Stream.Read(old.data(), size) != size || size < 4 || GetU32(old.data()) != kDCXMagic) {
      *aborting = true;
      return;
    }
  }
  std::vector<uint32_t> offsets;
  if (!old.empty()) {
    // The offset table runs from byte 4 until a zero entry, or to the end of the data if no zero
    // entry occurs.
    for (size_t p = 4; p + 4 <= old.size(); p += 4) {
      const uint32_t off = GetU32(old.data() + p);
      if (off == 0) break;
      if (off < 4 || off > old.size()) { // a page outside the container: refuse to touch it
        *aborting = true;
        return;
      }
      offsets.push_back(off);
    }
  }
  const size_t pages = offsets.size();
  // A page ends at the next larger offset or at the end of the data, so pages need not be stored
  // in table order.
  auto pageLength = [&](size_t i) {
    size_t end = old.size();
    for (uint32_t o : offsets)
      if (o > offsets[i] && o < end) end = o;
    return end - offsets[i];
  };

  TMemoryStream dcx;
  // Magic, one slot per old page, one for the new page and a closing zero: two old pages give 4 +
  // 4×4 = 20 bytes.
  std::vector<uint8_t> head(4 + (pages + 2) * 4, 0);
  PutU32(head.data(), kDCXMagic);
  dcx.Write(head.data(), int64_t(head.size()));
  std::vector<uint32_t> recorded;
  const int64_t index = IOParams.ImageIndex();
  bool inserted = false;
  auto writeNew = [&] {
    recorded.push_back(uint32_t(dcx.Position()));
    WritePcxStream(dcx, Bitmap, IOParams, Progress);
    inserted = true;
  };
  // At p == index the new page goes in before old page p: index 1 with two old pages gives old 0,
  // new, old 1. A negative index never matches here.
  for (size_t p = 0;; ++p) {
    if (index >= 0 && size_t(index) == p) writeNew();
    if (p >= pages) break;
    recorded.push_back(uint32_t(dcx.Position()));
    dcx.Write(old.data() + offsets[p], int64_t(pageLength(p)));
  }
  // An index beyond the existing pages appends the page at the end.
  if (!inserted) writeNew();
  if (*aborting) return; // keep an existing container intact when the page failed

  // The table is filled once every page position is known.
  for (size_t i = 0; i < recorded.size(); ++i) PutU32(dcx.Memory() + 4 + 4 * i, recorded[i]);
  Stream.Seek(0, soBeginning);
  // The stream is truncated so an older, longer container leaves no tail.
  Stream.SetSize(0);
  SafeStreamWrite(Stream, aborting, dcx.Memory(), dcx.Size());
}
