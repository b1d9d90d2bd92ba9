// The GIF writer: header bytes, palettes, transparency, LZW code stream, interlaced order,
// comments, progress aborts, and round trips through giflib and ImageMagick.
#include <gtest/gtest.h>

#include <sstream>

#include "writers/giffilter.h"
#include "writertest.h"

namespace {

wt::Saved SaveGIF(TIEBitmap& b, TIOParams& p) {
  return wt::Save([&](TStream& s, TProgressRec& pr) { WriteGIFStream(s, b, p, pr); });
}

// Offsets of the parts of a file with a 2^b table.
struct Layout {
  size_t table = 13, gce, desc, data;
  explicit Layout(int b) : gce(13 + 3 * (size_t(1) << b)), desc(gce + 8), data(desc + 10) {}
};

// A small LZW decoder for checking the code stream (sub-blocks joined).
std::vector<uint8_t> DecodeLZW(const std::vector<uint8_t>& f, size_t pos,
                               size_t* clears = nullptr) {
  const int m = f.at(pos++);
  std::vector<uint8_t> bytes;
  for (;;) {
    const size_t n = f.at(pos++);
    if (!n) break;
    bytes.insert(bytes.end(), f.begin() + int64_t(pos), f.begin() + int64_t(pos + n));
    pos += n;
  }
  const int clear = 1 << m, eoi = clear + 1;
  std::vector<std::vector<uint8_t>> dict;
  int width = m + 1;
  size_t bit = 0;
  std::vector<uint8_t> out, prev;
  auto reset = [&] {
    dict.assign(size_t(clear + 2), {});
    for (int i = 0; i < clear; ++i) dict[size_t(i)] = {uint8_t(i)};
    width = m + 1;
    prev.clear();
  };
  reset();
  for (;;) {
    int code = 0;
    for (int i = 0; i < width; ++i, ++bit) code |= ((bytes.at(bit / 8) >> (bit % 8)) & 1) << i;
    if (code == clear) {
      if (clears) ++*clears;
      reset();
      continue;
    }
    if (code == eoi) break;
    std::vector<uint8_t> entry;
    if (code < int(dict.size()))
      entry = dict[size_t(code)];
    else {
      entry = prev;
      entry.push_back(prev.at(0));
    }
    out.insert(out.end(), entry.begin(), entry.end());
    if (!prev.empty() && dict.size() < 4096) {
      auto e = prev;
      e.push_back(entry[0]);
      dict.push_back(e);
    }
    prev = entry;
    if (int(dict.size()) == (1 << width) && width < 12) ++width;
  }
  return out;
}

TEST(GIFWriter, DefaultHeaderBytes) {
  auto img = wt::MakePhoto(40, 30);
  TIOParams p;
  const auto b = SaveGIF(*img, p).Bytes;
  const Layout L(8);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 6), "GIF89a");
  EXPECT_EQ(wt::LE16(b, 6), 40u);
  EXPECT_EQ(wt::LE16(b, 8), 30u);
  EXPECT_EQ(b[10], 0xF7);
  EXPECT_EQ(b[12], 0);
  EXPECT_EQ((std::vector<uint8_t>(b.begin() + int64_t(L.gce), b.begin() + int64_t(L.gce) + 8)),
            (std::vector<uint8_t>{0x21, 0xF9, 4, 0x08, 0, 0, b[L.gce + 6], 0}));
  EXPECT_EQ(b[L.desc], 0x2C);
  EXPECT_EQ(b[L.desc + 9], 0);
  EXPECT_EQ(b[L.data], 8);
  // No comments: the trailer follows the image data's sub-blocks (no empty comment extension).
  size_t end = L.data + 1;
  while (end < b.size() && b[end] != 0) end += size_t(b[end]) + 1;
  EXPECT_EQ(end + 2, b.size());
  EXPECT_EQ(b.back(), 0x3B);
  // giflib's dump walks the whole file (an empty comment extension made it fail).
  if (tktest::HaveProgram("giftext")) {
    tktest::TempDir dir;
    const std::string path = wt::WriteTemp(dir, "d.gif", b);
    std::string out;
    EXPECT_EQ(tktest::RunCommand("giftext '" + path + "' 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("terminated normally"), std::string::npos) << out;
  }
}

TEST(GIFWriter, TwoColoursAreBlackAndWhite) {
  auto img = wt::Make24(
      5, 2, [](int x, int) { return x % 2 ? CreateRGB(255, 0, 0) : CreateRGB(0, 0, 255); });
  TIOParams p;
  p.BitsPerSample = 1;
  const auto b = SaveGIF(*img, p).Bytes;
  EXPECT_EQ(b[10], 0x80);
  EXPECT_EQ((std::vector<uint8_t>(b.begin() + 13, b.begin() + 19)),
            (std::vector<uint8_t>{0, 0, 0, 255, 255, 255}));
  const Layout L(1);
  EXPECT_EQ(b[L.data], 2); // minimum code size of a one-bit image
  // Blue (darker) is index 0, red index 1.
  EXPECT_EQ(DecodeLZW(b, L.data), (std::vector<uint8_t>{0, 1, 0, 1, 0, 0, 1, 0, 1, 0}));
}

TEST(GIFWriter, AlphaMakesTheLastIndexTransparent) {
  auto img = wt::MakeKColors(10, 4, 30);
  for (int x = 0; x < 10; ++x) img->SetAlpha(x, 2, x < 5 ? 0 : 254);
  img->SetAlpha(3, 0, 255);
  TIOParams p;
  const auto b = SaveGIF(*img, p).Bytes;
  EXPECT_TRUE(p.GIF_FlagTranspColor);
  const Layout L(8);
  EXPECT_EQ(b[L.gce + 3], 0x09);
  EXPECT_EQ(b[L.gce + 6], 255);
  EXPECT_EQ(b[13 + 3 * 255], 0);
  const auto idx = DecodeLZW(b, L.data);
  ASSERT_EQ(idx.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    if (i / 10 == 2) {
      ASSERT_EQ(idx[size_t(i)], 255) << i;
    } else {
      ASSERT_LT(idx[size_t(i)], 30) << i;
      const TRGB c = img->Pixels_ie24RGB(i % 10, i / 10);
      const size_t e = 13 + 3 * size_t(idx[size_t(i)]);
      ASSERT_EQ((std::vector<uint8_t>{b[e], b[e + 1], b[e + 2]}),
                (std::vector<uint8_t>{c.r, c.g, c.b}))
          << i;
    }
  }
}

TEST(GIFWriter, ThreePixelCodeStream) {
  auto img = wt::Make24(3, 1, [](int x, int) { return CreateRGB(uint8_t(x), 0, 0); });
  TIOParams p;
  const auto b = SaveGIF(*img, p).Bytes;
  const Layout L(8);
  // Codes (9 bits each): Clear 256, 0, 1, 2, End 257.
  EXPECT_EQ((std::vector<uint8_t>(b.begin() + int64_t(L.data), b.begin() + int64_t(L.data) + 10)),
            (std::vector<uint8_t>{8, 6, 0x00, 0x01, 0x04, 0x10, 0x10, 0x10, 0x00, 0x3B}));
}

TEST(GIFWriter, InterlacedRowOrder) {
  std::vector<uint8_t> idx(10 * 3);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 3; ++x) idx[size_t(y) * 3 + size_t(x)] = uint8_t(y * 3 + x);
  std::vector<uint8_t> inter, straight;
  IEGIFEncodeLZW(idx.data(), 3, 10, true, 8, inter);
  const int order[] = {0, 8, 4, 2, 6, 1, 3, 5, 7, 9};
  std::vector<uint8_t> reordered;
  for (int y : order)
    reordered.insert(reordered.end(), idx.begin() + y * 3, idx.begin() + y * 3 + 3);
  IEGIFEncodeLZW(reordered.data(), 3, 10, false, 8, straight);
  EXPECT_EQ(inter, straight);
  EXPECT_EQ(DecodeLZW(inter, 0), reordered);
}

// Long random data fills the 4096-code table: the coder emits Clear codes and stays decodable.
TEST(GIFWriter, CodeTableResets) {
  std::vector<uint8_t> idx(300000);
  uint32_t s = 5;
  for (auto& v : idx) {
    s = s * 1103515245u + 12345u;
    v = uint8_t(s >> 24);
  }
  std::vector<uint8_t> out;
  IEGIFEncodeLZW(idx.data(), 600, 500, false, 8, out);
  size_t clears = 0;
  EXPECT_EQ(DecodeLZW(out, 0, &clears), idx);
  EXPECT_GT(clears, 10u);
  // Every sub-block but the last holds 254 bytes.
  EXPECT_EQ(out[1], 254);
  EXPECT_EQ(out[1 + 255], 254);
}

TEST(GIFWriter, CommentsAndOptions) {
  auto img = wt::MakeKColors(6, 2, 5);
  TIOParams p;
  p.GIF_Comments = {"hello", std::string(300, 'x'), ""};
  p.GIF_Interlaced = true;
  p.GIF_DelayTime = 250;
  p.GIF_XPos = 7;
  p.GIF_Action = ioGIF_RestorePrev;
  p.BitsPerSample = 4;
  const auto b = SaveGIF(*img, p).Bytes;
  const Layout L(4);
  EXPECT_EQ(b[10], 0x80 + 3 * 16 + 3);
  EXPECT_EQ(b[L.gce + 3], 3 * 4);
  EXPECT_EQ(wt::LE16(b, L.gce + 4), 250u);
  EXPECT_EQ(wt::LE16(b, L.desc + 1), 7u);
  EXPECT_EQ(b[L.desc + 9], 0x40);
  // The comment extension: "hello", then 300 characters in sub-blocks of 255 and 45.
  const size_t tail = 2 + 1 + 5 + 1 + 255 + 1 + 45 + 1 + 1;
  ASSERT_GT(b.size(), tail);
  const size_t c = b.size() - tail;
  EXPECT_EQ(b[c], 0x21);
  EXPECT_EQ(b[c + 1], 0xFE);
  EXPECT_EQ(b[c + 2], 5);
  EXPECT_EQ(b[c + 8], 255);
  EXPECT_EQ(b[c + 8 + 256], 45);
  EXPECT_EQ(b[b.size() - 2], 0);
  EXPECT_EQ(b.back(), 0x3B);
  // giflib reads the whole comment (ImageMagick skips comments that follow the image).
  if (tktest::HaveProgram("giftext")) {
    tktest::TempDir dir;
    const std::string path = wt::WriteTemp(dir, "c.gif", b);
    std::string out;
    ASSERT_EQ(tktest::RunCommand("giftext '" + path + "' 2>&1", &out), 0);
    // The dump lines after the comment heading end with the text, 16 characters a line: the
    // sub-blocks of both comments read as one text.
    std::istringstream is(out.substr(out.find("comment")));
    std::string line, text;
    std::getline(is, line);
    while (std::getline(is, line))
      if (line.size() > 6 && line[5] == ':') {
        std::istringstream ls(line);
        std::string tok, last;
        while (ls >> tok) last = tok;
        text += last;
      }
    // (giftext leaves out a last line shorter than 16 characters.)
    EXPECT_EQ(text, ("hello" + std::string(300, 'x')).substr(0, 304));
    EXPECT_NE(out.find("terminated normally"), std::string::npos);
  }
}

// A palette image whose indices do not fit the requested table is re-quantized from its colours.
TEST(GIFWriter, PaletteImageWithTooManyIndices) {
  TIEBitmap img(8, 2, ie8p);
  for (int i = 0; i < 256; ++i) img.SetPalette(i, CreateRGB(uint8_t(i), uint8_t(i * 3), 9));
  for (int x = 0; x < 8; ++x) {
    img.Pixels_ie8(x, 0) = uint8_t(x % 2 ? 40 : 1);
    img.Pixels_ie8(x, 1) = 2;
  }
  TIOParams p;
  p.BitsPerSample = 2;
  const auto b = SaveGIF(img, p).Bytes;
  const auto idx = DecodeLZW(b, Layout(2).data);
  for (int i = 0; i < 16; ++i) {
    ASSERT_LT(idx[size_t(i)], 4);
    const TRGB c = img.GetPixels(i % 8, i / 8);
    const size_t e = 13 + 3 * size_t(idx[size_t(i)]);
    ASSERT_EQ((std::vector<uint8_t>{b[e], b[e + 1], b[e + 2]}),
              (std::vector<uint8_t>{c.r, c.g, c.b}))
        << i;
  }
  // Indices that fit are written as they are.
  for (int x = 0; x < 8; ++x) img.Pixels_ie8(x, 0) = 3;
  const auto b2 = SaveGIF(img, p).Bytes;
  EXPECT_EQ(DecodeLZW(b2, Layout(2).data)[0], 3);
}

TEST(GIFWriter, ProgressAborts) {
  auto img = wt::MakePhoto(20, 10);
  for (int stopAt : {1, 2, 3}) {
    TIOParams p;
    bool abort = false;
    TProgressRec pr;
    pr.Aborting = &abort;
    int calls = 0;
    pr.OnProgress = [&](void*, int) {
      if (++calls == stopAt) abort = true;
    };
    TMemoryStream ms;
    WriteGIFStream(ms, *img, p, pr);
    EXPECT_TRUE(abort);
    const int64_t expected[] = {0, 0, int64_t(Layout(8).data)}; // aborts at 0, 30 and 70
    EXPECT_EQ(ms.Size(), expected[stopAt - 1]) << stopAt;
  }
}

// giflib and ImageMagick decode our files to the source pixels.
TEST(GIFWriter, IndependentReadersReadOurFiles) {
  tktest::TempDir dir;
  auto c200 = wt::MakeKColors(61, 37, 200);
  auto c16 = wt::MakeKColors(31, 19, 16);
  auto c2 = wt::MakeKColors(13, 9, 2);
  auto flat = wt::Make24(300, 200, [](int x, int y) {
    return CreateRGB(uint8_t(x / 50 * 40), uint8_t(y / 40 * 50), 3);
  });
  TIEBitmap bits(35, 7, ie1g);
  bits.CopyAndConvertFormat(*wt::MakePhoto(35, 7));
  struct Case {
    const char* name;
    TIEBitmap* img;
    int bps;
    bool interlaced;
  } cases[] = {
      {"8", c200.get(), 8, false},    {"8-interlaced", c200.get(), 8, true},
      {"4", c16.get(), 4, false},     {"1", c2.get(), 1, true},
      {"bits", &bits, 1, false},      {"bits-as-8", &bits, 8, false},
      {"flat", flat.get(), 8, false},
  };
  const bool gif2rgb = tktest::HaveProgram("gif2rgb");
  for (const Case& c : cases) {
    TIOParams p;
    p.BitsPerSample = c.bps;
    p.GIF_Interlaced = c.interlaced;
    const auto bytes = SaveGIF(*c.img, p).Bytes;
    const std::string path = wt::WriteTemp(dir, std::string(c.name) + ".gif", bytes);
    // Expected: the source, except that a one-bit image of two colours is written black and white.
    auto expect = wt::RGBOf(*c.img);
    if (c.bps == 1 && c.img->PixelFormat() != ie1g) {
      // The darker of the two colours is black, the other white.
      int darkest = 1 << 30;
      for (size_t i = 0; i < expect.size(); i += 3)
        darkest = std::min(darkest, expect[i] * 21 + expect[i + 1] * 71 + expect[i + 2] * 8);
      for (size_t i = 0; i < expect.size(); i += 3) {
        const uint8_t v =
            expect[i] * 21 + expect[i + 1] * 71 + expect[i + 2] * 8 == darkest ? 0 : 255;
        expect[i] = expect[i + 1] = expect[i + 2] = v;
      }
    }
    if (wt::HaveIM()) {
      wt::Decoded d;
      ASSERT_TRUE(wt::DecodeIM(path, d)) << c.name;
      ASSERT_EQ(d.Width, c.img->Width());
      EXPECT_EQ(d.Pixels, expect) << c.name << " (ImageMagick)";
    }
    if (gif2rgb) {
      const std::string rgb = dir.File(std::string(c.name) + ".rgb");
      ASSERT_EQ(tktest::RunCommand("gif2rgb -1 -o '" + rgb + "' '" + path + "' >/dev/null 2>&1"), 0)
          << c.name;
      EXPECT_EQ(tktest::ReadFileBytes(rgb), expect) << c.name << " (giflib)";
    }
  }
}

} // namespace
