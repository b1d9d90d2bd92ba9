// TIEBitmap: the one in-memory raster of the program. Row 0 is the top row of the image;
// GetScanLine returns its first byte. Pixels live in one 64-byte aligned block, in fragments, in
// a memory-mapped temporary file ("IMG..."), or in a device-independent bitmap (ieTBitmap).
// Inner loops must walk rows through GetScanLine; the per-pixel accessors are for odd jobs.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "imageio/iecommon.h"

class TIOParams;
class TIEQuantizer;

enum TIEPixelFormat : uint8_t {
  ieNull = 0,
  ie1g = 1,
  ie8p = 2,
  ie8g = 3,
  ie16g = 4,
  ie24RGB = 5,
  ie32f = 6,
  ieCMYK = 7,
  ie48RGB = 8,
  ieCIELab = 9,
  ie32RGB = 10,
};

// A small set of pixel formats (Pascal set).
class TIEPixelFormatSet {
public:
  constexpr TIEPixelFormatSet() = default;
  constexpr TIEPixelFormatSet(std::initializer_list<TIEPixelFormat> l) {
    for (auto f : l) fBits |= 1u << f;
  }
  constexpr bool Contains(TIEPixelFormat f) const { return (fBits >> f) & 1u; }
  constexpr bool Empty() const { return fBits == 0; }
  constexpr void Include(TIEPixelFormat f) { fBits |= 1u << f; }
  constexpr void Exclude(TIEPixelFormat f) { fBits &= ~(1u << f); }
  constexpr uint32_t Bits() const { return fBits; }

private:
  uint32_t fBits = 0;
};

enum TIELocation : uint8_t { ieMemory = 0, ieFile = 1, ieTBitmap = 2 };
enum TIEBitmapOrigin : uint8_t { ieboBOTTOMLEFT = 0, ieboTOPLEFT = 1 };
enum TIEDitherMethod : uint8_t { ieOrdered = 0, ieThreshold = 1, ieDithering = 2 };
enum TIEMemoryAllocator : uint8_t { iemaVCL = 0, iemaSystem = 1, iemaAuto = 2 };

// Colour spaces of IEDefaultConvertColorFunction.
enum TIECMSColorSpace : uint8_t {
  iecmsRGB = 0,
  iecmsBGR = 1,
  iecmsCMYK = 2,
  iecmsCMYK6 = 3,
  iecmsCIELab = 4,
  iecmsGray8 = 5,
  iecmsGray16 = 6,
  iecmsRGB48 = 7,
  iecmsRGB48_SE = 8,
  iecmsYCBCR = 9,
};

// Where an allocation attempt goes; TIEBitmap::fAllocFilter may refuse any of them (tests).
enum class TIEAllocKind { Block, Fragment, TempFile, DIB };

// The component-library bitmap stand-in: a device-independent bitmap of 1, 8, 24 or 32 bits per
// pixel, bottom-up, rows aligned to 32 bits, with a 256-entry palette for 1 and 8 bits.
class TBitmap {
public:
  bool Allocate(int Width, int Height, int BitsPerPixel);
  int Width() const { return fWidth; }
  int Height() const { return fHeight; }
  int BitsPerPixel() const { return fBits; }
  int64_t RowLen() const { return fRowLen; }
  uint8_t* ScanLine(int Row); // row 0 = top
  std::vector<TRGB>& Palette() { return fPalette; }
  bool Empty() const { return fWidth == 0 || fHeight == 0; }

private:
  std::vector<uint8_t> fData;
  std::vector<TRGB> fPalette;
  int fWidth = 0, fHeight = 0, fBits = 0;
  int64_t fRowLen = 0;
};

class TIEBitmap {
public:
  TIEBitmap();
  TIEBitmap(int Width, int Height, TIEPixelFormat PixelFormat = ie24RGB);
  // Wraps an existing component-library bitmap without owning it (encapsulation).
  explicit TIEBitmap(TBitmap* Encapsulate);
  ~TIEBitmap();
  TIEBitmap(const TIEBitmap&) = delete;
  TIEBitmap& operator=(const TIEBitmap&) = delete;

  // ---- Size, format, placement ----
  bool Allocate(int Width, int Height, TIEPixelFormat PixelFormat);
  bool IsEmpty() const;
  int Width() const { return fWidth; }
  int Height() const { return fHeight; }
  void SetWidth(int v); // re-allocates keeping the top-left overlap
  void SetHeight(int v);
  TIEPixelFormat PixelFormat() const { return fPixelFormat; }
  void SetPixelFormat(TIEPixelFormat f) { ConvertToPixelFormat(f); }
  int BitCount() const { return fBitCount; }
  int ChannelCount() const { return fChannelCount; }
  int64_t RowLen() const { return fRowLen; }
  TIELocation Location() const { return fLocation; }
  void SetLocation(TIELocation v);
  TIEBitmapOrigin Origin() const { return fOrigin; }
  void SetOrigin(TIEBitmapOrigin v) { fOrigin = v; }
  int BitAlignment() const { return fBitAlignment; }
  // A changed alignment takes effect at the next Allocate (which then re-allocates).
  void SetBitAlignment(int v) {
    if (v != fBitAlignment) fFullReallocate = true;
    fBitAlignment = v;
  }
  int64_t MinFileSize() const { return fMinFileSize; }
  void SetMinFileSize(int64_t v) { fMinFileSize = v; }
  bool IsFragmented() const;
  TBitmap* VclBitmap() const;

  // Row 0 is the top row; rows outside the image (or an empty buffer) give nullptr. Every row
  // address stays valid until the next allocation, also for a buffer in a temporary file.
  uint8_t* GetScanLine(int Row);
  const uint8_t* GetScanLine(int Row) const;
  uint8_t* ScanLine(int Row) { return GetScanLine(Row); }

  // Both leave the buffer empty (width and height 0); FreeImage keeps the alpha plane unless
  // FreeAlpha is set.
  void FreeImage(bool FreeAlpha);
  void Clear();

  // ---- Copy ----
  void Assign(const TIEBitmap* Source) { AssignEx(Source, true); }
  void AssignEx(const TIEBitmap* Source, bool CopyParams);
  void Assign(TBitmap* Source); // converts a component-library bitmap in
  // Assignment from an object of any kind: a TIEBitmap or TBitmap pointer is taken (a null
  // pointer or an empty value does nothing); any other kind raises EIEException.
  void AssignFrom(const std::any& Source);
  void SaveState();
  void RestoreState();

  // ---- Alpha plane (ie8g, same size; 0 transparent, 255 opaque) ----
  bool HasAlphaChannel(bool Validate = false);
  // True when there is an alpha plane that is not opaque everywhere (HasAlphaChannel(true)
  // without dropping an opaque plane).
  bool HasTransparency() const;
  TIEBitmap* AlphaChannel(); // created on demand, filled with 255
  // The alpha plane when there is one (never created here), else null.
  const TIEBitmap* AlphaPlane() const { return fAlphaChannel.get(); }
  TIEBitmap* GetAlphaChannel() { return AlphaChannel(); }
  uint8_t GetAlpha(int x, int y);
  void SetAlpha(int x, int y, uint8_t v);
  void RemoveAlphaChannel(bool Merge = false, TColor BackgroundColor = clWhite);
  void ReplaceAlphaChannel(std::unique_ptr<TIEBitmap> Plane);
  std::unique_ptr<TIEBitmap> DetachAlphaChannel(bool CreateIfMissing = false);
  bool IsAlpha() const { return fIsAlpha; }
  void BlendAlpha(TColor Background);

  // ---- Palette ----
  TRGB GetPalette(int Index) const;
  void SetPalette(int Index, TRGB Color);
  int PaletteUsed() const { return fPaletteUsed; }
  void SetPaletteUsed(int v) { fPaletteUsed = v; }
  int PaletteLength() const { return int(fRGBPalette.size()); }
  TRGB* PaletteBuffer() { return fRGBPalette.data(); }
  const TRGB* PaletteBuffer() const { return fRGBPalette.data(); }
  void CopyPaletteTo(TIEBitmap& Dest) const;

  // ---- Pixels ----
  TRGB GetPixels(int x, int y) const;
  void SetPixels(int x, int y, TRGB v);
  // The reference accessors raise EIEException outside the image or when the buffer's bit count
  // is not the accessor's.
  TRGB& Pixels_ie24RGB(int x, int y);
  TRGB48& Pixels_ie48RGB(int x, int y);
  bool Pixels_ie1g(int x, int y) const;
  void SetPixels_ie1g(int x, int y, bool v);
  uint8_t& Pixels_ie8(int x, int y);
  uint16_t& Pixels_ie16g(int x, int y);
  float& Pixels_ie32f(int x, int y);
  TCMYK& Pixels_ieCMYK(int x, int y);
  TCIELab& Pixels_ieCIELab(int x, int y);
  TRGBA& Pixels_ie32RGB(int x, int y);
  // ie1g: non-zero sets every bit; ie8p/ie8g: a byte; ie16g: a word; ie24RGB: a TColor;
  // other formats: a TColor stored through SetPixels' mapping.
  void Fill(double Value);
  bool SyncFull();
  bool Full() const { return fFull; }

  // ---- Conversion ----
  void ConvertToPixelFormat(TIEPixelFormat Target);
  void CopyAndConvertFormat(const TIEBitmap& Source);
  bool CheckFormat(TIEPixelFormatSet Allowed, bool Convert);
  // Inverts the whole image (channels of every format; palette entries for ie8p).
  void Negative();

  // ---- Parameters and notification ----
  TIOParams& Params();
  TIOParams& GetParams() { return Params(); }
  bool HasParams() const { return fIOParams != nullptr; }
  void Changed();

  // ---- Fields the other parts rely on ----
  std::vector<TRGB> fRGBPalette;
  int32_t fPaletteUsed = 256;
  TIEDitherMethod fDefaultDitherMethod = ieThreshold;
  TIEMemoryAllocator fMemoryAllocator = iemaAuto;
  std::function<void(TIEBitmap* Sender)> fOnChanged;
  bool fModified = false;
  // Black and white values of grey formats (0 and 0: the full range).
  double fBlackValue = 0, fWhiteValue = 0;
  // Test hook: return false to refuse an allocation attempt of the given kind and size.
  std::function<bool(TIEAllocKind, int64_t Bytes)> fAllocFilter;
  // Meta information carried along by AssignEx (not interpreted by the buffer itself).
  std::vector<int32_t> fChannelOffset;
  int32_t fContrast = 0;
  std::vector<uint8_t> fColorProfile;

private:
  struct Storage;
  bool AllocateImage(int Width, int Height, TIEPixelFormat PixelFormat);
  bool AllocateMemory(int64_t Size);
  bool AllocateFragments(int64_t Size);
  bool AllocateFile(int64_t Size);
  bool AllocateDIB(int Width, int Height, TIEPixelFormat PixelFormat, int64_t Size);
  bool AllowAlloc(TIEAllocKind Kind, int64_t Bytes) const;
  // Exchanges pixels, size, format, placement, palette and alpha plane with Other.
  void SwapImage(TIEBitmap& Other);
  void ResizeKeeping(int NewWidth, int NewHeight);
  void ConvertDitheredTo1g(const TIEBitmap& Source);

  std::unique_ptr<TIEBitmap> fAlphaChannel;
  int32_t fWidth = 0, fHeight = 0;
  int32_t fBitCount = 0, fChannelCount = 0;
  int64_t fRowLen = 0;
  TIEPixelFormat fPixelFormat = ieNull;
  bool fIsAlpha = false;
  TIELocation fLocation = ieFile;
  bool fFull = false;
  TIEBitmapOrigin fOrigin = ieboBOTTOMLEFT;
  int64_t fMinFileSize = 0;
  int32_t fBitAlignment = 32;
  std::unique_ptr<TIOParams> fIOParams;
  std::unique_ptr<Storage> fStorage;
  std::vector<std::unique_ptr<TIEBitmap>> fStates; // SaveState stack
  bool fFullReallocate = false;
};

// Row length in bytes for a width, bit count and alignment in bits.
int64_t IEBitmapRowLen(int64_t Width, int32_t BitCount, int32_t Alignment = 32);
int IEPixelFormatBits(TIEPixelFormat f);
int IEPixelFormatChannels(TIEPixelFormat f);

// Converts Count pixels of one row between colour spaces (Params may be null).
void IEDefaultConvertColorFunction(const void* InputScanline, TIECMSColorSpace InputColorSpace,
                                   void* OutputScanline, TIECMSColorSpace OutputColorSpace,
                                   int ImageWidth, TIOParams* Params);

// Single-pixel colour conversions without a profile.
TCMYK IERGB2CMYK(TRGB c);
TRGB IECMYK2RGB(TCMYK c);
TCIELab IERGB2CIELAB(TRGB c);
TRGB IECIELAB2RGB(TCIELab c);
TRGB IEYCbCr2RGB(uint8_t Y, uint8_t Cb, uint8_t Cr);

// Conversion to ie8p calls the colour quantizer (imageio/neurquant.h):
// IEQuantizeToPalette(Source ie24RGB, Dest ie8p of the same size, Colors).
