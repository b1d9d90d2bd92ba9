// TIEBitmap storage: allocation and placement (one block, fragments, temporary file, DIB), row
// addressing, the alpha plane, the palette, copying and the saved-state stack. Pixel conversions
// and the per-pixel accessors live in ieconvert.cpp.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "imageio/iebitmap.h"
#include "imageio/ioparams.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Under AddressSanitizer these mark bytes unreachable; otherwise they only evaluate their
// arguments.
#define TK_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define TK_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define TK_POISON(p, n) ((void)(p), (void)(n))
#define TK_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr int64_t kMiB = int64_t(1) << 20;
constexpr int64_t kBlockSlack = 128; // a block is over-allocated so it can start 64-byte aligned

// One raw allocation with its length and its source, so FreeRaw releases it the matching way.
struct TRawBlock {
  void* p = nullptr;
  size_t len = 0;
  bool mapped = false;
};

void FreeRaw(TRawBlock& b) {
  if (!b.p) return;
  // The whole block is unpoisoned before release, so later reuse of that memory is not reported.
  TK_UNPOISON(b.p, b.len);
  if (b.mapped)
    munmap(b.p, b.len);
  else
    std::free(b.p);
  // Clearing p makes a second FreeRaw do nothing.
  b.p = nullptr;
}

// Blocks above 1 MiB come from the system's page allocator, smaller ones from the heap (falling
// back to the page allocator) unless the buffer asks for one of them explicitly.
bool AllocRaw(int64_t Bytes, TIEMemoryAllocator Allocator, TRawBlock& Out) {
  // Zero, negative and sizes beyond size_t fail.
  if (Bytes <= 0 || uint64_t(Bytes) > uint64_t(SIZE_MAX)) return false;
  const size_t len = size_t(Bytes);
  // Example: with iemaAuto a 2 MiB block comes from mmap and a 512 KiB block from malloc.
  const bool system = Allocator == iemaSystem || (Allocator == iemaAuto && Bytes > kMiB);
  if (!system) {
    if (void* p = std::malloc(len)) {
      Out = {p, len, false};
      return true;
    }
    // Only iemaVCL stops after a failed malloc; any other non-system choice falls through to mmap.
    if (Allocator == iemaVCL) return false;
  }
  void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  // No large-page advice: a decoded image is written once and read once, and advised blocks
  // cost more in the kernel (zeroing and compaction at first touch) than they save in faults.
  Out = {p, len, true};
  return true;
}

uint8_t* Align64(void* p) {
  // Rounds up to a multiple of 64: an address ending in 0x41 becomes one ending in 0x80.
  return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + 63) & ~uintptr_t(63));
}

// The aligned start of a block holding Bytes bytes of rows. Under AddressSanitizer the slack
// before and after the rows is poisoned, so that a loop running past the image is reported.
uint8_t* PlaceRows(const TRawBlock& b, int64_t Bytes) {
  // The padding before base is at most 63 bytes, inside the 128-byte slack, so base + Bytes stays
  // within the block.
  uint8_t* base = Align64(b.p);
  uint8_t* raw = static_cast<uint8_t*>(b.p);
  TK_POISON(raw, size_t(base - raw));
  TK_POISON(base + Bytes, size_t(raw + b.len - (base + Bytes)));
  return base;
}

std::string TempFolder() {
  // An empty TMPDIR counts as unset.
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return t;
  return "/tmp";
}

} // namespace

// Holds one placement, chosen by Kind; only the fields of that kind are filled.
struct TIEBitmap::Storage {
  enum TKind { Block, Fragments, File, DIB } Kind = Block;
  std::vector<TRawBlock> Raws; // the block, or one per fragment
  uint8_t* Base = nullptr;     // Block: aligned start; File: the mapping
  // Length of the file mapping, which munmap needs.
  size_t MapLen = 0;
  std::vector<uint8_t*> Frag; // aligned start of every fragment
  // Rows held by each fragment; the last fragment may hold fewer.
  int64_t RowsPerFrag = 0;
  // Set only for a bitmap made here; an encapsulated bitmap leaves it null and is never freed by
  // this storage.
  std::unique_ptr<TBitmap> OwnedDib;
  TBitmap* Dib = nullptr;        // OwnedDib or an encapsulated bitmap
  std::vector<uint8_t*> RowAddr; // DIB: address of every row, top row first

  Storage() = default;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  // The raw blocks of Block and Fragments are freed here; a DIB made here goes with OwnedDib.
  ~Storage() {
    for (auto& r : Raws) FreeRaw(r);
    if (Kind == File && Base) munmap(Base, MapLen);
  }
};

// ---- Free helpers -------------------------------------------------------------------------------

int64_t IEBitmapRowLen(int64_t Width, int32_t BitCount, int32_t Alignment) {
  // Alignments that are not whole bytes cannot hold a row: treat them as unusable (length 0).
  if (Width <= 0 || BitCount <= 0 || Alignment <= 0 || Alignment % 8 != 0) return 0;
  // The row length in bits.
  uint64_t bits;
  // An overflowing Width * BitCount gives 0, the unusable length.
  if (__builtin_mul_overflow(uint64_t(Width), uint64_t(BitCount), &bits)) return 0;
  const uint64_t a = uint64_t(Alignment);
  if (bits > uint64_t(INT64_MAX) - a) return 0;
  // Rounds the bits up to the alignment and converts them to bytes: width 10 at 24 bits with
  // alignment 32 gives (240 + 31) / 32 = 8 units of 4 bytes, so 32 bytes.
  const uint64_t len = (bits + a - 1) / a * (a / 8);
  return len > uint64_t(INT64_MAX) ? 0 : int64_t(len);
}

int IEPixelFormatBits(TIEPixelFormat f) {
  // Indexed by the format's value; values past ie32RGB give 0.
  static constexpr int kBits[] = {0, 1, 8, 8, 16, 24, 32, 32, 48, 24, 32};
  return f <= ie32RGB ? kBits[f] : 0;
}

int IEPixelFormatChannels(TIEPixelFormat f) {
  static constexpr int kChannels[] = {0, 1, 1, 1, 1, 3, 1, 4, 3, 3, 4};
  return f <= ie32RGB ? kChannels[f] : 0;
}

// ---- TBitmap ------------------------------------------------------------------------------------

bool TBitmap::Allocate(int Width, int Height, int BitsPerPixel) {
  // Equal geometry with pixels present keeps both the data and the palette untouched.
  if (Width == fWidth && Height == fHeight && BitsPerPixel == fBits && !fData.empty()) return true;
  const bool depthOk =
      BitsPerPixel == 1 || BitsPerPixel == 8 || BitsPerPixel == 24 || BitsPerPixel == 32;
  // Rows are padded to multiples of 32 bits.
  const int64_t rowLen = IEBitmapRowLen(Width, BitsPerPixel, 32);
  int64_t size = 0;
  if (!depthOk || Width <= 0 || Height <= 0 || rowLen <= 0 ||
      __builtin_mul_overflow(rowLen, int64_t(Height), &size)) {
    fData.clear();
    fWidth = fHeight = fBits = 0;
    fRowLen = 0;
    return false;
  }
  try {
    // assign zero-fills the pixels; a bad_alloc is caught below.
    fData.assign(size_t(size), 0);
    // Depths of 8 bits or fewer get a 256-entry palette of zeros.
    if (BitsPerPixel <= 8)
      fPalette.assign(256, TRGB{});
    else
      fPalette.clear();
  } catch (const std::exception&) {
    // Swapping with an empty vector releases the capacity, which clear would keep.
    std::vector<uint8_t>().swap(fData);
    fWidth = fHeight = fBits = 0;
    fRowLen = 0;
    return false;
  }
  fWidth = Width;
  fHeight = Height;
  fBits = BitsPerPixel;
  fRowLen = rowLen;
  return true;
}

uint8_t* TBitmap::ScanLine(int Row) {
  if (Row < 0 || Row >= fHeight || fData.empty()) return nullptr;
  // Example: with fHeight 100, row 0 sits at offset 99 * fRowLen.
  return fData.data() + int64_t(fHeight - 1 - Row) * fRowLen; // bottom-up, as a DIB
}

// ---- Construction -------------------------------------------------------------------------------

namespace {
int64_t DefaultMinFileSize() {
  // A negative setting means automatic: about 91% of physical memory, or 32 MiB when that size is
  // unknown.
  int64_t d = IEGlobalSettings().DefMinFileSize;
  if (d >= 0) return d;
  const int64_t phys = IEGetPhysicalMemorySize();
  return phys > 0 ? int64_t(double(phys) / 1.1) : 32 * kMiB;
}
} // namespace

// Every constructor starts from this threshold, which decides when an image moves to a temporary
// file.
TIEBitmap::TIEBitmap() : fMinFileSize(DefaultMinFileSize()) {}

TIEBitmap::TIEBitmap(int Width, int Height, TIEPixelFormat PixelFormat) : TIEBitmap() {
  Allocate(Width, Height, PixelFormat);
}

TIEBitmap::TIEBitmap(TBitmap* Encapsulate) : TIEBitmap() {
  fLocation = ieTBitmap;
  // With a null bitmap the location is ieTBitmap but no storage exists.
  if (!Encapsulate) return;
  fStorage = std::make_unique<Storage>();
  fStorage->Kind = Storage::DIB;
  fStorage->Dib = Encapsulate;
  // An empty bitmap stays attached with no geometry.
  if (Encapsulate->Empty()) return;
  TIEPixelFormat f = ieNull;
  switch (Encapsulate->BitsPerPixel()) {
  case 1:
    f = ie1g;
    break;
  case 8: {
    f = ie8g;
    auto& pal = Encapsulate->Palette();
    // Any entry differing from the grey ramp makes the image ie8p; its palette is then copied and
    // padded to 256 entries.
    for (size_t i = 0; i < pal.size(); ++i)
      if (pal[i] != CreateRGB(uint8_t(i), uint8_t(i), uint8_t(i))) f = ie8p;
    if (f == ie8p) {
      fRGBPalette = pal;
      fRGBPalette.resize(256);
    }
    break;
  }
  case 24:
    f = ie24RGB;
    break;
  case 32:
    f = ie32RGB;
    break;
  // Other depths leave the image empty with the bitmap still attached.
  default:
    return;
  }
  // The bitmap already has this size and depth, so the allocation keeps its pixels.
  AllocateImage(Encapsulate->Width(), Encapsulate->Height(), f);
}

TIEBitmap::~TIEBitmap() = default;

// ---- Allocation ---------------------------------------------------------------------------------

bool TIEBitmap::AllowAlloc(TIEAllocKind Kind, int64_t Bytes) const {
  // With no filter set, every allocation is allowed.
  return !fAllocFilter || fAllocFilter(Kind, Bytes);
}

bool TIEBitmap::Allocate(int Width, int Height, TIEPixelFormat PixelFormat) {
  TIEPixelFormat eff = PixelFormat;
  // A DIB stores ie16g as ie8g, so the comparison uses the stored format.
  if (fLocation == ieTBitmap && eff == ie16g) eff = ie8g;
  bool ok;
  // The current pixels are reused, not cleared, only when geometry, format and row length match
  // and no full reallocation was asked for.
  const bool same =
      !IsEmpty() && !fFullReallocate && Width == fWidth && Height == fHeight &&
      eff == fPixelFormat &&
      (fLocation == ieTBitmap || IEBitmapRowLen(Width, fBitCount, fBitAlignment) == fRowLen);
  if (same) {
    ok = true;
  } else {
    // FreeImage(true) also drops the alpha plane, so a real reallocation starts without one.
    FreeImage(true);
    try {
      ok = AllocateImage(Width, Height, PixelFormat);
    } catch (...) {
      // Changed is raised even when AllocateImage throws, and the exception then goes on.
      Changed();
      throw;
    }
  }
  Changed();
  return ok;
}

bool TIEBitmap::AllocateImage(int Width, int Height, TIEPixelFormat PixelFormat) {
  // The old storage is kept apart so that its DIB can be reused or reattached.
  std::unique_ptr<Storage> old = std::move(fStorage);
  fWidth = fHeight = 0;
  fBitCount = fChannelCount = 0;
  fRowLen = 0;
  fFull = false;
  fFullReallocate = false;
  // An encapsulated bitmap stays attached (with no pixels) even when the allocation fails.
  auto keepDib = [&] {
    if (old && old->Kind == Storage::DIB && !old->OwnedDib) {
      fStorage = std::make_unique<Storage>();
      fStorage->Kind = Storage::DIB;
      fStorage->Dib = old->Dib;
    }
  };
  // Formats past ie32RGB are rejected, matching the range of IEPixelFormatBits.
  if (Width <= 0 || Height <= 0 || PixelFormat == ieNull || PixelFormat > ie32RGB) {
    keepDib();
    return false;
  }
  TIEPixelFormat pf = PixelFormat;
  if (fLocation == ieTBitmap) {
    const char* bad = nullptr;
    switch (pf) {
    case ie16g:
      pf = ie8g;
      break;
    case ie32f:
      bad = "ie32f pixel format not allowed when IEBitmap.Location=ieTBitmap";
      break;
    case ieCMYK:
      bad = "ieCMYK pixel format not allowed when IEBitmap.Location=ieTBitmap";
      break;
    case ie48RGB:
      bad = "ieRGB48 pixel format not allowed when IEBitmap.Location=ieTBitmap";
      break;
    case ieCIELab:
      bad = "ieCIELab pixel format not allowed when IEBitmap.Location=ieTBitmap";
      break;
    default:
      break;
    }
    if (bad) {
      keepDib();
      // keepDib runs before the throw so that the encapsulated bitmap stays attached.
      throw EIEException(bad);
    }
  }
  const int bits = IEPixelFormatBits(pf);
  // A DIB row always uses 32-bit alignment; other placements use fBitAlignment.
  const int64_t rowLen = fLocation == ieTBitmap ? IEBitmapRowLen(Width, bits, 32)
                                                : IEBitmapRowLen(Width, bits, fBitAlignment);
  int64_t size = 0;
  // The limit leaves room for kBlockSlack on top of size when the block is allocated.
  if (rowLen <= 0 || __builtin_mul_overflow(rowLen, int64_t(Height), &size) ||
      size > INT64_MAX - kBlockSlack) {
    keepDib();
    return false;
  }
  // ie8p always gets 256 palette entries, so every index 0..255 reads a valid entry.
  if (pf == ie8p && fRGBPalette.size() != 256) fRGBPalette.resize(256);

  // Tentative geometry: the placement routines read it.
  fWidth = Width;
  fHeight = Height;
  fPixelFormat = pf;
  fBitCount = bits;
  fChannelCount = IEPixelFormatChannels(pf);
  fRowLen = rowLen;

  bool ok = false;
  if (fLocation == ieTBitmap) {
    // Reuse the bitmap we had (ours or an encapsulated one).
    fStorage = std::make_unique<Storage>();
    fStorage->Kind = Storage::DIB;
    if (old && old->Kind == Storage::DIB) {
      // Our own bitmap moves across whole; for an encapsulated one only the pointer is carried.
      fStorage->OwnedDib = std::move(old->OwnedDib);
      fStorage->Dib = old->Dib;
    }
    old.reset();
    ok = AllocateDIB(Width, Height, pf, size);
    // A failed allocation drops a bitmap of our own; an encapsulated one stays attached.
    if (!ok && fStorage && fStorage->OwnedDib) fStorage.reset();
  } else {
    old.reset(); // the previous pixels go before the new ones are placed
    // Example: with fMinFileSize 32 MiB, a 10 MiB image asked for ieFile goes to memory and a 40
    // MiB image asked for ieMemory goes to a file.
    if (fLocation == ieFile && size <= fMinFileSize)
      fLocation = ieMemory;
    else if (fLocation == ieMemory && size > fMinFileSize)
      fLocation = ieFile;
    // Order: the file when chosen, then one block, then fragments, then a file if none was tried,
    // the last two gated by the global switches.
    bool triedFile = false;
    if (fLocation == ieFile) {
      triedFile = true;
      ok = AllocateFile(size);
      // A failed file placement falls back to memory and is not tried again below.
      if (!ok) fLocation = ieMemory;
    }
    if (!ok) ok = AllocateMemory(size);
    if (!ok && IEGlobalSettings().AutoFragmentBitmap) ok = AllocateFragments(size);
    if (!ok && IEGlobalSettings().AutoLocateOnDisk && !triedFile) {
      ok = AllocateFile(size);
      if (ok) fLocation = ieFile;
    }
  }
  if (!ok) {
    // On failure an encapsulated bitmap keeps its storage without row addresses; any other storage
    // is dropped.
    if (!(fStorage && fStorage->Kind == Storage::DIB)) fStorage.reset();
    if (fStorage) fStorage->RowAddr.clear();
    fWidth = fHeight = 0;
    fBitCount = fChannelCount = 0;
    fRowLen = 0;
    return false;
  }
  // The new pixels are not known to be all 255, so fFull starts false.
  fFull = false;
  return true;
}

bool TIEBitmap::AllocateMemory(int64_t Size) {
  if (!AllowAlloc(TIEAllocKind::Block, Size)) return false;
  auto st = std::make_unique<Storage>();
  st->Kind = Storage::Block;
  st->Raws.reserve(1);
  TRawBlock b;
  // The slack lets PlaceRows start the rows on a 64-byte boundary.
  if (!AllocRaw(Size + kBlockSlack, fMemoryAllocator, b)) return false;
  st->Raws.push_back(b);
  st->Base = PlaceRows(b, Size);
  // fStorage is replaced only on success, so a failed attempt leaves no partial storage.
  fStorage = std::move(st);
  return true;
}

bool TIEBitmap::AllocateFragments(int64_t /*Size*/) {
  const int64_t h = fHeight, rowLen = fRowLen;
  // Tries 4, 8, 16 and more fragments, halving the piece size after each failure.
  for (int64_t n = 4;; n *= 2) {
    // An image with no more rows than fragments cannot be split further.
    if (n >= h) return false;
    // Example: 1000 rows give 250 rows per fragment at n = 4 and 125 at n = 8.
    const int64_t rpf = (h + n - 1) / n;
    const int64_t fragBytes = rpf * rowLen;
    // Past four fragments, pieces under 10 MiB are not tried and the attempt fails.
    if (n > 4 && fragBytes < 10 * kMiB) return false;
    auto st = std::make_unique<Storage>();
    st->Kind = Storage::Fragments;
    st->RowsPerFrag = rpf;
    // Rounding can make count smaller than n: 9 rows at n = 4 give 3 rows per fragment and 3
    // fragments.
    const int64_t count = (h + rpf - 1) / rpf;
    st->Raws.reserve(size_t(count));
    st->Frag.reserve(size_t(count));
    bool ok = true;
    for (int64_t row = 0; row < h && ok; row += rpf) {
      const int64_t bytes = std::min(rpf, h - row) * rowLen;
      TRawBlock b;
      // On a failure st goes out of scope at the end of the pass, and its destructor frees the
      // fragments already taken.
      ok = AllowAlloc(TIEAllocKind::Fragment, bytes) &&
           AllocRaw(bytes + kBlockSlack, fMemoryAllocator, b);
      if (ok) {
        st->Raws.push_back(b);
        st->Frag.push_back(PlaceRows(b, bytes));
      }
    }
    if (ok) {
      fStorage = std::move(st);
      return true;
    }
  }
}

// A temporary file "IMG..." in the temporary folder, unlinked at once (it vanishes with the last
// mapping) and mapped whole. Its blocks are reserved up front so that a full disk fails here and
// not later as a fault while rows are written.
bool TIEBitmap::AllocateFile(int64_t Size) {
  if (!AllowAlloc(TIEAllocKind::TempFile, Size)) return false;
  if (uint64_t(Size) > uint64_t(SIZE_MAX)) return false;
  // mkstemp replaces the six X characters and opens a new file exclusively.
  std::string name = TempFolder() + "/IMGXXXXXX";
  int fd = mkstemp(name.data());
  if (fd < 0) return false;
  unlink(name.c_str());
  bool ok = posix_fallocate(fd, 0, off_t(Size)) == 0;
  void* p = MAP_FAILED;
  // A shared mapping writes pixels into the file's pages, so the kernel can move them to disk.
  if (ok) p = mmap(nullptr, size_t(Size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The descriptor is closed on every path, including a failed fallocate; a live mapping needs no
  // open descriptor.
  close(fd);
  if (p == MAP_FAILED) return false;
  auto st = std::make_unique<Storage>();
  st->Kind = Storage::File;
  st->Base = static_cast<uint8_t*>(p);
  st->MapLen = size_t(Size);
  fStorage = std::move(st);
  return true;
}

bool TIEBitmap::AllocateDIB(int Width, int Height, TIEPixelFormat PixelFormat, int64_t Size) {
  if (!AllowAlloc(TIEAllocKind::DIB, Size)) return false;
  const int64_t phys = IEGetPhysicalMemorySize();
  // A DIB larger than physical memory is refused when that size is known.
  if (phys > 0 && Size > phys) return false;
  int bpp = 0;
  switch (PixelFormat) {
  case ie1g:
    bpp = 1;
    break;
  case ie8p:
  case ie8g:
    bpp = 8;
    break;
  case ie24RGB:
    bpp = 24;
    break;
  case ie32RGB:
    bpp = 32;
    break;
  default:
    return false;
  }
  Storage& st = *fStorage;
  // With no bitmap to reuse, one of our own is made here.
  if (!st.Dib) {
    st.OwnedDib = std::make_unique<TBitmap>();
    st.Dib = st.OwnedDib.get();
  }
  // A bitmap kept at its size and depth (an encapsulated one) keeps its own palette.
  const bool fresh = st.OwnedDib || st.Dib->Width() != Width || st.Dib->Height() != Height ||
                     st.Dib->BitsPerPixel() != bpp;
  // A bitmap of our own always counts as fresh, so its palette is rewritten. TBitmap::Allocate
  // keeps pixels and palette when size and depth are unchanged.
  if (!st.Dib->Allocate(Width, Height, bpp)) return false;
  auto& pal = st.Dib->Palette();
  if (!fresh) {
  } else if (PixelFormat == ie8g)
    for (int i = 0; i < 256; ++i) pal[size_t(i)] = CreateRGB(uint8_t(i), uint8_t(i), uint8_t(i));
  else if (PixelFormat == ie1g) {
    pal[0] = TRGB{};
    pal[1] = CreateRGB(255, 255, 255);
  } else if (PixelFormat == ie8p) {
    // At most 256 entries of our palette are copied into the bitmap's.
    std::copy(fRGBPalette.begin(), fRGBPalette.begin() + std::min<size_t>(256, fRGBPalette.size()),
              pal.begin());
  }
  try {
    st.RowAddr.resize(size_t(Height));
  } catch (const std::bad_alloc&) {
    return false;
  }
  // TBitmap::ScanLine already flips to bottom-up storage, so RowAddr[0] is the bitmap's top row.
  for (int r = 0; r < Height; ++r) st.RowAddr[size_t(r)] = st.Dib->ScanLine(r);
  // The bitmap's own row length replaces the computed one.
  fRowLen = st.Dib->RowLen();
  return true;
}

bool TIEBitmap::IsEmpty() const {
  // Any zero dimension, row length or depth counts as empty, including after a failed allocation.
  return fWidth == 0 || fHeight == 0 || fRowLen == 0 || fBitCount == 0;
}

bool TIEBitmap::IsFragmented() const {
  return fStorage && fStorage->Kind == Storage::Fragments;
}

TBitmap* TIEBitmap::VclBitmap() const {
  return fStorage && fStorage->Kind == Storage::DIB ? fStorage->Dib : nullptr;
}

void TIEBitmap::FreeImage(bool FreeAlpha) {
  if (fStorage && fStorage->Kind == Storage::DIB && !fStorage->OwnedDib) {
    fStorage->RowAddr.clear(); // an encapsulated bitmap is not ours to free
  } else {
    fStorage.reset();
  }
  fWidth = fHeight = 0;
  fRowLen = 0;
  fFull = false;
  if (FreeAlpha) fAlphaChannel.reset();
}

void TIEBitmap::Clear() {
  FreeImage(true);
  fWidth = fHeight = 0;
}

void TIEBitmap::SetLocation(TIELocation v) {
  if (v == fLocation) return;
  // An empty image only records the new location: an empty DIB storage is detached, and
  // fFullReallocate makes the next Allocate place the image anew.
  if (IsEmpty()) {
    if (fStorage && fStorage->Kind == Storage::DIB) fStorage.reset();
    fLocation = v;
    fFullReallocate = true;
    return;
  }
  TIEBitmap old;
  old.SwapImage(*this); // this is now empty; old holds the pixels
  fLocation = v;
  // These layout settings are copied back because SwapImage moved them into old.
  fOrigin = old.fOrigin;
  fBitAlignment = old.fBitAlignment;
  fRGBPalette = old.fRGBPalette;
  fPaletteUsed = old.fPaletteUsed;
  bool ok;
  try {
    ok = AllocateImage(old.fWidth, old.fHeight, old.fPixelFormat);
  } catch (...) {
    // Swapping back also restores the old location, since SwapImage exchanges fLocation too.
    fStorage.reset();
    SwapImage(old);
    throw;
  }
  if (!ok) {
    fStorage.reset();
    SwapImage(old);
    return;
  }
  if (fPixelFormat == old.fPixelFormat) {
    // Copying the shorter row length covers rows padded differently under the new placement.
    const int64_t n = std::min(fRowLen, old.fRowLen);
    for (int y = 0; y < fHeight; ++y) std::memcpy(GetScanLine(y), old.GetScanLine(y), size_t(n));
  } else {
    CopyAndConvertFormat(old); // ie16g placed in a DIB becomes ie8g
  }
  // fFull and the alpha plane are carried over only after the pixels are in place.
  fFull = old.fFull;
  fAlphaChannel = std::move(old.fAlphaChannel);
  Changed();
}

// ---- Row addressing -----------------------------------------------------------------------------

const uint8_t* TIEBitmap::GetScanLine(int Row) const {
  if (!fStorage || Row < 0 || Row >= fHeight) return nullptr;
  // Example: with fHeight 4, a top-left origin and Row 0, r = 3; a block returns Base + 0 *
  // fRowLen and a file Base + 3 * fRowLen.
  const int64_t r = fOrigin == ieboTOPLEFT ? int64_t(fHeight) - 1 - Row : Row;
  const Storage& st = *fStorage;
  switch (st.Kind) {
  case Storage::Block:
    return st.Base + (int64_t(fHeight) - 1 - r) * fRowLen;
  case Storage::Fragments:
    // Example: with RowsPerFrag 250 and r 600, the row is row 100 of fragment 2.
    return st.Frag[size_t(r / st.RowsPerFrag)] + (r % st.RowsPerFrag) * fRowLen;
  case Storage::File:
    return st.Base + r * fRowLen;
  case Storage::DIB:
    // A DIB whose row addresses were cleared, as after FreeImage of an encapsulated bitmap, yields
    // null.
    return size_t(r) < st.RowAddr.size() ? st.RowAddr[size_t(r)] : nullptr;
  }
  return nullptr;
}

uint8_t* TIEBitmap::GetScanLine(int Row) {
  // The writable overload reuses the const lookup; the storage itself is writable.
  return const_cast<uint8_t*>(static_cast<const TIEBitmap*>(this)->GetScanLine(Row));
}

// ---- Width and height ---------------------------------------------------------------------------

void TIEBitmap::ResizeKeeping(int NewWidth, int NewHeight) {
  if (NewWidth == fWidth && NewHeight == fHeight) return;
  // An empty image records the size and allocates only when a pixel format is known.
  if (IsEmpty()) {
    fWidth = std::max(0, NewWidth);
    fHeight = std::max(0, NewHeight);
    if (fPixelFormat != ieNull && fWidth > 0 && fHeight > 0)
      Allocate(fWidth, fHeight, fPixelFormat);
    return;
  }
  TIEBitmap old;
  if (fLocation == ieTBitmap) {
    // A DIB must stay the same bitmap, so the old pixels are copied out rather than swapped away.
    old.AssignEx(this, false);
  } else {
    old.SwapImage(*this);
    fOrigin = old.fOrigin;
    fBitAlignment = old.fBitAlignment;
    fRGBPalette = old.fRGBPalette;
    fPaletteUsed = old.fPaletteUsed;
    fLocation = old.fLocation;
  }
  // The plane comes from old: AssignEx copied it for ieTBitmap, and SwapImage moved it otherwise.
  std::unique_ptr<TIEBitmap> alpha = std::move(old.fAlphaChannel);
  FreeImage(true);
  // On failure the old pixels go with old, and the image is left empty.
  if (!AllocateImage(NewWidth, NewHeight, old.fPixelFormat)) {
    Changed();
    return;
  }
  const int rows = std::min(fHeight, old.fHeight);
  // Only the overlap is copied: a 24-bit image shrinking from 100 to 60 pixels wide copies 180
  // bytes of each shared row.
  const int64_t bytes = std::min((int64_t(std::min(fWidth, old.fWidth)) * fBitCount + 7) / 8,
                                 std::min(fRowLen, old.fRowLen));
  for (int y = 0; y < rows; ++y) std::memcpy(GetScanLine(y), old.GetScanLine(y), size_t(bytes));
  if (alpha) {
    // The plane is resized the same way so that it keeps matching the image.
    alpha->ResizeKeeping(NewWidth, NewHeight);
    fAlphaChannel = std::move(alpha);
  }
  Changed();
}

void TIEBitmap::SetWidth(int v) {
  ResizeKeeping(v, fHeight);
}
void TIEBitmap::SetHeight(int v) {
  ResizeKeeping(fWidth, v);
}

// ---- Swapping, copying, saved states ------------------------------------------------------------

void TIEBitmap::SwapImage(TIEBitmap& o) {
  // Settings such as fMinFileSize, fAllocFilter, fIOParams, fIsAlpha and the saved states are not
  // swapped.
  std::swap(fStorage, o.fStorage);
  std::swap(fWidth, o.fWidth);
  std::swap(fHeight, o.fHeight);
  std::swap(fBitCount, o.fBitCount);
  std::swap(fChannelCount, o.fChannelCount);
  std::swap(fRowLen, o.fRowLen);
  std::swap(fPixelFormat, o.fPixelFormat);
  std::swap(fLocation, o.fLocation);
  std::swap(fFull, o.fFull);
  std::swap(fOrigin, o.fOrigin);
  std::swap(fBitAlignment, o.fBitAlignment);
  std::swap(fRGBPalette, o.fRGBPalette);
  std::swap(fPaletteUsed, o.fPaletteUsed);
  std::swap(fAlphaChannel, o.fAlphaChannel);
  std::swap(fBlackValue, o.fBlackValue);
  std::swap(fWhiteValue, o.fWhiteValue);
  std::swap(fFullReallocate, o.fFullReallocate);
}

void TIEBitmap::AssignEx(const TIEBitmap* Source, bool CopyParams) {
  if (!Source || Source == this) return;
  // Alignment and origin are set before Allocate so that the new rows follow the source's layout.
  fBitAlignment = Source->fBitAlignment;
  fOrigin = Source->fOrigin;
  if (Source->IsEmpty()) {
    FreeImage(true);
    fPixelFormat = Source->fPixelFormat;
  } else {
    // A DIB whose row length would change is fully reallocated rather than reused.
    if (fLocation == ieTBitmap && IEBitmapRowLen(Source->fWidth, Source->fBitCount, 32) != fRowLen)
      fFullReallocate = true;
    if (Allocate(Source->fWidth, Source->fHeight, Source->fPixelFormat)) {
      if (fPixelFormat == Source->fPixelFormat) {
        const Storage* ss = Source->fStorage.get();
        if (ss && fStorage && ss->Kind == Storage::Block && fStorage->Kind == Storage::Block &&
            fRowLen == Source->fRowLen) {
          // Both blocks hold their rows contiguously with equal row length, so one copy covers
          // every row.
          std::memcpy(fStorage->Base, ss->Base, size_t(fRowLen * fHeight)); // same layout: one copy
        } else {
          // Mixed placements are copied row by row over the shorter row length.
          const size_t n = size_t(std::min(fRowLen, Source->fRowLen));
          for (int y = 0; y < fHeight; ++y) std::memcpy(GetScanLine(y), Source->GetScanLine(y), n);
        }
      } else {
        // ie16g into a DIB (stored as ie8g).
        CopyAndConvertFormat(*Source);
      }
      fFull = Source->fFull;
    }
  }
  // Alpha plane: follow the source (a plane itself never gets one).
  if (Source->fAlphaChannel && !fIsAlpha && !IsEmpty()) {
    // A new plane inherits the file threshold and the allocation filter of its image.
    if (!fAlphaChannel) {
      fAlphaChannel = std::make_unique<TIEBitmap>();
      fAlphaChannel->fIsAlpha = true;
      fAlphaChannel->fMinFileSize = fMinFileSize;
      fAlphaChannel->fAllocFilter = fAllocFilter;
    }
    fAlphaChannel->AssignEx(Source->fAlphaChannel.get(), false);
    // Marks the plane, so that it never receives a plane of its own.
    fAlphaChannel->fIsAlpha = true;
  } else {
    fAlphaChannel.reset();
  }
  // Meta information.
  fRGBPalette = Source->fRGBPalette;
  fPaletteUsed = Source->fPaletteUsed;
  // An ie8p image always keeps 256 palette entries, whatever the source held.
  if (fPixelFormat == ie8p && fRGBPalette.size() != 256) fRGBPalette.resize(256);
  fDefaultDitherMethod = Source->fDefaultDitherMethod;
  fBlackValue = Source->fBlackValue;
  fWhiteValue = Source->fWhiteValue;
  fChannelOffset = Source->fChannelOffset;
  fContrast = Source->fContrast;
  fColorProfile = Source->fColorProfile;
  // Parameters are copied only on request, and only when the source has created them.
  if (CopyParams && Source->fIOParams) Params().Assign(*Source->fIOParams);
  Changed();
}

void TIEBitmap::Assign(TBitmap* Source) {
  if (!Source) return;
  TIEBitmap view(Source); // encapsulates without owning
  if (view.IsEmpty()) {
    FreeImage(true);
    Changed();
    return;
  }
  AssignEx(&view, false);
}

void TIEBitmap::AssignFrom(const std::any& Source) {
  if (!Source.has_value()) return;
  // Image pointers also copy the parameters, a TBitmap pointer goes through Assign, and an empty
  // value or nullptr does nothing.
  if (auto p = std::any_cast<TIEBitmap*>(&Source)) return AssignEx(*p, true);
  if (auto p = std::any_cast<const TIEBitmap*>(&Source)) return AssignEx(*p, true);
  if (auto p = std::any_cast<TBitmap*>(&Source)) return Assign(*p);
  if (std::any_cast<std::nullptr_t>(&Source)) return;
  // Any other type throws, naming the implementation-defined type name.
  throw EIEException(std::string("Cannot assign a ") + Source.type().name() + " to a TIEBitmap");
}

void TIEBitmap::SaveState() {
  auto copy = std::make_unique<TIEBitmap>();
  // The copy shares the file threshold, so a large saved state may be placed in a temporary file.
  copy->fMinFileSize = fMinFileSize;
  copy->AssignEx(this, false);
  // Set after AssignEx, which copies fFull only when the pixels were allocated.
  copy->fFull = fFull;
  fStates.push_back(std::move(copy));
}

void TIEBitmap::RestoreState() {
  if (fStates.empty()) return;
  std::unique_ptr<TIEBitmap> st = std::move(fStates.back());
  fStates.pop_back();
  // A DIB must stay the same bitmap, so the state is copied back; elsewhere the storage is
  // swapped, and the current pixels are freed with st at return.
  if (fLocation == ieTBitmap) {
    AssignEx(st.get(), false); // back into the same bitmap
  } else {
    SwapImage(*st);
    fDefaultDitherMethod = st->fDefaultDitherMethod;
    fChannelOffset = st->fChannelOffset;
    fContrast = st->fContrast;
    fColorProfile = st->fColorProfile;
    Changed();
  }
}

// ---- Alpha plane --------------------------------------------------------------------------------

bool TIEBitmap::HasAlphaChannel(bool Validate) {
  if (!fAlphaChannel) return false;
  // SyncFull is true when every alpha byte is 255; such a plane carries no transparency and is
  // dropped.
  if (Validate && fAlphaChannel->SyncFull()) {
    fAlphaChannel.reset();
    return false;
  }
  return true;
}

bool TIEBitmap::HasTransparency() const {
  const TIEBitmap* a = fAlphaChannel.get();
  // No plane means false, and an empty plane counts as transparent.
  if (!a || a->IsEmpty()) return a != nullptr;
  // Only the bytes holding pixels are checked, not the row padding.
  const size_t n = size_t((int64_t(a->fWidth) * a->fBitCount + 7) / 8);
  for (int y = 0; y < a->fHeight; ++y) {
    const uint8_t* row = a->GetScanLine(y);
    if (!row) return true;
    for (size_t i = 0; i < n; ++i)
      if (row[i] != 255) return true;
  }
  return false;
}

TIEBitmap* TIEBitmap::AlphaChannel() {
  if (fIsAlpha) return this;
  if (!fAlphaChannel) {
    auto a = std::make_unique<TIEBitmap>();
    a->fIsAlpha = true;
    a->fMinFileSize = fMinFileSize;
    a->fAllocFilter = fAllocFilter;
    // The plane of a DIB image is placed in memory rather than in a bitmap.
    a->fLocation = fLocation == ieTBitmap ? ieMemory : fLocation;
    a->fOrigin = fOrigin;
    // A new plane starts fully opaque at 255; on an empty image it stays empty.
    if (!IsEmpty() && a->Allocate(fWidth, fHeight, ie8g)) a->Fill(255);
    fAlphaChannel = std::move(a);
  }
  return fAlphaChannel.get();
}

uint8_t TIEBitmap::GetAlpha(int x, int y) {
  if (fIsAlpha) {
    const uint8_t* row = GetScanLine(y);
    // Out-of-range reads on a plane give 0, while an image without a plane reports 255.
    return row && x >= 0 && x < fWidth ? row[x] : 0;
  }
  if (!fAlphaChannel) return 255;
  return fAlphaChannel->GetAlpha(x, y);
}

void TIEBitmap::SetAlpha(int x, int y, uint8_t v) {
  if (x < 0 || x >= fWidth || y < 0 || y >= fHeight) return;
  // The first SetAlpha creates an opaque plane.
  TIEBitmap* a = AlphaChannel();
  uint8_t* row = a->GetScanLine(y);
  if (!row) return;
  row[x] = v;
  // fFull is cleared when a value drops below 255 but is not set again when it returns to 255;
  // SyncFull recomputes it.
  if (v < 255) a->fFull = false;
}

void TIEBitmap::RemoveAlphaChannel(bool Merge, TColor BackgroundColor) {
  if (fIsAlpha || !fAlphaChannel) return;
  // BlendAlpha acts only on ie24RGB images; for other formats the plane is dropped without
  // merging.
  if (Merge) BlendAlpha(BackgroundColor);
  fAlphaChannel.reset();
  Changed();
}

void TIEBitmap::ReplaceAlphaChannel(std::unique_ptr<TIEBitmap> Plane) {
  fAlphaChannel.reset();
  if (!Plane || fIsAlpha) return;
  Plane->fIsAlpha = true;
  // A plane must match the image, or row loops over it would run past its ends.
  if (Plane->fPixelFormat != ie8g && !Plane->IsEmpty()) Plane->ConvertToPixelFormat(ie8g);
  // The conversion to ie8g runs first so that ResizeKeeping copies 8-bit rows.
  if (Plane->fWidth != fWidth || Plane->fHeight != fHeight) {
    // An empty plane gets ie8g so that the resize can allocate it.
    if (Plane->IsEmpty()) Plane->fPixelFormat = ie8g;
    Plane->ResizeKeeping(fWidth, fHeight);
  }
  fAlphaChannel = std::move(Plane);
}

std::unique_ptr<TIEBitmap> TIEBitmap::DetachAlphaChannel(bool CreateIfMissing) {
  if (fIsAlpha) return nullptr;
  if (!fAlphaChannel && CreateIfMissing) AlphaChannel();
  // The caller takes ownership, and the image is left without a plane.
  return std::move(fAlphaChannel);
}

// c = k + (c - k) * a / 256 rounded toward minus infinity, with a fully opaque pixel left as it is.
void TIEBitmap::BlendAlpha(TColor Background) {
  if (fPixelFormat != ie24RGB || !fAlphaChannel || fIsAlpha || IsEmpty()) return;
  const TRGB bg = TColor2TRGB(Background);
  const int kb = bg.b, kg = bg.g, kr = bg.r;
  for (int y = 0; y < fHeight; ++y) {
    TRGB* p = reinterpret_cast<TRGB*>(GetScanLine(y));
    const uint8_t* a = fAlphaChannel->GetScanLine(y);
    if (!p || !a) continue;
    for (int x = 0; x < fWidth; ++x) {
      const int al = a[x];
      if (al == 255) continue;
      // Multiplying by 1024 and shifting by 18 divides by 262144, that is alpha/256: alpha 128,
      // background 0 and channel 200 give 200 * 131072 >> 18 = 100.
      const int m = al * 1024;
      p[x].b = uint8_t(kb + (((p[x].b - kb) * m) >> 18));
      p[x].g = uint8_t(kg + (((p[x].g - kg) * m) >> 18));
      p[x].r = uint8_t(kr + (((p[x].r - kr) * m) >> 18));
    }
  }
}

// ---- Palette ------------------------------------------------------------------------------------

TRGB TIEBitmap::GetPalette(int Index) const {
  // Out-of-range indexes read black.
  return Index >= 0 && size_t(Index) < fRGBPalette.size() ? fRGBPalette[size_t(Index)] : TRGB{};
}

void TIEBitmap::SetPalette(int Index, TRGB Color) {
  // Writes outside the palette are ignored.
  if (Index >= 0 && size_t(Index) < fRGBPalette.size()) fRGBPalette[size_t(Index)] = Color;
}

void TIEBitmap::CopyPaletteTo(TIEBitmap& Dest) const {
  if (&Dest == this) return;
  // With an empty source palette Dest reports 256 used entries; otherwise it takes the source
  // count.
  Dest.fPaletteUsed = 256;
  Dest.fRGBPalette = fRGBPalette;
  if (!fRGBPalette.empty()) Dest.fPaletteUsed = fPaletteUsed;
}

// ---- Parameters and notification ----------------------------------------------------------------

TIOParams& TIEBitmap::Params() {
  // Created on first use with a pointer back to this image.
  if (!fIOParams) fIOParams = std::make_unique<TIOParams>(this);
  return *fIOParams;
}

void TIEBitmap::Changed() {
  fModified = true;
  // The callback runs at once on every change, including failed allocations.
  if (fOnChanged) fOnChanged(this);
}

bool TIEBitmap::SyncFull() {
  // An empty image is never full.
  if (IsEmpty()) {
    fFull = false;
    return false;
  }
  const size_t n = size_t((int64_t(fWidth) * fBitCount + 7) / 8);
  for (int y = 0; y < fHeight; ++y) {
    const uint8_t* row = GetScanLine(y);
    // A missing row counts as not full.
    if (!row) return fFull = false;
    // Compare eight bytes at a time where possible.
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, row + i, 8);
      // Eight bytes of all ones means eight values of 255, whatever the byte order.
      if (w != ~uint64_t(0)) return fFull = false;
    }
    for (; i < n; ++i)
      if (row[i] != 255) return fFull = false;
  }
  // The result stays cached in fFull for HasAlphaChannel and for copies.
  return fFull = true;
}
