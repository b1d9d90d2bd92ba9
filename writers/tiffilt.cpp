// The TIFF writer: one little-endian classic TIFF image with chunky samples. The requested layout
// is reconciled with the pixel format first (and written back into the record); then the header
// placeholder, the out-of-line tag values and the strips are written in stream order, and the
// image file directory and the real header last, so an aborted save leaves no directory.
#include "writers/tiffilt.h"

#include <libdeflate.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "imageio/conv1bit.h"
#include "imageio/neurquant.h"
#include "writers/iecolorprofile.h"
#include "writers/jpegfilt.h"
#include "writers/tifccitt.h"
#include "writers/tiffifd.h"
#include "writers/tifflayout.h"
#include "writers/tifflzw.h"
#include "writers/tiffrows.h"

using namespace tiffw;

namespace {

// Buffers the writer's many small writes in front of the caller's stream and keeps the stream
// position itself. Every transfer to the caller's stream goes through SafeStreamWrite, so a
// short write sets the abort flag.
class TTIFFOutStream : public TStream {
public:
  TTIFFOutStream(TStream& Dest, bool* Aborting) : fDest(Dest), fAborting(Aborting) {
    fPos = Dest.Position();
    fBuf.reserve(kBufSize);
  }
  ~TTIFFOutStream() override { Flush(); }
  TTIFFOutStream(const TTIFFOutStream&) = delete;
  TTIFFOutStream& operator=(const TTIFFOutStream&) = delete;

  int64_t Read(void* Buffer, int64_t Count) override {
    Flush();
    int64_t n = fDest.Read(Buffer, Count);
    if (n > 0) fPos += n;
    return n;
  }
  int64_t Write(const void* Buffer, int64_t Count) override {
    if (Count <= 0) return 0;
    if (fBuf.size() + size_t(Count) > kBufSize) {
      Flush();
      if (size_t(Count) >= kBufSize) {
        SafeStreamWrite(fDest, fAborting, Buffer, Count);
        fPos += Count;
        return Count;
      }
    }
    auto* p = static_cast<const uint8_t*>(Buffer);
    fBuf.insert(fBuf.end(), p, p + Count);
    fPos += Count;
    return Count;
  }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    if (Origin == soCurrent && Offset == 0) return fPos;
    Flush();
    fPos = fDest.Seek(Offset, Origin);
    return fPos;
  }
  int64_t Size() override {
    Flush();
    return fDest.Size();
  }
  void SetSize(int64_t NewSize) override {
    Flush();
    fDest.SetSize(NewSize);
  }
  TStream& Dest() { return fDest; }
  void Flush() {
    if (fBuf.empty()) return;
    SafeStreamWrite(fDest, fAborting, fBuf.data(), int64_t(fBuf.size()));
    fBuf.clear();
  }

private:
  static constexpr size_t kBufSize = 1 << 16;
  TStream& fDest;
  bool* fAborting;
  std::vector<uint8_t> fBuf;
  int64_t fPos = 0;
};

void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

void WriteHeader(TStream& Out, bool* Aborting, int64_t S, int64_t IFDPos) {
  int64_t end = Out.Position();
  Out.Seek(S, soBeginning);
  uint8_t h[8] = {'I', 'I', 0, 0, 0, 0, 0, 0};
  PutLE16(h + 2, 42);
  PutLE32(h + 4, uint32_t(IFDPos));
  SafeStreamWrite(Out, Aborting, h, 8);
  Out.Seek(end, soBeginning);
}

// The first tags when the record carries no EXIF data.
void WritePlainFirstTags(TStream& Out, TIETIFFIFDWriter& IFD, TIOParams& P) {
  IFD.WriteString(Out, 270, P.TIFF_ImageDescription);
  IFD.WriteSingleRational(Out, 282, nullptr, P.DpiX());
  IFD.WriteSingleRational(Out, 283, nullptr, P.DpiY());
  IFD.WriteSingleShort(296, 2);
}

// ForImage: the tags of a TIFF image (not the EXIF block of another format), where a
// description typed for the TIFF replaces the camera's.
void WriteFirstTags(TStream& Out, TIETIFFIFDWriter& IFD, TIOParams& P, bool* Aborting,
                    bool ForImage) {
  if (!P.EXIF_HasEXIFData) {
    WritePlainFirstTags(Out, IFD, P);
    return;
  }
  if (!ForImage || P.TIFF_ImageDescription.empty()) {
    IEWriteEXIFFirstTags(Out, IFD, P, Aborting, !ForImage);
    return;
  }
  struct TRestore {
    std::string& Field;
    std::string Kept;
    ~TRestore() { Field.swap(Kept); }
  } restore{P.EXIF_ImageDescription, P.TIFF_ImageDescription};
  P.EXIF_ImageDescription.swap(restore.Kept);
  IEWriteEXIFFirstTags(Out, IFD, P, Aborting);
}

// Offset of the first start-of-scan marker (FF DA) of a JPEG stream, 0 when none.
int64_t FindSOS(const std::vector<uint8_t>& J) {
  for (size_t i = 0; i + 1 < J.size(); ++i)
    if (J[i] == 0xFF && J[i + 1] == 0xDA) return int64_t(i);
  return 0;
}

// One image on its way into the file: where it goes, the working image with its coding context,
// and its directory. The steps write the directory entries in the order the format wants them.
struct TImageJob {
  TTIFFOutStream& Out;
  TIOParams& P;
  TProgressRec& Progress;
  bool* Aborting;
  const TIEBitmap& W;
  TTIFFWriterContext& ctx;
  TIETIFFIFDWriter& ifd;
  const TIEPixelFormat pf = W.PixelFormat();
  const int width = W.Width(), height = W.Height();

  // Size, bits, compression, photometric interpretation, document name and the fax codings'
  // fill order. Returns the samples per pixel of the rows (alpha included).
  int WriteSampleTags();
  // The image data in strips (or one JPEG stream) and the entries that locate it.
  void WriteImageData(int spl);
  // Samples per pixel, extra samples, predictor, page, fax options, IPTC, XMP, the colour
  // profile, annotations and the colour map.
  void WriteRemainingTags(bool SRGBProfile);
};

int TImageJob::WriteSampleTags() {
  ifd.WriteSingleLong(256, uint32_t(width));
  ifd.WriteSingleLong(257, uint32_t(height));

  int spl = (ctx.Photomet == ioTIFF_WHITEISZERO || ctx.Photomet == ioTIFF_BLACKISZERO ||
             ctx.Photomet == ioTIFF_RGBPALETTE || ctx.Photomet == ioTIFF_TRANSPMASK)
                ? 1
            : ctx.Photomet == ioTIFF_CMYK ? 4
                                          : 3;
  if (pf == ie1g || pf == ie8p || pf == ie8g || pf == ie16g || pf == ie32f) spl = 1;
  if (pf == ie48RGB) spl = 3;
  if ((spl == 3 || spl == 4) &&
      (ctx.Compression == 1 || ctx.Compression == 5 || ctx.Compression == 32773) &&
      W.HasTransparency()) {
    ctx.hasalpha = true;
    ++spl;
  }
  ctx.BitsPerSample = P.BitsPerSample;
  if (pf == ie1g) ctx.BitsPerSample = 1;
  if (pf == ie48RGB) ctx.BitsPerSample = 16;
  if (pf == ie32f) ctx.BitsPerSample = 32;

  {
    std::vector<uint16_t> b;
    switch (pf) {
    case ie1g:
      b = {1};
      break;
    case ie8p:
    case ie8g:
    case ie16g:
      b = {uint16_t(ctx.BitsPerSample)};
      break;
    case ie24RGB:
      if (ctx.Photomet == ioTIFF_BLACKISZERO || ctx.Photomet == ioTIFF_RGBPALETTE)
        b = {uint16_t(ctx.BitsPerSample)};
      else if (ctx.Photomet == ioTIFF_CMYK)
        b = {8, 8, 8, 8};
      else
        b = {8, 8, 8};
      break;
    case ie32f:
      b = {32};
      break;
    case ieCMYK:
      b = {8, 8, 8, 8};
      break;
    case ie48RGB:
      b = {16, 16, 16};
      break;
    default:
      break;
    }
    if (ctx.hasalpha) b.push_back(pf == ie48RGB ? 16 : 8);
    ifd.WriteMultiShort(Out, 258, b);
    if (pf == ie32f) ifd.WriteSingleShort(339, 3);
  }
  ifd.WriteSingleShort(259, uint16_t(ctx.Compression));
  {
    uint16_t pi;
    if (pf == ie1g) {
      pi = ctx.Photomet == ioTIFF_WHITEISZERO ? 0 : 1;
    } else {
      switch (ctx.Photomet) {
      case ioTIFF_BLACKISZERO:
        pi = 1;
        break;
      case ioTIFF_RGBPALETTE:
        pi = 3;
        break;
      case ioTIFF_CMYK:
        pi = 5;
        break;
      case ioTIFF_YCBCR:
        pi = 6;
        break;
      case ioTIFF_CIELAB:
        pi = 8;
        break;
      default:
        pi = 2;
        break;
      }
    }
    ifd.WriteSingleShort(262, pi);
  }
  ifd.WriteString(Out, 269, P.TIFF_DocumentName);
  const bool ccitt = ctx.Compression >= 2 && ctx.Compression <= 4;
  if (ccitt) {
    ifd.WriteSingleShort(266, uint16_t(ctx.FillOrder));
    ifd.WriteSingleShort(284, 1);
    ifd.WriteSingleShort(327, 0);
  }

  return spl;
}

void TImageJob::WriteImageData(int spl) {
  TRowBuilder rows(W, ctx, spl);
  const int64_t R = pf == ie1g ? (width + 7) / 8 : rows.RowLen();
  if (auto* ms = dynamic_cast<TMemoryStream*>(&Out.Dest()))
    ms->Data().reserve(ms->Data().size() + size_t(R * height));
  std::vector<uint32_t> offsets, counts;
  uint32_t rowsPerStrip = uint32_t(height);
  int lastPer = -1;
  Progress.per1 = 100.0 / std::max(1, height);
  auto progress = [&](int y) {
    DoProgress(Progress, int(Progress.per1 * y), lastPer);
    return !*Aborting;
  };

  if (ctx.Compression == 6 || ctx.Compression == 7) {
    TIOParams jp;
    jp.JPEG_Quality = int32_t(ctx.jpegquality);
    jp.JPEG_ColorSpace = ctx.jpegcolorspace;
    TProgressRec jprog;
    jprog.Aborting = Aborting;
    std::unique_ptr<TIEBitmap> grey;
    const TIEBitmap* src = &W;
    if (ctx.jpegcolorspace == ioJPEG_GRAYLEV && pf != ie8g) {
      grey = std::make_unique<TIEBitmap>();
      grey->AssignEx(&W, false);
      grey->ConvertToPixelFormat(ie8g);
      src = grey.get();
    }
    if (ctx.Compression == 7) {
      int64_t start = Out.Position();
      WriteJpegStream(Out, *src, jp, jprog);
      offsets.push_back(uint32_t(start));
      counts.push_back(uint32_t(Out.Position() - start));
      ifd.WriteSingleLong(278, rowsPerStrip);
      ifd.WriteSingleLong(273, offsets[0]);
      ifd.WriteSingleLong(279, counts[0]);
    } else {
      TMemoryStream js;
      WriteJpegStream(js, *src, jp, jprog);
      int64_t J = Out.Position();
      SafeStreamWrite(Out, Aborting, js.Data().data(), int64_t(js.Data().size()));
      int64_t k = FindSOS(js.Data());
      int64_t len = int64_t(js.Data().size());
      ifd.WriteSingleLong(514, uint32_t(len));
      ifd.WriteSingleLong(513, uint32_t(J));
      ifd.WriteSingleLong(278, rowsPerStrip);
      ifd.WriteSingleLong(279, uint32_t(len - k));
      ifd.WriteSingleLong(273, uint32_t(J + k));
      ifd.WriteSingleShort(512, 1);
      ifd.WriteMultiShort(Out, 530, {2, 2});
    }
  } else {
    // Strips of about half a megabyte unless asked otherwise. Deflate too: a reader then need
    // not inflate the whole image at once, and the strips compress on all processors.
    int64_t strips = P.TIFF_StripCount > 0
                         ? P.TIFF_StripCount
                         : std::max<int64_t>(1, (int64_t(height) * W.RowLen()) / 524288);
    strips = std::clamp<int64_t>(strips, 1, std::max(1, height));
    rowsPerStrip = uint32_t(height / strips);
    std::unique_ptr<TStripDeflater> zip;
    if (ctx.Compression == 32946)
      zip = std::make_unique<TStripDeflater>(Out, Aborting, DeflateLevel(P.TIFF_ZIPCompression),
                                             int64_t(rowsPerStrip) * R, DeflateThreads(strips),
                                             offsets, counts);
    TTIFFLZWStatePtr lzw;
    int pendingBits = 0;
    uint8_t pendingByte = 0;
    std::vector<uint8_t> refRow;
    int64_t stripStart = Out.Position();
    uint32_t inStrip = 0;
    auto finishStrip = [&]() {
      switch (ctx.Compression) {
      case 3:
        if (ctx.T4Options == 1)
          CCITTHuffmanPutLineG32D(nullptr, width, Out, int(ctx.FillOrder), Aborting, refRow,
                                  pendingBits, pendingByte);
        else
          CCITTHuffmanPutLineG3(nullptr, 0, Out, true, int(ctx.FillOrder), Aborting, pendingBits,
                                pendingByte);
        break;
      case 4:
        CCITTHuffmanPutLineG4(nullptr, width, Out, int(ctx.FillOrder), Aborting, refRow,
                              pendingBits, pendingByte);
        break;
      case 5:
        TIFFLZWCompress(nullptr, 0, Out, lzw, Aborting);
        break;
      case 32946:
        // The deflater records the strip's place when it writes it.
        zip->EndStrip();
        inStrip = 0;
        return;
      default:
        break;
      }
      pendingBits = 0;
      pendingByte = 0;
      refRow.clear();
      int64_t pos = Out.Position();
      offsets.push_back(uint32_t(stripStart));
      counts.push_back(uint32_t(pos - stripStart));
      stripStart = pos;
      inStrip = 0;
    };
    for (int y = 0; y < height; ++y) {
      const uint8_t* row = rows.Build(y);
      switch (ctx.Compression) {
      case 2:
        CCITTHuffmanPutLine(row, width, Out, int(ctx.FillOrder), Aborting);
        break;
      case 3:
        if (ctx.T4Options == 1)
          CCITTHuffmanPutLineG32D(row, width, Out, int(ctx.FillOrder), Aborting, refRow,
                                  pendingBits, pendingByte);
        else
          CCITTHuffmanPutLineG3(row, width, Out, true, int(ctx.FillOrder), Aborting, pendingBits,
                                pendingByte);
        break;
      case 4:
        CCITTHuffmanPutLineG4(row, width, Out, int(ctx.FillOrder), Aborting, refRow, pendingBits,
                              pendingByte);
        break;
      case 5:
        TIFFLZWCompress(row, int(R), Out, lzw, Aborting);
        break;
      case 32773:
        TIFFPackBitsCompress(row, int(R), Out, Aborting);
        break;
      case 32946:
        zip->Put(row, R);
        break;
      default:
        SafeStreamWrite(Out, Aborting, row, R);
        break;
      }
      ++inStrip;
      const bool go = progress(y + 1);
      if (inStrip == rowsPerStrip || y == height - 1 || !go) finishStrip();
      if (*Aborting) break;
    }
    if (zip) zip->Finish();
    ifd.WriteSingleLong(278, rowsPerStrip);
    ifd.WriteMultiLongEx(Out, 273, offsets.data(), int(offsets.size()));
    ifd.WriteMultiLongEx(Out, 279, counts.data(), int(counts.size()));
  }
}

void TImageJob::WriteRemainingTags(bool SRGBProfile) {
  int colourSamples = 3; // without the alpha
  {
    uint16_t s;
    if (pf == ie1g)
      s = 1;
    else if (ctx.Photomet == ioTIFF_BLACKISZERO || ctx.Photomet == ioTIFF_RGBPALETTE)
      s = 1;
    else if (ctx.Photomet == ioTIFF_CMYK)
      s = 4;
    else
      s = 3;
    if (pf == ie8p || pf == ie8g || pf == ie16g || pf == ie32f) s = 1;
    // palette entries are colours
    colourSamples = ctx.Photomet == ioTIFF_RGBPALETTE ? 3 : s;
    if (ctx.hasalpha) ++s;
    ifd.WriteSingleShort(277, s);
  }
  // The alpha samples are stored as they are in the image, not multiplied into the colours:
  // unassociated alpha.
  if (ctx.hasalpha) ifd.WriteSingleShort(338, 2);
  if (ctx.Predictor == 2) ifd.WriteSingleShort(317, 2);
  ifd.WriteString(Out, 285, P.TIFF_PageName);
  if (P.TIFF_XPos != 0) ifd.WriteSingleRational(Out, 286, nullptr, P.TIFF_XPos);
  if (P.TIFF_YPos != 0) ifd.WriteSingleRational(Out, 287, nullptr, P.TIFF_YPos);
  // Each fax coding has its own options field; the other one is not defined for it.
  if (ctx.Compression == 3) ifd.WriteSingleLong(292, uint32_t(ctx.T4Options));
  if (ctx.Compression == 4) ifd.WriteSingleLong(293, 0);
  ifd.WriteSingleLong(254, uint32_t(P.TIFF_NewSubfileType));
  if (P.TIFF_PageNumber > -1 || P.TIFF_PageCount > -1)
    ifd.WriteMultiShort(Out, 297, {uint16_t(P.TIFF_PageNumber), uint16_t(P.TIFF_PageCount)});
  if (!P.IPTC_Info.Items.empty()) {
    std::vector<uint8_t> b;
    for (const auto& it : P.IPTC_Info.Items) {
      b.push_back(0x1C);
      b.push_back(it.Record);
      b.push_back(it.DataSet);
      size_t n = it.Data.size();
      if (n < 0x8000) {
        b.push_back(uint8_t(n >> 8));
        b.push_back(uint8_t(n));
      } else { // extended dataset: four length bytes follow
        b.push_back(0x80);
        b.push_back(4);
        for (int i = 3; i >= 0; --i) b.push_back(uint8_t(n >> (8 * i)));
      }
      b.insert(b.end(), it.Data.begin(), it.Data.end());
    }
    while (b.size() % 4) b.push_back(0);
    std::vector<uint32_t> longs(b.size() / 4);
    for (size_t i = 0; i < longs.size(); ++i)
      longs[i] = uint32_t(b[i * 4]) | uint32_t(b[i * 4 + 1]) << 8 | uint32_t(b[i * 4 + 2]) << 16 |
                 uint32_t(b[i * 4 + 3]) << 24;
    ifd.WriteMultiLongEx(Out, 33723, longs.data(), int(longs.size()));
  }
  ifd.WriteArrayOfByte(Out, 700, P.XMP_Info, ietByte);
  if (const std::vector<uint8_t>* icc = IEOutputProfile(P, colourSamples);
      icc && (SRGBProfile || icc == &P.InputICCProfile))
    ifd.WriteArrayOfByte(Out, 34675, *icc, ietUndefined);
  ifd.WriteArrayOfByte(Out, 32932, P.ImagingAnnot, ietByte);
  ifd.WriteArrayOfByte(Out, 34377, P.TIFF_PhotoshopImageResources, ietByte);
  ifd.WriteArrayOfByte(Out, 37724, P.TIFF_PhotoshopImageSourceData, ietUndefined);
  if (ctx.Photomet == ioTIFF_RGBPALETTE) {
    int n = std::min(1 << std::min(ctx.BitsPerSample, 8), 256);
    std::vector<uint16_t> cm(size_t(n) * 3);
    for (int i = 0; i < n; ++i) {
      TRGB c = ctx.Palette[size_t(i)];
      cm[size_t(i)] = uint16_t(c.r * 257);
      cm[size_t(n + i)] = uint16_t(c.g * 257);
      cm[size_t(2 * n + i)] = uint16_t(c.b * 257);
    }
    ifd.WriteMultiShort(Out, 320, cm);
  }
}

// Writes one image (tags, data, IFD) at the current position. Returns the IFD position, or -1
// when the abort flag stopped it before the directory.
// SRGBProfile: a colour image without a fitting input profile carries the sRGB one (not the
// thumbnail inserted into an EXIF block).
int64_t WriteImage(TTIFFOutStream& Out, const TIEBitmap* Bitmap, TIOParams& P,
                   TProgressRec& Progress, bool* Aborting, uint32_t NextIFD, bool SRGBProfile) {
  TWorking wk;
  wk.B = Bitmap;
  wk.W = Bitmap;
  TTIFFWriterContext ctx;
  Reconcile(wk, P, ctx);
  SetupContext(wk, P, ctx);
  const TIEBitmap& W = *wk.W;
  TIETIFFIFDWriter ifd(Aborting);

  TImageJob job{Out, P, Progress, Aborting, W, ctx, ifd};
  WriteFirstTags(Out, ifd, P, Aborting, true);
  const int spl = job.WriteSampleTags();
  job.WriteImageData(spl);
  if (*Aborting) return -1;
  job.WriteRemainingTags(SRGBProfile);
  return ifd.WriteIFD(Out, NextIFD);
}

uint32_t ReadLE32(TStream& S, int64_t Pos, bool& ok) {
  uint8_t b[4];
  S.Seek(Pos, soBeginning);
  if (S.Read(b, 4) != 4) {
    ok = false;
    return 0;
  }
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

int WriteImageLess(TTIFFOutStream& Out, TIOParams& P, bool* Aborting) {
  const int64_t S = Out.Position();
  uint8_t zero[8] = {};
  SafeStreamWrite(Out, Aborting, zero, 8);
  TMemoryStream blk;
  TIETIFFIFDWriter ifd(Aborting);
  WriteFirstTags(blk, ifd, P, Aborting, false);
  const int64_t IFDPos = IEStreamWordAlign(Out, Aborting);
  const int64_t D = IFDPos + 2 + 12 * int64_t(ifd.GetCount()) + 4;
  IERelocateIFD(ifd.Tags(), blk.Data(), D);
  ifd.WriteIFD(Out, 0);
  SafeStreamWrite(Out, Aborting, blk.Data().data(), int64_t(blk.Data().size()));
  WriteHeader(Out, Aborting, S, IFDPos);
  return 1;
}

int WriteInsertion(TTIFFOutStream& Out, const TIEBitmap* Bitmap, TIOParams& P,
                   TProgressRec& Progress, bool* Aborting) {
  const int64_t S = Out.Position();
  uint8_t hdr[4];
  if (Out.Read(hdr, 4) != 4 || hdr[0] != 'I' || hdr[1] != 'I') {
    *Aborting = true;
    return 0;
  }
  const int64_t size = Out.Size();
  bool ok = true;
  int64_t slot = S + 4;
  uint32_t value = ReadLE32(Out, slot, ok);
  int64_t chosen = -1;
  uint32_t chosenValue = 0;
  int count = 0;
  // Follow the chain of next-IFD pointers; a pointer outside the stream or back to a directory
  // already seen ends the chain.
  std::set<uint32_t> seen;
  while (ok) {
    if (chosen < 0 && count == P.TIFF_ImageIndex) {
      chosen = slot;
      chosenValue = value;
    }
    if (value == 0 || int64_t(value) + 2 > size || !seen.insert(value).second) break;
    uint8_t nb[2];
    Out.Seek(value, soBeginning);
    if (Out.Read(nb, 2) != 2) break;
    int64_t n = nb[0] | nb[1] << 8;
    int64_t next = int64_t(value) + 2 + 12 * n;
    if (next + 4 > size) break;
    ++count;
    slot = next;
    value = ReadLE32(Out, slot, ok);
  }
  if (chosen < 0) { // beyond the last image: the final zero pointer
    chosen = slot;
    chosenValue = 0;
  }
  Out.Seek(0, soEnd);
  int64_t ifdPos = WriteImage(Out, Bitmap, P, Progress, Aborting, chosenValue, false);
  if (ifdPos < 0) return count + 1;
  int64_t end = Out.Position();
  uint8_t b[4];
  PutLE32(b, uint32_t(ifdPos));
  Out.Seek(chosen, soBeginning);
  SafeStreamWrite(Out, Aborting, b, 4);
  Out.Seek(end, soBeginning);
  return count + 1;
}

} // namespace

int TIFFWriteStream(TStream& Stream, bool IsInsertion, const TIEBitmap* Bitmap, TIOParams& IOParams,
                    TProgressRec& Progress) {
  bool localAbort = false;
  bool* Aborting = Progress.Aborting ? Progress.Aborting : &localAbort;
  TTIFFOutStream out(Stream, Aborting);
  TIEColorSpaceTag colourSpace(IOParams);
  if (Bitmap == nullptr) return WriteImageLess(out, IOParams, Aborting);
  if (Bitmap->IsEmpty() || Bitmap->Width() <= 0 || Bitmap->Height() <= 0) {
    *Aborting = true;
    return 0;
  }
  if (IsInsertion) {
    int n = WriteInsertion(out, Bitmap, IOParams, Progress, Aborting);
    out.Flush();
    DoProgress(Progress, 100);
    return n;
  }
  const int64_t S = out.Position();
  uint8_t zero[8] = {};
  SafeStreamWrite(out, Aborting, zero, 8);
  int64_t ifdPos = WriteImage(out, Bitmap, IOParams, Progress, Aborting, 0, true);
  if (ifdPos >= 0) WriteHeader(out, Aborting, S, ifdPos);
  out.Flush();
  DoProgress(Progress, 100);
  return 1;
}
