// The TIFF writer's rows: each row of the working image turned into the bytes its coding takes
// (byte order, palette indices, packed bits, predictor, CMYK, CIELab, alpha), and the deflate
// strips compressed on a pool of threads.
#pragma once

#include <libdeflate.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "imageio/iestream.h"
#include "writers/tifflayout.h"

namespace tiffw {

// Row builder: converts row y of W into the bytes handed to the encoder.
class TRowBuilder {
public:
  TRowBuilder(const TIEBitmap& W, TTIFFWriterContext& ctx, int spl);
  int64_t RowLen() const { return fRowLen; }

  const uint8_t* Build(int y);

private:
  bool NeedsIndices() const;
  void StoreIndices(const uint8_t* idx, int w, int bps);
  // ie8p, ie8g and ie16g rows: palette indices for palette output, grey levels otherwise (a grey
  // palette is looked up, and fewer bits keep the most significant ones).
  void BuildSingle(const uint8_t* src, int w, int bps);

  const TIEBitmap& fW;
  TTIFFWriterContext& fCtx;
  int64_t fRowLen = 0;
  std::vector<uint8_t> fBuf, fIdx, fTmp;
  const TIEBitmap* fAlpha = nullptr;
};

// Deflate compression of the strips of one image: each strip is one zlib stream (header, deflate
// data, Adler-32 trailer) of the whole strip. The calling thread gathers the rows of a strip into
// a slot and hands it to a pool of compressing threads; slots come back and are written in strip
// order, so the file is the same whatever the number of threads. A ring of two slots per thread
// bounds the memory to a few strips however large the image. With one thread there is no pool:
// each strip is compressed on the calling thread when it ends.
class TStripDeflater {
public:
  TStripDeflater(TStream& Out, bool* Aborting, int Level, int64_t StripBytes, int Threads,
                 std::vector<uint32_t>& Offsets, std::vector<uint32_t>& Counts);
  ~TStripDeflater() { Stop(); }
  TStripDeflater(const TStripDeflater&) = delete;
  TStripDeflater& operator=(const TStripDeflater&) = delete;

  void Put(const uint8_t* Data, int64_t Count);

  // Ends the current strip. Strips that are done are written as they come due.
  void EndStrip();

  // Writes the strips still out, in order. An aborted save writes nothing more: without a
  // directory the data would not be reachable.
  void Finish();

private:
  struct TFree {
    void operator()(libdeflate_compressor* C) const { libdeflate_free_compressor(C); }
  };
  using TCompressorPtr = std::unique_ptr<libdeflate_compressor, TFree>;
  struct TSlot {
    bool Busy = false; // handed to the pool and not yet written (calling thread only)
    bool Done = false; // compressed (guarded by the mutex)
    std::vector<uint8_t> In;
    std::unique_ptr<uint8_t[]> Out;
    size_t OutCap = 0, OutLen = 0;
    bool Failed = false;
  };

  // Compresses the slot's rows into its output buffer; the input is kept for the next strip.
  static void Compress(libdeflate_compressor* C, TSlot& S);

  void WriteSlot(TSlot& S);

  void WriteWhenDone(size_t K);

  void Stop();

  void Work();

  TStream& fOut;
  bool* fAborting;
  int fLevel;
  int64_t fStripBytes;
  std::vector<uint32_t>& fOffsets;
  std::vector<uint32_t>& fCounts;
  TCompressorPtr fCompressor; // one thread only
  std::vector<TSlot> fSlots;
  size_t fCur = 0;
  std::mutex fMutex;
  std::condition_variable fWake, fDone;
  std::deque<size_t> fQueue;
  bool fStop = false;
  std::vector<std::jthread> fWorkers; // last: joined before the slots go
};

// Threads that compress deflate strips: the setting, or one per processor.
int DeflateThreads(int64_t Strips);
// Compression levels 1, 6 and 9 of the deflate compressor for TIFF_ZIPCompression 0, 1 and 2;
// values outside that range take the default level.
int DeflateLevel(int ZIPCompression);

} // namespace tiffw
