// The GIF writer: one image with a global colour table, a graphic control extension, LZW image
// data (5003-slot hash string table), a comment extension and the trailer.
#include "writers/giffilter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/conv1bit.h"
#include "imageio/iewriteprep.h"
#include "imageio/neurquant.h"

namespace {

// Collects LZW output bytes into sub-blocks of 254 bytes.
class TGIFCodeWriter {
public:
  // Appends each finished sub-block to Out as a length byte followed by its bytes; Out is held by
  // reference and must outlive the writer.
  explicit TGIFCodeWriter(std::vector<uint8_t>& Out) : fOut(Out) {}
  // Buffers one byte. Reaching 254 buffered bytes emits the sub-block at once, so no sub-block
  // exceeds 254 bytes and fAcc never fills.
  void Char(uint8_t c) {
    fAcc[fCount++] = c;
    if (fCount >= 254) Flush();
  }
  // Emits the pending bytes, if any, as one sub-block. With nothing pending it writes nothing, so
  // it never writes a zero length byte, which would end the image data.
  void Flush() {
    if (fCount > 0) {
      fOut.push_back(uint8_t(fCount));
      fOut.insert(fOut.end(), fAcc, fAcc + fCount);
      fCount = 0;
    }
  }

private:
  std::vector<uint8_t>& fOut;
  uint8_t fAcc[256];
  int fCount = 0;
};

} // namespace

// Width and Height must be at least 1, because the first pixel of row 0 seeds the current string
// before any code is emitted. Codes grow from MinCodeSize+1 bits up to 12, and a full table emits
// a clear code and starts over.
void IEGIFEncodeLZW(const uint8_t* Indices, int Width, int Height, bool Interlaced, int MinCodeSize,
                    std::vector<uint8_t>& Out) {
  constexpr int kHSize = 5003;
  constexpr int kHShift = 4;
  constexpr int kMaxBits = 12;
  constexpr int kMaxMaxCode = 1 << kMaxBits;
  const int m = MinCodeSize;
  Out.push_back(uint8_t(m));

  // htab holds each entry's key (index << 12) + prefix code, or -1 when empty; codetab holds the
  // code given to that key in the same slot. Fewer than 4096 entries are ever stored in the 5003
  // slots.
  std::vector<int32_t> htab(kHSize, -1);
  std::vector<uint16_t> codetab(kHSize, 0);
  // Example with MinCodeSize 8: clear code 256, end code 257, first free code 258, and codes start
  // 9 bits wide with maxCode 511.
  const int clearCode = 1 << m, eofCode = clearCode + 1;
  int freeEnt = clearCode + 2;
  int nBits = m + 1;
  int maxCode = (1 << nBits) - 1;
  bool clearFlg = false;
  uint32_t curAccum = 0;
  int curBits = 0;
  TGIFCodeWriter cw(Out);

  // Packs the code at the current width above the pending bits, least significant bit first, and
  // hands off every whole byte. The width changes only after the code is written. Once freeEnt has
  // passed maxCode, the next code is one bit wider. A clear code is written at the old width, and
  // then the width falls back to MinCodeSize+1. At 12 bits maxCode becomes 4096, which freeEnt
  // never exceeds.
  auto output = [&](int code) {
    curAccum &= (1u << curBits) - 1;
    curAccum |= uint32_t(code) << curBits;
    curBits += nBits;
    while (curBits >= 8) {
      cw.Char(uint8_t(curAccum & 0xFF));
      curAccum >>= 8;
      curBits -= 8;
    }
    if (freeEnt > maxCode || clearFlg) {
      if (clearFlg) {
        nBits = m + 1;
        maxCode = (1 << nBits) - 1;
        clearFlg = false;
      } else {
        ++nBits;
        maxCode = nBits == kMaxBits ? kMaxMaxCode : (1 << nBits) - 1;
      }
    }
    // The end code pushes out the last partial byte, whose unused high bits are zero, and closes
    // the open sub-block.
    if (code == eofCode) {
      while (curBits > 0) {
        cw.Char(uint8_t(curAccum & 0xFF));
        curAccum >>= 8;
        curBits -= 8;
      }
      cw.Flush();
    }
  };

  // Row order: straight, or the four interlace passes.
  std::vector<int> rows;
  rows.reserve(static_cast<size_t>(Height));
  // Example with Height 10: rows 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
  if (Interlaced) {
    for (int y = 0; y < Height; y += 8) rows.push_back(y);
    for (int y = 4; y < Height; y += 8) rows.push_back(y);
    for (int y = 2; y < Height; y += 4) rows.push_back(y);
    for (int y = 1; y < Height; y += 2) rows.push_back(y);
  } else {
    for (int y = 0; y < Height; ++y) rows.push_back(y);
  }

  // The first pixel is the initial string, so the loop over the first row starts at column 1.
  int ent = Indices[size_t(rows[0]) * size_t(Width)];
  output(clearCode);
  bool first = true;
  for (int y : rows) {
    const uint8_t* p = Indices + size_t(y) * size_t(Width);
    for (int x = first ? 1 : 0; x < Width; ++x) {
      const int c = p[x];
      // fcode names the pair (current string, next index) uniquely because ent stays below 4096.
      // i, the first slot probed, is at most 4095, inside the 5003 slots.
      const int32_t fcode = (int32_t(c) << kMaxBits) + ent;
      int i = (c << kHShift) ^ ent;
      if (htab[size_t(i)] == fcode) {
        ent = codetab[size_t(i)];
        continue;
      }
      // On a collision, probes step backwards by kHSize - i with wrap-around until the pair or an
      // empty slot turns up. i is then the slot where a new entry would go.
      if (htab[size_t(i)] >= 0) {
        const int disp = i == 0 ? 1 : kHSize - i;
        bool found = false;
        for (;;) {
          i -= disp;
          if (i < 0) i += kHSize;
          if (htab[size_t(i)] == fcode) {
            ent = codetab[size_t(i)];
            found = true;
            break;
          }
          if (htab[size_t(i)] <= 0) break;
        }
        if (found) continue;
      }
      // The pair is new: the code of the string so far is emitted, a new string starts with this
      // index, and the pair is recorded under the next free code.
      output(ent);
      ent = c;
      if (freeEnt < kMaxMaxCode) {
        codetab[size_t(i)] = uint16_t(freeEnt++);
        htab[size_t(i)] = fcode;
      } else {
        // The table is full at 4096 codes: every slot is emptied, and a clear code tells the
        // decoder to reset too.
        std::fill(htab.begin(), htab.end(), -1);
        freeEnt = clearCode + 2;
        clearFlg = true;
        output(clearCode);
      }
    }
    first = false;
  }
  // Emits the pending string, then the end code, then the 0 that ends the image data sub-blocks.
  output(ent);
  output(eofCode);
  Out.push_back(0);
}

void WriteGIFStream(TStream& Stream, const TIEBitmap& Bitmap, TIOParams& IOParams,
                    TProgressRec& Progress) {
  bool localAbort = false;
  // Failures go through the caller's abort flag, or through a local one when the caller gives
  // none.
  bool* aborting = Progress.Aborting ? Progress.Aborting : &localAbort;
  if (!DoProgress(Progress, 0)) return;
  if (Bitmap.IsEmpty()) {
    *aborting = true;
    return;
  }
  const int w = Bitmap.Width(), h = Bitmap.Height();
  // BitsPerSample is clamped to 1..8 and written back, so the record shows the depth used.
  const int b = std::clamp(IOParams.BitsPerSample, 1, 8);
  IOParams.BitsPerSample = b;
  const bool hasAlpha = Bitmap.AlphaPlane() != nullptr;
  int c = 1 << b;

  // With an alpha plane, the top index is reserved for transparency. For example, b = 8 gives
  // colours 0..254 and transparent index 255, and the transparent flag is forced on.
  if (hasAlpha) {
    --c;
    IOParams.GIF_FlagTranspColor = true;
  }

  // Index image and palette: a palette image whose indices fit the table keeps them.
  TIEIndexRequest req;
  req.Bits = b == 1 ? 1 : 8;
  req.Colors = c;
  req.KeepIndicesBelow = c;
  TIEIndexedImage ix;
  IEPrepareIndexed(Bitmap, req, ix);
  if (!ix.Image) {
    *aborting = true;
    return;
  }
  const TIEBitmap* W = ix.Image;
  std::vector<uint8_t> indices(size_t(w) * size_t(h));
  std::vector<TRGB> pal(256);
  const TIEBitmap* alpha = Bitmap.AlphaPlane();
  if (W->PixelFormat() == ie1g) {
    pal[0] = TRGB{0, 0, 0}; // the file's palette is black and white
    pal[1] = TRGB{255, 255, 255};
    for (int y = 0; y < h; ++y) {
      const uint8_t* s = W->GetScanLine(y);
      uint8_t* d = &indices[size_t(y) * size_t(w)];
      // Unpacks one bit per pixel, most significant bit first.
      for (int x = 0; x < w; ++x) d[x] = (s[x >> 3] >> (7 - (x & 7))) & 1;
    }
  } else {
    std::copy(ix.Palette.begin(), ix.Palette.end(), pal.begin());
    for (int y = 0; y < h; ++y) {
      uint8_t* d = &indices[size_t(y) * size_t(w)];
      std::memcpy(d, W->GetScanLine(y), size_t(w));
      // Every pixel that is not fully opaque gets the reserved index c.
      if (alpha) {
        const uint8_t* a = alpha->GetScanLine(y);
        for (int x = 0; x < w; ++x)
          if (a[x] < 255) d[x] = uint8_t(c);
      }
    }
    if (hasAlpha) pal[size_t(c)] = TRGB{0, 0, 0};
  }
  // The table holds 2^b entries; entries past the palette stay black.
  const int tableSize = 1 << b;

  if (!DoProgress(Progress, 30)) return;

  // Background and transparent indices.
  auto lookup = [&](TRGB col) {
    // Background and transparent colours are matched by the quantizer when one made a 24-bit
    // working image, else by GetSimilColor over the first c palette entries.
    return ix.Quantizer && ix.Work->PixelFormat() == ie24RGB ? ix.Quantizer->GetRGBIndex(col)
                                                             : GetSimilColor(pal.data(), c, col);
  };
  const int background = lookup(IOParams.GIF_Background);
  const int transparent = hasAlpha ? c : lookup(IOParams.GIF_TranspColor);

  TIEByteWriter hw;
  for (int i = 0; i < 6; ++i)
    hw.U8(i < int(IOParams.GIF_Version.size()) ? uint8_t(IOParams.GIF_Version[size_t(i)]) : 0);
  hw.U16(unsigned(w));
  hw.U16(unsigned(h));
  // Packed byte of the logical screen descriptor: global table flag 0x80, colour resolution b-1 in
  // bits 4-6 and table size b-1 in bits 0-2. For example, b = 8 gives 0xF7.
  hw.U8(unsigned(0x80 + (b - 1) * 16 + (b - 1)));
  hw.U8(unsigned(background));
  hw.U8(0);
  for (int i = 0; i < tableSize; ++i) {
    hw.U8(pal[size_t(i)].r);
    hw.U8(pal[size_t(i)].g);
    hw.U8(pal[size_t(i)].b);
  }
  // Graphic control extension: GIF_Action becomes the disposal method in bits 2-4, and bit 0 says
  // whether the transparent index is used. The delay and the transparent index follow.
  hw.U8(0x21);
  hw.U8(0xF9);
  hw.U8(4);
  hw.U8(unsigned(IOParams.GIF_Action) * 4 + (IOParams.GIF_FlagTranspColor ? 1 : 0));
  hw.U16(unsigned(IOParams.GIF_DelayTime));
  hw.U8(unsigned(transparent));
  hw.U8(0);
  // Image descriptor with no local table. 0x40 marks interlaced rows, matching the row order given
  // to the encoder.
  hw.U8(0x2C);
  hw.U16(unsigned(IOParams.GIF_XPos));
  hw.U16(unsigned(IOParams.GIF_YPos));
  hw.U16(unsigned(w));
  hw.U16(unsigned(h));
  hw.U8(IOParams.GIF_Interlaced ? 0x40 : 0);
  SafeStreamWrite(Stream, aborting, hw.Data.data(), int64_t(hw.Data.size()));

  if (!DoProgress(Progress, 70)) return;
  std::vector<uint8_t> data;
  data.reserve(indices.size() / 2 + 1024);
  // The minimum code size is at least 2, as GIF requires, so a one-bit image codes with 2-bit
  // roots.
  IEGIFEncodeLZW(indices.data(), w, h, IOParams.GIF_Interlaced, std::max(b, 2), data);
  // Comment extension: each comment in sub-blocks of at most 255 bytes; empty comments are
  // skipped (a zero length would end the extension). Without any text there is no extension:
  // an empty one is a malformed block to several readers.
  const bool anyComment = std::any_of(IOParams.GIF_Comments.begin(), IOParams.GIF_Comments.end(),
                                      [](const std::string& c) { return !c.empty(); });
  if (anyComment) {
    data.push_back(0x21);
    data.push_back(0xFE);
    for (const std::string& s : IOParams.GIF_Comments)
      for (size_t p = 0; p < s.size(); p += 255) {
        const size_t k = std::min<size_t>(255, s.size() - p);
        data.push_back(uint8_t(k));
        data.insert(data.end(), s.begin() + int64_t(p), s.begin() + int64_t(p + k));
      }
    data.push_back(0);
  }
  // 0x3B is the GIF trailer.
  data.push_back(0x3B);
  SafeStreamWrite(Stream, aborting, data.data(), int64_t(data.size()));
  DoProgress(Progress, 100);
}
