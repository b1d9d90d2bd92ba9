// The TIFF writer's row building and deflate strips.
#include "writers/tiffrows.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <system_error>

#include "imageio/conv1bit.h"
#include "imageio/iecommon.h"

namespace tiffw {
namespace {

// B, G, R pixels to R, G, B bytes. The SSSE3 form swaps five pixels per 16-byte shuffle; the
// byte written past each group of five is overwritten by the next group or by the scalar tail.
void SwapBGRScalar(const TRGB* s, uint8_t* d, int x, int w) {
  for (; x < w; ++x) {
    d[x * 3] = s[x].r;
    d[x * 3 + 1] = s[x].g;
    d[x * 3 + 2] = s[x].b;
  }
}
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("ssse3"))) void SwapBGRSSSE3(const TRGB* s, uint8_t* d, int w) {
  // Reverses each 3-byte group of the first 15 bytes and leaves byte 15 as it is.
  const __m128i mask = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
  const uint8_t* src = reinterpret_cast<const uint8_t*>(s);
  int x = 0;
  // Each load reads 16 bytes, part of a sixth pixel, so six pixels must remain; width 10 gives one
  // group at 0 and the scalar tail does 5 to 9.
  for (; x + 6 <= w; x += 5) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x * 3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x * 3), _mm_shuffle_epi8(v, mask));
  }
  SwapBGRScalar(s, d, x, w);
}
void SwapBGR(const TRGB* s, uint8_t* d, int w) {
  // The CPU check runs once, on first use.
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3)
    SwapBGRSSSE3(s, d, w);
  else
    SwapBGRScalar(s, d, 0, w);
}
#else
void SwapBGR(const TRGB* s, uint8_t* d, int w) {
  SwapBGRScalar(s, d, 0, w);
}
#endif

// Packs the low Bits bits of each value, most significant first, into whole bytes.
void PackBits(const uint8_t* Values, int Count, int Bits, uint8_t* Dest) {
  // Whole bytes for Count values: 5 values of 4 bits take 20 bits, so 3 bytes, zeroed before
  // OR-ing.
  int n = (Count * Bits + 7) / 8;
  std::memset(Dest, 0, size_t(n));
  uint32_t mask = (1u << Bits) - 1;
  int bitpos = 0;
  for (int i = 0; i < Count; ++i) {
    uint32_t v = Values[i] & mask;
    // Shift to the value's place in its byte: 4-bit values at bit offsets 0 and 4 shift by 4 and
    // 0.
    int shift = 8 - Bits - (bitpos & 7);
    Dest[bitpos >> 3] |= uint8_t(v << shift);
    bitpos += Bits;
  }
}

} // namespace

TRowBuilder::TRowBuilder(const TIEBitmap& W, TTIFFWriterContext& ctx, int spl) : fW(W), fCtx(ctx) {
  const int bps = ctx.BitsPerSample;
  // Packed row length: width 10 with 3 samples of 8 bits gives 30 bytes, 1 sample of 4 bits gives
  // 5.
  fRowLen = (int64_t(W.Width()) * spl * bps + 7) / 8;
  // Room for one whole byte or more per sample plus slack; one-bit images keep their packed width.
  if (W.PixelFormat() != ie1g)
    fBuf.resize(size_t(int64_t(W.Width()) * spl * std::max(1, bps / 8) + 4));
  else
    fBuf.resize(size_t((int64_t(W.Width()) + 7) / 8));
  if (NeedsIndices()) fIdx.resize(size_t(W.Width()) + 4);
  // Four bytes per pixel for the CMYK or CIELab conversion.
  if (W.PixelFormat() == ie24RGB && (ctx.Photomet == ioTIFF_CMYK || ctx.Photomet == ioTIFF_CIELAB))
    fTmp.resize(size_t(W.Width()) * 4 + 4);
  if (ctx.hasalpha) fAlpha = W.AlphaPlane();
}

// Returns fBuf, which the next call overwrites.
const uint8_t* TRowBuilder::Build(int y) {
  const int w = fW.Width();
  const int bps = fCtx.BitsPerSample;
  const uint8_t* src = fW.GetScanLine(y);
  const uint8_t* alpha = fAlpha ? fAlpha->GetScanLine(y) : nullptr;
  uint8_t* d = fBuf.data();
  switch (fW.PixelFormat()) {
  case ie1g:
    IECopyBitRow(src, w, d);
    return d;
  case ie8p:
  case ie8g:
  case ie16g:
    BuildSingle(src, w, bps);
    break;
  case ie24RGB: {
    const TRGB* s = reinterpret_cast<const TRGB*>(src);
    if (fCtx.Photomet == ioTIFF_CMYK) {
      // Converted colours are stored inverted (255 - value), with the alpha byte as a fifth
      // sample.
      IEDefaultConvertColorFunction(src, iecmsBGR, fTmp.data(), iecmsCMYK, w, fCtx.RefParams);
      const uint8_t* t = fTmp.data();
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < 4; ++c) *d++ = uint8_t(255 - t[c]);
        t += 4;
        if (alpha) *d++ = alpha[x];
      }
    } else if (fCtx.Photomet == ioTIFF_CIELAB) {
      IEDefaultConvertColorFunction(src, iecmsBGR, d, iecmsCIELab, w, fCtx.RefParams);
    } else if (fCtx.Photomet == ioTIFF_RGBPALETTE || fCtx.Photomet == ioTIFF_BLACKISZERO) {
      uint8_t* idx = fIdx.data();
      fCtx.qt->GetRGBIndexRow(s, idx, w);
      StoreIndices(idx, w, bps);
    } else if (fCtx.Predictor == 2) {
      // Horizontal differencing per channel, modulo 256: reds 10, 13, 12 become 10, 3, 255.
      uint8_t pr = 0, pg = 0, pb = 0;
      for (int x = 0; x < w; ++x) {
        d[0] = uint8_t(s[x].r - pr);
        d[1] = uint8_t(s[x].g - pg);
        d[2] = uint8_t(s[x].b - pb);
        pr = s[x].r;
        pg = s[x].g;
        pb = s[x].b;
        d += 3;
      }
    } else if (alpha) {
      for (int x = 0; x < w; ++x) {
        d[0] = s[x].r;
        d[1] = s[x].g;
        d[2] = s[x].b;
        d[3] = alpha[x];
        d += 4;
      }
    } else {
      // Opaque RGB without predictor: only the byte order changes.
      SwapBGR(s, d, w);
    }
    break;
  }
  case ie32f:
    std::memcpy(d, src, size_t(w) * 4);
    break;
  case ieCMYK:
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 4; ++c) *d++ = uint8_t(255 - src[x * 4 + c]);
      if (alpha) *d++ = alpha[x];
    }
    break;
  case ie48RGB:
    if (alpha) {
      const uint16_t* s = reinterpret_cast<const uint16_t*>(src);
      for (int x = 0; x < w; ++x) {
        // Alpha is widened to 16 bits by 257: 255 becomes 65535.
        uint16_t v[4] = {s[x * 3], s[x * 3 + 1], s[x * 3 + 2], uint16_t(alpha[x] * 257)};
        std::memcpy(d, v, 8);
        d += 8;
      }
    } else {
      std::memcpy(d, src, size_t(w) * 6);
    }
    break;
  default:
    // Unhandled formats write rows of zeros.
    std::memset(d, 0, fBuf.size());
    break;
  }
  return fBuf.data();
}

bool TRowBuilder::NeedsIndices() const {
  TIEPixelFormat f = fW.PixelFormat();
  if (f == ie8p || f == ie8g || f == ie16g) return true;
  return f == ie24RGB &&
         (fCtx.Photomet == ioTIFF_RGBPALETTE || fCtx.Photomet == ioTIFF_BLACKISZERO);
}

void TRowBuilder::StoreIndices(const uint8_t* idx, int w, int bps) {
  uint8_t* d = fBuf.data();
  if (bps == 8) {
    std::memcpy(d, idx, size_t(w));
  } else if (bps == 16) {
    for (int x = 0; x < w; ++x) {
      // Widened so 255 becomes 65535 and 0 stays 0.
      uint16_t v = uint16_t(idx[x] * 257);
      std::memcpy(d + 2 * x, &v, 2);
    }
  } else {
    PackBits(idx, w, bps, d);
  }
}

void TRowBuilder::BuildSingle(const uint8_t* src, int w, int bps) {
  uint8_t* d = fBuf.data();
  uint8_t* idx = fIdx.data();
  const TIEPixelFormat f = fW.PixelFormat();
  const bool palette = fCtx.Photomet == ioTIFF_RGBPALETTE;
  if (f == ie16g) {
    const uint16_t* s = reinterpret_cast<const uint16_t*>(src);
    if (bps == 16) {
      std::memcpy(d, s, size_t(w) * 2);
      return;
    }
    // 16-bit grey at fewer bits keeps its high byte.
    for (int x = 0; x < w; ++x) idx[x] = uint8_t(s[x] >> 8);
  } else if (f == ie8p && !palette) {
    const TRGB* pal = fW.PaletteBuffer();
    const int n = fW.PaletteLength();
    // An ie8p image not written as a palette uses each entry's red value as its grey level;
    // indices outside the palette give 0.
    for (int x = 0; x < w; ++x) idx[x] = src[x] < n ? pal[src[x]].r : 0;
  } else {
    std::memcpy(idx, src, size_t(w));
  }
  if (bps == 16) {
    for (int x = 0; x < w; ++x) {
      uint16_t v = uint16_t(idx[x] * 257);
      std::memcpy(d + 2 * x, &v, 2);
    }
  } else if (bps == 8) {
    std::memcpy(d, idx, size_t(w));
  } else {
    if (!palette)
      for (int x = 0; x < w; ++x) idx[x] = uint8_t(idx[x] >> (8 - bps));
    PackBits(idx, w, bps, d);
  }
}

TStripDeflater::TStripDeflater(TStream& Out, bool* Aborting, int Level, int64_t StripBytes,
                               int Threads, std::vector<uint32_t>& Offsets,
                               std::vector<uint32_t>& Counts)
    : fOut(Out), fAborting(Aborting), fLevel(Level), fStripBytes(StripBytes), fOffsets(Offsets),
      fCounts(Counts) {
  const int threads = std::max(1, Threads);
  // Two slots per thread, so the calling thread can fill one while others compress; one slot when
  // there is no pool.
  fSlots.resize(threads > 1 ? size_t(2 * threads) : 1);
  if (threads == 1) {
    fCompressor.reset(libdeflate_alloc_compressor(fLevel));
    if (!fCompressor) throw EIEException("TIFF deflate: cannot initialise the compressor");
    return;
  }
  fWorkers.reserve(size_t(threads));
  try {
    // Each thread runs Work until Stop.
    for (int i = 0; i < threads; ++i) fWorkers.emplace_back([this] { Work(); });
  } catch (const std::system_error&) {
    // Stops and joins the threads already started before reporting the failure.
    Stop();
    throw EIEException("TIFF deflate: cannot start the compressing threads");
  }
}

void TStripDeflater::Put(const uint8_t* Data, int64_t Count) {
  std::vector<uint8_t>& in = fSlots[fCur].In;
  // The first Put of a strip reserves the expected strip size; later strips reuse the capacity,
  // since Compress only clears In.
  if (in.empty() && fStripBytes > 0) in.reserve(size_t(fStripBytes));
  in.insert(in.end(), Data, Data + Count);
}

void TStripDeflater::EndStrip() {
  // After an abort the strip is neither compressed nor written.
  if (*fAborting) return;
  if (fWorkers.empty()) {
    Compress(fCompressor.get(), fSlots[0]);
    WriteSlot(fSlots[0]);
    return;
  }
  {
    std::lock_guard lock(fMutex);
    // Done is cleared under the mutex before the slot is queued, so a worker's Done = true cannot
    // be lost.
    fSlots[fCur].Done = false;
    fQueue.push_back(fCur);
  }
  fSlots[fCur].Busy = true;
  fWake.notify_one();
  // Ring advance: with 4 slots, the slot after 3 is 0.
  fCur = (fCur + 1) % fSlots.size();
  // The next slot is the oldest strip still out: it is written before it is filled again.
  if (fSlots[fCur].Busy) WriteWhenDone(fCur);
}

void TStripDeflater::Finish() {
  if (fWorkers.empty()) return;
  // Starts just after fCur, at the oldest strip still out, and goes round to the newest, so strips
  // are written in order; rows Put without an EndStrip are not written.
  for (size_t i = 1; i <= fSlots.size() && !*fAborting; ++i) {
    const size_t k = (fCur + i) % fSlots.size();
    if (fSlots[k].Busy) WriteWhenDone(k);
  }
}

void TStripDeflater::Compress(libdeflate_compressor* C, TSlot& S) {
  // The output buffer only grows, so later strips reuse it.
  const size_t bound = libdeflate_zlib_compress_bound(C, S.In.size());
  if (bound > S.OutCap) {
    S.Out = std::make_unique_for_overwrite<uint8_t[]>(bound);
    S.OutCap = bound;
  }
  S.OutLen = libdeflate_zlib_compress(C, S.In.data(), S.In.size(), S.Out.get(), bound);
  // A zero result is taken as a failure.
  S.Failed = S.OutLen == 0;
  S.In.clear();
}

void TStripDeflater::WriteSlot(TSlot& S) {
  S.Busy = false;
  if (S.Failed) throw EIEException("TIFF deflate: compression failed");
  const int64_t start = fOut.Position();
  SafeStreamWrite(fOut, fAborting, S.Out.get(), int64_t(S.OutLen));
  // Offsets and counts are appended in write order, which is strip order; the count is how far the
  // stream advanced.
  fOffsets.push_back(uint32_t(start));
  fCounts.push_back(uint32_t(fOut.Position() - start));
}

void TStripDeflater::WriteWhenDone(size_t K) {
  {
    std::unique_lock lock(fMutex);
    // Blocks the calling thread until a worker marks slot K done.
    fDone.wait(lock, [&] { return fSlots[K].Done; });
  }
  WriteSlot(fSlots[K]);
}

void TStripDeflater::Stop() {
  {
    std::lock_guard lock(fMutex);
    fStop = true;
  }
  fWake.notify_all();
  fWorkers.clear(); // joins
}

void TStripDeflater::Work() {
  // Each worker owns its compressor; if it cannot be made, its strips are marked failed and
  // WriteSlot throws on the calling thread.
  TCompressorPtr c(libdeflate_alloc_compressor(fLevel));
  std::unique_lock lock(fMutex);
  for (;;) {
    // Stop wins over queued work: strips still queued are left undone.
    fWake.wait(lock, [&] { return fStop || !fQueue.empty(); });
    if (fStop) return;
    TSlot& s = fSlots[fQueue.front()];
    fQueue.pop_front();
    // Compression runs without the lock, so other workers and the calling thread can proceed.
    lock.unlock();
    if (c)
      Compress(c.get(), s);
    else
      s.Failed = true;
    lock.lock();
    s.Done = true;
    // Only the calling thread waits on fDone, so one wake is enough.
    fDone.notify_one();
  }
}

// Threads that compress deflate strips: the setting, or one per processor.
int DeflateThreads(int64_t Strips) {
  int n = IEGlobalSettings().CompressionThreads;
  if (n <= 0) n = IEProcessorCount();
  // Between one and the allowed count: 3 strips with 8 allowed threads give 3, 20 strips give 8.
  return int(std::clamp<int64_t>(Strips, 1, n));
}

// Compression levels 1, 6 and 9 of the deflate compressor for TIFF_ZIPCompression 0, 1 and 2;
// values outside that range take the default level.
int DeflateLevel(int ZIPCompression) {
  switch (ZIPCompression) {
  case 0:
    return 1;
  case 2:
    return 9;
  default:
    return 6;
  }
}

} // namespace tiffw
