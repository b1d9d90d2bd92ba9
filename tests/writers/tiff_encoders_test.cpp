// The TIFF row encoders: exact bit patterns for the documented examples, and round trips of
// larger inputs through libtiff's own decoders.
#include <gtest/gtest.h>

#include <random>

#include "writers/tifccitt.h"
#include "writers/tifflzw.h"
#include "writertest.h"

namespace {

// Renders the first nbits of b as '0'/'1' characters, most significant bit of each byte first, so
// bit i comes from byte i/8 shifted by 7 - i%8; at() throws if nbits reaches past the buffer.
std::string Bits(const std::vector<uint8_t>& b, size_t nbits) {
  std::string s;
  for (size_t i = 0; i < nbits; ++i) s += ((b.at(i / 8) >> (7 - i % 8)) & 1) ? '1' : '0';
  return s;
}

std::vector<uint8_t> PackBitsOf(const std::vector<uint8_t>& in) {
  TMemoryStream s;
  bool abort = false;
  // The encoder reports a failed write through the abort flag (see ShortWriteSetsTheAbortFlag), so
  // a clean run must leave it false.
  TIFFPackBitsCompress(in.data(), int(in.size()), s, &abort);
  EXPECT_FALSE(abort);
  return s.Data();
}

std::vector<uint8_t> LZWOf(const std::vector<std::vector<uint8_t>>& rows) {
  TMemoryStream s;
  TTIFFLZWStatePtr st;
  bool abort = false;
  for (const auto& r : rows) TIFFLZWCompress(r.data(), int(r.size()), s, st, &abort);
  // The call with no data ends the stream; after it the state pointer is expected to have been
  // released, which EXPECT_FALSE(st) checks.
  TIFFLZWCompress(nullptr, 0, s, st, &abort);
  EXPECT_FALSE(st);
  EXPECT_FALSE(abort);
  return s.Data();
}

// Reads the code stream with the TIFF (early change) width rule; returns codes and their widths.
struct Code {
  int code, width;
};
std::vector<Code> LZWCodes(const std::vector<uint8_t>& d) {
  std::vector<Code> out;
  size_t bit = 0;
  int width = 9, next = 258;
  bool first = true;
  // Stops when fewer than width bits remain, so the zero padding of the last byte is never read as
  // a code.
  while (bit + size_t(width) <= d.size() * 8) {
    int c = 0;
    for (int i = 0; i < width; ++i, ++bit) c = (c << 1) | ((d[bit / 8] >> (7 - bit % 8)) & 1);
    out.push_back({c, width});
    // Code 257 is end-of-information; nothing after it is decoded.
    if (c == 257) break;
    if (c == 256) {
      width = 9;
      next = 258;
      first = true;
      continue;
    }
    // The first code after a Clear adds no table entry, so next only starts counting from the
    // second code.
    if (!first) ++next;
    first = false;
    // Widening happens one code early: next + 1 >= 512 is true once next reaches 511, which
    // happens at the 254th code after the Clear, so the 255th is read at 10 bits; width stops
    // growing at 12.
    if (next + 1 >= (1 << width) && width < 12) ++width;
  }
  return out;
}

TEST(TiffPackBits, DocumentedExamples) {
  struct Case {
    std::vector<uint8_t> in, out;
  } cases[] = {
      {{0xAA, 0xAA, 0xAA, 0xBB}, {0x03, 0xAA, 0xAA, 0xAA, 0xBB}},
      {{0xAA, 0xAA, 0xAA, 0xAA, 0xBB}, {0xFD, 0xAA, 0x00, 0xBB}},
      {{0x01}, {0x00, 0x01}},
  };
  // In the second case the four equal bytes become header 0xFD (-3, a run of 1 - (-3) = 4)
  // followed by one literal byte (header 0x00).
  for (const auto& c : cases) EXPECT_EQ(PackBitsOf(c.in), c.out);
}

TEST(TiffPackBits, LongRunsAndLiteralsNeverUseMinus128AndDecodeWithLibtiff) {
  std::vector<uint8_t> row;
  std::mt19937 rng(7);
  row.insert(row.end(), 300, 0x11);                            // runs longer than 128
  for (int i = 0; i < 300; ++i) row.push_back(uint8_t(rng())); // literal longer than 128
  row.insert(row.end(), {5, 5, 6, 6, 6, 7});
  std::vector<uint8_t> enc = PackBitsOf(row);
  // A header h >= 0 is followed by h + 1 literal bytes, so the walk skips h + 2; a negative header
  // is followed by one repeated byte, so it skips 2.
  for (size_t i = 0; i < enc.size();) { // walk the headers
    int8_t h = int8_t(enc[i]);
    ASSERT_NE(h, -128);
    i += h >= 0 ? size_t(h) + 2 : 2;
  }
  tktest::TempDir dir;
  auto img = wt::DecodeRawStrip(dir.File("pb.tif"), enc, uint32_t(row.size()), 1,
                                COMPRESSION_PACKBITS, 8, 1, PHOTOMETRIC_MINISBLACK);
  ASSERT_TRUE(img.ok) << img.error;
  EXPECT_EQ(img.data, row);
}

TEST(TiffLZW, StreamStartsWithClearEndsWithEOIAndWidensOneCodeEarly) {
  // Every byte after the first adds one table entry, so one code is written per byte.
  std::vector<uint8_t> row;
  // Bytes 0..255 are all new, and the tail (3i mod 256) keeps producing pairs not yet in the
  // table.
  for (int i = 0; i < 300; ++i) row.push_back(uint8_t(i < 256 ? i : (3 * i) % 256));
  std::vector<uint8_t> enc = LZWOf({row});
  auto codes = LZWCodes(enc);
  ASSERT_GE(codes.size(), 300u);
  EXPECT_EQ(codes.front().code, 256);
  EXPECT_EQ(codes.front().width, 9);
  EXPECT_EQ(codes.back().code, 257);
  // Code k (1-based after the Clear) is written while the next free code is 257 + k; the code
  // written while it was 511 is the 254th, and the one after it is the first 10-bit code.
  EXPECT_EQ(codes[254].width, 9);
  EXPECT_EQ(codes[255].width, 10);
  // Zero padding after the end-of-information code.
  size_t used = 0;
  for (auto& c : codes) used += size_t(c.width);
  // The stream must end on the first byte boundary after the last code; for example 2730 bits of
  // codes give (2730 + 7) / 8 = 342 bytes.
  EXPECT_EQ(enc.size(), (used + 7) / 8);
  if (used % 8) {
    // With used % 8 = 2, the mask is (1 << 6) - 1 = 0x3F, the six unused low bits of the last
    // byte.
    EXPECT_EQ(enc.back() & ((1 << (8 - used % 8)) - 1), 0);
  }
}

TEST(TiffLZW, TableResetWritesA12BitClearAndLibtiffDecodesAllRows) {
  std::mt19937 rng(3);
  std::vector<std::vector<uint8_t>> rows;
  std::vector<uint8_t> all;
  for (int y = 0; y < 40; ++y) {
    std::vector<uint8_t> r(1000);
    // Every third row draws from only 23 values and the others from a wider range; forty rows of
    // 1000 bytes are enough data that the test expects at least one table reset.
    for (auto& b : r) b = uint8_t(rng() % 23 + (y % 3 == 0 ? 0 : rng() % 200));
    all.insert(all.end(), r.begin(), r.end());
    rows.push_back(std::move(r));
  }
  std::vector<uint8_t> enc = LZWOf(rows);
  auto codes = LZWCodes(enc);
  int clears12 = 0;
  // Starts at 1 so the Clear that opens the stream, which is written at 9 bits, is not counted.
  for (size_t i = 1; i < codes.size(); ++i)
    if (codes[i].code == 256) {
      EXPECT_EQ(codes[i].width, 12);
      // After a reset the decoder width returns to 9, so the code right after the Clear must be
      // read at 9 bits.
      EXPECT_EQ(codes[i + 1].width, 9);
      ++clears12;
    }
  EXPECT_GE(clears12, 1);
  tktest::TempDir dir;
  auto img = wt::DecodeRawStrip(dir.File("lzw.tif"), enc, 1000, 40, COMPRESSION_LZW, 8, 1,
                                PHOTOMETRIC_MINISBLACK);
  ASSERT_TRUE(img.ok) << img.error;
  EXPECT_EQ(img.data, all);
}

TEST(TiffCCITT, ModifiedHuffmanExamples) {
  struct Case {
    const char* name;
    int width;
    std::vector<uint8_t> row;
    std::string bits;
  } cases[] = {
      {"all white 1728", 1728, std::vector<uint8_t>(216, 0),
       "010011011"
       "00110101"
       "0000000"},
      {"3000 white", 3000, std::vector<uint8_t>(375, 0),
       "000000011111"
       "00110111"
       "01011001"
       "0000"},
      {"first pixel black",
       8,
       {0x80},
       "00110101"
       "010"
       "1111"
       "0"},
  };
  for (const auto& c : cases) {
    TMemoryStream s;
    bool abort = false;
    CCITTHuffmanPutLine(c.row.data(), c.width, s, 1, &abort);
    // The expected bit strings include the zero padding up to the byte boundary (24, 32 and 16
    // bits), so the output length must match them exactly.
    ASSERT_EQ(s.Data().size() * 8, c.bits.size()) << c.name;
    EXPECT_EQ(Bits(s.Data(), c.bits.size()), c.bits) << c.name;
    // Fill order 2 gives the bit-reversed bytes.
    TMemoryStream s2;
    CCITTHuffmanPutLine(c.row.data(), c.width, s2, 2, &abort);
    ASSERT_EQ(s2.Data().size(), s.Data().size());
    for (size_t i = 0; i < s.Data().size(); ++i) {
      uint8_t a = s.Data()[i], r = 0;
      // Moves bit k to bit 7 - k, e.g. 0x01 becomes 0x80.
      for (int k = 0; k < 8; ++k) r = uint8_t(r | (((a >> k) & 1) << (7 - k)));
      EXPECT_EQ(s2.Data()[i], r) << c.name;
    }
  }
}

// Random one-bit images with runs of every length class, coded with each CCITT scheme and both
// fill orders, decoded by libtiff.
TEST(TiffCCITT, AllSchemesRoundTripThroughLibtiff) {
  struct Scheme {
    const char* name;
    uint16_t comp;
    uint32_t g3opts;
  } schemes[] = {{"MH", COMPRESSION_CCITTRLE, 0},
                 {"G3-1D", COMPRESSION_CCITTFAX3, 0},
                 {"G3-2D", COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING},
                 {"G4", COMPRESSION_CCITTFAX4, 0}};
  tktest::TempDir dir;
  std::mt19937 rng(11);
  // The widths fall below, on and just past byte boundaries, and include lines longer than 2560
  // pixels.
  for (int width : {1, 7, 8, 33, 1728, 3001}) {
    const int h = 24, rb = (width + 7) / 8;
    std::vector<uint8_t> img(size_t(rb) * h, 0);
    for (int y = 0; y < h; ++y) {
      uint8_t* r = &img[size_t(y) * rb];
      int x = 0;
      // The colour of the first run is random, so some rows begin with black pixels.
      bool black = rng() % 2;
      while (x < width) {
        // Row classes by y % 4: runs of up to 3000, up to 70 and up to 5 pixels, covering short,
        // medium and long run lengths.
        int len = (y % 4 == 0)   ? int(rng() % 3000) + 1
                  : (y % 4 == 1) ? int(rng() % 70) + 1
                                 : int(rng() % 5) + 1;
        if (y % 6 == 5 && x == 0) len = width; // whole rows of one colour
        for (int k = 0; k < len && x < width; ++k, ++x)
          if (black) r[x / 8] |= uint8_t(0x80 >> (x % 8));
        black = !black;
      }
      // Rows with y % 3 == 2 repeat the row above, so the two-dimensional coders meet lines
      // identical to their reference line.
      if (y % 3 == 2 && y > 0) std::memcpy(r, r - rb, size_t(rb)); // identical to the reference
    }
    for (const auto& sc : schemes)
      for (int fo : {1, 2}) {
        TMemoryStream s;
        bool abort = false;
        // pb, pbyte and ref carry state from one row call to the next and into the closing call;
        // the test expects pb back at 0 and ref empty once the stream is closed.
        int pb = 0;
        uint8_t pbyte = 0;
        std::vector<uint8_t> ref;
        for (int y = 0; y < h; ++y) {
          const uint8_t* r = &img[size_t(y) * rb];
          if (sc.comp == COMPRESSION_CCITTRLE)
            CCITTHuffmanPutLine(r, width, s, fo, &abort);
          else if (sc.comp == COMPRESSION_CCITTFAX4)
            CCITTHuffmanPutLineG4(r, width, s, fo, &abort, ref, pb, pbyte);
          else if (sc.g3opts)
            CCITTHuffmanPutLineG32D(r, width, s, fo, &abort, ref, pb, pbyte);
          else
            CCITTHuffmanPutLineG3(r, width, s, true, fo, &abort, pb, pbyte);
        }
        // The G3 and G4 coders take a closing call with no row data; MH gets none here.
        if (sc.comp == COMPRESSION_CCITTFAX4)
          CCITTHuffmanPutLineG4(nullptr, width, s, fo, &abort, ref, pb, pbyte);
        else if (sc.comp == COMPRESSION_CCITTFAX3 && sc.g3opts)
          CCITTHuffmanPutLineG32D(nullptr, width, s, fo, &abort, ref, pb, pbyte);
        else if (sc.comp == COMPRESSION_CCITTFAX3)
          CCITTHuffmanPutLineG3(nullptr, 0, s, true, fo, &abort, pb, pbyte);
        EXPECT_EQ(pb, 0);
        EXPECT_TRUE(ref.empty());
        // The fill order and Group 3 options are stored in the directory so libtiff decodes the
        // strip under the same settings as the encoder.
        auto out = wt::DecodeRawStrip(dir.File("f.tif"), s.Data(), uint32_t(width), h, sc.comp, 1,
                                      1, PHOTOMETRIC_MINISWHITE, uint16_t(fo), sc.g3opts);
        ASSERT_TRUE(out.ok) << sc.name << " width " << width << " fill " << fo << ": " << out.error;
        EXPECT_EQ(out.data, img) << sc.name << " width " << width << " fill " << fo;
      }
  }
}

// A 0x5A row alternates pairs of white and black pixels, so its coded form is far longer than the
// limited stream accepts, and the encoder is expected to raise the abort flag when the write falls
// short.
TEST(TiffCCITT, ShortWriteSetsTheAbortFlag) {
  TLimitedStream s(2);
  bool abort = false;
  std::vector<uint8_t> row(216, 0x5A);
  CCITTHuffmanPutLine(row.data(), 1728, s, 1, &abort);
  EXPECT_TRUE(abort);
  bool abort2 = false;
  TLimitedStream s2(1);
  TIFFPackBitsCompress(row.data(), 216, s2, &abort2);
  EXPECT_TRUE(abort2);
}

} // namespace
