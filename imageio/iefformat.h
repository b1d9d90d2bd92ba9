// The process-wide format table: one entry per file type identifier, in registration order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class TStream;
class TIEBitmap;
class TIOParams;
struct TProgressRec;

// File type identifiers (0 = unknown).
enum : int32_t {
  ioUnknown = 0,
  ioTIFF = 1,
  ioGIF = 2,
  ioJPEG = 3,
  ioPCX = 4,
  ioBMP = 5,
  ioICO = 6,
  ioCUR = 7,
  ioPNG = 8,
  ioWMF = 9,
  ioEMF = 10,
  ioTGA = 11,
  ioPXM = 12,
  ioJP2 = 13,
  ioJ2K = 14,
  ioAVI = 15,
  ioWBMP = 16,
  ioPS = 17,
  ioPDF = 18,
  ioDCX = 19,
  ioRAW = 20,
  ioBMPRAW = 21,
  ioPSD = 24,
  ioIEV = 25,
  ioLYR = 26,
  ioALL = 27,
  ioDICOM = 28,
  ioHDP = 29,
  ioSVG = 31,
  ioDDS = 32,
  ioHEIF = 33,
  ioWEBP = 34,
  ioOther = 99,
  ioZIP = 8292,
};

using TIEReadFunction =
    std::function<void(TStream&, TIEBitmap&, TIOParams&, TProgressRec&, bool Preview)>;
using TIEWriteFunction = std::function<void(TStream&, TIEBitmap&, TIOParams&, TProgressRec&)>;
using TIETryFunction = std::function<bool(TStream&)>;
using TIECountFunction = std::function<int(TStream&)>;

struct TIEFileFormatInfo {
  int32_t FileType = 0;
  std::string FullName;
  std::string Extensions;  // separated by ";" without dots
  bool InternalFormat = true;
  TIEReadFunction ReadFunction;
  TIEWriteFunction WriteFunction;
  TIETryFunction TryFunction;
  TIECountFunction CountFunction;

  // The first extension in lower case.
  std::string GetSuitableExtension() const;
};
