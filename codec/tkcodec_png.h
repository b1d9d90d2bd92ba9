// The codec module's PNG compressor (TIELibPngW): libpng's writing calls behind status words.
// Every method returns tkcOK, or tkcFAIL when libpng reported an error or the call was wrong;
// after a failure only Comp_destroy and the destructor are meaningful. Calls follow libpng's
// order: Comp_create, Comp_setWriteFunction, the chunk setters, Comp_writeInfo,
// Comp_setInterlaceHandling, Comp_writeRows (once per row and pass), Comp_writeEnd.
#pragma once

#include <cstdint>

#include "codec/tkcodec_api.h"
#include "codec/tkcodec_stream.h"

class TIELibPngW {
public:
  virtual ~TIELibPngW() = default;
  virtual int32_t Comp_destroy() = 0;
  virtual int32_t Comp_create() = 0;
  // Output goes to Stream; a block the stream takes only in part sets *Aborting (a C++ bool of
  // the program). Flushing does nothing.
  virtual int32_t Comp_setWriteFunction(TIELibStreamProvider* Stream, bool* Aborting) = 0;
  // Count entries of three bytes each: red, green, blue.
  virtual int32_t setPalette(const uint8_t* RGB, int32_t Count) = 0;
  virtual int32_t setTRNS(const uint8_t* Alpha, int32_t Count) = 0;
  virtual int32_t setIHDR(int32_t Width, int32_t Height, int32_t BitDepth, int32_t ColorType,
                          int32_t Interlace, int32_t Compression, int32_t Filter) = 0;
  virtual int32_t setPHYS(int32_t X, int32_t Y, int32_t Unit) = 0;
  virtual int32_t setFilter(int32_t Method, int32_t Mask) = 0;
  virtual int32_t setBackground(int32_t Index, int32_t Red, int32_t Green, int32_t Blue,
                                int32_t Gray) = 0;
  virtual int32_t setCompressionLevel(int32_t Level) = 0;
  // Rows are handed over blue first.
  virtual int32_t setBGR() = 0;
  virtual int32_t Comp_writeInfo() = 0;
  virtual int32_t Comp_setInterlaceHandling(int32_t* Passes) = 0;
  virtual int32_t Comp_writeRows(const uint8_t* const* Rows, int32_t Count) = 0;
  virtual int32_t Comp_writeEnd() = 0;
  // One uncompressed text chunk (Compression -1) or a compressed one (0); texts are 8-bit.
  virtual int32_t Comp_setText(const char* Key, const char* Text, int32_t Compression) = 0;
};
