// LibRaw's input over a program stream: the processor reads the headers, the directories and the
// sensor data it needs through the stream, so nothing holds a copy of the whole file.
#pragma once

#include <libraw/libraw_datastream.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "codec/tkcodec_stream.h"

class TIELibRawStreamInput final : public LibRaw_abstract_datastream {
public:
  // Reads through a buffer of BufferSize bytes; reads of at least that size go straight to the
  // destination. The provider must outlive this object.
  explicit TIELibRawStreamInput(TIELibStreamProvider& Provider, int BufferSize = 1 << 16);

  int valid() override { return fSize >= 0 ? 1 : 0; }
  // fread's contract: the number of whole or partial items moved.
  int read(void* Ptr, size_t Size, size_t Count) override;
  // Positions outside the stream are clamped to its ends; always 0.
  int seek(INT64 Offset, int Whence) override;
  INT64 tell() override { return fPos; }
  INT64 size() override { return fSize; }
  int get_char() override {
    const int64_t off = fPos - fBufStart;
    if (off >= 0 && off < fBufLen) {
      ++fPos;
      return fBuf[size_t(off)];
    }
    return NextChar();
  }
  char* gets(char* Str, int Size) override;
  int scanf_one(const char* Format, void* Value) override;
  int eof() override { return fPos >= fSize ? 1 : 0; }
  void* make_jas_stream() override { return nullptr; }
  // Decoders that read from several threads take this lock around their seek and read.
  int lock() override {
    fLock.lock();
    return 1;
  }
  void unlock() override { fLock.unlock(); }

  // Bytes fetched from the provider so far (for tests and measurements).
  int64_t BytesFetched() const { return fFetched; }

private:
  int NextChar();
  // Reads up to Count bytes at Pos from the provider; returns the count read.
  int64_t Fetch(int64_t Pos, uint8_t* Dest, int64_t Count);

  TIELibStreamProvider& fProvider;
  std::vector<uint8_t> fBuf;
  int64_t fBufStart = 0, fBufLen = 0, fPos = 0, fSize = -1, fFetched = 0;
  std::mutex fLock;
};
