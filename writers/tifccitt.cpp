/*
 * Encodes rows of one-bit pixels with the CCITT run-length codes: standalone modified Huffman
 * rows, Group 3 one-dimensional rows with optional EOLs, Group 3 two-dimensional rows, and Group
 * 4. Each entry seeds a TBitOut with the caller's pending bits and encodes one row. It then writes
 * the whole bytes and returns the leftover partial byte through PendingBits and PendingByte, so
 * one strip's rows must share that state across calls. The two-dimensional entries also keep the
 * previous row in RefRow, and a null Row ends the stream.
 */
#include "writers/tifccitt.h"

#include <algorithm>
#include <cstring>

namespace {

// A code sits right-aligned in its low Len bits and is sent most significant bit first.
struct TCode {
  uint16_t Code;
  uint8_t Len;
};

// Terminating codes, runs 0 to 63.
const TCode kWhiteTerm[64] = {
    {0x35, 8}, {0x07, 6}, {0x07, 4}, {0x08, 4}, {0x0B, 4}, {0x0C, 4}, {0x0E, 4}, {0x0F, 4},
    {0x13, 5}, {0x14, 5}, {0x07, 5}, {0x08, 5}, {0x08, 6}, {0x03, 6}, {0x34, 6}, {0x35, 6},
    {0x2A, 6}, {0x2B, 6}, {0x27, 7}, {0x0C, 7}, {0x08, 7}, {0x17, 7}, {0x03, 7}, {0x04, 7},
    {0x28, 7}, {0x2B, 7}, {0x13, 7}, {0x24, 7}, {0x18, 7}, {0x02, 8}, {0x03, 8}, {0x1A, 8},
    {0x1B, 8}, {0x12, 8}, {0x13, 8}, {0x14, 8}, {0x15, 8}, {0x16, 8}, {0x17, 8}, {0x28, 8},
    {0x29, 8}, {0x2A, 8}, {0x2B, 8}, {0x2C, 8}, {0x2D, 8}, {0x04, 8}, {0x05, 8}, {0x0A, 8},
    {0x0B, 8}, {0x52, 8}, {0x53, 8}, {0x54, 8}, {0x55, 8}, {0x24, 8}, {0x25, 8}, {0x58, 8},
    {0x59, 8}, {0x5A, 8}, {0x5B, 8}, {0x4A, 8}, {0x4B, 8}, {0x32, 8}, {0x33, 8}, {0x34, 8},
};
const TCode kBlackTerm[64] = {
    {0x37, 10}, {0x02, 3},  {0x03, 2},  {0x02, 2},  {0x03, 3},  {0x03, 4},  {0x02, 4},  {0x03, 5},
    {0x05, 6},  {0x04, 6},  {0x04, 7},  {0x05, 7},  {0x07, 7},  {0x04, 8},  {0x07, 8},  {0x18, 9},
    {0x17, 10}, {0x18, 10}, {0x08, 10}, {0x67, 11}, {0x68, 11}, {0x6C, 11}, {0x37, 11}, {0x28, 11},
    {0x17, 11}, {0x18, 11}, {0xCA, 12}, {0xCB, 12}, {0xCC, 12}, {0xCD, 12}, {0x68, 12}, {0x69, 12},
    {0x6A, 12}, {0x6B, 12}, {0xD2, 12}, {0xD3, 12}, {0xD4, 12}, {0xD5, 12}, {0xD6, 12}, {0xD7, 12},
    {0x6C, 12}, {0x6D, 12}, {0xDA, 12}, {0xDB, 12}, {0x54, 12}, {0x55, 12}, {0x56, 12}, {0x57, 12},
    {0x64, 12}, {0x65, 12}, {0x52, 12}, {0x53, 12}, {0x24, 12}, {0x37, 12}, {0x38, 12}, {0x27, 12},
    {0x28, 12}, {0x58, 12}, {0x59, 12}, {0x2B, 12}, {0x2C, 12}, {0x5A, 12}, {0x66, 12}, {0x67, 12},
};
// Make-up codes for 64, 128, ... 1728 (index n / 64 - 1).
const TCode kWhiteMakeup[27] = {
    {0x1B, 5}, {0x12, 5}, {0x17, 6}, {0x37, 7}, {0x36, 8}, {0x37, 8}, {0x64, 8},
    {0x65, 8}, {0x68, 8}, {0x67, 8}, {0xCC, 9}, {0xCD, 9}, {0xD2, 9}, {0xD3, 9},
    {0xD4, 9}, {0xD5, 9}, {0xD6, 9}, {0xD7, 9}, {0xD8, 9}, {0xD9, 9}, {0xDA, 9},
    {0xDB, 9}, {0x98, 9}, {0x99, 9}, {0x9A, 9}, {0x18, 6}, {0x9B, 9},
};
const TCode kBlackMakeup[27] = {
    {0x0F, 10}, {0xC8, 12}, {0xC9, 12}, {0x5B, 12}, {0x33, 12}, {0x34, 12}, {0x35, 12},
    {0x6C, 13}, {0x6D, 13}, {0x4A, 13}, {0x4B, 13}, {0x4C, 13}, {0x4D, 13}, {0x72, 13},
    {0x73, 13}, {0x74, 13}, {0x75, 13}, {0x76, 13}, {0x77, 13}, {0x52, 13}, {0x53, 13},
    {0x54, 13}, {0x55, 13}, {0x5A, 13}, {0x5B, 13}, {0x64, 13}, {0x65, 13},
};
// Extended make-up codes shared by both colours: 1792, 1856, ... 2560 (index (n - 1792) / 64).
const TCode kExtMakeup[13] = {
    {0x08, 11}, {0x0C, 11}, {0x0D, 11}, {0x12, 12}, {0x13, 12}, {0x14, 12}, {0x15, 12},
    {0x16, 12}, {0x17, 12}, {0x1C, 12}, {0x1D, 12}, {0x1E, 12}, {0x1F, 12},
};
const TCode kEOL = {0x001, 12};
const TCode kPass = {0x1, 4};
const TCode kHoriz = {0x1, 3};
// Vertical codes for a1 - b1 = -3 .. 3.
const TCode kVert[7] = {{0x02, 7}, {0x02, 6}, {0x02, 3}, {0x1, 1}, {0x03, 3}, {0x03, 6}, {0x03, 7}};

// Mirrors a byte's bit order by swapping nibbles, then bit pairs, then single bits, so 0x01
// becomes 0x80.
uint8_t Reverse(uint8_t b) {
  b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// Collects code bits most significant bit first into whole bytes; the partial byte is carried.
class TBitOut {
public:
  TBitOut(int Width, int PendingBits, uint8_t PendingByte) {
    fOut.reserve(size_t(std::max(4, (Width / 8) * 12 + 1)) + 8);
    fBits = PendingBits;
    // PendingByte holds its bits left-aligned, as Flush stores them; they are shifted back to the
    // low end, so three pending bits in 0xA0 become fAcc = 5.
    fAcc = PendingBits > 0 ? uint32_t(PendingByte >> (8 - PendingBits)) : 0;
  }
  void Put(TCode c) { Put(c.Code, c.Len); }
  void Put(uint32_t Code, int Len) {
    fAcc = (fAcc << Len) | Code;
    fBits += Len;
    while (fBits >= 8) {
      fBits -= 8;
      fOut.push_back(uint8_t(fAcc >> fBits));
    }
    // At most seven bits remain after each call and no code exceeds 13 bits, so the 32-bit
    // accumulator never overflows; the mask drops the bits already emitted.
    fAcc &= (1u << fBits) - 1;
  }
  void PadToByte() {
    if (fBits > 0) Put(0, 8 - fBits);
  }
  void PutRun(int n, bool Black) {
    while (n > 63) {
      // Runs above 63 take the largest multiple of 64 up to 2560, repeating 2560 as needed, and a
      // terminating code always follows, even for 0. For example, 3000 is sent as 2560, 384 and
      // 56.
      int m = n <= 2560 ? (n / 64) * 64 : 2560;
      if (m >= 1792)
        Put(kExtMakeup[(m - 1792) / 64]);
      else
        Put(Black ? kBlackMakeup[m / 64 - 1] : kWhiteMakeup[m / 64 - 1]);
      n -= m;
    }
    Put(Black ? kBlackTerm[n] : kWhiteTerm[n]);
  }
  // Writes the whole bytes; keeps the partial byte in the caller's state.
  void Flush(TStream& Stream, int FillOrder, bool* Aborting, int& PendingBits,
             uint8_t& PendingByte) {
    // Only complete bytes are reversed; the pending partial byte stays most significant bit first
    // until a later call completes it.
    if (FillOrder == 2)
      for (auto& b : fOut) b = Reverse(b);
    if (!fOut.empty()) SafeStreamWrite(Stream, Aborting, fOut.data(), int64_t(fOut.size()));
    fOut.clear();
    PendingBits = fBits;
    PendingByte = fBits > 0 ? uint8_t(fAcc << (8 - fBits)) : 0;
  }

private:
  std::vector<uint8_t> fOut;
  uint32_t fAcc = 0;
  int fBits = 0;
};

// Pixel p is bit 7 - (p mod 8) of its byte, with the leftmost pixel in the high bit. A set bit is
// black, and positions at or past W count as white.
inline bool PixelBlack(const uint8_t* Line, int p, int W) {
  return p < W && ((Line[p >> 3] >> (7 - (p & 7))) & 1);
}

// First position >= s whose colour is Black (W when none); pixels at or beyond W are white. The
// search goes bit by bit only to the next byte boundary, then skips whole words of one colour.
int Find(const uint8_t* Line, int s, int W, bool Black) {
  if (s >= W) return W;
  const int nbytes = (W + 7) >> 3;
  const uint8_t inv = Black ? 0x00 : 0xFF; // after XOR, set bits mark the wanted colour
  int bi = s >> 3;
  // The first byte is masked to the bits at or after s. With s = 10, mask 0x3F applies to byte 1,
  // and a masked value 0x08 gives clz 28, so p = 8 + 4 = 12. Padding bits past W can match, hence
  // the clamp to W.
  uint32_t b = uint8_t((Line[bi] ^ inv) & (0xFF >> (s & 7)));
  for (;;) {
    if (b) {
      int p = bi * 8 + (__builtin_clz(b) - 24);
      return p < W ? p : W;
    }
    ++bi;
    const uint64_t skip64 = Black ? 0 : ~uint64_t(0);
    // Chunks that are all zeros (seeking black) or all ones (seeking white) hold none of the
    // wanted colour, so the load's byte order does not matter.
    while (bi + 8 <= nbytes) {
      uint64_t w;
      std::memcpy(&w, Line + bi, 8);
      if (w != skip64) break;
      bi += 8;
    }
    const uint32_t skip32 = uint32_t(skip64);
    while (bi + 4 <= nbytes) {
      uint32_t w;
      std::memcpy(&w, Line + bi, 4);
      if (w != skip32) break;
      bi += 4;
    }
    if (bi >= nbytes) return W;
    b = uint8_t(Line[bi] ^ inv);
  }
}

// A row starts with a white run, possibly of length 0, then colours alternate; for example, W = 8
// and byte 0x0F give white 4, then black 4.
void EncodeRuns1D(TBitOut& out, const uint8_t* Row, int W) {
  int pos = 0;
  bool black = false;
  while (pos < W) {
    int next = Find(Row, pos, W, !black);
    out.PutRun(next - pos, black);
    pos = next;
    black = !black;
  }
  if (W == 0) out.PutRun(0, false);
}

// Codes Cur against Ref with a0 at 0, taken as white. a1 and b1 are the next changes on each row,
// and b2 is the change after b1.
void Encode2D(TBitOut& out, const uint8_t* Cur, const uint8_t* Ref, int W) {
  int a0 = 0;
  int a1 = Find(Cur, 0, W, true);
  int b1 = Find(Ref, 0, W, true);
  for (;;) {
    int b2 = Find(Ref, b1, W, !PixelBlack(Ref, b1, W));
    // Pass mode applies when Ref's next run ends before a1. Vertical mode applies when a1 is
    // within 3 of b1, using index a1 - b1 + 3, so a1 = 12 and b1 = 10 use kVert[5].
    if (b2 < a1) {
      out.Put(kPass);
      a0 = b2;
    } else if (a1 - b1 >= -3 && a1 - b1 <= 3) {
      out.Put(kVert[a1 - b1 + 3]);
      a0 = a1;
    } else {
      int a2 = Find(Cur, a1, W, !PixelBlack(Cur, a1, W));
      out.Put(kHoriz);
      // The first horizontal run takes the colour at a0, except when a0 and a1 are both 0, meaning
      // the row starts black; a white run of 0 then comes first.
      bool firstBlack = !(a0 + a1 == 0 || !PixelBlack(Cur, a0, W));
      out.PutRun(a1 - a0, firstBlack);
      out.PutRun(a2 - a1, !firstBlack);
      a0 = a2;
    }
    if (a0 >= W) break;
    bool k = PixelBlack(Cur, a0, W);
    a1 = Find(Cur, a0, W, !k);
    // b1 is the first change to the colour opposite k in Ref, found after Ref's first k-coloured
    // pixel at or past a0.
    b1 = Find(Ref, Find(Ref, a0, W, k), W, !k);
  }
}

// Reference rows are sized in whole 32-bit words, so width 33 needs 8 bytes; the zeroed tail reads
// as white.
size_t RefRowBytes(int Width) {
  return size_t((Width + 31) / 32) * 4;
}

void StoreRef(std::vector<uint8_t>& Ref, const uint8_t* Row, int Width) {
  Ref.assign(RefRowBytes(Width), 0);
  std::memcpy(Ref.data(), Row, size_t((Width + 7) / 8));
}

} // namespace

void CCITTHuffmanPutLine(const uint8_t* Row, int Width, TStream& Stream, int FillOrder,
                         bool* Aborting) {
  // Each row stands alone: it is padded to a byte and nothing carries over. A null row or a
  // non-positive width writes nothing.
  if (Row == nullptr || Width <= 0) return;
  TBitOut out(Width, 0, 0);
  EncodeRuns1D(out, Row, Width);
  out.PadToByte();
  int pb = 0;
  uint8_t pbyte = 0;
  out.Flush(Stream, FillOrder, Aborting, pb, pbyte);
}

void CCITTHuffmanPutLineG3(const uint8_t* Row, int Width, TStream& Stream, bool EOL, int FillOrder,
                           bool* Aborting, int& PendingBits, uint8_t& PendingByte) {
  TBitOut out(std::max(Width, 0), PendingBits, PendingByte);
  // A null row or a non-positive width ends the stream with an EOL and padding; otherwise the
  // row's codes join the carried bits without padding.
  if (Row == nullptr || Width <= 0) {
    out.Put(kEOL);
    out.PadToByte();
  } else {
    if (EOL) out.Put(kEOL);
    EncodeRuns1D(out, Row, Width);
  }
  out.Flush(Stream, FillOrder, Aborting, PendingBits, PendingByte);
}

void CCITTHuffmanPutLineG32D(const uint8_t* Row, int Width, TStream& Stream, int FillOrder,
                             bool* Aborting, std::vector<uint8_t>& RefRow, int& PendingBits,
                             uint8_t& PendingByte) {
  TBitOut out(std::max(Width, 0), PendingBits, PendingByte);
  // A null row closes the stream and frees the reference, so the next row starts again in
  // one-dimensional mode.
  if (Row == nullptr) {
    out.Put(kEOL);
    out.PadToByte();
    RefRow.clear();
    RefRow.shrink_to_fit();
  } else if (Width > 0) {
    out.Put(kEOL);
    // A row is coded one-dimensionally (tagged 1 after its EOL) only when the reference is too
    // small for this width, as on the first row; every other row is coded 2D and tagged 0.
    if (RefRow.size() < RefRowBytes(Width)) {
      out.Put(1, 1);
      EncodeRuns1D(out, Row, Width);
    } else {
      out.Put(0, 1);
      Encode2D(out, Row, RefRow.data(), Width);
    }
    StoreRef(RefRow, Row, Width);
  }
  out.Flush(Stream, FillOrder, Aborting, PendingBits, PendingByte);
}

void CCITTHuffmanPutLineG4(const uint8_t* Row, int Width, TStream& Stream, int FillOrder,
                           bool* Aborting, std::vector<uint8_t>& RefRow, int& PendingBits,
                           uint8_t& PendingByte) {
  TBitOut out(std::max(Width, 0), PendingBits, PendingByte);
  if (Row == nullptr) {
    out.Put(kEOL);
    out.Put(kEOL);
    out.PadToByte();
    RefRow.clear();
    RefRow.shrink_to_fit();
  } else if (Width > 0) {
    // Group 4 writes no EOL per row, and its first row is coded against an all-white reference.
    if (RefRow.size() < RefRowBytes(Width)) RefRow.assign(RefRowBytes(Width), 0);
    Encode2D(out, Row, RefRow.data(), Width);
    StoreRef(RefRow, Row, Width);
  }
  out.Flush(Stream, FillOrder, Aborting, PendingBits, PendingByte);
}
