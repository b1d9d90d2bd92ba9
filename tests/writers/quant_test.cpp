// The colour quantizer: palette sources (own palette, grey ramp, exact colours), the method
// choice, NeuQuant and the box split against values worked out by hand, and the lookups.
#include <gtest/gtest.h>

#include "imageio/neurquant.h"
#include "writertest.h"

namespace {

// Restores the global colour-reduction settings after a test.
struct AlgorithmScope {
  int alg, qual;
  AlgorithmScope(int a, int q = -1)
      : alg(IEGlobalSettings().ColorReductionAlgorithm),
        qual(IEGlobalSettings().ColorReductionQuality) {
    IEGlobalSettings().ColorReductionAlgorithm = a;
    IEGlobalSettings().ColorReductionQuality = q;
  }
  ~AlgorithmScope() {
    IEGlobalSettings().ColorReductionAlgorithm = alg;
    IEGlobalSettings().ColorReductionQuality = qual;
  }
};

TRGB rgb(int r, int g, int b) {
  return CreateRGB(uint8_t(r), uint8_t(g), uint8_t(b));
}

std::unique_ptr<TIEBitmap> Row(std::vector<TRGB> px) {
  return wt::Make24(int(px.size()), 1, [&](int x, int) { return px[size_t(x)]; });
}

TEST(Quantizer, ExactColoursInOrderOfFirstAppearance) {
  const TRGB a = rgb(10, 20, 30), b = rgb(200, 0, 5), c = rgb(0, 255, 0);
  auto img =
      wt::Make24(4, 3, [&](int x, int y) { return y == 0 ? (x < 2 ? b : a) : (x == 3 ? c : a); });
  std::vector<TRGB> pal(256, rgb(1, 1, 1));
  TIEQuantizer q(*img, pal.data(), 256, 256);
  EXPECT_EQ(q.Kind(), TIEQuantizer::qkExact);
  EXPECT_EQ(q.fFoundColors, 3);
  EXPECT_EQ(pal[0], b);
  EXPECT_EQ(pal[1], a);
  EXPECT_EQ(pal[2], c);
  for (int i = 3; i < 256; ++i) ASSERT_EQ(pal[size_t(i)], TRGB{}) << i;
  EXPECT_EQ(q.GetRGBIndex(b), 0);
  EXPECT_EQ(q.GetRGBIndex(a), 1);
  EXPECT_EQ(q.GetRGBIndex(c), 2);
}

TEST(Quantizer, GreyImageGetsARamp) {
  auto img = wt::Make24(256, 1, [](int x, int) { return rgb(x, x, x); });
  std::vector<TRGB> pal(16);
  TIEQuantizer q(*img, pal.data(), 16, 16);
  EXPECT_TRUE(q.fGrayScale);
  EXPECT_EQ(q.Kind(), TIEQuantizer::qkGrayRamp);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(pal[size_t(i)], rgb(16 * i, 16 * i, 16 * i));
  for (int v : {0, 15, 16, 100, 255}) EXPECT_EQ(q.GetRGBIndex(rgb(v, v, v)), v * 16 / 256) << v;
  // 255 colours (a GIF with transparency): entry i = trunc(256 / 255 * i).
  std::vector<TRGB> pal255(255);
  TIEQuantizer q255(*img, pal255.data(), 255, 255);
  EXPECT_EQ(pal255[254].r, 254);
  EXPECT_EQ(q255.GetRGBIndex(rgb(255, 255, 255)), 254);
}

TEST(Quantizer, PaletteImageKeepsItsPalette) {
  TIEBitmap img(3, 1, ie8p);
  for (int i = 0; i < 256; ++i) img.SetPalette(i, rgb(i, 255 - i, i / 2));
  std::vector<TRGB> pal(4);
  TIEQuantizer q(img, pal.data(), 4, 4);
  EXPECT_EQ(q.Kind(), TIEQuantizer::qkPalette);
  EXPECT_EQ(pal[3], rgb(3, 252, 1));
  EXPECT_EQ(q.GetRGBIndex(rgb(5, 250, 2)), 5);
  EXPECT_EQ(q.GetRGBIndex(rgb(1, 2, 3)), img.PaletteLength()); // not in the palette
}

TEST(Quantizer, MethodChoice) {
  auto photo = wt::MakePhoto(120, 80);
  std::vector<TRGB> pal(256);
  struct Case {
    int alg, n;
    TIEQuantizer::TKind kind;
  } cases[] = {{-1, 16, TIEQuantizer::qkBoxSplit},  {-1, 127, TIEQuantizer::qkBoxSplit},
               {-1, 128, TIEQuantizer::qkNeuQuant}, {-1, 256, TIEQuantizer::qkNeuQuant},
               {0, 16, TIEQuantizer::qkNeuQuant},   {1, 256, TIEQuantizer::qkBoxSplit}};
  for (const Case& c : cases) {
    AlgorithmScope scope(c.alg);
    TIEQuantizer q(*photo, pal.data(), 256, c.n);
    EXPECT_EQ(q.Kind(), c.kind) << c.alg << " " << c.n;
    EXPECT_EQ(q.fMethod, c.kind == TIEQuantizer::qkBoxSplit ? 1 : 0);
  }
}

TEST(Quantizer, SamplingFactor) {
  struct Case {
    int64_t pixels;
    int quality, f;
  } cases[] = {{1000000, -1, 30}, {1999, -1, 1}, {2000, -1, 2}, {50000, -1, 6}, {150000, -1, 15},
               {10, 100, 1},      {10, 0, 30},   {10, 50, 15},  {10, 97, 1},    {10, 96, 2}};
  for (const Case& c : cases)
    EXPECT_EQ(TIEQuantizer::SamplingFactor(c.pixels, c.quality), c.f)
        << c.pixels << " " << c.quality;
}

// Three pixels, two neurons: traced through the fixed-point steps by hand. The second sample is won
// by neuron 0 although neuron 1 is nearer, because neuron 0's negative bias read as unsigned makes
// its biased distance hugely negative.
TEST(Quantizer, NeuQuantTwoNeuronsByHand) {
  AlgorithmScope scope(0);
  auto img = Row({rgb(0, 0, 0), rgb(255, 255, 255), rgb(0, 128, 128)});
  std::vector<TRGB> pal(2);
  TIEQuantizer q(*img, pal.data(), 2, 2);
  ASSERT_EQ(q.Kind(), TIEQuantizer::qkNeuQuant);
  EXPECT_EQ(pal[0], rgb(247, 247, 247));
  EXPECT_EQ(pal[1], rgb(8, 128, 128));
  EXPECT_EQ(q.GetRGBIndex(rgb(0, 0, 0)), 1);
  EXPECT_EQ(q.GetRGBIndex(rgb(255, 255, 255)), 0);
}

// Five pixels on the red axis at levels 0, 0, 1, 31 and 1: the first cut falls at level 3 (the
// scores from a = 3 to b = 19 tie, the first wins) and leaves a box of mean level 0.5, whose entry
// rounds half to even to 0; the second cut splits level 0 from level 1.
TEST(Quantizer, BoxSplitByHand) {
  AlgorithmScope scope(1);
  auto img = Row({rgb(0, 0, 0), rgb(0, 0, 0), rgb(8, 0, 0), rgb(255, 0, 0), rgb(12, 0, 0)});
  std::vector<TRGB> pal(3);
  {
    TIEQuantizer q(*img, pal.data(), 2, 2);
    ASSERT_EQ(q.Kind(), TIEQuantizer::qkBoxSplit);
    EXPECT_EQ(pal[0], rgb(0, 0, 0));
    EXPECT_EQ(pal[1], rgb(248, 0, 0));
    EXPECT_EQ(q.GetRGBIndex(rgb(8, 0, 0)), 0);
    EXPECT_EQ(q.GetRGBIndex(rgb(250, 7, 7)), 1);
    EXPECT_EQ(q.GetRGBIndex(rgb(128, 0, 0)), 0); // a cell outside every box
  }
  TIEQuantizer q3(*img, pal.data(), 3, 3);
  ASSERT_EQ(q3.Kind(), TIEQuantizer::qkBoxSplit);
  EXPECT_EQ(pal[0], rgb(0, 0, 0));
  EXPECT_EQ(pal[1], rgb(248, 0, 0));
  EXPECT_EQ(pal[2], rgb(8, 0, 0));
  EXPECT_EQ(q3.GetRGBIndex(rgb(8, 0, 0)), 2);
}

// On a photograph both methods give palettes whose lookups stay close to the pixels, each pixel
// maps to an entry in range, and the row lookup agrees with the single one.
TEST(Quantizer, PhotographQuality) {
  auto photo = wt::MakePhoto(200, 150, 7);
  for (int alg : {0, 1}) {
    AlgorithmScope scope(alg);
    for (int n : {16, 256}) {
      std::vector<TRGB> pal(static_cast<size_t>(n));
      TIEQuantizer q(*photo, pal.data(), n, n);
      double err = 0;
      std::vector<uint8_t> idx(200);
      for (int y = 0; y < 150; ++y) {
        const TRGB* p = reinterpret_cast<const TRGB*>(photo->GetScanLine(y));
        q.GetRGBIndexRow(p, idx.data(), 200);
        for (int x = 0; x < 200; ++x) {
          const int i = q.GetRGBIndex(p[x]);
          ASSERT_EQ(i, idx[size_t(x)]);
          ASSERT_LT(i, n);
          const TRGB c = pal[size_t(i)];
          err += std::abs(c.r - p[x].r) + std::abs(c.g - p[x].g) + std::abs(c.b - p[x].b);
        }
      }
      err /= 200.0 * 150 * 3;
      EXPECT_LT(err, n == 16 ? 20.0 : 8.0) << "method " << alg << " colours " << n;
    }
  }
}

// Large images answer NeuQuant row lookups from a colour cache: the answers equal fresh searches.
TEST(Quantizer, CachedRowLookupOfLargeImages) {
  AlgorithmScope scope(0);
  auto photo = wt::MakePhoto(1100, 960, 3);
  std::vector<TRGB> pal(256);
  TIEQuantizer q(*photo, pal.data(), 256, 256);
  ASSERT_EQ(q.Kind(), TIEQuantizer::qkNeuQuant);
  std::vector<uint8_t> idx(1100);
  for (int pass = 0; pass < 2; ++pass) // the second pass reads the cache
    for (int y = 0; y < 960; y += 97) {
      const TRGB* p = reinterpret_cast<const TRGB*>(photo->GetScanLine(y));
      q.GetRGBIndexRow(p, idx.data(), 1100);
      for (int x = 0; x < 1100; ++x)
        ASSERT_EQ(idx[size_t(x)], q.GetRGBIndex(p[x])) << x << "," << y;
    }
}

// A 48-bit colour image is quantized through its 24-bit colours instead of mapping to index 0.
TEST(Quantizer, DeepColourImageIsQuantized) {
  TIEBitmap img(2, 1, ie48RGB);
  img.Pixels_ie48RGB(0, 0) = TRGB48{0xFF00, 0x1000, 0x2000};
  img.Pixels_ie48RGB(1, 0) = TRGB48{0x0100, 0x8000, 0x4000};
  std::vector<TRGB> pal(16);
  TIEQuantizer q(img, pal.data(), 16, 16);
  EXPECT_EQ(q.Kind(), TIEQuantizer::qkExact);
  EXPECT_EQ(pal[0], rgb(0xFF, 0x10, 0x20));
  EXPECT_EQ(pal[1], rgb(0x01, 0x80, 0x40));
  EXPECT_EQ(q.GetRGBIndex(rgb(0x01, 0x80, 0x40)), 1);
}

TEST(Quantizer, ConversionToPaletteImage) {
  auto src = wt::MakeKColors(40, 30, 50);
  TIEBitmap dst(40, 30, ie8p);
  IEQuantizeToPalette(*src, dst, 256);
  EXPECT_EQ(dst.PaletteUsed(), 50);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x)
      ASSERT_EQ(dst.GetPalette(dst.Pixels_ie8(x, y)), src->Pixels_ie24RGB(x, y));
  // The image buffer's own conversion goes through the same quantizer.
  TIEBitmap conv;
  conv.Assign(src.get());
  conv.SetPixelFormat(ie8p);
  ASSERT_EQ(conv.PixelFormat(), ie8p);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) ASSERT_EQ(conv.GetPixels(x, y), src->Pixels_ie24RGB(x, y));
}

TEST(Quantizer, NearestColour) {
  const TRGB pal[] = {rgb(0, 0, 0), rgb(10, 10, 10), rgb(10, 10, 10), rgb(200, 0, 0)};
  EXPECT_EQ(GetSimilColor(pal, 4, rgb(9, 9, 12)), 1); // first of equal entries
  EXPECT_EQ(GetSimilColor(pal, 4, rgb(150, 0, 0)), 3);
  EXPECT_EQ(GetSimilColor(pal, 3, rgb(150, 0, 0)), 0);
}

} // namespace
