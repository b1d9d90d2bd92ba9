// The PNG writer: truecolour (with or without alpha), palette, greyscale and black-and-white PNG
// files through libpng linked into the program (engine ieenNative) or the codec module's PNG
// compressor (engine ieenDLL), both behind one abstract compressor.
#include "writers/pngfiltw.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <png.h>
#include <zlib.h>

#include "codec/tkcodec_png.h"
#include "engine/iecodecstream.h"
#include "engine/ieengine.h"
#include "engine/ielib.h"
#include "imageio/conv1bit.h"
#include "imageio/iewriteprep.h"
#include "imageio/neurquant.h"
#include "writers/iecolorprofile.h"
#include "writers/jpegfilt.h"

namespace {

const char kPngError[] = "Error on creating PNG";

// ---- The abstract compressor (every failure raises EInvalidGraphic) -----------------------------

class TIEGenericPngW {
public:
  virtual ~TIEGenericPngW() = default;
  // WritePNGStream calls these in order: Comp_create, Comp_setWriteFunction, the header setters,
  // Comp_writeInfo, Comp_setInterlaceHandling, Comp_writeRows once per row per pass,
  // Comp_writeEnd, Comp_destroy.
  virtual void Comp_destroy() = 0;
  virtual void Comp_create() = 0;
  virtual void Comp_setWriteFunction(TStream& Stream, bool* Aborting) = 0;
  virtual void setPalette(const std::vector<TRGB>& Palette) = 0;
  virtual void setTRNS(const std::vector<uint8_t>& Alpha) = 0;
  virtual void setIHDR(int W, int H, int Depth, int ColorType, int Interlace, int Compression,
                       int Filter) = 0;
  virtual void setPHYS(int X, int Y, int Unit) = 0;
  virtual void setFilter(int Method, int Mask) = 0;
  virtual void setBackground(int Index, int R, int G, int B, int Gray) = 0;
  virtual void setCompressionLevel(int Level) = 0;
  virtual void setBGR() = 0;
  virtual void Comp_writeInfo() = 0;
  virtual int Comp_setInterlaceHandling() = 0;
  virtual void Comp_writeRows(const uint8_t* Row) = 0;
  virtual void Comp_writeEnd() = 0;
  virtual void Comp_setText(const std::string& Key, const std::string& Text) = 0;
};

// The I/O pointer handed to libpng; it lives in the compressor, so it outlasts every write.
struct TNativeTarget {
  TStream* Stream = nullptr;
  bool* Aborting = nullptr;
};

// A short or failed write raises no libpng error: it only sets the abort flag, which later makes
// WritePNGStream skip Comp_writeEnd.
void NativeWrite(png_structp p, png_bytep data, size_t len) {
  auto* t = static_cast<TNativeTarget*>(png_get_io_ptr(p));
  int64_t w = 0;
  try {
    w = t->Stream->Write(data, int64_t(len));
  } catch (...) {
    w = 0; // a stream fault counts as a short write; libpng must not be unwound by exceptions
  }
  if (w < int64_t(len) && t->Aborting) *t->Aborting = true;
}
void NativeFlush(png_structp) {}
// Jumps back to the setjmp in Guard, which turns the error into EInvalidGraphic.
void NativeError(png_structp p, png_const_charp) {
  png_longjmp(p, 1);
}
void NativeWarning(png_structp, png_const_charp) {}

class TIENativePngW final : public TIEGenericPngW {
public:
  ~TIENativePngW() override { Comp_destroy(); }
  void Comp_destroy() override {
    if (fPng) png_destroy_write_struct(&fPng, &fInfo);
    // Resetting the pointers lets Comp_destroy run again from the destructor with no effect.
    fPng = nullptr;
    fInfo = nullptr;
  }
  void Comp_create() override {
    fPng = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, NativeError, NativeWarning);
    if (!fPng) throw EInvalidGraphic(kPngError);
    fInfo = png_create_info_struct(fPng);
    if (!fInfo) throw EInvalidGraphic(kPngError);
  }
  void Comp_setWriteFunction(TStream& Stream, bool* Aborting) override {
    fTarget.Stream = &Stream;
    fTarget.Aborting = Aborting;
    // libpng receives fTarget's address as its I/O pointer.
    Guard([this] { png_set_write_fn(fPng, &fTarget, NativeWrite, NativeFlush); });
  }
  void setPalette(const std::vector<TRGB>& Palette) override {
    fPalette.resize(Palette.size());
    for (size_t i = 0; i < Palette.size(); ++i)
      fPalette[i] = png_color{Palette[i].r, Palette[i].g, Palette[i].b};
    // The converted palette lives in fPalette, a member.
    Guard([this] { png_set_PLTE(fPng, fInfo, fPalette.data(), int(fPalette.size())); });
  }
  void setTRNS(const std::vector<uint8_t>& Alpha) override {
    fTrans = Alpha;
    Guard([this] { png_set_tRNS(fPng, fInfo, fTrans.data(), int(fTrans.size()), nullptr); });
  }
  void setIHDR(int W, int H, int Depth, int ColorType, int Interlace, int Compression,
               int Filter) override {
    Guard([&] {
      png_set_IHDR(fPng, fInfo, png_uint_32(W), png_uint_32(H), Depth, ColorType, Interlace,
                   Compression, Filter);
    });
  }
  void setPHYS(int X, int Y, int Unit) override {
    Guard([&] { png_set_pHYs(fPng, fInfo, png_uint_32(X), png_uint_32(Y), Unit); });
  }
  void setFilter(int Method, int Mask) override {
    Guard([&] { png_set_filter(fPng, Method, Mask); });
  }
  void setBackground(int Index, int R, int G, int B, int Gray) override {
    fBackground.index = png_byte(Index);
    fBackground.red = png_uint_16(R);
    fBackground.green = png_uint_16(G);
    fBackground.blue = png_uint_16(B);
    fBackground.gray = png_uint_16(Gray);
    Guard([this] { png_set_bKGD(fPng, fInfo, &fBackground); });
  }
  void setCompressionLevel(int Level) override {
    Guard([&] { png_set_compression_level(fPng, Level); });
  }
  // Only recorded here; png_set_bgr is applied in Comp_writeInfo after the header, so rows are
  // taken as blue, green, red.
  void setBGR() override { fBGR = true; }
  void Comp_writeInfo() override {
    Guard([this] {
      png_write_info(fPng, fInfo);
      if (fBGR) png_set_bgr(fPng);
    });
  }
  int Comp_setInterlaceHandling() override {
    int n = 1;
    // libpng reports 7 passes for an Adam7 image and 1 otherwise.
    Guard([&] { n = png_set_interlace_handling(fPng); });
    return n;
  }
  void Comp_writeRows(const uint8_t* Row) override {
    Guard([&] {
      png_bytep r = const_cast<png_bytep>(Row);
      png_write_rows(fPng, &r, 1);
    });
  }
  void Comp_writeEnd() override {
    Guard([this] { png_write_end(fPng, fInfo); });
  }
  void Comp_setText(const std::string& Key, const std::string& Text) override {
    png_text t;
    std::memset(&t, 0, sizeof(t));
    t.compression = PNG_TEXT_COMPRESSION_NONE;
    t.key = const_cast<char*>(Key.c_str());
    t.text = const_cast<char*>(Text.c_str());
    t.text_length = Text.size();
    // Key and Text are passed as uncompressed tEXt, pointing into the caller's strings for the
    // duration of the call.
    Guard([&] { png_set_text(fPng, fInfo, &t, 1); });
  }

private:
  // libpng's errors arrive through longjmp and leave as EInvalidGraphic; the lambdas hold no
  // objects with destructors.
  template <class F> void Guard(F f) {
    // The jump point is set before each libpng call, and a longjmp returns here with a nonzero
    // value.
    if (setjmp(png_jmpbuf(fPng))) throw EInvalidGraphic(kPngError);
    f();
  }

  png_structp fPng = nullptr;
  png_infop fInfo = nullptr;
  TNativeTarget fTarget;
  std::vector<png_color> fPalette;
  std::vector<png_byte> fTrans;
  png_color_16 fBackground{};
  bool fBGR = false;
};

// Forwards each call to the codec module's PNG object; any status other than tkcOK raises
// EInvalidGraphic.
class TIEModulePngW final : public TIEGenericPngW {
public:
  void Comp_destroy() override {
    if (fComp) fComp->Comp_destroy();
  }
  void Comp_create() override {
    TIELib* lib = IELib();
    if (!lib) throw EInvalidGraphic(IELibMissingMessage());
    TIELibPngW* p = nullptr;
    if (lib->createPngW(&p) != tkcOK || !p) throw EInvalidGraphic(kPngError);
    fComp.reset(p);
    Check(fComp->Comp_create());
  }
  void Comp_setWriteFunction(TStream& Stream, bool* Aborting) override {
    // The provider wraps Stream for the module and is kept as a member while the module writes
    // through it.
    fProvider = std::make_unique<TIEVCLStreamProvider>(Stream);
    Check(fComp->Comp_setWriteFunction(fProvider.get(), Aborting));
  }
  void setPalette(const std::vector<TRGB>& Palette) override {
    std::vector<uint8_t> rgb;
    rgb.reserve(Palette.size() * 3);
    // The module takes the palette as flat r, g, b triplets.
    for (const TRGB& c : Palette) rgb.insert(rgb.end(), {c.r, c.g, c.b});
    Check(fComp->setPalette(rgb.data(), int32_t(Palette.size())));
  }
  void setTRNS(const std::vector<uint8_t>& Alpha) override {
    Check(fComp->setTRNS(Alpha.data(), int32_t(Alpha.size())));
  }
  void setIHDR(int W, int H, int Depth, int ColorType, int Interlace, int Compression,
               int Filter) override {
    Check(fComp->setIHDR(W, H, Depth, ColorType, Interlace, Compression, Filter));
  }
  void setPHYS(int X, int Y, int Unit) override { Check(fComp->setPHYS(X, Y, Unit)); }
  void setFilter(int Method, int Mask) override { Check(fComp->setFilter(Method, Mask)); }
  void setBackground(int Index, int R, int G, int B, int Gray) override {
    Check(fComp->setBackground(Index, R, G, B, Gray));
  }
  void setCompressionLevel(int Level) override { Check(fComp->setCompressionLevel(Level)); }
  void setBGR() override { Check(fComp->setBGR()); }
  void Comp_writeInfo() override { Check(fComp->Comp_writeInfo()); }
  int Comp_setInterlaceHandling() override {
    int32_t n = 1;
    Check(fComp->Comp_setInterlaceHandling(&n));
    return n;
  }
  void Comp_writeRows(const uint8_t* Row) override { Check(fComp->Comp_writeRows(&Row, 1)); }
  void Comp_writeEnd() override { Check(fComp->Comp_writeEnd()); }
  void Comp_setText(const std::string& Key, const std::string& Text) override {
    Check(fComp->Comp_setText(Key.c_str(), Text.c_str(), -1));
  }

private:
  struct TDeleter {
    void operator()(TIELibPngW* p) const { delete p; }
  };
  static void Check(int32_t Status) {
    if (Status != tkcOK) throw EInvalidGraphic(kPngError);
  }
  std::unique_ptr<TIELibPngW, TDeleter> fComp;
  std::unique_ptr<TIEVCLStreamProvider> fProvider;
};

// True when every mask value is 255; a fully opaque mask is treated as no mask, so no alpha or
// tRNS is written.
bool MaskIsFull(const TIEBitmap& Mask, int W, int H) {
  for (int y = 0; y < H; ++y) {
    const uint8_t* m = Mask.GetScanLine(y);
    for (int x = 0; x < W; ++x)
      if (m[x] != 255) return false;
  }
  return true;
}

// Index of the palette entry nearest to entry 0 among entries 1 and on (least sum of squared
// differences, first of equals).
int NearestToEntry0(const std::vector<TRGB>& Pal) {
  // With a single entry the loop never runs and index 1 is returned.
  int best = 1;
  int bestD = -1;
  for (size_t i = 1; i < Pal.size(); ++i) {
    const int dr = Pal[i].r - Pal[0].r, dg = Pal[i].g - Pal[0].g, db = Pal[i].b - Pal[0].b;
    const int d = dr * dr + dg * dg + db * db;
    if (bestD < 0 || d < bestD) {
      bestD = d;
      best = int(i);
    }
  }
  return best;
}

// Packs 8-bit values (each below 2^Depth) into a row of Depth bits per pixel, first pixel in the
// high bits.
void PackRow(const uint8_t* Values, int Count, int Depth, uint8_t* Dest) {
  // Example with Depth 2 and values 3, 1, 0, 2: the shifts are 6, 4, 2, 0, giving 0xD2.
  if (Depth == 8) {
    std::memcpy(Dest, Values, size_t(Count));
    return;
  }
  const int perByte = 8 / Depth;
  const size_t bytes = (size_t(Count) * size_t(Depth) + 7) / 8;
  std::memset(Dest, 0, bytes);
  for (int x = 0; x < Count; ++x) {
    const int shift = 8 - Depth * (x % perByte + 1);
    Dest[x / perByte] |= uint8_t((Values[x] & ((1 << Depth) - 1)) << shift);
  }
}

// Chunks the compressors are not asked for (colour tagging, EXIF) go in right after the header
// chunk: the output passes through this stream, which adds them once the signature (8 bytes) and
// IHDR (25 bytes) have gone by. Before PLTE and IDAT, as sRGB, iCCP and eXIf must be.
class TChunkInserter final : public TStream {
public:
  TChunkInserter(TStream& Dest, std::vector<uint8_t> Chunks)
      : fDest(Dest), fChunks(std::move(Chunks)) {}
  int64_t Read(void*, int64_t) override { return 0; }
  // Bytes pass straight through until 33 have gone by; the call that reaches 33 writes its head
  // part, then the extra chunks once, then the rest of its data.
  int64_t Write(const void* Buffer, int64_t Count) override {
    const auto* b = static_cast<const uint8_t*>(Buffer);
    int64_t done = 0;
    if (!fInserted && fPassed + Count >= kHeaderBytes) {
      const int64_t head = kHeaderBytes - fPassed;
      const int64_t w = fDest.Write(b, head);
      fPassed += w;
      // A short head write returns the partial count and inserts nothing.
      if (w < head) return w;
      fInserted = true;
      // a short write of the chunks counts as a short write of this call
      if (fDest.Write(fChunks.data(), int64_t(fChunks.size())) < int64_t(fChunks.size()))
        return head;
      done = head;
    }
    const int64_t w = fDest.Write(b + done, Count - done);
    fPassed += w;
    return done + w;
  }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override { return fDest.Seek(Offset, Origin); }
  int64_t Size() override { return fDest.Size(); }
  void SetSize(int64_t NewSize) override { fDest.SetSize(NewSize); }

private:
  // The signature plus IHDR: a 4-byte length, a 4-byte type, 13 data bytes and a 4-byte CRC.
  static constexpr int64_t kHeaderBytes = 8 + 25;
  TStream& fDest;
  std::vector<uint8_t> fChunks;
  int64_t fPassed = 0;
  bool fInserted = false;
};

// Big-endian length, type, data, then a CRC-32 over the type and data only.
void PutChunk(std::vector<uint8_t>& Out, const char* Type, const std::vector<uint8_t>& Data) {
  const uint32_t n = uint32_t(Data.size());
  const uint8_t len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  Out.insert(Out.end(), len, len + 4);
  const size_t typeAt = Out.size();
  Out.insert(Out.end(), Type, Type + 4);
  Out.insert(Out.end(), Data.begin(), Data.end());
  const uLong crc = crc32(0L, Out.data() + typeAt, uInt(Out.size() - typeAt));
  const uint8_t c[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
  Out.insert(Out.end(), c, c + 4);
}

void PutBE32(std::vector<uint8_t>& Out, uint32_t v) {
  Out.insert(Out.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

// The colour chunks for an image of Samples colour samples (3 for palette images): the input
// profile as iCCP when it fits, else sRGB (with the gAMA and cHRM values it implies for readers
// that know only those) for an sRGB image; never both.
std::vector<uint8_t> ColourChunks(const TIOParams& P, int Samples) {
  std::vector<uint8_t> out;
  if (IEProfileFits(P.InputICCProfile, Samples)) {
    const std::vector<uint8_t>& icc = P.InputICCProfile;
    uLongf size = compressBound(uLong(icc.size()));
    std::vector<uint8_t> z(size);
    // A compression failure returns no colour chunk at all.
    if (compress2(z.data(), &size, icc.data(), uLong(icc.size()), 9) != Z_OK) return out;
    static const char kName[] = "ICC profile";
    // iCCP data: the profile name, its zero terminator, method byte 0, then the deflated profile.
    std::vector<uint8_t> data(kName, kName + sizeof kName); // with its terminating zero
    data.push_back(0);                                      // deflate
    data.insert(data.end(), z.begin(), z.begin() + long(size));
    PutChunk(out, "iCCP", data);
  } else if (IEImageIsSRGB(P)) {
    PutChunk(out, "sRGB", {0}); // perceptual
    std::vector<uint8_t> gamma;
    // gAMA stores gamma × 100000, so this is 0.45455; cHRM holds white point, red, green and blue
    // x,y pairs on the same scale.
    PutBE32(gamma, 45455);
    PutChunk(out, "gAMA", gamma);
    std::vector<uint8_t> chrm;
    for (uint32_t v : {31270u, 32900u, 64000u, 33000u, 30000u, 60000u, 15000u, 6000u})
      PutBE32(chrm, v);
    PutChunk(out, "cHRM", chrm);
  }
  return out;
}

} // namespace

// Picks the compressor, settles depth and colour type, prepares the pixel source and palette,
// builds the extra chunks, sets the header fields, then feeds every row once per interlace pass.
void WritePNGStream(TStream& Stream, const TIEBitmap& Bitmap, TIOParams& P, TProgressRec& Progress,
                    const TIEBitmap* Mask) {
  bool localAbort = false;
  bool* aborting = Progress.Aborting ? Progress.Aborting : &localAbort;
  const int width = Bitmap.Width(), height = Bitmap.Height();
  if (width <= 0 || height <= 0) {
    *aborting = true;
    return;
  }
  // The platform imaging component has no PNG writer on this system: it is served natively.
  const bool native = ActivePNGEngine() != ieenDLL;
  std::unique_ptr<TIEGenericPngW> comp;
  if (native)
    comp = std::make_unique<TIENativePngW>();
  else
    comp = std::make_unique<TIEModulePngW>();
  comp->Comp_create();

  // Bit depth request, written back.
  int b = P.BitsPerSample;
  if (b > 8) b = 16;
  if (P.SamplesPerPixel == 1 && b != 1 && b != 8 && b != 16) b = 8;
  if (b < 1) b = 8;
  P.BitsPerSample = b;
  const int spp = P.SamplesPerPixel;

  // The mask counts only when it is ie8g, matches the image size and has at least one value below
  // 255.
  const bool hasMask = Mask && Mask->Width() == width && Mask->Height() == height &&
                       Mask->PixelFormat() == ie8g && !MaskIsFull(*Mask, width, height);

  // Source W: one bit, palette indices (or a grey image written as grey levels), or truecolour
  // rows of ie24RGB, or ie48RGB written with 16-bit samples.
  std::unique_ptr<TIEBitmap> copy;
  const TIEBitmap* W = &Bitmap;
  TIEIndexedImage ix;
  // With a mask, entry 0 is the transparent background and the colours follow it.
  const int maskColors = std::min(b >= 16 ? 65536 : (1 << b), 255);
  if (spp == 1) {
    TIEIndexRequest req;
    req.Bits = b == 1 ? 1 : 8;
    req.Colors = hasMask ? maskColors : 256;
    req.Keep = {ie8p, ie8g, ie16g, ie24RGB, ie32f, ieCMYK, ie48RGB, ieCIELab};
    req.KeepIndicesBelow = 256;
    req.KeepGrey = true;
    req.GreyAsIs = !hasMask;
    IEPrepareIndexed(Bitmap, req, ix);
    // A failed preparation raises instead of writing a partial file.
    if (!ix.Image) throw EInvalidGraphic(kPngError);
    W = ix.Image;
  } else if (Bitmap.PixelFormat() != ie24RGB && Bitmap.PixelFormat() != ie48RGB) {
    copy = std::make_unique<TIEBitmap>();
    if (!copy->Allocate(width, height, ie24RGB)) throw EInvalidGraphic(kPngError);
    copy->CopyAndConvertFormat(Bitmap);
    W = copy.get();
  }
  const TIEPixelFormat wpf = W->PixelFormat();
  // Rows that are the image's own palette indices or grey levels, not looked-up ones.
  const bool ownIndices = ix.KeptIndices;

  // Colour type and depth.
  int colorType, depth;
  // One bit gives 1-bit grey, a grey preparation gives grey at depth b, other one-sample images
  // give a palette, and the rest give RGB, with alpha when a mask counts.
  if (spp == 1 && wpf == ie1g) {
    colorType = PNG_COLOR_TYPE_GRAY;
    depth = 1;
  } else if (spp == 1 && ix.Grey) {
    colorType = PNG_COLOR_TYPE_GRAY;
    depth = b;
  } else if (spp == 1) {
    colorType = PNG_COLOR_TYPE_PALETTE;
    depth = std::min(b, 8);
  } else {
    colorType = PNG_COLOR_TYPE_RGB;
    depth = wpf == ie48RGB ? 16 : 8;
    if (hasMask) colorType = PNG_COLOR_TYPE_RGB_ALPHA;
  }

  // Palette.
  std::vector<TRGB> palette;
  TIEQuantizer* quant = ix.Quantizer.get();
  bool maskPalette = false;
  int opaqueZero = 0; // ie8p with a mask: index for an opaque pixel of index 0
  if (colorType == PNG_COLOR_TYPE_PALETTE) {
    if (hasMask) {
      maskPalette = true;
      // Masked palettes are always written at 8 bits; the palette holds min(n+1, 256) entries, so
      // b = 4 gives 17.
      depth = 8;
      const int n = b >= 16 ? 65536 : (1 << b);
      std::vector<TRGB> pal(256);
      if (ownIndices && wpf == ie8p) {
        for (int i = 0; i < 256 && i < W->PaletteLength(); ++i) pal[size_t(i)] = W->GetPalette(i);
      } else if (ownIndices) {
        pal[0] = P.PNG_Background;
        for (int i = 1; i < 256; ++i) pal[size_t(i)] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
      } else {
        pal[0] = P.PNG_Background;
        std::copy(ix.Palette.begin(), ix.Palette.end(), pal.begin() + 1);
      }
      palette.assign(pal.begin(), pal.begin() + std::min(n + 1, 256));
      // Index 0 is the transparent entry, so opaque pixels of index 0 are mapped to the nearest
      // other colour.
      if (ownIndices && wpf == ie8p) opaqueZero = NearestToEntry0(palette);
    } else {
      palette = ix.Palette;
    }
  }

  std::vector<uint8_t> chunks = ColourChunks(
      P, colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA ? 1 : 3);
  // the record's EXIF block: the TIFF structure without the JPEG marker's "Exif" prefix
  if (P.EXIF_HasEXIFData) {
    const std::vector<uint8_t> exif = IEJpegExifBlock(P);
    // The first 6 bytes are the "Exif" prefix and its two zero bytes; a block of 6 bytes or fewer
    // adds no chunk.
    if (exif.size() > 6)
      PutChunk(chunks, "eXIf", std::vector<uint8_t>(exif.begin() + 6, exif.end()));
  }
  TChunkInserter inserter(Stream, std::move(chunks));
  comp->Comp_setWriteFunction(inserter, aborting);
  // Interlace 1 selects Adam7; compression and filter methods are 0, the only ones PNG defines.
  comp->setIHDR(width, height, depth, colorType, P.PNG_Interlaced ? 1 : 0, 0, 0);
  if (!palette.empty()) comp->setPalette(palette);
  // One tRNS entry makes entry 0 fully transparent; the entries it does not cover stay opaque.
  if (maskPalette) comp->setTRNS(std::vector<uint8_t>{0});
  // Dots per inch become pixels per metre (unit 1): 72 dpi gives 72×100/2.54 ≈ 2835.
  comp->setPHYS(int(std::lround(P.DpiX() * 100 / 2.54)), int(std::lround(P.DpiY() * 100 / 2.54)),
                1);
  // libpng filter bits: 0x08 none, 0x10 sub, 0x20 up, 0x40 average, 0x80 Paeth, 0xF8 all five; any
  // other setting keeps none.
  int fmask = 0x08;
  switch (P.PNG_Filter) {
  case ioPNG_FILTER_SUB:
    fmask = 0x10;
    break;
  case ioPNG_FILTER_PAETH:
    fmask = 0x80;
    break;
  case ioPNG_FILTER_UP:
    fmask = 0x20;
    break;
  case ioPNG_FILTER_AVG:
    fmask = 0x40;
    break;
  case ioPNG_FILTER_ALL:
    fmask = 0xF8;
    break;
  default:
    break;
  }
  comp->setFilter(0, fmask);

  // Background: the colour's samples at the file's depth (16-bit values only for 16-bit files).
  {
    const TRGB bg = P.PNG_Background;
    // Multiplying by 257 maps 255 to 65535.
    const int mul = depth == 16 ? 257 : 1;
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
      int idx = 0;
      if (maskPalette)
        idx = 0;
      else if (quant)
        idx = quant->GetRGBIndex(bg);
      comp->setBackground(idx, 0, 0, 0, 0);
    } else if (colorType == PNG_COLOR_TYPE_GRAY) {
      // Weights of 21, 71 and 8 percent give an 8-bit grey, which is scaled to 16 bits and then
      // shifted to the depth: white gives 65535, and 255 at depth 8.
      const int g16 = (bg.r * 21 + bg.g * 71 + bg.b * 8) / 100 * 257;
      comp->setBackground(0, 0, 0, 0, g16 >> (16 - depth));
    } else {
      comp->setBackground(0, bg.r * mul, bg.g * mul, bg.b * mul, 0);
    }
  }
  comp->setCompressionLevel(std::clamp(P.PNG_Compression, 0, 9));
  comp->setBGR();

  const size_t texts = std::min(P.PNG_TextKeys.size(), P.PNG_TextValues.size());
  for (size_t i = 0; i < texts; ++i) comp->Comp_setText(P.PNG_TextKeys[i], P.PNG_TextValues[i]);

  comp->Comp_writeInfo();
  const int passes = comp->Comp_setInterlaceHandling();
  // Progress spans every row of every pass.
  Progress.per1 = 100.0 / (double(height) * passes);
  Progress.val = 0;

  const int channels = colorType == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                       : colorType == PNG_COLOR_TYPE_RGB     ? 3
                                                             : 1;
  // Room for the widest packed row (16-bit RGBA), plus slack.
  std::vector<uint8_t> row(size_t(width) * size_t(channels) * (depth == 16 ? 2 : 1) + 16);
  std::vector<uint8_t> idx(static_cast<size_t>(width));
  std::vector<TRGB> rgb(static_cast<size_t>(width));
  std::vector<uint16_t> grey(static_cast<size_t>(width));
  bool stop = false;
  // Each pass feeds every row again; libpng's interlace handling picks the pixels that pass needs.
  for (int pass = 0; pass < passes && !stop; ++pass) {
    for (int y = 0; y < height; ++y) {
      const uint8_t* src = W->GetScanLine(y);
      const uint8_t* m = hasMask ? Mask->GetScanLine(y) : nullptr;
      const uint8_t* feed = row.data();
      if (colorType == PNG_COLOR_TYPE_PALETTE) {
        std::memcpy(idx.data(), src, size_t(width));
        if (maskPalette) {
          for (int x = 0; x < width; ++x) {
            uint8_t v = idx[size_t(x)];
            // Mask values below 225 become the transparent index 0. Otherwise, own palette indices
            // move 0 to opaqueZero, own grey level 0 moves to the grey entry 1, and looked-up
            // indices shift up by one because their palette starts at entry 1.
            if (m[x] < 225)
              v = 0;
            else if (ownIndices && wpf == ie8p)
              v = v == 0 ? uint8_t(opaqueZero) : v;
            else if (ownIndices)
              v = v == 0 ? 1 : v;
            else
              v = uint8_t(v + 1);
            idx[size_t(x)] = v;
          }
        }
        PackRow(idx.data(), width, depth, row.data());
      } else if (colorType == PNG_COLOR_TYPE_GRAY && depth == 1) {
        IECopyBitRow(src, width, row.data());
      } else if (colorType == PNG_COLOR_TYPE_GRAY) {
        // Grey samples as 16-bit values, then brought to the depth.
        uint16_t* g = grey.data();
        switch (wpf) {
        case ie8g:
          for (int x = 0; x < width; ++x) g[x] = uint16_t(src[x] * 257);
          break;
        case ie16g:
          // ie16g rows are copied as 16-bit values.
          std::memcpy(g, src, size_t(width) * 2);
          break;
        case ie48RGB: {
          const TRGB48* p = reinterpret_cast<const TRGB48*>(src);
          // ie48RGB grey is taken from the red sample.
          for (int x = 0; x < width; ++x) g[x] = p[x].r;
          break;
        }
        default:
          IEGetRowAsRGB(*W, y, rgb.data());
          for (int x = 0; x < width; ++x) g[x] = uint16_t(rgb[size_t(x)].r * 257);
          break;
        }
        if (depth == 16) {
          for (int x = 0; x < width; ++x) {
            row[size_t(2 * x)] = uint8_t(g[x] >> 8);
            row[size_t(2 * x + 1)] = uint8_t(g[x]);
          }
        } else {
          // For example, depth 8 keeps the high byte of each 16-bit value.
          for (int x = 0; x < width; ++x) idx[size_t(x)] = uint8_t(g[x] >> (16 - depth));
          PackRow(idx.data(), width, depth, row.data());
        }
      } else if (depth == 16) {
        // Blue, green, red (and alpha) as big-endian 16-bit samples.
        const TRGB48* p = reinterpret_cast<const TRGB48*>(src);
        uint8_t* d = row.data();
        for (int x = 0; x < width; ++x) {
          // Alpha is the mask scaled by 257, or 65535 without a mask; with three channels only the
          // first three values are written.
          const uint16_t v[4] = {p[x].b, p[x].g, p[x].r, uint16_t(m ? m[x] * 257 : 65535)};
          for (int c = 0; c < channels; ++c) {
            *d++ = uint8_t(v[c] >> 8);
            *d++ = uint8_t(v[c]);
          }
        }
      } else if (colorType == PNG_COLOR_TYPE_RGB_ALPHA) {
        uint8_t* d = row.data();
        // 8-bit rows gain the mask value as a fourth byte after the three colour bytes.
        for (int x = 0; x < width; ++x, src += 3, d += 4) {
          d[0] = src[0];
          d[1] = src[1];
          d[2] = src[2];
          d[3] = m[x];
        }
      } else {
        // Plain 24-bit rows go to the compressor as they are, reordered by the BGR transformation.
        feed = src;
      }
      comp->Comp_writeRows(feed);
      ++Progress.val;
      // A cancel from the progress callback ends both loops.
      if (!DoProgress(Progress, int(std::trunc(Progress.val * Progress.per1)))) {
        stop = true;
        break;
      }
    }
  }
  // An aborted stream gets no end chunk, but the compressor is always released.
  if (!*aborting) comp->Comp_writeEnd();
  comp->Comp_destroy();
}
