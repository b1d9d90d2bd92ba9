// Adapter that hands a program stream to the codec module.
#pragma once

#include "codec/tkcodec_stream.h"
#include "imageio/iestream.h"

// A program stream handed to the codec module.
class TIEVCLStreamProvider final : public TIELibStreamProvider {
public:
  explicit TIEVCLStreamProvider(TStream& Stream) : fStream(Stream) {}
  int64_t Read(void* Buffer, int64_t Count) override { return fStream.Read(Buffer, Count); }
  int64_t Write(const void* Buffer, int64_t Count) override { return fStream.Write(Buffer, Count); }
  int64_t Seek(int64_t Offset, int32_t Origin) override;
  int64_t Size() override { return fStream.Size(); }

private:
  TStream& fStream;
};
