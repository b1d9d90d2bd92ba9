// The process-wide format table: one entry per file type identifier, in registration order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imageio/iewriteprep.h"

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
using TIEWriteFunction = std::function<void(TStream&, const TIEBitmap&, TIOParams&, TProgressRec&)>;
using TIETryFunction = std::function<bool(TStream&)>;
using TIECountFunction = std::function<int(TStream&)>;

// One entry of the window's save filter: its caption and mask ("Windows Bitmap (BMP)", "*.bmp").
struct TIESaveFilterEntry {
  std::string Caption;
  std::string Mask;
};

// A colour depth a writer offers: its caption and the BitsPerSample / SamplesPerPixel it sets.
struct TIEColourDepth {
  std::string Caption;
  int32_t BitsPerSample = 8, SamplesPerPixel = 3;
};

// The name standing for the colour depth choice among a format's option fields.
inline constexpr const char* kIEColourDepthField = "Colors";

struct TIEFileFormatInfo {
  int32_t FileType = 0;
  std::string FullName;
  std::string Extensions; // separated by ";" without dots
  bool InternalFormat = true;
  TIEReadFunction ReadFunction;
  TIEWriteFunction WriteFunction;
  // The pixel formats and the alpha plane WriteFunction takes as they are; a save hands it an
  // image prepared by IEPrepareForWriter.
  TIEWriterInput WriteInput;
  // Set by the library that put a writer into WriteFunction (the formats without one keep a
  // WriteFunction that reports failure).
  bool HasWriter = false;
  TIETryFunction TryFunction;
  TIECountFunction CountFunction;
  // Content probe asked after every signature test and every TryFunction has failed (the camera
  // RAW recognition, which may need the codec module); null when the format has none.
  TIETryFunction LateTryFunction;
  // What the format adds to the window's save filter (a format may offer several entries), and
  // where: the entries of a lower SaveFilterOrder come first.
  std::vector<TIESaveFilterEntry> SaveFilter;
  int SaveFilterOrder = 0;
  // The writer's options: the title of its options page (formats with the same title share one
  // page), the parameter-record fields it reads in the order the page shows them
  // (kIEColourDepthField: the colour depth choice) and the colour depths it offers.
  std::string OptionsTitle;
  std::vector<std::string> OptionFields;
  std::vector<TIEColourDepth> ColourDepths;

  // The first extension in lower case.
  std::string GetSuitableExtension() const;
};

enum TIEFindFormatMethod : uint8_t {
  ffContentOnly = 0,
  ffVerifyByExtension = 1,
  ffFallbackToExtension = 2,
};

// ---- The format table and identification ----

// Registers the table (in registration order) when it is still empty; called by every lookup.
void IEInitFileFormats();
TIEFileFormatInfo* IEFileFormatGetInfo(int32_t FileType);
TIEFileFormatInfo* IEFileFormatGetInfo(const std::string& Extension); // with or without dot
void IEFileFormatAdd(std::unique_ptr<TIEFileFormatInfo> Info);
// A function that fills in the parts of the table a library above this one provides (writers,
// the camera RAW reader). Providers run, in installation order, right after the table is built;
// one installed later runs at once. Installing the same function twice runs it once.
using TIEFormatProvider = void (*)();
void IEAddFormatProvider(TIEFormatProvider Provider);
// Reads Stream with the table's reader of FileType into Bitmap and Params (Preview: parameters
// only), as a load of the input/output component does: the record's information is reset, the
// alpha channel removed, the resolution defaulted. True when the reader did not abort; false
// when the format has no reader. The reader's exceptions reach the caller.
bool IEReadFormatStream(TStream& Stream, int32_t FileType, TIEBitmap& Bitmap, TIOParams& Params,
                        bool Preview = false);
// The records of the formats that can be saved, in registration order: the list the save
// dialog, the converter's usage text and the tests read.
std::vector<const TIEFileFormatInfo*> IEWritableFileFormats();
// The window's save filter from the writable formats' entries: "Caption|Mask|Caption|Mask|...".
std::string IESaveFilterText();
// Identifier by extension, for loading (0 unknown).
int32_t IEExtToFileFormat(const std::string& Extension);
int32_t IEFilenameToFileFormat(const std::string& FileName);
// Identifier by extension, for saving (fixed lists first, then the table).
int32_t IEFilenameToInternalFileType(const std::string& FileName, bool IncludeVideo = false,
                                     bool UseTable = true);
// Identifier by content; the stream position is restored; never raises.
int32_t FindStreamFormat(TStream& Stream);
int32_t FindFileFormat(const std::string& FileName, TIEFindFormatMethod Method = ffContentOnly);
// The camera signature test on the first 16 bytes of a stream (longer than 16 bytes).
bool IECameraSignature(const uint8_t* Header, int64_t StreamSize);

// The extension of a file name, lower case, without the dot ("" when none).
std::string IEExtractExtension(const std::string& FileName);
