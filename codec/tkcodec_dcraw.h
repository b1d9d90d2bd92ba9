// The codec module's legacy decoder: a dcraw-style argument list mapped onto LibRaw. The caller
// passes the arguments one per AddParam call, framed by "par.000" and "par.111", then runs the
// decoder on a stream given by read and seek callbacks. Recognised arguments: -i (identify only),
// -e (the embedded thumbnail instead of the sensor data), -6 (16-bit output), -h (half size),
// -q N (interpolation), -a (automatic white balance), -w (camera white balance), -b X
// (brightness), -g P T (gamma power and toe slope), -C R B (red and blue scale), -f (four-colour
// RGB), -o N (output colour space), -r M0 M1 M2 M3 (user multipliers), -t N (flip); anything
// else is ignored. Every method returns tkcOK or tkcFAIL (bad argument, call out of order).
#pragma once

#include <cstdint>

#include "codec/tkcodec_api.h"

// Information codes of GetInt and GetText.
enum : int32_t {
  ievWIDTH = 0,
  ievHEIGHT = 1,
  ievORIGINAL_WIDTH = 2,
  ievORIGINAL_HEIGHT = 3,
  ievPIXELFORMAT = 4, // ievRGB24 or ievRGB48
  ievMAKE = 5,
  ievMODEL = 6,
  ievMODEL2 = 7,
};
constexpr int32_t ievRGB24 = 0;
constexpr int32_t ievRGB48 = 1;

// Stream callbacks: Read returns the bytes moved; Seek (origin 0 start, 1 current, 2 end)
// returns the new position.
using TIELibDCRawRead = int64_t (*)(void* Data, void* Buffer, int64_t Count);
using TIELibDCRawSeek = int64_t (*)(void* Data, int64_t Offset, int32_t Origin);
// Progress: percent 0..100; returns 0 to stop, -1 to go on.
using TIELibDCRawProgress = int32_t (*)(void* Data, int32_t Percent);

class TIELibDCRaw {
public:
  virtual ~TIELibDCRaw() = default;
  virtual int32_t AddParam(const char* Text) = 0;
  // Result: LibRaw's status (0 = success). Progress may be null.
  virtual int32_t Execute(TIELibDCRawRead Read, TIELibDCRawSeek Seek, void* StreamData,
                          TIELibDCRawProgress Progress, void* ProgressData, int32_t* Result) = 0;
  virtual int32_t GetInt(int32_t What, int32_t* Out) = 0;
  virtual int32_t GetText(int32_t What, char* Buffer, int32_t BufferSize) = 0;
  // -1 when an image was decoded, 0 otherwise.
  virtual int32_t HasImage(int32_t* Out) = 0;
  // One row: ievRGB24 as blue, green, red bytes; ievRGB48 as red, green, blue 16-bit words.
  virtual int32_t CopyRow(int32_t Row, void* Dest) = 0;
};
