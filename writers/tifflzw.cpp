/*
 * Encodes rows with TIFF LZW and with PackBits. The LZW state keeps the pending prefix, the code
 * table and a bit accumulator across calls, so a strip's rows form one code stream that opens with
 * a Clear code and is closed by a null-row call. Strings are found through an open-addressed hash
 * of prefix plus byte; codes of 9 to 12 bits are packed most significant bit first and reach the
 * stream through a small buffer.
 */
#include "writers/tifflzw.h"

#include <cstring>
#include <vector>

namespace {
constexpr int kHashSize = 5003;
constexpr int kClear = 256;
constexpr int kEOI = 257;
constexpr int kFirstFree = 258;
// Once FreeCode passes this the table is cleared, so every code fits in 12 bits.
constexpr int kMaxAssigned = 4093;
constexpr int kOutChunk = 254;
} // namespace

struct TTIFFLZWState {
  TStream* Stream = nullptr;
  bool* Aborting = nullptr;
  uint32_t Acc = 0; // filled from its most significant end
  int AccBits = 0;
  int Width = 9;
  int MaxCode = 511;
  int FreeCode = kFirstFree;
  bool ClearPending = false;
  int Ent = -1; // pending prefix code, -1 = none yet
  int OutCount = 0;
  uint8_t Out[kOutChunk + 4];
  int32_t HashKey[kHashSize];
  uint16_t HashCode[kHashSize];

  void FlushOut() {
    if (OutCount > 0) SafeStreamWrite(*Stream, Aborting, Out, OutCount);
    OutCount = 0;
  }
  void PutCode(int Code) {
    // Places the code just below the bits already held: with 3 bits held and width 9 it is shifted
    // left by 20.
    Acc |= uint32_t(Code) << (32 - AccBits - Width);
    AccBits += Width;
    while (AccBits >= 8) {
      Out[OutCount++] = uint8_t(Acc >> 24);
      Acc <<= 8;
      AccBits -= 8;
      if (OutCount >= kOutChunk) FlushOut();
    }
    // A Clear code is itself written at the old width; only the codes after it restart at 9 bits.
    if (ClearPending) {
      ClearPending = false;
      Width = 9;
      MaxCode = 511;
    } else if (FreeCode >= MaxCode && Width < 12) {
      // The TIFF variant widens the code one entry earlier than GIF does.
      ++Width;
      MaxCode = (1 << Width) - 1;
    }
  }
  // Every key becomes -1, which marks a free slot; real keys are never negative.
  void ClearTable() { std::memset(HashKey, 0xFF, sizeof(HashKey)); }
  void Finish() {
    if (Ent >= 0) PutCode(Ent);
    PutCode(kEOI);
    if (AccBits > 0) {
      Out[OutCount++] = uint8_t(Acc >> 24);
      Acc = 0;
      AccBits = 0;
    }
    FlushOut();
  }
};

void TTIFFLZWStateDeleter::operator()(TTIFFLZWState* p) const {
  delete p;
}

void TIFFLZWCompress(const uint8_t* Row, int Count, TStream& Stream, TTIFFLZWStatePtr& State,
                     bool* Aborting) {
  if (Row == nullptr) {
    if (State) {
      State->Stream = &Stream;
      State->Aborting = Aborting;
      State->Finish();
      State.reset();
    }
    return;
  }
  int i = 0;
  if (!State) {
    State.reset(new TTIFFLZWState);
    State->Stream = &Stream;
    State->Aborting = Aborting;
    State->ClearTable();
    State->PutCode(kClear);
  }
  TTIFFLZWState& s = *State;
  s.Stream = &Stream;
  s.Aborting = Aborting;
  // A new stream takes its first byte as the prefix; later rows continue the prefix left by the
  // previous row.
  if (s.Ent < 0 && i < Count) s.Ent = Row[i++];
  int ent = s.Ent;
  int32_t* keys = s.HashKey;
  uint16_t* codes = s.HashCode;
  for (; i < Count; ++i) {
    int c = Row[i];
    // Unique per pair: ent is below 4096, so it fits the low 12 bits.
    int32_t key = (int32_t(c) << 12) + ent;
    // Primary slot, below 4096 and so inside the 5003-entry table.
    int h = (c << 4) ^ ent;
    if (keys[h] == key) {
      ent = codes[h];
      continue;
    }
    if (keys[h] >= 0) {
      // The secondary probe steps back by kHashSize - h, wrapping at zero.
      int disp = h == 0 ? 1 : kHashSize - h;
      bool found = false;
      do {
        h -= disp;
        if (h < 0) h += kHashSize;
        if (keys[h] == key) {
          found = true;
          break;
        }
      } while (keys[h] > 0);
      if (found) {
        ent = codes[h];
        continue;
      }
    }
    s.PutCode(ent);
    ent = c;
    if (s.FreeCode > kMaxAssigned) {
      s.ClearTable();
      s.FreeCode = kFirstFree;
      s.ClearPending = true;
      s.PutCode(kClear);
    } else {
      keys[h] = key;
      codes[h] = uint16_t(s.FreeCode++);
    }
  }
  s.Ent = ent;
}

void TIFFPackBitsCompress(const uint8_t* Row, int Count, TStream& Stream, bool* Aborting) {
  if (Count <= 0) return;
  std::vector<uint8_t> out;
  out.reserve(size_t(Count) + size_t(Count) / 128 + 2);
  int n = Count, p = 0, L = 0;
  auto flushLiteral = [&](int end) {
    int k = end - L;
    if (k > 0) {
      out.push_back(uint8_t(k - 1));
      out.insert(out.end(), Row + L, Row + end);
    }
  };
  while (p < n) {
    int r = 1;
    while (p + r < n && Row[p + r] == Row[p] && r < 128) ++r;
    if (r > 3) {
      flushLiteral(p);
      // A run of r repeats is a header 1 - r and the byte: five zeros give 0xFC, 0x00.
      out.push_back(uint8_t(int8_t(1 - r)));
      out.push_back(Row[p]);
      p += r;
      L = p;
    } else if (p - L == 128) {
      flushLiteral(p);
      L = p;
    } else {
      ++p;
    }
  }
  flushLiteral(n);
  SafeStreamWrite(Stream, Aborting, out.data(), int64_t(out.size()));
}
