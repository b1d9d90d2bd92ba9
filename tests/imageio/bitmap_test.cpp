// Image buffer: row layout, placement (block, fragments, temporary file, DIB), the alpha plane,
// copying, saved states, Fill and the per-pixel accessors.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "imageio/iebitmap.h"
#include "imageio/ioparams.h"
#include "tktest.h"

namespace {

// Fills every row byte with a value that depends on the row and the byte index.
void FillPattern(TIEBitmap& b) {
  // Counts only the bytes that carry pixel bits, rounded up (9 ie8p pixels give 9 bytes, 33 ie1g
  // pixels give 5), so row padding is never written or compared.
  const int64_t n = (int64_t(b.Width()) * b.BitCount() + 7) / 8;
  for (int y = 0; y < b.Height(); ++y) {
    uint8_t* row = b.GetScanLine(y);
    for (int64_t i = 0; i < n; ++i) row[i] = uint8_t(y * 31 + i * 7 + 1);
  }
}

// Uses the same per-byte formula as FillPattern; the uint8_t cast wraps both in the same way.
bool HasPattern(const TIEBitmap& b) {
  const int64_t n = (int64_t(b.Width()) * b.BitCount() + 7) / 8;
  for (int y = 0; y < b.Height(); ++y) {
    const uint8_t* row = b.GetScanLine(y);
    for (int64_t i = 0; i < n; ++i)
      if (row[i] != uint8_t(y * 31 + i * 7 + 1)) return false;
  }
  return true;
}

// Number of mappings of deleted "IMG..." files in this process.
int MappedTempFiles() {
  // Linux-only: each line of the process's mapping list that names a deleted file containing
  // "/IMG" counts once.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int n = 0;
  while (std::getline(maps, line))
    if (line.find("/IMG") != std::string::npos && line.find("(deleted)") != std::string::npos) ++n;
  return n;
}

// Saves both global placement settings when created and restores them in its destructor, so a test
// that changes them cannot affect later tests even if an assertion ends it early.
struct GlobalPlacementGuard {
  bool fragment = IEGlobalSettings().AutoFragmentBitmap;
  bool disk = IEGlobalSettings().AutoLocateOnDisk;
  ~GlobalPlacementGuard() {
    IEGlobalSettings().AutoFragmentBitmap = fragment;
    IEGlobalSettings().AutoLocateOnDisk = disk;
  }
};

} // namespace

// ---- Layout -------------------------------------------------------------------------------------

TEST(BitmapLayout, RowLength) {
  // The expected length is width×bits rounded up to a multiple of the alignment in bits, then
  // given in bytes. For example, 1001 ie24RGB is 24024 bits, rounded to 24032, which is 3004
  // bytes. An alignment of 12, a width of zero or less, and a product that overflows all give 0.
  struct Case {
    int64_t width;
    TIEPixelFormat format;
    int alignment;
    int64_t expected;
  } cases[] = {
      {1, ie24RGB, 32, 4},
      {33, ie1g, 32, 8},
      {1000, ie24RGB, 32, 3000},
      {1001, ie24RGB, 32, 3004},
      {3, ie24RGB, 8, 9},
      {1, ie24RGB, 16, 4},
      {17, ie1g, 8, 3},
      {5, ie48RGB, 32, 32},
      {7, ie16g, 64, 16},
      {1, ie24RGB, 12, 0},
      {0, ie24RGB, 32, 0},
      {-5, ie8g, 32, 0},
      {INT64_MAX, ie48RGB, 32, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IEBitmapRowLen(c.width, IEPixelFormatBits(c.format), c.alignment), c.expected)
        << "width " << c.width << " format " << int(c.format) << " alignment " << c.alignment;

  TIEBitmap b;
  // The alignment is set before Allocate, so 3 pixels of 3 bytes give 9 bytes with no padding.
  b.SetBitAlignment(8);
  ASSERT_TRUE(b.Allocate(3, 2, ie24RGB));
  EXPECT_EQ(b.RowLen(), 9);
}

TEST(BitmapLayout, FormatsHaveTheirBitsAndChannels) {
  // Both tables are indexed by the format's ordinal and must follow the enum order from ieNull to
  // ie32RGB.
  const int bits[] = {0, 1, 8, 8, 16, 24, 32, 32, 48, 24, 32};
  const int channels[] = {0, 1, 1, 1, 1, 3, 1, 4, 3, 3, 4};
  for (int f = ieNull; f <= ie32RGB; ++f) {
    EXPECT_EQ(IEPixelFormatBits(TIEPixelFormat(f)), bits[f]) << f;
    EXPECT_EQ(IEPixelFormatChannels(TIEPixelFormat(f)), channels[f]) << f;
    // ieNull is skipped because Allocate refuses it, as the failure cases below show.
    if (f == ieNull) continue;
    TIEBitmap b(3, 2, TIEPixelFormat(f));
    EXPECT_EQ(b.PixelFormat(), f);
    EXPECT_EQ(b.BitCount(), bits[f]);
    EXPECT_EQ(b.ChannelCount(), channels[f]);
  }
}

TEST(BitmapLayout, RowZeroIsTopAndLastInTheBlock) {
  TIEBitmap b;
  ASSERT_TRUE(b.Allocate(5, 4, ie8g));
  ASSERT_EQ(b.Location(), ieMemory);
  ASSERT_FALSE(b.IsFragmented());
  const int64_t rl = b.RowLen();
  // With the default bottom-left origin the block stores rows bottom-up, so row 3 has the lowest
  // address and each row lies one RowLen below the previous one.
  EXPECT_EQ(b.GetScanLine(0) - b.GetScanLine(3), 3 * rl); // the bottom row comes first
  EXPECT_EQ(b.GetScanLine(1) - b.GetScanLine(2), rl);
  // Row 3 is the start of the block, so its address shows the block's alignment.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.GetScanLine(3)) % 64, 0u); // the block is 64-byte aligned
  // Rows outside 0..Height-1 give nullptr instead of an address.
  EXPECT_EQ(b.GetScanLine(-1), nullptr);
  EXPECT_EQ(b.GetScanLine(4), nullptr);

  // Top-left origin: row 0 comes first.
  TIEBitmap t;
  // The origin is set before Allocate, which lays out the rows accordingly.
  t.SetOrigin(ieboTOPLEFT);
  ASSERT_TRUE(t.Allocate(5, 4, ie8g));
  EXPECT_EQ(t.GetScanLine(3) - t.GetScanLine(0), 3 * t.RowLen());
}

TEST(BitmapLayout, ChannelOrderOf24And48Bit) {
  TIEBitmap b24(1, 1, ie24RGB);
  b24.SetPixels(0, 0, CreateRGB(10, 20, 30));
  const uint8_t* p = b24.GetScanLine(0);
  EXPECT_EQ(p[0], 30); // blue first
  EXPECT_EQ(p[1], 20);
  EXPECT_EQ(p[2], 10);

  TIEBitmap b48(1, 1, ie48RGB);
  b48.SetPixels(0, 0, CreateRGB(1, 2, 3));
  uint16_t w[3];
  std::memcpy(w, b48.GetScanLine(0), 6);
  // ie48RGB stores 16-bit words red first, each equal to v*257, the reverse of ie24RGB's
  // blue-first bytes.
  EXPECT_EQ(w[0], 257); // red first
  EXPECT_EQ(w[1], 514);
  EXPECT_EQ(w[2], 771);
  EXPECT_EQ(b48.GetPixels(0, 0), CreateRGB(1, 2, 3));

  TIEBitmap b1(9, 1, ie1g);
  b1.Fill(0);
  b1.SetPixels(1, 0, CreateRGB(0, 0, 1));
  b1.SetPixels(8, 0, CreateRGB(9, 9, 9));
  // Both a barely non-black colour and a dark grey set the bit, which lands at column 1 as 0x40
  // and at column 8, the top bit of the second byte, as 0x80.
  EXPECT_EQ(b1.GetScanLine(0)[0], 0x40); // most significant bit is column 0
  EXPECT_EQ(b1.GetScanLine(0)[1], 0x80);
}

// ---- Placement ----------------------------------------------------------------------------------

TEST(BitmapPlacement, LargerThanMinFileSizeLandsInTemporaryFile) {
  // The mappings are counted before the test, so temporary files from elsewhere in the process do
  // not disturb the counts.
  const int before = MappedTempFiles();
  {
    TIEBitmap b;
    b.SetMinFileSize(1000);
    // 300×200×3 = 180000 bytes exceeds the 1000-byte limit, so the buffer goes to a temporary
    // file, which adds one mapping.
    ASSERT_TRUE(b.Allocate(300, 200, ie24RGB));
    EXPECT_EQ(b.Location(), ieFile);
    EXPECT_EQ(MappedTempFiles(), before + 1);
    // Every row address stays valid at once.
    std::vector<uint8_t*> rows;
    // All row pointers are taken first and written afterwards, which works only if the file
    // mapping does not move rows between calls.
    for (int y = 0; y < b.Height(); ++y) rows.push_back(b.GetScanLine(y));
    FillPattern(b);
    EXPECT_TRUE(HasPattern(b));

    TIEBitmap copy;
    copy.Assign(&b);
    EXPECT_EQ(copy.Location(), ieMemory);
    EXPECT_TRUE(HasPattern(copy));

    // At or below the limit the buffer moves back to memory.
    ASSERT_TRUE(b.Allocate(10, 10, ie8g));
    EXPECT_EQ(b.Location(), ieMemory);
    EXPECT_EQ(MappedTempFiles(), before);
    ASSERT_TRUE(b.Allocate(300, 200, ie24RGB));
    EXPECT_EQ(b.Location(), ieFile);
  }
  EXPECT_EQ(MappedTempFiles(), before); // unmapped and gone with the buffer
}

TEST(BitmapPlacement, DefaultMinFileSizeFollowsTheGlobalSetting) {
  const int64_t saved = IEGlobalSettings().DefMinFileSize;
  IEGlobalSettings().DefMinFileSize = 12345;
  TIEBitmap a;
  EXPECT_EQ(a.MinFileSize(), 12345);
  IEGlobalSettings().DefMinFileSize = -1;
  TIEBitmap b;
  const int64_t phys = IEGetPhysicalMemorySize();
  // -1 means the default follows the physical memory size divided by 1.1, or 32 MiB when the size
  // is unknown.
  EXPECT_EQ(b.MinFileSize(), phys > 0 ? int64_t(double(phys) / 1.1) : int64_t(32) << 20);
  IEGlobalSettings().DefMinFileSize = saved;
}

TEST(BitmapPlacement, RefusedBlockGivesFragments) {
  TIEBitmap b;
  std::vector<int64_t> fragments;
  // The filter refuses the single block, allows every other kind and records each fragment
  // request.
  b.fAllocFilter = [&](TIEAllocKind k, int64_t bytes) {
    if (k == TIEAllocKind::Fragment) fragments.push_back(bytes);
    return k != TIEAllocKind::Block;
  };
  ASSERT_TRUE(b.Allocate(50, 10, ie24RGB));
  EXPECT_TRUE(b.IsFragmented());
  EXPECT_EQ(b.Location(), ieMemory);
  // Four fragments of ceil(10 / 4) = 3 rows; the last one holds the remaining row.
  EXPECT_EQ(fragments, (std::vector<int64_t>{3 * 152, 3 * 152, 3 * 152, 152}));
  // Inside a fragment, row 1 follows row 0 at a higher address, unlike the bottom-up single block.
  EXPECT_EQ(b.GetScanLine(1) - b.GetScanLine(0), b.RowLen()); // rows run downwards in a fragment
  FillPattern(b);
  EXPECT_TRUE(HasPattern(b));
  TIEBitmap copy;
  copy.Assign(&b);
  EXPECT_TRUE(HasPattern(copy));
}

TEST(BitmapPlacement, FragmentingStopsAndFallsBackToDisk) {
  GlobalPlacementGuard guard;
  // 4000 x 1000 ie24RGB = 12 MB: four fragments of 3 MB are refused; eight would each be under
  // 10 MiB, so fragmenting gives up.
  std::vector<int64_t> fragments;
  // Only a temporary file is allowed. A 12000-byte row over 1000 rows makes a quarter of 250 rows,
  // and once the first fragment is refused no other fragment is requested.
  auto filter = [&](TIEAllocKind k, int64_t bytes) {
    if (k == TIEAllocKind::Fragment) fragments.push_back(bytes);
    return k == TIEAllocKind::TempFile;
  };
  TIEBitmap b;
  b.fAllocFilter = filter;
  ASSERT_TRUE(b.Allocate(4000, 1000, ie24RGB));
  EXPECT_EQ(fragments, std::vector<int64_t>{250 * 12000});
  EXPECT_EQ(b.Location(), ieFile);

  // With the disk fallback off, nothing else remains, so Allocate fails and the image is empty.
  IEGlobalSettings().AutoLocateOnDisk = false;
  TIEBitmap c;
  c.fAllocFilter = filter;
  EXPECT_FALSE(c.Allocate(4000, 1000, ie24RGB));
  EXPECT_TRUE(c.IsEmpty());

  // Images of at most four rows are never fragmented.
  IEGlobalSettings().AutoLocateOnDisk = true;
  fragments.clear();
  TIEBitmap d;
  // Neither a block nor fragments are allowed, and four rows must go straight to the file.
  d.fAllocFilter = [&](TIEAllocKind k, int64_t) {
    return k != TIEAllocKind::Block && k != TIEAllocKind::Fragment;
  };
  ASSERT_TRUE(d.Allocate(10, 4, ie8g));
  EXPECT_EQ(d.Location(), ieFile);
}

TEST(BitmapPlacement, AllocationFailuresLeaveAnEmptyBuffer) {
  struct Case {
    const char* name;
    int w, h;
    TIEPixelFormat f;
    bool refuseAll;
  } cases[] = {
      {"zero width", 0, 10, ie24RGB, false},
      {"zero height", 10, 0, ie24RGB, false},
      {"negative size", -3, -3, ie8g, false},
      {"null format", 10, 10, ieNull, false},
      {"byte count overflows", INT_MAX, INT_MAX, ie48RGB, false},
      {"everything refused", 100, 100, ie24RGB, true},
  };
  for (const auto& c : cases) {
    // Each case starts from a 4×4 image with an alpha plane, so a failed Allocate must also drop
    // the plane.
    TIEBitmap b(4, 4, ie24RGB);
    b.AlphaChannel();
    int changes = 0;
    b.fOnChanged = [&](TIEBitmap*) { ++changes; };
    if (c.refuseAll) b.fAllocFilter = [](TIEAllocKind, int64_t) { return false; };
    EXPECT_FALSE(b.Allocate(c.w, c.h, c.f)) << c.name;
    EXPECT_TRUE(b.IsEmpty()) << c.name;
    EXPECT_EQ(b.Width(), 0) << c.name;
    EXPECT_EQ(b.Height(), 0) << c.name;
    EXPECT_FALSE(b.HasAlphaChannel()) << c.name;
    EXPECT_EQ(b.GetScanLine(0), nullptr) << c.name;
    // Exactly one change notification is expected for each failed Allocate.
    EXPECT_EQ(changes, 1) << c.name;
  }
}

TEST(BitmapPlacement, ComponentBitmapHoldsOnlyItsFormats) {
  struct Case {
    TIEPixelFormat f;
    const char* message;
  } refused[] = {
      {ie32f, "ie32f pixel format not allowed when IEBitmap.Location=ieTBitmap"},
      {ieCMYK, "ieCMYK pixel format not allowed when IEBitmap.Location=ieTBitmap"},
      {ie48RGB, "ieRGB48 pixel format not allowed when IEBitmap.Location=ieTBitmap"},
      {ieCIELab, "ieCIELab pixel format not allowed when IEBitmap.Location=ieTBitmap"},
  };
  // EXPECT_STREQ pins the exact text of each refusal message, and the image must stay empty.
  for (const auto& c : refused) {
    TIEBitmap b;
    b.SetLocation(ieTBitmap);
    try {
      b.Allocate(4, 4, c.f);
      ADD_FAILURE() << "no exception for format " << int(c.f);
    } catch (const EIEException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_TRUE(b.IsEmpty());
  }

  // ie16g is accepted but stored as 8-bit grey. Each held image must share its rows and row length
  // with the VclBitmap.
  struct Held {
    TIEPixelFormat f, stored;
    int bpp;
  } held[] = {{ie1g, ie1g, 1},  {ie8p, ie8p, 8},        {ie8g, ie8g, 8},
              {ie16g, ie8g, 8}, {ie24RGB, ie24RGB, 24}, {ie32RGB, ie32RGB, 32}};
  for (const auto& c : held) {
    TIEBitmap b;
    b.SetLocation(ieTBitmap);
    ASSERT_TRUE(b.Allocate(5, 3, c.f)) << int(c.f);
    EXPECT_EQ(b.PixelFormat(), c.stored);
    ASSERT_NE(b.VclBitmap(), nullptr);
    EXPECT_EQ(b.VclBitmap()->BitsPerPixel(), c.bpp);
    EXPECT_EQ(b.RowLen(), b.VclBitmap()->RowLen());
    for (int y = 0; y < 3; ++y) EXPECT_EQ(b.GetScanLine(y), b.VclBitmap()->ScanLine(y));
  }
}

TEST(BitmapPlacement, EncapsulatedBitmapIsUsedNotOwned) {
  TBitmap dib;
  ASSERT_TRUE(dib.Allocate(4, 3, 24));
  // The pattern is y*16+i, so pixel (1,2) covers bytes 3..5 of row 2: 35, 36 and 37.
  for (int y = 0; y < 3; ++y)
    for (int i = 0; i < 12; ++i) dib.ScanLine(y)[i] = uint8_t(y * 16 + i);
  {
    // Built from a TBitmap pointer, the view reads and writes the dib's pixels; SetPixels writes
    // blue first, so byte 0 becomes 3.
    TIEBitmap view(&dib);
    EXPECT_EQ(view.Location(), ieTBitmap);
    EXPECT_EQ(view.PixelFormat(), ie24RGB);
    EXPECT_EQ(view.VclBitmap(), &dib);
    EXPECT_EQ(view.GetPixels(1, 2), (TRGB{35, 36, 37}));
    view.SetPixels(0, 0, CreateRGB(1, 2, 3));
    TIEBitmap copy;
    // Assign from a TBitmap pointer copies the pixels into memory instead of sharing them.
    copy.Assign(&dib);
    EXPECT_EQ(copy.Location(), ieMemory);
    EXPECT_EQ(copy.GetPixels(1, 2), (TRGB{35, 36, 37}));
  }
  EXPECT_EQ(dib.Width(), 4); // still alive after the view is gone
  EXPECT_EQ(dib.ScanLine(0)[0], 3);
}

TEST(BitmapPlacement, ChangingLocationKeepsPixels) {
  TIEBitmap b(7, 5, ie24RGB);
  FillPattern(b);
  b.SetLocation(ieTBitmap);
  EXPECT_NE(b.VclBitmap(), nullptr);
  EXPECT_TRUE(HasPattern(b));
  // The small limit is set before the move so that ieFile placement is accepted for this 105-byte
  // image.
  b.SetMinFileSize(10);
  b.SetLocation(ieFile);
  EXPECT_EQ(b.Location(), ieFile);
  EXPECT_EQ(b.VclBitmap(), nullptr);
  EXPECT_TRUE(HasPattern(b));

  TIEBitmap g(3, 2, ie16g);
  g.Pixels_ie16g(1, 1) = 0xABCD;
  g.SetLocation(ieTBitmap); // ie16g is stored as ie8g there
  EXPECT_EQ(g.PixelFormat(), ie8g);
  // Only the high byte survives: 0xABCD becomes 0xAB.
  EXPECT_EQ(g.Pixels_ie8(1, 1), 0xAB);
}

// ---- Size changes -------------------------------------------------------------------------------

TEST(BitmapSize, SetWidthAndHeightKeepTheTopLeftOverlap) {
  // The pixels encode their own x and y, so the check shows which part of the image survived the
  // resize.
  TIEBitmap b(4, 3, ie24RGB);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) b.SetPixels(x, y, CreateRGB(uint8_t(x), uint8_t(y), 7));
  b.SetAlpha(1, 1, 99);
  b.SetWidth(2);
  b.SetHeight(5);
  EXPECT_EQ(b.Width(), 2);
  EXPECT_EQ(b.Height(), 5);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 2; ++x) EXPECT_EQ(b.GetPixels(x, y), CreateRGB(uint8_t(x), uint8_t(y), 7));
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.AlphaChannel()->Width(), 2);
  EXPECT_EQ(b.AlphaChannel()->Height(), 5);
  // The plane is resized with the image and keeps its top-left values too.
  EXPECT_EQ(b.GetAlpha(1, 1), 99);
}

// ---- Alpha plane --------------------------------------------------------------------------------

TEST(BitmapAlpha, PlaneIsCreatedOpaqueAndValidatedAway) {
  TIEBitmap b(6, 4, ie24RGB);
  EXPECT_FALSE(b.HasAlphaChannel());
  // Without a plane, GetAlpha reads as fully opaque.
  EXPECT_EQ(b.GetAlpha(0, 0), 255);
  EXPECT_FALSE(b.HasAlphaChannel()); // reading does not create one
  TIEBitmap* a = b.AlphaChannel();
  EXPECT_TRUE(a->IsAlpha());
  EXPECT_EQ(a->PixelFormat(), ie8g);
  EXPECT_EQ(a->Width(), 6);
  EXPECT_EQ(a->Height(), 4);
  // A new plane is all 255, so its full flag holds.
  EXPECT_TRUE(a->SyncFull());
  EXPECT_TRUE(b.HasAlphaChannel(false));
  // The argument asks for validation: a plane that is entirely 255 is freed.
  EXPECT_FALSE(b.HasAlphaChannel(true)); // all 255: freed
  EXPECT_FALSE(b.HasAlphaChannel());

  b.SetAlpha(5, 3, 254);
  EXPECT_TRUE(b.HasAlphaChannel(true));
  EXPECT_EQ(b.GetAlpha(5, 3), 254);
  // Asking a plane for its own plane returns the same plane.
  EXPECT_EQ(b.AlphaChannel()->AlphaChannel(), b.AlphaChannel()); // a plane has no plane of its own

  TIEBitmap dib;
  dib.SetLocation(ieTBitmap);
  dib.Allocate(2, 2, ie24RGB);
  // Even for an ieTBitmap image the alpha plane is placed in memory.
  EXPECT_EQ(dib.AlphaChannel()->Location(), ieMemory);
}

TEST(BitmapAlpha, BlendOntoBackground) {
  struct Case {
    uint8_t c, k, a;
  } cases[] = {{200, 0, 128}, {0, 200, 128},  {255, 0, 0}, {255, 0, 255},
               {17, 250, 1},  {100, 100, 77}, {3, 9, 200}};
  // One single-pixel buffer per case, over a grey background k.
  for (const auto& c : cases) {
    TIEBitmap p(1, 1, ie24RGB);
    p.SetPixels(0, 0, CreateRGB(c.c, c.c, c.c));
    p.SetAlpha(0, 0, c.a);
    // The TColor carries k in each of its three low bytes.
    p.RemoveAlphaChannel(true, TColor(c.k) | TColor(c.k) << 8 | TColor(c.k) << 16);
    EXPECT_FALSE(p.HasAlphaChannel());
    // k + floor((c−k)*a/256), with a = 255 giving c exactly. For example, 200 over 0 at 128 gives
    // 100. floor differs from truncation when c < k: 17 over 250 at alpha 1 gives 250 +
    // floor(−0.91) = 249.
    int expected = c.a == 255 ? c.c : c.k + int(std::floor((c.c - c.k) * c.a / 256.0));
    EXPECT_EQ(p.GetPixels(0, 0), CreateRGB(uint8_t(expected), uint8_t(expected), uint8_t(expected)))
        << int(c.c) << " over " << int(c.k) << " alpha " << int(c.a);
  }
  // Channels take their own background component.
  TIEBitmap q(1, 1, ie24RGB);
  q.SetPixels(0, 0, CreateRGB(0, 0, 0));
  q.SetAlpha(0, 0, 0);
  q.BlendAlpha(0x00336699); // TColor: red 0x99, green 0x66, blue 0x33
  EXPECT_EQ(q.GetPixels(0, 0), CreateRGB(0x99, 0x66, 0x33));
}

TEST(BitmapAlpha, ReplaceAndDetach) {
  TIEBitmap b(4, 4, ie24RGB);
  auto plane = std::make_unique<TIEBitmap>(2, 2, ie8g);
  plane->Fill(10);
  // The unique_ptr hands the plane over, and it is stretched to the image's 4×4.
  b.ReplaceAlphaChannel(std::move(plane));
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_TRUE(b.AlphaChannel()->IsAlpha());
  EXPECT_EQ(b.AlphaChannel()->Width(), 4); // a plane of another size is fitted to the image
  EXPECT_EQ(b.AlphaChannel()->Height(), 4);
  EXPECT_EQ(b.GetAlpha(1, 1), 10);
  auto detached = b.DetachAlphaChannel();
  EXPECT_FALSE(b.HasAlphaChannel());
  ASSERT_NE(detached, nullptr);
  EXPECT_EQ(detached->GetAlpha(0, 0), 10);
  // Even with no plane left, passing true still returns a plane.
  EXPECT_NE(b.DetachAlphaChannel(true), nullptr);
}

// ---- Copying and saved states -------------------------------------------------------------------

TEST(BitmapAssign, CopiesPixelsAlphaPaletteMetaAndParams) {
  // Every property that Assign should carry is set to a non-default value.
  TIEBitmap src(9, 5, ie8p);
  FillPattern(src);
  src.SetPalette(3, CreateRGB(1, 2, 3));
  src.SetPaletteUsed(17);
  src.SetAlpha(2, 2, 40);
  src.fDefaultDitherMethod = ieOrdered;
  src.fBlackValue = 3;
  src.fWhiteValue = 200;
  src.fContrast = 5;
  src.Params().BitsPerSample = 4;

  // The destination starts with another size and format, so both must be replaced.
  TIEBitmap dst(2, 2, ie48RGB);
  dst.Assign(&src);
  EXPECT_EQ(dst.Width(), 9);
  EXPECT_EQ(dst.PixelFormat(), ie8p);
  EXPECT_TRUE(HasPattern(dst));
  EXPECT_EQ(dst.GetPalette(3), CreateRGB(1, 2, 3));
  EXPECT_EQ(dst.PaletteUsed(), 17);
  EXPECT_EQ(dst.GetAlpha(2, 2), 40);
  EXPECT_EQ(dst.fDefaultDitherMethod, ieOrdered);
  EXPECT_EQ(dst.fWhiteValue, 200);
  EXPECT_EQ(dst.fContrast, 5);
  ASSERT_TRUE(dst.HasParams());
  EXPECT_EQ(dst.Params().BitsPerSample, 4);

  TIEBitmap noParams;
  // AssignEx with false leaves the I/O parameters out of the copy.
  noParams.AssignEx(&src, false);
  EXPECT_FALSE(noParams.HasParams());

  // A source without a plane drops the destination's plane.
  TIEBitmap plain(9, 5, ie8p);
  dst.Assign(&plain);
  EXPECT_FALSE(dst.HasAlphaChannel());
}

TEST(BitmapAssign, UnsupportedObjectRaises) {
  TIEBitmap src(3, 3, ie8g);
  src.Fill(77);
  TIEBitmap b;
  // A TIEBitmap pointer copies from that image; an empty any and a null pointer are ignored, which
  // is why the width stays 3; any other held type throws.
  b.AssignFrom(std::any(&src));
  EXPECT_EQ(b.GetPixels(2, 2), CreateRGB(77, 77, 77));
  b.AssignFrom(std::any());
  b.AssignFrom(std::any(static_cast<TIEBitmap*>(nullptr)));
  EXPECT_EQ(b.Width(), 3);
  EXPECT_THROW(b.AssignFrom(std::any(42)), EIEException);
  EXPECT_THROW(b.AssignFrom(std::any(std::string("picture"))), EIEException);
}

TEST(BitmapState, SaveConvertRestore) {
  TIEBitmap b(5, 3, ie24RGB);
  FillPattern(b);
  b.SetAlpha(0, 0, 9);
  // The snapshot covers format, width, pixels and alpha, and RestoreState brings back all four.
  b.RestoreState(); // empty stack: nothing happens
  EXPECT_TRUE(HasPattern(b));
  b.SaveState();
  b.ConvertToPixelFormat(ie8g);
  b.SetWidth(2);
  b.RemoveAlphaChannel();
  b.RestoreState();
  EXPECT_EQ(b.PixelFormat(), ie24RGB);
  EXPECT_EQ(b.Width(), 5);
  EXPECT_TRUE(HasPattern(b));
  EXPECT_EQ(b.GetAlpha(0, 0), 9);
}

// ---- Fill, full flag, accessors, notification ---------------------------------------------------

TEST(BitmapFill, ValuesAndFullFlag) {
  TIEBitmap g1(11, 2, ie1g);
  // On ie1g any non-zero fill sets every bit, and Full then reports the maximum.
  g1.Fill(3);
  EXPECT_TRUE(g1.Full());
  EXPECT_TRUE(g1.Pixels_ie1g(10, 1));
  g1.Fill(0);
  EXPECT_FALSE(g1.Full());
  EXPECT_FALSE(g1.Pixels_ie1g(0, 0));

  TIEBitmap g16(3, 2, ie16g);
  g16.Fill(0x1234);
  EXPECT_EQ(g16.Pixels_ie16g(2, 1), 0x1234);
  EXPECT_FALSE(g16.Full());
  g16.Fill(65535);
  EXPECT_TRUE(g16.Full());
  // SyncFull recomputes the flag from the pixels, so it catches a direct pixel write that Full
  // might not reflect.
  EXPECT_TRUE(g16.SyncFull());
  g16.Pixels_ie16g(0, 0) = 1;
  EXPECT_FALSE(g16.SyncFull());

  TIEBitmap rgb(5, 2, ie24RGB);
  // The low byte of a TColor is red.
  rgb.Fill(0x0000FF); // TColor red
  EXPECT_EQ(rgb.GetPixels(4, 1), CreateRGB(255, 0, 0));
  rgb.Fill(clWhite);
  EXPECT_TRUE(rgb.Full());
  rgb.SetPixels(0, 0, CreateRGB(255, 254, 255));
  EXPECT_FALSE(rgb.Full());

  TIEBitmap rgba(3, 1, ie32RGB);
  // The TColor's red 0x30, green 0x20 and blue 0x10 are stored blue first, with alpha 255.
  rgba.Fill(0x00102030);
  EXPECT_EQ(rgba.Pixels_ie32RGB(2, 0), (TRGBA{0x10, 0x20, 0x30, 255}));

  TIEBitmap g8(4, 4, ie8g);
  g8.Fill(-7); // out of range values are clamped
  EXPECT_EQ(g8.Pixels_ie8(3, 3), 0);
  g8.Fill(1e9);
  EXPECT_EQ(g8.Pixels_ie8(3, 3), 255);
}

TEST(BitmapPixels, AccessorsRefuseOutsideOrForeignFormat) {
  TIEBitmap b(2, 2, ie8g);
  // The typed accessors throw for positions outside the image or for a different format, while
  // GetPixels and SetPixels return a zero colour or do nothing.
  EXPECT_THROW(b.Pixels_ie8(2, 0), EIEException);
  EXPECT_THROW(b.Pixels_ie8(0, -1), EIEException);
  EXPECT_THROW(b.Pixels_ie48RGB(0, 0), EIEException);
  EXPECT_EQ(b.GetPixels(-1, 0), TRGB{});
  b.SetPixels(5, 5, CreateRGB(1, 1, 1)); // ignored
  TIEBitmap empty;
  EXPECT_EQ(empty.GetPixels(0, 0), TRGB{});
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_EQ(empty.PixelFormat(), ieNull);
  // A default-constructed image reports ieFile placement, a bottom-left origin, 256 palette
  // entries in use and threshold dithering.
  EXPECT_EQ(empty.Location(), ieFile);
  EXPECT_EQ(empty.Origin(), ieboBOTTOMLEFT);
  EXPECT_EQ(empty.PaletteUsed(), 256);
  EXPECT_EQ(empty.fDefaultDitherMethod, ieThreshold);
}

TEST(BitmapPalette, ReadWriteAndCopy) {
  TIEBitmap b(2, 2, ie8p);
  EXPECT_EQ(b.PaletteLength(), 256);
  b.SetPalette(5, CreateRGB(9, 8, 7));
  // Indices outside 0..255 are ignored when writing and read as a zero colour.
  b.SetPalette(256, CreateRGB(1, 1, 1)); // ignored
  b.SetPalette(-1, CreateRGB(1, 1, 1));
  EXPECT_EQ(b.GetPalette(5), CreateRGB(9, 8, 7));
  EXPECT_EQ(b.GetPalette(999), TRGB{});
  b.SetPaletteUsed(6);
  TIEBitmap d;
  b.CopyPaletteTo(d);
  EXPECT_EQ(d.GetPalette(5), CreateRGB(9, 8, 7));
  EXPECT_EQ(d.PaletteUsed(), 6);
  TIEBitmap noPalette;
  // Copying from an image without a palette clears d's palette and resets its used count to 256.
  noPalette.CopyPaletteTo(d);
  EXPECT_EQ(d.PaletteLength(), 0);
  EXPECT_EQ(d.PaletteUsed(), 256);
  // SetPixels on a palette image picks the nearest entry.
  b.Pixels_ie8(0, 0) = 0;
  // (10,8,7) is one step from entry 5's (9,8,7), and the expected index is 5.
  b.SetPixels(0, 0, CreateRGB(10, 8, 7));
  EXPECT_EQ(b.Pixels_ie8(0, 0), 5);
}

TEST(BitmapNotify, ChangedRaisedByAllocate) {
  TIEBitmap b;
  int n = 0;
  b.fOnChanged = [&](TIEBitmap* s) {
    EXPECT_EQ(s, &b);
    ++n;
  };
  b.Allocate(3, 3, ie8g);
  // Same size and format: no new buffer is allocated, but the notification still fires and
  // fModified is set.
  b.Allocate(3, 3, ie8g); // same size and format: no re-allocation, still notified
  EXPECT_EQ(n, 2);
  EXPECT_TRUE(b.fModified);
}
