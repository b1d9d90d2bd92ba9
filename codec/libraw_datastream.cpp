/*
 * Adapts a program stream provider to LibRaw's datastream interface. One buffer holds a window of
 * the stream starting at fBufStart. get_char, gets and scanf_one take bytes from that window,
 * refilling it through NextChar. read copies from the window or sends large requests straight to
 * the caller. Every fetch first seeks the provider to an absolute position, so the provider's own
 * position carries nothing between calls.
 */
#include "codec/libraw_datastream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

TIELibRawStreamInput::TIELibRawStreamInput(TIELibStreamProvider& Provider, int BufferSize)
    : fProvider(Provider), fBuf(size_t(std::max(BufferSize, 16))) {
  try {
    // A provider that throws while reporting its size leaves fSize at -1; valid() then answers 0,
    // and every read returns nothing.
    fSize = fProvider.Size();
  } catch (...) {
    fSize = -1;
  }
}

int64_t TIELibRawStreamInput::Fetch(int64_t Pos, uint8_t* Dest, int64_t Count) {
  int64_t done = 0;
  try {
    // Returns 0 when the provider can't land exactly on Pos. Otherwise short reads repeat until
    // Count bytes arrive or the provider returns nothing.
    if (fProvider.Seek(Pos, 0) != Pos) return 0;
    while (done < Count) {
      const int64_t n = fProvider.Read(Dest + done, Count - done);
      if (n <= 0) break;
      done += n;
    }
  } catch (...) {
    // a failing stream reads as its end
  }
  fFetched += done;
  return done;
}

int TIELibRawStreamInput::NextChar() {
  if (fPos < 0 || fPos >= fSize) return -1;
  fBufStart = fPos;
  fBufLen = Fetch(fPos, fBuf.data(), std::min<int64_t>(int64_t(fBuf.size()), fSize - fPos));
  if (fBufLen <= 0) {
    fBufLen = 0;
    return -1;
  }
  ++fPos;
  return fBuf[0];
}

int TIELibRawStreamInput::read(void* Ptr, size_t Size, size_t Count) {
  if (!Ptr || Size == 0 || Count == 0 || fPos >= fSize) return 0;
  const uint64_t left = uint64_t(fSize - fPos);
  // Dividing instead of multiplying keeps Size * Count from overflowing. Example: Size 4, Count 10
  // and 30 bytes left give 30 bytes, which the return below counts as 8 items.
  uint64_t want = Count > left / Size ? left : uint64_t(Size) * Count;
  if (want > uint64_t(INT32_MAX)) want = uint64_t(INT32_MAX) / Size * Size;
  auto* out = static_cast<uint8_t*>(Ptr);
  int64_t done = 0;
  const int64_t total = int64_t(want);
  while (done < total) {
    const int64_t off = fPos - fBufStart;
    if (off >= 0 && off < fBufLen) {
      const int64_t n = std::min(total - done, fBufLen - off);
      std::memcpy(out + done, fBuf.data() + off, size_t(n));
      done += n;
      fPos += n;
      continue;
    }
    // The window doesn't cover fPos here. One fetch moves the rest into the caller's memory and
    // the loop ends, even on a short fetch; the window is left unchanged.
    if (total - done >= int64_t(fBuf.size())) {
      // large reads (rows, strips, tiles) go straight to the caller's memory
      const int64_t n = Fetch(fPos, out + done, total - done);
      done += n;
      fPos += n;
      break;
    }
    fBufStart = fPos;
    fBufLen = Fetch(fPos, fBuf.data(), std::min<int64_t>(int64_t(fBuf.size()), fSize - fPos));
    if (fBufLen <= 0) {
      fBufLen = 0;
      break;
    }
  }
  // Rounds up, so a trailing partial item counts as one.
  return int((uint64_t(done) + Size - 1) / Size);
}

int TIELibRawStreamInput::seek(INT64 Offset, int Whence) {
  const int64_t size = std::max<int64_t>(fSize, 0);
  int64_t base = Whence == SEEK_CUR ? fPos : Whence == SEEK_END ? size : 0;
  if (Whence != SEEK_SET && Whence != SEEK_CUR && Whence != SEEK_END) return 0;
  // clamp without overflowing: the target lies in [0, size]
  int64_t to;
  // Example: with size 100 and position 90, SEEK_CUR with 20 lands on 100, and SEEK_CUR with -95
  // lands on 0.
  if (Offset < 0)
    to = -Offset >= base ? 0 : base + Offset;
  else
    to = Offset >= size - base ? size : base + Offset;
  fPos = to;
  return 0;
}

char* TIELibRawStreamInput::gets(char* Str, int Size) {
  if (!Str || Size <= 0) return nullptr;
  if (fPos >= fSize) return nullptr;
  int n = 0;
  while (n < Size - 1) {
    const int c = get_char();
    if (c < 0) break;
    Str[n++] = char(c);
    if (c == '\n') break;
  }
  Str[n] = 0;
  // A newline stays in Str. If nothing was read at all, the result is null.
  return n ? Str : nullptr;
}

int TIELibRawStreamInput::scanf_one(const char* Format, void* Value) {
  if (!Format || !Value) return 0;
  // one whitespace-separated token of at most 24 characters, as the buffer input of LibRaw reads
  int c = get_char();
  while (c == ' ' || c == '\t' || c == '\n' || c == '\r') c = get_char();
  if (c < 0) return -1;
  char token[32];
  int n = 0;
  while (c >= 0 && c != 0 && c != ' ' && c != '\t' && c != '\n' && c != '\r' && n < 24) {
    token[n++] = char(c);
    c = get_char();
  }
  token[n] = 0;
  // the character that ended the token stays unread, as a stream scanner leaves it
  if (c >= 0) --fPos;
  return std::sscanf(token, Format, Value);
}
