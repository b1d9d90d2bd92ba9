// A program stream handed to the codec module. The program wraps its own stream in an object of
// this interface (the program uses TIEVCLStreamProvider of engine/iecodecstream.h); the module's
// coders read, write and seek through it. Every call is answered directly (no status word): Write
// returns the number of bytes the stream took, Seek the new position (-1 when the stream cannot
// seek).
#pragma once

#include <cstdint>

class TIELibStreamProvider {
public:
  virtual ~TIELibStreamProvider() = default;
  virtual int64_t Read(void* Buffer, int64_t Count) = 0;
  virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
  // Origin: 0 from the start, 1 from the current position, 2 from the end.
  virtual int64_t Seek(int64_t Offset, int32_t Origin) = 0;
  virtual int64_t Size() = 0;
};
