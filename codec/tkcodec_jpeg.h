// The codec module's JPEG compressor (TIELibJPEG): libjpeg's compression calls behind status
// words. Every method returns tkcOK, or tkcFAIL when libjpeg reported an error (its message code
// is then kept for GetLastErrorCode) or when the call itself was wrong (null argument, call out of
// order; GetLastErrorCode then gives -1). After a failure only Comp_DestroyCompress,
// Comp_CleanupWriteStream and the destructor are meaningful.
//
// Colour-space codes are libjpeg's: 1 grey, 2 RGB, 3 YCbCr, 4 CMYK, 5 YCCK. Input rows of the
// RGB input colour space are red, green, blue. DCT codes: 0 integer-slow, 1 integer-fast,
// 2 floating. Booleans are 32-bit values, -1 true and 0 false.
#pragma once

#include <cstdint>

#include "codec/tkcodec_api.h"
#include "codec/tkcodec_stream.h"

class TIELibJPEG {
public:
  virtual ~TIELibJPEG() = default;
  virtual int32_t Comp_CreateCompress() = 0;
  virtual int32_t Comp_DestroyCompress() = 0;
  // Output goes to Stream in blocks of 65536 bytes; a block the stream takes only in part sets
  // *Aborting (a C++ bool of the program). Both must outlive the compression.
  virtual int32_t Comp_SetupWriteStream(TIELibStreamProvider* Stream, bool* Aborting) = 0;
  virtual int32_t Comp_CleanupWriteStream() = 0;
  virtual int32_t Comp_SetImageWidth(int32_t Width) = 0;
  virtual int32_t Comp_SetImageHeight(int32_t Height) = 0;
  virtual int32_t Comp_SetInputComponents(int32_t Count) = 0;
  virtual int32_t Comp_SetInColorSpace(int32_t ColorSpace) = 0;
  virtual int32_t Comp_SetColorSpace(int32_t ColorSpace) = 0;
  virtual int32_t Comp_SetDefaults() = 0;
  virtual int32_t Comp_SetDensityUnit(int32_t Unit) = 0;
  virtual int32_t Comp_SetXDensity(int32_t Density) = 0;
  virtual int32_t Comp_SetYDensity(int32_t Density) = 0;
  virtual int32_t Comp_SetDCTMethod(int32_t Method) = 0;
  virtual int32_t Comp_SetOptimizeCoding(int32_t Optimize) = 0;
  virtual int32_t Comp_SetSmoothingFactor(int32_t Factor) = 0;
  virtual int32_t Comp_SetQuality(int32_t Quality, int32_t ForceBaseline) = 0;
  virtual int32_t Comp_SetSampleFactor(int32_t Component, int32_t H, int32_t V) = 0;
  virtual int32_t Comp_SetWriteJFIFHeader(int32_t Write) = 0;
  virtual int32_t Comp_SimpleProgression() = 0;
  virtual int32_t Comp_StartCompress(int32_t WriteAllTables) = 0;
  virtual int32_t Comp_WriteMarker(int32_t Code, const uint8_t* Data, int32_t Length) = 0;
  virtual int32_t Comp_GetNextScanlineIndex(int32_t* Out) = 0;
  // Writes Count rows; *Written receives the number of rows taken.
  virtual int32_t Comp_WriteScanlines(const uint8_t* const* Rows, int32_t Count,
                                      int32_t* Written) = 0;
  virtual int32_t Comp_FinishCompress() = 0;
  // libjpeg's message code of the last failure, -1 for a fault of the interface itself.
  virtual int32_t GetLastErrorCode(int32_t* Out) = 0;
};
